// qxcli under SIGINT, SIGTERM and SIGHUP: the library call under way runs to
// its end, the library is finalised, and the exit code is 128 + the signal.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "cli_fixture.h"
#include "function/drvinstall/drvinstall.h"
#include "helpers/multiprocess.h"

namespace cli_signals_test {
namespace {

struct SignalCase {
  const char* name;
  int signal;  // 0: none comes
  int exitCode;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class CliSignals : public qxtest::CliTest, public ::testing::WithParamInterface<SignalCase> {};
class CliSignalsTwice : public qxtest::CliTest {};

TEST_P(CliSignals, WaitForTheLibraryCallThenFinaliseAndExit) {
  const SignalCase& c = GetParam();
  m.addAdapter(qxsim::NodeKind::Character);
  qxtest::Channel initialised, finalised;
  qxtest::Child tool([&] {
    qx::LifecycleHooks& hooks = qx::lifecycleHooks();
    // The signal comes while QX_API_Initialize is under way.
    hooks.OSCheckManagement_init = [&c] {
      if (c.signal != 0) ::raise(c.signal);
    };
    auto utc = hooks.UTCStatus_Init;
    hooks.UTCStatus_Init = [&initialised, utc] {
      initialised.put();  // its last step
      return utc ? utc() : QX_U32{0};
    };
    auto shmFinally = hooks.ShareMemoryManagement_finally;
    hooks.ShareMemoryManagement_finally = [&finalised, shmFinally] {
      if (shmFinally) shmFinally();
      finalised.put();
    };
    return run({"adapter", "list"}).code;
  });
  EXPECT_EQ(tool.wait(), c.exitCode);
  EXPECT_EQ(initialised.get(0), 1) << "the library call went on to its end";
  EXPECT_EQ(finalised.get(0), 1) << "the library was finalised before the exit";
  EXPECT_EQ(finalised.get(0), -1) << "once";
}

const SignalCase kSignalCases[] = {
    {"NoSignal", 0, 0},
    {"Interrupt", SIGINT, 130},
    {"Terminate", SIGTERM, 143},
    {"HangUp", SIGHUP, 129},
};

// A second signal is the user insisting: it ends qxcli at once, even inside a library call that waits.
TEST_F(CliSignalsTwice, ASecondSignalEndsQxcliAtOnce) {
  m.addAdapter(qxsim::NodeKind::Character);
  qxtest::Channel initialised;
  qxtest::Child tool([&] {
    qx::LifecycleHooks& hooks = qx::lifecycleHooks();
    hooks.OSCheckManagement_init = [] {
      ::raise(SIGINT);
      ::raise(SIGTERM);
    };
    auto utc = hooks.UTCStatus_Init;
    hooks.UTCStatus_Init = [&initialised, utc] {
      initialised.put();
      return utc ? utc() : QX_U32{0};
    };
    return run({"adapter", "list"}).code;
  });
  EXPECT_EQ(tool.wait(), 143) << "128 + the second signal";
  EXPECT_EQ(initialised.get(0), -1) << "the library call did not run on";
}

INSTANTIATE_TEST_SUITE_P(Cases, CliSignals, ::testing::ValuesIn(kSignalCases),
                         [](const ::testing::TestParamInfo<SignalCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace cli_signals_test
