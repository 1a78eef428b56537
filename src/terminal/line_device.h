// LineDevice: the serial device under the port, the one seam through which
// the port layer touches the operating system (clock, readiness waits, reads,
// writes, the output queue). PosixLineDevice is the real one over a tty
// descriptor; tests give the port a fake one with a line clock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace rjlink {

struct LineReadiness {
  bool input = false;   // a read would not wait (bytes, or a line condition to report)
  bool output = false;  // a byte can be handed to the driver without waiting
};

class LineDevice {
 public:
  virtual ~LineDevice() = default;

  // Milliseconds of a clock that never goes back (CLOCK_MONOTONIC).
  virtual long long NowMs() = 0;
  // Waits up to `timeoutMs` (0: only looks) until input can be read or, with
  // `forOutput`, until a byte can be written; returns what is ready, nothing
  // when the time ran out. SIGINT/SIGQUIT raise EControlC/EQuit
  // (CheckInterrupt); any other interruption waits on for the time left.
  // Throws ESynaSerError with the errno of a failed wait.
  virtual LineReadiness Wait(int timeoutMs, bool forOutput) = 0;
  // Every byte the driver holds now, from one read; "" when there is none.
  // Throws ESynaSerError 9997 when the line reports input but none can be
  // read (its end), and the errno of a failed read.
  virtual std::string Read() = 0;
  // Hands one byte to the driver without waiting; false when its output queue
  // has no room. Throws ESynaSerError with the errno of a failed write.
  virtual bool TryWrite(std::uint8_t byte) = 0;
  // Bytes written and not yet on the line, as far as the driver tells (its
  // output queue, and 1 while the transmitter still shifts a byte out when
  // it reports that); 0 when it tells nothing.
  virtual int OutputPending() = 0;
  // Waits until every byte written so far has been transmitted (tcdrain).
  virtual void Drain() = 0;
  // The descriptor that a wait elsewhere can watch for input; -1 for none.
  virtual int Descriptor() = 0;
};

// The real device over an open tty descriptor in non-blocking mode (O_NONBLOCK),
// which it owns and closes when destroyed (the service never destroys it). A
// write then never waits in the kernel, so the port can watch the input while
// the output queue is full.
std::unique_ptr<LineDevice> MakePosixLineDevice(int fd);

// The time a byte takes on the line at 2400 baud 8N2 (11 bits), rounded up.
constexpr int kByteTimeMs = 5;

}  // namespace rjlink
