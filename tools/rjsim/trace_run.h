// The two modes of rjsim that work on a running or a replayed rjlink:
//
//   rjsim --trace PID [--output FILE]
//     attaches strace to the rjlink with process id PID, prints what crosses
//     its serial line and its HTTP connections, decoded, and records it in
//     FILE (default rjlink-<PID>.trace). Never writes to the line; Ctrl-C
//     detaches and leaves the service running. Needs root.
//
//   rjsim --replay FILE
//     starts build/rjlink (beside rjsim) in a scratch directory, on a pseudo-
//     terminal linked as /dev/ttyS<n> (n >= 40) under the modem shim, against
//     a server that answers the recorded replies in order; plays the
//     terminal's side of the recording with its timing and prints where the
//     frames and requests differ from the recording, clock bytes aside.
//     Exit 0 when nothing differs, 1 when something does. Needs root.
//
// Both return the process's exit status; 2 for a usage or set-up failure.
#pragma once

#include <string>

namespace rjsim {

int RunTrace(const std::string& pid, const std::string& output);
int RunReplay(const std::string& recording);

}  // namespace rjsim
