// The serial line to the terminal. TerminalPort is the port the rest of the
// service uses: the operations of the line, over a LineDevice (the real tty,
// or a test's fake), and the intake in which it keeps what the terminal sent
// with its arrival times. OpenPort locks, opens and configures the real line.
// Every failing operation throws ESynaSerError
// "Communication error <code>: <description>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/line_watch.h"
#include "terminal/intake.h"
#include "terminal/line_device.h"

namespace rjlink {

// Serial error codes of the port layer.
constexpr int kSerialPortOwned = 9991;       // "Port owned by other process"
constexpr int kSerialWrongParameter = 9993;  // "Wrong paramter at call"
constexpr int kSerialTimeout = 9997;         // "Timeout during operation"

// "Port owned by other process", ... and "SynaSer error: <n>" for a system error.
std::string SerialErrorDescription(int code);
[[noreturn]] void ThrowSerialError(int code);

// Every wait of the port watches the input: bytes are read as they arrive and
// kept in the intake with their times (see intake.h), so the line keeps its
// timing whatever the service is doing. The port sends nothing of its own and
// acts on nothing it reads; the frame intake (frames.h) takes frames out.
class TerminalPort : public LineWatch {
 public:
  // Takes ownership of `device`.
  explicit TerminalPort(std::unique_ptr<LineDevice> device);

  // True when the device accepts output within the time-out; writes nothing.
  bool WaitWritable(int timeoutMs);
  // True when the intake holds a byte, or one arrives within the time-out;
  // consumes nothing.
  bool WaitReadable(int timeoutMs);
  // Hands one byte to the driver, waiting for room in its output queue as
  // long as it takes.
  void WriteByte(std::uint8_t byte);
  // Waits until every byte written so far has been transmitted. Watches the
  // input while the driver tells how much is still queued; the last wait
  // (tcdrain) is the device's own.
  void DrainOutput();
  // The main loop's sleep: `ms` of doing nothing but taking in what arrives.
  void Pause(int ms);

  // What the terminal sent, not yet taken out.
  Intake& Input() { return intake_; }
  // The port's clock (the device's), in milliseconds.
  long long NowMs() { return device_->NowMs(); }
  // Waits up to `timeoutMs` for bytes not yet taken in; true when some came
  // (they may have been discarded behind a frame by then).
  bool AwaitArrival(int timeoutMs);

  // LineWatch: lets the HTTP exchange read the line as it waits.
  int WatchedDescriptor() override { return device_->Descriptor(); }
  void CatchUp() override;
  void TakeArrivals() override;

  LineDevice& Device() { return *device_; }

 private:
  // Takes in what waits unread, if anything; true when bytes came.
  bool TakeWaiting();
  // One wait of the device, with what arrived before and during it taken in.
  LineReadiness WaitOnce(int timeoutMs, bool forOutput);

  std::unique_ptr<LineDevice> device_;
  Intake intake_;
  // The last moment the line was seen with nothing unread.
  long long quietSinceMs_;
};

// Where the port layer finds devices and lock files. The product uses the
// defaults; tests point them elsewhere.
struct PortPaths {
  std::string devicePrefix = "/dev/ttyS";
  std::string lockDir = "/var/lock";
};

// Port names are this prefix and the port number n in decimal: "COM1" is
// device 0.
constexpr char kPortNamePrefix[] = "COM";

// The files behind "COM<n>": the device <devicePrefix><n-1> and the lock file
// <lockDir>/LCK..ttyS<n-1>.
struct PortFiles {
  std::string devicePath;
  std::string lockPath;
};

// False for "COM0" or a name without a number after "COM". Pure.
bool LocatePort(const std::string& portName, const PortPaths& paths, PortFiles* files);

// Opens "COM<n>": device <devicePrefix><n-1>, locked by <lockDir>/LCK..ttyS<n-1>
// (LockDevice, port_lock.h; lockDir is created when missing), 2400 baud 8N2
// raw, RTS and DTR raised, both queues flushed.
//
// Throws ESynaSerError: 9993 for COM0 (nothing locked), 9991 when a live
// process holds the lock (the file is left as it was), the errno of a failed
// open, tcgetattr or tcsetattr (after closing the device and removing the lock
// file), of the flush or of TIOCMGET (the lock file stays; a failing TIOCMSET
// is ignored). Throws EInOutError when the lock directory or file cannot be
// created, read or written. The service never closes the returned port;
// destroying it closes the device but leaves the lock file.
std::unique_ptr<TerminalPort> OpenPort(const std::string& portName, const PortPaths& paths);

}  // namespace rjlink
