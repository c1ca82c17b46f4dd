# bx_add_js_test(<name> <file>): one node test file (node:test) as one CTest
# test. Page tests find jsdom among the system's node modules; a test file
# exits 77 (skipped) when a module it needs is missing.
find_program(BX_NODE NAMES node nodejs)

function(bx_add_js_test name file)
  if(NOT BX_NODE)
    message(STATUS "${name}: no node found; scripts/install-deps installs it")
    return()
  endif()
  add_test(NAME ${name} COMMAND ${BX_NODE} ${file})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "NODE_PATH=/usr/share/nodejs:/usr/lib/nodejs"
    SKIP_RETURN_CODE 77
    TIMEOUT 120)
endfunction()
