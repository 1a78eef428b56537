// Watches a running service from the outside: its console log lines and the
// frames that it sends down the terminal line, and in which order it wrote
// them. Support of the end-to-end suite (relay_e2e_test.cpp).
//
// Order. A pipe and a pseudo-terminal hand bytes on at different speeds, so
// the order in which a reader sees log lines and frames proves nothing. The
// service is therefore run with the write recorder (RunOptions::writeLog),
// which logs, inside the process, every write to standard output and to the
// terminal in the order of the calls. LinesBefore() tells from that log how
// many log lines were complete when the first byte of a frame was written.
//
// Time stamps. A log line must start with the stamp "Y-M-D h:m:s " (decimal,
// no leading zeros, local time) of a moment no later than the one at which the
// test read the line and at most kStampSlackSeconds before it. lines() holds
// the message after the stamp; a line whose stamp is missing, malformed or out
// of that range is kept whole with "bad stamp: " in front, so that it fails
// any comparison with the expected message.
#pragma once

#include <time.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "service_runner.h"
#include "terminal/frames.h"

namespace rjlink::testing {

// How far a log stamp or a frame's clock may lie before the test's clock.
constexpr time_t kStampSlackSeconds = 2;

// The test's clock to the second, read as the service reads it
// (gettimeofday, not the coarse clock of time()).
time_t WallClockNow();

// "Y-M-D h:m:s " at the start of `line` as a time, when it has that form with
// valid decimal numbers without leading zeros; -1 otherwise. `rest` receives
// what follows the stamp.
time_t ParseLogStamp(const std::string& line, std::string* rest);

class Transcript {
 public:
  struct Frame {
    FrameBuffer bytes;
    std::size_t offset = 0;  // of its F0 F0 A5 in wire()
    time_t readAt = 0;       // test clock when its first byte was read
  };

  // Neither `runner` nor the descriptor is owned; both must outlive the
  // transcript. `terminalFd` is the test's side of the service's line (the
  // pty master), read from before the service starts; `writeLog` is the
  // RunOptions::writeLog of the run.
  Transcript(ServiceRunner& runner, int terminalFd, std::string writeLog);

  // For a service whose clock is not the test's (run under libfaketime at
  // another pace): a stamp must be well formed, whatever moment it names.
  void StampsOnAClockOfTheirOwn() { stampsOnTestClock_ = false; }

  // Reads until `done()` holds or `timeoutMs` has passed; returns done().
  bool WaitUntil(const std::function<bool()>& done, int timeoutMs);
  bool WaitForFrames(std::size_t count, int timeoutMs);
  // Waits for a log line whose message is exactly `message`.
  bool WaitForLine(const std::string& message, int timeoutMs);
  // Reads whatever comes within `timeoutMs`.
  void Collect(int timeoutMs);

  // Log messages after the banner, stamps removed (see above).
  const std::vector<std::string>& Lines() const { return lines_; }
  const std::vector<Frame>& Frames() const { return frames_; }
  // Every byte read from the terminal line, frames and anything else.
  const std::string& Wire() const { return wire_; }
  // How many log lines (after the banner) the service had written completely
  // when it wrote the first byte of `frame`; nothing when the write log does
  // not cover that byte.
  std::optional<std::size_t> LinesBefore(const Frame& frame) const;
  // The order as written, one entry a line, for failure messages.
  std::string Describe() const;

 private:
  struct Read {
    std::size_t wireSize;  // bytes on the wire after this read
    time_t at;             // test clock after this read
  };

  void ReadOnce(int timeoutMs);
  void TakeLines();
  void TakeFrames();

  ServiceRunner& runner_;
  int fd_;
  std::string writeLog_;
  std::string wire_;
  std::size_t wireDone_ = 0;    // frames parsed up to here
  std::size_t stdoutDone_ = 0;  // log lines parsed up to here
  std::vector<Read> reads_;
  std::vector<std::string> lines_;
  std::vector<Frame> frames_;
  bool stampsOnTestClock_ = true;
};

}  // namespace rjlink::testing
