#include "check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "common/errors.h"
#include "test_support.h"

namespace rjcheck {
namespace {

using rjlink::FrameBuffer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Filler that lifts a reply past the 30 bytes the service ignores.
const std::string kPad = "# padding line for the thirty bytes\n";

Verdict Judge(ReplyKind kind, const std::string& body, bool wantText = false) {
  rjlink::testing::FakeEnv env;
  return JudgeReply(kind, body, wantText, env);
}

std::string Hex(const Verdict& v, std::size_t n) { return FrameHex(v.frames.at(n).frame); }

// ---- Warnings: one row per case, each with the reply line it names --------

struct WarningCase {
  const char* name;
  ReplyKind kind;
  std::string body;
  bool wantText;
  std::vector<std::pair<int, std::string>> expected;  // line, part of the message
};

std::vector<WarningCase> WarningCases() {
  const std::string emp = "1|ABCDEF012345|0102|3|2400\n";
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
       {{2, "index \"65536\" is outside 16 bits: the terminal gets 0"}}},
      {"negative index",
       ReplyKind::kTables,
       emp + "-1|ABCDEF012345|0102|3|2400\n",
       false,
       {{2, "index \"-1\" is outside 16 bits: the terminal gets 65535"}}},
      {"number beyond its byte",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|256|2400\n",
       false,
       {{2, "number \"256\" does not fit its frame byte: the terminal gets 0"}}},
      {"field 3 of five characters",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|01023|3|2400\n",
       false,
       {{2, "field 3 \"01023\" is longer than four characters: only \"0102\" is used"}}},
      {"minutes capped at 99 hours",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|3|6000\n",
       false,
       {{2, "minutes \"6000\" are beyond 99 hours: capped, the terminal shows 99:99"}}},
      {"negative minutes capped",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|3|-6000\n",
       false,
       {{2, "minutes \"-6000\" are beyond 99 hours: capped, the terminal shows -99:99"}}},
      {"minutes beyond 16 bits",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|3|65600\n",
       false,
       {{2, "minutes \"65600\" are outside 16 bits: the terminal gets 1:04"}}},
      {"minutes just beyond 16 bits",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|3|65536\n",
       false,
       {{2, "minutes \"65536\" are outside 16 bits: the terminal gets 0:00"}}},
      {"chip of eleven digits",
       ReplyKind::kTables,
       emp + "2|ABCDEF01234|0102|3|2400\n",
       false,
       {{2, "chip \"ABCDEF01234\" is not twelve digits: the terminal gets ABCDEF012304"}}},
      {"chip of thirteen digits",
       ReplyKind::kTables,
       emp + "2|ABCDEF0123456|0102|3|2400\n",
       false,
       {{2, "chip \"ABCDEF0123456\" is not twelve digits: the terminal gets ABCDEF012345"}}},
      {"chip with a letter beyond F",
       ReplyKind::kTables,
       emp + "2|ABCDEG012345|0102|3|2400\n",
       false,
       {{2,
         "chip \"ABCDEG012345\" holds characters that are not hexadecimal digits (read as 0): "
         "the terminal gets ABCDE0012345"}}},
      {"line cut at 200 characters",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|3|2400" + std::string(1, '\0') + std::string(200, 'x') + "\n",
       false,
       {{2, "line cut: only 200 characters"}, {2, "field 5 cut at 100 characters"}}},
      {"200 characters after the first bar are kept whole",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|3|2400" + std::string(1, '\0') + std::string(175, 'x') + "\n",
       false,
       {{2, "field 5 cut at 100 characters"}}},
      {"201 characters after the first bar",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|3|2400" + std::string(1, '\0') + std::string(176, 'x') + "\n",
       false,
       {{2, "line cut: only 200 characters"}, {2, "field 5 cut at 100 characters"}}},
      {"fifth field of exactly 100 characters",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|3|2400" + std::string(1, '\0') + std::string(95, 'x') + "\n",
       false,
       {}},
      {"fifth field cut at 100",
       ReplyKind::kTables,
       emp + "2|ABCDEF012345|0102|3|2400" + std::string(1, '\0') + std::string(120, 'x') + "\n",
       false,
       {{2, "field 5 cut at 100 characters"}}},
      {"short permission line skipped",
       ReplyKind::kTables,
       emp + "-------\n1|0|1\n1|0|0|0|0\n",
       false,
       {{3, "permission line \"1|0|1\" skipped: shorter than six characters"}}},
      {"repeated separator",
       ReplyKind::kTables,
       emp + "-------\n1|0|0|0|0\n-------\n2|0|0|0|0\n",
       false,
       {{4, "separator \"-------\" repeated"}}},
      {"negative permission minutes",
       ReplyKind::kTables,
       emp + "-------\n1|0|-30|600|1\n",
       false,
       {{3, "negative permission minutes \"-30\": the terminal gets 67:46"}}},
      {"permission minutes beyond 255 hours",
       ReplyKind::kTables,
       emp + "-------\n1|0|15360|600|1\n",
       false,
       {{3, "permission minutes \"15360\" do not fit the frame: the terminal gets 0:00"}}},
      {"category beyond its byte",
       ReplyKind::kTables,
       emp + "-------\n300|0|0|0|0\n",
       false,
       {{3, "category \"300\" does not fit its frame byte: the terminal gets 44"}}},
      {"clean event text",
       ReplyKind::kEvent,
       kPad + "---OK---\nPrichod \xE8\x9A\xF8\xE1 ok\n",
       true,
       {}},
      {"display text of sixteen characters",
       ReplyKind::kEvent,
       kPad + "---OK---\n0123456789ABCDEF\n",
       true,
       {{3, "is longer than fifteen characters: the terminal shows \"0123456789ABCDE\""}}},
      {"display text in UTF-8",
       ReplyKind::kEvent,
       kPad + "---OK---\nV\xC3\xADtejte\n",
       true,
       {{3, "looks like UTF-8"}, {3, "holds characters the fold maps to no plain letter: \\xC3"}}},
      {"display text with a byte the fold leaves",
       ReplyKind::kEvent,
       kPad + "---OK---\nPrice 5\x80\n",
       true,
       {{3, "holds characters the fold maps to no plain letter: \\x80"}}},
      {"display text with a control byte",
       ReplyKind::kEvent,
       kPad + "---OK---\nA\tB\n",
       true,
       {{3, "holds characters the fold maps to no plain letter: \\x09"}}},
      {"no OK block",
       ReplyKind::kEvent,
       kPad + "---Err--\nNeulozeno\n",
       true,
       {{0, "no \"---OK---\" line: no EventAck, the terminal sends the event again"}}},
      {"clean change", ReplyKind::kChange, kPad + "tabsync\nTabsync\n", false, {}},
      {"tabsync with a trailing blank",
       ReplyKind::kChange,
       kPad + "tabsync \n",
       false,
       {{2, "\"tabsync \" is not exactly \"tabsync\" (blanks around it)"}}},
      {"tabsync in capitals",
       ReplyKind::kChange,
       kPad + "TABSYNC\n",
       false,
       {{2, "\"TABSYNC\" is not exactly \"tabsync\" (another case)"}}},
  };
}

TEST(RjcheckWarningsTest, EachCaseGivesItsWarningsOnItsLine) {
  for (const WarningCase& c : WarningCases()) {
    SCOPED_TRACE(c.name);
    Verdict v = Judge(c.kind, c.body, c.wantText);
    EXPECT_FALSE(v.endsService) << *v.endsService;
    EXPECT_FALSE(v.ignored);
    ASSERT_EQ(v.warnings.size(), c.expected.size());
    for (std::size_t k = 0; k < c.expected.size(); ++k) {
      EXPECT_EQ(v.warnings[k].line, c.expected[k].first) << v.warnings[k].message;
      EXPECT_THAT(v.warnings[k].message, HasSubstr(c.expected[k].second));
    }
    EXPECT_EQ(Clean(v), c.expected.empty());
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
  EXPECT_EQ(v.endsLine, 4);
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
  EXPECT_EQ(v.endsLine, 4);
  ASSERT_EQ(v.warnings.size(), 1u);
  EXPECT_EQ(v.warnings[0].line, 3);  // the five characters before it were skipped
}

TEST(RjcheckVerdictTest, FirstEmployeeLineEndingTheService) {
  Verdict v = Judge(ReplyKind::kTables, "<html><body>Internal Server Error</body></html>\n");
  ASSERT_TRUE(v.endsService);
  EXPECT_EQ(v.endsLine, 1);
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

// ---- Output ----------------------------------------------------------------

TEST(RjcheckJsonTest, ObjectHoldsEveryFieldOfEachReply) {
  Verdict change = Judge(ReplyKind::kChange, kPad + "tabsync\n");
  change.request = "GET /qzsync.php?prikaz=4 HTTP/1.0";
  Verdict tables = Judge(ReplyKind::kTables, "short");
  EXPECT_EQ(VerdictsJson({change}),
            "{\"ok\": true, \"replies\": [{\"kind\": \"change\", \"request\": \"GET "
            "/qzsync.php?prikaz=4 HTTP/1.0\", \"bytes\": " +
                std::to_string(kPad.size() + 8) +
                ", \"ignored\": false, "
                "\"ends_service\": null, \"frames\": [], \"warnings\": [], \"tabsync\": true}]}\n");
  std::string both = VerdictsJson({change, tables});
  EXPECT_THAT(both, ::testing::StartsWith("{\"ok\": false, "));
  EXPECT_THAT(both, HasSubstr("{\"kind\": \"tables\", \"bytes\": 5, \"ignored\": true, "
                              "\"ends_service\": null, \"frames\": [\"02"));
}

TEST(RjcheckReportTest, MasksOnlyTheAddress) {
  EXPECT_EQ(MaskReportAddress("Exception EConvertError in module rjlink at 0040A1B2.\n"
                              "'x at 12345678' is not a valid integer value.\n"),
            "Exception EConvertError in module rjlink at XXXXXXXX.\n"
            "'x at 12345678' is not a valid integer value.\n");
}

TEST(RjcheckReportTest, TextReportNamesLinesFramesAndTheEnd) {
  Verdict v = Judge(ReplyKind::kTables, "1|ABCDEF012345|0102|3|2400\n2|x|0102|3|2400 \n");
  std::string text = FormatVerdict(v);
  EXPECT_THAT(text, HasSubstr("line 1     SubjectRecord 1|ABCDEF012345|0102|3|2400"));
  EXPECT_THAT(text, HasSubstr("ENDS THE SERVICE at line 2"));
  EXPECT_THAT(text, HasSubstr("    '2400 ' is not a valid integer value."));
}

// ---- Saved cases -----------------------------------------------------------

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(RjcheckCaseTest, WritesTheFourFilesWithTheClockMasked) {
  rjlink::testing::TempDir dir;
  std::string body = "1|ABCDEF012345|0102|3|2400\r\n\x1A 2|x|0|0|0\n";
  Verdict v = Judge(ReplyKind::kTables, body);
  ASSERT_TRUE(v.endsService);
  SaveCase(v, false, body, "case1");
  EXPECT_EQ(ReadFile("case1/reply"), body);
  EXPECT_THAT(ReadFile("case1/case"), HasSubstr("\nkind: tables\n"));
  EXPECT_EQ(ReadFile("case1/frames"),
            "02xxxxxxxxxxxxxxxx00000000000000\n030001ABCDEF0123450102032800"
            "0000\n");
  EXPECT_EQ(ReadFile("case1/outcome"),
            "ends\nException EConvertError in module rjlink at XXXXXXXX.\n"
            "'\x1A 2' is not a valid integer value.\n");

  Verdict change = Judge(ReplyKind::kChange, kPad + "tabsync\n");
  SaveCase(change, false, kPad + "tabsync\n", "sub/case2");
  EXPECT_EQ(ReadFile("sub/case2/frames"), "");
  EXPECT_EQ(ReadFile("sub/case2/outcome"), "handled\ntabsync: 1\n");

  Verdict event = Judge(ReplyKind::kEvent, "x", true);
  SaveCase(event, true, "x", "case3");
  EXPECT_EQ(ReadFile("case3/outcome"), "ignored\n");
  EXPECT_THAT(ReadFile("case3/case"), HasSubstr("\nwant-text: 1\n"));
}

}  // namespace
}  // namespace rjcheck
