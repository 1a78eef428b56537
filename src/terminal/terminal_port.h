// The serial line to the terminal. TerminalPort is the narrow interface the
// rest of the service uses; SerialPort is the real termios port. Every failing
// operation throws ESynaSerError "Communication error <code>: <description>".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace rjlink {

// Serial error codes of the port layer.
constexpr int kSerialPortOwned = 9991;       // "Port owned by other process"
constexpr int kSerialWrongParameter = 9993;  // "Wrong paramter at call"
constexpr int kSerialTimeout = 9997;         // "Timeout during operation"

// "Port owned by other process", ... and "SynaSer error: <n>" for a system error.
std::string SerialErrorDescription(int code);
[[noreturn]] void ThrowSerialError(int code);

class TerminalPort {
 public:
  virtual ~TerminalPort() = default;

  // True when the device accepts output within the time-out; writes nothing.
  virtual bool WaitWritable(int timeoutMs) = 0;
  // True when at least one byte can be read within the time-out; consumes nothing.
  virtual bool WaitReadable(int timeoutMs) = 0;
  // Waits up to the time-out for input, then returns every byte the driver
  // holds, from one read. Never empty: no input is error 9997.
  virtual std::string ReadAvailable(int timeoutMs) = 0;
  // One blocking write of one byte.
  virtual void WriteByte(std::uint8_t byte) = 0;
  // Waits until every byte written so far has been transmitted.
  virtual void DrainOutput() = 0;
  // Throws away unread input and untransmitted output.
  virtual void DiscardBuffers() = 0;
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

// The PID that the lock file at `lockPath` records when it is a regular file
// naming a live process other than ourselves; 0 otherwise (no file, a stale
// lock, anything but a regular file). Only reads; a link is not followed.
// Throws EInOutError when the file exists but cannot be read.
int LiveLockOwner(const std::string& lockPath);

// Opens "COM<n>": device <devicePrefix><n-1>, locked by <lockDir>/LCK..ttyS<n-1>,
// 2400 baud 8N2 raw, RTS and DTR raised, both queues flushed.
//
// The lock file holds the PID right-aligned in ten characters and a LF (HDB
// form), mode 0666. An existing lock whose first line (leading blanks skipped)
// is not a number, names no process (getsid fails) or names ourselves, is
// stale and replaced. Only a regular file is a lock: anything else at the
// lock path (a symbolic link, a FIFO, a socket, a device, an empty directory)
// is removed as stale without being opened, and a link is never followed; a
// directory that holds something is a file error. The lock file itself is
// opened without blocking. The new file is created exclusively. lockDir is
// created when missing.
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
