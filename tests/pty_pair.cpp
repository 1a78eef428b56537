/*
 * Opens a pseudo-terminal pair, moves bytes over its master side and cuts the incoming stream into
 * frames. Timed reads fix a deadline once and pass the time left to ReadSome, which waits for one
 * chunk at most, so the callers' loops enforce the limit. FrameReader keeps unfinished input
 * between calls.
 */
#include "pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace rjlink::testing {

namespace {

constexpr char kPreamble3[] = "\xF0\xF0\xA5";
constexpr std::size_t kFrameBytes = 16;

// Truncates to whole milliseconds, so under 1 ms left counts as 0 and ends the callers' loops.
long long LeftMs(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now())
      .count();
}

}  // namespace

// A throwing constructor gets no destructor call, so each failure path closes the master itself.
// O_CLOEXEC keeps both descriptors out of programs the test starts; an inherited master would keep
// HangUp from hanging up the line.
PtyPair::PtyPair() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0) throw std::runtime_error("posix_openpt failed");
  char name[64];
  if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    close(master_);
    throw std::runtime_error("cannot set up the pty slave");
  }
  slavePath_ = name;
  // "/dev/pts/7" gives 7.
  slaveNumber_ = std::stoi(slavePath_.substr(slavePath_.rfind('/') + 1));
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) {
    close(master_);
    throw std::runtime_error("cannot open the pty slave");
  }
}

PtyPair::~PtyPair() {
  close(slave_);
  if (master_ >= 0) close(master_);
}

void PtyPair::HangUp() {
  if (master_ >= 0) close(master_);
  // The -1 keeps the destructor and a second HangUp from closing a descriptor number that may be
  // in use again.
  master_ = -1;
}

int PtyPair::SlaveInputPending() const {
  int pending = 0;
  if (ioctl(slave_, FIONREAD, &pending) != 0) return -1;
  return pending;
}

void PtyPair::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("write to the pty master failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The spacing runs from the end of one write to the start of the next: a frame finished at 1000 ms
// holds the next until 1300 ms. With no earlier stamp it goes out at once.
void PtyPair::SendFrame(std::string_view wire) {
  if (lastFrame_) {
    std::this_thread::sleep_until(*lastFrame_ + std::chrono::milliseconds(kFrameSpacingMs));
  }
  Write(wire);
  lastFrame_ = std::chrono::steady_clock::now();
}

// Can return more than `count` bytes, as ReadSome appends whole chunks.
std::string PtyPair::ReadExactly(std::size_t count, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  while (out.size() < count) {
    long long left = LeftMs(deadline);
    if (left <= 0 || !ReadSome(master_, static_cast<int>(left), &out)) break;
  }
  return out;
}

std::string PtyPair::ReadFor(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string out;
  for (long long left; (left = LeftMs(deadline)) > 0;) {
    if (!ReadSome(master_, static_cast<int>(left), &out)) break;
  }
  return out;
}

struct termios PtyPair::SlaveSettings() const {
  struct termios tio {};
  if (tcgetattr(slave_, &tio) != 0) throw std::runtime_error("tcgetattr on the pty slave failed");
  return tio;
}

// True means only that reading may go on: a timeout or an interrupted call also returns it, with
// nothing appended.
bool ReadSome(int fd, int timeoutMs, std::string* out) {
  struct pollfd p {
    fd, POLLIN, 0
  };
  int ready = poll(&p, 1, timeoutMs);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[4096];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  out->append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::optional<FrameBuffer> FrameReader::Next(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    std::size_t start = pending_.find(kPreamble3);
    // With two stray bytes ahead, start is 2 and 21 bytes are needed; the erase then drops noise
    // and frame together. Buffered frames are returned even when the timeout is 0.
    if (start != std::string::npos && pending_.size() >= start + 3 + kFrameBytes) {
      FrameBuffer frame;
      for (std::size_t i = 0; i < kFrameBytes; ++i)
        frame.bytes[i] = static_cast<std::uint8_t>(pending_[start + 3 + i]);
      pending_.erase(0, start + 3 + kFrameBytes);
      return frame;
    }
    long long left = LeftMs(deadline);
    if (left <= 0) return std::nullopt;
    std::string chunk;
    if (!ReadSome(fd_, static_cast<int>(left), &chunk)) return std::nullopt;
    pending_ += chunk;
    received_ += chunk;
  }
}

}  // namespace rjlink::testing
