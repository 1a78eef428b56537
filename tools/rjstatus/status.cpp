/*
 * Judges rjlink instances from their log lines and prints the result as text, JSON or metrics.
 * ParseJournalLine turns a line of a journal export into an entry by way of JsonReader.
 * JudgeInstance reads an instance's lines in order, splits them into runs, keeps the latest event,
 * table transfer, chip figures and report, and derives state, restarts and verdict from them. The
 * Format functions only read the finished InstanceStatus values, and OverallVerdict reduces these
 * to the worst one. Times are local seconds counted from 1970 with no zone applied; only
 * FormatMetrics converts them to epoch seconds.
 */
#include "status.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "common/errors.h"
#include "instance/log.h"

namespace rjlink::status {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Bounds the recursion of JsonReader::SkipValue, so that deeply nested input is refused instead of
// using up the stack.
constexpr int kMaxJsonDepth = 64;
constexpr int kChipDigits = 12;
constexpr int kMaxEventIndex = 65535;
// Stamps have whole seconds: lines of one pass are at most this far apart.
constexpr std::int64_t kSameMomentSeconds = 1;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits at `*p` (at least one, at most `maxDigits`).
bool ReadNumber(std::string_view text, std::size_t* p, int maxDigits, std::int64_t* value) {
  // On failure `*value` is untouched but `*p` may already have moved, so callers give up on the
  // whole text rather than try another form at the same place. The callers' limits, 18 digits at
  // most, keep the sum within 64 bits.
  std::size_t start = *p;
  std::int64_t v = 0;
  while (*p < text.size() && IsDigit(text[*p]) && static_cast<int>(*p - start) < maxDigits) {
    v = v * 10 + (text[*p] - '0');
    ++*p;
  }
  // A digit left over after `maxDigits` means the number is too long, not that it ends there:
  // "123" read with a limit of 2 fails instead of giving 12.
  if (*p == start || (*p < text.size() && IsDigit(text[*p]))) return false;
  *value = v;
  return true;
}

// The log writes numbers without leading zeros: "0" is fine, "07" is not.
bool ReadPlainNumber(std::string_view text, std::size_t* p, int maxDigits, std::int64_t* value) {
  std::size_t start = *p;
  if (!ReadNumber(text, p, maxDigits, value)) return false;
  // One digit may be "0"; a longer number must not begin with it. "10" passes because its first
  // digit is 1.
  return *p - start == 1 || text[start] != '0';
}

// Moves `*p` past `piece` only on a match. Near the end substr gives a shorter view, which simply
// does not match; `*p` must not lie beyond the end, though, or substr throws. Callers keep to this
// by advancing only over characters already read.
bool Expect(std::string_view text, std::size_t* p, std::string_view piece) {
  if (text.substr(*p, piece.size()) != piece) return false;
  *p += piece.size();
  return true;
}

// `month` must be 1 to 12, since it indexes the table; ValidTime tests that first. By the century
// rule 2000 has a 29 February and 1900 has none.
int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The parts come from ReadNumber and cannot be negative, so hours, minutes and seconds need only
// an upper bound. The month test must stand before DaysInMonth is called. A leap second, written
// as 60, is refused.
bool ValidTime(std::int64_t y, std::int64_t mo, std::int64_t d, std::int64_t h, std::int64_t mi,
               std::int64_t s) {
  return y >= 1970 && mo >= 1 && mo <= 12 && d >= 1 &&
         d <= DaysInMonth(static_cast<int>(y), static_cast<int>(mo)) && h <= 23 && mi <= 59 &&
         s <= 59;
}

// Days since 1970-01-01 of a civil date (the proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // January and February count as the last months of the year before, which puts the leap day at
  // the very end of a year. The division into 400-year eras of 146097 days then needs no special
  // case for it.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from the start of era 0 to 1970-01-01. For that date y becomes
  // 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
  return era * 146097 + doe - 719468;
}

// ---- JSON, as much as a journal export needs ------------------------------------

class JsonReader {
 public:
  // The reader keeps only a view, so the text must outlive it. The methods share `pos_`, which
  // moves forward only and is not put back after a failure: once a method has returned false the
  // reader is of no further use.
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Called after TopObject to make sure that nothing but blanks follows the object; a line holding
  // two objects is refused this way.
  bool AtEnd() {
    SkipBlanks();
    return pos_ == text_.size();
  }

  // A whole object; string fields into `strings`, a byte array named
  // "MESSAGE" into `*message`.
  bool TopObject(std::map<std::string, std::string>* strings, std::optional<std::string>* message) {
    SkipBlanks();
    if (!Take('{')) return false;
    SkipBlanks();
    if (Take('}')) return true;
    for (;;) {
      std::string key;
      SkipBlanks();
      if (!String(&key)) return false;
      SkipBlanks();
      if (!Take(':')) return false;
      SkipBlanks();
      // A message may come as a string or as an array of bytes. A MESSAGE of another kind, such as
      // null, is only skipped and does not set `*message`; if no other field sets it,
      // ParseJournalLine refuses the line. When a key comes twice, its later string replaces the
      // earlier one.
      if (Peek() == '"') {
        std::string value;
        if (!String(&value)) return false;
        (*strings)[key] = value;
        if (key == "MESSAGE") *message = value;
      } else if (Peek() == '[' && key == "MESSAGE") {
        std::string bytes;
        if (!ByteArray(&bytes)) return false;
        *message = bytes;
      } else if (!SkipValue(1)) {
        return false;
      }
      SkipBlanks();
      if (Take('}')) return true;
      // After a comma the loop demands another key, so a comma right before the closing brace
      // fails in String.
      if (!Take(',')) return false;
    }
  }

 private:
  // The '\0' returned at the end can also be a real character of the text. Take therefore checks
  // the position too, and so never steps past the end.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c || pos_ >= text_.size()) return false;
    ++pos_;
    return true;
  }
  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\n'))
      ++pos_;
  }

  // Takes exactly four hexadecimal digits of either case. `*value` is written only when all four
  // are read.
  bool Hex4(unsigned* value) {
    if (pos_ + 4 > text_.size()) return false;
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      v <<= 4;
      if (IsDigit(c)) {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    *value = v;
    return true;
  }

  // Writes one code point as one to four bytes. The caller must pass no surrogate and nothing
  // above 0x10FFFF, which String ensures. As an example, 0x10D takes the two-byte form: 0xC0 | 4
  // and 0x80 | 0x0D give the bytes C4 8D.
  static void AppendUtf8(unsigned cp, std::string* out) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  // Appends the decoded text to `*out`, so callers pass an empty string. On failure `*out` holds
  // the part decoded so far, and a text that ends before the closing quote is a failure. Bytes
  // from 0x80 up are copied without a check of their UTF-8 form.
  bool String(std::string* out) {
    if (!Take('"')) return false;
    while (pos_ < text_.size()) {
      // Unsigned, because with a signed char the bytes from 0x80 up would be negative and fail the
      // control character test below.
      auto c = static_cast<unsigned char>(text_[pos_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= text_.size()) return false;
      char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          unsigned cp = 0;
          if (!Hex4(&cp)) return false;
          // Characters above 0xFFFF are written as two escapes, a high surrogate and then a low
          // one, and must be joined before they are encoded. D83D followed by DE00 gives 0x10000 +
          // (0x3D << 10) + 0x200 = 0x1F600. Either half without its partner makes the string
          // invalid.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF)
              return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          AppendUtf8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // [b, b, ...] with every b an integer 0-255.
  bool ByteArray(std::string* out) {
    if (!Take('[')) return false;
    SkipBlanks();
    // An empty array is still a message, one with an empty text, and so differs from a missing
    // MESSAGE field.
    if (Take(']')) return true;
    for (;;) {
      SkipBlanks();
      std::int64_t v = 0;
      // The limit of three digits still lets 256 to 999 through, hence the second test. [72, 105]
      // gives "Hi".
      if (!ReadPlainNumber(text_, &pos_, 3, &v) || v > 255) return false;
      out->push_back(static_cast<char>(v));
      SkipBlanks();
      if (Take(']')) return true;
      if (!Take(',')) return false;
    }
  }

  // Steps over a value nobody needs while still checking its form, so that a damaged line is
  // refused as a whole. TopObject starts it at depth 1 and each nested object or array adds one.
  bool SkipValue(int depth) {
    if (depth > kMaxJsonDepth) return false;
    SkipBlanks();
    char c = Peek();
    if (c == '"') {
      std::string ignored;
      // Decoded in full though the result is dropped, because only String knows which quotes are
      // escaped and where the value ends.
      return String(&ignored);
    }
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      SkipBlanks();
      if (Take(close)) return true;
      for (;;) {
        SkipBlanks();
        if (c == '{') {
          std::string key;
          if (!String(&key)) return false;
          SkipBlanks();
          if (!Take(':')) return false;
        }
        if (!SkipValue(depth + 1)) return false;
        SkipBlanks();
        if (Take(close)) return true;
        if (!Take(',')) return false;
      }
    }
    for (std::string_view word : {"true", "false", "null"}) {
      // What follows the word is not looked at here: in "nullx" the word is taken, and the caller
      // then fails because it finds neither a comma nor a closing bracket.
      if (text_.substr(pos_, word.size()) == word) {
        pos_ += word.size();
        return true;
      }
    }
    // A number: sign, digits, fraction, exponent.
    std::size_t start = pos_;
    if (Peek() == '-') ++pos_;
    std::size_t digits = pos_;
    while (IsDigit(Peek())) ++pos_;
    // At least one digit must follow the sign; the same holds after the point and after the
    // exponent, so "-", "1." and "1e" are refused.
    if (pos_ == digits) return false;
    if (Take('.')) {
      std::size_t f = pos_;
      while (IsDigit(Peek())) ++pos_;
      if (pos_ == f) return false;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      std::size_t e = pos_;
      while (IsDigit(Peek())) ++pos_;
      if (pos_ == e) return false;
    }
    return pos_ > start;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// ---- lines of the log ------------------------------------------------------------

// "Exception <kind> in module <module> at <8 hex digits>."
bool ParseReportHead(std::string_view text, std::string* kind) {
  // Checks the whole line from both ends: the fixed opening words and a known kind at the front,
  // the address and the full stop at the back. `*kind` is set only when everything fits, so that
  // ordinary text that merely begins alike is not taken for the end of a run.
  std::size_t p = 0;
  if (!Expect(text, &p, kReportException)) return false;
  std::size_t in = text.find(kReportInModule, p);
  if (in == std::string_view::npos) return false;
  std::string_view name = text.substr(p, in - p);
  bool known = false;
  for (ErrorKind k : kAllErrorKinds) known = known || name == ErrorKindName(k);
  if (!known) return false;
  // Searched from the back, so that a module name holding the same words does not move the
  // address. The position must not lie before the module part, and the length must leave room for
  // exactly eight digits and the full stop.
  std::size_t at = text.rfind(kReportAt);
  constexpr std::size_t kAddressDigits = 8;
  if (at == std::string_view::npos || at < in ||
      text.size() != at + kReportAt.size() + kAddressDigits + 1 || text.back() != '.')
    return false;
  for (std::size_t i = at + kReportAt.size(); i + 1 < text.size(); ++i) {
    char c = text[i];
    if (!IsDigit(c) && !(c >= 'A' && c <= 'F')) return false;
  }
  *kind = std::string(name);
  return true;
}

// A signed number as the log writes it: "-" for negatives, no leading zeros.
bool ReadSigned(std::string_view text, std::size_t* p, std::int64_t* value) {
  // The sign is not counted in the six digits. "-12" gives -12, while "-012" fails in
  // ReadPlainNumber.
  bool negative = *p < text.size() && text[*p] == '-';
  if (negative) ++*p;
  if (!ReadPlainNumber(text, p, 6, value)) return false;
  if (negative) *value = -*value;
  return true;
}

// "Fronta Q , Free F , RAM=32 kB, N NetErr, L LostUD"
bool ParseTerminalStatus(std::string_view text, ChipFigures* chip) {
  // Reads into local variables and fills `*chip` only after the whole line has matched, so a
  // failed call leaves it as it was. Queue and free may be negative; the two counters must lie
  // within 0 to 255. The time and the chip number are not in this line and are left to
  // JudgeInstance.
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
  if (!Expect(text, &p, kStatusAfterRam) || !ReadPlainNumber(text, &p, 3, &netErr) ||
      netErr > 255 || !Expect(text, &p, kStatusNetErr) || !ReadPlainNumber(text, &p, 3, &lost) ||
      lost > 255 || !Expect(text, &p, kStatusLostUD) || p != text.size())
    return false;
  chip->queue = static_cast<int>(queue);
  chip->free = static_cast<int>(free);
  chip->ramKb = ram;
  chip->netErr = static_cast<int>(netErr);
  chip->lostUD = static_cast<int>(lost);
  return true;
}

// Exactly twelve digits, with upper-case letters only; JudgeInstance counts a chip line with any
// other number as ignored.
bool IsChipNumber(std::string_view text) {
  if (text.size() != kChipDigits) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return IsDigit(c) || (c >= 'A' && c <= 'F'); });
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// What is known of one run of the process. The times stay empty until a line with a time is read,
// which may never happen in a console log. `hasContent` tells a run that was merely opened from
// one that already has its banner or another recognised line, and a `report` marks the run as
// ended.
struct RunInfo {
  std::string id;
  std::optional<std::int64_t> firstTime;
  std::optional<std::int64_t> lastTime;
  bool hasContent = false;
  std::optional<Report> report;
};

}  // namespace

// ---- time ------------------------------------------------------------------------

std::int64_t LocalSeconds(int year, int month, int day, int hour, int minute, int second) {
  // The date must be a valid one, as it is not checked here. The hours and minutes are widened
  // before they are multiplied. 1970-01-02 00:01:00 gives 86400 + 60 = 86460.
  return DaysFromCivil(year, month, day) * kSecondsPerDay + std::int64_t{hour} * 3600 +
         std::int64_t{minute} * 60 + second;
}

std::string FormatLocalSeconds(std::int64_t t) {
  std::int64_t days = t / kSecondsPerDay;
  std::int64_t rest = t % kSecondsPerDay;
  // Division rounds toward zero, so a time before 1970 needs a correction to the day it lies in:
  // -1 gives day 0 and rest -1, which become day -1 and rest 86399, printed as 1969-12-31
  // 23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  // Civil date from days (the inverse of DaysFromCivil).
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // The three corrections take out the leap days passed so far in the era. Without them the last
  // days of leap years would be counted into the following year.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // `mp` counts months from March, so 0 to 9 are March to December, and 10 and 11 are January and
  // February. Those two belong to the next calendar year, which is why the line below adds one for
  // them.
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = yoe + era * 400 + (m <= 2);
  char buffer[128];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                static_cast<long long>(rest % 60));
  return buffer;
}

std::optional<std::int64_t> ParseLocalTime(std::string_view text) {
  std::size_t p = 0;
  std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // ReadNumber itself refuses too many digits, and the length test refuses too few. "2026-03-02
  // 09:00:00" is read, "2026-3-2 9:0:0" is not; the latter form is the one ParseStamp takes.
  auto fixed = [&](int digits, std::int64_t* v) {
    std::size_t start = p;
    return ReadNumber(text, &p, digits, v) && p - start == static_cast<std::size_t>(digits);
  };
  if (!fixed(4, &y) || !Expect(text, &p, "-") || !fixed(2, &mo) || !Expect(text, &p, "-") ||
      !fixed(2, &d) || !Expect(text, &p, " ") || !fixed(2, &h) || !Expect(text, &p, ":") ||
      !fixed(2, &mi) || !Expect(text, &p, ":") || !fixed(2, &s) || p != text.size() ||
      !ValidTime(y, mo, d, h, mi, s))
    return std::nullopt;
  return LocalSeconds(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d),
                      static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s));
}

// Reads the time at the head of a log line, where numbers have no leading zeros, as in "2026-3-2
// 9:0:0 ". The blank after the seconds is required and does not become part of `*rest`. Without a
// valid stamp `*rest` is not touched, so it may be used only when a time is returned.
std::optional<std::int64_t> ParseStamp(std::string_view line, std::string_view* rest) {
  std::size_t p = 0;
  std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!ReadPlainNumber(line, &p, 4, &y) || !Expect(line, &p, "-") ||
      !ReadPlainNumber(line, &p, 2, &mo) || !Expect(line, &p, "-") ||
      !ReadPlainNumber(line, &p, 2, &d) || !Expect(line, &p, " ") ||
      !ReadPlainNumber(line, &p, 2, &h) || !Expect(line, &p, ":") ||
      !ReadPlainNumber(line, &p, 2, &mi) || !Expect(line, &p, ":") ||
      !ReadPlainNumber(line, &p, 2, &s) || !Expect(line, &p, " ") || !ValidTime(y, mo, d, h, mi, s))
    return std::nullopt;
  *rest = line.substr(p);
  return LocalSeconds(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d),
                      static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s));
}

// ---- sources ---------------------------------------------------------------------

bool ParseJournalLine(std::string_view line, JournalEntry* entry) {
  // Returns false, with `*entry` unchanged, when the line is not one whole JSON object or has no
  // usable MESSAGE. The other fields may be missing: looking them up in the map then yields an
  // empty string.
  JsonReader reader(line);
  std::map<std::string, std::string> strings;
  std::optional<std::string> message;
  if (!reader.TopObject(&strings, &message) || !reader.AtEnd() || !message) return false;
  *entry = JournalEntry{};
  entry->message = *message;
  entry->unit = strings["_SYSTEMD_UNIT"];
  entry->pid = strings["_PID"];
  const std::string& realtime = strings["__REALTIME_TIMESTAMP"];
  std::size_t p = 0;
  std::int64_t us = 0;
  // Eighteen digits always fit in 64 bits. A missing or malformed time does not spoil the entry;
  // it only keeps the value that a fresh JournalEntry has.
  if (!realtime.empty() && ReadNumber(realtime, &p, 18, &us) && p == realtime.size())
    entry->realtimeUs = us;
  return true;
}

bool IsRjlinkUnit(std::string_view unit) {
  constexpr std::string_view kSuffix = ".service";
  if (unit == "rjlink.service") return true;
  return StartsWith(unit, "rjlink@") && unit.size() > 7 + kSuffix.size() &&
         unit.substr(unit.size() - kSuffix.size()) == kSuffix;
}

// ---- judgement ---------------------------------------------------------------------

InstanceStatus JudgeInstance(std::string name, const std::vector<LogLine>& lines,
                             const JudgeOptions& options) {
  // Works in two steps. The loop goes once through the lines, opens runs and records the latest of
  // each thing seen; what follows derives restarts, state, loop, changes, silence and verdict from
  // that. The lines must be in order of time, since the loop stops at the first one later than
  // `options.now` and later lines overwrite what earlier ones recorded.
  InstanceStatus st;
  st.name = std::move(name);
  std::vector<RunInfo> runs;
  std::vector<ChipFigures> chips;
  // The chip number comes in a line before the one with the figures and waits here for it.
  std::string pendingChip;
  // While this is true `st.lastTables` is set, as both change together at a table request.
  // closeTransfer and the transfer branches rely on that when they dereference it.
  bool transferOpen = false;
  bool awaitingReportMessage = false;

  // Ends the open transfer, if there is one, with the first outcome when at least one subject or
  // permission was counted and with the second when none was. A second call in a row changes
  // nothing.
  auto closeTransfer = [&](TablesOutcome ifRecords, TablesOutcome ifNone) {
    if (!transferOpen) return;
    transferOpen = false;
    bool records = st.lastTables->subjects + st.lastTables->permissions > 0;
    st.lastTables->outcome = records ? ifRecords : ifNone;
  };
  // An event still waiting when the log has moved on will get no answer any more. An event already
  // stored or refused keeps its outcome.
  auto settleEvent = [&]() {
    if (st.lastEvent && st.lastEvent->outcome == EventOutcome::kPending)
      st.lastEvent->outcome = EventOutcome::kNoReply;
  };
  auto startRun = [&](const std::string& id) {
    // A run followed by another without a report of its own was cut off, and so was its open
    // transfer. For a run that ended with a report, the report branch below has already settled
    // both.
    if (!runs.empty() && !runs.back().report) {
      closeTransfer(TablesOutcome::kCutOff, TablesOutcome::kCutOff);
      settleEvent();
    }
    runs.push_back(RunInfo{id, {}, {}, false, {}});
    awaitingReportMessage = false;
  };

  for (const LogLine& line : lines) {
    std::string_view text = line.text;
    std::string_view rest;
    std::optional<std::int64_t> stamp = ParseStamp(text, &rest);
    // The time given by the source goes before the stamp in the text. Lines of a console log come
    // without the former, so there the stamp alone counts.
    std::optional<std::int64_t> t = line.time ? line.time : stamp;
    if (t && *t > options.now) break;  // written after the judgement
    // The first line opens a run whatever it says, so a log whose beginning is missing can still
    // be judged.
    if (runs.empty()) {
      startRun(line.run);
    } else if (!line.run.empty() && line.run != runs.back().id) {
      // Another process: a new run begins with its banner (the empty line
      // first). Without one it is not rjlink's main process (a child's
      // message) or a run already over: its line is no part of this run.
      if (!text.empty() && text != kLogBannerText) {
        ++st.ignoredLines;
        continue;
      }
      startRun(line.run);
    }
    // The line after a report's head is its message, whatever it looks like, so this must stand
    // before the tests for empty lines, banners and stamps. The head was stored with an empty
    // message, and both copies of the report are completed here.
    if (awaitingReportMessage) {
      awaitingReportMessage = false;
      runs.back().report->message = std::string(text);
      st.lastReport = runs.back().report;
      continue;
    }
    if (text.empty()) continue;  // the banner's empty line
    if (text == kLogBannerText) {
      // In a journal the empty line has just opened this run, which has no content yet, so the
      // banner joins it. In a console log no process number tells runs apart and the banner alone
      // does: a second one finds content and opens the next run.
      if (runs.back().hasContent) startRun(line.run);
      RunInfo& run = runs.back();
      run.hasContent = true;
      if (t) run.firstTime = run.lastTime = t;
      continue;
    }
    // Taken only now, because startRun may enlarge `runs` and move its elements, which would leave
    // an earlier reference dangling.
    RunInfo& run = runs.back();
    std::string kind;
    if (!stamp && ParseReportHead(text, &kind)) {
      // A table reply that does not parse ends the service at once, so a
      // conversion error right after a transfer's lines ended it; any other
      // report counts only when it came within the same second.
      const bool midTransfer =
          transferOpen && (kind == ErrorKindName(ErrorKind::kConvertError) ||
                           (t && run.lastTime && *t <= *run.lastTime + kSameMomentSeconds));
      // Without a time of its own the report gets that of the run's last line, the closest one
      // known.
      Report report{kind, "", t ? t : run.lastTime, midTransfer};
      // Must come before the general call below. That one then finds the transfer closed and does
      // nothing, whereas in the other order the outcome would read as a normal end.
      if (midTransfer) closeTransfer(TablesOutcome::kReport, TablesOutcome::kReport);
      closeTransfer(TablesOutcome::kTablesEnd, TablesOutcome::kNoRecords);
      settleEvent();
      run.report = report;
      run.hasContent = true;
      if (t) run.lastTime = t;
      st.lastReport = report;
      awaitingReportMessage = true;
      continue;
    }
    // Past this test `t` has a value, because `stamp` has one; the branches below depend on it
    // when they read `*t`.
    if (!stamp) {
      ++st.ignoredLines;
      continue;
    }
    // `transferLine` marks lines that keep a transfer open; every other recognised line closes it
    // further down. `terminalSpoke` marks lines that count as a sign of life from the terminal and
    // move `lastHeard`.
    bool transferLine = false;
    bool terminalSpoke = false;
    if (rest == kLogTableRequest) {
      closeTransfer(TablesOutcome::kTablesEnd, TablesOutcome::kNoRecords);
      settleEvent();
      // Starts as having no records, and closeTransfer corrects that once lines have been counted.
      // The request must also count as a transfer line, or the common step below would close the
      // transfer just opened.
      st.lastTables = LastTables{*t, 0, 0, TablesOutcome::kNoRecords};
      transferOpen = true;
      transferLine = terminalSpoke = true;
    } else if (StartsWith(rest, kLogSubjectTransfer) && transferOpen) {
      // Counted only within an open transfer. These lines do not move `lastHeard`, so silence is
      // measured from the request and not from its records.
      ++st.lastTables->subjects;
      transferLine = true;
    } else if (StartsWith(rest, kLogPermissionTransfer) && transferOpen) {
      ++st.lastTables->permissions;
      transferLine = true;
    } else if (StartsWith(rest, kLogEventReport)) {
      std::size_t p = kLogEventReport.size();
      std::int64_t index = 0;
      // Five digits would allow up to 99999, so the upper bound is tested apart. Leaving by
      // `continue` here, as for every ignored line, skips the common step below: the line closes
      // no transfer and changes no time of the run.
      if (!ReadPlainNumber(rest, &p, 5, &index) || p != rest.size() || index > kMaxEventIndex) {
        ++st.ignoredLines;
        continue;
      }
      settleEvent();
      st.lastEvent = LastEvent{*t, static_cast<int>(index), EventOutcome::kPending};
      terminalSpoke = true;
    } else if (rest == kLogEventStored || rest == kLogEventNotStored) {
      // An answer belongs to the one event still waiting. A second answer, or one whose event is
      // not in the log, is ignored and cannot change an outcome already settled.
      if (!st.lastEvent || st.lastEvent->outcome != EventOutcome::kPending) {
        ++st.ignoredLines;
        continue;
      }
      st.lastEvent->outcome =
          rest == kLogEventStored ? EventOutcome::kStored : EventOutcome::kRefused;
    } else if (StartsWith(rest, kLogChipReport) &&
               IsChipNumber(rest.substr(kLogChipReport.size()))) {
      // The terminal has gone on to its chip report, so an event still waiting before it was not
      // answered.
      settleEvent();
      pendingChip = std::string(rest.substr(kLogChipReport.size()));
      terminalSpoke = true;
    } else if (StartsWith(rest, kStatusQueue)) {
      ChipFigures chip;
      if (!ParseTerminalStatus(rest, &chip)) {
        ++st.ignoredLines;
        continue;
      }
      chip.time = *t;
      // Empty when no chip number came before the figures; FormatText then leaves the chip out. It
      // is cleared so that the number cannot pass to a later status line as well.
      chip.chip = pendingChip;
      pendingChip.clear();
      chips.push_back(chip);
      terminalSpoke = true;
    } else if (rest == kLogTableSync) {
      settleEvent();
      st.lastChange = *t;
    } else {
      ++st.ignoredLines;
      continue;
    }
    // A transfer has no closing line of its own: the first recognised line that is not part of it
    // shows that it is over. With records counted it ended normally, otherwise it brought none.
    if (!transferLine) closeTransfer(TablesOutcome::kTablesEnd, TablesOutcome::kNoRecords);
    if (terminalSpoke) st.lastHeard = *t;
    if (!run.firstTime) run.firstTime = t;
    run.lastTime = t;
    run.hasContent = true;
  }
  // A transfer still open at the end of the log: a failed one would have been
  // followed by its report within the same pass.
  closeTransfer(TablesOutcome::kTablesEnd, TablesOutcome::kNoRecords);
  // Only after a report is a waiting event settled here. While the last run goes on the answer may
  // still come, and the event is shown as awaited.
  if (!runs.empty() && runs.back().report) settleEvent();

  st.runs = static_cast<int>(runs.size());
  // Reached when there are no lines, or when the first line with a time is already later than the
  // judgement.
  if (runs.empty()) {
    st.verdict = Verdict::kUnknown;
    return st;
  }
  const std::int64_t windowStart = options.now - kWindowSeconds;

  // Restarts: runs that began after an earlier one, inside the window. A run
  // without any time of its own (a console log's start that failed at once)
  // takes the last time known before it.
  std::optional<std::int64_t> known;
  // The first run is never a restart, as nothing is known before it. A later run whose beginning
  // cannot be told at all is counted, so that a failing start without times does not go unseen.
  // `known` is updated last, because a run may borrow only from the runs before it.
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::optional<std::int64_t> begun = runs[i].firstTime ? runs[i].firstTime : known;
    if (i > 0 && (!begun || *begun >= windowStart)) ++st.restarts;
    if (runs[i].lastTime) known = runs[i].lastTime;
  }

  const RunInfo& last = runs.back();
  st.state = last.report ? State::kEnded : State::kRunning;
  st.since = last.firstTime;

  // A loop: the last runs ended with a report soon after they began. A
  // current run that has not yet lasted that long may be the next of them.
  auto isShort = [](const RunInfo& run) {
    // A run with no time at all ended before it wrote a single stamped line, so it counts as
    // short.
    if (!run.firstTime || !run.lastTime) return true;
    return *run.lastTime - *run.firstTime < kShortRunSeconds;
  };
  int i = static_cast<int>(runs.size()) - 1;
  if (!last.report) {
    // A current run that has lasted long enough proves that there is no loop: i drops to -2 and
    // the count below does not start. A younger one is merely passed over. With the runs long,
    // short, short and a young current one, i begins at 2 and two failures are counted before the
    // long run stops it.
    if (last.firstTime && options.now - *last.firstTime >= kShortRunSeconds) i = -1;
    --i;
  }
  int failures = 0;
  for (; i >= 0 && runs[i].report && isShort(runs[i]); --i) ++failures;
  st.loop = failures >= kLoopRuns;
  // Replaces either state, so an instance caught in a loop is reported as such even while its
  // latest run is still going.
  if (st.loop) st.state = State::kRestarting;

  // The chip report's figures: the last one against the last one before the
  // window (the value the window began with), else the first inside it.
  if (!chips.empty()) {
    st.lastChip = chips.back();
    const ChipFigures* base = &chips.front();
    // The chips are in order of time, so the last match is the newest one before the window. With
    // LostUD 3 before the window and then 4 and 6 inside it, the change is 3; without the first,
    // it is 2. A single report is its own base and gives 0.
    for (const ChipFigures& c : chips)
      if (c.time < windowStart) base = &c;
    st.lostChange = chips.back().lostUD - base->lostUD;
    st.queueChange = chips.back().queue - base->queue;
  }

  // Silence is judged only for a running instance, and a limit of 0 turns the check off.
  if (st.state == State::kRunning && options.silentAfterMinutes > 0) {
    std::optional<std::int64_t> heard = st.lastHeard;
    // What an earlier run heard says nothing about the present one, so the start of the current
    // run counts instead. Otherwise an instance restarted after a long pause would be called
    // silent at once.
    if (last.firstTime && (!heard || *heard < *last.firstTime)) heard = last.firstTime;
    if (heard) {
      // Stored back so that the time FormatText prints is the one the silence was measured from.
      // With a limit of 30 minutes, 1800 seconds are still accepted and 1801 are not.
      st.lastHeard = heard;
      st.silent = options.now - *heard > std::int64_t{options.silentAfterMinutes} * 60;
    }
  }

  // The order ranks the findings: an instance that is not running is critical whatever else was
  // found, and silence or newly lost events give a warning only while it runs.
  if (st.state != State::kRunning) {
    st.verdict = Verdict::kCritical;
  } else if (st.silent || st.lostChange > 0) {
    st.verdict = Verdict::kWarning;
  } else {
    st.verdict = Verdict::kOk;
  }
  return st;
}

// The higher enumerator counts as the worse one, so the order of Verdict matters here. Unknown is
// left out of the comparison: it never hides a real verdict, and it is the result only when no
// instance has another one or the list is empty.
Verdict OverallVerdict(const std::vector<InstanceStatus>& instances) {
  Verdict worst = Verdict::kUnknown;
  for (const InstanceStatus& s : instances) {
    if (s.verdict == Verdict::kUnknown) continue;
    if (worst == Verdict::kUnknown || static_cast<int>(s.verdict) > static_cast<int>(worst))
      worst = s.verdict;
  }
  return worst;
}

int ExitStatus(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return 0;
    case Verdict::kWarning:
      return 1;
    case Verdict::kCritical:
      return 2;
    case Verdict::kUnknown:
      // Named instead of covered by a default, so that compilers which check switches can point
      // out a verdict added later. Leads to status 3 below.
      break;
  }
  return 3;
}

// ---- the catalogue of reports -------------------------------------------------------

namespace {

// One row of the table that ReportAdvice searches from top to bottom. Numbered prefixes include
// the colon after the number, so "Communication error 2:" does not also match error 25. A general
// row of a kind must stay below its specific ones, or these are never reached.
struct Advice {
  ErrorKind kind;
  // The message without its final ".", exactly; or, when `prefix`, its
  // beginning ("" for every message of the kind).
  std::string_view message;
  bool prefix;
  std::string_view whatToDo;
  // During a table transfer, when that changes the cause.
  std::string_view midTransfer = {};
};

// The operator guide's "Error reports and what to do", in short. The first
// entry that matches counts, so specific messages come before general ones.
constexpr Advice kAdvice[] = {
    {ErrorKind::kConvertError, "", true,
     "a number in terminal.cfg is not valid: check lines 2 and 8 for a trailing blank or tab, a "
     "missing line, a decimal point",
     "the web application's table reply has a line in the wrong form (the last \"Prenos\" line "
     "shows its first field): fix its data or script; until then every table request ends rjlink "
     "again"},
    {ErrorKind::kInOutError, "File not found", false,
     "terminal.cfg vanished between rjlink's check and its opening: start again"},
    {ErrorKind::kInOutError, "I/O error 13", false,
     "permission denied: run as root; check that the working directory, terminal.cfg and /var/lock "
     "are readable and writable"},
    {ErrorKind::kInOutError, "I/O error 21", false,
     "terminal.cfg is a directory: remove it and write the file"},
    {ErrorKind::kInOutError, "I/O error 28", false, "the disk is full: free space"},
    {ErrorKind::kInOutError, "I/O error 39", false,
     "the lock file's path is a directory with files in it: remove it by hand"},
    {ErrorKind::kInOutError, "Disk full", false, "a write stopped short: free space"},
    {ErrorKind::kInOutError, "Read beyond end of file", false,
     "a file ended in the middle of a read: start again; check the disk"},
    {ErrorKind::kInOutError, "I/O error ", true,
     "the log could not be written (its reader went away) or another system error: look the "
     "number up with errno <n> (package moreutils)"},
    {ErrorKind::kSynaSerError, "Communication error 9991:", true,
     "another program (another rjlink, minicom) holds the port: stop it or correct the port "
     "number; never delete a lock file whose process runs"},
    {ErrorKind::kSynaSerError, "Communication error 9993:", true,
     "line 2 of terminal.cfg is 0: port numbers start at 1"},
    {ErrorKind::kSynaSerError, "Communication error 9997:", true,
     "the line announced input that could not be read: check the cable and the adapter"},
    {ErrorKind::kSynaSerError, "Communication error 2:", true,
     "no such device: the port number names no /dev/ttyS device"},
    {ErrorKind::kSynaSerError, "Communication error 13:", true,
     "permission denied on the device: run as root"},
    {ErrorKind::kSynaSerError, "Communication error 5:", true,
     "the device went away (a USB adapter unplugged) or the line hung up: reconnect; systemd "
     "restarts rjlink"},
    {ErrorKind::kSynaSerError, "Communication error 6:", true,
     "/dev/ttyS<n> has no serial port behind it: check the number (BIOS, dmesg | grep ttyS)"},
    {ErrorKind::kSynaSerError, "Communication error 16:", true,
     "the device is busy: another program has it open exclusively"},
    {ErrorKind::kSynaSerError, "Communication error 25:", true,
     "not a serial port (a pseudo-terminal without the simulator's modem-line shim)"},
    {ErrorKind::kSynaSerError, "", true,
     "a system call on the port failed with that error number: look it up with errno <n>"},
    {ErrorKind::kFCreateError, "", true,
     "get.tmp could not be created: the working directory is not writable, was removed, or the "
     "disk is full"},
    {ErrorKind::kWriteError, "", true,
     "writing a server reply to get.tmp stopped short: the disk is full"},
    {ErrorKind::kOutOfMemory, "", true,
     "no memory: terminal.cfg or a server reply holds a line without end, or a memory limit was "
     "reached; check the settings file and the web application's reply"},
    {ErrorKind::kControlC, "", true, "not a fault: stopped with Ctrl-C (SIGINT)"},
    {ErrorKind::kQuit, "", true, "not a fault: stopped with Ctrl-\\ (SIGQUIT)"},
};

}  // namespace

// Returns an empty string when no row matches, and FormatText then prints no advice. Both the kind
// and the message must fit; some kinds have no row for every message, so a known kind alone does
// not ensure advice.
std::string ReportAdvice(std::string_view kind, std::string_view message, bool midTransfer) {
  std::string_view bare = message;
  // The table holds messages without their final full stop, so one is taken off here: "File not
  // found." then equals "File not found".
  if (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
  for (const Advice& a : kAdvice) {
    if (kind != ErrorKindName(a.kind)) continue;
    if (a.prefix ? !StartsWith(bare, a.message) : bare != a.message) continue;
    // The special text for a transfer is used only where the row has one; other rows give their
    // usual advice in both cases.
    return std::string(midTransfer && !a.midTransfer.empty() ? a.midTransfer : a.whatToDo);
  }
  return {};
}

// ---- output -------------------------------------------------------------------------

const char* StateName(State state) {
  switch (state) {
    case State::kRunning:
      return "running";
    case State::kEnded:
      return "ended";
    case State::kRestarting:
      return "restarting";
  }
  // Reached only by a value that is none of the enumerators, for instance one made by a cast.
  return "?";
}

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk:
      return "ok";
    case Verdict::kWarning:
      return "warning";
    case Verdict::kCritical:
      return "critical";
    case Verdict::kUnknown:
      break;
  }
  return "unknown";
}

// Makes a text fit to stand between the quotes of a metrics label. Backslash, quote and line feed
// would break the line format and are escaped; other ASCII characters pass unchanged.
std::string EscapeLabelValue(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // A label value is UTF-8: a well-formed sequence goes through, any
      // other byte becomes the character of the same number, as in --json.
      const std::size_t length = rjtools::Utf8SequenceLength(text, i);
      if (length > 0) {
        out.append(text.substr(i, length));
        // One less than the length, because the loop's own step adds the last one.
        i += length - 1;
      } else {
        // Two bytes are enough for any single byte value from 0x80 up. A stray E9 becomes C3 A9,
        // the UTF-8 form of the character with that number.
        out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
        out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
      }
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// A missing time becomes a bare null, not a quoted one, so readers of the JSON can tell it from a
// text.
std::string JsonTime(const std::optional<std::int64_t>& t) {
  return t ? JsonString(FormatLocalSeconds(*t)) : "null";
}

const char* EventOutcomeText(EventOutcome o) {
  switch (o) {
    case EventOutcome::kPending:
      return "reply awaited";
    case EventOutcome::kStored:
      return "stored";
    case EventOutcome::kRefused:
      return "not stored (Error)";
    case EventOutcome::kNoReply:
      return "not stored (no reply)";
  }
  return "?";
}

const char* TablesOutcomeText(TablesOutcome o) {
  switch (o) {
    case TablesOutcome::kTablesEnd:
      return "TablesEnd";
    case TablesOutcome::kNoRecords:
      return "no records (reply of 30 bytes or less, or awaited)";
    case TablesOutcome::kReport:
      return "report mid-transfer";
    case TablesOutcome::kCutOff:
      return "cut off (the run ended without a report)";
  }
  return "?";
}

// Puts a plus before a rise: 3 gives "+3". Zero stays "0", and a negative number already brings
// its own sign.
std::string Signed(int n) {
  // Built step by step: g++ 12 at -O3 warns (-Wrestrict, falsely) on
  // "literal" + std::string.
  std::string text = n > 0 ? "+" : "";
  text += std::to_string(n);
  return text;
}

}  // namespace

std::string FormatText(const std::vector<InstanceStatus>& instances, int unreadableEntries) {
  // Prints a table with one row for each instance, then a block of details for each, and the
  // overall verdict last. The heading is the first row, so that it takes part in the width
  // computation like the others.
  std::vector<std::vector<std::string>> rows = {{"INSTANCE", "STATE", "SINCE", "RESTARTS",
                                                 "LAST EVENT", "LAST TABLES", "QUEUE", "LOSTUD",
                                                 "VERDICT"}};
  for (const InstanceStatus& s : instances) {
    std::string state = StateName(s.state);
    // A dash stands for whatever the log did not show, which keeps every row at the full number of
    // cells.
    std::string lastEvent = "-", lastTables = "-", queue = "-", lost = "-";
    if (s.lastEvent) lastEvent = FormatLocalSeconds(s.lastEvent->time);
    if (s.lastTables) lastTables = FormatLocalSeconds(s.lastTables->time);
    if (s.lastChip) {
      queue = std::to_string(s.lastChip->queue);
      lost = std::to_string(s.lastChip->lostUD) + " (" + Signed(s.lostChange) + ")";
    }
    rows.push_back({s.name, state, s.since ? FormatLocalSeconds(*s.since) : "-",
                    std::to_string(s.restarts) + (s.loop ? " loop" : ""), lastEvent, lastTables,
                    queue, lost, VerdictName(s.verdict)});
  }
  // Sized by the heading, so each row must have as many cells as that; a longer one would write
  // past the end of `widths`.
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  std::string out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string line;
    for (std::size_t c = 0; c < rows[r].size(); ++c) {
      line += rows[r][c];
      // Each cell is filled up to its column's width plus a gap of two: "ok" in a column of width
      // 8 gets 8 blanks. The last cell gets none, so lines do not end in blanks.
      if (c + 1 < rows[r].size()) line += std::string(widths[c] - rows[r][c].size() + 2, ' ');
    }
    out += line + "\n";
  }
  for (const InstanceStatus& s : instances) {
    out += "\n" + s.name + ":\n";
    if (s.verdict == Verdict::kUnknown) out += "  no line before the time of judgement\n";
    if (s.state == State::kRunning && s.since)
      out += "  running since " + FormatLocalSeconds(*s.since) + "\n";
    if (s.state != State::kRunning && s.lastReport) {
      out += "  " + std::string(s.state == State::kRestarting ? "restarting in a loop, " : "") +
             "ended with " + s.lastReport->kind + ": " + s.lastReport->message + "\n";
    } else if (s.state == State::kRestarting) {
      out += "  restarting in a loop\n";
    }
    out += "  runs " + std::to_string(s.runs) + ", restarts in the last 24 h " +
           std::to_string(s.restarts) + (s.loop ? " (a loop)" : "") + "\n";
    if (s.lastEvent)
      out += "  last event " + FormatLocalSeconds(s.lastEvent->time) + ", index " +
             std::to_string(s.lastEvent->index) + ", " + EventOutcomeText(s.lastEvent->outcome) +
             "\n";
    if (s.lastTables)
      out += "  last tables " + FormatLocalSeconds(s.lastTables->time) + ", " +
             std::to_string(s.lastTables->subjects) + " subjects, " +
             std::to_string(s.lastTables->permissions) + " permissions, " +
             TablesOutcomeText(s.lastTables->outcome) + "\n";
    if (s.lastChange) out += "  last change signal " + FormatLocalSeconds(*s.lastChange) + "\n";
    if (s.lastChip) {
      const ChipFigures& c = *s.lastChip;
      out += "  last chip report " + FormatLocalSeconds(c.time) +
             (c.chip.empty() ? "" : ", chip " + c.chip) + ": queue " + std::to_string(c.queue) +
             " (" + Signed(s.queueChange) + "), free " + std::to_string(c.free) + ", RAM " +
             std::to_string(c.ramKb) + " kB, NetErr " + std::to_string(c.netErr) + ", LostUD " +
             std::to_string(c.lostUD) + " (" + Signed(s.lostChange) + " in 24 h)" + "\n";
      // Only a rise is an alarm. An unchanged count, however high, tells of losses from before the
      // window.
      if (s.lostChange > 0)
        out += "  ALARM: the terminal lost " + std::to_string(s.lostChange) +
               " more event(s) in the last 24 h (LostUD rising)\n";
    }
    if (s.silent && s.lastHeard)
      out += "  SILENT: nothing from the terminal since " + FormatLocalSeconds(*s.lastHeard) + "\n";
    if (s.lastReport) {
      const Report& r = *s.lastReport;
      out += "  last report" + (r.time ? " " + FormatLocalSeconds(*r.time) : std::string()) + ": " +
             r.kind + ": " + r.message + (r.midTransfer ? " (during a table transfer)" : "") + "\n";
      std::string advice = ReportAdvice(r.kind, r.message, r.midTransfer);
      if (!advice.empty()) out += "    what to do: " + advice + "\n";
    }
    if (s.ignoredLines > 0)
      out +=
          "  " + std::to_string(s.ignoredLines) + " line(s) ignored: not lines of rjlink's log\n";
  }
  // Such lines could not be assigned to any instance, so they are reported once, after all the
  // blocks.
  if (unreadableEntries > 0)
    out += "\n" + std::to_string(unreadableEntries) +
           " journal line(s) ignored: not a journal entry\n";
  out += "\nverdict: " + std::string(VerdictName(OverallVerdict(instances))) + "\n";
  return out;
}

// Writes all instances on a single line, including those with an unknown verdict. Every object has
// the same keys; values that are not known are null instead of being left out, so a reader need
// not test whether a key exists.
std::string FormatJson(const std::vector<InstanceStatus>& instances) {
  std::string out = "{\"verdict\": ";
  out += JsonString(VerdictName(OverallVerdict(instances)));
  out += ", \"instances\": [";
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const InstanceStatus& s = instances[i];
    if (i > 0) out += ", ";
    out += "{\"name\": " + JsonString(s.name);
    out += ", \"state\": " + JsonString(StateName(s.state));
    out += ", \"restarts\": " + std::to_string(s.restarts);
    out += ", \"last_event\": " +
           JsonTime(s.lastEvent ? std::optional<std::int64_t>(s.lastEvent->time) : std::nullopt);
    out += ", \"last_tables\": " +
           JsonTime(s.lastTables ? std::optional<std::int64_t>(s.lastTables->time) : std::nullopt);
    out += ", \"queue\": " + (s.lastChip ? std::to_string(s.lastChip->queue) : "null");
    out += ", \"lost_events\": " + (s.lastChip ? std::to_string(s.lastChip->lostUD) : "null");
    out += ", \"last_report\": " + (s.lastReport ? JsonString(s.lastReport->message) : "null");
    out += ", \"verdict\": " + JsonString(VerdictName(s.verdict)) + "}";
  }
  return out + "]}\n";
}

std::string FormatMetrics(const std::vector<InstanceStatus>& instances,
                          std::int64_t (*toEpoch)(std::int64_t)) {
  struct Family {
    const char* name;
    const char* help;
    // Returns nothing when the instance has no such figure. It is a plain function pointer, so the
    // lambdas below can capture nothing and must take all they need from their argument.
    std::optional<std::int64_t> (*value)(const InstanceStatus&);
  };
  static const Family kFamilies[] = {
      {"rjlink_up", "1 while the rjlink instance runs; 0 when it has ended or restarts in a loop.",
       [](const InstanceStatus& s) -> std::optional<std::int64_t> {
         return s.state == State::kRunning ? 1 : 0;
       }},
      {"rjlink_restarts_total",
       "Starts of the instance after an earlier run, in the 24 hours before the judgement.",
       [](const InstanceStatus& s) -> std::optional<std::int64_t> { return s.restarts; }},
      {"rjlink_last_event_timestamp_seconds", "Time of the last event the terminal reported.",
       [](const InstanceStatus& s) -> std::optional<std::int64_t> {
         if (!s.lastEvent) return std::nullopt;
         return s.lastEvent->time;
       }},
      {"rjlink_last_tables_timestamp_seconds", "Time of the last table request of the terminal.",
       [](const InstanceStatus& s) -> std::optional<std::int64_t> {
         if (!s.lastTables) return std::nullopt;
         return s.lastTables->time;
       }},
      {"rjlink_terminal_queue", "Events waiting in the terminal (Fronta) at its last chip report.",
       [](const InstanceStatus& s) -> std::optional<std::int64_t> {
         if (!s.lastChip) return std::nullopt;
         return s.lastChip->queue;
       }},
      {"rjlink_terminal_lost_events",
       "The terminal's lost-event count (LostUD) at its last chip report.",
       [](const InstanceStatus& s) -> std::optional<std::int64_t> {
         if (!s.lastChip) return std::nullopt;
         return s.lastChip->lostUD;
       }},
  };
  std::string out;
  for (const Family& f : kFamilies) {
    // The name decides the conversion: values of families with "_timestamp_" in their name are
    // local seconds and go through `toEpoch`. A new family that holds a time must be named
    // accordingly, or its value is printed unconverted.
    const bool isTime = std::string_view(f.name).find("_timestamp_") != std::string_view::npos;
    out += std::string("# HELP ") + f.name + " " + f.help + "\n";
    // A gauge suits the restarts too: they are counted within a moving window, so their number can
    // fall again.
    out += std::string("# TYPE ") + f.name + " gauge\n";
    // The instances are the inner loop, because the text format wants all samples of one family
    // together below its heading.
    for (const InstanceStatus& s : instances) {
      // Without a judgement there is nothing to report, and a sample would claim a state that no
      // line supports. An instance without the figure is likewise left out instead of shown as 0.
      if (s.verdict == Verdict::kUnknown) continue;
      std::optional<std::int64_t> v = f.value(s);
      if (!v) continue;
      std::int64_t value = isTime ? toEpoch(*v) : *v;
      out += std::string(f.name) + "{instance=\"" + EscapeLabelValue(s.name) + "\"} " +
             std::to_string(value) + "\n";
    }
  }
  return out;
}

}  // namespace rjlink::status
