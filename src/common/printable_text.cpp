/*
 * Rewrites text piece by piece so that control bytes and malformed UTF-8 come out as visible
 * escapes. Walk alone decides what is kept and what is escaped, and asks Utf8SequenceLength about
 * bytes above 0x7F. PrintableText and PrintableTextInto differ only in the callback that receives
 * the pieces, one appending to a string and the other filling a fixed buffer, so both give the
 * same form.
 */
#include "common/printable_text.h"

#include <cstring>

namespace rjlink {

namespace {

constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;
// U+0080-U+009F, the C1 controls, are C2 80 to C2 9F in UTF-8.
constexpr unsigned char kC1Lead = 0xC2;
constexpr unsigned char kC1LastTrail = 0x9F;
// U+FEFF, the byte-order mark (a zero-width no-break space): shows as nothing.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::size_t kEscapeBytes = 4;  // "\xHH"

// Walks `text` by the rule and hands each piece to `put`: either bytes kept
// as they are, or one escape. `put` returns false to stop.
template <typename Put>
bool Walk(std::string_view text, Put put) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    std::size_t keep = 0;
    if (byte == '\\') {
      if (!put(std::string_view("\\\\"))) return false;
      continue;
    }
    if (byte >= kFirstPrintable && byte < kDelete) {
      keep = 1;
    } else if (byte > kDelete) {
      // C2 9B is well-formed with length 2, but its second byte is at most 9F, so keep stays 0 and
      // C2 is escaped alone. The next turn finds 9B, which cannot start a sequence, and escapes it
      // too.
      const std::size_t length = Utf8SequenceLength(text, i);
      const bool c1 =
          length == 2 && byte == kC1Lead && static_cast<unsigned char>(text[i + 1]) <= kC1LastTrail;
      const bool bom = length == kBom.size() && text.substr(i, length) == kBom;
      if (length > 0 && !c1 && !bom) keep = length;
    }
    if (keep > 0) {
      if (!put(text.substr(i, keep))) return false;
      // The loop's own ++i makes the last step: for C4 8D, keep is 2 and i moves by one here and
      // one there.
      i += keep - 1;
      continue;
    }
    const char escape[kEscapeBytes] = {'\\', 'x', kDigits[byte >> 4], kDigits[byte & 0xF]};
    if (!put(std::string_view(escape, kEscapeBytes))) return false;
  }
  return true;
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  auto c = static_cast<unsigned char>(text[i]);
  std::size_t follow = (c >= 0xC2 && c <= 0xDF)   ? 1
                       : (c >= 0xE0 && c <= 0xEF) ? 2
                       : (c >= 0xF0 && c <= 0xF4) ? 3
                                                  : 0;
  // A sequence cut off by the end of the text counts as malformed; this check also keeps the reads
  // below within bounds.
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

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Walk(text, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

std::size_t PrintableTextInto(std::string_view text, char* out, std::size_t capacity,
                              bool* complete) {
  std::size_t used = 0;
  const bool all = Walk(text, [&](std::string_view piece) {
    // used never exceeds capacity, so the subtraction cannot wrap. The first piece that does not
    // fit ends the walk, even if a later one would, so out holds an unbroken beginning.
    if (piece.size() > capacity - used) return false;
    std::memcpy(out + used, piece.data(), piece.size());
    used += piece.size();
    return true;
  });
  if (complete) *complete = all;
  return used;
}

}  // namespace rjlink
