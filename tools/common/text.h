// Text from outside (the server, the terminal, a file name) made safe to show:
// as UTF-8 for machine-readable output, and with every control byte written
// out for a person's terminal. Pure functions; no allocation failure is
// caught here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/printable_text.h"

namespace rjtools {

// The service's own rule for text from outside (src/common/printable_text.h):
// Utf8SequenceLength and PrintableText are the one copy, shared with the
// console log and the report on standard error.
using rjlink::PrintableText;
using rjlink::Utf8SequenceLength;

// `text` as UTF-8: well-formed sequences kept, every other byte of 0x80 and
// above (a Windows-1250 letter, a cut sequence) taken as the character of the
// same number (U+0080-U+00FF). ASCII, control bytes included, is unchanged.
std::string AsUtf8(std::string_view text);

}  // namespace rjtools
