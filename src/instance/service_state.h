// The process-wide state of the service, created once in main() and passed to
// every step: the settings, the port, the frame buffer, the counters and flags
// of the polling pass, and the platform (Env and paths) it runs on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/env.h"
#include "instance/clock_watch.h"
#include "instance/settings.h"
#include "terminal/frames.h"
#include "terminal/terminal_port.h"

namespace rjlink {

struct ServiceState {
  std::uint16_t idlePasses = 0;     // idle passes since start or the last change poll
  std::uint8_t changeNotice = 0;    // 0 off, 1 send now, 2..255 passes to the next send
  std::uint8_t pendingRequest = 0;  // request of this pass: 0, 1, 2 or 4
  std::uint8_t wantText = 0;        // byte 13 of the last EventReport
  std::string displayText;          // text line of the last event reply, first 15 bytes
  // True only while the reply files hold the body this pass's exchange
  // received: set by the request when the reply files left from before were
  // all deleted and the body fetched, kept by the pass only when the rename
  // to "get.txt" worked, cleared when the exchange is finished. When false the
  // handlers read no file and act as for a reply of 30 bytes or fewer.
  bool replyInHand = false;
  // The last EventReport posted, with the line time by which its exchange's
  // output had surely left the line (the drain and kSentFrameLineMs): the
  // terminal's repeats of it from before then are never answered again.
  StaleFrame answeredReport;
};

// The names of the two trigger files, which web applications create (in /,
// or in an instance's trigger directory, see TriggerPathsIn).
inline constexpr char kEmployeeTriggerName[] = "zamestnanci";
inline constexpr char kCategoryTriggerName[] = "kategorie";

// Platform paths, fixed in main() and replaced by tests.
struct ServicePaths {
  PortPaths port;
  std::string employeeTrigger = std::string("/") + kEmployeeTriggerName;
  std::string categoryTrigger = std::string("/") + kCategoryTriggerName;
  std::string staleSendFile = "send.tmp";
};

// `paths` with its trigger files in `dir` (an absolute directory; trailing
// slashes are dropped, so "/" gives the root paths) instead of /. Pure.
inline void TriggerPathsIn(ServicePaths& paths, const std::string& dir) {
  std::string base = dir;
  while (!base.empty() && base.back() == '/') base.pop_back();
  paths.employeeTrigger = base + "/" + kEmployeeTriggerName;
  paths.categoryTrigger = base + "/" + kCategoryTriggerName;
}

struct Service {
  Env* env = nullptr;  // not owned; outlives the service
  ServicePaths paths;
  Settings settings;
  std::unique_ptr<TerminalPort> port;
  FrameBuffer frame;
  ServiceState state;
  ClockWatch clockWatch;  // when the terminal's clock is to be set again
};

}  // namespace rjlink
