#include "terminal/line_device.h"

#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/errors.h"
#include "terminal/terminal_port.h"

namespace rjlink {

namespace {

constexpr long long kNsPerMs = 1000000;
constexpr long long kMsPerSecond = 1000;
// A line condition (a hang-up, an error) with no byte counted still gets a
// read of this size, which then reports the condition or returns what came.
constexpr int kConditionReadBytes = 1;

long long MonotonicMs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * kMsPerSecond + ts.tv_nsec / kNsPerMs;
}

class PosixLineDevice : public LineDevice {
 public:
  explicit PosixLineDevice(int fd) : fd_(fd) {}
  ~PosixLineDevice() override { close(fd_); }
  PosixLineDevice(const PosixLineDevice&) = delete;
  PosixLineDevice& operator=(const PosixLineDevice&) = delete;

  long long NowMs() override { return MonotonicMs(); }

  LineReadiness Wait(int timeoutMs, bool forOutput) override {
    CheckInterrupt();
    const int wait = timeoutMs > 0 ? timeoutMs : 0;
    const long long deadline = MonotonicMs() + wait;
    // The first poll waits the time-out as asked; one cut short by a signal
    // waits on for the time left.
    long long left = wait;
    for (;;) {
      struct pollfd p {
        fd_, static_cast<short>(POLLIN | (forOutput ? POLLOUT : 0)), 0
      };
      int ready = poll(&p, 1, static_cast<int>(left));
      if (ready >= 0) {
        CheckInterrupt();
        LineReadiness r;
        // A hang-up or an error counts as input: the read reports it.
        r.input = (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        r.output = forOutput && (p.revents & POLLOUT) != 0;
        return r;
      }
      if (errno != EINTR) ThrowSerialError(errno);
      CheckInterrupt();
      left = std::max(0LL, deadline - MonotonicMs());
    }
  }

  std::string Read() override {
    int pending = 0;
    if (ioctl(fd_, FIONREAD, &pending) != 0) ThrowSerialError(errno);
    std::string chunk(static_cast<std::size_t>(pending > 0 ? pending : kConditionReadBytes), '\0');
    for (;;) {
      ssize_t n = read(fd_, chunk.data(), chunk.size());
      if (n > 0) {
        chunk.resize(static_cast<std::size_t>(n));
        return chunk;
      }
      if (n == 0) ThrowSerialError(kSerialTimeout);  // end of input: nothing received
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::string();
      if (errno != EINTR) ThrowSerialError(errno);
      CheckInterrupt();
    }
  }

  bool TryWrite(std::uint8_t byte) override {
    CheckInterrupt();
    for (;;) {
      ssize_t n = write(fd_, &byte, 1);
      if (n == 1) return true;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n < 0 && errno != EINTR) ThrowSerialError(errno);
      CheckInterrupt();
    }
  }

  int OutputPending() override {
    int queued = 0;
    if (ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) queued = 0;
    if (queued > 0) return queued;
    // A UART tells whether its transmitter has shifted out its last byte.
    unsigned int lineStatus = 0;
    if (ioctl(fd_, TIOCSERGETLSR, &lineStatus) == 0 && (lineStatus & TIOCSER_TEMT) == 0) return 1;
    return 0;
  }

  void Drain() override {
    CheckInterrupt();
    while (tcdrain(fd_) != 0) {
      if (errno != EINTR) ThrowSerialError(errno);
      CheckInterrupt();
    }
  }

  int Descriptor() override { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<LineDevice> MakePosixLineDevice(int fd) {
  return std::make_unique<PosixLineDevice>(fd);
}

}  // namespace rjlink
