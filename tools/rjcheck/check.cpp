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
#include "common/parse_integer.h"
#include "frame_decode.h"
#include "server/reply_files.h"
#include "server/reply_handlers.h"
#include "terminal/encodings.h"
#include "text.h"

namespace rjcheck {

using rjlink::FrameBuffer;

namespace {

// What the reply handlers look for, as the service's reply format has it.
constexpr char kSeparator[] = "-------";
constexpr std::size_t kSeparatorDashes = 7;
constexpr char kOkHeader[] = "---OK---";
constexpr char kErrHeader[] = "---Err--";
constexpr char kTableSync[] = "tabsync";
constexpr std::size_t kMinPermissionLine = 6;
constexpr std::size_t kRestLimit = 200;       // NextField keeps this much after a "|"
constexpr std::size_t kLastFieldLimit = 100;  // the fifth field of a table line
constexpr std::size_t kDigitsField3 = 4;
constexpr std::size_t kChipDigits = 12;
constexpr int kFieldsPerLine = 5;
constexpr int kMinutesPerHour = 60;
constexpr int kCappedHours = 99;
constexpr std::uint64_t kMax16 = 0xFFFF;

// A UTF-8 byte-order mark, as an editor saves it at the start of a PHP file;
// PHP sends it before anything the file prints.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A quoted line is cut to this many bytes (before escaping) in a report.
constexpr std::size_t kQuoteBytes = 60;
// A PHP message is looked for on the failing line and this many after it
// (PHP's HTML form puts "<br />" on a line of its own before the message).
constexpr std::size_t kPhpMessageReach = 2;

// The log lines the table handler writes once per record line, before the
// line's fields are converted.
constexpr std::string_view kSubjectLog = "Prenos subjektu do RJ, index=";
constexpr std::string_view kPermissionLog = "Prenos opravneni do RJ, kategorie=";

// The fields of each kind of table line, by position.
constexpr const char* kSubjectFields[kFieldsPerLine] = {"index", "chip", "four digits", "number",
                                                        "signed minutes"};
constexpr const char* kPermissionFields[kFieldsPerLine] = {"category", "number", "minutes",
                                                           "minutes", "number"};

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

// Built step by step: g++ 12 at -O3 warns (-Wrestrict, falsely) on a literal
// joined to a temporary string.
std::string Quoted(std::string_view text) {
  std::string out(1, '"');
  out += rjtools::Printable(text);
  out += '"';
  return out;
}

// A line for a report: escaped, at most kQuoteBytes of it, "..." where cut.
std::string ShortLine(std::string_view line) {
  if (line.size() <= kQuoteBytes) return rjtools::Printable(line);
  return rjtools::Printable(line.substr(0, kQuoteBytes)) + "...";
}

std::string QuotedLine(std::string_view line) {
  std::string out(1, '"');
  out += ShortLine(line);
  out += '"';
  return out;
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool IsBlankLine(std::string_view line) {
  for (char c : line) {
    if (!IsBlank(c)) return false;
  }
  return true;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// True when `line` holds an HTML tag: "<" and a letter, "/" or "!".
bool HasHtmlTag(std::string_view line) {
  for (std::size_t at = line.find('<'); at != std::string_view::npos && at + 1 < line.size();
       at = line.find('<', at + 1)) {
    char next = line[at + 1];
    if ((next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '/' ||
        next == '!') {
      return true;
    }
  }
  return false;
}

// True for a line of PHP's error display: "<b>Warning</b>:  ..." in its HTML
// form, "Warning: ..." (or "PHP Warning: ...") in its plain form.
bool IsPhpMessage(std::string_view line) {
  static constexpr const char* kLevels[] = {"Warning", "Notice", "Deprecated", "Fatal error",
                                            "Parse error"};
  for (const char* level : kLevels) {
    std::string name(level);
    if (line.find("<b>" + name + "</b>:") != std::string_view::npos) return true;
    if (line.starts_with(name + ": ") || line.starts_with("PHP " + name + ": ")) return true;
  }
  return false;
}

// `line` with a leading byte-order mark, blanks and tabs and HTML tags taken
// away: the text a header or "tabsync" line was probably meant to be.
struct Stripped {
  std::string text;
  bool bom = false;
  bool blanks = false;
  bool html = false;
};

Stripped StripNoise(std::string_view line, bool trailingToo) {
  Stripped s;
  std::string_view rest = line;
  if (rest.starts_with(kBom)) {
    s.bom = true;
    rest.remove_prefix(kBom.size());
  }
  std::string kept;
  bool inTag = false;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (!inTag && c == '<' && HasHtmlTag(rest.substr(i, 2))) {
      inTag = true;
      s.html = true;
    } else if (inTag) {
      inTag = c != '>';
    } else {
      kept.push_back(c);
    }
  }
  std::size_t from = 0;
  while (from < kept.size() && IsBlank(kept[from])) ++from;
  std::size_t to = kept.size();
  if (trailingToo) {
    while (to > from && IsBlank(kept[to - 1])) --to;
  }
  s.blanks = from > 0 || to < kept.size();
  s.text = kept.substr(from, to - from);
  return s;
}

// What a number field plainly says, as a person reads it: blanks around it,
// at most one sign, then decimal digits (leading zeros included), or
// hexadecimal digits after one of ParseInteger's prefixes "0x", "0X", "$",
// "x", "X". Nothing else is a plain number.
struct PlainNumber {
  bool negative = false;
  std::uint64_t magnitude = 0;  // saturates far beyond any field's range
};

std::optional<PlainNumber> ReadPlainNumber(std::string_view text) {
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 40;
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  PlainNumber n;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    n.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  for (std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (text.starts_with(prefix)) {
      base = 16;
      text.remove_prefix(prefix.size());
      break;
    }
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    bool ok = base == 10 ? IsDigit(c) : IsHexDigit(c);
    if (!ok) return std::nullopt;
    int digit = IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    n.magnitude = std::min(kSaturated, n.magnitude * static_cast<std::uint64_t>(base) +
                                           static_cast<std::uint64_t>(digit));
  }
  return n;
}

std::string HoursMinutes(int hours, int minutes) {
  char text[32];
  std::snprintf(text, sizeof text, "%d:%02d", hours, minutes);
  return text;
}

std::string TwoDigits(int a, int b) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d %02d", a, b);
  return text;
}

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

// A number field that fills one frame byte: a value the byte does not hold.
void CheckByteField(std::vector<Warning>& out, int line, const char* what, const std::string& field,
                    std::uint8_t got) {
  std::optional<std::int32_t> value = rjlink::TryParseInteger(field);
  if (value && *value != got) {
    out.push_back({line, "byte-range",
                   std::string(what) + " " + Quoted(field) +
                       " does not fit its frame byte: the terminal gets " + std::to_string(got)});
  }
}

void CheckCuts(std::vector<Warning>& out, int line, const FieldCutter& fields) {
  if (fields.Cut()) {
    out.push_back({line, "line-cut",
                   "line cut: only " + std::to_string(kRestLimit) +
                       " characters after a \"|\" are kept, later fields are lost"});
  }
  if (fields.LastCut()) {
    out.push_back(
        {line, "field5-cut", "field 5 cut at " + std::to_string(kLastFieldLimit) + " characters"});
  }
}

// Field 3 against the two bytes the terminal gets: it is filled with "0" in
// front to four characters and read in pairs.
void CheckDigitsField(std::vector<Warning>& out, int line, const std::string& digits,
                      const rjtools::Subject& subject) {
  std::string got = TwoDigits(subject.digits12, subject.digits34);
  if (digits.size() > kDigitsField3) {
    out.push_back({line, "digits-long",
                   "field 3 " + Quoted(digits) + " is longer than four characters: only " +
                       Quoted(digits.substr(0, kDigitsField3)) +
                       " is used, the terminal gets digits " + got});
    return;
  }
  // Plainly digits: blanks and a "+" in front are what a number may have.
  std::string plain = digits;
  while (!plain.empty() && plain.front() == ' ') plain.erase(0, 1);
  if (plain.starts_with('+')) plain.erase(0, 1);
  bool allDigits = !plain.empty();
  for (char c : plain) allDigits &= IsDigit(c);
  if (!allDigits) {
    if (digits.empty()) return;  // "0000", as the reply form allows
    out.push_back(
        {line, "digits-not-plain",
         "field 3 " + Quoted(digits) + " is not plain digits: the terminal gets digits " + got});
    return;
  }
  plain.insert(0, kDigitsField3 - plain.size(), '0');
  std::string meant = TwoDigits(std::stoi(plain.substr(0, 2)), std::stoi(plain.substr(2, 2)));
  if (meant != got) {
    out.push_back(
        {line, "digits-not-plain",
         "field 3 " + Quoted(digits) + ": the terminal gets digits " + got + ", not " + meant});
  }
}

// Field 5 of an employee line against the balance the terminal shows. The
// service takes the sign from the first character only and converts the rest
// (blanks, a sign of its own, a prefix) with ParseInteger into 16 bits.
void CheckMinutesField(std::vector<Warning>& out, int line, const std::string& minutes,
                       const rjtools::Subject& subject) {
  std::string shown =
      std::string(subject.negative ? "-" : "") + HoursMinutes(subject.hours, subject.minutes);
  // ParseInteger ends the text at a NUL byte; so does the plain reading.
  std::optional<PlainNumber> plain = ReadPlainNumber(minutes.substr(0, minutes.find('\0')));
  if (!plain) {
    out.push_back({line, "minutes-not-plain",
                   "minutes " + Quoted(minutes) +
                       " are not a plain number (one sign, then digits): the terminal shows " +
                       shown});
    return;
  }
  if (plain->magnitude > kMax16) {
    out.push_back(
        {line, "minutes-16-bits",
         "minutes " + Quoted(minutes) + " are outside 16 bits: the terminal gets " + shown});
    return;
  }
  auto magnitude = static_cast<int>(plain->magnitude);
  int hours = magnitude / kMinutesPerHour;
  int rest = magnitude % kMinutesPerHour;
  bool capped = hours > kCappedHours;
  if (capped) hours = rest = kCappedHours;
  std::string meant = std::string(plain->negative ? "-" : "") + HoursMinutes(hours, rest);
  if (meant != shown) {
    std::string why = !minutes.empty() && minutes[0] == ' '
                          ? "a blank before the number: the service takes the sign from the "
                            "first character only"
                          : "the sign is not the first character";
    out.push_back({line, "minutes-sign",
                   "minutes " + Quoted(minutes) + ": the terminal shows " + shown + ", not " +
                       meant + " (" + why + ")"});
  } else if (capped) {
    out.push_back({line, "minutes-capped",
                   "minutes " + Quoted(minutes) + " are beyond " + std::to_string(kCappedHours) +
                       " hours: capped, the terminal shows " + shown});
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
  if (indexValue && (*indexValue < 0 || *indexValue > static_cast<std::int32_t>(kMax16))) {
    out.push_back({line, "index-16-bits",
                   "index " + Quoted(index) + " is outside 16 bits: the terminal gets " +
                       std::to_string(frame.Word(2))});
  }

  rjtools::Subject subject = rjtools::DecodeSubject(frame);
  std::string chipSent = rjtools::ChipHex(subject.chip);
  bool nonHex = false;
  for (std::size_t i = 0; i < chip.size() && i < kChipDigits; ++i) nonHex |= !IsHexDigit(chip[i]);
  if (nonHex) {
    out.push_back({line, "chip-not-hex",
                   "chip " + Quoted(chip) +
                       " holds characters that are not hexadecimal digits (read as 0): "
                       "the terminal gets " +
                       chipSent});
  }
  if (chip.size() != kChipDigits) {
    out.push_back(
        {line, "chip-length",
         "chip " + Quoted(chip) + " is not twelve digits: the terminal gets " + chipSent});
  }

  CheckDigitsField(out, line, digits, subject);
  CheckByteField(out, line, "number", number, frame[12]);
  CheckMinutesField(out, line, minutes, subject);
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
        out.push_back(
            {line, "permission-minutes",
             "negative permission minutes " + Quoted(minutes) + ": the terminal gets " + shown});
      } else {
        out.push_back({line, "permission-minutes",
                       "permission minutes " + Quoted(minutes) +
                           " do not fit the frame: the terminal gets " + shown});
      }
    }
    byte += 2;
  }
  CheckByteField(out, line, "field 5", option, frame[8]);
  CheckCuts(out, line, fields);
}

// The field of the line in `fields` whose conversion fails first, taken in
// the handler's own order, and the text it converts.
struct FieldFailure {
  int field = 0;
  std::string text;
  std::string raw;  // the field as cut from the line
};

std::optional<FieldFailure> FirstFailingField(bool permission, FieldCutter& fields) {
  auto fails = [](const std::string& text) { return !rjlink::TryParseInteger(text); };
  if (permission) {
    for (int field = 1; field < kFieldsPerLine; ++field) {
      std::string text = fields.Next();
      if (fails(text)) return FieldFailure{field, text, text};
    }
    std::string last = fields.Last();
    if (fails(last)) return FieldFailure{kFieldsPerLine, last, last};
    return std::nullopt;
  }
  std::string index = fields.Next();
  if (fails(index)) return FieldFailure{1, index, index};
  fields.Next();  // the chip: no number
  std::string raw = fields.Next();
  std::string digits = raw;
  if (digits.size() < kDigitsField3) digits.insert(0, kDigitsField3 - digits.size(), '0');
  for (std::size_t at : {std::size_t{0}, std::size_t{2}}) {
    std::string pair = digits.substr(at, 2);
    if (fails(pair)) return FieldFailure{3, pair, raw};
  }
  std::string number = fields.Next();
  if (fails(number)) return FieldFailure{4, number, number};
  raw = fields.Last();
  std::string minutes = raw;
  if (!minutes.empty() && minutes[0] == '-') minutes.erase(0, 1);
  if (fails(minutes)) return FieldFailure{kFieldsPerLine, minutes, raw};
  return std::nullopt;
}

// The first line at or up to kPhpMessageReach after `index` that is a PHP
// message; 0 when none is.
int NearPhpMessage(const std::vector<std::string>& lines, std::size_t index) {
  for (std::size_t k = index; k < lines.size() && k <= index + kPhpMessageReach; ++k) {
    if (IsPhpMessage(lines[k])) return static_cast<int>(k) + 1;
  }
  return 0;
}

// Where and why the table reply ends the service at `lineNumber`.
EndsAt FindEnd(const std::vector<std::string>& lines, int lineNumber, bool permission,
               const std::string& report) {
  EndsAt at;
  at.line = lineNumber;
  const std::size_t index = static_cast<std::size_t>(lineNumber - 1);
  const std::string& line = lines[index];
  at.text = ShortLine(line);
  FieldCutter fields(line);
  std::optional<FieldFailure> failure = FirstFailingField(permission, fields);
  // The handler's report names the text it failed on; trust the field only
  // when the two agree.
  std::string text;
  std::string raw;
  if (failure &&
      report.find("'" + failure->text + "' is not a valid integer value") != std::string::npos) {
    at.field = failure->field;
    at.fieldName = (permission ? kPermissionFields : kSubjectFields)[at.field - 1];
    text = failure->text;
    raw = failure->raw;
  }
  const char* kind = permission ? "a permission line" : "an employee line";
  int bars = static_cast<int>(std::count(line.begin(), line.end(), '|'));
  bool onlyDashes = !line.empty() && line.find_first_not_of('-') == std::string::npos;
  int php = NearPhpMessage(lines, index);

  if (text.find(kBom) != std::string::npos || line.starts_with(kBom)) {
    at.cause = "bom";
    at.hint =
        "a UTF-8 byte-order mark (EF BB BF) before the data: save qzsync.php and every file "
        "it includes as UTF-8 without BOM";
  } else if (php > 0 && (php == lineNumber || HasHtmlTag(line) || IsBlankLine(line))) {
    at.cause = "php-message";
    at.hint = "PHP printed a message into the reply (line " + std::to_string(php) + ": " +
              QuotedLine(lines[static_cast<std::size_t>(php - 1)]) +
              "): mend what it reports, and keep display_errors off on the server";
  } else if (HasHtmlTag(line)) {
    at.cause = "html";
    at.hint =
        "HTML in the reply: an error page, or markup around the data; the reply must be "
        "plain text lines";
  } else if (IsBlankLine(line)) {
    at.cause = "blank-line";
    at.hint = permission ? "a line of blanks only: among the permissions only lines shorter "
                           "than six characters are skipped"
                         : "a blank line: before the separator every line is an employee line";
  } else if (onlyDashes && line.size() < kSeparatorDashes) {
    at.cause = "short-separator";
    at.hint =
        "the separator line starts with seven dashes, this one has " + std::to_string(line.size());
  } else if (fields.Cut()) {
    at.cause = "line-cut";
    at.hint = "only " + std::to_string(kRestLimit) +
              " characters after a \"|\" are kept: the fields after them were cut off";
  } else if (bars < kFieldsPerLine - 1) {
    at.cause = "missing-field";
    at.hint = "the line has " + std::to_string(bars + 1) + " field" + (bars == 0 ? "" : "s") +
              "; " + kind + " has five";
  } else if (at.field == kFieldsPerLine && text.find('|') != std::string::npos) {
    at.cause = "extra-bar";
    at.hint = "a \"|\" after field 5: the last field takes the rest of the line";
  } else if (at.field > 0 && IsBlankLine(text)) {
    at.cause = "empty-field";
    at.hint = text.empty() ? "the field is empty" : "the field holds only blanks";
  } else if (at.field == 3 && !permission && raw.starts_with(' ')) {
    at.cause = "leading-blank";
    at.hint =
        "field 3 is filled with \"0\" in front to four characters and read in pairs, so "
        "a blank in front of it lands inside a pair (\" 12\" is read as \"0 \" and "
        "\"12\")";
  } else if (!text.empty() && IsBlank(text.back())) {
    at.cause = "trailing-blank";
    at.hint = "a blank after the number";
  } else if (at.field > 0) {
    at.cause = "not-a-number";
    at.hint = "not a number: digits only, with at most one sign in front";
  }
  return at;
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

// True when `text` holds a well-formed UTF-8 sequence of two bytes or more.
bool LooksLikeUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (rjtools::Utf8SequenceLength(text, i) > 0) return true;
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
    out.push_back({line, "text-long",
                   "display text " + Quoted(text) +
                       " is longer than fifteen characters: the terminal shows " + Quoted(shown)});
  }
  if (LooksLikeUtf8(text)) {
    std::string bom =
        text.find(kBom) != std::string::npos ? " (it holds a UTF-8 byte-order mark, EF BB BF)" : "";
    out.push_back({line, "text-utf8",
                   "display text " + Quoted(text) +
                       " looks like UTF-8: the terminal expects Windows-1250" + bom});
  }
  std::string unshown;
  for (std::size_t i = 0; i < text.size() && i < rjlink::kDisplayTextBytes; ++i) {
    FrameBuffer one;
    rjlink::FoldDisplayText(text.substr(i, 1), one);
    if (one[2] < 0x20 || one[2] > 0x7E) unshown.push_back(text[i]);
  }
  if (!unshown.empty()) {
    out.push_back(
        {line, "text-unshown",
         "display text " + Quoted(text) +
             " holds characters the fold maps to no plain letter: " + rjtools::Printable(unshown)});
  }
}

// Why a stripped line is not the header or "tabsync" it was meant to be.
std::string NoiseReasons(const Stripped& s, bool otherCase) {
  std::vector<std::string> reasons;
  if (s.bom) reasons.emplace_back("a UTF-8 byte-order mark before it");
  if (s.blanks) reasons.emplace_back("blanks around it");
  if (s.html) reasons.emplace_back("HTML around it");
  if (otherCase) reasons.emplace_back("another case");
  std::string out;
  for (const std::string& r : reasons) out += (out.empty() ? "" : ", ") + r;
  return out;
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
  // The display text counts only where the terminal shows it.
  if (v.wantText && okLine > 0) {
    std::string text =
        static_cast<std::size_t>(textLine) <= lines.size() ? lines[textLine - 1] : std::string();
    DisplayTextWarnings(text, textLine, v.warnings);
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

FrameBuffer TestEventFrame(const TestEvent& event, bool wantText) {
  FrameBuffer frame;
  frame[1] = rjlink::kEventReport;
  frame[2] = static_cast<std::uint8_t>(event.index >> 8);
  frame[3] = static_cast<std::uint8_t>(event.index & 0xFF);
  frame[4] = event.code;
  frame[5] = event.type;
  frame[6] = event.place;
  frame[7] = event.hour;
  frame[8] = event.minute;
  frame[9] = event.second;
  frame[10] = event.day;
  frame[11] = event.month;
  frame[12] = static_cast<std::uint8_t>(event.year - kEventYearBase);
  frame[kWantTextByte] = wantText ? 1 : 0;
  return frame;
}

FrameBuffer TestEventFrame(bool wantText) { return TestEventFrame(TestEvent{}, wantText); }

bool ParseEventTime(std::string_view text, TestEvent* out) {
  constexpr int kParts = 6;
  constexpr int kMaxDigits = 4;
  constexpr int kByteMax = 255;
  // The separator before each part after the first.
  constexpr const char* kBefore[kParts] = {"", "-", "-", " T", ":", ":"};
  int values[kParts] = {};
  std::size_t at = 0;
  for (int part = 0; part < kParts; ++part) {
    if (part > 0) {
      if (at >= text.size() ||
          std::string_view(kBefore[part]).find(text[at]) == std::string_view::npos)
        return false;
      ++at;
    }
    int digits = 0;
    while (at < text.size() && IsDigit(text[at]) && digits < kMaxDigits) {
      values[part] = values[part] * 10 + (text[at++] - '0');
      ++digits;
    }
    if (digits == 0 || (at < text.size() && IsDigit(text[at]))) return false;
  }
  if (at != text.size()) return false;
  if (values[0] < kEventYearBase || values[0] > kEventLastYear) return false;
  for (int part = 1; part < kParts; ++part) {
    if (values[part] > kByteMax) return false;
  }
  out->year = values[0];
  out->month = static_cast<std::uint8_t>(values[1]);
  out->day = static_cast<std::uint8_t>(values[2]);
  out->hour = static_cast<std::uint8_t>(values[3]);
  out->minute = static_cast<std::uint8_t>(values[4]);
  out->second = static_cast<std::uint8_t>(values[5]);
  return true;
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

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kEndsService:
      return "ends-service";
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
  if (v.kind == ReplyKind::kChange && v.lostTabsync) return Outcome::kChangeLost;
  if (v.ignored) return Outcome::kIgnored;
  if (v.kind == ReplyKind::kEvent && v.frames.empty()) return Outcome::kNotAcknowledged;
  if (!v.warnings.empty()) return Outcome::kWarnings;
  return Outcome::kClean;
}

bool Clean(const Verdict& verdict) { return OutcomeOf(verdict) == Outcome::kClean; }

Verdict JudgeReplyFile(ReplyKind kind, bool wantText, rjlink::Env& env, const TestEvent& event) {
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

  rjtools::WireReader reader;
  reader.Feed(wire->wire);
  while (std::optional<FrameBuffer> frame = reader.Next()) v.frames.push_back({*frame, 0});

  if (v.ignored) {
    // Not read by the service; only what it would have meant is told.
    if (kind == ReplyKind::kChange && !v.endsService) {
      for (const std::string& line : ReadLines(rjlink::kReplyTxt)) {
        v.lostTabsync |= line == kTableSync || TabsyncNearMiss(line).has_value();
      }
    }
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
