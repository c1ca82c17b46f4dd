# bx_add_test(<name> SOURCES <files...> LIBS <targets...>)
# One test program per module; CTest runs each program as one test.
include(GoogleTest)
function(bx_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_precompile_headers(${name} REUSE_FROM bx_test_pch)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "BX_BIN_DIR=${CMAKE_BINARY_DIR}/bin;BX_SOURCE_DIR=${CMAKE_SOURCE_DIR};ASAN_OPTIONS=detect_leaks=1:abort_on_error=0;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# One precompiled header for every test program: the JSON library and GoogleTest.
add_library(bx_test_pch STATIC ${CMAKE_SOURCE_DIR}/cmake/pch_anchor.cpp)
target_link_libraries(bx_test_pch PUBLIC nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
target_precompile_headers(bx_test_pch PUBLIC
  <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>
  <string> <string_view> <vector> <map> <optional> <variant> <functional>)
