/*
 * Runs JsonString over a table of inputs and exact outputs, from plain text to malformed UTF-8.
 */
#include "json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rjtools {
namespace {

TEST(JsonTextTest, StringsAreEscapedAndInvalidBytesWrittenAsCodes) {
  struct Row {
    std::string in;
    std::string out;
  };
  // Inputs holding a zero byte need an explicit length, or the string would end there. In
  // "\xE8\x61" the letter a is written as a code because a hexadecimal escape would otherwise
  // swallow it as a further digit.
  for (const Row& r : std::vector<Row>{
           {"plain", "\"plain\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
           {std::string("\0\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001F\\u007F\""},
           {"V\xC3\xADtejte", "\"V\xC3\xADtejte\""},       // UTF-8 kept
           {"\xE8\x61", "\"\\u00E8a\""},                   // Windows-1250 byte
           {"\xC3", "\"\\u00C3\""},                        // cut sequence at the end
           {"\xC0\xAF", "\"\\u00C0\\u00AF\""},             // overlong
           {"\xED\xA0\x80", "\"\\u00ED\\u00A0\\u0080\""},  // surrogate
           {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},   // four bytes kept
           {std::string("a\"b\\c\nd\x01\x9a\x7f", 10),
            "\"a\\\"b\\\\c\\nd\\u0001\\u009A\\u007F\""},  // a lone continuation byte
       }) {
    EXPECT_EQ(JsonString(r.in), r.out) << r.out;
  }
}

}  // namespace
}  // namespace rjtools
