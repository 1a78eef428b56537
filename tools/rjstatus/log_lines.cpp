/*
 * Matches one line of text against the service's own text constants and returns its kind with the
 * values it carries. A stamp is taken off the front first: with one, the remainder must be a
 * message, and without one the line can only be empty, the banner or a report's head. The small
 * parsers share a cursor, a position passed by pointer that moves past each piece as it matches. A
 * line's kind starts as kOther and changes only after its checks have passed, so a near miss needs
 * no handling of its own.
 */
#include "log_lines.h"

#include <algorithm>

#include "calendar.h"
#include "common/errors.h"
#include "instance/log.h"

namespace rjlink::status {

namespace {

constexpr int kChipDigits = 12;
constexpr std::int64_t kMaxEventIndex = 65535;  // two frame bytes
constexpr int kIndexDigits = 5;
constexpr std::int64_t kMaxByteValue = 255;  // NetErr and LostUD are frame bytes
constexpr int kByteDigits = 3;
constexpr int kFigureDigits = 6;  // (65535 - 0) / 11 and its negative
constexpr std::size_t kAddressDigits = 8;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUpperHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F'); }

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Leaves *p alone on a mismatch, which lets ParseTerminalStatus try the 32 kB text and then the 64
// kB text at the same place. *p must not be beyond the end of the text, where substr throws; at
// the end itself, a piece that is not empty simply fails.
bool Expect(std::string_view text, std::size_t* p, std::string_view piece) {
  if (text.substr(*p, piece.size()) != piece) return false;
  *p += piece.size();
  return true;
}

// A number as the log writes it: decimal, no leading zeros ("0" alone is
// fine), at most `maxDigits` digits.
bool ReadPlainNumber(std::string_view text, std::size_t* p, int maxDigits, std::int64_t* value) {
  const std::size_t start = *p;
  std::int64_t v = 0;
  // The digit limit also rules out overflow: the callers allow at most 6 digits, so v stays below
  // 1000000.
  while (*p < text.size() && IsDigit(text[*p]) && static_cast<int>(*p - start) < maxDigits) {
    v = v * 10 + (text[*p] - '0');
    ++*p;
  }
  // A digit left over at the limit means the number is too long, and it is refused rather than
  // cut: "1234567" with a limit of 6 stops before the 7 and fails.
  if (*p == start || (*p < text.size() && IsDigit(text[*p]))) return false;
  if (*p - start > 1 && text[start] == '0') return false;
  *value = v;
  return true;
}

// A signed number: "-" for negatives.
bool ReadSigned(std::string_view text, std::size_t* p, std::int64_t* value) {
  const bool negative = *p < text.size() && text[*p] == '-';
  if (negative) ++*p;
  if (!ReadPlainNumber(text, p, kFigureDigits, value)) return false;
  if (negative) *value = -*value;
  return true;
}

// "Exception <kind> in module <module> at <8 hex digits>."
bool ParseReportHead(std::string_view text, std::string* kind) {
  std::size_t p = 0;
  if (!Expect(text, &p, kReportException)) return false;
  const std::size_t in = text.find(kReportInModule, p);
  if (in == std::string_view::npos) return false;
  const std::string_view name = text.substr(p, in - p);
  // The kind has to equal a known name in full, so a line of the right shape with a made-up kind
  // is no report head.
  const bool known = std::any_of(std::begin(kAllErrorKinds), std::end(kAllErrorKinds),
                                 [&](ErrorKind k) { return name == ErrorKindName(k); });
  if (!known) return false;
  // The address is looked for from the end, so a module name may contain this text too. The size
  // check then fixes what follows: 8 digits and the full stop, nothing more.
  const std::size_t at = text.rfind(kReportAt);
  if (at == std::string_view::npos || at < in ||
      text.size() != at + kReportAt.size() + kAddressDigits + 1 || text.back() != '.')
    return false;
  for (std::size_t i = at + kReportAt.size(); i + 1 < text.size(); ++i)
    if (!IsUpperHex(text[i])) return false;
  *kind = std::string(name);
  return true;
}

bool ParseTerminalStatus(std::string_view text, ChipFigures* chip) {
  std::size_t p = 0;
  std::int64_t queue = 0, free = 0, netErr = 0, lost = 0;
  if (!Expect(text, &p, kStatusQueue) || !ReadSigned(text, &p, &queue) ||
      !Expect(text, &p, kStatusFree) || !ReadSigned(text, &p, &free) ||
      !Expect(text, &p, kStatusRam))
    return false;
  int ram = 0;
  if (Expect(text, &p, kStatusRam32k)) {
    ram = 32;
  } else if (Expect(text, &p, kStatusRam64k)) {
    ram = 64;
  } else {
    return false;
  }
  if (!Expect(text, &p, kStatusAfterRam) || !ReadPlainNumber(text, &p, kByteDigits, &netErr) ||
      netErr > kMaxByteValue || !Expect(text, &p, kStatusNetErr) ||
      !ReadPlainNumber(text, &p, kByteDigits, &lost) || lost > kMaxByteValue ||
      !Expect(text, &p, kStatusLostUD) || p != text.size())
    return false;
  // The figures are stored only here, after the whole line has matched, so a line that fails
  // halfway leaves *chip as it was.
  chip->queue = static_cast<int>(queue);
  chip->free = static_cast<int>(free);
  chip->ramKb = ram;
  chip->netErr = static_cast<int>(netErr);
  chip->lostUD = static_cast<int>(lost);
  return true;
}

bool IsChipNumber(std::string_view text) {
  return text.size() == kChipDigits && std::all_of(text.begin(), text.end(), IsUpperHex);
}

// The message after the stamp.
void RecognizeMessage(std::string_view rest, RecognizedLine* line) {
  if (rest == kLogTableRequest) {
    line->kind = LineKind::kTableRequest;
  } else if (StartsWith(rest, kLogSubjectTransfer)) {
    // What follows the prefix is not checked for this kind or for kPermission; even an empty index
    // is accepted.
    line->kind = LineKind::kSubject;
  } else if (StartsWith(rest, kLogPermissionTransfer)) {
    line->kind = LineKind::kPermission;
  } else if (StartsWith(rest, kLogEventReport)) {
    std::size_t p = kLogEventReport.size();
    std::int64_t index = 0;
    // Five digits still allow 99999, so the range is tested apart: 65536 reads as a number and is
    // then refused. The comparison with the size refuses text after the number.
    if (ReadPlainNumber(rest, &p, kIndexDigits, &index) && p == rest.size() &&
        index <= kMaxEventIndex) {
      line->kind = LineKind::kEventReport;
      line->eventIndex = static_cast<int>(index);
    }
  } else if (rest == kLogEventStored) {
    line->kind = LineKind::kEventStored;
  } else if (rest == kLogEventNotStored) {
    line->kind = LineKind::kEventRefused;
  } else if (StartsWith(rest, kLogChipReport)) {
    const std::string_view chip = rest.substr(kLogChipReport.size());
    if (IsChipNumber(chip)) {
      line->kind = LineKind::kChipReport;
      line->chip = std::string(chip);
    }
  } else if (StartsWith(rest, kStatusQueue)) {
    if (ParseTerminalStatus(rest, &line->figures)) line->kind = LineKind::kTerminalStatus;
  } else if (rest == kLogTableSync) {
    line->kind = LineKind::kTableSync;
  } else if (StartsWith(rest, kLogClockSetAgain)) {
    const std::string_view why = rest.substr(kLogClockSetAgain.size());
    if (why == kClockWhyOffset || why == kClockWhyStep || why == kClockWhyDaily) {
      line->kind = LineKind::kClockSetAgain;
      line->clockWhy = std::string(why);
    }
  }
}

}  // namespace

RecognizedLine RecognizeLine(std::string_view text) {
  RecognizedLine line;
  std::string_view rest;
  line.stamp = ParseStamp(text, &rest);
  if (line.stamp) {
    RecognizeMessage(rest, &line);
  } else if (text.empty()) {
    line.kind = LineKind::kEmpty;
  } else if (text == kLogBannerText) {
    line.kind = LineKind::kBanner;
  } else if (ParseReportHead(text, &line.reportKind)) {
    line.kind = LineKind::kReportHead;
  }
  return line;
}

}  // namespace rjlink::status
