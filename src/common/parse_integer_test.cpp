/*
 * Runs a table of texts through both conversions and checks that they agree: where TryParseInteger
 * gives a value, ParseInteger must return the same one, and where it gives nothing, ParseInteger
 * must throw. Each row pairs a text with its expected value or kRejected, so covering another form
 * takes only another row. A separate test pins down the kind and the wording of the error.
 */
#include "common/parse_integer.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "common/errors.h"

namespace rjlink {
namespace {

struct ParseCase {
  std::string text;
  std::optional<std::int32_t> expected;  // nothing: the text is rejected
};

// gtest prints the parameter of a failed case through this operator; NUL and tab are spelled out
// so that they can be seen in the report.
std::ostream& operator<<(std::ostream& os, const ParseCase& c) {
  os << "text \"";
  for (char ch : c.text) {
    if (ch == '\0')
      os << "\\0";
    else if (ch == '\t')
      os << "\\t";
    else
      os << ch;
  }
  return os << "\"";
}

class ParseIntegerTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseIntegerTable, ConvertsOrRejects) {
  const ParseCase& c = GetParam();
  EXPECT_EQ(TryParseInteger(c.text), c.expected);
  if (c.expected) {
    EXPECT_EQ(ParseInteger(c.text), *c.expected);
  } else {
    EXPECT_THROW(ParseInteger(c.text), ServiceError);
  }
}

const std::optional<std::int32_t> kRejected;

// The decimal bounds come in pairs, the last value that passes and the first that does not. The
// NUL row gives its length of 5, since a string built from the bare literal would stop at the NUL
// and the parser would never see the bytes behind it.
INSTANTIATE_TEST_SUITE_P(AllForms, ParseIntegerTable,
                         ::testing::Values(
                             // Leading blanks, sign, leading zeros.
                             ParseCase{" 3", 3}, ParseCase{"+3", 3}, ParseCase{"03", 3},
                             ParseCase{"0", 0}, ParseCase{"007", 7},
                             // Hexadecimal prefixes, either case of digits and prefix.
                             ParseCase{"$1F", 31}, ParseCase{"x1F", 31}, ParseCase{"X1f", 31},
                             ParseCase{"0x1F", 31}, ParseCase{"0X1F", 31},
                             // Anything after the digits, or no digits at all.
                             ParseCase{"3 ", kRejected}, ParseCase{"3.0", kRejected},
                             ParseCase{"1e3", kRejected}, ParseCase{"", kRejected},
                             ParseCase{"  ", kRejected}, ParseCase{"-", kRejected},
                             ParseCase{"+", kRejected}, ParseCase{"$", kRejected},
                             ParseCase{"0x", kRejected}, ParseCase{"x", kRejected},
                             ParseCase{"\t3", kRejected}, ParseCase{"-0x1F", kRejected},
                             // Hexadecimal: 32 bits as they are, at most eight significant digits.
                             ParseCase{"$FFFFFFFF", -1}, ParseCase{"$80000000", INT_MIN},
                             ParseCase{"$000000001F", 31}, ParseCase{"$123456789", kRejected},
                             // Decimal range.
                             ParseCase{"2147483647", INT_MAX}, ParseCase{"2147483648", kRejected},
                             ParseCase{"-2147483648", INT_MIN}, ParseCase{"-2147483649", kRejected},
                             // A NUL byte ends the text.
                             ParseCase{std::string("3\0abc", 5), 3}));

// The blank after the 3 must appear inside the quotes: the message carries the text as passed in,
// not trimmed.
TEST(ParseInteger, ErrorNamesTheWholeText) {
  try {
    ParseInteger("3 ");
    FAIL() << "no error for \"3 \"";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kConvertError);
    EXPECT_STREQ(e.what(), "'3 ' is not a valid integer value");
  }
}

}  // namespace
}  // namespace rjlink
