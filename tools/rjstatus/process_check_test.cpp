#include "process_check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "test_support.h"

namespace rjlink::status {
namespace {

using rjlink::testing::TempDir;
using rjlink::testing::WriteFile;

// A terminal.cfg naming COM<port>.
std::string Settings(const std::string& port) {
  return "[Port]\n" + port + "\n[WWWserver]\nhttp://localhost/kalvenix/\n[HTTPhost]\nlocalhost\n" +
         "[Firma]\n0\n";
}

// An instance's directory, a lock directory and a process table, all in one
// scratch directory; what each case puts there decides what is found.
struct Site {
  TempDir scratch;
  std::string instance = scratch.Join("hall");
  PlatformPaths paths{scratch.Join("lock"), scratch.Join("proc")};
  Site() {
    std::filesystem::create_directory(instance);
    std::filesystem::create_directory(paths.lockDir);
    std::filesystem::create_directory(paths.procDir);
  }
  void Process(int pid, const std::string& comm) {
    const std::string dir = paths.procDir + "/" + std::to_string(pid);
    std::filesystem::create_directory(dir);
    if (!comm.empty()) WriteFile(dir + "/comm", comm);
  }
};

TEST(StatusProcessCheck, TheLockOfTheInstancesPortNamesItsProcess) {
  struct Case {
    const char* name;
    const char* settings;  // nullptr: no terminal.cfg
    const char* lockName;  // nullptr: no lock file
    const char* lock;
    int pid;  // a process to create, 0 for none
    const char* comm;
    ProcessFinding finding;
    int foundPid;
  };
  const Case cases[] = {
      {"rjlink holds the lock", "1", "LCK..ttyS0", "      4321\n", 4321, "rjlink\n",
       ProcessFinding::kRuns, 4321},
      {"COM4 is ttyS3", "4", "LCK..ttyS3", "      4321\n", 4321, "rjlink\n", ProcessFinding::kRuns,
       4321},
      {"a CR LF settings file", "1\r", "LCK..ttyS0", "      4321\n", 4321, "rjlink\n",
       ProcessFinding::kRuns, 4321},
      {"a hexadecimal port number", "$1", "LCK..ttyS0", "      4321\n", 4321, "rjlink\n",
       ProcessFinding::kRuns, 4321},
      {"a killed rjlink: its lock stays", "1", "LCK..ttyS0", "      4321\n", 0, "",
       ProcessFinding::kDead, 4321},
      {"the PID reused by another program", "1", "LCK..ttyS0", "      4321\n", 4321, "bash\n",
       ProcessFinding::kNotRjlink, 4321},
      {"a name that only begins with rjlink", "1", "LCK..ttyS0", "      4321\n", 4321, "rjlinkx\n",
       ProcessFinding::kNotRjlink, 4321},
      {"a lock of another port", "1", "LCK..ttyS1", "      4321\n", 4321, "rjlink\n",
       ProcessFinding::kNoLock, 0},
      {"no lock", "1", nullptr, "", 4321, "rjlink\n", ProcessFinding::kNoLock, 0},
      {"a lock without a number", "1", "LCK..ttyS0", "garbage\n", 4321, "rjlink\n",
       ProcessFinding::kDead, 0},
      {"an empty lock", "1", "LCK..ttyS0", "", 0, "", ProcessFinding::kDead, 0},
      {"no terminal.cfg", nullptr, "LCK..ttyS0", "      4321\n", 4321, "rjlink\n",
       ProcessFinding::kUnknown, 0},
      {"line 2 no number", "3 ", "LCK..ttyS2", "      4321\n", 4321, "rjlink\n",
       ProcessFinding::kUnknown, 0},
      {"port 0", "0", "LCK..ttyS0", "      4321\n", 4321, "rjlink\n", ProcessFinding::kUnknown, 0},
  };
  for (const Case& c : cases) {
    Site site;
    if (c.settings) WriteFile(site.instance + "/terminal.cfg", Settings(c.settings));
    if (c.lockName) WriteFile(site.paths.lockDir + "/" + c.lockName, c.lock);
    if (c.pid) site.Process(c.pid, c.comm);
    const ProcessCheck check = CheckInstanceProcess(site.instance, site.paths);
    EXPECT_EQ(check.finding, c.finding) << c.name << ": " << check.detail;
    EXPECT_EQ(check.pid, c.foundPid) << c.name;
    EXPECT_FALSE(check.detail.empty()) << c.name;
  }
}

// Without a readable comm (another user's process, a hardened /proc) the
// executable's name tells, also when an upgrade replaced the file.
TEST(StatusProcessCheck, TheExecutableWhenTheNameCannotBeRead) {
  for (const char* exe : {"/usr/sbin/rjlink", "/usr/sbin/rjlink (deleted)", "/usr/bin/minicom"}) {
    Site site;
    WriteFile(site.instance + "/terminal.cfg", Settings("1"));
    WriteFile(site.paths.lockDir + "/LCK..ttyS0", "        77\n");
    site.Process(77, "");
    ASSERT_EQ(symlink(exe, (site.paths.procDir + "/77/exe").c_str()), 0);
    EXPECT_EQ(CheckInstanceProcess(site.instance, site.paths).finding,
              std::string(exe).find("rjlink") != std::string::npos ? ProcessFinding::kRuns
                                                                   : ProcessFinding::kNotRjlink)
        << exe;
  }
}

// With the system's own /proc: a process named rjlink (a copy of sleep) holds
// the lock; SIGTERM ends it without a word, and its lock stays behind.
TEST(StatusProcessCheck, AProcessKilledBySigtermOnTheRealProcessTable) {
  Site site;
  site.paths.procDir = "/proc";
  WriteFile(site.instance + "/terminal.cfg", Settings("1"));
  const std::string program = site.scratch.Join("rjlink");
  std::filesystem::copy_file("/bin/sleep", program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(program.c_str(), "rjlink", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  WriteFile(site.paths.lockDir + "/LCK..ttyS0",
            std::string(10 - std::to_string(pid).size(), ' ') + std::to_string(pid) + "\n");
  // Until the child has exec'd, its name is still ours: wait for the exec by
  // its name, not by a time.
  ProcessCheck check;
  for (int i = 0; i < 10000; ++i) {
    check = CheckInstanceProcess(site.instance, site.paths);
    if (check.finding == ProcessFinding::kRuns) break;
    usleep(1000);
  }
  EXPECT_EQ(check.finding, ProcessFinding::kRuns) << check.detail;
  EXPECT_EQ(check.pid, pid);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  check = CheckInstanceProcess(site.instance, site.paths);
  EXPECT_EQ(check.finding, ProcessFinding::kDead) << check.detail;

  // This test's own process runs, and is not rjlink.
  WriteFile(site.paths.lockDir + "/LCK..ttyS0", std::to_string(getpid()) + "\n");
  EXPECT_EQ(CheckInstanceProcess(site.instance, site.paths).finding, ProcessFinding::kNotRjlink);
}

TEST(StatusProcessCheck, LockAndSettingsText) {
  EXPECT_EQ(LockPid("      1234\n"), 1234);
  EXPECT_EQ(LockPid("1234"), 1234);
  EXPECT_EQ(LockPid("      12a4\n"), 0);
  EXPECT_EQ(LockPid("  -5\n"), 0);
  EXPECT_EQ(LockPid("99999999999\n"), 0);
  EXPECT_EQ(LockPid("\n      1234\n"), 0);  // only the first line counts
  EXPECT_EQ(SettingsPortNumber("c\n2\n"), 2);
  EXPECT_EQ(SettingsPortNumber("c\r\n 3\r\n"), 3);
  EXPECT_EQ(SettingsPortNumber("c\n2"), 2);
  EXPECT_EQ(SettingsPortNumber("c\n3\r5\n"), 35);  // a CR inside a line is dropped
  EXPECT_EQ(SettingsPortNumber("only one line\n"), std::nullopt);
  EXPECT_EQ(SettingsPortNumber("c\n3 \n"), std::nullopt);
}

}  // namespace
}  // namespace rjlink::status
