#include "check.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "common/errors.h"
#include "common/line_io.h"
#include "common/parse_integer.h"
#include "decode.h"
#include "server/reply_files.h"
#include "server/reply_handlers.h"
#include "terminal/encodings.h"

namespace rjcheck {

using rjlink::FrameBuffer;
using rjtools::Utf8SequenceLength;

namespace {

// What the reply handlers look for, as the service's reply format has it.
constexpr char kSeparator[] = "-------";
constexpr char kOkHeader[] = "---OK---";
constexpr char kErrHeader[] = "---Err--";
constexpr char kTableSync[] = "tabsync";
constexpr std::size_t kMinPermissionLine = 6;
constexpr std::size_t kRestLimit = 200;       // NextField keeps this much after a "|"
constexpr std::size_t kLastFieldLimit = 100;  // the fifth field of a table line
constexpr std::size_t kDigitsField3 = 4;
constexpr std::size_t kChipDigits = 12;
constexpr int kMinutesPerHour = 60;
constexpr int kCappedHours = 99;
constexpr std::int64_t kMax16 = 0xFFFF;

// The log lines the table handler writes once per record line, before the
// line's fields are converted.
constexpr std::string_view kSubjectLog = "Prenos subjektu do RJ, index=";
constexpr std::string_view kPermissionLog = "Prenos opravneni do RJ, kategorie=";

// The terminal's side of the line: every byte written is kept; nothing ever
// arrives, and no time passes.
class RecordingLine : public rjlink::LineDevice {
 public:
  long long NowMs() override { return 0; }
  rjlink::LineReadiness Wait(int, bool forOutput) override { return {false, forOutput}; }
  std::string Read() override { return {}; }
  bool TryWrite(std::uint8_t byte) override {
    wire.push_back(static_cast<char>(byte));
    return true;
  }
  int OutputPending() override { return 0; }
  void Drain() override {}
  int Descriptor() override { return -1; }

  std::string wire;
};

// Passes everything on except the console log, which it keeps.
class CapturingEnv : public rjlink::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  void WriteOut(std::string_view piece) override { log.append(piece); }
  std::string log;
};

std::vector<std::string> ReadLines(const std::string& path) {
  rjlink::File file = rjlink::OpenForReading(path);
  rjlink::LineReader reader(file.Fd());
  std::vector<std::string> lines;
  while (!reader.AtEnd()) lines.push_back(reader.ReadLine());
  return lines;
}

std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

int CountOccurrences(std::string_view text, std::string_view what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

std::string Quoted(std::string_view text) { return "\"" + rjsim::Printable(text) + "\""; }

// A line's fields taken as the service takes them (NextField), noting when
// the 200-character cut after a "|" dropped something.
class FieldCutter {
 public:
  explicit FieldCutter(const std::string& line) : rest_(line) {}
  std::string Next() {
    std::size_t before = rest_.size();
    std::size_t bar = rest_.find('|');
    std::string field = rjlink::NextField(rest_);
    std::size_t kept = bar == std::string::npos ? before : before - bar - 1;
    if (kept > rest_.size()) cut_ = true;
    return field;
  }
  // The last field as the handlers read it: the rest, at most 100 characters.
  std::string Last() {
    if (rest_.size() > kLastFieldLimit) lastCut_ = true;
    return rest_.substr(0, kLastFieldLimit);
  }
  bool Cut() const { return cut_; }
  bool LastCut() const { return lastCut_; }

 private:
  std::string rest_;
  bool cut_ = false;
  bool lastCut_ = false;
};

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

std::string HoursMinutes(int hours, int minutes) {
  char text[32];
  std::snprintf(text, sizeof text, "%d:%02d", hours, minutes);
  return text;
}

// A number field that fills one frame byte: a value the byte does not hold.
void CheckByteField(std::vector<Warning>& out, int line, const char* what, const std::string& field,
                    std::uint8_t got) {
  std::optional<std::int32_t> value = rjlink::TryParseInteger(field);
  if (value && *value != got) {
    out.push_back({line, std::string(what) + " " + Quoted(field) +
                             " does not fit its frame byte: the terminal gets " +
                             std::to_string(got)});
  }
}

void CheckCuts(std::vector<Warning>& out, int line, const FieldCutter& fields) {
  if (fields.Cut()) {
    out.push_back({line, "line cut: only " + std::to_string(kRestLimit) +
                             " characters after a \"|\" are kept, later fields are lost"});
  }
  if (fields.LastCut()) {
    out.push_back({line, "field 5 cut at " + std::to_string(kLastFieldLimit) + " characters"});
  }
}

void SubjectWarnings(const std::string& text, const FrameBuffer& frame, int line,
                     std::vector<Warning>& out) {
  FieldCutter fields(text);
  std::string index = fields.Next();
  std::string chip = fields.Next();
  std::string digits = fields.Next();
  std::string number = fields.Next();
  std::string minutes = fields.Last();

  std::optional<std::int32_t> indexValue = rjlink::TryParseInteger(index);
  if (indexValue && (*indexValue < 0 || *indexValue > kMax16)) {
    out.push_back({line, "index " + Quoted(index) + " is outside 16 bits: the terminal gets " +
                             std::to_string(frame.Word(2))});
  }

  rjsim::Subject subject = rjsim::DecodeSubject(frame);
  std::string chipSent = rjsim::ChipHex(subject.chip);
  bool nonHex = false;
  for (std::size_t i = 0; i < chip.size() && i < kChipDigits; ++i) nonHex |= !IsHexDigit(chip[i]);
  if (nonHex) {
    out.push_back({line, "chip " + Quoted(chip) +
                             " holds characters that are not hexadecimal digits (read as 0): "
                             "the terminal gets " +
                             chipSent});
  }
  if (chip.size() != kChipDigits) {
    out.push_back(
        {line, "chip " + Quoted(chip) + " is not twelve digits: the terminal gets " + chipSent});
  }

  if (digits.size() > kDigitsField3) {
    out.push_back({line, "field 3 " + Quoted(digits) + " is longer than four characters: only " +
                             Quoted(digits.substr(0, kDigitsField3)) + " is used"});
  }

  CheckByteField(out, line, "number", number, frame[12]);

  std::string magnitude = minutes;
  bool negative = !magnitude.empty() && magnitude[0] == '-';
  if (negative) magnitude.erase(0, 1);
  std::optional<std::int32_t> value = rjlink::TryParseInteger(magnitude);
  if (value && *value >= 0) {
    bool capped = subject.hours == kCappedHours && subject.minutes == kCappedHours;
    std::string shown =
        std::string(negative ? "-" : "") + HoursMinutes(subject.hours, subject.minutes);
    if (*value > kMax16) {
      out.push_back({line, "minutes " + Quoted(minutes) +
                               " are outside 16 bits: the terminal gets " + shown});
    } else if (capped) {
      out.push_back({line, "minutes " + Quoted(minutes) + " are beyond " +
                               std::to_string(kCappedHours) +
                               " hours: capped, the terminal shows " + shown});
    }
  }
  CheckCuts(out, line, fields);
}

void PermissionWarnings(const std::string& text, const FrameBuffer& frame, int line,
                        std::vector<Warning>& out) {
  FieldCutter fields(text);
  std::string category = fields.Next();
  std::string number = fields.Next();
  std::string from = fields.Next();
  std::string to = fields.Next();
  std::string option = fields.Last();

  CheckByteField(out, line, "category", category, frame[2]);
  CheckByteField(out, line, "number", number, frame[3]);
  int byte = 4;
  for (const std::string& minutes : {from, to}) {
    std::optional<std::int32_t> value = rjlink::TryParseInteger(minutes);
    int hours = frame[byte];
    int rest = frame[byte + 1];
    if (value && *value != hours * kMinutesPerHour + rest) {
      std::string shown = HoursMinutes(hours, rest);
      if (*value < 0) {
        out.push_back({line, "negative permission minutes " + Quoted(minutes) +
                                 ": the terminal gets " + shown});
      } else {
        out.push_back({line, "permission minutes " + Quoted(minutes) +
                                 " do not fit the frame: the terminal gets " + shown});
      }
    }
    byte += 2;
  }
  CheckByteField(out, line, "field 5", option, frame[8]);
  CheckCuts(out, line, fields);
}

// Maps the handler's record log lines to reply lines and judges each.
void AnalyseTables(const std::vector<std::string>& lines, Verdict& v) {
  // The lines that produce a record, in the order the handler takes them.
  std::vector<int> recordLines;
  std::vector<Warning> structure;  // skipped lines and repeated separators, by line
  bool permissions = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    int number = static_cast<int>(i) + 1;
    if (line.starts_with(kSeparator)) {
      if (permissions) {
        structure.push_back({number, "separator " + Quoted(line) +
                                         " repeated: the lines after it are still permissions"});
      }
      permissions = true;
      continue;
    }
    if (!permissions || line.size() >= kMinPermissionLine) {
      recordLines.push_back(number);
    } else {
      structure.push_back(
          {number, "permission line " + Quoted(line) + " skipped: shorter than six characters"});
    }
  }

  int transfers = CountOccurrences(v.log, kSubjectLog) + CountOccurrences(v.log, kPermissionLog);
  transfers = std::min(transfers, static_cast<int>(recordLines.size()));
  // frames[0] is TablesBegin; the records follow, then TablesEnd.
  std::size_t records = v.frames.size() > 1 ? v.frames.size() - 1 : 0;
  if (!v.endsService && records > 0) --records;  // TablesEnd
  records = std::min(records, recordLines.size());
  int lastCounted = static_cast<int>(lines.size());
  if (v.endsService && static_cast<std::size_t>(transfers) > records) {
    v.endsLine = recordLines[static_cast<std::size_t>(transfers - 1)];
    lastCounted = v.endsLine - 1;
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

// True when `text` holds a well-formed UTF-8 sequence of two bytes or more.
bool LooksLikeUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (Utf8SequenceLength(text, i) > 0) return true;
  }
  return false;
}

void DisplayTextWarnings(const std::string& text, int line, std::vector<Warning>& out) {
  FrameBuffer folded;
  rjlink::FoldDisplayText(text, folded);
  std::string shown;
  for (int b = 2; b <= 16; ++b) shown.push_back(static_cast<char>(folded[b]));
  while (!shown.empty() && shown.back() == ' ') shown.pop_back();

  if (text.size() > rjlink::kDisplayTextBytes) {
    out.push_back({line, "display text " + Quoted(text) +
                             " is longer than fifteen characters: the terminal shows " +
                             Quoted(shown)});
  }
  if (LooksLikeUtf8(text)) {
    out.push_back({line, "display text " + Quoted(text) +
                             " looks like UTF-8: the terminal expects Windows-1250"});
  }
  std::string unshown;
  for (std::size_t i = 0; i < text.size() && i < rjlink::kDisplayTextBytes; ++i) {
    FrameBuffer one;
    rjlink::FoldDisplayText(text.substr(i, 1), one);
    if (one[2] < 0x20 || one[2] > 0x7E) unshown.push_back(text[i]);
  }
  if (!unshown.empty()) {
    out.push_back({line, "display text " + Quoted(text) +
                             " holds characters the fold maps to "
                             "no plain letter: " +
                             rjsim::Printable(unshown)});
  }
}

void AnalyseEvent(const std::vector<std::string>& lines, Verdict& v) {
  // The header lines as the handler meets them: each takes the next line as
  // its text.
  int okLine = 0;
  int textLine = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    bool ok = lines[i].starts_with(kOkHeader);
    if (ok || lines[i].starts_with(kErrHeader)) {
      if (ok) okLine = static_cast<int>(i) + 1;
      textLine = static_cast<int>(i) + 2;
      ++i;
    }
  }
  for (SentFrame& sent : v.frames) sent.line = okLine;
  if (v.frames.empty()) {
    v.warnings.push_back(
        {0, "no \"---OK---\" line: no EventAck, the terminal sends the event again"});
  }
  if (textLine > 0 && okLine > 0) {
    std::string text =
        static_cast<std::size_t>(textLine) <= lines.size() ? lines[textLine - 1] : std::string();
    DisplayTextWarnings(text, textLine, v.warnings);
  }
}

std::string Trimmed(std::string_view text) {
  std::size_t from = 0;
  std::size_t to = text.size();
  while (from < to && (text[from] == ' ' || text[from] == '\t')) ++from;
  while (to > from && (text[to - 1] == ' ' || text[to - 1] == '\t')) --to;
  return std::string(text.substr(from, to - from));
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

void AnalyseChange(const std::vector<std::string>& lines, Verdict& v) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line == kTableSync) {
      ++i;  // its next line is not read
      continue;
    }
    std::string trimmed = Trimmed(line);
    if (Lower(trimmed) != kTableSync) continue;
    std::string why = trimmed != line ? "blanks around it" : "another case";
    v.warnings.push_back(
        {static_cast<int>(i) + 1,
         "line " + Quoted(line) + " is not exactly \"tabsync\" (" + why + "): no change signal"});
  }
}

}  // namespace

FrameBuffer TestEventFrame(bool wantText) {
  FrameBuffer frame;
  frame.bytes = kTestEventReport;
  frame[kWantTextByte] = wantText ? 1 : 0;
  return frame;
}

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

bool Clean(const Verdict& verdict) {
  return !verdict.ignored && !verdict.endsService && verdict.warnings.empty();
}

Verdict JudgeReplyFile(ReplyKind kind, bool wantText, rjlink::Env& env) {
  CapturingEnv capture(&env);
  auto line = std::make_unique<RecordingLine>();
  RecordingLine* wire = line.get();
  rjlink::Service service;
  service.env = &capture;
  service.port = std::make_unique<rjlink::TerminalPort>(std::move(line));

  Verdict v;
  v.kind = kind;
  v.wantText = wantText;
  v.bytes = FileSize(rjlink::kReplyTxt);
  v.ignored = v.bytes < rjlink::kMinReplySize;
  try {
    switch (kind) {
      case ReplyKind::kTables:
        service.frame = rjsim::TableRequestFrame();
        rjlink::HandleTablesReply(service);
        break;
      case ReplyKind::kEvent:
        service.frame = TestEventFrame(wantText);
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

  rjsim::WireReader reader;
  reader.Feed(wire->wire);
  while (std::optional<FrameBuffer> frame = reader.Next()) v.frames.push_back({*frame, 0});

  if (v.ignored) return v;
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

Verdict JudgeReply(ReplyKind kind, std::string_view body, bool wantText, rjlink::Env& env) {
  ScratchDir scratch;
  rjlink::File file = rjlink::CreateForWriting(rjlink::kReplyTxt);
  rjlink::WriteAll(file.Fd(), body);
  file.Close();
  return JudgeReplyFile(kind, wantText, env);
}

std::string IgnoredMeaning(ReplyKind kind) {
  switch (kind) {
    case ReplyKind::kTables:
      return "30 bytes or fewer: the terminal gets TablesBegin only, no tables and no TablesEnd";
    case ReplyKind::kEvent:
      return "30 bytes or fewer: no EventAck, the terminal sends the event again";
    case ReplyKind::kChange:
      return "30 bytes or fewer: no change signal";
  }
  return {};
}

std::string FrameHex(const FrameBuffer& frame) {
  std::string hex;
  for (std::uint8_t b : frame.bytes) hex += rjlink::ByteToHex(b);
  return hex;
}

std::string VerdictsJson(const std::vector<Verdict>& verdicts) {
  bool ok = true;
  for (const Verdict& v : verdicts) ok &= Clean(v);
  std::string out = std::string("{\"ok\": ") + (ok ? "true" : "false") + ", \"replies\": [";
  for (std::size_t n = 0; n < verdicts.size(); ++n) {
    const Verdict& v = verdicts[n];
    if (n > 0) out += ", ";
    out += "{\"kind\": " + JsonString(ReplyKindName(v.kind));
    if (!v.request.empty()) out += ", \"request\": " + JsonString(v.request);
    out += ", \"bytes\": " + std::to_string(v.bytes);
    out += std::string(", \"ignored\": ") + (v.ignored ? "true" : "false");
    out += ", \"ends_service\": " + (v.endsService ? JsonString(*v.endsService) : "null");
    out += ", \"frames\": [";
    for (std::size_t k = 0; k < v.frames.size(); ++k) {
      out += (k > 0 ? ", " : "") + JsonString(FrameHex(v.frames[k].frame));
    }
    out += "], \"warnings\": [";
    for (std::size_t k = 0; k < v.warnings.size(); ++k) {
      out += (k > 0 ? ", " : "") + std::string("{\"line\": ") + std::to_string(v.warnings[k].line) +
             ", \"message\": " + JsonString(v.warnings[k].message) + "}";
    }
    out += "]";
    if (v.kind == ReplyKind::kChange)
      out += std::string(", \"tabsync\": ") + (v.tabsync ? "true" : "false");
    out += "}";
  }
  out += "]}\n";
  return out;
}

std::string FormatVerdict(const Verdict& v) {
  std::string out = std::string(ReplyKindName(v.kind)) + " reply";
  if (!v.request.empty()) out += " to " + v.request;
  out += ": " + std::to_string(v.bytes) + " bytes\n";
  std::optional<FrameBuffer> lastEvent;
  if (v.kind == ReplyKind::kEvent) lastEvent = TestEventFrame(v.wantText);
  if (v.frames.empty()) {
    out += "  no frames to the terminal\n";
  } else {
    out += "  frames to the terminal:\n";
    for (const SentFrame& sent : v.frames) {
      std::string where = sent.line > 0 ? "line " + std::to_string(sent.line) : "";
      char prefix[24];
      std::snprintf(prefix, sizeof prefix, "    %-10s ", where.c_str());
      out += prefix + rjsim::DescribeIncoming(sent.frame, lastEvent) + "\n";
    }
  }
  if (v.kind == ReplyKind::kChange) {
    out += v.tabsync ? "  change signal: yes (\"tabsync\")\n" : "  change signal: no\n";
  }
  for (const Warning& w : v.warnings) {
    out += "  warning" + (w.line > 0 ? ", line " + std::to_string(w.line) : "") + ": " + w.message +
           "\n";
  }
  if (v.endsService) {
    out += "  ENDS THE SERVICE";
    if (v.endsLine > 0) out += " at line " + std::to_string(v.endsLine);
    out += "; nothing after it counts. The service prints:\n";
    std::string report = *v.endsService;
    std::size_t from = 0;
    while (from < report.size()) {
      std::size_t end = report.find('\n', from);
      if (end == std::string::npos) end = report.size();
      out += "    " + rjsim::Printable(std::string_view(report).substr(from, end - from)) + "\n";
      from = end + 1;
    }
  } else if (v.ignored) {
    out += "  IGNORED: " + IgnoredMeaning(v.kind) + "\n";
  }
  out += std::string("  verdict: ") +
         (v.endsService ? "ends the service"
          : v.ignored   ? "ignored"
          : Clean(v)    ? "handled, nothing lost"
                        : "handled, with silent changes") +
         "\n";
  return out;
}

std::string MaskReportAddress(const std::string& report) {
  std::string masked = report;
  std::size_t lineEnd = masked.find('\n');
  std::size_t at = masked.rfind(" at ", lineEnd);
  if (at != std::string::npos && at + 4 + 8 <= masked.size()) masked.replace(at + 4, 8, "XXXXXXXX");
  return masked;
}

void SaveCase(const Verdict& v, bool wantText, std::string_view body, const std::string& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) rjlink::ThrowFileError(error.value());
  auto write = [&](const char* name, std::string_view content) {
    rjlink::File file = rjlink::CreateForWriting(dir + "/" + name);
    rjlink::WriteAll(file.Fd(), content);
    file.Close();
  };
  write("reply", body);

  std::string caseText =
      "# written by rjcheck --save-case\nkind: " + std::string(ReplyKindName(v.kind)) + "\n";
  if (v.kind == ReplyKind::kEvent)
    caseText += std::string("want-text: ") + (wantText ? "1" : "0") + "\n";
  caseText +=
      "note: " + (v.request.empty() ? std::string("saved reply") : "reply to " + v.request) + "\n";
  write("case", caseText);

  std::string frames;
  for (const SentFrame& sent : v.frames) {
    std::string hex = FrameHex(sent.frame);
    std::uint8_t command = sent.frame[1];
    if (v.kind == ReplyKind::kTables &&
        (command == rjlink::kTablesBegin || command == rjlink::kTablesEnd) && sent.line == 0) {
      hex.replace(2, 16, std::string(16, 'x'));
    }
    frames += hex + "\n";
  }
  write("frames", frames);

  std::string outcome = v.endsService ? "ends\n" + MaskReportAddress(*v.endsService)
                        : v.ignored   ? "ignored\n"
                                      : "handled\n";
  if (!outcome.ends_with('\n')) outcome += "\n";
  if (v.kind == ReplyKind::kChange)
    outcome += std::string("tabsync: ") + (v.tabsync ? "1" : "0") + "\n";
  write("outcome", outcome);
}

}  // namespace rjcheck
