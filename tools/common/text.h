// Text from outside (the server, the terminal, a file name) made safe to show:
// as UTF-8 for machine-readable output, and with every control byte written
// out for a person's terminal. Pure functions; no allocation failure is
// caught here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rjtools {

// The length of the well-formed UTF-8 sequence of two to four bytes at
// text[i] (no overlong form, no surrogate, at most U+10FFFF), or 0. `i` must
// be within `text`.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

// `text` as UTF-8: well-formed sequences kept, every other byte of 0x80 and
// above (a Windows-1250 letter, a cut sequence) taken as the character of the
// same number (U+0080-U+00FF). ASCII, control bytes included, is unchanged.
std::string AsUtf8(std::string_view text);

// `text` for a person's terminal: nothing in it can move the cursor, change
// colours or be taken by the terminal as a command. Written as "\xHH" (two
// upper-case hexadecimal digits): bytes below 0x20, DEL (0x7F), bytes of 0x80
// and above that are not part of a well-formed UTF-8 sequence, the C1
// control characters U+0080-U+009F written in UTF-8 (each of their two
// bytes), and the byte-order mark U+FEFF, which shows as nothing (each of EF
// BB BF). A backslash is written "\\", so the escapes cannot be mistaken for
// text. Everything else, well-formed UTF-8 included, is unchanged.
std::string PrintableText(std::string_view text);

}  // namespace rjtools
