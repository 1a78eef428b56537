/*
 * Runs ReadPlainNumber over a table of texts and checks whether each is plain and, if so, its sign
 * and magnitude.
 */
#include "plain_number.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rjcheck {
namespace {

// A lone sign, a second sign, a bare prefix, an inner blank and a leading tab are refused. The
// twenty nines exceed 64 bits, so that row expects the cap 2^40 and not a wrapped value.
TEST(RjcheckPlainNumberTest, OneSignThenDigitsOrAPrefixedHexNumber) {
  struct Row {
    std::string text;
    bool plain;
    bool negative;
    std::uint64_t magnitude;
  };
  for (const Row& r : std::vector<Row>{
           {"2400", true, false, 2400},
           {" -0090 ", true, true, 90},
           {"+7", true, false, 7},
           {"0x1F", true, false, 31},
           {"-$ff", true, true, 255},
           {"X10", true, false, 16},
           {"", false, false, 0},
           {"-", false, false, 0},
           {"--5", false, false, 0},
           {"1 2", false, false, 0},
           {"12a", false, false, 0},
           {"0x", false, false, 0},
           {"\t5", false, false, 0},
           {"99999999999999999999", true, false, std::uint64_t{1} << 40},
       }) {
    SCOPED_TRACE(r.text);
    std::optional<PlainNumber> n = ReadPlainNumber(r.text);
    ASSERT_EQ(n.has_value(), r.plain);
    if (!n) continue;
    EXPECT_EQ(n->negative, r.negative);
    EXPECT_EQ(n->magnitude, r.magnitude);
  }
}

}  // namespace
}  // namespace rjcheck
