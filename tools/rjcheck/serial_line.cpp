/*
 * Turns the port number of the settings into a device path and a lock path, then judges both in
 * one pass. The device goes through a chain of tests in which the first failure decides the fault,
 * and the report grows by one line for the device and one for the lock file. A port without a
 * device ends the check early, since there are then no paths to look at. The lock file adds only
 * to the report, never to the fault.
 */
#include "serial_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "common/errors.h"
#include "instance/settings.h"
#include "terminal/port_lock.h"

namespace rjcheck {

namespace {

// The settings line that holds the port number.
constexpr int kPortLine = 2;
// The code of the error rjlink's port layer raises for a name without a
// device ("Communication error 9993").
constexpr int kBadPortNameError = 9993;

// The shared tail of the fault messages that a different port number could cure. The port count
// starts at 1 and the device count at 0, so port 5 is /dev/ttyS4.
std::string PortAdvice() {
  return "set line " + std::to_string(kPortLine) + " of " + rjlink::kSettingsFile +
         " to the number of the port the terminal is on (" + std::string(rjlink::kPortNamePrefix) +
         "<n> is /dev/ttyS<n-1>: see the operator guide, \"Serial port, device numbers and the "
         "lock file\")";
}

}  // namespace

SerialLineCheck CheckSerialLine(const rjlink::Settings& settings, const rjlink::PortPaths& paths) {
  SerialLineCheck check;
  std::string portName = rjlink::kPortNamePrefix + std::to_string(settings.portNumber);
  rjlink::PortFiles files;
  if (!rjlink::LocatePort(portName, paths, &files)) {
    check.report = "serial line " + portName + ": names no device\n";
    check.fault = Warning{0, "port-name",
                          "serial line " + portName +
                              " names no device: rjlink ends at start with \"Communication error " +
                              std::to_string(kBadPortNameError) + "\"; " + PortAdvice()};
    return check;
  }
  std::string line = "serial line " + portName + " = " + files.devicePath;
  // Left without a line end: each branch below finishes this line with its own verdict.
  check.report = line + ": ";
  struct stat st {};
  // The order of the tests matters: a failed stat leaves `st` zeroed, so the type test would call
  // a missing device "not a character device".
  if (stat(files.devicePath.c_str(), &st) != 0) {
    // Saved before any string is built, as a later library call may change errno, and the number
    // is used three times.
    int error = errno;
    check.report += "does not exist (" + std::string(std::strerror(error)) + ")\n";
    check.fault = Warning{0, "port-missing",
                          line +
                              " does not exist: rjlink cannot open it and ends at start with "
                              "\"Communication error " +
                              std::to_string(error) + ": SynaSer error: " + std::to_string(error) +
                              "\"; " + PortAdvice()};
  } else if (!S_ISCHR(st.st_mode)) {
    check.report += "is not a character device\n";
    check.fault = Warning{0, "port-not-a-device",
                          line +
                              " is not a character device: rjlink cannot use it as a serial "
                              "line and ends at start; " +
                              PortAdvice()};
  } else if (access(files.devicePath.c_str(), R_OK | W_OK) != 0) {
    int error = errno;
    check.report += "a character device, no access (" + std::string(std::strerror(error)) + ")\n";
    check.fault = Warning{0, "port-access",
                          line +
                              " cannot be read and written by this user: rjlink run by it ends "
                              "at start with \"Communication error " +
                              std::to_string(error) + ": SynaSer error: " + std::to_string(error) +
                              "\"; run rjlink as a user in the device's group (ls -l " +
                              files.devicePath + ", usually dialout) or as root"};
  } else {
    check.report += "a character device\n";
  }
  // Reached with a device fault too, so the report tells about the lock in either case.
  check.report += "lock file " + files.lockPath + ": ";
  try {
    int owner = rjlink::LiveLockOwner(files.lockPath);
    if (owner == 0) {
      check.report += "not held by a live process\n";
    } else {
      std::string command;
      std::ifstream comm("/proc/" + std::to_string(owner) + "/comm");
      // If the process ended in the meantime or its comm file cannot be read, `command` stays
      // empty and the report says "command unknown".
      std::getline(comm, command);
      check.report += "held by PID " + std::to_string(owner) + " (" +
                      (command.empty() ? "command unknown" : command) +
                      "); the service cannot open the line while it runs (error 9991)\n";
    }
  } catch (const rjlink::ServiceError& e) {
    // An unreadable lock file becomes a report line, so the device verdict gathered above still
    // reaches the caller.
    check.report += "cannot be read: " + e.Message() + "\n";
  }
  return check;
}

}  // namespace rjcheck
