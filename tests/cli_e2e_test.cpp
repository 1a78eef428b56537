// Black-box tests of the command line: rjlink without arguments, or with
// "--trigger-dir DIR", is the service (the option's effect: relay_e2e_test);
// "--help" and "--version" only print, and any other argument is
// refused before the service touches anything (no settings template written,
// no lock file, no port opened, set or written to). The simulator answers
// "--version" too.
#include <gtest/gtest.h>
#include <termios.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "service_runner.h"
#include "test_support.h"
#include "tool_run.h"

namespace rjlink::testing {
namespace {

constexpr int kEndWaitMs = 3000;  // a refused or answered command line ends at once
constexpr int kLineQuietMs = 300;

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename());
  return names;
}

constexpr int kTemplatePortDevice = 1;  // port 2 of the settings template

// Starts rjlink with `options` where a faulty build can reach nothing real:
// without terminal.cfg it would write its template, which names port 2
// (/dev/ttyS1), and open that port; here /dev/ttyS1 is `line` in a private
// /dev. "" when it runs, else why not ("namespace: ..." where the system
// refuses the namespace).
std::string StartGuarded(ServiceRunner& runner, RunOptions& options, const LinkedPty& line) {
  options.modemLog = runner.ScratchDir() + "/modem.log";
  options.privateDevices[kTemplatePortDevice] = line.SlavePath();
  return runner.Start(options);
}

// What rjlink prints for --help, taken from the binary itself (guarded as
// above): a refused command line must show the same usage. Nothing when
// the system refuses the private namespace.
std::optional<std::string> HelpText() {
  LinkedPty line;
  ServiceRunner runner;
  RunOptions options;
  options.args = {"--help"};
  std::string failure = StartGuarded(runner, options, line);
  if (failure.rfind("namespace:", 0) == 0) return std::nullopt;
  EXPECT_EQ(failure, "");
  runner.Wait(kEndWaitMs);
  return runner.StdoutText();
}

struct LineCase {
  std::vector<std::string> args;
  int exitCode;
  // For exit 0: what standard output holds ("" = the usage); for exit 2: the
  // complaint on standard error, before the usage.
  std::string text;
};

std::string Unexpected(const std::string& argument) {
  return "unexpected argument '" + argument + "'";
}

const std::string kNoDirectory = "--trigger-dir needs a directory";
std::string NotAbsolute(const std::string& dir) {
  return "--trigger-dir needs an absolute directory, not '" + dir + "'";
}

const LineCase kLineCases[] = {
    {{"--help"}, 0, ""},
    {{"--version"}, 0, "rjlink " RJLINK_VERSION "\n"},
    {{"-h"}, 2, Unexpected("-h")},
    {{"--versions"}, 2, Unexpected("--versions")},
    {{"help"}, 2, Unexpected("help")},
    {{""}, 2, Unexpected("")},
    {{"--help", "extra"}, 2, Unexpected("extra")},
    {{"--version", "--help"}, 2, Unexpected("--help")},
    {{"extra", "--help"}, 2, Unexpected("extra")},
    // The trigger directory: absolute, and nothing after it.
    {{"--trigger-dir"}, 2, kNoDirectory},
    {{"--trigger-dir", "triggers"}, 2, NotAbsolute("triggers")},
    {{"--trigger-dir", "./triggers"}, 2, NotAbsolute("./triggers")},
    {{"--trigger-dir", ""}, 2, NotAbsolute("")},
    {{"--trigger-dir", "--help"}, 2, NotAbsolute("--help")},
    {{"--trigger-dir", "/run/rjlink/a", "extra"}, 2, Unexpected("extra")},
    {{"--trigger-dir", "/run/rjlink/a", "--trigger-dir", "/run"}, 2, Unexpected("--trigger-dir")},
    {{"--trigger-dir=/run/rjlink/a"}, 2, Unexpected("--trigger-dir=/run/rjlink/a")},
    {{"--help", "--trigger-dir"}, 2, Unexpected("--trigger-dir")},
};

void ExpectAnswer(const LineCase& c, const RunResult& r, const ServiceRunner& runner,
                  const std::string& help) {
  ASSERT_TRUE(r.exited) << "still running or killed: the arguments started the service";
  EXPECT_EQ(r.exitCode, c.exitCode);
  if (c.exitCode == 0) {
    EXPECT_EQ(runner.StdoutText(), c.text.empty() ? help : c.text);
    EXPECT_EQ(runner.StderrText(), "");
  } else {
    EXPECT_EQ(runner.StdoutText(), "");
    EXPECT_EQ(runner.StderrText(), "rjlink: " + c.text + "\n" + help);
  }
}

// The port is untouched: nothing written to it, its line settings as they were
// (the service would set 2400 baud and two stop bits), no modem line set.
void ExpectLineUntouched(LinkedPty& line, const termios& before, const std::string& modemLog) {
  EXPECT_EQ(line.ReadFor(kLineQuietMs), "");
  termios after = line.SlaveSettings();
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_FALSE(Exists(modemLog));
}

TEST(CommandLineTest, HelpIsTheUsageAndNamesTheManualPage) {
  std::optional<std::string> text = HelpText();
  if (!text) GTEST_SKIP() << "no private mount namespace";
  const std::string& help = *text;
  EXPECT_EQ(help.rfind("usage: rjlink", 0), 0u) << help;
  EXPECT_NE(help.find("--version"), std::string::npos) << help;
  EXPECT_NE(help.find("--trigger-dir DIR"), std::string::npos) << help;
  EXPECT_NE(help.find("rjlink(8)"), std::string::npos) << help;
}

// With the settings of a linked pty in the working directory: an answered or
// refused command line writes no lock file and no other file, and leaves the
// port alone.
TEST(CommandLineTest, ArgumentsTouchNeitherFilesNorThePort) {
  std::optional<std::string> text = HelpText();
  if (!text) GTEST_SKIP() << "no private mount namespace";
  const std::string& help = *text;
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LinkedPty line;
    const termios before = line.SlaveSettings();
    ServiceRunner runner;
    runner.WriteWorkFile("terminal.cfg", SettingsFile(line.PortNumber()));
    const std::set<std::string> files = Listing(runner.WorkDir());
    RunOptions options;
    options.args = c.args;
    options.modemLog = runner.ScratchDir() + "/modem.log";
    ASSERT_EQ(runner.Start(options), "");
    RunResult r = runner.Wait(kEndWaitMs);
    ExpectAnswer(c, r, runner, help);
    EXPECT_FALSE(Exists(line.LockPath()));
    EXPECT_EQ(Listing(runner.WorkDir()), files);
    EXPECT_EQ(ReadFile(runner.WorkPath("terminal.cfg")), SettingsFile(line.PortNumber()));
    ExpectLineUntouched(line, before, options.modemLog);
  }
}

// Without terminal.cfg the service would write its template and open port 2
// (a pty here, see StartGuarded). An answered or refused command line writes no
// template and never opens the port.
TEST(CommandLineTest, ArgumentsWriteNoTemplateAndOpenNoPort) {
  std::optional<std::string> text = HelpText();
  if (!text) GTEST_SKIP() << "no private mount namespace";
  const std::string& help = *text;
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LinkedPty line;
    const termios before = line.SlaveSettings();
    ServiceRunner runner;
    RunOptions options;
    options.args = c.args;
    ASSERT_EQ(StartGuarded(runner, options, line), "");
    RunResult r = runner.Wait(kEndWaitMs);
    ExpectAnswer(c, r, runner, help);
    EXPECT_EQ(Listing(runner.WorkDir()), std::set<std::string>{});
    ExpectLineUntouched(line, before, options.modemLog);
  }
}

TEST(CommandLineTest, TheSimulatorAnswersVersion) {
  // With a link of its own: a simulator that ran instead of answering would
  // link its line there, not at /dev/ttyS40.
  ServiceRunner scratch;
  ToolRun run =
      RunTool({RJSIM_BINARY, "--link", scratch.ScratchDir() + "/line", "--version"}, kEndWaitMs);
  ASSERT_EQ(run.failure, "");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.stdoutText, "rjsim " RJLINK_VERSION "\n");
  EXPECT_EQ(run.stderrText, "");
}

}  // namespace
}  // namespace rjlink::testing
