// rjcheck's judging: runs a server reply through the service's own reply
// handlers on a record whose port records frames and whose Env captures the
// log, then looks at what was sent against the lines of the reply.
//
// The frames, the end of the service, "ignored" and the change signal are
// what the handlers did; nothing here decides them a second time. The
// warnings, the line numbers and the cause of an end are analysis on top: the
// reply is read again with the service's LineReader, the k-th "Prenos ..."
// log line the handler wrote belongs to the k-th record line (by order, never
// by the logged text), and each recorded frame is decoded back and compared
// with what the fields of its line plainly say.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "terminal/frames.h"

namespace rjcheck {

// The event that an offline event check and a live --event post stand for:
// the values of an EventReport (bytes 2-12). The defaults are the corpus's
// test event, index 1, code 1, pass type 1, place 1, 2026-12-17 08:15:30.
struct TestEvent {
  std::uint16_t index = 1;  // indexza
  std::uint8_t code = 1;    // kod
  std::uint8_t type = 1;    // typpr, the pass type
  std::uint8_t place = 1;   // misto
  int year = 2026;          // 2000-2255: the frame holds the year minus 2000
  std::uint8_t month = 12;
  std::uint8_t day = 17;
  std::uint8_t hour = 8;
  std::uint8_t minute = 15;
  std::uint8_t second = 30;
};

// The default TestEvent as an EventReport, byte 13 (want-text) 0:
//
//   byte  1     2     command EventReport
//   bytes 2-3   0, 1  event record index 1
//   byte  4     1     code
//   byte  5     1     pass type
//   byte  6     1     place
//   bytes 7-9   8, 15, 30   08:15:30
//   bytes 10-12 17, 12, 26  17 December 2026 (year minus 2000)
//   byte  13    0     want-text flag (replaced)
//   bytes 14-16 0     not read; echoed in the EventAck
constexpr std::array<std::uint8_t, 16> kTestEventReport = {2,  0,  1,  1,  1, 1, 8, 15,
                                                           30, 17, 12, 26, 0, 0, 0, 0};
constexpr int kWantTextByte = 13;
constexpr int kEventYearBase = 2000;
constexpr int kEventLastYear = kEventYearBase + 255;

// `event` as an EventReport frame, byte 13 = 1 when `wantText`.
rjlink::FrameBuffer TestEventFrame(const TestEvent& event, bool wantText);
// The default TestEvent.
rjlink::FrameBuffer TestEventFrame(bool wantText);

// "2026-12-17 08:15:30" (or "2026-12-17T08:15:30") into `out`'s date and
// time: digits only, each part 0-255 and the year 2000-2255, so that the
// impossible dates a terminal may send can be tried too. False otherwise.
bool ParseEventTime(std::string_view text, TestEvent* out);

// The name the service's report gives its module.
constexpr char kServiceModule[] = "rjlink";

enum class ReplyKind { kTables, kEvent, kChange };

// "tables", "event", "change".
const char* ReplyKindName(ReplyKind kind);
std::optional<ReplyKind> ReplyKindFromName(std::string_view name);

// A frame the service sends, and the reply line (1-based) it came from; 0 for
// TablesBegin and TablesEnd, which come from no line.
struct SentFrame {
  rjlink::FrameBuffer frame;
  int line = 0;
};

// Something the terminal gets other than the reply plainly says, or a fault
// of the request. `code` names the kind of fault for programs ("minutes-sign",
// "http-status", ...; docs/rjcheck.1 lists them); line 0 speaks of the reply
// or the request as a whole.
struct Warning {
  int line = 0;
  std::string code;
  std::string message;
  bool operator==(const Warning&) const = default;
};

// Where and why a reply ends the service: the line, the field whose
// conversion failed, and the likely cause.
struct EndsAt {
  int line = 0;           // 0 when unknown
  std::string text;       // the line: bytes outside printable ASCII as \xHH, cut with "..."
                          // after 60 bytes
  int field = 0;          // 1-5; 0 when no field is known
  std::string fieldName;  // "index", "signed minutes", ...
  std::string cause;      // "bom", "php-message", "html", "blank-line", ... (docs/rjcheck.1)
  std::string hint;       // the cause for people
};

// What becomes of a reply, worst first.
enum class Outcome {
  kEndsService,      // a handler ends the service
  kIgnored,          // 30 bytes or fewer, nothing in it lost
  kChangeLost,       // a change the reply means to signal never reaches the terminal
  kNotAcknowledged,  // an event reply without an acknowledgment
  kWarnings,         // handled, but with warnings
  kClean,            // handled, nothing lost
};

// "ends-service", "ignored", "change-lost", "not-acknowledged", "warnings",
// "clean".
const char* OutcomeName(Outcome outcome);

struct Verdict {
  ReplyKind kind = ReplyKind::kTables;
  // Live only: the URL requested (user information replaced by "***"), its
  // request line, and whether a reply came with which HTTP status.
  std::string url;
  std::string request;  // "GET <target> HTTP/1.0"; empty offline
  bool replied = false;
  long httpStatus = 0;      // 0 when the reply had no status line
  std::string unreachable;  // why no request went out (secrets hidden); empty when one did

  std::uint64_t bytes = 0;
  bool ignored = false;                    // 30 bytes or fewer
  std::optional<std::string> endsService;  // the two-line report, when a handler threw
  EndsAt endsAt;                           // with endsService
  std::vector<SentFrame> frames;
  std::vector<Warning> warnings;
  bool tabsync = false;       // change replies: the change signal was raised
  bool lostTabsync = false;   // change replies: a "tabsync" the service never acts on
  std::string log;            // what the handler wrote to the console log
  bool wantText = false;      // event replies: byte 13 of the test EventReport was 1
  rjlink::FrameBuffer event;  // event replies: the EventReport the reply answers
};

Outcome OutcomeOf(const Verdict& verdict);

// Handled, nothing ignored, nothing lost, no warning.
bool Clean(const Verdict& verdict);

// Runs the handler of `kind` on "get.txt" in the working directory, exactly as
// the service does after PromoteReply, then analyses the reply. For an event
// the frame buffer holds TestEventFrame(event, wantText) and wantText is its
// byte 13; for tables it holds a TableRequest. `env` gives the clock; the log
// is captured, not passed on. Leaves "get.tmp" behind ("get.txt" stays).
Verdict JudgeReplyFile(ReplyKind kind, bool wantText, rjlink::Env& env,
                       const TestEvent& event = {});

// A fresh directory under $TMPDIR (or /tmp) made the working directory; the
// old working directory comes back and the directory goes, with what the
// service's reply files left in it, when the object dies.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  int oldDir_ = -1;
};

// JudgeReplyFile on `body`, written as "get.txt" into a ScratchDir.
Verdict JudgeReply(ReplyKind kind, std::string_view body, bool wantText, rjlink::Env& env,
                   const TestEvent& event = {});

// The sixteen frame bytes as 32 upper-case hexadecimal digits.
std::string FrameHex(const rjlink::FrameBuffer& frame);

}  // namespace rjcheck
