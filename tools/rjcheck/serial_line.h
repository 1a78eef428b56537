// The serial line of terminal.cfg as rjlink would find it at start, judged
// without opening it (it may be a real serial device in use): the device
// named by the port number, whether rjlink could open it, and its lock file.
#pragma once

#include <optional>
#include <string>

#include "instance/settings.h"
#include "terminal/terminal_port.h"
#include "warning.h"

namespace rjcheck {

struct SerialLineCheck {
  std::string report;            // lines for people, each ending in "\n"
  std::optional<Warning> fault;  // a line rjlink could not open: code "port-name",
                                 // "port-missing", "port-not-a-device" or "port-access"
};

// Looks at the device and the lock file behind `settings.portNumber` with
// stat and access only. A port that names no device, a device that does not
// exist, is not a character device or cannot be read and written by this
// user is a fault, which says what rjlink does and what to do. A lock file
// held by a live process is reported, not a fault (the running service holds
// it).
SerialLineCheck CheckSerialLine(const rjlink::Settings& settings,
                                const rjlink::PortPaths& paths = {});

}  // namespace rjcheck
