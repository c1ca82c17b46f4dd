# bx_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One test program per module; CTest runs each program as one test.
include(GoogleTest)
function(bx_add_test name)
  cmake_parse_arguments(T "" "PCH" "SOURCES;LIBS" ${ARGN})
  if(NOT T_PCH)
    set(T_PCH bx_test_pch)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} bx_test_main ${T_PCH}_code GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM ${T_PCH})
  # All of a program's files in one unit: they read the same headers and make
  # the same templates, once instead of once for each batch of eight.
  set_target_properties(${name} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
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

# With Clang a test precompiled header also carries the code of what it
# declares inline and of the templates it instantiates, compiled once into an
# object of its own, instead of again in every test program that reads it (a
# tenth of a test's compile). The test programs link that object.
function(bx_share_pch_code target)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_library(${target}_code INTERFACE)
    return()
  endif()
  target_compile_options(${target} PRIVATE -fpch-codegen)
  # Where CMake puts the target's precompiled header; compiling it makes the
  # object, with the header's own definitions (the header checks they match).
  set(pch ${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/cmake_pch.hxx.pch)
  set_source_files_properties(${pch} PROPERTIES LANGUAGE CXX GENERATED TRUE
    SKIP_UNITY_BUILD_INCLUSION ON COMPILE_OPTIONS "-xnone" OBJECT_DEPENDS ${pch})
  add_library(${target}_code STATIC ${pch})
  add_dependencies(${target}_code ${target})
  # What the header's code calls, and the header's definitions, are the header's own.
  target_link_libraries(${target}_code PRIVATE $<TARGET_PROPERTY:${target},LINK_LIBRARIES>)
  target_compile_definitions(${target}_code PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  target_compile_options(${target}_code PRIVATE -g0)
  # That object holds every inline function of the headers, used or not, some
  # of them calling what the system's libraries leave out (GoogleTest's printers
  # of UTF-8 text, built before C++20): a program keeps only what it calls. So
  # that it can, a test program exports none of its own symbols, which GTK's
  # linker flags ask for and nothing looks up in a test program (the
  # sanitizers' runtime keeps its own list of what it exports).
  target_link_options(${target}_code INTERFACE -Wl,--gc-sections -Wl,--no-export-dynamic)
endfunction()
bx_share_pch_code(bx_test_pch)

# The runtime's and the shell's tests read the runtime's headers, and with them
# Asio and Beast: those too are read once, for all of them, with the helpers
# and the runtime's headers that most of those tests read.
add_library(bx_runtime_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_compile_options(bx_runtime_test_pch PRIVATE -g0)
target_link_libraries(bx_runtime_test_pch PUBLIC nlohmann_json::nlohmann_json GTest::gtest GTest::gmock
  bx_player_test_support)
target_compile_definitions(bx_runtime_test_pch PUBLIC BOOST_ASIO_NO_DEPRECATED)
target_precompile_headers(bx_runtime_test_pch PUBLIC ${BX_TEST_PCH_HEADERS} ${BX_ASIO_PCH_HEADERS}
  <bx_player/base/log.hpp> <bx_player/api/urls.hpp> <bx_player/store/store.hpp> <bx_player/loop/runtime.hpp>
  <support/temp_dir.hpp> <support/eventually.hpp> <support/fake_cloud.hpp> <support/runtime_fakes.hpp>
  <support/null_parts.hpp> <support/recording_host.hpp>)
bx_share_pch_code(bx_runtime_test_pch)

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
    # Test code, compiled as the tests' own is: without line tables.
    target_compile_options(${prefix}_test_support PRIVATE -g0)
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
