// ParseInteger over arbitrary text: the conversion error is the only allowed
// failure, TryParseInteger agrees with it, and every plain decimal text is
// read as strtoll reads it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/parse_integer.h"
#include "fuzz_support.h"

using namespace rjlink;
using rjlink::fuzz::Check;

namespace {

// Whether the text (up to a NUL) is leading blanks, an optional sign and 1-30
// decimal digits.
bool IsPlainDecimal(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string_view::npos) return false;
  std::string_view digits = text.substr(i);
  if (digits[0] == '-' || digits[0] == '+') digits.remove_prefix(1);
  return !digits.empty() && digits.size() <= 30 &&
         digits.find_first_not_of("0123456789") == std::string_view::npos;
}

// Its value by strtoll, when it fits in 32 bits signed.
std::optional<std::int32_t> StrtollValue(std::string_view text) {
  std::string copy(text.substr(0, text.find('\0')));
  errno = 0;
  long long value = std::strtoll(copy.c_str(), nullptr, 10);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::Bytes(data, size);
  std::optional<std::int32_t> tried = TryParseInteger(text);
  try {
    std::int32_t value = ParseInteger(text);
    Check(tried.has_value() && *tried == value, "ParseInteger and TryParseInteger disagree");
  } catch (const ServiceError& e) {
    Check(e.Kind() == ErrorKind::kConvertError, "ParseInteger failed with another error kind");
    Check(!tried.has_value(), "ParseInteger threw where TryParseInteger gave a value");
    // The message holds the whole text; what() shows it up to a NUL.
    std::string message = "'" + std::string(text) + "' is not a valid integer value";
    message.resize(std::min(message.size(), message.find('\0')));
    Check(e.what() == message, "wrong conversion error message");
  }

  // Plain decimal text (the common case in settings and tables) against strtoll.
  if (IsPlainDecimal(text))
    Check(tried == StrtollValue(text), "a decimal text read unlike strtoll");
  return 0;
}
