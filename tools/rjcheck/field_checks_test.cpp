/*
 * Passes whole reply bodies to Judge and compares the warnings in the verdict with a table, one
 * row per case. WarningCases builds the rows and the single test walks through them, so a new case
 * needs only a new row. Besides the field and display text checks, the rows cover warnings on the
 * reply as a whole: separators, skipped permission lines, the OK header and the tabsync line. The
 * rows with nothing expected matter as much as the others, as they fix what must not be warned
 * about.
 */
#include "field_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "judge_test_support.h"
#include "report.h"

namespace rjcheck {
namespace {

using ::testing::HasSubstr;
using testing::Judge;
using testing::kPad;

// ---- Warnings: one row per case, each with the reply line it names --------

struct Expected {
  // Counted from 1 in the whole body, padding included. It is 0 when no line can be named, as for
  // "no-ok" when no line starts with an OK header.
  int line;
  // Compared whole, unlike the message, so renaming a code in the checks breaks its rows here.
  std::string code;
  std::string message;  // part of the message
};

// The rows fill this by position, so a new field belongs at the end or every row has to change.
struct WarningCase {
  const char* name;
  ReplyKind kind;
  std::string body;
  // Whether the terminal asked for a text. The table and change rows leave it false. In event rows
  // it decides whether the display text is checked: the same UTF-8 line gives two warnings with
  // true and none with false.
  bool wantText;
  // In the order the checks append them, since the test compares by position. An empty list says
  // that the verdict must be clean.
  std::vector<Expected> expected;
};

// Several rows place a NUL after 2400: the number ends there, so the x's behind it only add
// length. Counted after the first bar, the rest of the line up to 2400 is 24 characters and the
// NUL makes 25, so 175 x's reach exactly 200 and 176 are cut. In field 5 the number and the NUL
// take five, so 95 x's reach exactly 100. The NUL is a std::string of its own because a literal
// joined with + would end at it.
std::vector<WarningCase> WarningCases() {
  const std::string emp = "1|ABCDEF012345|0102|3|2400\n";
  // An employee line with the given field 3 and field 5.
  auto subject = [](const std::string& digits, const std::string& minutes) {
    // Index, chip and number stay valid, so a warning can come only from the two fields given.
    // Rows that join several of these repeat index 2, and the ones that expect nothing show that a
    // repeated index brings no warning.
    return "2|ABCDEF012345|" + digits + "|3|" + minutes + "\n";
  };
  // Some of the numbers, worked out: 5999 minutes are 99:59, the last balance before the cap, and
  // 6000 are 100 hours, shown as 99:99. In "  -90" the minus is not first, so -90 goes into 16
  // bits as 65446, which is 1090 hours and is capped without a sign. In "--5" the first minus is
  // the sign and the remaining -5 becomes 65531, capped again, hence -99:99. In "-+90" the rest is
  // +90, so -1:30 is shown as meant, yet the form is still reported. Category 300 leaves 300 - 256
  // = 44 in its byte.
  return {
      {"clean tables at every limit",
       ReplyKind::kTables,
       "65535|abcdef012345|9999|255|5999\n0|000000000000|12|0|-5999\n-------\n"
       "255|255|1092|0|255\n1|0|0|0|0\n",
       false,
       {}},
      {"index beyond 16 bits",
       ReplyKind::kTables,
       emp + "65536|ABCDEF012345|0102|3|2400\n",
       false,
       {{2, "index-16-bits", "index \"65536\" is outside 16 bits: the terminal gets 0"}}},
      {"negative index",
       ReplyKind::kTables,
       emp + "-1|ABCDEF012345|0102|3|2400\n",
       false,
       {{2, "index-16-bits", "index \"-1\" is outside 16 bits: the terminal gets 65535"}}},
      {"number beyond its byte",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|256|2400\n",
       false,
       {{2, "byte-range", "number \"256\" does not fit its frame byte: the terminal gets 0"}}},
      {"field 3 of five characters",
       ReplyKind::kTables,
       emp + subject("01023", "2400"),
       false,
       {{2, "digits-long",
         "field 3 \"01023\" is longer than four characters: only \"0102\" is used, the "
         "terminal gets digits 01 02"}}},
      {"field 3 with a blank in front, five characters",
       ReplyKind::kTables,
       emp + subject(" 1234", "2400"),
       false,
       {{2, "digits-long", "only \" 123\" is used, the terminal gets digits 01 23"}}},
      {"field 3 with a sign",
       ReplyKind::kTables,
       emp + subject("-5", "2400"),
       false,
       {{2, "digits-not-plain",
         "field 3 \"-5\" is not plain digits: the terminal gets digits 00 251"}}},
      {"field 3 with a hexadecimal prefix",
       ReplyKind::kTables,
       emp + subject("$123", "2400"),
       false,
       {{2, "digits-not-plain", "the terminal gets digits 01 23"}}},
      {"field 3 forms that give what they say",
       ReplyKind::kTables,
       emp + subject(" 7", "0") + subject(" 123", "0") + subject("+123", "0") + subject("", "0"),
       false,
       {}},
      {"minutes capped at 99 hours",
       ReplyKind::kTables,
       emp + subject("0102", "6000"),
       false,
       {{2, "minutes-capped",
         "minutes \"6000\" are beyond 99 hours: capped, the terminal shows 99:99"}}},
      {"negative minutes capped",
       ReplyKind::kTables,
       emp + subject("0102", "-6000"),
       false,
       {{2, "minutes-capped",
         "minutes \"-6000\" are beyond 99 hours: capped, the terminal shows -99:99"}}},
      {"minutes beyond 16 bits",
       ReplyKind::kTables,
       emp + subject("0102", "65600"),
       false,
       {{2, "minutes-16-bits", "minutes \"65600\" are outside 16 bits: the terminal gets 1:04"}}},
      {"minutes just beyond 16 bits",
       ReplyKind::kTables,
       emp + subject("0102", "65536"),
       false,
       {{2, "minutes-16-bits", "minutes \"65536\" are outside 16 bits: the terminal gets 0:00"}}},
      {"negative minutes beyond 16 bits",
       ReplyKind::kTables,
       emp + subject("0102", "-65600"),
       false,
       {{2, "minutes-16-bits", "the terminal gets -1:04"}}},
      // sprintf('%5d', -90): the blanks come before the sign, which the
      // service looks for in the first character only.
      {"minutes with blanks before the sign",
       ReplyKind::kTables,
       emp + subject("0102", "  -90"),
       false,
       {{2, "minutes-sign",
         "minutes \"  -90\": the terminal shows 99:99, not -1:30 (a blank before the number"}}},
      {"minutes with a blank before the sign, capped",
       ReplyKind::kTables,
       emp + subject("0102", " -6000"),
       false,
       {{2, "minutes-sign", "the terminal shows 99:99, not -99:99"}}},
      {"minutes with a blank before minus zero",
       ReplyKind::kTables,
       emp + subject("0102", " -0"),
       false,
       {{2, "minutes-sign", "the terminal shows 0:00, not -0:00"}}},
      {"minutes with two minus signs",
       ReplyKind::kTables,
       emp + subject("0102", "--5"),
       false,
       {{2, "minutes-not-plain",
         "minutes \"--5\" are not a plain number (one sign, then digits): the terminal shows "
         "-99:99"}}},
      {"minutes with a minus and a plus",
       ReplyKind::kTables,
       emp + subject("0102", "-+90"),
       false,
       {{2, "minutes-not-plain", "the terminal shows -1:30"}}},
      {"minutes forms that show what they say",
       ReplyKind::kTables,
       emp + subject("0102", " 90") + subject("0102", "+90") + subject("0102", "-0090") +
           subject("0102", "-0") + subject("0102", "-0x5A") + subject("0102", "$5A") +
           subject("0102", "-5999"),
       false,
       {}},
      {"chip of eleven digits",
       ReplyKind::kTables,
       emp + "2|ABCDEF01234|0102|3|2400\n",
       false,
       {{2, "chip-length",
         "chip \"ABCDEF01234\" is not twelve digits: the terminal gets ABCDEF012304"}}},
      {"chip of thirteen digits",
       ReplyKind::kTables,
       emp + "2|ABCDEF0123456|0102|3|2400\n",
       false,
       {{2, "chip-length",
         "chip \"ABCDEF0123456\" is not twelve digits: the terminal gets ABCDEF012345"}}},
      {"chip with a letter beyond F",
       ReplyKind::kTables,
       emp + "2|ABCDEG012345|0102|3|2400\n",
       false,
       {{2, "chip-not-hex",
         "chip \"ABCDEG012345\" holds characters that are not hexadecimal digits (read as 0): "
         "the terminal gets ABCDE0012345"}}},
      {"line cut at 200 characters",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|3|2400" + std::string(1, '\0') + std::string(200, 'x') + "\n",
       false,
       {{2, "line-cut", "line cut: only 200 characters"},
        {2, "field5-cut", "field 5 cut at 100 characters"}}},
      {"200 characters after the first bar are kept whole",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|3|2400" + std::string(1, '\0') + std::string(175, 'x') + "\n",
       false,
       {{2, "field5-cut", "field 5 cut at 100 characters"}}},
      {"201 characters after the first bar",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|3|2400" + std::string(1, '\0') + std::string(176, 'x') + "\n",
       false,
       {{2, "line-cut", "line cut: only 200 characters"},
        {2, "field5-cut", "field 5 cut at 100 characters"}}},
      {"fifth field of exactly 100 characters",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|3|2400" + std::string(1, '\0') + std::string(95, 'x') + "\n",
       false,
       {}},
      {"fifth field cut at 100",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|3|2400" + std::string(1, '\0') + std::string(120, 'x') + "\n",
       false,
       {{2, "field5-cut", "field 5 cut at 100 characters"}}},
      {"short permission line skipped",
       ReplyKind::kTables,
       emp + "-------\n1|0|1\n1|0|0|0|0\n",
       false,
       {{3, "permission-skipped",
         "permission line \"1|0|1\" skipped: shorter than six characters"}}},
      {"repeated separator",
       ReplyKind::kTables,
       emp + "-------\n1|0|0|0|0\n-------\n2|0|0|0|0\n",
       false,
       {{4, "separator-repeated", "separator \"-------\" repeated"}}},
      {"empty tables as a separator repeated",
       ReplyKind::kTables,
       "-------\n-------\n-------\n-------\n",
       false,
       {{2, "separator-repeated", "separator"},
        {3, "separator-repeated", "separator"},
        {4, "separator-repeated", "separator"}}},
      {"empty tables as one long separator",
       ReplyKind::kTables,
       std::string(32, '-') + "\r\n",
       false,
       {}},
      {"negative permission minutes",
       ReplyKind::kTables,
       emp + "-------\n1|0|-30|600|1\n",
       false,
       {{3, "permission-minutes", "negative permission minutes \"-30\": the terminal gets 67:46"}}},
      {"negative permission minutes after a blank",
       ReplyKind::kTables,
       emp + "-------\n1|0|600| -30|1\n",
       false,
       {{3, "permission-minutes",
         "negative permission minutes \" -30\": the terminal gets 67:46"}}},
      {"permission minutes beyond 255 hours",
       ReplyKind::kTables,
       emp + "-------\n1|0|15360|600|1\n",
       false,
       {{3, "permission-minutes",
         "permission minutes \"15360\" do not fit the frame: the terminal gets 0:00"}}},
      {"category beyond its byte",
       ReplyKind::kTables,
       emp + "-------\n300|0|0|0|0\n",
       false,
       {{3, "byte-range", "category \"300\" does not fit its frame byte: the terminal gets 44"}}},
      {"clean event text",
       ReplyKind::kEvent,
       kPad + "---OK---\nPrichod \xE8\x9A\xF8\xE1 ok\n",
       true,
       {}},
      {"display text of sixteen characters",
       ReplyKind::kEvent,
       kPad + "---OK---\n0123456789ABCDEF\n",
       true,
       {{3, "text-long",
         "is longer than fifteen characters: the terminal shows \"0123456789ABCDE\""}}},
      // The terminal did not ask for a text: whatever the line says is never shown.
      {"a long text where none is asked for",
       ReplyKind::kEvent,
       kPad + "---OK---\nabcdefghijklmnopqrstu\n",
       false,
       {}},
      {"a UTF-8 text where none is asked for",
       ReplyKind::kEvent,
       kPad + "---OK---\nV\xC3\xADtejte\n",
       false,
       {}},
      {"display text in UTF-8",
       ReplyKind::kEvent,
       kPad + "---OK---\nV\xC3\xADtejte\n",
       true,
       {{3, "text-utf8", "looks like UTF-8"},
        {3, "text-unshown", "holds characters the fold maps to no plain letter: \\xC3"}}},
      {"display text after a byte-order mark",
       ReplyKind::kEvent,
       kPad + "---OK---\n\xEF\xBB\xBFVitejte\n",
       true,
       {{3, "text-utf8", "(it holds a UTF-8 byte-order mark, EF BB BF)"},
        // EF is the fold's small d with caron.
        {3, "text-unshown", "no plain letter: \\xBB\\xBF"}}},
      {"display text with a byte the fold leaves",
       ReplyKind::kEvent,
       kPad + "---OK---\nPrice 5\x80\n",
       true,
       {{3, "text-unshown", "holds characters the fold maps to no plain letter: \\x80"}}},
      {"display text with a control byte",
       ReplyKind::kEvent,
       kPad + "---OK---\nA\tB\n",
       true,
       {{3, "text-unshown", "holds characters the fold maps to no plain letter: \\x09"}}},
      {"the text of an error header after the OK block is shown",
       ReplyKind::kEvent,
       kPad + "---OK---\nok\n---Err--\n0123456789ABCDEF\n",
       true,
       {{5, "text-long", "the terminal shows \"0123456789ABCDE\""}}},
      {"no OK block",
       ReplyKind::kEvent,
       kPad + "---Err--\nNeulozeno\n",
       true,
       {{2, "no-ok",
         "the server answered \"---Err--\" (line 2): the event is not stored: no EventAck, the "
         "terminal keeps the event and sends it again"}}},
      {"the OK header after a byte-order mark",
       ReplyKind::kEvent,
       "\xEF\xBB\xBF---OK---\nUlozeno\n<!-- stored -->\n",
       true,
       {{1, "ok-misplaced",
         "line \"\\xEF\\xBB\\xBF---OK---\" is meant as \"---OK---\" but does not start with it "
         "(a UTF-8 byte-order mark before it)"},
        {0, "no-ok", "no line starts with \"---OK---\": no EventAck"}}},
      {"the OK header after markup and in another case",
       ReplyKind::kEvent,
       kPad + "<pre> ---ok---\nUlozeno\n",
       false,
       {{2, "ok-misplaced", "(blanks around it, HTML around it, another case)"},
        {0, "no-ok", "no line starts with"}}},
      {"an OK header after a misplaced one counts",
       ReplyKind::kEvent,
       kPad + " ---OK---\nx\n---OK---\nUlozeno\n",
       true,
       {}},
      {"clean change", ReplyKind::kChange, kPad + "tabsync\nTabsync\n", false, {}},
      {"tabsync with a trailing blank",
       ReplyKind::kChange,
       kPad + "tabsync \n",
       false,
       {{2, "tabsync-misplaced", "\"tabsync \" is not exactly \"tabsync\" (blanks around it)"}}},
      {"tabsync in capitals",
       ReplyKind::kChange,
       kPad + "TABSYNC\n",
       false,
       {{2, "tabsync-misplaced", "\"TABSYNC\" is not exactly \"tabsync\" (another case)"}}},
      {"tabsync after a byte-order mark",
       ReplyKind::kChange,
       "\xEF\xBB\xBFtabsync\n<!-- tables changed -->\n",
       false,
       {{1, "tabsync-misplaced",
         "line \"\\xEF\\xBB\\xBFtabsync\" is not exactly \"tabsync\" (a UTF-8 byte-order mark "
         "before it): no change signal"}}},
      {"tabsync in markup",
       ReplyKind::kChange,
       kPad + "tabsync<br />\n",
       false,
       {{2, "tabsync-misplaced", "(HTML around it)"}}},
      {"a near miss beside a real tabsync loses nothing",
       ReplyKind::kChange,
       kPad + "tabsync\nx\n TABSYNC\n",
       false,
       {}},
      {"the word in a comment is no near miss",
       ReplyKind::kChange,
       kPad + "<!-- tabsync -->\nno tabsync today\n",
       false,
       {}},
  };
}

// Each row has to be judged to the end before its warnings count: a reply that ends the service or
// is ignored fails here even if its warnings match. The checks are EXPECT and not ASSERT, so one
// run reports all that is wrong with a row.
TEST(RjcheckWarningsTest, EachCaseGivesItsWarningsOnItsLine) {
  for (const WarningCase& c : WarningCases()) {
    // Adds the row's name to each failure below, which otherwise would point to the same few lines
    // for all rows.
    SCOPED_TRACE(c.name);
    Verdict v = Judge(c.kind, c.body, c.wantText);
    // The text after << is evaluated only when the check fails, that is, when endsService holds a
    // value; so the dereference does not touch an empty optional.
    EXPECT_FALSE(v.endsService) << *v.endsService;
    EXPECT_FALSE(v.ignored);
    // Every row runs: a row that fails does not hide the rows after it.
    if (v.warnings.size() != c.expected.size()) {
      // The counts must agree before the loop below indexes v.warnings with positions taken from
      // c.expected; with fewer warnings than expected it would read past the end. The whole
      // verdict is printed because a bare count does not tell which warning is extra or absent.
      ADD_FAILURE() << v.warnings.size() << " warnings, not " << c.expected.size() << "\n"
                    << FormatVerdict(v);
      continue;
    }
    // Compared position by position, so the order of the checks is part of what is tested:
    // "line-cut" comes before "field5-cut", and "text-utf8" before "text-unshown". Swapping two
    // checks in the code fails such rows even though the same warnings are given.
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      EXPECT_EQ(v.warnings[k].line, c.expected[k].line) << v.warnings[k].message;
      EXPECT_EQ(v.warnings[k].code, c.expected[k].code) << v.warnings[k].message;
      // Only a part has to match, so a row can quote just the piece that proves its case, such as
      // the value the terminal gets, and leave the rest of the wording free to change.
      EXPECT_THAT(v.warnings[k].message, HasSubstr(c.expected[k].message));
    }
    // ExitStatus goes by Clean, so this ties the table to the exit status: a reply with warnings
    // must not pass as clean, and one without must not be reported as faulty.
    EXPECT_EQ(Clean(v), c.expected.empty());
  }
}

}  // namespace
}  // namespace rjcheck
