#include "check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "common/errors.h"
#include "common/line_io.h"
#include "ends_at.h"
#include "field_checks.h"
#include "frame_decode.h"
#include "instance/log.h"
#include "recording_port.h"
#include "reply_text.h"
#include "server/reply_files.h"
#include "server/reply_handlers.h"
#include "terminal/encodings.h"

namespace rjcheck {

using rjlink::FrameBuffer;

namespace {

// What the reply handlers look for, as the service's reply format has it.
constexpr char kSeparator[] = "-------";
constexpr char kOkHeader[] = "---OK---";
constexpr char kErrHeader[] = "---Err--";
constexpr char kTableSync[] = "tabsync";
constexpr std::size_t kMinPermissionLine = 6;

// The log lines the table handler writes once per record line, before the
// line's fields are converted.
constexpr std::string_view kSubjectLog = "Prenos subjektu do RJ, index=";
constexpr std::string_view kPermissionLog = "Prenos opravneni do RJ, kategorie=";

std::vector<std::string> ReadLines(const std::string& path) {
  rjlink::File file = rjlink::OpenForReading(path);
  rjlink::LineReader reader(file.Fd());
  std::vector<std::string> lines;
  // As the handlers read: a line up to its bound, the rest skipped.
  while (!reader.AtEnd()) lines.push_back(reader.ReadLine(rjlink::kMaxReplyLineBytes));
  return lines;
}

// The whole file; the service's file errors when it cannot be read.
std::string ReadFileBytes(const std::string& path) {
  constexpr std::size_t kChunk = 4096;
  rjlink::File file = rjlink::OpenForReading(path);
  std::string bytes;
  char buffer[kChunk];
  for (;;) {
    ssize_t n = read(file.Fd(), buffer, sizeof buffer);
    if (n < 0) rjlink::ThrowFileError(errno);
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// The log lines that tell of a record sent or tried: one per record line.
// Lines are counted, not the words: field 1, which the line carries, may
// hold the same words.
int CountRecordLogLines(std::string_view log) {
  int n = 0;
  for (std::size_t from = 0; from < log.size();) {
    std::size_t end = log.find('\n', from);
    if (end == std::string_view::npos) end = log.size();
    std::string_view line = log.substr(from, end - from);
    if (line.find(kSubjectLog) != std::string_view::npos ||
        line.find(kPermissionLog) != std::string_view::npos) {
      ++n;
    }
    from = end + 1;
  }
  return n;
}

// Maps the handler's record log lines to reply lines and judges each.
void AnalyseTables(const std::vector<std::string>& lines, Verdict& v) {
  // The lines that produce a record, in the order the handler takes them.
  std::vector<int> recordLines;
  std::vector<bool> recordIsPermission;
  std::vector<Warning> structure;  // skipped lines and repeated separators, by line
  bool permissions = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    int number = static_cast<int>(i) + 1;
    if (line.starts_with(kSeparator)) {
      if (permissions) {
        structure.push_back(
            {number, "separator-repeated",
             "separator " + Quoted(line) + " repeated: the lines after it are still permissions"});
      }
      permissions = true;
      continue;
    }
    if (!permissions || line.size() >= kMinPermissionLine) {
      recordLines.push_back(number);
      recordIsPermission.push_back(permissions);
    } else {
      structure.push_back(
          {number, "permission-skipped",
           "permission line " + Quoted(line) + " skipped: shorter than six characters"});
    }
  }

  int transfers = CountRecordLogLines(v.log);
  transfers = std::min(transfers, static_cast<int>(recordLines.size()));
  // frames[0] is TablesBegin; the records follow, then TablesEnd.
  std::size_t records = v.frames.size() > 1 ? v.frames.size() - 1 : 0;
  if (!v.endsService && records > 0) --records;  // TablesEnd
  records = std::min(records, recordLines.size());
  int lastCounted = static_cast<int>(lines.size());
  if (v.endsService && static_cast<std::size_t>(transfers) > records) {
    auto failing = static_cast<std::size_t>(transfers - 1);
    v.endsAt = FindEnd(lines, recordLines[failing], recordIsPermission[failing], *v.endsService);
    lastCounted = v.endsAt.line - 1;
  } else if (v.endsService) {
    lastCounted = 0;
  }

  std::vector<Warning> found;
  std::size_t nextStructure = 0;
  auto flushStructure = [&](int upTo) {
    while (nextStructure < structure.size() && structure[nextStructure].line <= upTo) {
      found.push_back(structure[nextStructure++]);
    }
  };
  for (std::size_t k = 0; k < records; ++k) {
    SentFrame& sent = v.frames[k + 1];
    sent.line = recordLines[k];
    flushStructure(sent.line);
    if (sent.frame[1] == rjlink::kSubjectRecord) {
      SubjectWarnings(lines[static_cast<std::size_t>(sent.line - 1)], sent.frame, sent.line, found);
    } else {
      PermissionWarnings(lines[static_cast<std::size_t>(sent.line - 1)], sent.frame, sent.line,
                         found);
    }
  }
  flushStructure(lastCounted);
  v.warnings = std::move(found);
}

void AnalyseEvent(const std::vector<std::string>& lines, Verdict& v) {
  // The header lines as the handler meets them: each takes the next line as
  // its text.
  int okLine = 0;
  int errLine = 0;
  int textLine = 0;
  std::vector<int> misplaced;  // lines that hold "---OK---" but do not start with it
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool ok = lines[i].starts_with(kOkHeader);
    if (ok || lines[i].starts_with(kErrHeader)) {
      (ok ? okLine : errLine) = static_cast<int>(i) + 1;
      textLine = static_cast<int>(i) + 2;
      ++i;
      continue;
    }
    if (Lower(StripNoise(lines[i], false).text).starts_with(Lower(kOkHeader))) {
      misplaced.push_back(static_cast<int>(i) + 1);
    }
  }
  for (SentFrame& sent : v.frames) sent.line = okLine;
  if (okLine == 0) {
    for (int line : misplaced) {
      const std::string& text = lines[static_cast<std::size_t>(line - 1)];
      Stripped s = StripNoise(text, false);
      v.warnings.push_back(
          {line, "ok-misplaced",
           "line " + QuotedLine(text) + " is meant as \"---OK---\" but does not start with it (" +
               NoiseReasons(s, !s.text.starts_with(kOkHeader)) + "): it does not count"});
    }
    std::string why = errLine > 0 ? "the server answered \"---Err--\" (line " +
                                        std::to_string(errLine) + "): the event is not stored"
                                  : "no line starts with \"---OK---\"";
    v.warnings.push_back(
        {errLine, "no-ok", why + ": no EventAck, the terminal keeps the event and sends it again"});
  }
  // The display text counts only where the terminal shows it; one the test
  // event did not ask for is noted as not judged.
  if (okLine > 0) {
    std::string text =
        static_cast<std::size_t>(textLine) <= lines.size() ? lines[textLine - 1] : std::string();
    if (v.wantText) {
      DisplayTextWarnings(text, textLine, v.warnings);
    } else if (!IsBlankLine(text)) {
      v.unjudgedTextLine = textLine;
    }
  }
}

// A line meant as "tabsync" that the change handler does not take.
std::optional<std::string> TabsyncNearMiss(const std::string& line) {
  if (line == kTableSync) return std::nullopt;
  Stripped s = StripNoise(line, true);
  if (Lower(s.text) != kTableSync) return std::nullopt;
  return NoiseReasons(s, s.text != kTableSync);
}

void AnalyseChange(const std::vector<std::string>& lines, Verdict& v) {
  std::vector<Warning> misses;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line == kTableSync) {
      ++i;  // its next line is not read
      continue;
    }
    if (std::optional<std::string> why = TabsyncNearMiss(line)) {
      misses.push_back({static_cast<int>(i) + 1, "tabsync-misplaced",
                        "line " + QuotedLine(line) + " is not exactly \"tabsync\" (" + *why +
                            "): no change signal"});
    }
  }
  // A near miss matters only when it is the change signal the reply loses.
  if (!v.tabsync && !misses.empty()) {
    v.lostTabsync = true;
    v.warnings = std::move(misses);
  }
}

}  // namespace

const char* ReplyKindName(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kTables:
      return "tables";
    case ReplyKind::kEvent:
      return "event";
    case ReplyKind::kChange:
      return "change";
  }
  return "?";
}

std::optional<ReplyKind> ReplyKindFromName(std::string_view name) {
  for (ReplyKind kind : {ReplyKind::kTables, ReplyKind::kEvent, ReplyKind::kChange}) {
    if (name == ReplyKindName(kind)) return kind;
  }
  return std::nullopt;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kEndsService:
      return "ends-service";
    case Outcome::kTablesRefused:
      return "tables-refused";
    case Outcome::kIgnored:
      return "ignored";
    case Outcome::kChangeLost:
      return "change-lost";
    case Outcome::kNotAcknowledged:
      return "not-acknowledged";
    case Outcome::kWarnings:
      return "warnings";
    case Outcome::kClean:
      return "clean";
  }
  return "?";
}

Outcome OutcomeOf(const Verdict& v) {
  if (v.endsService) return Outcome::kEndsService;
  if (v.tablesRefused) return Outcome::kTablesRefused;
  if (v.kind == ReplyKind::kChange && v.lostTabsync) return Outcome::kChangeLost;
  if (v.ignored) return Outcome::kIgnored;
  if (v.kind == ReplyKind::kEvent && v.frames.empty()) return Outcome::kNotAcknowledged;
  if (!v.warnings.empty()) return Outcome::kWarnings;
  return Outcome::kClean;
}

bool Clean(const Verdict& verdict) { return OutcomeOf(verdict) == Outcome::kClean; }

bool RequestFailed(const Verdict& v) {
  constexpr long kHttpOk = 200;
  if (v.bytes == 0) return true;
  return !v.url.empty() && (!v.replied || v.httpStatus != kHttpOk);
}

Verdict JudgeReplyFile(ReplyKind kind, bool wantText, rjlink::Env& env, const TestEvent& event) {
  CapturingEnv capture(&env);
  auto line = std::make_unique<RecordingLine>();
  RecordingLine* wire = line.get();
  rjlink::Service service;
  service.env = &capture;
  service.port = std::make_unique<rjlink::TerminalPort>(std::move(line));
  // "get.txt" is rjcheck's own, in a directory of its own.
  service.state.replyInHand = true;

  Verdict v;
  v.kind = kind;
  v.wantText = wantText;
  v.bytes = FileSize(rjlink::kReplyTxt);
  v.ignored = v.bytes < rjlink::kMinReplySize;
  try {
    switch (kind) {
      case ReplyKind::kTables:
        service.frame = rjtools::TableRequestFrame();
        rjlink::HandleTablesReply(service);
        break;
      case ReplyKind::kEvent:
        v.event = TestEventFrame(event, wantText);
        service.frame = v.event;
        service.state.wantText = service.frame[kWantTextByte];
        rjlink::HandleEventReply(service);
        break;
      case ReplyKind::kChange:
        rjlink::HandleChangeReply(service);
        v.tabsync = service.state.changeNotice == 1;
        break;
    }
  } catch (const rjlink::ServiceError& e) {
    v.endsService = rjlink::FormatReport(e, kServiceModule);
  }
  v.log = capture.log;

  for (const FrameBuffer& frame : RecordedFrames(wire->wire)) v.frames.push_back({frame, 0});

  if (v.ignored) {
    v.shortBody = ReadFileBytes(rjlink::kReplyTxt);
    // Not read by the service; only what it would have meant is told.
    if (kind == ReplyKind::kChange && !v.endsService) {
      for (const std::string& line : ReadLines(rjlink::kReplyTxt)) {
        v.lostTabsync |= line == kTableSync || TabsyncNearMiss(line).has_value();
      }
    }
    return v;
  }
  // The handler refused the table (its log line says so): counted by its own
  // rules on the copy it read, never analysed line by line, since nothing of
  // it went out.
  if (kind == ReplyKind::kTables && !v.endsService &&
      v.log.find(rjlink::kLogTablesRefused) != std::string::npos) {
    const rjlink::TableRecordCounts counts = rjlink::CountTableRecords(env);
    v.tablesRefused = true;
    v.employeeLines = counts.subjects;
    v.permissionLines = counts.permissions;
    return v;
  }
  std::vector<std::string> lines = ReadLines(rjlink::kReplyTxt);
  switch (kind) {
    case ReplyKind::kTables:
      AnalyseTables(lines, v);
      break;
    case ReplyKind::kEvent:
      if (!v.endsService) AnalyseEvent(lines, v);
      break;
    case ReplyKind::kChange:
      if (!v.endsService) AnalyseChange(lines, v);
      break;
  }
  return v;
}

ScratchDir::ScratchDir() {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/rjcheck.XXXXXX";
  if (!mkdtemp(pattern.data())) rjlink::ThrowFileError(errno);
  path_ = pattern;
  oldDir_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (oldDir_ < 0 || chdir(path_.c_str()) != 0) {
    int error = errno;
    if (oldDir_ >= 0) close(oldDir_);
    rmdir(path_.c_str());
    rjlink::ThrowFileError(error);
  }
}

ScratchDir::~ScratchDir() {
  if (fchdir(oldDir_) != 0) {
    // Nowhere to go back to; the directory is still removed below.
  }
  close(oldDir_);
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Verdict JudgeReply(ReplyKind kind, std::string_view body, bool wantText, rjlink::Env& env,
                   const TestEvent& event) {
  ScratchDir scratch;
  rjlink::File file = rjlink::CreateForWriting(rjlink::kReplyTxt);
  rjlink::WriteAll(file.Fd(), body);
  file.Close();
  return JudgeReplyFile(kind, wantText, env, event);
}

std::string FrameHex(const FrameBuffer& frame) {
  std::string hex;
  for (std::uint8_t b : frame.bytes) hex += rjlink::ByteToHex(b);
  return hex;
}

}  // namespace rjcheck
