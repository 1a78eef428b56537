/*
 * Checks the JSON and the text report against replies judged on a fake environment. Apart from the
 * test of the address mask, each test gets a Verdict from Judge, fills in by hand the request
 * fields it needs, such as url, replied and httpStatus, and then formats it. JSON output is parsed
 * again with ReadJson, so that key names, their order and the value types can be compared, while
 * text reports are matched by fragments.
 */
#include "report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json_reader.h"
#include "request.h"
#include "test_support.h"

namespace rjcheck {
namespace {

using rjlink::testing::JsonValue;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Filler that lifts a reply past the 30 bytes the service ignores.
const std::string kPad = "# padding line for the thirty bytes\n";

// The verdict comes back as for a reply without a request: url is empty and replied false until a
// test sets them.
Verdict Judge(ReplyKind kind, const std::string& body, bool wantText = false) {
  rjlink::testing::FakeEnv env;
  return JudgeReply(kind, body, wantText, env);
}

// A parse failure is recorded but does not stop the test, which goes on with whatever `value`
// holds; the text is printed along with the error to explain what follows.
JsonValue ReadJson(const std::string& text) {
  JsonValue value;
  std::string error;
  EXPECT_TRUE(rjlink::testing::ParseJson(text, &value, &error)) << error << "\n" << text;
  return value;
}

std::vector<std::string> Names(const JsonValue& object) { return object.names; }

TEST(RjcheckJsonTest, ObjectHoldsEveryFieldOfEachReply) {
  // The four verdicts reach different branches: a change reply with a bad status, tables that end
  // the service, an event with display text, and a request that got no answer.
  Verdict change = Judge(ReplyKind::kChange, kPad + "tabsync\n");
  change.url = "http://***@intranet/qzsync.php?prikaz=4";
  change.request = "GET /qzsync.php?prikaz=4 HTTP/1.0";
  change.replied = true;
  change.httpStatus = 404;
  // Must come after the status is set: it adds the "http-status" warning expected below, which
  // also makes the verdict "warnings".
  JudgeHttpStatus(change);
  Verdict tables = Judge(ReplyKind::kTables, "1|ABCDEF012345|0102|3|2400\n<b>x</b>\n");
  // The literal is split because a hex escape takes in each hex digit that follows it: in
  // "\xEDchod" the c would be read as part of the number.
  Verdict event = Judge(ReplyKind::kEvent,
                        kPad +
                            "---OK---\nP\xF8\xED"
                            "chod\n",
                        true);
  Verdict gone = Judge(ReplyKind::kChange, "");
  gone.url = "http://***@nowhere/qzsync.php?prikaz=4";
  gone.unreachable = gone.url + ": Could not resolve host: nowhere";

  JsonValue json = ReadJson(VerdictsJson({change, tables, event, gone},
                                         {Warning{0, "url-path", "the server URL \"x\" ..."}}));
  EXPECT_THAT(Names(json), ElementsAre("ok", "warnings", "replies"));
  EXPECT_FALSE(json["ok"].boolean);
  ASSERT_EQ(json["warnings"].array.size(), 1u);
  EXPECT_EQ(json["warnings"][0]["code"].string, "url-path");
  ASSERT_EQ(json["replies"].array.size(), 4u);

  const JsonValue& c = json["replies"][0];
  EXPECT_THAT(Names(c),
              ElementsAre("kind", "url", "request", "status", "elapsed_ms", "bytes", "ignored",
                          "verdict", "ends_service", "ends_at", "frames", "warnings", "tabsync"));
  EXPECT_EQ(c["kind"].string, "change");
  EXPECT_EQ(c["url"].string, "http://***@intranet/qzsync.php?prikaz=4");
  EXPECT_EQ(c["request"].string, "GET /qzsync.php?prikaz=4 HTTP/1.0");
  EXPECT_EQ(c["status"].number, 404);
  // The padding is 36 bytes and "tabsync\n" 8, so 44 are expected, past the 30 that are ignored.
  EXPECT_EQ(c["bytes"].number, static_cast<double>(kPad.size() + 8));
  EXPECT_FALSE(c["ignored"].boolean);
  EXPECT_EQ(c["verdict"].string, "warnings");
  EXPECT_EQ(c["ends_service"].type, JsonValue::Type::kNull);
  EXPECT_EQ(c["ends_at"].type, JsonValue::Type::kNull);
  EXPECT_EQ(c["frames"].array.size(), 0u);
  ASSERT_EQ(c["warnings"].array.size(), 1u);
  EXPECT_THAT(Names(c["warnings"][0]), ElementsAre("line", "code", "message"));
  EXPECT_EQ(c["warnings"][0]["line"].number, 0);
  EXPECT_EQ(c["warnings"][0]["code"].string, "http-status");
  EXPECT_TRUE(c["tabsync"].boolean);

  const JsonValue& t = json["replies"][1];
  EXPECT_THAT(Names(t), ElementsAre("kind", "elapsed_ms", "bytes", "ignored", "verdict",
                                    "ends_service", "ends_at", "frames", "warnings"));
  EXPECT_EQ(t["verdict"].string, "ends-service");
  EXPECT_TRUE(t["ends_service"].string.ends_with("'' is not a valid integer value.\n"));
  const JsonValue& at = t["ends_at"];
  EXPECT_THAT(Names(at), ElementsAre("line", "field", "field_name", "text", "cause", "hint"));
  EXPECT_EQ(at["line"].number, 2);
  EXPECT_EQ(at["field"].number, 1);
  EXPECT_EQ(at["field_name"].string, "index");
  EXPECT_EQ(at["text"].string, "<b>x</b>");
  EXPECT_EQ(at["cause"].string, "html");
  EXPECT_THAT(at["hint"].string, HasSubstr("HTML in the reply"));
  ASSERT_EQ(t["frames"].array.size(), 2u);
  EXPECT_EQ(t["frames"][1].string, "030001ABCDEF01234501020328000000");

  const JsonValue& e = json["replies"][2];
  EXPECT_THAT(Names(e),
              ElementsAre("kind", "elapsed_ms", "bytes", "ignored", "verdict", "ends_service",
                          "ends_at", "frames", "warnings", "event", "text_not_judged"));
  EXPECT_EQ(e["verdict"].string, "clean");
  EXPECT_THAT(Names(e["event"]),
              ElementsAre("index", "code", "type", "place", "time", "want_text"));
  EXPECT_EQ(e["event"]["index"].number, 1);
  EXPECT_EQ(e["event"]["time"].string, "2026-12-17 08:15:30");
  EXPECT_TRUE(e["event"]["want_text"].boolean);
  // The Windows-1250 letters F8 and ED come out as plain r and i, 72 and 69 hex, and blanks fill
  // the frame up to its 16 bytes.
  EXPECT_EQ(e["frames"][0].string, "0650726963686F642020202020202020");  // Prichod

  const JsonValue& g = json["replies"][3];
  EXPECT_EQ(g["status"].type, JsonValue::Type::kNull);
  EXPECT_EQ(g["unreachable"].string,
            "http://***@nowhere/qzsync.php?prikaz=4: Could not resolve "
            "host: nowhere");
  EXPECT_EQ(g["verdict"].string, "ignored");
}

TEST(RjcheckJsonTest, BytesThatAreNotUtf8ComeBackAsTheirCharacters) {
  // A Windows-1250 name in the index field: its bytes written out in the
  // report, as the service shows them.
  Verdict v = Judge(ReplyKind::kTables,
                    "1|ABCDEF012345|0102|3|2400\nP\xF8\xED"
                    "jmen\xED|1|2|3|4\n");
  ASSERT_TRUE(v.endsService);
  JsonValue json = ReadJson(VerdictsJson({v}));
  EXPECT_THAT(json["replies"][0]["ends_service"].string,
              HasSubstr("'P\\xF8\\xEDjmen\\xED' is not a valid integer value."));
  // The text is already escaped in the verdict, so the JSON string carries a backslash, an x and
  // two digits, not the characters U+00F8 and U+00ED.
  EXPECT_EQ(json["replies"][0]["ends_at"]["text"].string, "P\\xF8\\xEDjmen\\xED|1|2|3|4");
}

// The second line also holds " at " and eight digits, and must stay as it is.
TEST(RjcheckReportTest, MasksOnlyTheAddress) {
  EXPECT_EQ(MaskReportAddress("Exception EConvertError in module rjlink at 0040A1B2.\n"
                              "'x at 12345678' is not a valid integer value.\n"),
            "Exception EConvertError in module rjlink at XXXXXXXX.\n"
            "'x at 12345678' is not a valid integer value.\n");
}

TEST(RjcheckReportTest, TextReportNamesLinesFramesAndTheEnd) {
  // The blank after the second 2400 is enough to end the service at field 5, and the quotes around
  // the line make it visible in the report.
  Verdict v = Judge(ReplyKind::kTables, "1|ABCDEF012345|0102|3|2400\n2|x|0102|3|2400 \n");
  std::string text = FormatVerdict(v);
  EXPECT_THAT(text, HasSubstr("line 1     SubjectRecord 1|ABCDEF012345|0102|3|2400"));
  EXPECT_THAT(text, HasSubstr("ENDS THE SERVICE at line 2, field 5 (signed minutes); nothing "
                              "after it counts.\n"
                              "    line 2: \"2|x|0102|3|2400 \"\n"
                              "    likely cause: a blank after the number\n"));
  EXPECT_THAT(text, HasSubstr("    '2400 ' is not a valid integer value."));
  EXPECT_THAT(text, HasSubstr("verdict: ends the service\n"));
}

TEST(RjcheckReportTest, TextReportShowsTheRequestAndItsStatus) {
  Verdict v = Judge(ReplyKind::kChange, "tables unchanged since the last poll\r\n");
  v.url = "http://***@intranet/qzsync.php?prikaz=4";
  v.replied = true;
  v.httpStatus = 200;
  EXPECT_THAT(FormatVerdict(v),
              ::testing::StartsWith("change reply to http://***@intranet/qzsync.php?prikaz=4: "
                                    "HTTP status 200, 38 bytes\n"));
  // The same verdict is changed step by step: status 0 reads as no status line, replied false
  // hides the status altogether, and an elapsed time is added after the byte count.
  v.httpStatus = 0;
  EXPECT_THAT(FormatVerdict(v), HasSubstr(": no HTTP status line, 38 bytes\n"));
  v.replied = false;
  EXPECT_THAT(FormatVerdict(v), HasSubstr(": no reply, 38 bytes\n"));
  v.elapsedMs = 25000;
  EXPECT_THAT(FormatVerdict(v), HasSubstr(": no reply, 38 bytes, 25.0 s\n"));
}

TEST(RjcheckReportTest, AFailedShortReplyIsNeverHarmlessAndItsBodyIsShown) {
  struct Row {
    const char* name;
    std::string body;
    bool replied;
    long status;
    std::string says;
  };
  for (const Row& r : std::vector<Row>{
           {"no reply", "", false, 0, "IGNORED: no reply: rjlink reads it as no change"},
           {"a 404 page", "Not found\n", true, 404, "IGNORED: HTTP status 404: rjlink reads"},
           {"an empty 500", "", true, 500, "IGNORED: HTTP status 500, an empty reply: rjlink"},
           {"an empty 200", "", true, 200, "IGNORED: an empty reply: rjlink reads"},
       }) {
    SCOPED_TRACE(r.name);
    Verdict v = Judge(ReplyKind::kChange, r.body);
    v.url = "http://intranet/qzsync.php?prikaz=4";
    v.replied = r.replied;
    v.httpStatus = r.status;
    std::string text = FormatVerdict(v);
    // A table reply that failed so says before what rjlink makes of it.
    Verdict tables = Judge(ReplyKind::kTables, r.body);
    tables.url = "http://intranet/qzsync.php?prikaz=1";
    tables.replied = r.replied;
    tables.httpStatus = r.status;
    // Cuts the failure out of `says`, from 9, the length of "IGNORED: ", up to the next colon. The
    // row of the 404 page gives "HTTP status 404", which the table report must follow with ", 30
    // bytes or fewer".
    EXPECT_THAT(FormatVerdict(tables),
                HasSubstr("IGNORED: " +
                          r.says.substr(std::string("IGNORED: ").size(), r.says.find(':', 9) - 9) +
                          ", 30 bytes or fewer"));
    EXPECT_THAT(text, HasSubstr(r.says));
    EXPECT_THAT(text, HasSubstr("not harmless"));
    EXPECT_THAT(text, HasSubstr("  body: \"" + std::string(r.body.empty() ? "" : "Not found\\x0A") +
                                "\"\n"));
  }
}

// Both replies are well below 30 bytes and so are ignored; the "tabsync" in the second is what
// turns it into a lost change.
TEST(RjcheckReportTest, AShortChangeReplySaysWhetherItLosesAChange) {
  Verdict harmless = Judge(ReplyKind::kChange, "no change\r\n");
  EXPECT_THAT(FormatVerdict(harmless), HasSubstr("read as no change, which is what it says"));
  EXPECT_THAT(FormatVerdict(harmless), HasSubstr("verdict: ignored\n"));
  Verdict lost = Judge(ReplyKind::kChange, "tabsync\r\n");
  EXPECT_THAT(FormatVerdict(lost), HasSubstr("the \"tabsync\" in it is never read: the change "
                                             "is lost"));
  EXPECT_THAT(FormatVerdict(lost), HasSubstr("verdict: CHANGE LOST"));
}

TEST(RjcheckReportTest, EmptyTablesAreNamed) {
  // 32 dashes and the line end make 34 bytes, enough not to be ignored, yet the line gives no
  // record, so the two frames are TablesBegin and TablesEnd.
  Verdict v = Judge(ReplyKind::kTables, std::string(32, '-') + "\r\n");
  ASSERT_EQ(v.bytes, 34u);
  ASSERT_EQ(v.frames.size(), 2u);
  std::string text = FormatVerdict(v);
  EXPECT_THAT(text, HasSubstr("empty tables: TablesBegin and TablesEnd with no record between"));
  EXPECT_THAT(text, HasSubstr("verdict: handled, nothing lost (empty tables)"));
  // With one record before the dashes the tables must no longer be called empty.
  EXPECT_THAT(FormatVerdict(Judge(ReplyKind::kTables, "1|ABCDEF012345|0102|3|2400\n-------\n")),
              Not(HasSubstr("empty tables")));
}

}  // namespace
}  // namespace rjcheck
