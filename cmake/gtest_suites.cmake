# Run after a test program is linked: lists its tests and writes one ctest
# test per test suite ("<program>/<Suite>", run with --gtest_filter=Suite.*).
# A suite's tests share one process, which spares the sanitizers' start-up
# and leak check for every single test.
#
# -DEXE=program -DOUT=file -DDIR=working folder -DLABELS=labels
execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${DIR}" OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 600)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
get_filename_component(prog "${EXE}" NAME)
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
set(count 0)
foreach(line IN LISTS lines)
  # A suite line: "Suite." or "Prefix/Suite." with an optional "# TypeParam" note.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_")
      continue()
    endif()
    string(APPEND script
      "add_test([==[${prog}/${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${prog}/${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${DIR}]==]"
      " LABELS [==[${LABELS}]==])\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${EXE} lists no test suite:\n${listing}")
endif()
file(WRITE "${OUT}" "${script}")
