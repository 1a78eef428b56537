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

// Takes the lock or throws: 9991 when a live process holds it. A stale lock
// (its PID names no process, or is not a number) is deleted first. The path is
// never followed when it is a symbolic link: such an entry is no lock file of
// ours and is removed as stale, and the new file is created exclusively, so a
// link planted in the shared lock directory cannot redirect the write.
void LockDevice(const std::string& lockPath) {
  int fd = open(lockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    File existing(fd);
    int owner = ReadLockOwner(existing.fd());
    existing.Close();
    // getsid(0) answers for the caller itself, so a recorded 0 names no process.
    if (owner > 0 && getsid(owner) >= 0) ThrowSerialError(kSerialPortOwned);
    if (unlink(lockPath.c_str()) != 0 && errno != ENOENT) ThrowFileError(errno);
  } else if (errno == ELOOP) {
    if (unlink(lockPath.c_str()) != 0 && errno != ENOENT) ThrowFileError(errno);
  } else if (errno != ENOENT) {
    ThrowFileError(errno);
  }

  fd = open(lockPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLockFileMode);
  if (fd < 0) ThrowFileError(errno);
  File lock(fd);
  char content[32];
  std::snprintf(content, sizeof content, "%*d\n", kLockPidWidth, static_cast<int>(getpid()));
  WriteAll(lock.fd(), content);
  // The mode must not depend on our umask; the result is not looked at.
  (void)fchmod(lock.fd(), kLockFileMode);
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

std::unique_ptr<TerminalPort> OpenPort(const std::string& portName, const PortPaths& paths) {
  const long long device = DeviceNumber(portName);
  if (device == kWrongDevice) ThrowSerialError(kSerialWrongParameter);

  EnsureLockDir(paths.lockDir);
  const std::string lockPath = paths.lockDir + kLockPrefix + std::to_string(device);
  LockDevice(lockPath);

  // Non-blocking only for the open itself, so that a modem line that is down
  // cannot hold it; the port works blocking once CLOCAL is set.
  const std::string devicePath = paths.devicePrefix + std::to_string(device);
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
