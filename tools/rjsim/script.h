// The commands of the simulator's scripts, one per line, parsed into what
// the simulator does.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "frame_decode.h"

namespace rjsim {

using namespace rjtools;

struct Command {
  enum class Kind {
    kNone,    // empty line or comment
    kTables,  // tables
    kEvent,   // event <index> <code> <type> <place> [text] [at YYYY-MM-DDTHH:MM:SS]
    kChip,    // chip <hex12> <write> <read> <end> [ram32|ram64] [<neterr> <lostud>]
    kSend,    // send <up to 16 hex bytes>: any frame from the terminal
    kRaw,     // raw <hex bytes>: bytes on the line as they are (a cut frame, noise)
    kWait,    // wait <ms>
    kExpect,  // expect <FrameName> [timeout ms]
    kStore,   // store
    kTouch,   // touch <path>: create an empty file (a trigger file for rjlink)
    kSay,     // say <text>: print the text
    kHelp,    // help
    kQuit,    // quit
  };
  Kind kind = Kind::kNone;
  FrameBuffer frame;                       // kTables, kEvent, kChip, kSend: the frame to send
  bool eventAtNow = false;                 // kEvent without "at": the time is filled when sent
  int ms = 0;                              // kWait; kExpect's timeout
  Incoming expected = Incoming::kUnknown;  // kExpect
  std::string text;                        // kTouch's path, kSay's text, kRaw's bytes
};

constexpr int kDefaultExpectMs = 5000;
constexpr std::size_t kMaxRawBytes = 128;  // bytes of one raw command: frames back to back

// Parses one line of a script. Blank lines and lines starting with "#" are
// kNone. Returns nothing and sets `error` for a line that is not understood.
std::optional<Command> ParseCommand(std::string_view line, std::string* error);

// The command summary printed by `help`.
extern const char kCommandHelp[];

}  // namespace rjsim
