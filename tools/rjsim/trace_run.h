// The modes of rjsim that work on a running or a replayed rjlink, and on a
// recording (docs/trace-format.md, rjsim(1)):
//
//   rjsim --trace PID [--output FILE] [--hex] [--blank-pins] [--rjlink PATH]
//     attaches strace (/usr/bin/strace) to the rjlink with process id PID,
//     prints what crosses its serial line, its HTTP connections and its
//     console, decoded, and records it in FILE (default rjlink-<PID>.trace),
//     a new file of mode 0600 (an existing file or link there is an error, not
//     overwritten). The process must run the rjlink binary (PATH, default the
//     rjlink beside rjsim): checked before strace attaches and again after,
//     with a pidfd held in between, so that a process id taken over by
//     another program is never traced. No credentials reach the recording
//     (see StraceTracker); with --blank-pins no PIN of a table transfer
//     either, on the console nor in FILE (see PinBlanker). Never writes to
//     the line; Ctrl-C detaches and leaves the service running; so do Ctrl-Z
//     and a console that takes no output for a few seconds, since a trace
//     that stops would stop the service with it. Needs root.
//
//   rjsim --replay FILE [--port N] [--rjlink PATH] [--reply N=BODY]...
//     starts rjlink (PATH, default the one beside rjsim) in a scratch
//     directory, on a pseudo-terminal linked as /dev/ttyS<n> (n >= 40: the
//     first free one, or that of --port) under the modem shim (added to the
//     LD_PRELOAD it is given), against a server that answers the recorded
//     replies in order (the N-th with the body read from the file BODY
//     instead) and resets the connections that could not be made; plays
//     the terminal's side of the recording with its timing and prints where
//     the frames and requests differ from the recording, clock bytes aside
//     (a request that could not connect agrees with any made in its place).
//     The service's report, when it ends early, is shown with its invisible
//     bytes written out.
//     Creates no file but its own and the trigger files the recording names
//     (only /zamestnanci and /kategorie, see ParseRecording). Exit 0 when
//     nothing differs, 1 when something does. Needs root.
//
//   rjsim --decode FILE
//     prints a recording's decoded view: what each record means, with its
//     time, without the bytes.
//
// Each returns the process's exit status; 2 for a usage or set-up failure.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rjsim {

struct TraceOptions {
  std::string pid;
  std::string output;      // "" = rjlink-<PID>.trace
  std::string rjlink;      // "" = the rjlink beside rjsim
  bool hex = false;        // print the records as recorded, not only their decoding
  bool blankPins = false;  // the PINs of a table transfer recorded as zeros (PinBlanker)
};
int RunTrace(const TraceOptions& options);

// The devices a replay may link: /dev/ttyS40 to /dev/ttyS99 (those below may
// be real ports).
constexpr int kFirstReplayDevice = 40;
constexpr int kLastReplayDevice = 99;

struct ReplayOptions {
  std::string recording;
  std::string rjlink;  // "" = the rjlink beside rjsim
  int device = -1;     // the line as /dev/ttyS<device>; -1 = the first free from 40
  // Replies replaced: the exchange's number from 1, and the file whose bytes
  // become its body.
  std::vector<std::pair<int, std::string>> replies;
};
int RunReplay(const ReplayOptions& options);

int RunDecode(const std::string& recording);

}  // namespace rjsim
