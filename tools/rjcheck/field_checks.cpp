/*
 * Reads each field of a table line a second time, the plain way, and appends a Warning where the
 * frame decodes to something else. SubjectWarnings and PermissionWarnings first take all five
 * fields from a FieldCutter, four with Next and the fifth with Last, then run the checks;
 * CheckCuts needs that order, as it reads flags those calls set. A field that does not convert
 * gets no warning from the byte, index and permission checks; FirstFailingField is what names it.
 * DisplayTextWarnings stands apart: it folds the text itself and needs no frame from the caller.
 */
#include "field_checks.h"

#include <cstdio>

#include "common/parse_integer.h"
#include "frame_decode.h"
#include "plain_number.h"
#include "reply_text.h"
#include "server/reply_handlers.h"
#include "terminal/encodings.h"
#include "text.h"

namespace rjcheck {

using rjlink::FrameBuffer;

namespace {

constexpr std::size_t kChipDigits = 12;
constexpr int kMinutesPerHour = 60;
// Also stands for the minutes once the cap applies: a capped balance reads 99:99, not 99:59.
constexpr int kCappedHours = 99;
constexpr std::uint64_t kMax16 = 0xFFFF;

std::string HoursMinutes(int hours, int minutes) {
  char text[32];
  std::snprintf(text, sizeof text, "%d:%02d", hours, minutes);
  return text;
}

// Two is the least width, not the most: a byte of 251 prints as "251", which keeps a wrapped value
// visible in the message.
std::string TwoDigits(int a, int b) {
  char text[32];
  std::snprintf(text, sizeof text, "%02d %02d", a, b);
  return text;
}

// A number field that fills one frame byte: a value the byte does not hold.
void CheckByteField(std::vector<Warning>& out, int line, const char* what, const std::string& field,
                    std::uint8_t got) {
  std::optional<std::int32_t> value = rjlink::TryParseInteger(field);
  // Compared as a full 32-bit number, so a value the byte wrapped is caught: "256" arrives as 0.
  // Text that does not convert is passed over here.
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
  // Has to come first and return: the padding further down subtracts the length from four and
  // would wrap around for a longer field. Blanks count, so " 1234" is too long and only " 123" is
  // used.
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
  // A sign makes the pairs differ from the number: "-5" is filled to "00-5", read as "00" and
  // "-5", and the second byte becomes 251.
  if (!allDigits) {
    if (digits.empty()) return;  // "0000", as the reply form allows
    out.push_back(
        {line, "digits-not-plain",
         "field 3 " + Quoted(digits) + " is not plain digits: the terminal gets digits " + got});
    return;
  }
  // At most four digits are left here, so the count cannot go below zero and both pairs are plain
  // digits that stoi takes without throwing. "7" becomes "0007", meant as 00 07.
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
  // Returns before the comparison below, because a wrapped value has no meant form to compare
  // with: 65600 keeps 64 of its minutes and shows 1:04. It also keeps the cast to int in range.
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
  // Compared as shown text and not as numbers, so that minus zero counts: " -0" means -0:00 but
  // shows 0:00. The mismatch goes before the cap, so " -6000", which is capped as well, gets the
  // sign warning alone.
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

}  // namespace

// Finds a cut by comparing lengths: `kept` is what should remain after the bar, and a shorter
// rest_ means NextField dropped characters. With 201 characters after "2|", before is 203, bar is
// 1 and kept is 201, while 200 remain. With no bar left, a rest of unchanged length counts as
// whole. The flag is not cleared again, so one cut anywhere marks the line.
std::string FieldCutter::Next() {
  std::size_t before = rest_.size();
  std::size_t bar = rest_.find('|');
  std::string field = rjlink::NextField(rest_);
  std::size_t kept = bar == std::string::npos ? before : before - bar - 1;
  if (kept > rest_.size()) cut_ = true;
  return field;
}

// Leaves rest_ as it is, so it belongs after the four Next calls; called earlier it would return
// the later fields and their bars as well.
std::string FieldCutter::Last() {
  if (rest_.size() > kLastFieldLimit) lastCut_ = true;
  return rest_.substr(0, kLastFieldLimit);
}

// `frame` has to be the record made from this same `text`, or the differences found mean nothing.
// The warnings come out in a fixed order, which the tests compare by position.
void SubjectWarnings(const std::string& text, const FrameBuffer& frame, int line,
                     std::vector<Warning>& out) {
  FieldCutter fields(text);
  std::string index = fields.Next();
  std::string chip = fields.Next();
  std::string digits = fields.Next();
  std::string number = fields.Next();
  std::string minutes = fields.Last();

  std::optional<std::int32_t> indexValue = rjlink::TryParseInteger(index);
  // The index goes into a 16-bit word, so 65536 arrives as 0 and -1 as 65535.
  if (indexValue && (*indexValue < 0 || *indexValue > static_cast<std::int32_t>(kMax16))) {
    out.push_back({line, "index-16-bits",
                   "index " + Quoted(index) + " is outside 16 bits: the terminal gets " +

                       std::to_string(frame.Word(2))});
  }

  rjtools::Subject subject = rjtools::DecodeSubject(frame);
  std::string chipSent = rjtools::ChipHex(subject.chip);
  bool nonHex = false;
  // Looks at the first twelve characters only, since later ones do not reach the terminal; the
  // length check below reports those.
  for (std::size_t i = 0; i < chip.size() && i < kChipDigits; ++i) nonHex |= !IsHexDigit(chip[i]);
  if (nonHex) {
    out.push_back({line, "chip-not-hex",
                   "chip " + Quoted(chip) +
                       " holds characters that are not hexadecimal digits (read as 0): "
                       "the terminal gets " +
                       chipSent});
  }
  // Not an alternative to the check above: a short chip with a wrong letter gets both warnings.
  // Eleven digits "ABCDEF01234" arrive as ABCDEF012304, the lone last 4 read as 04.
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
  // Each time takes two bytes, hours then minutes: from is at 4 and 5, to at 6 and 7. The step at
  // the end of the loop must run whether or not there was a warning.
  int byte = 4;
  for (const std::string& minutes : {from, to}) {
    std::optional<std::int32_t> value = rjlink::TryParseInteger(minutes);
    int hours = frame[byte];
    int rest = frame[byte + 1];
    // Put back together into minutes, so a wrapped hour byte shows up: 15360 is 256 hours, one
    // more than the byte holds, and arrives as 0:00.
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

// Takes fields from the caller's cutter, which must still be at the start of the line. It stops at
// the first failure, so the cutter's flags then tell only of cuts up to that field.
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
  // Only the first two pairs are tried, so characters after the fourth cannot fail. The padding
  // above makes sure that position 2 exists. `text` gets the pair and `raw` the field before
  // padding.
  for (std::size_t at : {std::size_t{0}, std::size_t{2}}) {
    std::string pair = digits.substr(at, 2);
    if (fails(pair)) return FieldFailure{3, pair, raw};
  }
  std::string number = fields.Next();
  if (fails(number)) return FieldFailure{4, number, number};
  raw = fields.Last();
  std::string minutes = raw;
  // Only one minus, and only in front, is taken off before the conversion; `raw` still holds it
  // for the report.
  if (!minutes.empty() && minutes[0] == '-') minutes.erase(0, 1);
  if (fails(minutes)) return FieldFailure{kFieldsPerLine, minutes, raw};
  return std::nullopt;
}

void DisplayTextWarnings(const std::string& text, int line, std::vector<Warning>& out) {
  FrameBuffer folded;
  rjlink::FoldDisplayText(text, folded);
  std::string shown;
  // Bytes 2 to 16 are the fifteen characters of the display; the blanks at the end are dropped so
  // the message quotes only the text.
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
  // Folds one character at a time, so that the warning names the byte as the reply held it and not
  // what the fold made of it. Characters beyond the display are left out, as they are not shown at
  // all.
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

}  // namespace rjcheck
