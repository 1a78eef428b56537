// A pseudo-terminal pair standing in for the serial line in tests, and a
// reader that picks the service's frames out of what arrives on it.
//
// The slave side plays the serial device that the service opens; the test
// plays the terminal on the master side: what the test writes to the master
// arrives as the service's input, and what the service writes shows up on the
// master. The pair keeps a descriptor of the slave open for its whole life, so
// that the line survives the service's own open and close and nothing written
// by the service is lost when it ends.
#pragma once

#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "terminal/frames.h"

namespace rjlink::testing {

class PtyPair {
 public:
  // Opens a new pair; throws std::runtime_error when the system has none.
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int Master() const { return master_; }
  int Slave() const { return slave_; }
  // "/dev/pts/<k>".
  const std::string& SlavePath() const { return slavePath_; }
  // k of "/dev/pts/<k>": the device number when the port layer is pointed at
  // the prefix "/dev/pts/", i.e. port "COM<k+1>".
  int SlaveNumber() const { return slaveNumber_; }

  // Closes the master: the terminal hangs up. The slave side then reads and
  // writes with EIO; master() is -1 afterwards.
  void HangUp();
  // How many bytes the slave side holds unread (input not yet taken by the
  // service, which shares the slave's queue).
  int SlaveInputPending() const;
  // Writes every byte to the master (input for whoever reads the slave).
  void Write(std::string_view bytes);
  // Writes a frame as the terminal sends it: never sooner than
  // kFrameSpacingMs after the frame before, since the service drops what
  // continues the burst of a frame it took, and never sooner than that after
  // the service opened the line (ServiceOpened), since it drops what may
  // continue a frame under way at the open. A terminal sends its next frame
  // only once the last one is answered, far later than that.
  void SendFrame(std::string_view wire);
  // The service has just opened the line (its ClockSet came).
  void ServiceOpened() { lastFrame_ = std::chrono::steady_clock::now(); }
  static constexpr int kFrameSpacingMs = 300;
  // Reads from the master until `count` bytes have come or `timeoutMs` has
  // passed; returns what came.
  std::string ReadExactly(std::size_t count, int timeoutMs);
  // Everything that arrives on the master within `timeoutMs`.
  std::string ReadFor(int timeoutMs);
  // The line settings as the slave side sees them.
  struct termios SlaveSettings() const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
  int slaveNumber_ = -1;
  std::optional<std::chrono::steady_clock::time_point> lastFrame_;
};

// Reads a byte stream (the pty master) and splits it into the frames the
// service sends: F0 F0 A5 and sixteen bytes. Bytes outside frames are kept in
// received() for tests that must see the exact stream.
class FrameReader {
 public:
  // `fd` is not owned; it must stay open while the reader is used.
  explicit FrameReader(int fd) : fd_(fd) {}

  // The next frame within `timeoutMs`, or nothing.
  std::optional<FrameBuffer> Next(int timeoutMs);
  // Every byte read from the descriptor so far, frames and noise alike.
  const std::string& Received() const { return received_; }

 private:
  int fd_;
  std::string pending_;
  std::string received_;
};

// Reads what is readable on `fd` within `timeoutMs` into `out`, appending;
// returns false when the descriptor reports its end or an error.
bool ReadSome(int fd, int timeoutMs, std::string* out);

}  // namespace rjlink::testing
