#include "check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/errors.h"
#include "exit_status.h"
#include "judge_test_support.h"
#include "report.h"

namespace rjcheck {
namespace {

using ::testing::HasSubstr;
using testing::Hex;
using testing::Judge;
using testing::kPad;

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

// A table of more records of a kind than the terminal addresses is refused by
// the service before its first record: the verdict names the kind and the
// count, and is a fault (exit status 1). At the bound it is handled; the
// short permission lines below the separator are not counted.
TEST(RjcheckVerdictTest, ATableOfTooManyRecordsOfAKindIsRefusedWithItsCount) {
  auto lines = [](const std::string& line, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += line;
    return text;
  };
  const std::string kEmployee = "1|ABCDEF012345|0102|3|2400\n";
  const std::string kPermission = "1|0|450|1020|3\n";
  struct Row {
    const char* name;
    std::string body;
    Outcome outcome;
    std::size_t employees;
    std::size_t permissions;
    const char* verdict;  // the text report's verdict line
  };
  const Row rows[] = {
      {"70,000 employees", lines(kEmployee, 70000), Outcome::kTablesRefused, 70000, 0,
       "  verdict: TABLES REFUSED: 70000 employee lines, at most 65536 of a kind\n"},
      {"65,537 permissions", kEmployee + "-------\n" + lines(kPermission, 65537) + "1|0|0\n",
       Outcome::kTablesRefused, 1, 65537,
       "  verdict: TABLES REFUSED: 65537 permission lines, at most 65536 of a kind\n"},
      {"65,536 employees", lines(kEmployee, 65536), Outcome::kClean, 0, 0,
       "  verdict: handled, nothing lost\n"},
      {"65,536 permissions and short lines",
       kEmployee + "-------\n" + lines(kPermission, 65536) + lines("1|0|0\n", 3),
       Outcome::kWarnings, 0, 0, "  verdict: handled, with warnings\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Verdict v = Judge(ReplyKind::kTables, r.body);
    EXPECT_EQ(OutcomeName(OutcomeOf(v)), std::string(OutcomeName(r.outcome)));
    EXPECT_EQ(v.employeeLines, r.employees);
    EXPECT_EQ(v.permissionLines, r.permissions);
    const std::string text = FormatVerdict(v);
    EXPECT_THAT(text, HasSubstr(r.verdict));
    EXPECT_EQ(ExitStatus({v}, {}), r.outcome == Outcome::kClean ? kExitClean : kExitFaults);
    if (r.outcome == Outcome::kTablesRefused) {
      EXPECT_EQ(v.frames.size(), 1u);
      EXPECT_THAT(text, HasSubstr("REFUSED: "));
      EXPECT_THAT(v.log, HasSubstr("Tabulky RJ neodeslany, prilis mnoho zaznamu: "));
    }
  }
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

TEST(RjcheckVerdictTest, ATextNotAskedForIsNotedAsNotJudged) {
  const std::string utf8 = kPad +
                           "---OK---\nP\xC5\x99\xC3\xAD"
                           "chod\n";
  Verdict unasked = Judge(ReplyKind::kEvent, utf8, false);
  EXPECT_EQ(unasked.unjudgedTextLine, 3);
  EXPECT_TRUE(unasked.warnings.empty());
  EXPECT_THAT(FormatVerdict(unasked), HasSubstr("judge it with --want-text"));
  Verdict asked = Judge(ReplyKind::kEvent, utf8, true);
  EXPECT_EQ(asked.unjudgedTextLine, 0);
  EXPECT_FALSE(asked.warnings.empty());
  // No text, or blanks only: nothing to judge.
  EXPECT_EQ(Judge(ReplyKind::kEvent, kPad + "---OK---\n  \n", false).unjudgedTextLine, 0);
  EXPECT_EQ(Judge(ReplyKind::kEvent, kPad + "---OK---\n", false).unjudgedTextLine, 0);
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

}  // namespace
}  // namespace rjcheck
