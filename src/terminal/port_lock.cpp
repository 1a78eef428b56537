#include "terminal/port_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "common/errors.h"
#include "common/line_io.h"
#include "terminal/terminal_port.h"

namespace rjlink {

namespace {

constexpr int kNotAProcess = -1;   // a lock file whose first line is not a number
constexpr int kLockPidWidth = 10;  // HDB lock form: PID right-aligned in ten characters
// Every user may read the lock; only its owner may write it (the UUCP
// convention): a PID written into a live lock by another user would keep
// rjlink from its port at the next start.
constexpr mode_t kLockFileMode = 0644;
constexpr mode_t kLockDirMode = 0755;  // a lock directory we have to create ourselves

// The first line of a lock file as a PID, from at most kLockReadLimit bytes:
// leading blanks skipped, then decimal digits to the end of the line;
// anything else is kNotAProcess.
int ReadLockOwner(int fd) {
  char buffer[kLockReadLimit];
  std::size_t got = 0;
  while (got < sizeof buffer) {
    ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n < 0) {
      if (errno != EINTR) ThrowFileError(errno);
      CheckInterrupt();
      continue;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The first line, by the text-line rule: a CR is no part of it.
  std::string line;
  for (std::size_t i = 0; i < got && buffer[i] != '\n'; ++i) {
    if (buffer[i] != '\r') line.push_back(buffer[i]);
  }
  std::string_view text(line);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kNotAProcess;
  return pid;
}

// The lock path opened, never through a symbolic link. Returns the
// descriptor, or -1 with errno set.
int OpenLockPath(const std::string& lockPath, int flags) {
  return OpenDescriptor(lockPath, flags | O_NOFOLLOW, kLockFileMode);
}

// Removes what lies at the lock path: a stale lock, or an entry that is no
// lock file at all. An empty directory goes with rmdir. Returns false with
// errno set when the removal failed.
bool RemoveStaleLock(const std::string& lockPath) {
  if (unlink(lockPath.c_str()) == 0 || errno == ENOENT) return true;
  if (errno == EISDIR) return rmdir(lockPath.c_str()) == 0 || errno == ENOENT;
  return false;
}

// True when `owner`, the PID a lock file records, is a process other than
// ourselves that still exists. getsid(0) answers for the caller itself, and
// so does getsid(getpid()): a lock left under our own PID (a restart as PID 1
// of a container whose /var/lock survived) is stale, not ours to wait for.
bool IsLiveOwner(int owner) { return owner > 0 && owner != getpid() && getsid(owner) >= 0; }

// Reads the lock file at `lockPath`: the live process other than ourselves it
// names, or 0. An entry that is no regular file by the time it is opened (it
// was replaced meanwhile: by a link, which is not followed, a socket, or a
// FIFO, which is opened without blocking) holds no lock.
int LockOwnerOf(const std::string& lockPath) {
  int fd = OpenLockPath(lockPath, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return 0;
    ThrowFileError(errno);
  }
  File existing(fd);
  struct stat st {};
  if (fstat(existing.Fd(), &st) != 0) ThrowFileError(errno);
  if (!S_ISREG(st.st_mode)) return 0;
  int owner = ReadLockOwner(existing.Fd());
  existing.Close();
  return IsLiveOwner(owner) ? owner : 0;
}

// Our own PID in the HDB form.
std::string LockContent() {
  char content[32];
  std::snprintf(content, sizeof content, "%*d\n", kLockPidWidth, static_cast<int>(getpid()));
  return content;
}

// Writes our lock into `lock`, which is open for writing and empty, and gives
// it kLockFileMode whatever our umask (the result is not looked at).
void WriteLock(File& lock) {
  WriteAll(lock.Fd(), LockContent());
  (void)fchmod(lock.Fd(), kLockFileMode);
  lock.Close();
}

// Rewrites a stale regular lock file that we may not delete but may write.
// Throws EInOutError with `deleteError` when it is not a regular file by now
// or cannot be opened for writing.
void TakeOverInPlace(const std::string& lockPath, int deleteError) {
  int fd = OpenLockPath(lockPath, O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) ThrowFileError(errno == ELOOP || errno == ENXIO ? deleteError : errno);
  File lock(fd);
  struct stat st {};
  if (fstat(lock.Fd(), &st) != 0) ThrowFileError(errno);
  if (!S_ISREG(st.st_mode)) ThrowFileError(deleteError);
  if (ftruncate(lock.Fd(), 0) != 0) ThrowFileError(errno);
  WriteLock(lock);
}

}  // namespace

int LiveLockOwner(const std::string& lockPath) {
  struct stat st {};
  if (lstat(lockPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return LockOwnerOf(lockPath);
}

void EnsureLockDir(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return;
  if (mkdir(dir.c_str(), kLockDirMode) != 0 && errno != EEXIST) ThrowFileError(errno);
}

void LockDevice(const std::string& lockPath) {
  struct stat st {};
  if (lstat(lockPath.c_str(), &st) == 0) {
    const bool regular = S_ISREG(st.st_mode);
    if (regular && LockOwnerOf(lockPath) != 0) ThrowSerialError(kSerialPortOwned);
    if (!RemoveStaleLock(lockPath)) {
      const int deleteError = errno;
      // A stale lock file of another user in a sticky directory: not ours to
      // delete, but ours to rewrite when its mode lets everyone write it (an
      // older lock, made 0666).
      if (regular && (deleteError == EPERM || deleteError == EACCES)) {
        TakeOverInPlace(lockPath, deleteError);
        return;
      }
      ThrowFileError(deleteError);
    }
  } else if (errno != ENOENT) {
    ThrowFileError(errno);
  }

  int fd = OpenLockPath(lockPath, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) ThrowFileError(errno);
  File lock(fd);
  WriteLock(lock);
}

}  // namespace rjlink
