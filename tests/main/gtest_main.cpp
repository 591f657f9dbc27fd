// The main of every GoogleTest program of the project. Each ctest test runs
// one suite; a run in which every selected case was skipped exits with 77,
// which ctest reports as skipped (never as passed), and a run that skipped
// some of its cases names them on its last line, which scripts/test.sh
// collects.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (rc != 0 || unit.skipped_test_count() == 0) return rc;
  std::string names;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(j);
      if (!test.should_run() || !test.result()->Skipped()) continue;
      names += names.empty() ? " " : ", ";
      names += std::string(test.test_suite_name()) + "." + test.name();
    }
  }
  std::printf("qx-skipped: %d of %d cases:%s\n", unit.skipped_test_count(), unit.test_to_run_count(),
              names.c_str());
  return unit.successful_test_count() == 0 ? 77 : 0;
}
