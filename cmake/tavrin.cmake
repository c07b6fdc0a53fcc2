# The ctest time limit of a real-app (gui) run. Each wait of such a run ends on
# its condition, with a 5-minute hang guard; the limit leaves room for a
# whole run on a machine ten times slower than usual plus one guard spent.
set(TAVRIN_GUI_TEST_TIMEOUT 1800)

# tavrin_library(NAME SOURCES ... DEPS ... PRIVATE_DEPS ...): one static
# library per package, included from the project root ("pkg/base/error.h").
# DEPS are what its headers expose to its users; PRIVATE_DEPS only its own
# sources use (their headers are not offered to the users).
function(tavrin_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  if(A_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_DEPS})
  endif()
endfunction()

# tavrin_test(NAME SOURCES ... DEPS ...): a GoogleTest program registered with
# ctest, a test per test suite.
function(tavrin_test name)
  if(NOT TAVRIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  # -pthread on every test program, as on testpch (several get it anyway).
  target_compile_options(${name} PRIVATE -pthread)
  target_precompile_headers(${name} REUSE_FROM testpch)
  target_compile_definitions(${name} PRIVATE TAVRIN_TEST_DATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  # One ctest test per test suite, written when the program is linked.
  set(suites "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DEXE=$<TARGET_FILE:${name}> -DOUT=${suites}
            -DDIR=${CMAKE_CURRENT_BINARY_DIR} "-DLABELS=${A_LABELS}"
            -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${suites}
    VERBATIM)
  set(include "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  file(WRITE "${include}"
    "if(EXISTS \"${suites}\")\n"
    "  include(\"${suites}\")\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include}")
endfunction()

# testpch: the heavy headers every test program includes, compiled once and
# shared by all tavrin_test programs. It is built with the flags and the
# definitions every test program has (GTEST_HAS_PTHREAD, and _REENTRANT from
# -pthread): a definition that differs between the header and a program makes
# the compiler refuse the header.
function(tavrin_test_pch)
  add_library(testpch OBJECT ${PROJECT_SOURCE_DIR}/tests/support/pch.cpp)
  target_link_libraries(testpch PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
  target_compile_options(testpch PRIVATE -pthread)
  target_precompile_headers(testpch PRIVATE
    <gtest/gtest.h> <nlohmann/json.hpp>
    <atomic> <chrono> <filesystem> <functional> <map> <memory> <mutex> <optional> <set> <string>
    <string_view> <thread> <vector>)
endfunction()
