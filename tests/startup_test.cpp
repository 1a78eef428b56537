// Black-box tests of the service's start-up: the real binary, its settings
// file, its serial port on a pseudo-terminal, its lock file, its output and the
// way it ends.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "service_runner.h"
#include "test_support.h"

namespace rjlink::testing {
namespace {

constexpr int kFrameWaitMs = 3000;  // the ClockSet comes at once; this only bounds a failure
constexpr int kEndWaitMs = 3000;

struct stat StatOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// Ends a service that is still running and expects it to go quietly.
void Stop(ServiceRunner& runner) {
  runner.Signal(SIGTERM);
  RunResult r = runner.Wait(kEndWaitMs);
  EXPECT_TRUE(r.signaled && r.signal == SIGTERM);
}

// Expects the service to have ended with status 1 after the banner, with the
// report for `kind` and `message`.
void ExpectFailure(ServiceRunner& runner, const std::string& kind, const std::string& message) {
  RunResult r = runner.Wait(kEndWaitMs);
  EXPECT_TRUE(r.exited) << "not ended by exit";
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(runner.StdoutText(), kBanner);
  EXPECT_TRUE(IsReport(runner.StderrText(), kind, message)) << runner.StderrText();
}

TEST(StartupTest, SettingsErrorsEndTheService) {
  const struct {
    const char* name;
    void (*prepare)(ServiceRunner&);
    const char* kind;
    const char* message;
  } cases[] = {
      {"empty file", [](ServiceRunner& r) { r.WriteWorkFile("terminal.cfg", ""); }, "EConvertError",
       "'' is not a valid integer value."},
      {"seven lines",
       [](ServiceRunner& r) { r.WriteWorkFile("terminal.cfg", "a\n41\nb\nurl\nc\nhost\nd\n"); },
       "EConvertError", "'' is not a valid integer value."},
      {"port with a trailing blank",
       [](ServiceRunner& r) { r.WriteWorkFile("terminal.cfg", "a\n41 \n"); }, "EConvertError",
       "'41 ' is not a valid integer value."},
      {"company number 3.0",
       [](ServiceRunner& r) { r.WriteWorkFile("terminal.cfg", "a\n41\nb\nu\nc\nh\nd\n3.0\n"); },
       "EConvertError", "'3.0' is not a valid integer value."},
      // The packaged example refuses to start until its port line is edited,
      // before anything is opened, and the report says what to edit.
      {"the example as shipped",
       [](ServiceRunner& r) {
         r.WriteWorkFile("terminal.cfg", ReadFile(std::string(RJLINK_SOURCE_DIR) +
                                                  "/packaging/terminal.cfg.example"));
       },
       "EConvertError",
       "'EDIT ME: the serial port number of the terminal's line (1 = /dev/ttyS0, 2 = /dev/ttyS1, "
       "...)' is not a valid integer value."},
      {"terminal.cfg is a directory",
       [](ServiceRunner& r) { mkdir(r.WorkPath("terminal.cfg").c_str(), 0755); }, "EInOutError",
       "I/O error 21."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRunner runner;
    c.prepare(runner);
    ASSERT_EQ(runner.Start(), "");
    ExpectFailure(runner, c.kind, c.message);
  }
}

// A NUL byte in a settings line is part of the text: the report shows the
// whole of it, the NUL (written out) and what follows.
TEST(StartupTest, TheReportHoldsTheWholeMessageNulIncluded) {
  ServiceRunner runner;
  runner.WriteWorkFile("terminal.cfg", std::string("a\n41 \0x\n", 8));
  ASSERT_EQ(runner.Start(), "");
  const std::string message = "'41 \\x00x' is not a valid integer value.";
  ExpectFailure(runner, "EConvertError", message);
  EXPECT_NE(runner.StderrText().find(message + "\n"), std::string::npos) << runner.StderrText();
}

// A settings file without end ("terminal.cfg" linked to /dev/zero: one line
// that never ends) exhausts the memory; that ends the service in order, with
// its report and status 1, not through an abort. The address space is limited
// so that this comes soon.
TEST(StartupTest, OutOfMemoryEndsTheServiceInOrder) {
  if (kSanitizedBuild) GTEST_SKIP() << "an address-space limit leaves no room for the sanitizer";
  constexpr unsigned long long kAddressSpace = 256ull << 20;
  ServiceRunner runner;
  ASSERT_EQ(symlink("/dev/zero", runner.WorkPath("terminal.cfg").c_str()), 0);
  RunOptions options;
  options.addressSpaceLimit = kAddressSpace;
  ASSERT_EQ(runner.Start(options), "");
  RunResult r = runner.Wait(20000);
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.signaled) << "ended by signal " << r.signal;
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(runner.StdoutText(), kBanner);
  EXPECT_TRUE(IsReport(runner.StderrText(), "EOutOfMemory", "Out of memory."))
      << runner.StderrText();
}

TEST(StartupTest, AnUnprivilegedUserMeetsAccessErrors) {
  const struct {
    const char* name;
    bool writeSettings;
  } cases[] = {
      // No settings file and a working directory that nobody may write:
      // the template cannot be created.
      {"unwritable working directory", false},
      {"unreadable settings file", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRunner runner;
    if (c.writeSettings) {
      runner.WriteWorkFile("terminal.cfg", SettingsFile(41));
      chmod(runner.WorkPath("terminal.cfg").c_str(), 0600);
    }
    RunOptions options;
    options.unprivileged = true;
    ASSERT_EQ(runner.Start(options), "");
    ExpectFailure(runner, "EInOutError", "I/O error 13.");
    EXPECT_EQ(Exists(runner.WorkPath("terminal.cfg")), c.writeSettings);
  }
}

// Without a settings file the template is written and read back: port 2, the
// real /dev/ttyS1. So this run gets a private /dev in which /dev/ttyS1 is a
// pty, and a private /var/lock; the real device is never touched.
TEST(StartupTest, WritesTheTemplateAndOpensPortTwo) {
  PtyPair line;
  ServiceRunner runner;
  RunOptions options;
  options.privateDevices[1] = line.SlavePath();
  std::string failure = runner.Start(options);
  if (failure.rfind("namespace:", 0) == 0)
    GTEST_SKIP() << "no private mount namespace: " << failure;
  ASSERT_EQ(failure, "");

  FrameReader frames(line.Master());
  auto clock = frames.Next(kFrameWaitMs);
  ASSERT_TRUE(clock.has_value()) << runner.StderrText();
  EXPECT_EQ((*clock)[1], 11);

  std::string settings = ReadFile(runner.WorkPath("terminal.cfg"));
  std::regex layout(
      "\\[Port\\]  - Seriovy port 1-4  \\(1=COM1, 2=COM2 \\.\\.\\.\\)\n"
      "2\n"
      "\\[WWWserver\\]   - webova adresa dochazky\n"
      "http://[A-Za-z0-9.\\-]+/kalvenix/\n"
      "\\[HTTPhost\\]  - napr\\. localhost nebo 127\\.0\\.0\\.1 - jak server kontaktuje sam sebe\n"
      "localhost\n"
      "\\[Firma\\]  - Udava ID cislo firmy v doch\\. systemu\n"
      "0\n");
  EXPECT_TRUE(std::regex_match(settings, layout)) << settings;
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(StatOf(runner.WorkPath("terminal.cfg")).st_mode & 07777, 0666u & ~mask);
  Stop(runner);
  EXPECT_EQ(runner.StdoutText(), kBanner);
}

// The settings as read: port numbers from LF, CR LF and long files.
TEST(StartupTest, ReadsThePortFromTheSettingsFile) {
  const struct {
    const char* name;
    std::string (*settings)(int port);
  } cases[] = {
      {"LF", [](int port) { return SettingsFile(port); }},
      {"CR LF",
       [](int port) {
         std::string text = SettingsFile(port), crlf;
         for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return crlf;
       }},
      {"nine lines and more",
       [](int port) { return SettingsFile(port) + "ninth\n\x1A tenth without LF"; }},
      {"hexadecimal, no final LF",
       [](int port) {
         char hex[16];
         std::snprintf(hex, sizeof hex, "$%X", port);
         return "c\n" + std::string(hex) + "\nc\nhttp://h/\nc\nlocalhost\nc\n0";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedPty line;
    ServiceRunner runner;
    runner.WriteWorkFile("terminal.cfg", c.settings(line.PortNumber()));
    ASSERT_EQ(runner.Start(), "");
    FrameReader frames(line.Master());
    auto clock = frames.Next(kFrameWaitMs);
    ASSERT_TRUE(clock.has_value()) << runner.StderrText();
    EXPECT_EQ((*clock)[1], 11);
    Stop(runner);
  }
}

// The ClockSet's clock as a time, for comparison with the test's clock.
time_t FrameTime(const FrameBuffer& frame) { return ClockBlockTime(frame); }

TEST(StartupTest, OpensThePortAndSetsTheTerminalClock) {
  LinkedPty line;
  ServiceRunner runner;
  runner.WriteWorkFile("terminal.cfg", SettingsFile(line.PortNumber()));
  runner.WriteWorkFile("send.tmp", "left over");
  RunOptions options;
  options.modemLog = runner.ScratchDir() + "/modem.log";
  time_t before = time(nullptr);
  ASSERT_EQ(runner.Start(options), "");

  FrameReader frames(line.Master());
  auto clock = frames.Next(kFrameWaitMs);
  time_t after = time(nullptr);
  ASSERT_TRUE(clock.has_value()) << runner.StderrText();
  EXPECT_EQ(frames.Received().substr(0, 3), "\xF0\xF0\xA5") << "bytes ahead of the first frame";
  const FrameBuffer& f = *clock;
  EXPECT_EQ(f[1], 11);
  time_t sent = FrameTime(f);
  EXPECT_GE(sent, before - 1);
  EXPECT_LE(sent, after + 1);
  struct tm local {};
  localtime_r(&sent, &local);
  EXPECT_EQ(f[8], local.tm_wday == 0 ? 7 : local.tm_wday);
  for (int i = 9; i <= 16; ++i) EXPECT_EQ(f[i], 0) << "byte " << i;

  EXPECT_FALSE(Exists(runner.WorkPath("send.tmp")));
  EXPECT_EQ(ReadFile(line.LockPath()), HdbLock(runner.Pid()));
  EXPECT_EQ(StatOf(line.LockPath()).st_mode & 07777, 0644u);
  EXPECT_EQ(ReadFile(options.modemLog), "TIOCMSET 0x004\nTIOCMSET 0x006\n");

  // The service runs on and does not set the clock again. (What the polling
  // pass may send meanwhile, e.g. for a trigger file on this machine, is not
  // this test's business.)
  auto next = frames.Next(300);
  if (next) {
    EXPECT_NE((*next)[1], 11);
  }
  EXPECT_TRUE(runner.Running());
  Stop(runner);
  EXPECT_EQ(runner.StdoutText(), kBanner);
  EXPECT_EQ(runner.StderrText(), "");
}

TEST(StartupTest, SignalsEndTheService) {
  const struct {
    int signo;
    const char* kind;  // nullptr: no report
    const char* message;
  } cases[] = {
      {SIGINT, "EControlC", "Control-C hit."},
      {SIGQUIT, "EQuit", "Quit key hit."},
      {SIGTERM, nullptr, nullptr},
      {SIGHUP, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.signo));
    LinkedPty line;
    ServiceRunner runner;
    runner.WriteWorkFile("terminal.cfg", SettingsFile(line.PortNumber()));
    ASSERT_EQ(runner.Start(), "");
    FrameReader frames(line.Master());
    ASSERT_TRUE(frames.Next(kFrameWaitMs).has_value()) << runner.StderrText();
    runner.Signal(c.signo);
    RunResult r = runner.Wait(kEndWaitMs);
    EXPECT_TRUE(r.signaled);
    EXPECT_EQ(r.signal, c.signo);
    EXPECT_EQ(runner.StdoutText(), kBanner);
    if (c.kind) {
      EXPECT_TRUE(IsReport(runner.StderrText(), c.kind, c.message)) << runner.StderrText();
    } else {
      EXPECT_EQ(runner.StderrText(), "");
    }
    EXPECT_EQ(ReadFile(line.LockPath()), HdbLock(runner.Pid())) << "the lock file stays";
  }
}

TEST(StartupTest, ALiveLockKeepsThePortFromTheService) {
  LinkedPty line;
  ServiceRunner runner;
  runner.WriteWorkFile("terminal.cfg", SettingsFile(line.PortNumber()));
  const std::string lock = HdbLock(getpid());
  testing::WriteFile(line.LockPath(), lock);
  chmod(line.LockPath().c_str(), 0644);
  struct stat before = StatOf(line.LockPath());
  ASSERT_EQ(runner.Start(), "");
  ExpectFailure(runner, "ESynaSerError", "Communication error 9991: Port owned by other process.");
  EXPECT_EQ(ReadFile(line.LockPath()), lock);
  struct stat after = StatOf(line.LockPath());
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(line.ReadFor(100), "") << "the port was used";
}

// A working directory that users other than its owner may write is refused
// before anything is read or locked, with the way to mend it; as root and as
// an unprivileged user alike.
TEST(StartupTest, AWorkingDirectoryOthersMayWriteIsRefused) {
  const struct {
    mode_t mode;
    const char* shown;
    bool unprivileged;
  } cases[] = {
      {01777, "1777", false}, {01777, "1777", true}, {0777, "0777", false},
      {0775, "0775", false},  {0757, "0757", false}, {01770, "1770", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.shown) + (c.unprivileged ? " as nobody" : " as root"));
    LinkedPty line;
    ServiceRunner runner;
    runner.WriteWorkFile("terminal.cfg", SettingsFile(line.PortNumber()));
    ASSERT_EQ(chmod(runner.WorkDir().c_str(), c.mode), 0);
    RunOptions options;
    options.unprivileged = c.unprivileged;
    ASSERT_EQ(runner.Start(options), "");
    ExpectFailure(runner, "EUnsafeDirectory",
                  "Working directory " + runner.WorkDir() + " is writable by other users (mode " +
                      c.shown + "): chmod go-w " + runner.WorkDir() + ".");
    EXPECT_FALSE(Exists(line.LockPath())) << "the port was locked";
    EXPECT_EQ(line.ReadFor(100), "") << "the port was used";
  }
}

// Another user's stale lock (0644, a dead PID) is taken over; the new lock is
// rjlink's own and read by all, written by it alone, whatever the umask.
TEST(StartupTest, AnotherUsersStaleLockIsTakenOverAndTheNewOneIsItsOwn) {
  const passwd* daemon = getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE("umask 0" + std::to_string(mask));
    LinkedPty line;
    ServiceRunner runner;
    runner.WriteWorkFile("terminal.cfg", SettingsFile(line.PortNumber()));
    testing::WriteFile(line.LockPath(), HdbLock(DeadPid()));
    ASSERT_EQ(chown(line.LockPath().c_str(), daemon->pw_uid, daemon->pw_gid), 0);
    ASSERT_EQ(chmod(line.LockPath().c_str(), 0644), 0);
    const mode_t saved = umask(mask);
    const std::string started = runner.Start();
    umask(saved);
    ASSERT_EQ(started, "");
    FrameReader frames(line.Master());
    ASSERT_TRUE(frames.Next(kFrameWaitMs).has_value()) << runner.StderrText();
    EXPECT_EQ(ReadFile(line.LockPath()), HdbLock(runner.Pid()));
    const struct stat st = StatOf(line.LockPath());
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
    Stop(runner);
  }
}

TEST(StartupTest, AStaleLockIsTakenOver) {
  const std::vector<std::string> contents = {HdbLock(DeadPid()), "not a number\n", ""};
  for (const auto& content : contents) {
    SCOPED_TRACE(content);
    LinkedPty line;
    ServiceRunner runner;
    runner.WriteWorkFile("terminal.cfg", SettingsFile(line.PortNumber()));
    testing::WriteFile(line.LockPath(), content);
    ASSERT_EQ(runner.Start(), "");
    FrameReader frames(line.Master());
    ASSERT_TRUE(frames.Next(kFrameWaitMs).has_value()) << runner.StderrText();
    EXPECT_EQ(ReadFile(line.LockPath()), HdbLock(runner.Pid()));
    EXPECT_EQ(StatOf(line.LockPath()).st_mode & 07777, 0644u);
    Stop(runner);
  }
}

TEST(StartupTest, APlantedSymlinkAtTheLockIsNeverFollowed) {
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
    LinkedPty line;
    ServiceRunner runner;
    runner.WriteWorkFile("terminal.cfg", SettingsFile(line.PortNumber()));
    const std::string target = runner.ScratchDir() + "/victim";
    if (!dangling) {
      testing::WriteFile(target, "precious\n");
      chmod(target.c_str(), 0600);
    }
    ASSERT_EQ(symlink(target.c_str(), line.LockPath().c_str()), 0);
    ASSERT_EQ(runner.Start(), "");
    FrameReader frames(line.Master());
    ASSERT_TRUE(frames.Next(kFrameWaitMs).has_value()) << runner.StderrText();
    EXPECT_TRUE(S_ISREG(StatOf(line.LockPath()).st_mode));
    EXPECT_EQ(ReadFile(line.LockPath()), HdbLock(runner.Pid()));
    if (dangling) {
      EXPECT_FALSE(Exists(target));
    } else {
      EXPECT_EQ(ReadFile(target), "precious\n");
      EXPECT_EQ(StatOf(target).st_mode & 07777, 0600u);
    }
    Stop(runner);
  }
}

// Any local user may write to /var/lock. A FIFO planted at the lock path must
// not hold the start (a blocking open would wait for a writer for ever): it is
// no lock, and is replaced by the service's own.
TEST(StartupTest, APlantedFifoAtTheLockDoesNotHoldTheStart) {
  LinkedPty line;
  ServiceRunner runner;
  runner.WriteWorkFile("terminal.cfg", SettingsFile(line.PortNumber()));
  ASSERT_EQ(mkfifo(line.LockPath().c_str(), 0666), 0);
  ASSERT_EQ(runner.Start(), "");
  FrameReader frames(line.Master());
  ASSERT_TRUE(frames.Next(kFrameWaitMs).has_value()) << "no ClockSet: the start hangs";
  EXPECT_TRUE(S_ISREG(StatOf(line.LockPath()).st_mode));
  EXPECT_EQ(ReadFile(line.LockPath()), HdbLock(runner.Pid()));
  Stop(runner);
}

TEST(StartupTest, PortZeroIsAWrongParameter) {
  const std::string lock = "/var/lock/LCK..ttyS-1";
  ASSERT_FALSE(Exists(lock));
  ServiceRunner runner;
  runner.WriteWorkFile("terminal.cfg", SettingsFile(0));
  ASSERT_EQ(runner.Start(), "");
  ExpectFailure(runner, "ESynaSerError", "Communication error 9993: Wrong paramter at call.");
  EXPECT_FALSE(Exists(lock));
}

TEST(StartupTest, AMissingDeviceReportsTheSystemError) {
  LinkedPty line;
  line.RemoveLink();
  ServiceRunner runner;
  runner.WriteWorkFile("terminal.cfg", SettingsFile(line.PortNumber()));
  ASSERT_EQ(runner.Start(), "");
  ExpectFailure(runner, "ESynaSerError", "Communication error 2: SynaSer error: 2.");
  EXPECT_FALSE(Exists(line.LockPath()));
}

// Without the shim a pty has no modem lines: reading them fails, which ends
// the service and leaves its lock file in place.
TEST(StartupTest, UnreadableModemLinesEndTheServiceAndKeepTheLock) {
  LinkedPty line;
  ServiceRunner runner;
  runner.WriteWorkFile("terminal.cfg", SettingsFile(line.PortNumber()));
  RunOptions options;
  options.preloadShim = false;
  ASSERT_EQ(runner.Start(options), "");
  ExpectFailure(runner, "ESynaSerError", "Communication error 25: SynaSer error: 25.");
  EXPECT_EQ(ReadFile(line.LockPath()), HdbLock(runner.Pid()));
  EXPECT_EQ(line.ReadFor(100), "");
}

}  // namespace
}  // namespace rjlink::testing
