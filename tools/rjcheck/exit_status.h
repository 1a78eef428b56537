// rjcheck's exit status from its verdicts (docs/rjcheck.1, EXIT STATUS).
#pragma once

#include <vector>

#include "check.h"

namespace rjcheck {

constexpr int kExitClean = 0;        // every reply handled with nothing lost
constexpr int kExitFaults = 1;       // a reply or the request or the settings have faults
constexpr int kExitUsage = 2;        // usage or settings error
constexpr int kExitUnreachable = 3;  // the server cannot be reached

// 3 when any request went out to no server, whatever else is wrong (a reply
// that is then also empty or ignored does not make it 1); otherwise 1 when a
// verdict is not clean or `general` (warnings of the whole run: the URL, the
// serial line) holds any; otherwise 0.
int ExitStatus(const std::vector<Verdict>& verdicts, const std::vector<Warning>& general);

}  // namespace rjcheck
