#include "terminal/terminal_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <utility>

#include "common/errors.h"
#include "common/line_io.h"
#include "terminal/port_lock.h"

namespace rjlink {

namespace {

constexpr char kLockPrefix[] = "/LCK..ttyS";
constexpr long long kWrongDevice = -1;  // what "COM0" (or a name without a number) gives
constexpr speed_t kLineSpeed = B2400;
// A write waits for room in the driver's output queue in steps of this
// length, taking in what arrives meanwhile.
constexpr int kWriteWaitMs = 1000;
// The drain looks at the driver's output queue at least this often.
constexpr int kDrainStepMs = 50;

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

TerminalPort::TerminalPort(std::unique_ptr<LineDevice> device)
    : device_(std::move(device)), intake_(device_->NowMs()), quietSinceMs_(device_->NowMs()) {}

bool TerminalPort::TakeWaiting() {
  // The line was seen empty this very millisecond (the wait before ended
  // so): a look would find what the next wait finds at once, at the same
  // time. Saves a system call in every wait of an idle pass.
  if (NowMs() == quietSinceMs_) return false;
  if (!device_->Wait(0, false).input) {
    quietSinceMs_ = NowMs();
    return false;
  }
  std::string bytes = device_->Read();
  const long long now = NowMs();
  // Nobody watched: they may have come at any moment since the line was
  // last seen empty.
  const bool came = !bytes.empty();
  intake_.Add(std::move(bytes), quietSinceMs_, now);
  quietSinceMs_ = now;
  return came;
}

void TerminalPort::CatchUp() { TakeWaiting(); }

void TerminalPort::TakeArrivals() {
  std::string bytes = device_->Read();
  const long long now = NowMs();
  // A wait on the line just ended for them: they came now.
  intake_.Add(std::move(bytes), now, now);
  quietSinceMs_ = now;
}

LineReadiness TerminalPort::WaitOnce(int timeoutMs, bool forOutput) {
  CatchUp();
  LineReadiness ready = device_->Wait(timeoutMs, forOutput);
  if (ready.input) {
    TakeArrivals();
  } else {
    quietSinceMs_ = NowMs();
  }
  return ready;
}

bool TerminalPort::WaitWritable(int timeoutMs) {
  const long long deadline = NowMs() + timeoutMs;
  int next = timeoutMs;
  for (;;) {
    LineReadiness ready = WaitOnce(next, true);
    if (ready.output) return true;
    if (!ready.input) return false;
    const long long left = deadline - NowMs();
    if (left <= 0) return false;
    next = static_cast<int>(left);
  }
}

bool TerminalPort::WaitReadable(int timeoutMs) {
  CatchUp();
  if (!intake_.Empty()) return true;
  const long long deadline = NowMs() + timeoutMs;
  int next = timeoutMs;
  for (;;) {
    if (!device_->Wait(next, false).input) {
      quietSinceMs_ = NowMs();
      return false;
    }
    TakeArrivals();
    if (!intake_.Empty()) return true;
    // Only bytes discarded behind a frame came: the wait goes on.
    const long long left = deadline - NowMs();
    if (left <= 0) return false;
    next = static_cast<int>(left);
  }
}

bool TerminalPort::AwaitArrival(int timeoutMs) {
  if (TakeWaiting()) return true;
  if (!device_->Wait(timeoutMs, false).input) {
    quietSinceMs_ = NowMs();
    return false;
  }
  TakeArrivals();
  return true;
}

void TerminalPort::WriteByte(std::uint8_t byte) {
  if (intake_.AwaitsOutput()) {
    // Whatever waits unread came before this output: it goes with the frame
    // before, and then what comes next is no answer.
    CatchUp();
    intake_.NoteOutput();
  }
  while (!device_->TryWrite(byte)) WaitOnce(kWriteWaitMs, true);
}

void TerminalPort::DrainOutput() {
  for (int pending = device_->OutputPending(); pending > 0; pending = device_->OutputPending()) {
    WaitOnce(std::min(pending * kByteTimeMs, kDrainStepMs), false);
  }
  device_->Drain();
}

void TerminalPort::Pause(int ms) {
  const long long deadline = NowMs() + ms;
  int next = ms;
  for (;;) {
    // A wait that ends without input has run its whole time.
    if (!WaitOnce(next, false).input) return;
    const long long left = deadline - NowMs();
    if (left <= 0) return;
    next = static_cast<int>(left);
  }
}

bool LocatePort(const std::string& portName, const PortPaths& paths, PortFiles* files) {
  const long long device = DeviceNumber(portName);
  if (device == kWrongDevice) return false;
  files->devicePath = paths.devicePrefix + std::to_string(device);
  files->lockPath = paths.lockDir + kLockPrefix + std::to_string(device);
  return true;
}

std::unique_ptr<TerminalPort> OpenPort(const std::string& portName, const PortPaths& paths) {
  PortFiles files;
  if (!LocatePort(portName, paths, &files)) ThrowSerialError(kSerialWrongParameter);

  EnsureLockDir(paths.lockDir);
  const std::string& lockPath = files.lockPath;
  LockDevice(lockPath);

  // Non-blocking, so that a modem line that is down cannot hold the open, and
  // so that the port never waits inside a read or write (it waits in poll,
  // watching both directions).
  const std::string& devicePath = files.devicePath;
  int fd = OpenDescriptor(devicePath, O_RDWR | O_SYNC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) FailOpen(errno, -1, lockPath);

  struct termios tio {};
  if (tcgetattr(fd, &tio) != 0) FailOpen(errno, fd, lockPath);
  ConfigureLine(tio);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) FailOpen(errno, fd, lockPath);

  auto port = std::make_unique<TerminalPort>(MakePosixLineDevice(fd));
  if (tcflush(fd, TCIOFLUSH) != 0) ThrowSerialError(errno);
  RaiseModemLine(fd, TIOCM_RTS);
  RaiseModemLine(fd, TIOCM_DTR);
  return port;
}

}  // namespace rjlink
