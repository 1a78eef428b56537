#include "text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rjtools {
namespace {

struct Row {
  std::string in;
  std::string printable;
  std::string utf8;
};

// One table for both forms: what a terminal may see, and what a UTF-8 reader
// gets.
TEST(TextTest, ControlBytesWrittenOutAndStrayBytesAsTheirCharacters) {
  for (const Row& r : std::vector<Row>{
           {"plain text", "plain text", "plain text"},
           {"\x1B[2J\x1B]0;x\x07", "\\x1B[2J\\x1B]0;x\\x07", "\x1B[2J\x1B]0;x\x07"},
           {std::string("a\0b\x1F\x7F", 5), "a\\x00b\\x1F\\x7F", std::string("a\0b\x1F\x7F", 5)},
           {"tab\there\r\n", "tab\\x09here\\x0D\\x0A", "tab\there\r\n"},
           {"back\\slash \\x1B", "back\\\\slash \\\\x1B", "back\\slash \\x1B"},
           {"vr\xC3\xA1tnice", "vr\xC3\xA1tnice", "vr\xC3\xA1tnice"},  // UTF-8 kept
           {"vr\xE1tnice", "vr\\xE1tnice", "vr\xC3\xA1tnice"},         // Windows-1250
           {"\xC2\x9B"
            "31m",
            "\\xC2\\x9B31m",
            "\xC2\x9B"
            "31m"},  // C1 CSI in UTF-8
           {"\x9B"
            "31m",
            "\\x9B31m",
            "\xC2\x9B"
            "31m"},                               // C1 CSI as a byte
           {"\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},  // first after the C1s
           {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
           {"a\xC3", "a\\xC3", "a\xC3\x83"},                                 // cut at the end
           {"\xC0\xAF", "\\xC0\\xAF", "\xC3\x80\xC2\xAF"},                   // overlong
           {"\xED\xA0\x80", "\\xED\\xA0\\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},  // surrogate
           {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80",
            "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80"},  // beyond U+10FFFF
           // The byte-order mark shows as nothing: written out, at the start or inside.
           {"\xEF\xBB\xBF---OK---", "\\xEF\\xBB\\xBF---OK---", "\xEF\xBB\xBF---OK---"},
           {"a\xEF\xBB\xBF"
            "b\xEF\xBB\xBE",
            "a\\xEF\\xBB\\xBFb\xEF\xBB\xBE",
            "a\xEF\xBB\xBF"
            "b\xEF\xBB\xBE"},  // U+FEFE beside it is a character
       }) {
    EXPECT_EQ(PrintableText(r.in), r.printable) << r.printable;
    EXPECT_EQ(AsUtf8(r.in), r.utf8) << r.printable;
  }
}

// Whatever the bytes, the printable form holds no control byte and no byte
// of a stray sequence.
TEST(TextTest, NoByteValueReachesATerminalRaw) {
  for (int a = 0; a < 256; ++a) {
    for (int b : {0x00, 0x41, 0x80, 0x9B, 0xA0, 0xBF, 0xC2}) {
      const std::string in = {static_cast<char>(a), static_cast<char>(b)};
      const std::string out = PrintableText(in);
      for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        ASSERT_TRUE(c >= 0x20 && c != 0x7F) << a << " " << b;
        if (c >= 0x80) {
          const std::size_t n = Utf8SequenceLength(out, i);
          ASSERT_GT(n, 0u) << a << " " << b;
          ASSERT_FALSE(c == 0xC2 && static_cast<unsigned char>(out[i + 1]) <= 0x9F)
              << a << " " << b;
          i += n - 1;
        }
      }
    }
  }
}

}  // namespace
}  // namespace rjtools
