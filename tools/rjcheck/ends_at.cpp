#include "ends_at.h"

#include <algorithm>

#include "common/printable_text.h"
#include "field_checks.h"
#include "plain_number.h"
#include "reply_text.h"

namespace rjcheck {

namespace {

constexpr std::size_t kSeparatorDashes = 7;
// A PHP message is looked for on the failing line and this many after it
// (PHP's HTML form puts "<br />" on a line of its own before the message).
constexpr std::size_t kPhpMessageReach = 2;

// The first line at or up to kPhpMessageReach after `index` that is a PHP
// message; 0 when none is.
int NearPhpMessage(const std::vector<std::string>& lines, std::size_t index) {
  for (std::size_t k = index; k < lines.size() && k <= index + kPhpMessageReach; ++k) {
    if (IsPhpMessage(lines[k])) return static_cast<int>(k) + 1;
  }
  return 0;
}

bool HasLetter(std::string_view line) {
  for (char c : line) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

// More hexadecimal digits than field 3's four, and nothing else: a chip
// number where the four digits belong.
bool LooksLikeChip(std::string_view field) {
  if (field.size() <= kDigitsField3) return false;
  for (char c : field) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

}  // namespace

EndsAt FindEnd(const std::vector<std::string>& lines, int lineNumber, bool permission,
               const std::string& report) {
  EndsAt at;
  at.line = lineNumber;
  const std::size_t index = static_cast<std::size_t>(lineNumber - 1);
  const std::string& line = lines[index];
  at.text = ShortLine(line);
  FieldCutter fields(line);
  std::optional<FieldFailure> failure = FirstFailingField(permission, fields);
  // The handler's report names the text it failed on (shown as the service
  // shows it: PrintableText); trust the field only when the two agree.
  std::string text;
  std::string raw;
  // Built by appending: g++ 12's -Wrestrict misjudges "'" + std::string&&
  // under -O3 (a false alarm that fails the Release build).
  std::string expected = "'";
  if (failure) {
    expected += rjlink::PrintableText(failure->text);
    expected += "' is not a valid integer value";
  }
  if (failure && report.find(expected) != std::string::npos) {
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
                         : "a blank line: before the separator every line is an employee line. "
                           "PHP sends everything outside \"<?php ... ?>\" as it stands: a line "
                           "break after the closing \"?>\" of qzsync.php or of a file it "
                           "includes makes such a line; end PHP files without \"?>\"";
  } else if (onlyDashes && line.size() < kSeparatorDashes) {
    at.cause = "short-separator";
    at.hint =
        "the separator line starts with seven dashes, this one has " + std::to_string(line.size());
  } else if (fields.Cut()) {
    at.cause = "line-cut";
    at.hint = "only " + std::to_string(kRestLimit) +
              " characters after a \"|\" are kept: the fields after them were cut off";
  } else if (bars == 0 && HasLetter(line)) {
    at.cause = "outside-php";
    at.hint =
        "text without any \"|\": PHP sends everything outside \"<?php ... ?>\" in qzsync.php "
        "and the files it includes as it stands, so text there lands in the reply; keep only "
        "table lines in the output";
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
  } else if (at.field == 3 && !permission && LooksLikeChip(raw)) {
    at.cause = "columns-swapped";
    at.hint = "field 3 (four digits) holds " + Quoted(raw) + ", " + std::to_string(raw.size()) +
              " hexadecimal digits like a chip number: are the columns in the wrong order? An "
              "employee line is index|chip|four digits|number|signed minutes";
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

}  // namespace rjcheck
