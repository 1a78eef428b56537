// The service's one strict text-to-integer conversion, used for the settings
// file and the numeric fields of table replies.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace rjlink {

// Converts the whole text: leading blanks (0x20 only), then "+"/"-" and decimal
// digits, or one of "$", "x", "X", "0x", "0X" and at most eight significant
// hexadecimal digits (taken as 32 bits, so "$FFFFFFFF" is -1), or plain decimal
// digits. A NUL byte ends the text. Decimal values must fit in 32 bits signed.
// Returns nothing for any other text. Pure; safe on any bytes.
std::optional<std::int32_t> TryParseInteger(std::string_view text);

// As TryParseInteger, but throws EConvertError
// "'<text>' is not a valid integer value" when the text is not valid.
std::int32_t ParseInteger(std::string_view text);

}  // namespace rjlink
