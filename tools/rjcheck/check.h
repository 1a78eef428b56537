// rjcheck's judging: runs a server reply through the service's own reply
// handlers on a record whose port records frames and whose Env captures the
// log, then looks at what was sent against the lines of the reply.
//
// The verdict (frames, the end of the service, "ignored", the change signal)
// is what the handlers did; nothing here decides it a second time. The
// warnings and the line numbers are analysis on top: the reply is read again
// with the service's LineReader, the k-th "Prenos ..." log line the handler
// wrote belongs to the k-th record line, and each recorded frame is decoded
// back and compared with the fields of its line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "json_text.h"
#include "terminal/frames.h"

namespace rjcheck {

// The EventReport that an offline event check and a live --event post stand
// for. Byte 13 is set from --want-text (1 or 0); the rest never changes.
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

// The test EventReport as a frame, byte 13 = 1 when `wantText`.
rjlink::FrameBuffer TestEventFrame(bool wantText);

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

// A silent change of data; line 0 speaks of the reply as a whole.
struct Warning {
  int line = 0;
  std::string message;
  bool operator==(const Warning&) const = default;
};

struct Verdict {
  ReplyKind kind = ReplyKind::kTables;
  std::string request;  // "GET <target> HTTP/1.0" of a live request; empty offline
  std::uint64_t bytes = 0;
  bool ignored = false;                    // 30 bytes or fewer
  std::optional<std::string> endsService;  // the two-line report, when a handler threw
  int endsLine = 0;                        // the reply line that threw, 0 when unknown
  std::vector<SentFrame> frames;
  std::vector<Warning> warnings;
  bool tabsync = false;   // change replies: the change signal was raised
  std::string log;        // what the handler wrote to the console log
  bool wantText = false;  // event replies: byte 13 of the test EventReport was 1
};

// Handled, nothing ignored, nothing lost.
bool Clean(const Verdict& verdict);

// Runs the handler of `kind` on "get.txt" in the working directory, exactly as
// the service does after PromoteReply, then analyses the reply. For an event
// the frame buffer holds TestEventFrame(wantText) and wantText is its byte 13;
// for tables it holds a TableRequest. `env` gives the clock; the log is
// captured, not passed on. Leaves "get.tmp" behind ("get.txt" stays).
Verdict JudgeReplyFile(ReplyKind kind, bool wantText, rjlink::Env& env);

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
Verdict JudgeReply(ReplyKind kind, std::string_view body, bool wantText, rjlink::Env& env);

// What a reply of 30 bytes or fewer means for each kind.
std::string IgnoredMeaning(ReplyKind kind);

// The sixteen frame bytes as 32 upper-case hexadecimal digits.
std::string FrameHex(const rjlink::FrameBuffer& frame);

using rjtools::JsonString;

// {"ok": ..., "replies": [...]} with one object per verdict.
std::string VerdictsJson(const std::vector<Verdict>& verdicts);

// The report for people: frames decoded with their lines, the warnings, the
// end of the service, and the outcome.
std::string FormatVerdict(const Verdict& verdict);

// The report with the address in its first line written as XXXXXXXX.
std::string MaskReportAddress(const std::string& report);

// The four files of a reply case in `dir` (created when missing): "reply"
// (the body as it is), "case", "frames" and "outcome". Throws
// rjlink::ServiceError (EInOutError) when a file cannot be written.
void SaveCase(const Verdict& verdict, bool wantText, std::string_view body, const std::string& dir);

}  // namespace rjcheck
