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
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "ends_at.h"
#include "terminal/frames.h"
#include "test_event.h"
#include "warning.h"

namespace rjcheck {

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

// What becomes of a reply, worst first.
enum class Outcome {
  kEndsService,      // a handler ends the service
  kTablesRefused,    // more records of one kind than the terminal addresses: none sent
  kIgnored,          // 30 bytes or fewer, nothing in it lost
  kChangeLost,       // a change the reply means to signal never reaches the terminal
  kNotAcknowledged,  // an event reply without an acknowledgment
  kWarnings,         // handled, but with warnings
  kClean,            // handled, nothing lost
};

// "ends-service", "tables-refused", "ignored", "change-lost", "not-acknowledged", "warnings",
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
  std::string location;     // the Location a redirect names (rjlink does not follow it)
  std::optional<long long> elapsedMs;  // how long the exchange took

  std::uint64_t bytes = 0;
  bool ignored = false;                    // 30 bytes or fewer
  std::string shortBody;                   // an ignored reply's bytes, to be shown
  std::optional<std::string> endsService;  // the two-line report, when a handler threw
  EndsAt endsAt;                           // with endsService
  std::vector<SentFrame> frames;
  std::vector<Warning> warnings;
  // Table replies the service refused before the first record (more than
  // rjlink::kMaxRecordsOfAKind of one kind): the counts of its record lines.
  bool tablesRefused = false;
  std::size_t employeeLines = 0;
  std::size_t permissionLines = 0;
  bool tabsync = false;       // change replies: the change signal was raised
  bool lostTabsync = false;   // change replies: a "tabsync" the service never acts on
  std::string log;            // what the handler wrote to the console log
  bool wantText = false;      // event replies: byte 13 of the test EventReport was 1
  rjlink::FrameBuffer event;  // event replies: the EventReport the reply answers
  // Event replies without wantText: the line of a display text the reply
  // carries, which the test event did not ask for and so was not judged; 0
  // when none.
  int unjudgedTextLine = 0;
};

Outcome OutcomeOf(const Verdict& verdict);

// Handled, nothing ignored, nothing lost, no warning.
bool Clean(const Verdict& verdict);

// A live request that failed: no reply, an HTTP status other than 200, or an
// empty body (offline too). Never harmless, whatever rjlink makes of it.
bool RequestFailed(const Verdict& verdict);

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
