#include "reply_text.h"

#include <vector>

#include "frame_decode.h"
#include "text.h"

namespace rjcheck {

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

// True when `text` holds a well-formed UTF-8 sequence of two bytes or more.
bool LooksLikeUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (rjtools::Utf8SequenceLength(text, i) > 0) return true;
  }
  return false;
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

}  // namespace rjcheck
