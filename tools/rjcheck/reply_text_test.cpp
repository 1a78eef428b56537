/*
 * Checks the helpers that quote reply lines and recognise what a PHP script sends besides its
 * data, on literal samples that include lines which only resemble such noise.
 */
#include "reply_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rjcheck {
namespace {

TEST(RjcheckReplyTextTest, QuotesEscapedAndCutAfterSixtyBytes) {
  // The backslash itself is escaped as \x5C, so an escape in a report cannot be confused with the
  // reply's own text.
  EXPECT_EQ(Quoted("a\x01\\"), "\"a\\x01\\x5C\"");
  std::string longLine(kQuoteBytes + 1, 'A');
  EXPECT_EQ(ShortLine(longLine), std::string(kQuoteBytes, 'A') + "...");
  EXPECT_EQ(ShortLine(std::string(kQuoteBytes, 'A')), std::string(kQuoteBytes, 'A'));
}

// A level name in the middle of a record, as in "1|Warning: x", is no PHP message, and "<" before
// a digit or at the end of a line opens no tag.
TEST(RjcheckReplyTextTest, TellsPhpMessagesAndHtmlFromData) {
  struct Row {
    std::string line;
    bool php;
    bool html;
  };
  for (const Row& r : std::vector<Row>{
           {"<b>Warning</b>:  Undefined variable $x", true, true},
           {"Notice: Undefined index: x in /q.php on line 3", true, false},
           {"PHP Fatal error: Uncaught Error", true, false},
           {"Parse error: syntax error", true, false},
           {"1|Warning: x|0102|3|0", false, false},
           {"<!DOCTYPE html>", false, true},
           {"</p>", false, true},
           {"1|a<5|0102|3|0", false, false},
           {"<", false, false},
       }) {
    SCOPED_TRACE(r.line);
    EXPECT_EQ(IsPhpMessage(r.line), r.php);
    EXPECT_EQ(HasHtmlTag(r.line), r.html);
  }
}

TEST(RjcheckReplyTextTest, StripsWhatAroundAHeaderMakesItMiss) {
  Stripped s = StripNoise("\xEF\xBB\xBF <p>tabsync</p> ", true);
  EXPECT_EQ(s.text, "tabsync");
  EXPECT_TRUE(s.bom);
  EXPECT_TRUE(s.blanks);
  EXPECT_TRUE(s.html);
  EXPECT_EQ(NoiseReasons(s, false),
            "a UTF-8 byte-order mark before it, blanks around it, HTML around it");
  // With trailingToo false the blank at the end stays in the text and does not set `blanks`, so
  // the other case is the one reason left.
  Stripped kept = StripNoise("---OK--- ", false);
  EXPECT_EQ(kept.text, "---OK--- ");
  EXPECT_FALSE(kept.blanks);
  EXPECT_EQ(NoiseReasons(kept, true), "another case");
}

TEST(RjcheckReplyTextTest, Utf8OnlyForAWellFormedSequence) {
  EXPECT_TRUE(LooksLikeUtf8("Dobr\xC3\xBD den"));
  EXPECT_FALSE(LooksLikeUtf8("Dobr\xFD den"));  // Windows-1250
  EXPECT_FALSE(LooksLikeUtf8("plain"));
}

}  // namespace
}  // namespace rjcheck
