// A reply's text as rjcheck reads and quotes it: lines escaped and shortened
// for a report, and the marks of what a PHP script sends besides its data
// (a UTF-8 byte-order mark, PHP's messages, HTML, blanks).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rjcheck {

// A UTF-8 byte-order mark, as an editor saves it at the start of a PHP file;
// PHP sends it before anything the file prints.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// A quoted line is cut to this many bytes (before escaping) in a report.
constexpr std::size_t kQuoteBytes = 60;

// `text` escaped (rjtools::Printable) between double quotes.
std::string Quoted(std::string_view text);
// A line for a report: escaped, at most kQuoteBytes of it, "..." where cut.
std::string ShortLine(std::string_view line);
// ShortLine between double quotes.
std::string QuotedLine(std::string_view line);

// ASCII letters in lower case; every other byte kept.
std::string Lower(std::string text);
// A blank or a tab.
bool IsBlank(char c);
// True when `line` is empty or holds blanks and tabs only.
bool IsBlankLine(std::string_view line);

// True when `line` holds an HTML tag: "<" and a letter, "/" or "!".
bool HasHtmlTag(std::string_view line);
// True for a line of PHP's error display: "<b>Warning</b>:  ..." in its HTML
// form, "Warning: ..." (or "PHP Warning: ...") in its plain form.
bool IsPhpMessage(std::string_view line);

// `line` with a leading byte-order mark, blanks and tabs and HTML tags taken
// away: the text a header or "tabsync" line was probably meant to be.
struct Stripped {
  std::string text;
  bool bom = false;
  bool blanks = false;
  bool html = false;
};
// Blanks at the end are taken away too when `trailingToo`.
Stripped StripNoise(std::string_view line, bool trailingToo);
// Why a stripped line is not the header or "tabsync" it was meant to be:
// "a UTF-8 byte-order mark before it, blanks around it, HTML around it,
// another case", the parts that apply.
std::string NoiseReasons(const Stripped& s, bool otherCase);

// True when `text` holds a well-formed UTF-8 sequence of two bytes or more.
bool LooksLikeUtf8(std::string_view text);

}  // namespace rjcheck
