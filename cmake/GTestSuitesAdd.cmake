# Run by qx_gtest_suites after a build: lists the GoogleTest suites of
# TEST_EXECUTABLE and writes CTEST_FILE with one ctest test per suite.
string(REPLACE "," ";" emulator "${TEST_EMULATOR}")
execute_process(
  COMMAND ${emulator} "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result
  TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${result}):\n${listing}")
endif()

string(REPLACE "," ";" labels "${TEST_LABELS}")
set(out "")
set(count 0)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines start in the first column and end with a dot (a comment may follow).
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${TEST_PREFIX}${suite}")
    set(command "")
    foreach(part IN LISTS emulator)
      string(APPEND command "[==[${part}]==] ")
    endforeach()
    string(APPEND out "add_test([==[${name}]==] ${command}[==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n")
    string(APPEND out "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
      " TIMEOUT ${TEST_TIMEOUT} SKIP_RETURN_CODE 77")
    if(labels)
      string(APPEND out " LABELS [==[${labels}]==]")
    endif()
    string(APPEND out ")\n")
    math(EXPR count "${count} + 1")
  endif()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} lists no test suite:\n${listing}")
endif()
file(WRITE "${CTEST_FILE}" "${out}")
