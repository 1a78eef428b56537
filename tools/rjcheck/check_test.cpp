#include "check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "report.h"
#include "test_support.h"

namespace rjcheck {
namespace {

using rjlink::FrameBuffer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Filler that lifts a reply past the 30 bytes the service ignores.
const std::string kPad = "# padding line for the thirty bytes\n";

Verdict Judge(ReplyKind kind, const std::string& body, bool wantText = false) {
  rjlink::testing::FakeEnv env;
  return JudgeReply(kind, body, wantText, env);
}

std::string Hex(const Verdict& v, std::size_t n) { return FrameHex(v.frames.at(n).frame); }

// ---- Warnings: one row per case, each with the reply line it names --------

struct Expected {
  int line;
  std::string code;
  std::string message;  // part of the message
};

struct WarningCase {
  const char* name;
  ReplyKind kind;
  std::string body;
  bool wantText;
  std::vector<Expected> expected;
};

std::vector<WarningCase> WarningCases() {
  const std::string emp = "1|ABCDEF012345|0102|3|2400\n";
  // An employee line with the given field 3 and field 5.
  auto subject = [](const std::string& digits, const std::string& minutes) {
    return "2|ABCDEF012345|" + digits + "|3|" + minutes + "\n";
  };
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

TEST(RjcheckWarningsTest, EachCaseGivesItsWarningsOnItsLine) {
  for (const WarningCase& c : WarningCases()) {
    SCOPED_TRACE(c.name);
    Verdict v = Judge(c.kind, c.body, c.wantText);
    EXPECT_FALSE(v.endsService) << *v.endsService;
    EXPECT_FALSE(v.ignored);
    // Every row runs: a row that fails does not hide the rows after it.
    if (v.warnings.size() != c.expected.size()) {
      ADD_FAILURE() << v.warnings.size() << " warnings, not " << c.expected.size() << "\n"
                    << FormatVerdict(v);
      continue;
    }
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      EXPECT_EQ(v.warnings[k].line, c.expected[k].line) << v.warnings[k].message;
      EXPECT_EQ(v.warnings[k].code, c.expected[k].code) << v.warnings[k].message;
      EXPECT_THAT(v.warnings[k].message, HasSubstr(c.expected[k].message));
    }
    EXPECT_EQ(Clean(v), c.expected.empty());
  }
}

// ---- The outcome: what becomes of the reply, worst first ------------------

TEST(RjcheckOutcomeTest, EachReplyGetsItsOutcome) {
  struct Row {
    const char* name;
    ReplyKind kind;
    std::string body;
    Outcome outcome;
  };
  const std::string tabsync30 = "tabsync\r\n<!-- changed: 1 -->\r\n";
  ASSERT_EQ(tabsync30.size(), 30u);
  for (const Row& r : std::vector<Row>{
           {"tables in order", ReplyKind::kTables, "1|ABCDEF012345|0102|3|2400\n-------\n",
            Outcome::kClean},
           {"empty tables", ReplyKind::kTables, std::string(32, '-') + "\r\n", Outcome::kClean},
           {"empty tables by a repeated separator", ReplyKind::kTables,
            "-------\n-------\n-------\n-------\n", Outcome::kWarnings},
           {"a bad number", ReplyKind::kTables, "1|ABCDEF012345|0102|3|2400 \n-------\n",
            Outcome::kEndsService},
           {"short tables", ReplyKind::kTables, "1|ABCDEF012345|0102|3|2400\n", Outcome::kIgnored},
           {"stored", ReplyKind::kEvent, kPad + "---OK---\nok\n", Outcome::kClean},
           {"not stored", ReplyKind::kEvent, kPad + "---Err--\nno\n", Outcome::kNotAcknowledged},
           {"an HTML page", ReplyKind::kEvent, "<html><body>Internal Server Error</body></html>\n",
            Outcome::kNotAcknowledged},
           {"OK after a byte-order mark", ReplyKind::kEvent,
            "\xEF\xBB\xBF---OK---\nUlozeno\n<!-- stored -->\n", Outcome::kNotAcknowledged},
           {"short OK", ReplyKind::kEvent, "---OK---\nok\n", Outcome::kIgnored},
           {"no change", ReplyKind::kChange, "tables unchanged since the last poll\r\n",
            Outcome::kClean},
           {"a change", ReplyKind::kChange, kPad + "tabsync\n", Outcome::kClean},
           {"tabsync after a byte-order mark", ReplyKind::kChange,
            "\xEF\xBB\xBFtabsync\n<!-- tables changed -->\n", Outcome::kChangeLost},
           {"short no change", ReplyKind::kChange, "no change\r\n", Outcome::kIgnored},
           {"short tabsync", ReplyKind::kChange, tabsync30, Outcome::kChangeLost},
           {"short near miss", ReplyKind::kChange, "Tabsync\r\n", Outcome::kChangeLost},
       }) {
    SCOPED_TRACE(r.name);
    Verdict v = Judge(r.kind, r.body);
    EXPECT_EQ(OutcomeName(OutcomeOf(v)), std::string(OutcomeName(r.outcome))) << FormatVerdict(v);
    EXPECT_EQ(Clean(v), r.outcome == Outcome::kClean);
  }
}

// ---- Where and why a reply ends the service -------------------------------

TEST(RjcheckEndsAtTest, NamesTheLineTheFieldAndTheLikelyCause) {
  const std::string emp = "1|ABCDEF012345|0102|3|2400\n";
  struct Row {
    const char* name;
    std::string body;
    int line;
    int field;
    std::string fieldName;
    std::string cause;
    std::string hint;  // part of it
  };
  for (const Row& r : std::vector<Row>{
           {"a PHP warning in HTML before the data",
            "<br />\n<b>Warning</b>:  Undefined variable $x in <b>/var/www/qzsync.php</b> on "
            "line <b>5</b><br />\n" +
                emp,
            1, 1, "index", "php-message",
            "PHP printed a message into the reply (line 2: \"<b>Warning</b>:  Undefined"},
           {"a PHP notice in plain text",
            "\nNotice: Undefined index: x in /q.php on line 3\n" + emp, 1, 1, "index",
            "php-message", "(line 2: \"Notice: Undefined index"},
           {"an HTML error page",
            "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n", 1, 1, "index",
            "html", "HTML in the reply"},
           {"a blank line among the employees", emp + "\n" + emp, 2, 1, "index", "blank-line",
            "a blank line: before the separator every line is an employee line"},
           {"a line of blanks among the permissions", emp + "-------\n      \n", 3, 1, "category",
            "blank-line", "among the permissions only lines shorter than six characters"},
           {"a missing field 5", emp + "5|0A1B2C3D4E5F|1234|1\n", 2, 4, "number", "missing-field",
            "the line has 4 fields; an employee line has five"},
           {"a permission line of three fields", emp + "-------\n1|2|34\n", 3, 3, "minutes",
            "missing-field", "the line has 3 fields; a permission line has five"},
           {"a bar after field 5", emp + "2|0A1B2C3D4E5F|1234|1|0|extra\n", 2, 5, "signed minutes",
            "extra-bar", "a \"|\" after field 5"},
           {"an empty field 5", emp + "5|0A1B2C3D4E5F|1234|1|\n", 2, 5, "signed minutes",
            "empty-field", "the field is empty"},
           {"a blank after negative minutes", emp + "2|0A1B2C3D4E5F|1234|1|-90 \n", 2, 5,
            "signed minutes", "trailing-blank", "a blank after the number"},
           {"a blank after a permission number", emp + "-------\n2|0|-30|0 |0\n", 3, 4, "minutes",
            "trailing-blank", "a blank after the number"},
           {"a byte-order mark before the first line", "\xEF\xBB\xBF" + emp + emp, 1, 1, "index",
            "bom", "a UTF-8 byte-order mark (EF BB BF) before the data"},
           {"a byte-order mark before the separator", emp + "\xEF\xBB\xBF-------\n1|2|3|4|5\n", 2,
            1, "index", "bom", "without BOM"},
           {"a separator of six dashes", emp + "------\n1|2|450|1020|3\n", 2, 1, "index",
            "short-separator", "starts with seven dashes, this one has 6"},
           {"field 3 with a blank in front", emp + "2|0A1B2C3D4E5F| 12|1|0\n", 2, 3, "four digits",
            "leading-blank", "\" 12\" is read as \"0 \" and \"12\""},
           {"a chip field past the 200 kept", emp + "2|" + std::string(201, 'A') + "|1234|1|0\n", 2,
            4, "number", "line-cut", "only 200 characters after a \"|\" are kept"},
           {"a name in the index field", emp + "Novak|0A1B2C3D4E5F|1234|1|0\n", 2, 1, "index",
            "not-a-number", "not a number"},
           // The log line of a record holds field 1: lines are counted, not
           // the words in them.
           {"the log's own words in the index field",
            "Prenos subjektu do RJ, index=7|0A1B2C3D4E5F|1234|1|0\n" + emp + emp, 1, 1, "index",
            "not-a-number", "not a number"},
       }) {
    SCOPED_TRACE(r.name);
    Verdict v = Judge(ReplyKind::kTables, r.body);
    if (!v.endsService) {
      ADD_FAILURE() << "the service runs on\n" << FormatVerdict(v);
      continue;
    }
    EXPECT_EQ(v.endsAt.line, r.line);
    EXPECT_EQ(v.endsAt.field, r.field);
    EXPECT_EQ(v.endsAt.fieldName, r.fieldName);
    EXPECT_EQ(v.endsAt.cause, r.cause) << v.endsAt.hint;
    EXPECT_THAT(v.endsAt.hint, HasSubstr(r.hint));
  }
}

TEST(RjcheckEndsAtTest, QuotesTheLineEscapedAndShortened) {
  std::string longLine = "7|\x01\x7F" + std::string(70, 'A') + "|1|1|1 ";
  Verdict v = Judge(ReplyKind::kTables, longLine + "\n" + kPad);
  ASSERT_TRUE(v.endsService);
  EXPECT_EQ(v.endsAt.text, "7|\\x01\\x7F" + std::string(56, 'A') + "...");
  Verdict shortOne = Judge(ReplyKind::kTables, "1|ABCDEF012345|0102|3|2400\n1|2|3|4|5\\x\n");
  EXPECT_EQ(shortOne.endsAt.text, "1|2|3|4|5\\x5Cx");
  EXPECT_EQ(shortOne.endsAt.line, 2);
}

// ---- The verdict is the handlers' own --------------------------------------

TEST(RjcheckVerdictTest, TableFramesCarryTheLinesTheyCameFrom) {
  Verdict v = Judge(ReplyKind::kTables,
                    "300|ABCDEF012345|9876|3|-90\n"
                    "-------\n"
                    "x\n"
                    "1|0|450|1020|3\n");
  ASSERT_EQ(v.frames.size(), 4u);
  EXPECT_EQ(v.frames[0].frame[1], rjlink::kTablesBegin);
  EXPECT_EQ(v.frames[0].line, 0);
  EXPECT_EQ(Hex(v, 1), "03012CABCDEF012345624C03811E0000");
  EXPECT_EQ(v.frames[1].line, 1);
  // The permission record repeats the subject's bytes 9-16.
  EXPECT_EQ(Hex(v, 2).substr(0, 16), "040100071E110003");
  EXPECT_EQ(Hex(v, 2).substr(16), Hex(v, 1).substr(16));
  EXPECT_EQ(v.frames[2].line, 4);
  EXPECT_EQ(v.frames[3].frame[1], rjlink::kTablesEnd);
  EXPECT_EQ(v.frames[3].line, 0);
  ASSERT_EQ(v.warnings.size(), 1u);
  EXPECT_EQ(v.warnings[0].line, 3);
}

TEST(RjcheckVerdictTest, TheLineThatEndsTheServiceAndNothingAfterIt) {
  Verdict v = Judge(ReplyKind::kTables,
                    "1|ABCDEF012345|0102|3|2400\n"
                    "-------\n"
                    "1|0|0|0|0\n"
                    "2|0|-30|0 |0\n"       // ends here: "0 " is no number
                    "65536|0|0|0|0|0|0\n"  // never read
                    "-------\n");
  ASSERT_TRUE(v.endsService);
  EXPECT_EQ(v.endsAt.line, 4);
  EXPECT_EQ(v.endsAt.field, 4);
  EXPECT_THAT(*v.endsService, HasSubstr("Exception EConvertError in module rjlink at "));
  EXPECT_THAT(*v.endsService, ::testing::EndsWith("\n'0 ' is not a valid integer value.\n"));
  // TablesBegin and the two records before it; no TablesEnd.
  ASSERT_EQ(v.frames.size(), 3u);
  EXPECT_EQ(v.frames[2].line, 3);
  // The negative minutes of the ending line and the later lines do not count.
  EXPECT_TRUE(v.warnings.empty()) << v.warnings[0].message;
}

TEST(RjcheckVerdictTest, APermissionLineOfSixCharactersIsReadAndEndsTheService) {
  Verdict v = Judge(ReplyKind::kTables, "1|ABCDEF012345|0102|3|2400\n-------\n1|0|0\n1|0|0|\n");
  ASSERT_TRUE(v.endsService);
  EXPECT_EQ(v.endsAt.line, 4);
  EXPECT_EQ(v.endsAt.field, 4);
  EXPECT_EQ(v.endsAt.cause, "missing-field");
  ASSERT_EQ(v.warnings.size(), 1u);
  EXPECT_EQ(v.warnings[0].line, 3);  // the five characters before it were skipped
}

TEST(RjcheckVerdictTest, FirstEmployeeLineEndingTheService) {
  Verdict v = Judge(ReplyKind::kTables, "<html><body>Internal Server Error</body></html>\n");
  ASSERT_TRUE(v.endsService);
  EXPECT_EQ(v.endsAt.line, 1);
  EXPECT_EQ(v.endsAt.cause, "html");
  EXPECT_EQ(v.frames.size(), 1u);
}

TEST(RjcheckVerdictTest, ThirtyBytesAreIgnoredThirtyOneAreNot) {
  for (ReplyKind kind : {ReplyKind::kTables, ReplyKind::kEvent, ReplyKind::kChange}) {
    SCOPED_TRACE(ReplyKindName(kind));
    // Thirty bytes that would give a frame or a signal were they read.
    std::string body = kind == ReplyKind::kTables  ? "1|ABCDEF012345|0102|3|2400\n"
                       : kind == ReplyKind::kEvent ? "---OK---\nText\n"
                                                   : "tabsync\n";
    body += std::string(30 - body.size(), '-');
    ASSERT_EQ(body.size(), 30u);
    Verdict shortOne = Judge(kind, body, true);
    EXPECT_TRUE(shortOne.ignored);
    EXPECT_FALSE(Clean(shortOne));
    EXPECT_TRUE(shortOne.warnings.empty());
    EXPECT_FALSE(shortOne.tabsync);
    EXPECT_EQ(OutcomeOf(shortOne),
              kind == ReplyKind::kChange ? Outcome::kChangeLost : Outcome::kIgnored);
    // Tables: only TablesBegin goes out.
    EXPECT_EQ(shortOne.frames.size(), kind == ReplyKind::kTables ? 1u : 0u);

    Verdict longer = Judge(kind, body + "-", true);
    EXPECT_FALSE(longer.ignored);
    EXPECT_EQ(longer.bytes, 31u);
    if (kind == ReplyKind::kTables) {
      EXPECT_TRUE(longer.endsService);  // "----" is no number
    } else if (kind == ReplyKind::kEvent) {
      EXPECT_EQ(longer.frames.size(), 1u);
    } else {
      EXPECT_TRUE(longer.tabsync);
    }
  }
}

TEST(RjcheckVerdictTest, EventAckEchoesTheTestReportOrCarriesTheText) {
  Verdict plain = Judge(ReplyKind::kEvent, kPad + "---OK---\nDobry den\n", false);
  ASSERT_EQ(plain.frames.size(), 1u);
  EXPECT_EQ(Hex(plain, 0), "060001010101080F1E110C1A00000000");
  EXPECT_EQ(plain.frames[0].line, 2);

  Verdict text = Judge(ReplyKind::kEvent,
                       kPad +
                           "---OK---\n\xC8"
                           "au\n",
                       true);
  ASSERT_EQ(text.frames.size(), 1u);
  EXPECT_EQ(Hex(text, 0),
            "064361752020202020202020202020"
            "20");
}

TEST(RjcheckVerdictTest, TheAcknowledgmentEchoesTheEventGiven) {
  TestEvent event;
  event.index = 300;
  event.code = 3;
  event.type = 0;
  event.place = 2;
  ASSERT_TRUE(ParseEventTime("2005-02-01 07:05:00", &event));
  rjlink::testing::FakeEnv env;
  Verdict v = JudgeReply(ReplyKind::kEvent, kPad + "---OK---\nok\n", false, env, event);
  ASSERT_EQ(v.frames.size(), 1u);
  // Byte 2 = 0, then the report's bytes 3-16: index low byte 44, code 3,
  // type 0, place 2, 07:05:00, 1 February 2005.
  EXPECT_EQ(Hex(v, 0), "06002C03000207050001020500000000");
  EXPECT_THAT(FormatVerdict(v), HasSubstr("EventAck for event 300 (no text)"));
}

// ---- The test event's values ------------------------------------------------

TEST(RjcheckEventTest, FrameBytesFromTheValues) {
  TestEvent e;
  e.index = 0x1234;
  e.code = 255;
  e.type = 0;
  e.place = 7;
  e.year = 2255;
  e.month = 13;
  e.day = 0;
  e.hour = 25;
  e.minute = 61;
  e.second = 99;
  EXPECT_EQ(FrameHex(TestEventFrame(e, true)), "021234FF0007193D63000DFF01000000");
  EXPECT_EQ(TestEventFrame(false).bytes, kTestEventReport);
  FrameBuffer wants = TestEventFrame(true);
  EXPECT_EQ(wants[kWantTextByte], 1);
}

TEST(RjcheckEventTest, TimeTakesDigitsInTheirPlacesOnly) {
  struct Row {
    std::string text;
    bool ok;
    int year, month, day, hour, minute, second;
  };
  for (const Row& r : std::vector<Row>{
           {"2026-12-17 08:15:30", true, 2026, 12, 17, 8, 15, 30},
           {"2005-2-1T7:5:0", true, 2005, 2, 1, 7, 5, 0},
           {"2000-0-0 0:0:0", true, 2000, 0, 0, 0, 0, 0},
           {"2255-255-255 255:255:255", true, 2255, 255, 255, 255, 255, 255},
           {"1999-12-31 23:59:59", false, 0, 0, 0, 0, 0, 0},
           {"2256-01-01 00:00:00", false, 0, 0, 0, 0, 0, 0},
           {"2026-256-01 00:00:00", false, 0, 0, 0, 0, 0, 0},
           {"2026-12-17 08:15:300", false, 0, 0, 0, 0, 0, 0},
           {"2026-12-17 08:15", false, 0, 0, 0, 0, 0, 0},
           {"2026-12-17  08:15:30", false, 0, 0, 0, 0, 0, 0},
           {"2026-12-17 08:15:30 ", false, 0, 0, 0, 0, 0, 0},
           {"+2026-12-17 08:15:30", false, 0, 0, 0, 0, 0, 0},
           {"2026/12/17 08:15:30", false, 0, 0, 0, 0, 0, 0},
           {"2026-12-17 08:-1:30", false, 0, 0, 0, 0, 0, 0},
           {std::string("2026-12-17\0"
                        "08:15:30",
                        19),
            false, 0, 0, 0, 0, 0, 0},
           {"", false, 0, 0, 0, 0, 0, 0},
       }) {
    SCOPED_TRACE(r.text);
    TestEvent e;
    e.year = 1;
    bool ok = ParseEventTime(r.text, &e);
    EXPECT_EQ(ok, r.ok);
    if (ok != r.ok) continue;
    if (!r.ok) {
      EXPECT_EQ(e.year, 1);  // untouched
      continue;
    }
    EXPECT_EQ(e.year, r.year);
    EXPECT_EQ(e.month, r.month);
    EXPECT_EQ(e.day, r.day);
    EXPECT_EQ(e.hour, r.hour);
    EXPECT_EQ(e.minute, r.minute);
    EXPECT_EQ(e.second, r.second);
  }
}

}  // namespace
}  // namespace rjcheck
