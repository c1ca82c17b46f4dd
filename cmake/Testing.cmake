# bx_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One test program per module; CTest runs each program as one test.
include(GoogleTest)
function(bx_add_test name)
  cmake_parse_arguments(T "" "PCH" "SOURCES;LIBS" ${ARGN})
  if(NOT T_PCH)
    set(T_PCH bx_test_pch)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} bx_test_main GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM ${T_PCH})
  # A test's own code carries no line tables: a failed check names its file and
  # line itself, the sanitizers' reports keep the lines of the libraries they
  # stop in, and the tests then compile a seventh faster.
  target_compile_options(${name} PRIVATE -g0)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "BX_BIN_DIR=${CMAKE_BINARY_DIR}/bin;BX_SOURCE_DIR=${CMAKE_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    # The program's own watchdog prints its stacks and aborts first (test_main.cpp).
    TIMEOUT 1500)
endfunction()

# GoogleTest's main with a watchdog for tests that hang.
add_library(bx_test_main STATIC ${CMAKE_SOURCE_DIR}/cmake/test_main.cpp)
target_link_libraries(bx_test_main PUBLIC GTest::gtest Threads::Threads)

# One precompiled header for every test program: the JSON library and GoogleTest.
add_library(bx_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_compile_options(bx_test_pch PRIVATE -g0)
target_link_libraries(bx_test_pch PUBLIC nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
set(BX_TEST_PCH_HEADERS <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>
  <string> <string_view> <vector> <map> <optional> <variant> <functional>)
target_precompile_headers(bx_test_pch PUBLIC ${BX_TEST_PCH_HEADERS})

# The runtime's and the shell's tests read the runtime's headers, and with them
# Asio and Beast: those too are read once, for all of them.
add_library(bx_runtime_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_compile_options(bx_runtime_test_pch PRIVATE -g0)
target_link_libraries(bx_runtime_test_pch PUBLIC nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
target_compile_definitions(bx_runtime_test_pch PUBLIC BOOST_ASIO_NO_DEPRECATED)
target_precompile_headers(bx_runtime_test_pch PUBLIC ${BX_TEST_PCH_HEADERS}
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/executor_work_guard.hpp>
  <boost/asio/awaitable.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/thread_pool.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/post.hpp> <boost/asio/experimental/channel.hpp>
  <boost/asio/experimental/concurrent_channel.hpp> <boost/beast/websocket/stream.hpp>
  <boost/beast/core/tcp_stream.hpp>)

# bx_add_module_tests(<prefix> LIBS <targets...> [FAMILIES <folders...>])
# Every tests/<name>_test.cpp becomes the test program <prefix>_<name>_tests;
# every folder tests/<name>/ becomes one program of all its .cpp files. A family
# folder (FAMILIES, e.g. tests/selection/) is read the same way one level down:
# its <name>_test.cpp files and its folders are programs.
# Shared test helpers live in tests/support/ (included as "support/<name>.hpp") and
# are linked into each program.
function(bx_add_module_tests prefix)
  cmake_parse_arguments(T "" "PCH" "LIBS;FAMILIES" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  # The helpers are built once, as a library every test program of the module links.
  file(GLOB support CONFIGURE_DEPENDS ${dir}/support/*.cpp)
  set(libs ${T_LIBS})
  if(support)
    add_library(${prefix}_test_support ${BX_LIB_KIND} ${support})
    target_include_directories(${prefix}_test_support PUBLIC ${dir})
    target_link_libraries(${prefix}_test_support PUBLIC ${T_LIBS} GTest::gtest GTest::gmock)
    list(APPEND libs ${prefix}_test_support)
  endif()
  set(folders ${dir})
  foreach(family ${T_FAMILIES})
    list(APPEND folders ${dir}/${family})
  endforeach()
  foreach(folder ${folders})
    file(GLOB singles CONFIGURE_DEPENDS ${folder}/*_test.cpp)
    foreach(file ${singles})
      get_filename_component(stem ${file} NAME_WE)
      string(REGEX REPLACE "_test$" "" stem ${stem})
      bx_add_test(${prefix}_${stem}_tests SOURCES ${file} LIBS ${libs} PCH ${T_PCH})
    endforeach()
    file(GLOB subdirs CONFIGURE_DEPENDS LIST_DIRECTORIES true ${folder}/*)
    foreach(sub ${subdirs})
      get_filename_component(stem ${sub} NAME)
      set(family_here OFF)
      if(folder STREQUAL dir AND stem IN_LIST T_FAMILIES)
        set(family_here ON)
      endif()
      if(IS_DIRECTORY ${sub} AND NOT family_here AND NOT stem STREQUAL "support"
         AND NOT stem STREQUAL "fixtures")
        file(GLOB files CONFIGURE_DEPENDS ${sub}/*.cpp)
        if(files)
          bx_add_test(${prefix}_${stem}_tests SOURCES ${files} LIBS ${libs} PCH ${T_PCH})
        endif()
      endif()
    endforeach()
  endforeach()
endfunction()
