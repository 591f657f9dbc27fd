# qx_gtest_suites(TARGET [TEST_PREFIX prefix] [TIMEOUT seconds] [LABELS label...])
#
# Registers one ctest test per GoogleTest suite of TARGET ("Suite" runs
# --gtest_filter=Suite.*), instead of one per test case: each test process
# pays the program's start (under the sanitizers a fifth of a second), and a
# suite in one process pays it once. A case that fails still names itself in
# the suite's output; run one case with the program's own --gtest_filter.
#
# The suites are listed after each build of TARGET (through the target's
# CROSSCOMPILING_EMULATOR when it has one), as gtest_discover_tests does.
set(QX_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/GTestSuitesAdd.cmake)

# The one main of the test programs (tests/main/gtest_main.cpp); include this
# file after GoogleTest's targets exist.
if(NOT TARGET qx_gtest_main)
  add_library(qx_gtest_main STATIC ${CMAKE_CURRENT_LIST_DIR}/../tests/main/gtest_main.cpp)
  target_link_libraries(qx_gtest_main PUBLIC GTest::gtest)
endif()

function(qx_gtest_suites target)
  cmake_parse_arguments(arg "" "TEST_PREFIX;TIMEOUT" "LABELS" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  if(NOT emulator AND CMAKE_CROSSCOMPILING_EMULATOR)
    set(emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  endif()
  string(REPLACE ";" "," labels "${arg_LABELS}")
  string(REPLACE ";" "," emulator_list "${emulator}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "TEST_EMULATOR=${emulator_list}"
      -D "TEST_PREFIX=${arg_TEST_PREFIX}"
      -D "TEST_TIMEOUT=${arg_TIMEOUT}"
      -D "TEST_LABELS=${labels}"
      -D "TEST_WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
      -D "CTEST_FILE=${ctest_file}"
      -P "${QX_GTEST_SUITES_SCRIPT}"
    BYPRODUCTS "${ctest_file}"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS \"${ctest_file}\")\n"
    "  include(\"${ctest_file}\")\n"
    "else()\n"
    "  add_test(${arg_TEST_PREFIX}${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
