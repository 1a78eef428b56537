#include "terminal/port_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "common/errors.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::DeadPid;
using testing::HdbLock;
using testing::ReadFile;
using testing::RunInChild;
using testing::TempDir;
using testing::WriteFile;

// What LockDevice did, as text: "locked", or the error's message.
std::string TryLock(const std::string& path) {
  try {
    LockDevice(path);
    return "locked";
  } catch (const ServiceError& e) {
    return e.what();
  }
}

// Bytes this process has read so far ("rchar" of /proc/self/io).
long long BytesReadSoFar() {
  const std::string io = ReadFile("/proc/self/io");
  const std::size_t at = io.find("rchar: ");
  return at == std::string::npos ? -1 : std::stoll(io.substr(at + 7));
}

// Any local user can make the lock file huge without using the disk (a
// sparse file). Only its first bytes are read: a live owner is still seen, a
// stale one still taken over, at once and in little memory. The count of
// bytes read shows it in every build; the address-space limit (not in a
// sanitizer build) shows that a whole read would end the service.
TEST(PortLockTest, AHugeSparseLockFileIsReadByItsFirstBytes) {
  constexpr off_t kHuge = 16LL << 30;
  constexpr rlim_t kMemory = 256 << 20;
  // Both calls together, with room for what the process reads besides.
  constexpr long long kMostBytesRead = 4096;
  const struct {
    const char* name;
    std::string content;
    std::string outcome;
    pid_t owner;  // what LiveLockOwner reports
  } cases[] = {
      {"a live owner", HdbLock(getppid()), "Communication error 9991: Port owned by other process",
       getppid()},
      {"a dead owner", HdbLock(DeadPid()), "locked", 0},
      {"no number at all", "", "locked", 0},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.Join("LCK..ttyS40");
    WriteFile(path, c.content);
    ASSERT_EQ(truncate(path.c_str(), kHuge), 0);
    testing::ChildOutcome out = RunInChild(
        [&]() -> std::string {
          if (!testing::kSanitizedBuild) {
            struct rlimit limit {
              kMemory, kMemory
            };
            setrlimit(RLIMIT_AS, &limit);
          }
          const long long before = BytesReadSoFar();
          std::string owner = std::to_string(LiveLockOwner(path));
          std::string outcome = TryLock(path);
          const long long read = BytesReadSoFar() - before;
          return owner + " " + outcome + (read <= kMostBytesRead ? "" : " (a long read)");
        },
        5000);
    EXPECT_TRUE(out.finished) << c.name << ": still reading";
    EXPECT_EQ(out.output, std::to_string(c.owner) + " " + c.outcome) << c.name;
  }
}

// Only the first 64 bytes of a lock are read: a first line whose number
// begins just past them is no number, so the lock is stale, whoever that
// number names; a reader that looked further would find the live owner.
TEST(PortLockTest, OnlyTheFirstBytesOfALockAreRead) {
  constexpr std::size_t kReadAtMost = 64;  // an HDB lock is 11 bytes
  TempDir dir;
  const std::string path = dir.Join("LCK..ttyS40");
  const std::string owner = std::to_string(getppid()) + "\n";
  for (std::size_t blanks : {kReadAtMost - owner.size(), kReadAtMost}) {
    SCOPED_TRACE(blanks);
    WriteFile(path, std::string(blanks, ' ') + owner);
    const bool seen = blanks < kReadAtMost;
    EXPECT_EQ(LiveLockOwner(path), seen ? getppid() : 0);
    if (!seen) {
      EXPECT_EQ(TryLock(path), "locked");
    }
  }
}

// The lock rjlink writes is read by all and written by its owner alone,
// whatever the umask: an open umask must not let another user write a live
// PID into it (rjlink would then refuse its own port at its next start). So
// for every way to a new lock: none there, a stale lock under our own PID (an
// earlier run with the same PID), another user's stale lock (0644, a dead
// PID; root may delete it), a dangling link (removed, never followed).
TEST(PortLockTest, TheLockIsWrittenByItsOwnerAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play two users";
  const passwd* daemon = getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  TempDir dir;
  const std::string path = dir.Join("LCK..ttyS40");
  const std::string target = dir.Join("linked");
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"no lock", [] {}},
      {"a stale lock under our own PID", [&] { WriteFile(path, HdbLock(getpid())); }},
      {"another user's stale lock",
       [&] {
         WriteFile(path, HdbLock(DeadPid()));
         ASSERT_EQ(chown(path.c_str(), daemon->pw_uid, daemon->pw_gid), 0);
         ASSERT_EQ(chmod(path.c_str(), 0644), 0);
       }},
      {"a dangling link", [&] { ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0); }},
  };
  for (const auto& c : cases) {
    for (mode_t mask : {mode_t{0}, mode_t{077}}) {
      SCOPED_TRACE(std::string(c.name) + ", umask 0" + std::to_string(mask));
      unlink(path.c_str());
      c.plant();
      const mode_t saved = umask(mask);
      const std::string outcome = TryLock(path);
      umask(saved);
      EXPECT_EQ(outcome, "locked");
      struct stat st {};
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(ReadFile(path), HdbLock(getpid()));
      EXPECT_FALSE(testing::Exists(target)) << "the link was followed";
    }
  }
}

// A service that does not run as root meets a stale lock of another user in
// the shared lock directory (sticky, so only the owner may delete it; mode
// 0666, so anyone may write it): it takes the file over in place. A link
// there is still never followed.
TEST(PortLockTest, AStaleLockItMayNotDeleteIsTakenOverInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play two users";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir dir;
  const std::string lockDir = dir.Join("lock");
  ASSERT_EQ(mkdir(lockDir.c_str(), 01777), 0);
  ASSERT_EQ(chmod(lockDir.c_str(), 01777), 0);
  chmod(dir.Path().c_str(), 0755);
  const std::string path = lockDir + "/LCK..ttyS40";
  const std::string victim = dir.Join("victim");
  const struct {
    const char* name;
    bool link;
    std::string outcome;
  } cases[] = {
      {"a stale regular file", false, "locked"},
      {"a link to root's file", true, "I/O error 1"},
  };
  for (const auto& c : cases) {
    unlink(path.c_str());
    WriteFile(victim, "root's own");
    if (c.link) {
      ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    } else {
      // Longer than the lock that replaces it: what is left of it must go.
      WriteFile(path, HdbLock(DeadPid()) + "left over from an older, longer lock\n");
      ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    }
    struct stat before {};
    lstat(path.c_str(), &before);
    testing::ChildOutcome out = RunInChild([&]() -> std::string {
      if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return "setuid failed";
      return TryLock(path) + " " + std::to_string(getpid());
    });
    const std::string pid = out.output.substr(out.output.rfind(' ') + 1);
    EXPECT_EQ(out.output, c.outcome + " " + pid) << c.name;
    struct stat after {};
    lstat(path.c_str(), &after);
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": replaced, not taken over";
    if (!c.link) {
      EXPECT_EQ(ReadFile(path), HdbLock(std::stol(pid))) << c.name;
      EXPECT_EQ(after.st_mode & 07777, 0666u) << c.name;
    }
    EXPECT_EQ(ReadFile(victim), "root's own") << c.name;
  }
}

}  // namespace
}  // namespace rjlink
