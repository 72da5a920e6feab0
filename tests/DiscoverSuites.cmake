# Run after a test executable is built: lists its test suites and writes one CTest test per suite,
# running the executable with that suite's filter. Each test gets its own state directory from the
# entry point, so the tests of a suite can share a process; one process per suite rather than per
# test saves the start-up of a sanitizer build for every test.
#
# Inputs: TEST_EXECUTABLE, WORKING_DIRECTORY, OUTPUT (the CTest script to write), TIMEOUT (seconds per
# suite), E2E_SUITES (the suites labelled `e2e`, or ALL; may be empty).
cmake_policy(SET CMP0057 NEW)
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Cannot list the tests of ${TEST_EXECUTABLE} (${result}):\n${listing}${errors}")
endif()

set(script "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot (a comment may follow); test lines are
  # indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.")
    set(suite "${CMAKE_MATCH_1}")
    set(labels "")
    if(E2E_SUITES STREQUAL "ALL" OR suite IN_LIST E2E_SUITES)
      set(labels e2e)
    endif()
    string(APPEND script
      "add_test([=[${suite}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${suite}]=] PROPERTIES WORKING_DIRECTORY [=[${WORKING_DIRECTORY}]=]"
      " TIMEOUT ${TIMEOUT} LABELS [=[${labels}]=])\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${script}")
