// Text from outside (a field of a server's reply, a message that quotes one)
// made safe to show on an operator's terminal: the console log, the report on
// standard error, and the companion tools' output all use this one rule.
//
// The rule. Written as "\xHH" (two upper-case hexadecimal digits):
//   - the C0 controls, bytes 0x00-0x1F (ESC, NUL, CR, LF, ...), and DEL 0x7F;
//   - the C1 controls in both of their forms: as UTF-8 (C2 80 to C2 9F, each
//     of the two bytes escaped; C2 9B is the CSI a UTF-8 terminal obeys), and
//     as raw bytes 0x80-0x9F (0x9B is the CSI of an 8-bit terminal);
//   - every other byte of 0x80 and above that is not part of a well-formed
//     UTF-8 sequence of two to four bytes (no overlong form, no surrogate, at
//     most U+10FFFF), and the byte-order mark EF BB BF, which shows as nothing.
// A backslash is written "\\", so an escape can never be mistaken for text.
// Everything else is kept: printable ASCII and well-formed UTF-8 (Czech
// letters in UTF-8, "č" C4 8D, "ř" C5 99, stay as they are).
//
// Windows-1250 text, which is what the server's texts are: its letters of
// 0xA0 and above stand alone, outside any UTF-8 sequence, and are written
// "\xHH" like any such byte (Novák, 4E 6F 76 E1 6B, shows as "Nov\xE1k");
// so are its letters and marks of 0x80-0x9F (Š 8A, š 9A, Ž 8E, ž 9E, „ 84),
// which are C1 controls to a terminal in an 8-bit mode. The log is read on
// UTF-8 terminals and through the journal, where such bytes show as
// replacement marks anyway; the escape at least names them. The texts the
// log and the report carry from a reply are its numeric fields, which are
// plain ASCII when they are what they should be.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rjlink {

// The length of the well-formed UTF-8 sequence of two to four bytes at
// text[i] (no overlong form, no surrogate, at most U+10FFFF), or 0. `i` must
// be within `text`. Pure.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

// `text` by the rule above. Pure.
std::string PrintableText(std::string_view text);

// The same into `out`, without allocating (for the report with which the
// service ends, which also serves after a failed allocation): writes whole
// escapes only, as many as fit in `capacity` bytes, and returns the count
// written. `*complete` (when not null) tells whether all of `text` fit.
std::size_t PrintableTextInto(std::string_view text, char* out, std::size_t capacity,
                              bool* complete = nullptr);

}  // namespace rjlink
