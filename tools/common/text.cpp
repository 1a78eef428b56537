#include "text.h"

namespace rjtools {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
// U+0080-U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
constexpr unsigned char kC1Lead = 0xC2;
constexpr unsigned char kC1LastTrail = 0x9F;
// U+FEFF, the byte-order mark (a zero-width no-break space): shows as nothing.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

void AppendHexEscape(unsigned char byte, std::string* out) {
  static const char kDigits[] = "0123456789ABCDEF";
  out->append("\\x");
  out->push_back(kDigits[byte >> 4]);
  out->push_back(kDigits[byte & 0xF]);
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  std::size_t follow = (c >= 0xC2 && c <= 0xDF)   ? 1
                       : (c >= 0xE0 && c <= 0xEF) ? 2
                       : (c >= 0xF0 && c <= 0xF4) ? 3
                                                  : 0;
  if (follow == 0 || i + follow >= text.size()) return 0;
  for (std::size_t k = 1; k <= follow; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  auto second = static_cast<unsigned char>(text[i + 1]);
  if (c == 0xE0 && second < 0xA0) return 0;   // overlong
  if (c == 0xED && second >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && second < 0x90) return 0;   // overlong
  if (c == 0xF4 && second >= 0x90) return 0;  // beyond U+10FFFF
  return follow + 1;
}

std::string AsUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      out.push_back(text[i]);
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text, i);
    if (length > 0) {
      out.append(text.substr(i, length));
      i += length - 1;
    } else {
      out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return out;
}

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\\') {
      out.append("\\\\");
    } else if (byte < kFirstPrintable || byte == kDelete) {
      AppendHexEscape(byte, &out);
    } else if (byte < 0x80) {
      out.push_back(text[i]);
    } else {
      const std::size_t length = Utf8SequenceLength(text, i);
      const bool c1 =
          length == 2 && byte == kC1Lead && static_cast<unsigned char>(text[i + 1]) <= kC1LastTrail;
      const bool bom = length == kBom.size() && text.substr(i, length) == kBom;
      if (length == 0 || c1 || bom) {
        AppendHexEscape(byte, &out);
      } else {
        out.append(text.substr(i, length));
        i += length - 1;
      }
    }
  }
  return out;
}

}  // namespace rjtools
