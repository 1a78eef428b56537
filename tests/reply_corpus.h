// The reply corpus: tests/fixtures/replies/<case>/, one directory per server
// reply, with what the service does with it (format in tests/fixtures/README.md).
//
//   reply    the body as the server sends it, byte for byte;
//   case     "kind: tables|event|change", "want-text: 0|1" (event), "note: ...";
//   frames   one frame a line, 32 upper-case hex digits, bytes 2-9 of a
//            TablesBegin or TablesEnd written as xx (the clock);
//   outcome  handled | ignored | ends and the two-line report with the code
//            address as XXXXXXXX; for change replies "tabsync: 0|1".
//   judgement  what rjcheck says of it: "verdict: <outcome>", for an end
//            "ends: line N field F [cause C]", and "warning: line N CODE"
//            for each warning in order.
//
// The loader is strict: a case file that does not keep the format is an
// error of its own, so that a typing slip in a case cannot pass for a verdict.
#pragma once

#include <string>
#include <vector>

#include "terminal/frames.h"

namespace rjlink::testing {

struct ReplyCase {
  std::string name;  // the directory name
  std::string dir;   // its path
  std::string kind;  // "tables", "event" or "change"
  int wantText = 0;  // EventReport byte 13 for an event case
  std::string note;
  std::string reply;                // the body
  std::vector<std::string> frames;  // as written in the case, comments removed
  std::string outcome;              // "handled", "ignored" or "ends"
  std::string report;               // for "ends": both lines, each ended by LF
  int tabsync = -1;                 // change cases: 0 or 1

  // The judgement file: rjcheck's verdict ("clean", "warnings",
  // "not-acknowledged", "change-lost", "ignored" or "ends-service"), where
  // it says the service ends, and its warnings (line and code) in order.
  std::string verdict;
  int endsLine = -1;  // -1 unless the verdict is "ends-service"
  int endsField = -1;
  std::string endsCause;
  std::vector<std::pair<int, std::string>> warnings;
};

// The corpus directory of the source tree.
std::string ReplyCorpusDir();

// The names of the case directories in `dir`, sorted.
std::vector<std::string> ListReplyCases(const std::string& dir);

// Reads the case directory `dir`/`name`. Returns "" or what is wrong with it.
std::string LoadReplyCase(const std::string& dir, const std::string& name, ReplyCase* out);

// A frame as a case file writes it: 32 upper-case hex digits, with bytes 2-9
// as "xx" when `maskClock`.
std::string FrameText(const FrameBuffer& frame, bool maskClock);

// `text` (a frame in any case, clock masked or not) in the case files' form:
// upper case, and bytes 2-9 as "xx" when its command is in `clockCommands`.
// Returns `text` unchanged when it is not 32 hex digits (or x).
std::string CanonicalFrameText(const std::string& text, const std::vector<int>& clockCommands);

// The frame commands whose bytes 2-9 hold the clock, for a kind of case:
// TablesBegin and TablesEnd for tables, TablesChanged for change, none for event.
std::vector<int> ClockCommands(const std::string& kind);

// A report on standard error with the code address of its first line (" at
// " and eight hex digits before the final ".") written as XXXXXXXX.
std::string MaskReportAddress(const std::string& report);

}  // namespace rjlink::testing
