// One polling pass: everything the service does while it runs.
#pragma once

#include <cstdint>

#include "instance/service_state.h"

namespace rjlink {

constexpr int kInputWaitMs = 20;                // each readiness test of the pass
constexpr std::uint16_t kIdleThreshold = 1330;  // a change poll is due past this many idle passes
constexpr std::uint8_t kNoticeRestart = 255;    // changeNotice right after TablesChanged
constexpr int kPassSleepMs = 200;               // main-loop pause after every pass

// One pass: idle count and change poll, frame intake and dispatch, reply
// handling and cleanup, trigger files, change notice. Every error ends the
// pass by its exception; nothing is left pending between passes otherwise.
void PollOnce(Service& service);

}  // namespace rjlink
