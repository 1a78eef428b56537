// The real port on a pseudo-terminal. The test binary is linked with the
// modem-line shim (tools/rjsim/modem_shim.c), so TIOCMGET/TIOCMSET on the
// pty slave are answered by the same emulation that the black-box runs preload.
#include "terminal/terminal_port.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/errors.h"
#include "pty_pair.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::DeadPid;
using testing::Exists;
using testing::FakePort;
using testing::HdbLock;
using testing::LinkDevice;
using testing::PtyPair;
using testing::ReadFile;
using testing::ScratchPortPaths;
using testing::TempDir;
using testing::WriteFile;

// Descriptors of this process that refer to `path`, other than `except`.
std::vector<int> OpenDescriptors(const std::string& path, int except) {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = std::atoi(entry->d_name);
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path && fd != except)
      fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

// The open-file flags of `fd` as /proc reports them.
int DescriptorFlags(int fd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string key;
  while (info >> key) {
    if (key == "flags:") {
      std::string octal;
      info >> octal;
      return static_cast<int>(std::stol(octal, nullptr, 8));
    }
  }
  return -1;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st.st_mode;
}

// Expects `body` to throw a ServiceError of `kind` with exactly `message`.
template <typename Body>
void ExpectError(Body body, ErrorKind kind, const std::string& message) {
  try {
    body();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), kind);
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// A pty linked as device kDevice of a scratch device directory, and a
// scratch lock directory: a port name mapped to any other number names no
// file, neither another pty nor a serial device of the machine.
class PortTest : public ::testing::Test {
 protected:
  static constexpr int kDevice = 5;

  PortTest() : paths_(ScratchPortPaths(dir_)) {
    LinkDevice(paths_, kDevice, pty_.SlavePath());
    portName_ = "COM" + std::to_string(kDevice + 1);
    lockPath_ = paths_.lockDir + "/LCK..ttyS" + std::to_string(kDevice);
  }
  ~PortTest() override { unsetenv("RJLINK_MODEM_LOG"); }

  std::unique_ptr<TerminalPort> Open() { return OpenPort(portName_, paths_); }
  void MakeLockDir() { mkdir(paths_.lockDir.c_str(), 0755); }

  TempDir dir_;
  PtyPair pty_;
  PortPaths paths_;
  std::string portName_;
  std::string lockPath_;
};

TEST_F(PortTest, ConfiguresTheLine) {
  auto port = Open();
  struct termios tio = pty_.SlaveSettings();
  EXPECT_EQ(cfgetispeed(&tio), B2400);
  EXPECT_EQ(cfgetospeed(&tio), B2400);
  EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_NE(tio.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(tio.c_cflag & PARENB, 0u);
  EXPECT_EQ(tio.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL | HUPCL), static_cast<tcflag_t>(CREAD | CLOCAL | HUPCL));
  EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY), 0u);
  // Raw: no line editing, echo, signals or translation.
  EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
  EXPECT_EQ(tio.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | BRKINT | PARMRK), 0u);
  EXPECT_EQ(tio.c_oflag & OPOST, 0u);
  EXPECT_EQ(tio.c_cc[VMIN], 1);
  EXPECT_EQ(tio.c_cc[VTIME], 0);
}

// Non-blocking: the port never waits inside a read or a write, only in its
// readiness waits, where it watches both directions.
TEST_F(PortTest, OpensTheDeviceNonBlockingAndSynchronous) {
  auto port = Open();
  std::vector<int> fds = OpenDescriptors(pty_.SlavePath(), pty_.Slave());
  ASSERT_EQ(fds.size(), 1u);
  int flags = DescriptorFlags(fds[0]);
  EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
  EXPECT_EQ(flags & O_SYNC, O_SYNC);
  EXPECT_EQ(flags & O_NONBLOCK, O_NONBLOCK);
  port.reset();
  EXPECT_TRUE(OpenDescriptors(pty_.SlavePath(), pty_.Slave()).empty());
}

TEST_F(PortTest, RaisesRtsThenDtr) {
  std::string log = dir_.Join("modem.log");
  setenv("RJLINK_MODEM_LOG", log.c_str(), 1);
  auto port = Open();
  EXPECT_EQ(ReadFile(log), "TIOCMSET 0x004\nTIOCMSET 0x006\n");
}

TEST_F(PortTest, DiscardsInputPendingBeforeTheOpen) {
  pty_.Write("stale input\n");
  auto port = Open();
  EXPECT_FALSE(port->WaitReadable(100));
}

// What the terminal sends this long after the open surely began after it
// (what continues a frame under way at the open is dropped).
constexpr useconds_t kAfterOpenUs = (kFrameGapMs + 30) * 1000;

// All the bytes the port has taken in.
std::string Taken(TerminalPort& port) {
  std::string bytes;
  for (const Arrival& a : port.Input().Arrivals()) bytes += a.bytes;
  return bytes;
}

TEST_F(PortTest, ReadsIntoTheIntakeAndWrites) {
  auto port = Open();
  EXPECT_TRUE(port->WaitWritable(100));
  // Watched past the bound, so what comes next surely began after the open.
  EXPECT_FALSE(port->WaitReadable(kFrameGapMs + 30));
  pty_.Write(std::string("a\0Z\xF0", 4));
  EXPECT_TRUE(port->WaitReadable(1000));
  EXPECT_TRUE(port->WaitReadable(0)) << "a readiness test consumes nothing";
  EXPECT_EQ(Taken(*port), std::string("a\0Z\xF0", 4));

  for (int b : {0xF0, 0x00, 0x0A, 0x0D, 0xFF}) port->WriteByte(static_cast<std::uint8_t>(b));
  port->DrainOutput();
  EXPECT_EQ(pty_.ReadExactly(5, 1000), std::string("\xF0\x00\x0A\x0D\xFF", 5));
}

// The device reads everything the driver holds in one read, so bytes that
// came together keep one time; and a full output queue is a wait for room,
// not an error.
TEST_F(PortTest, OneReadTakesAllThatWaitsAndAFullQueueIsNoError) {
  auto port = Open();
  const std::string burst(40, 'q');
  pty_.Write(burst);
  usleep(20 * 1000);
  EXPECT_EQ(port->Device().Read(), burst) << "not everything the driver held in one read";

  LineDevice& device = port->Device();
  bool refused = false;
  constexpr int kMoreThanAnyQueue = 1 << 20;
  for (int i = 0; i < kMoreThanAnyQueue && !refused; ++i) refused = !device.TryWrite(0x55);
  EXPECT_TRUE(refused) << "the terminal never read, yet every write was taken";
  pty_.ReadFor(50);  // the terminal reads: room again
  EXPECT_TRUE(device.TryWrite(0x55));
}

// The sleep between passes reads what arrives, each read with the time it
// was made: two pieces 150 ms apart stay apart.
TEST_F(PortTest, TheSleepTakesInWhatArrivesWithItsTime) {
  auto port = Open();
  std::thread writer([&] {
    usleep(kAfterOpenUs);
    pty_.Write("Z123");
    usleep(150 * 1000);
    pty_.Write("456");
  });
  port->Pause(400);
  writer.join();
  ASSERT_EQ(Taken(*port), "Z123456");
  const auto& arrivals = port->Input().Arrivals();
  ASSERT_GE(arrivals.size(), 2u);
  const Arrival& first = arrivals.front();
  const Arrival& last = arrivals.back();
  EXPECT_EQ(last.bytes, "456");
  EXPECT_GE(last.readMs - first.readMs, 140);
  EXPECT_EQ(SpacingBetween(first, last), Spacing::kApart) << "a silence of 150 ms joined";
  EXPECT_TRUE(last.startsBurst);
}

// Every wait of the port first takes in what waited unread in the driver:
// bytes that came while the service was busy without watching the line may
// have come at any moment since the line was last seen empty, so they carry
// that moment as their earliest time, not the wait's. Their spacing from the
// bytes before and after (a silence, or none) is judged from it.
TEST(PortWaitTest, WhatWaitedUnreadKeepsTheTimeItMayHaveCome) {
  const struct {
    const char* name;
    std::function<void(FakePort&)> wait;
  } cases[] = {
      {"the sleep", [](FakePort& port) { port.Pause(50); }},
      {"the input test", [](FakePort& port) { EXPECT_TRUE(port.WaitReadable(20)); }},
      {"the wait for room for output", [](FakePort& port) { EXPECT_TRUE(port.WaitWritable(20)); }},
      {"the wait for a frame's rest", [](FakePort& port) { EXPECT_TRUE(port.AwaitArrival(20)); }},
      {"the drain",
       [](FakePort& port) {
         port.line.outputCapacity = 4;
         port.line.reportsOutputQueue = true;
         port.WriteByte(0x55);
         port.DrainOutput();
       }},
  };
  constexpr long long kBusyMs = 100;
  for (const auto& c : cases) {
    FakePort port;  // the line seen empty at line time 0
    port.QueueInputAt(30, "ab");
    port.line.Advance(kBusyMs);
    c.wait(port);
    const auto& arrivals = port.Input().Arrivals();
    ASSERT_EQ(arrivals.size(), 1u) << c.name;
    EXPECT_EQ(arrivals[0].bytes, "ab") << c.name;
    EXPECT_EQ(arrivals[0].firstMs, 0) << c.name << ": stamped as come at the wait";
    EXPECT_EQ(arrivals[0].readMs, kBusyMs) << c.name;
  }
}

// A SIGINT during a blocking port wait ends it with EControlC. Runs in a child
// process, since the signal handlers are process-wide.
TEST_F(PortTest, SignalsInterruptTheWaits) {
  const struct {
    const char* name;
    void (*wait)(TerminalPort&);
  } cases[] = {
      {"WaitReadable", [](TerminalPort& p) { p.WaitReadable(5000); }},
      {"the sleep", [](TerminalPort& p) { p.Pause(5000); }},
      {"AwaitArrival", [](TerminalPort& p) { p.AwaitArrival(5000); }},
  };
  constexpr int kInterrupted = 10, kOtherError = 11, kNotInterrupted = 12;
  for (const auto& c : cases) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ready[0]);
      int code = kNotInterrupted;
      try {
        InstallSignalHandlers();
        auto port = Open();
        (void)!write(ready[1], "r", 1);
        c.wait(*port);
      } catch (const ServiceError& e) {
        code = e.Kind() == ErrorKind::kControlC ? kInterrupted : kOtherError;
      }
      _exit(code);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << c.name;
    close(ready[0]);
    usleep(100 * 1000);  // let the child enter its wait
    kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), kInterrupted) << c.name;
    unlink(lockPath_.c_str());
  }
}

TEST_F(PortTest, WritesTheLockFile) {
  mode_t oldUmask = umask(027);
  auto port = Open();
  umask(oldUmask);
  EXPECT_EQ(ReadFile(lockPath_), HdbLock(getpid()));
  EXPECT_EQ(ReadFile(lockPath_).size(), 11u);
  EXPECT_TRUE(S_ISREG(ModeOf(lockPath_)));
  EXPECT_EQ(ModeOf(lockPath_) & 07777, 0644u);
  port.reset();
  EXPECT_TRUE(Exists(lockPath_)) << "the lock stays when the port is dropped";
}

TEST_F(PortTest, ALiveOwnerKeepsThePort) {
  const std::string contents[] = {HdbLock(getppid()), HdbLock(1), "1",
                                  std::to_string(getppid()) + "\n"};
  MakeLockDir();
  for (const auto& content : contents) {
    WriteFile(lockPath_, content);
    chmod(lockPath_.c_str(), 0640);
    struct stat before {};
    stat(lockPath_.c_str(), &before);
    ExpectError([&] { Open(); }, ErrorKind::kSynaSerError,
                "Communication error 9991: Port owned by other process");
    EXPECT_EQ(ReadFile(lockPath_), content);
    struct stat after {};
    stat(lockPath_.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_TRUE(OpenDescriptors(pty_.SlavePath(), pty_.Slave()).empty()) << "device opened";
  }
}

TEST_F(PortTest, AStaleLockIsTakenOver) {
  const std::string contents[] = {
      HdbLock(DeadPid()), std::to_string(DeadPid()), "garbage\n", "", "\n", "-5\n", "12x\n",
      "      1 and more\n", "99999999999999999999\n",
      // No process has ID 0; getsid(0) would name our own session and lock the port for good.
      HdbLock(0), "0\n",
      // Our own PID: a lock left by an earlier run under the same PID (PID 1 of a
      // container restarted with its /var/lock kept) is no live owner either.
      HdbLock(getpid()), std::to_string(getpid()) + "\n"};
  MakeLockDir();
  for (const auto& content : contents) {
    WriteFile(lockPath_, content);
    auto port = Open();
    EXPECT_EQ(ReadFile(lockPath_), HdbLock(getpid())) << '"' << content << '"';
    EXPECT_EQ(ModeOf(lockPath_) & 07777, 0644u);
  }
}

TEST_F(PortTest, APlantedSymlinkIsNeverFollowed) {
  MakeLockDir();
  const std::string victim = dir_.Join("victim");
  const std::string absent = dir_.Join("absent");
  WriteFile(victim, HdbLock(getppid()));  // even a live PID behind a link is no lock
  chmod(victim.c_str(), 0600);
  for (const std::string& target : {victim, absent}) {
    unlink(lockPath_.c_str());
    ASSERT_EQ(symlink(target.c_str(), lockPath_.c_str()), 0);
    auto port = Open();
    EXPECT_TRUE(S_ISREG(ModeOf(lockPath_))) << target;
    EXPECT_EQ(ReadFile(lockPath_), HdbLock(getpid())) << target;
  }
  EXPECT_EQ(ReadFile(victim), HdbLock(getppid()));
  EXPECT_EQ(ModeOf(victim) & 07777, 0600u);
  EXPECT_FALSE(Exists(absent));
}

TEST_F(PortTest, CreatesTheLockDirectory) {
  paths_.lockDir = dir_.Join("new/lock");
  mkdir(dir_.Join("new").c_str(), 0755);
  lockPath_ = paths_.lockDir + "/LCK..ttyS" + std::to_string(kDevice);
  auto port = Open();
  EXPECT_EQ(ReadFile(lockPath_), HdbLock(getpid()));
}

TEST_F(PortTest, PortZeroIsAWrongParameter) {
  for (const char* name : {"COM0", "COM", "COMx"}) {
    ExpectError([&] { OpenPort(name, paths_); }, ErrorKind::kSynaSerError,
                "Communication error 9993: Wrong paramter at call");
  }
  EXPECT_FALSE(Exists(paths_.lockDir)) << "nothing is locked";
}

TEST_F(PortTest, PortNamesMapToDeviceNumbers) {
  // A live lock shows which device number a name stands for.
  const struct {
    const char* name;
    const char* lock;
  } cases[] = {{"COM1", "LCK..ttyS0"},
               {"COM4", "LCK..ttyS3"},
               {"COM12", "LCK..ttyS11"},
               {"COM-1", "LCK..ttyS-2"}};
  MakeLockDir();
  for (const auto& c : cases) {
    std::string lock = paths_.lockDir + "/" + c.lock;
    WriteFile(lock, HdbLock(getppid()));
    ExpectError([&] { OpenPort(c.name, paths_); }, ErrorKind::kSynaSerError,
                "Communication error 9991: Port owned by other process");
    unlink(lock.c_str());
  }
}

TEST_F(PortTest, AMissingDeviceRemovesTheLock) {
  paths_.devicePrefix = dir_.Join("no-such-device");
  ExpectError([&] { Open(); }, ErrorKind::kSynaSerError, "Communication error 2: SynaSer error: 2");
  EXPECT_FALSE(Exists(lockPath_));
}

TEST_F(PortTest, ADeviceThatIsNoTerminalRemovesTheLock) {
  paths_.devicePrefix = dir_.Join("plain-file");
  std::string device = paths_.devicePrefix + std::to_string(kDevice);
  WriteFile(device, "");
  ExpectError([&] { Open(); }, ErrorKind::kSynaSerError,
              "Communication error 25: SynaSer error: 25");
  EXPECT_FALSE(Exists(lockPath_));
  EXPECT_TRUE(OpenDescriptors(device, -1).empty()) << "the device stays open";
}

// Only a regular file is a lock. Anything else that another local user can
// put into the shared lock directory is removed as stale and the port taken:
// above all a FIFO, whose blocking open would wait for a writer for ever. Each
// start runs in a child under a time limit, so that a hang fails the test.
TEST_F(PortTest, AnEntryThatIsNoRegularFileIsNoLock) {
  const struct {
    const char* name;
    std::function<void(const std::string& path)> plant;
  } cases[] = {
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0); }},
      {"an empty directory",
       [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
      {"a socket",
       [](const std::string& path) {
         int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         struct sockaddr_un address {};
         address.sun_family = AF_UNIX;
         ASSERT_LT(path.size(), sizeof address.sun_path);
         std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
         ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
         close(fd);
       }},
      // A terminal device, which must not even be opened.
      {"a device node",
       [](const std::string& path) {
         ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0666, makedev(5, 0)), 0);  // /dev/tty
       }},
  };
  MakeLockDir();
  for (const auto& c : cases) {
    c.plant(lockPath_);
    testing::ChildOutcome outcome = testing::RunInChild(
        [&]() -> std::string {
          try {
            auto port = Open();
          } catch (const ServiceError& e) {
            return e.what();
          }
          return S_ISREG(ModeOf(lockPath_)) && ReadFile(lockPath_) == HdbLock(getpid())
                     ? "locked"
                     : "lock file: " + ReadFile(lockPath_);
        },
        3000);
    EXPECT_TRUE(outcome.finished) << c.name << ": the start hung";
    EXPECT_EQ(outcome.output, "locked") << c.name;
    std::remove(lockPath_.c_str());
  }
}

// A directory with something in it is not ours to empty: the start ends with
// the file error of its failed removal, and the device is not opened.
TEST_F(PortTest, ADirectoryWithContentAtTheLockIsAFileError) {
  MakeLockDir();
  ASSERT_EQ(mkdir(lockPath_.c_str(), 0755), 0);
  WriteFile(lockPath_ + "/kept", "x");
  ExpectError([&] { Open(); }, ErrorKind::kInOutError, "I/O error 39");  // ENOTEMPTY
  EXPECT_EQ(ReadFile(lockPath_ + "/kept"), "x");
  EXPECT_TRUE(OpenDescriptors(pty_.SlavePath(), pty_.Slave()).empty());
  unlink((lockPath_ + "/kept").c_str());
  rmdir(lockPath_.c_str());
}

// An open of the lock path cut short by SIGINT ends the start with EControlC,
// not with "I/O error 4". The open cannot wait on a local file system any
// more, so the interruption is injected: every open fails with EINTR, the
// signal having arrived just before.
TEST_F(PortTest, AnInterruptedLockOpenEndsWithControlC) {
  const struct {
    const char* name;
    std::uint32_t mask;  // of the open flags that pick the failing open
    std::uint32_t value;
  } cases[] = {
      {"the open of an existing lock", 0, 0},
      {"the creation of the new lock", O_CREAT | O_EXCL, O_CREAT | O_EXCL},
  };
  MakeLockDir();
  for (const auto& c : cases) {
    WriteFile(lockPath_, HdbLock(DeadPid()));
    testing::ChildOutcome outcome = testing::RunInChild(
        [&]() -> std::string {
          InstallSignalHandlers();
          raise(SIGINT);
          testing::FailSyscall(SYS_openat, EINTR, 2, c.mask, c.value);
          try {
            auto port = Open();
            return "opened";
          } catch (const ServiceError& e) {
            return std::string(ErrorKindName(e.Kind())) + ": " + e.what();
          }
        },
        3000);
    EXPECT_TRUE(outcome.finished) << c.name;
    EXPECT_EQ(outcome.output, "EControlC: Control-C hit") << c.name;
  }
}

}  // namespace
}  // namespace rjlink
