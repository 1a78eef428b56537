// The guard of the test binary against the machine's serial lines: no test
// may reach one (/dev/ttyS0 is often the system console), whatever fault the
// build under test has. The tests prevent it themselves (in-process ports use
// a scratch device directory, runs of the real binary a namespace in which
// /dev/ttyS0-39 are /dev/null); the guard is the net behind them, in the real
// state of the process: after every test and after the last one it fails the
// run, naming the device,
//   - for a descriptor of the process on a serial device (one left open, or
//     leaked), and
//   - for an open of one of the machine's serial device nodes since the last
//     look (an inotify watch on each: it sees a port that a test opened and
//     closed again, or that a forked child opened, which no descriptor shows
//     afterwards; it cannot tell which process opened the node).
// Installed by the test binary's main (tests/test_main.cpp) before any test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace rjlink::testing {

// Character devices of one major number with minors first..last.
struct DeviceRange {
  unsigned major = 0;
  unsigned firstMinor = 0;
  unsigned lastMinor = 0;
};

// The serial lines and consoles a test must never open. The kernel's fixed
// numbers: 4 (the virtual consoles tty0-63 and ttyS0-191), 5:1 (/dev/console)
// and 5:64-255 (the old callout devices of ttyS), 166 (ttyACM, USB modems),
// 188 (ttyUSB, USB serial adapters), 204 (the serial ports of boards: ttyAMA,
// ttySAC, ...), 229 (hvc, the hypervisor consoles of virtual machines); and
// every tty driver that `ttyDrivers` (the text of /proc/tty/drivers) lists,
// which adds the drivers with dynamic numbers (ttyGS, multi-port cards) and
// nothing else. Allowed: the pseudo-terminals (the drivers of type pty:
// slaves 136-143, masters 128-135), /dev/tty (5:0) and /dev/ptmx (5:2).
std::vector<DeviceRange> SerialDeviceRanges(const std::string& ttyDrivers);

// Whether `device` (a character device's number) is in `ranges`.
bool InRanges(const std::vector<DeviceRange>& ranges, dev_t device);

// What a guard looks for: the forbidden devices, and the directory whose
// device nodes among them it watches for opens.
struct GuardScope {
  std::vector<DeviceRange> forbidden;
  std::string deviceDir;
};

// The machine's: SerialDeviceRanges over /proc/tty/drivers, nodes in /dev.
GuardScope MachineScope();

class SerialGuard {
 public:
  // Notes the descriptors already open (those the run inherited, a console
  // perhaps, are not the tests') and starts watching the nodes.
  explicit SerialGuard(GuardScope scope);
  ~SerialGuard();
  SerialGuard(const SerialGuard&) = delete;
  SerialGuard& operator=(const SerialGuard&) = delete;

  // What was found since the last call, each naming the device:
  // "descriptor 7 is open on /dev/ttyS0 (character device 4:64)",
  // "/dev/ttyS0 (character device 4:64) was opened (by this test, ...)".
  std::vector<std::string> Findings();
  // The nodes watched for opens, and why one could not be.
  const std::vector<std::string>& Watched() const { return watched_; }
  const std::string& WatchProblem() const { return watchProblem_; }

 private:
  struct Open {
    int fd;
    dev_t rdev;
    ino_t inode;
  };
  std::vector<Open> OpenOnForbidden() const;

  GuardScope scope_;
  std::vector<Open> inherited_;
  int watch_ = -1;
  std::vector<int> watchIds_;  // parallel to watched_
  std::vector<std::string> watched_;
  std::vector<dev_t> watchedDevices_;
  std::string watchProblem_;
};

// The listener that looks after every test: a finding fails the test that
// ends, naming the device, and the tests after it are skipped (fail_fast).
std::unique_ptr<::testing::TestEventListener> GuardListener(SerialGuard* guard);

// Puts a guard over the machine's scope into GoogleTest: its listener, and a
// look after the last test that fails the run.
void InstallSerialGuard();

}  // namespace rjlink::testing
