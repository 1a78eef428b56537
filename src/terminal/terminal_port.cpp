#include "terminal/terminal_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "common/errors.h"
#include "common/line_io.h"

namespace rjlink {

namespace {

constexpr char kLockPrefix[] = "/LCK..ttyS";
constexpr long long kWrongDevice = -1;  // what "COM0" (or a name without a number) gives
constexpr int kNotAProcess = -1;        // a lock file whose first line is not a number
constexpr int kLockPidWidth = 10;       // HDB lock form: PID right-aligned in ten characters
constexpr mode_t kLockFileMode = 0666;  // every user may read and replace the lock
constexpr mode_t kLockDirMode = 0755;   // a lock directory we have to create ourselves
constexpr speed_t kLineSpeed = B2400;

long long MonotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The real port: a blocking descriptor of the configured device. The service
// never closes it; the destructor closes it for callers (tests) that drop it.
class SerialPort : public TerminalPort {
 public:
  explicit SerialPort(int fd) : fd_(fd) {}
  ~SerialPort() override { close(fd_); }
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  bool WaitWritable(int timeoutMs) override { return WaitFor(false, timeoutMs); }
  bool WaitReadable(int timeoutMs) override { return WaitFor(true, timeoutMs); }

  std::string ReadAvailable(int timeoutMs) override {
    if (!WaitReadable(timeoutMs)) ThrowSerialError(kSerialTimeout);
    int pending = 0;
    if (ioctl(fd_, FIONREAD, &pending) != 0) ThrowSerialError(errno);
    // Readiness with nothing counted (a line condition) still gets one read,
    // which then reports the condition or returns what arrived meanwhile.
    std::string chunk(static_cast<std::size_t>(pending > 0 ? pending : 1), '\0');
    for (;;) {
      ssize_t n = read(fd_, chunk.data(), chunk.size());
      if (n > 0) {
        chunk.resize(static_cast<std::size_t>(n));
        return chunk;
      }
      if (n == 0) ThrowSerialError(kSerialTimeout);  // end of input: nothing received
      if (errno != EINTR) ThrowSerialError(errno);
      CheckInterrupt();
    }
  }

  void WriteByte(std::uint8_t byte) override {
    CheckInterrupt();
    for (;;) {
      ssize_t n = write(fd_, &byte, 1);
      if (n == 1) return;
      if (n < 0 && errno != EINTR) ThrowSerialError(errno);
      CheckInterrupt();
    }
  }

  void DrainOutput() override {
    CheckInterrupt();
    while (tcdrain(fd_) != 0) {
      if (errno != EINTR) ThrowSerialError(errno);
      CheckInterrupt();
    }
  }

  void DiscardBuffers() override {
    if (tcflush(fd_, TCIOFLUSH) != 0) ThrowSerialError(errno);
  }

 private:
  // select() for reading or writing; a signal ends the wait through
  // CheckInterrupt, any other interruption waits on for the time left.
  bool WaitFor(bool forReading, int timeoutMs) {
    CheckInterrupt();
    const long long deadline = MonotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
      long long left = deadline - MonotonicMs();
      if (left < 0) left = 0;
      struct timeval tv {};
      tv.tv_sec = static_cast<time_t>(left / 1000);
      tv.tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
      fd_set set;
      FD_ZERO(&set);
      FD_SET(fd_, &set);
      int ready = forReading ? select(fd_ + 1, &set, nullptr, nullptr, &tv)
                             : select(fd_ + 1, nullptr, &set, nullptr, &tv);
      if (ready >= 0) {
        CheckInterrupt();
        return ready > 0;
      }
      if (errno != EINTR) ThrowSerialError(errno);
      CheckInterrupt();
    }
  }

  int fd_;
};

// "COM<n>" -> n - 1; a name without a number after "COM" counts as n = 0.
long long DeviceNumber(const std::string& portName) {
  std::string_view digits(portName);
  if (digits.substr(0, sizeof kPortNamePrefix - 1) == kPortNamePrefix)
    digits.remove_prefix(sizeof kPortNamePrefix - 1);
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) n = 0;
  return n - 1;
}

// The first line of a lock file as a PID: leading blanks skipped, then decimal
// digits to the end of the line; anything else is kNotAProcess.
int ReadLockOwner(int fd) {
  LineReader reader(fd);
  std::string line = reader.ReadLine();
  std::string_view text(line);
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  int pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return kNotAProcess;
  return pid;
}

void EnsureLockDir(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) return;
  if (mkdir(dir.c_str(), kLockDirMode) != 0 && errno != EEXIST) ThrowFileError(errno);
}

// open() of the lock path, never through a symbolic link. An EINTR caused by
// SIGINT or SIGQUIT raises the error at once; any other EINTR is retried.
// Returns the descriptor, or -1 with errno set.
int OpenLockPath(const std::string& lockPath, int flags) {
  for (;;) {
    int fd = open(lockPath.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
    if (fd >= 0 || errno != EINTR) return fd;
    CheckInterrupt();
  }
}

// Removes what lies at the lock path: a stale lock, or an entry that is no
// lock file at all. An empty directory goes with rmdir; one that holds
// something is not ours to empty, and its failed removal is a file error.
void RemoveStaleLock(const std::string& lockPath) {
  if (unlink(lockPath.c_str()) == 0 || errno == ENOENT) return;
  if (errno == EISDIR && (rmdir(lockPath.c_str()) == 0 || errno == ENOENT)) return;
  ThrowFileError(errno);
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

// Takes the lock or throws: 9991 when a live process holds it. Only a regular
// file at the lock path is a lock; one naming no other live process (its PID
// names no process or ourselves, or is not a number) is stale and deleted
// first. Anything else there is no lock of ours and is removed as stale
// without being opened: a symbolic link (so a link planted in the shared lock
// directory cannot redirect the write), a FIFO (whose open would wait for a
// writer), a socket, a device or an empty directory. The new file is created
// exclusively.
void LockDevice(const std::string& lockPath) {
  struct stat st {};
  if (lstat(lockPath.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode) && LockOwnerOf(lockPath) != 0) ThrowSerialError(kSerialPortOwned);
    RemoveStaleLock(lockPath);
  } else if (errno != ENOENT) {
    ThrowFileError(errno);
  }

  int fd = OpenLockPath(lockPath, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) ThrowFileError(errno);
  File lock(fd);
  char content[32];
  std::snprintf(content, sizeof content, "%*d\n", kLockPidWidth, static_cast<int>(getpid()));
  WriteAll(lock.Fd(), content);
  // The mode must not depend on our umask; the result is not looked at.
  (void)fchmod(lock.Fd(), kLockFileMode);
  lock.Close();
}

// Undoes the lock after a failed open or configuration, then reports `error`.
[[noreturn]] void FailOpen(int error, int fd, const std::string& lockPath) {
  if (fd >= 0) close(fd);
  unlink(lockPath.c_str());
  ThrowSerialError(error);
}

// 2400 baud, 8 data bits, no parity, two stop bits, raw, no flow control,
// receiver on, modem status ignored, lines dropped on the last close.
void ConfigureLine(struct termios& tio) {
  cfmakeraw(&tio);
  tio.c_cflag |= CREAD | CLOCAL | HUPCL;
  tio.c_cflag &= ~CRTSCTS;
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cflag &= ~CSIZE;
  tio.c_cflag |= CS8;
  tio.c_cflag &= ~PARENB;
  tio.c_cflag |= CSTOPB;
  cfsetispeed(&tio, kLineSpeed);
  cfsetospeed(&tio, kLineSpeed);
}

// Reads the modem lines, sets `bit`, writes them back. Only the read counts.
void RaiseModemLine(int fd, int bit) {
  int lines = 0;
  if (ioctl(fd, TIOCMGET, &lines) != 0) ThrowSerialError(errno);
  lines |= bit;
  (void)ioctl(fd, TIOCMSET, &lines);
}

}  // namespace

std::string SerialErrorDescription(int code) {
  switch (code) {
    case kSerialPortOwned:
      return "Port owned by other process";
    case kSerialWrongParameter:
      return "Wrong paramter at call";
    case kSerialTimeout:
      return "Timeout during operation";
    default:
      return "SynaSer error: " + std::to_string(code);
  }
}

void ThrowSerialError(int code) {
  throw ServiceError(ErrorKind::kSynaSerError, "Communication error " + std::to_string(code) +
                                                   ": " + SerialErrorDescription(code));
}

bool LocatePort(const std::string& portName, const PortPaths& paths, PortFiles* files) {
  const long long device = DeviceNumber(portName);
  if (device == kWrongDevice) return false;
  files->devicePath = paths.devicePrefix + std::to_string(device);
  files->lockPath = paths.lockDir + kLockPrefix + std::to_string(device);
  return true;
}

int LiveLockOwner(const std::string& lockPath) {
  struct stat st {};
  if (lstat(lockPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return LockOwnerOf(lockPath);
}

std::unique_ptr<TerminalPort> OpenPort(const std::string& portName, const PortPaths& paths) {
  PortFiles files;
  if (!LocatePort(portName, paths, &files)) ThrowSerialError(kSerialWrongParameter);

  EnsureLockDir(paths.lockDir);
  const std::string& lockPath = files.lockPath;
  LockDevice(lockPath);

  // Non-blocking only for the open itself, so that a modem line that is down
  // cannot hold it; the port works blocking once CLOCAL is set.
  const std::string& devicePath = files.devicePath;
  int fd = open(devicePath.c_str(), O_RDWR | O_SYNC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) FailOpen(errno, -1, lockPath);

  struct termios tio {};
  if (tcgetattr(fd, &tio) != 0) FailOpen(errno, fd, lockPath);
  ConfigureLine(tio);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) FailOpen(errno, fd, lockPath);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) FailOpen(errno, fd, lockPath);

  auto port = std::make_unique<SerialPort>(fd);
  if (tcflush(fd, TCIOFLUSH) != 0) ThrowSerialError(errno);
  RaiseModemLine(fd, TIOCM_RTS);
  RaiseModemLine(fd, TIOCM_DTR);
  return port;
}

}  // namespace rjlink
