// The three output forms: JSON, the table and the metrics.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "format_json.h"
#include "format_metrics.h"
#include "format_text.h"
#include "test_logs.h"

namespace rjlink::status {
namespace {

using namespace rjlink::status::testing;
using Json = nlohmann::json;

// Judges a fixture as of a fixed time, so results do not depend on when the tests run. Now gets
// only a time here, which leaves silence unjudged; tests that want it judged call JudgeInstance
// themselves.
InstanceStatus Judged(const char* name, const char* fixture,
                      const char* now = "2026-03-02 12:00:00") {
  const std::string text = Fixture(fixture);
  // The fixture's name picks the reader: with ".json" in it the text is taken as journal entries,
  // otherwise as the lines of a console log.
  const bool journal = std::string(fixture).find(".json") != std::string::npos;
  return JudgeInstance(name, journal ? JournalLines(text) : ConsoleLines(text), Now(now));
}

// Three instances cover different shapes: a run ended by a report, an untroubled one with many
// nulls, and one whose events are no longer stored. Whole objects are compared, so a key added to
// InstanceObject fails here until it is listed.
TEST(StatusOutput, JsonIsTheAgreedObject) {
  InstanceStatus s = Judged("rjlink@store.service", "mid-transfer.json");
  InstanceStatus h = Judged("rjlink@yard.service", "silent.json");
  InstanceStatus d = Judged("rjlink@canteen.service", "dead-server.json");
  // The advice about unstored events names this directory, so the expected text below depends on
  // it.
  d.directory = "/var/lib/rjlink/canteen";
  const std::string out = FormatJson({s, h, d});
  // find gives the first line feed. If that is the last byte, the output is one line with one line
  // feed at its end.
  ASSERT_EQ(out.find('\n'), out.size() - 1) << out;
  // The raw string needs its own delimiter because the canteen advice contains a closing bracket
  // followed by a quote, which would end a plain one. The canteen figures fit together: 4 stored
  // and 12 unanswered events make 16, and as the 12 all came after the last stored one,
  // unstored_events is 12 too. One critical instance is enough for a critical overall verdict,
  // whatever the yard's "ok" says.
  const Json expected = Json::parse(R"json({"verdict": "critical", "instances": [
    {"name": "rjlink@store.service", "state": "ended", "since": "2026-03-02 07:00:00",
     "stopped": null, "restarts": 0, "last_event": "2026-03-02 09:12:00",
     "last_event_outcome": "stored", "last_stored_event": "2026-03-02 09:12:00",
     "unstored_events": 0, "unstored_since": null, "queue_grew_from": null, "queue_grew_to": null,
     "events_24h": {"stored": 1, "refused": 0, "unanswered": 0},
     "last_tables": "2026-03-02 11:30:00", "last_tables_outcome": "report",
     "last_tables_subjects": 3, "last_tables_permissions": 0, "tables_without_records": 0,
     "last_clock_set_again": null, "last_clock_set_again_why": null,
     "queue": null, "lost_events": null, "lost_events_rise_24h": null, "silent": null,
     "last_report": "'x7' is not a valid integer value.", "last_report_kind": "EConvertError",
     "process": null, "reasons": ["ended with EConvertError: 'x7' is not a valid integer value."],
     "advice": ["the web application's table reply has a line in the wrong form (the last \"Prenos\" line shows its first field): fix its data or script; until then every table request ends rjlink again"],
     "verdict": "critical"},
    {"name": "rjlink@yard.service", "state": "running", "since": "2026-03-02 05:00:00",
     "stopped": null, "restarts": 0, "last_event": "2026-03-02 10:00:00",
     "last_event_outcome": "stored", "last_stored_event": "2026-03-02 10:00:00",
     "unstored_events": 0, "unstored_since": null, "queue_grew_from": null, "queue_grew_to": null,
     "events_24h": {"stored": 1, "refused": 0, "unanswered": 0},
     "last_tables": null, "last_tables_outcome": null, "last_tables_subjects": null,
     "last_tables_permissions": null, "tables_without_records": 0,
     "last_clock_set_again": null, "last_clock_set_again_why": null,
     "queue": null, "lost_events": null, "lost_events_rise_24h": null, "silent": null,
     "last_report": null, "last_report_kind": null, "process": null, "reasons": [],
     "advice": [], "verdict": "ok"},
    {"name": "rjlink@canteen.service", "state": "running", "since": "2026-03-02 06:00:00",
     "stopped": null, "restarts": 0, "last_event": "2026-03-02 11:20:00",
     "last_event_outcome": "unanswered", "last_stored_event": "2026-03-02 09:00:00",
     "unstored_events": 12, "unstored_since": "2026-03-02 09:30:00",
     "queue_grew_from": 0, "queue_grew_to": 60,
     "events_24h": {"stored": 4, "refused": 0, "unanswered": 12},
     "last_tables": "2026-03-02 06:00:05", "last_tables_outcome": "tables_end",
     "last_tables_subjects": 1, "last_tables_permissions": 1, "tables_without_records": 0,
     "last_clock_set_again": null, "last_clock_set_again_why": null,
     "queue": 60, "lost_events": 0, "lost_events_rise_24h": 0, "silent": null,
     "last_report": null, "last_report_kind": null, "process": null,
     "reasons": ["12 event(s) not stored for longer than 15 minutes"],
     "advice": ["run `rjcheck --event` in /var/lib/rjlink/canteen: it posts one test event as rjlink does and shows the server's reply as rjlink reads it (no reply, an error page, or a reply without ---OK---)"],
     "verdict": "critical"}]})json");
  // nlohmann::json ignores the order of keys when it compares objects, so this checks only keys
  // and values.
  EXPECT_EQ(Json::parse(out), expected) << out;
  // Keys in the documented order.
  const nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(out);
  std::vector<std::string> keys;
  // Looks at the top-level keys of the first instance. InstanceObject assigns the same keys in the
  // same order for the others, but the order inside events_24h is not checked here.
  for (const auto& [key, value] : ordered["instances"][0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"name",
                                            "state",
                                            "since",
                                            "stopped",
                                            "restarts",
                                            "last_event",
                                            "last_event_outcome",
                                            "last_stored_event",
                                            "unstored_events",
                                            "unstored_since",
                                            "queue_grew_from",
                                            "queue_grew_to",
                                            "events_24h",
                                            "last_tables",
                                            "last_tables_outcome",
                                            "last_tables_subjects",
                                            "last_tables_permissions",
                                            "tables_without_records",
                                            "last_clock_set_again",
                                            "last_clock_set_again_why",
                                            "queue",
                                            "lost_events",
                                            "lost_events_rise_24h",
                                            "silent",
                                            "last_report",
                                            "last_report_kind",
                                            "process",
                                            "reasons",
                                            "advice",
                                            "verdict"}));
  // No instance gives "unknown" and not "ok", so a run that found no log does not pass for a good
  // one. Comparing raw text also pins the compact form without blanks.
  EXPECT_EQ(FormatJson({}), "{\"verdict\":\"unknown\",\"instances\":[]}\n");
  // Silence judged: a boolean.
  InstanceStatus y =
      JudgeInstance("y", JournalLines(Fixture("silent.json")), Now("2026-03-02 12:00:00", 60));
  // The fixture and time are those of h above, whose "silent" is null; only the second argument of
  // Now differs. A null would not equal true, so this tells judged from not judged.
  EXPECT_EQ(Json::parse(FormatJson({y}))["instances"][0]["silent"], true);
}

TEST(StatusOutput, LabelValuesEscaped) {
  // Holds each of the three special characters once. The literal doubles every backslash again:
  // the line feed must come out as a backslash and the letter n.
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  // UTF-8 kept; a stray byte (Windows-1250's "a" with an acute, a cut-off
  // sequence at the end) becomes the character of its number.
  EXPECT_EQ(EscapeLabelValue("vr\xC3\xA1tnice"), "vr\xC3\xA1tnice");
  // The byte 0xE1 followed by "t" is no UTF-8 sequence, so it becomes U+00E1, in UTF-8 the bytes
  // C3 A1: the same result as from the well-formed input above.
  EXPECT_EQ(EscapeLabelValue("vr\xE1tnice"), "vr\xC3\xA1tnice");
  // C3 opens a sequence of two bytes that the end of the text cuts off. It is taken alone as
  // U+00C3, which is C3 83.
  EXPECT_EQ(EscapeLabelValue("a\xC3"), "a\xC3\x83");
  // FF does not occur in UTF-8 and 80 cannot begin a character, so each is converted by itself:
  // U+00FF to C3 BF and U+0080 to C2 80.
  EXPECT_EQ(EscapeLabelValue("\xFF\x80"), "\xC3\xBF\xC2\x80");
}

// Searches for pieces instead of comparing the whole text, so column widths and the lines between
// them may change without breaking the test.
TEST(StatusOutput, TextNamesStateReportAndAdvice) {
  InstanceStatus s = Judged("rjlink@store.service", "mid-transfer.json");
  // The 2 is a count of unreadable journal entries made up for this test; it has to come back in
  // "2 journal line(s) ignored".
  std::string text = FormatText({s}, 2);
  for (const char* piece :
       {"rjlink@store.service", "ended",
        "2026-03-02 11:30:00, 3 subjects, 0 permissions, report mid-transfer",
        "'x7' is not a valid integer value. (during a table transfer)",
        "what to do: the web application's", "2 journal line(s) ignored", "verdict: critical"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
}

// What the table says of events: the outcome without guessing, the last
// stored one, the row of unstored ones, the growing queue and what to do.
TEST(StatusOutput, TextTellsWhatWasNotStored) {
  // Every string in pieces must occur in the text and none in absent may. The absent ones catch a
  // message that appears in a state it does not belong to.
  struct Case {
    const char* fixture;
    const char* now;
    std::vector<const char*> pieces;
    std::vector<const char*> absent;
  };
  // The first two cases read the same log at different times. At 12:00 the first unstored event,
  // of 09:30, is 150 minutes old and past the limit of 15, so the verdict is critical. At 09:40 it
  // is 10 minutes old and the verdict still ok; later lines do not count yet, so the last index is
  // 6 instead of 16 and 2 events are unstored instead of 12. The last two cases are deliberate
  // stops, one by the unit and one by Control-C, and must not read as a running or failed
  // instance.
  const Case cases[] = {
      {"dead-server.json",
       "2026-03-02 12:00:00",
       {"last event 2026-03-02 11:20:00, index 16, ",
        ", index 16, not stored: no reply, or a reply without ---OK---\n",
        "events in the last 24 h: 4 stored, 0 refused, 12 without a usable reply\n",
        "last stored event 2026-03-02 09:00:00\n",
        "NOT STORED: 12 event(s) since 2026-03-02 09:30:00 not stored, for longer than 15 minutes",
        "QUEUE GROWING: the terminal's queue (Fronta) grew from 0 to 60 while nothing was stored",
        "what to do: run `rjcheck --event` in /var/lib/rjlink/canteen", "verdict: critical"},
       {"SILENT"}},
      {"dead-server.json",
       "2026-03-02 09:40:00",
       {"index 6, reply awaited\n",
        "2 event(s) since 2026-03-02 09:30:00 not stored (not yet for longer than 15 minutes)",
        "verdict: ok"},
       {"NOT STORED", "what to do", "QUEUE GROWING"}},
      {"refused.log", "2026-03-02 12:00:00", {"index 3, not stored (Error)\n"}, {}},
      {"stopped.json",
       "2026-03-02 12:00:00",
       {"  stopped  2026-03-02 06:00:00  ",
        "stopped 2026-03-02 11:00:00 by its unit's stop (systemctl stop): a "
        "deliberate stop, not a fault",
        "verdict: ok"},
       {"running since"}},
      {"demo-rjlink.log",
       "2026-12-17 08:00:00",
       {"stopped 2026-12-17 07:15:32 with EControlC: Control-C hit.: a deliberate stop",
        "what to do: not a fault"},
       {"ended with"}},
  };
  for (const Case& c : cases) {
    InstanceStatus s = Judged("rjlink@canteen.service", c.fixture, c.now);
    // Needed for the first case, whose advice names this directory.
    s.directory = "/var/lib/rjlink/canteen";
    // With 0 unreadable entries the text has no line about journal lines.
    const std::string text = FormatText({s}, 0);
    for (const char* piece : c.pieces)
      EXPECT_NE(text.find(piece), std::string::npos) << c.fixture << ": " << piece << "\n" << text;
    for (const char* piece : c.absent)
      EXPECT_EQ(text.find(piece), std::string::npos) << c.fixture << ": " << piece << "\n" << text;
  }
}

// A report's message and a file name from outside reach no terminal raw:
// written out in the table and in the metrics' labels, escaped by JSON.
TEST(StatusOutput, ControlBytesFromOutsideAreWrittenOut) {
  // The name carries ESC [2J, which clears a terminal's screen, and a carriage return; the
  // fixture's report brings more control bytes in its message.
  InstanceStatus s = JudgeInstance("site\x1B[2J\r", ConsoleLines(Fixture("control-bytes.log")),
                                   Now("2026-03-02 12:00:00"));
  // An ASSERT, because the next line dereferences the report.
  ASSERT_TRUE(s.lastReport);
  // Guards the test itself: if the judgement had already removed the ESC, the checks below would
  // pass without trying the formatters.
  ASSERT_NE(s.lastReport->message.find('\x1B'), std::string::npos);
  const std::string text = FormatText({s}, 0);
  for (char c : text) {
    // As unsigned char a byte beyond ASCII counts as 128 to 255 whether or not char is signed, and
    // a failure prints that number.
    const auto byte = static_cast<unsigned char>(c);
    // Line feed is the one control character the layout uses; even a tab fails here.
    EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7F && byte < 0x80))
        << "raw byte " << int(byte) << " in\n"
        << text;
  }
  // PrintableText writes a byte as a backslash, an x and two hex digits, so the carriage return at
  // the end of the name shows as \x0D before the colon of the details' heading.
  for (const char* piece : {"site\\x1B[2J\\x0D:", "'\\x1B]0;pwned\\x07\\x1B[2J\\x9B1m' is not"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;

  const std::string json = FormatJson({s});
  // Works for a signed and an unsigned char: a byte beyond ASCII is either negative or above 0x7F,
  // and both fail.
  for (char c : json) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << json;
  const Json parsed = Json::parse(json);
  // Escaping loses nothing: once parsed, the name holds the raw ESC and carriage return again.
  EXPECT_EQ(parsed["instances"][0]["name"], "site\x1B[2J\r");
  // The stray byte 9B comes back as U+009B, the bytes C2 9B. The literal is split after it because
  // a hex escape takes every hex digit that follows, and the "1" of "1m" would become part of it.
  EXPECT_EQ(parsed["instances"][0]["last_report"],
            "'\x1B]0;pwned\x07\x1B[2J\xC2\x9B"
            "1m' is not a valid integer value.");

  const std::string metrics = FormatMetrics({s}, Utc, 0);
  // The label holds two backslashes before x1B: PrintableText writes one and EscapeLabelValue
  // doubles it. The C++ literal doubles both again, hence four.
  EXPECT_NE(metrics.find("rjlink_up{name=\"site\\\\x1B[2J\\\\x0D\"} 0\n"), std::string::npos)
      << metrics;
  for (char c : metrics) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << metrics;
}

// The metrics as "family{labels}" -> value.
std::map<std::string, std::string> Samples(const std::string& metrics) {
  std::map<std::string, std::string> samples;
  std::istringstream in(metrics);
  for (std::string line; std::getline(in, line);) {
    // Skips the HELP and TYPE lines.
    if (line.rfind('#', 0) == 0) continue;
    // The value follows the last blank. Searching from the end keeps a blank inside a label value
    // as part of the key.
    const std::size_t blank = line.rfind(' ');
    // emplace does not overwrite, so a sample written twice fails here; the format wants each name
    // with its labels once. EXPECT is used because ASSERT does not compile in a function that
    // returns a value.
    EXPECT_TRUE(samples.emplace(line.substr(0, blank), line.substr(blank + 1)).second) << line;
  }
  return samples;
}

// What the judgement found, as metrics: a loop is not up; times go through
// the conversion to epoch seconds (here: an hour east of UTC).
TEST(StatusOutput, MetricsFromTheJudgement) {
  // Each fixture brings a finding of its own: a restart loop, unstored events, a deliberate stop,
  // an untroubled run, a rising loss count and a report during a transfer.
  std::vector<InstanceStatus> instances = {
      Judged("gate", "restart-loop.json"),    Judged("canteen", "dead-server.json"),
      Judged("lobby", "stopped.json"),        Judged("hall", "healthy.json"),
      Judged("office", "lostud-rising.json"), Judged("store", "mid-transfer.json")};
  // Only "yard" is judged for silence. "hall" is not and must have no rjlink_terminal_silent
  // sample at all, not one with 0.
  JudgeOptions silence = Now("2026-03-02 12:00:00", 60);
  instances.push_back(JudgeInstance("yard", JournalLines(Fixture("silent.json")), silence));
  // The same log judged a day before its lines were written: none of them counts yet, so the
  // verdict is unknown.
  instances.push_back(
      JudgeInstance("later", JournalLines(Fixture("silent.json")), Now("2026-03-01 12:00:00")));
  // The lambda captures nothing, so it converts to the function pointer FormatMetrics takes.
  auto oneHourEast = [](std::int64_t local) { return local - 3600; };
  std::map<std::string, std::string> m =
      Samples(FormatMetrics(instances, oneHourEast, At("2026-03-02 12:00:00")));
  // A selection of the samples; others are not checked. "canteen" is up and critical at once,
  // because rjlink_up speaks of the run and not of stored events. For the times, 09:00 less 3600
  // seconds is 08:00 UTC, 1772438400, and the event at 11:20 comes 8400 seconds later, at
  // 1772446800. Of the eight instances "later" has no verdict, which leaves 7 logs found.
  const std::map<std::string, std::string> expected = {
      {"rjlink_up{name=\"gate\"}", "0"},
      {"rjlink_state{name=\"gate\",state=\"restarting\"}", "1"},
      {"rjlink_state{name=\"gate\",state=\"running\"}", "0"},
      {"rjlink_verdict{name=\"gate\"}", "2"},
      {"rjlink_restarts_total{name=\"gate\"}", "5"},
      {"rjlink_up{name=\"canteen\"}", "1"},
      {"rjlink_verdict{name=\"canteen\"}", "2"},
      {"rjlink_unstored_events{name=\"canteen\"}", "12"},
      {"rjlink_events{name=\"canteen\",outcome=\"stored\"}", "4"},
      {"rjlink_events{name=\"canteen\",outcome=\"refused\"}", "0"},
      {"rjlink_events{name=\"canteen\",outcome=\"unanswered\"}", "12"},
      // 2026-03-02 09:00:00 and 11:20:00 local, an hour east of UTC.
      {"rjlink_last_stored_event_timestamp_seconds{name=\"canteen\"}", "1772438400"},
      {"rjlink_last_event_timestamp_seconds{name=\"canteen\"}", "1772446800"},
      {"rjlink_terminal_queue{name=\"canteen\"}", "60"},
      {"rjlink_up{name=\"lobby\"}", "0"},
      {"rjlink_state{name=\"lobby\",state=\"stopped\"}", "1"},
      {"rjlink_state{name=\"lobby\",state=\"ended\"}", "0"},
      {"rjlink_verdict{name=\"lobby\"}", "0"},
      {"rjlink_verdict{name=\"hall\"}", "0"},
      {"rjlink_terminal_silent{name=\"yard\"}", "1"},
      {"rjlink_verdict{name=\"yard\"}", "1"},
      {"rjlink_verdict{name=\"later\"}", "3"},
      // LostUD 2 a day ago, 5 now; the table transfers' outcomes.
      {"rjlink_terminal_lost_events{name=\"office\"}", "5"},
      {"rjlink_terminal_lost_events_rise{name=\"office\"}", "3"},
      {"rjlink_terminal_lost_events_rise{name=\"hall\"}", "0"},
      {"rjlink_last_tables_outcome{name=\"hall\",outcome=\"tables_end\"}", "1"},
      {"rjlink_last_tables_outcome{name=\"hall\",outcome=\"no_records\"}", "0"},
      {"rjlink_last_tables_outcome{name=\"store\",outcome=\"report\"}", "1"},
      {"rjlink_last_tables_outcome{name=\"store\",outcome=\"tables_end\"}", "0"},
      {"rjlink_tables_without_records{name=\"hall\"}", "0"},
      // rjstatus's own: the judgement's time an hour east, the instances judged.
      {"rjstatus_last_run_timestamp_seconds", "1772449200"},
      {"rjstatus_logs_found", "7"},
  };
  // m[key] inserts an empty string for a missing key, so a lost sample shows up as a mismatch. It
  // also means that a key listed here would count as present in the check for absent ones below.
  for (const auto& [key, value] : expected) EXPECT_EQ(m[key], value) << key;
  // Nothing known, nothing made up: no silence judged, no chip report, no
  // stored event; an instance without a verdict has only rjlink_verdict.
  for (const char* key :
       {"rjlink_terminal_silent{name=\"hall\"}", "rjlink_terminal_queue{name=\"lobby\"}",
        "rjlink_last_tables_outcome{name=\"office\",outcome=\"tables_end\"}",
        "rjlink_terminal_lost_events_rise{name=\"store\"}", "rjlink_up{name=\"later\"}",
        "rjlink_unstored_events{name=\"later\"}"})
    EXPECT_EQ(m.count(key), 0u) << key;
}

}  // namespace
}  // namespace rjlink::status
