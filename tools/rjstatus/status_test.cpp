/*
 * Checks how rjstatus reads service logs, judges each instance and prints the result. Most tests
 * build a log from short text pieces or a fixture, turn it into LogLine values with ConsoleLines
 * or JournalLines, and pass them to JudgeInstance with a fixed "now" from the Now helper, so no
 * result depends on the real clock. The InstanceStatus that comes back is compared field by field,
 * or passed on to OverallVerdict, FormatJson or FormatText. The remaining tests call the parsers,
 * the advice lookup and the escaping directly. Console lines carry no process id or time, while
 * journal lines can carry both, and several expectations differ for that reason.
 */
#include "status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace rjlink::status {
namespace {

// A file that cannot be opened gives an empty string and no error, so a missing fixture shows up
// as failed expectations in the test that uses it. Binary mode keeps the bytes as they are on
// disk.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Fixture(const std::string& name) {
  return ReadText(std::string(RJLINK_SOURCE_DIR) + "/tests/fixtures/rjstatus/" + name);
}

// A console log as lines (no run ids: banners start runs).
std::vector<LogLine> ConsoleLines(const std::string& text) {
  // getline drops the newline and adds no extra line for a trailing one, but an empty line in the
  // middle is kept. The blank first line of kBanner therefore reaches the judgement as an empty
  // LogLine.
  std::vector<LogLine> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(LogLine{"", std::nullopt, line});
  return lines;
}

// Journal lines of one unit, as rjstatus's program groups them (UTC here).
std::vector<LogLine> JournalLines(const std::string& text, int* unreadable = nullptr) {
  // Lines fall into three groups: empty ones are skipped without counting, unparsable ones are
  // added to the caller's counter if there is one, and readable entries of other units are dropped
  // uncounted. The counter is incremented and not reset, so the caller has to start it at zero.
  std::vector<LogLine> lines;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Declared inside the loop so that fields found in one entry cannot carry over into the next.
    JournalEntry e;
    if (line.empty()) continue;
    if (!ParseJournalLine(line, &e)) {
      if (unreadable) ++*unreadable;
      continue;
    }
    if (!IsRjlinkUnit(e.unit)) continue;
    LogLine l{e.pid, std::nullopt, e.message};
    // The journal counts microseconds and the judgement counts seconds; the division drops the
    // fraction, so 1772431200123456 becomes 1772431200. An entry without a timestamp keeps an
    // empty time.
    if (e.realtimeUs) l.time = *e.realtimeUs / 1000000;  // UTC as local time
    lines.push_back(l);
  }
  return lines;
}

// value() throws on text that ParseLocalTime refuses, so a mistyped time in a test fails at once
// and does not become some other moment.
std::int64_t At(const char* text) { return ParseLocalTime(text).value(); }

// With silentAfter left at 0 the silence check is off: SilenceBoundary expects no silence even 25
// hours after the terminal's last line.
JudgeOptions Now(const char* text, int silentAfter = 0) {
  JudgeOptions o;
  o.now = At(text);
  o.silentAfterMinutes = silentAfter;
  return o;
}

// Begins with an empty line and ends with a newline, so it can be put in front of any stamped line
// or report. Tests that expect zero ignored lines also rely on that empty line being accepted.
const char kBanner[] = "\nObsluha terminalu spustena ...\n";
// A report takes two lines, first the exception kind and then its message, and neither has a
// stamp. In a console log its time can only come from the stamped lines before it.
const char kControlCReport[] =
    "Exception EControlC in module rjlink at 0040A1F3.\nControl-C hit.\n";
const char kConvertReport[] =
    "Exception EConvertError in module rjlink at 0040A1F3.\n'3 ' is not a valid integer value.\n";

TEST(StatusTime, StampsAreTheLogsOwnFormOnly) {
  std::string_view rest;
  // Log stamps have no leading zeros, and rest receives what follows the single space after the
  // seconds. FormatLocalSeconds pads the fields, which is why 2024-3-5 7:4:9 comes back as
  // 2024-03-05 07:04:09.
  auto t = ParseStamp("2024-3-5 7:4:9 RJ zada", &rest);
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatLocalSeconds(*t), "2024-03-05 07:04:09");
  EXPECT_EQ(rest, "RJ zada");
  ASSERT_TRUE(ParseStamp("2024-12-31 23:59:59 x", &rest));
  // 2024 is a leap year, so 29 February is valid. Nothing follows the stamp here, yet its closing
  // space is still present; the list below shows that a stamp running straight into text is
  // refused.
  EXPECT_EQ(FormatLocalSeconds(*ParseStamp("2024-2-29 0:0:0 ", &rest)), "2024-02-29 00:00:00");
  // The dated entries break one rule each: a padded month, a padded hour, no space after the
  // seconds, month 13, 29 February in a common year, hour 24, minute 60 and missing seconds.
  for (const char* bad : {"2024-03-05 7:4:9 x", "2024-3-5 07:4:9 x", "2024-3-5 7:4:9x",
                          "2024-13-5 7:4:9 x", "2023-2-29 7:4:9 x", "2024-3-5 24:0:0 x",
                          "2024-3-5 7:60:0 x", "2024-3-5 7:4 x", "Fronta 1 , Free 2", ""}) {
    EXPECT_FALSE(ParseStamp(bad, &rest)) << bad;
  }
}

TEST(StatusTime, NowIsParsedStrictlyAndRoundTrips) {
  // This form is the reverse of the log stamp: the fields must be padded to full width, so
  // formatting the parsed value has to reproduce the input exactly.
  for (const char* good : {"2026-03-02 12:00:00", "2000-02-29 23:59:59", "1970-01-01 00:00:00",
                           "2100-12-31 00:00:01"}) {
    auto t = ParseLocalTime(good);
    ASSERT_TRUE(t) << good;
    EXPECT_EQ(FormatLocalSeconds(*t), good);
  }
  // One day and one second after the epoch is 86400 + 1. The next check crosses the end of
  // February 2026, which has 28 days, so noon on the 28th to noon on 2 March is two days.
  EXPECT_EQ(*ParseLocalTime("1970-01-02 00:00:01"), 86401);
  EXPECT_EQ(*ParseLocalTime("2026-03-02 12:00:00") - *ParseLocalTime("2026-02-28 12:00:00"),
            2 * 86400);
  // Refused are unpadded fields, a T separator, missing seconds, a day that does not exist, a
  // trailing space and a year before 1970.
  for (const char* bad : {"2026-3-2 12:00:00", "2026-03-02T12:00:00", "2026-03-02 12:00",
                          "2026-02-29 12:00:00", "2026-03-02 12:00:00 ", "1900-01-01 00:00:00"}) {
    EXPECT_FALSE(ParseLocalTime(bad)) << bad;
  }
}

TEST(StatusJournal, EntriesWithStringOrByteMessages) {
  JournalEntry e;
  ASSERT_TRUE(ParseJournalLine(
      R"({"__REALTIME_TIMESTAMP": "1772431200123456", "_PID": "42", "_SYSTEMD_UNIT": "rjlink@a.service", "MESSAGE": "2026-3-2 6:0:0 RJ \"q\" \u00e9\ud83d\ude00\\", "N": [1, {"x": [true, null, -1.5e3]}]})",
      &e));
  EXPECT_EQ(e.unit, "rjlink@a.service");
  EXPECT_EQ(e.pid, "42");
  EXPECT_EQ(e.realtimeUs, 1772431200123456);
  EXPECT_EQ(e.message, "2026-3-2 6:0:0 RJ \"q\" \xC3\xA9\xF0\x9F\x98\x80\\");
  // A message may also be an array of byte values, here 39, 154, 0 and 255. The same e is passed
  // again on purpose: the empty unit and missing time checked below show that a parse clears what
  // the previous entry left behind.
  ASSERT_TRUE(ParseJournalLine(R"({"MESSAGE": [39, 154, 0, 255], "_PID": "1"})", &e));
  // The length 4 is given explicitly because the text contains a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(e.message, std::string("'\x9a\0\xff", 4));
  EXPECT_EQ(e.unit, "");
  EXPECT_FALSE(e.realtimeUs);
  // A line is refused as a whole if its JSON is malformed anywhere, even after a good MESSAGE, or
  // if MESSAGE is missing, null or holds something other than whole numbers from 0 to 255. Half of
  // a surrogate pair and a raw tab inside a string are refused too.
  for (const char* bad :
       {"", "not json", "[1]", R"({"MESSAGE": "open)", R"({"_PID": "1"})", R"({"MESSAGE": [256]})",
        R"({"MESSAGE": [1.5]})", R"({"MESSAGE": [-1]})", R"({"MESSAGE": null})",
        R"({"MESSAGE": "a"} x)", R"({"MESSAGE": "\x"})", R"({"MESSAGE": "\ud800"})",
        "{\"MESSAGE\": \"tab\there\"}", R"({"MESSAGE": "a",})", R"({"MESSAGE" "a"})"}) {
    EXPECT_FALSE(ParseJournalLine(bad, &e)) << bad;
  }
}

TEST(StatusJournal, OnlyRjlinkUnits) {
  for (const char* unit : {"rjlink.service", "rjlink@hall.service", "rjlink@a-b.service"})
    EXPECT_TRUE(IsRjlinkUnit(unit)) << unit;
  // The template form needs a name between @ and .service, the suffix must be .service, and the
  // match starts at the first character, so xrjlink.service does not pass.
  for (const char* unit : {"init.scope", "rjlink@.service", "rjlink", "rjlink.timer",
                           "rjstatus-metrics.service", "xrjlink.service", ""})
    EXPECT_FALSE(IsRjlinkUnit(unit)) << unit;
}

// The service's own output, recorded from the demonstration session: every
// line of the catalogue it wrote is understood.
TEST(StatusJudge, TheRecordedDemoSession) {
  InstanceStatus s =
      JudgeInstance("demo", ConsoleLines(Fixture("demo-rjlink.log")), Now("2026-12-17 08:00:00"));
  EXPECT_EQ(s.ignoredLines, 0);
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(s.state, State::kEnded);
  ASSERT_TRUE(s.lastReport);
  EXPECT_EQ(s.lastReport->kind, "EControlC");
  EXPECT_EQ(s.lastReport->message, "Control-C hit.");
  EXPECT_FALSE(s.lastReport->midTransfer);
  ASSERT_TRUE(s.lastEvent);
  EXPECT_EQ(s.lastEvent->index, 3);
  EXPECT_EQ(s.lastEvent->outcome, EventOutcome::kStored);
  ASSERT_TRUE(s.lastTables);
  EXPECT_EQ(FormatLocalSeconds(s.lastTables->time), "2026-12-17 07:15:32");
  EXPECT_EQ(s.lastTables->subjects, 4);
  EXPECT_EQ(s.lastTables->permissions, 4);
  EXPECT_EQ(s.lastTables->outcome, TablesOutcome::kTablesEnd);
  ASSERT_TRUE(s.lastChip);
  EXPECT_EQ(s.lastChip->chip, "0A1B2C3D4E5F");
  EXPECT_EQ(s.lastChip->queue, 15);
  EXPECT_EQ(s.lastChip->free, 227);
  EXPECT_EQ(s.lastChip->ramKb, 32);
  EXPECT_EQ(s.lastChip->lostUD, 2);
  // An ended service is critical whatever ended it. The advice below calls the same Ctrl-C report
  // no fault, so verdict and advice have to be read as separate answers.
  EXPECT_EQ(s.verdict, Verdict::kCritical);
  EXPECT_EQ(ReportAdvice(s.lastReport->kind, s.lastReport->message, false),
            "not a fault: stopped with Ctrl-C (SIGINT)");
}

TEST(StatusJudge, ChipStatusLinesAsTheLogWritesThem) {
  struct Case {
    const char* line;
    bool read;
    // These defaults let the refused rows leave out their numbers, which the loop does not compare
    // for them.
    int queue = 0, free = 0, ram = 0, netErr = 0, lost = 0;
  };
  // The spacing is part of the format: dropping the space before the first comma makes the line
  // unreadable. Queue and free may be negative, while the two counters run from 0 to 255 without
  // leading zeros. A line that misses any of this is counted as ignored and sets no chip status,
  // not even in part.
  const Case cases[] = {
      {"Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 2 LostUD", true, 15, 227, 32, 0, 2},
      {"Fronta -2 , Free -5957 , RAM=64 kB, 255 NetErr, 255 LostUD", true, -2, -5957, 64, 255, 255},
      {"Fronta 0 , Free 0 , RAM=64 kB, 7 NetErr, 0 LostUD", true, 0, 0, 64, 7, 0},
      {"Fronta 15, Free 227 , RAM=32 kB, 0 NetErr, 2 LostUD", false},
      {"Fronta 15 , Free 227 , RAM=16 kB, 0 NetErr, 2 LostUD", false},
      {"Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 256 LostUD", false},
      {"Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 02 LostUD", false},
      {"Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 2 LostUD ", false},
      {"Fronta 15 , Free 227 , RAM=32 kB, -1 NetErr, 2 LostUD", false},
  };
  for (const Case& c : cases) {
    InstanceStatus s =
        JudgeInstance("t", ConsoleLines(std::string(kBanner) + "2026-3-2 9:0:0 " + c.line + "\n"),
                      Now("2026-03-02 10:00:00"));
    EXPECT_EQ(s.lastChip.has_value(), c.read) << c.line;
    EXPECT_EQ(s.ignoredLines, c.read ? 0 : 1) << c.line;
    // Also stops when a line that should have been read was not, since the checks below would
    // otherwise dereference an empty optional.
    if (!c.read || !s.lastChip) continue;
    EXPECT_EQ(s.lastChip->queue, c.queue);
    EXPECT_EQ(s.lastChip->free, c.free);
    EXPECT_EQ(s.lastChip->ramKb, c.ram);
    EXPECT_EQ(s.lastChip->netErr, c.netErr);
    EXPECT_EQ(s.lastChip->lostUD, c.lost);
  }
}

// Restarts are new runs inside the window; a loop is three runs in a row
// ended by a report within five minutes of their start.
TEST(StatusJudge, RestartsAndLoops) {
  // One short run: a banner, a single stamped line and a report. As the report has no time of its
  // own, the stamp is both the first and the last known moment of the run.
  auto crash = [](const char* stamp) {
    return std::string(kBanner) + stamp + " RJ zada o tabulky zamestnancu a opravneni\n" +
           kConvertReport;
  };
  // Its stamps reach from 6:0:0 to 9:0:0, so this run also ends with a report, but three hours
  // after its start. That is beyond the five minutes a loop allows, so it must break the row.
  const std::string longRun = std::string(kBanner) +
                              "2026-3-2 6:0:0 RJ posila udalost, index=1\n"
                              "2026-3-2 6:0:0 Udalost ulozena - OK\n"
                              "2026-3-2 9:0:0 RJ zada o tabulky zamestnancu a opravneni\n" +
                              kConvertReport;
  const std::string startFailure = std::string(kBanner) + kConvertReport;
  struct Case {
    const char* name;
    std::string log;
    int restarts;
    bool loop;
    State state;
  };
  // Now is 12:00:00 on 2 March, so the window opens at 12:00:00 on 1 March, that second included.
  // The first run is no restart. In the last case three restarts follow it, but the one at
  // 11:59:59 is a second too early, which leaves 2. A current run ends a loop once it has been up
  // for five minutes: started at 11:55:0 it is running, started at 11:58:0 the instance still
  // counts as restarting.
  const Case cases[] = {
      {"one run", std::string(kBanner) + "2026-3-2 9:0:0 RJ posila udalost, index=1\n", 0, false,
       State::kRunning},
      {"one crash", crash("2026-3-2 11:0:0"), 0, false, State::kEnded},
      {"two quick crashes", crash("2026-3-2 11:0:0") + crash("2026-3-2 11:0:5"), 1, false,
       State::kEnded},
      {"three quick crashes",
       crash("2026-3-2 11:0:0") + crash("2026-3-2 11:0:5") + crash("2026-3-2 11:0:10"), 2, true,
       State::kRestarting},
      {"three failed starts without a stamp", startFailure + startFailure + startFailure, 2, true,
       State::kRestarting},
      {"a long run breaks the row",
       crash("2026-3-2 5:0:0") + crash("2026-3-2 5:0:5") + longRun + crash("2026-3-2 11:0:0"), 3,
       false, State::kEnded},
      {"three quick crashes and a young run",
       crash("2026-3-2 11:50:0") + crash("2026-3-2 11:50:5") + crash("2026-3-2 11:50:10") +
           kBanner + "2026-3-2 11:58:0 RJ zada o tabulky zamestnancu a opravneni\n",
       3, true, State::kRestarting},
      {"three quick crashes and a run up for five minutes",
       crash("2026-3-2 11:50:0") + crash("2026-3-2 11:50:5") + crash("2026-3-2 11:50:10") +
           kBanner + "2026-3-2 11:55:0 RJ zada o tabulky zamestnancu a opravneni\n",
       3, false, State::kRunning},
      {"a restart exactly a day ago counts",
       crash("2026-3-1 11:0:0") + crash("2026-3-1 12:0:0") + std::string(kBanner) +
           "2026-3-2 9:0:0 RJ posila udalost, index=1\n",
       2, false, State::kRunning},
      {"a failed start without a stamp belongs to the time before it",
       crash("2026-3-1 9:0:0") + startFailure + std::string(kBanner) +
           "2026-3-2 9:0:0 RJ posila udalost, index=1\n",
       1, false, State::kRunning},
      {"restarts before the window do not count",
       crash("2026-3-1 11:0:0") + crash("2026-3-1 11:59:59") + crash("2026-3-2 1:0:0") +
           std::string(kBanner) + "2026-3-2 9:0:0 RJ posila udalost, index=1\n",
       2, false, State::kRunning},
  };
  for (const Case& c : cases) {
    InstanceStatus s = JudgeInstance("t", ConsoleLines(c.log), Now("2026-03-02 12:00:00"));
    EXPECT_EQ(s.restarts, c.restarts) << c.name;
    EXPECT_EQ(s.loop, c.loop) << c.name;
    EXPECT_EQ(s.state, c.state) << c.name;
    // Ended and restarting are both critical. Restarts alone do not worsen the verdict: a running
    // instance with three of them inside the window is still ok.
    EXPECT_EQ(s.verdict, c.state == State::kRunning ? Verdict::kOk : Verdict::kCritical) << c.name;
    EXPECT_EQ(s.ignoredLines, 0) << c.name;
  }
}

TEST(StatusJudge, RunsOfAJournalAreItsProcesses) {
  InstanceStatus s =
      JudgeInstance("rjlink@gate.service", JournalLines(Fixture("restart-loop.json")),
                    Now("2026-03-02 12:00:00"));
  EXPECT_EQ(s.runs, 6);
  EXPECT_EQ(s.restarts, 5);
  EXPECT_TRUE(s.loop);
  EXPECT_EQ(s.state, State::kRestarting);
  EXPECT_EQ(FormatLocalSeconds(*s.since), "2026-03-02 11:58:20");
  ASSERT_TRUE(s.lastReport);
  EXPECT_EQ(s.lastReport->message, "'3 ' is not a valid integer value.");
  // Runs begin with a banner; the line of another process without one (a
  // child's message on the unit's output, a run already over) is ignored.
  std::vector<LogLine> lines = {
      {"1", At("2026-03-02 09:00:00"), "2026-3-2 9:0:0 RJ posila udalost, index=1"},
      {"2", At("2026-03-02 09:00:01"), "chmod: cannot access '/var/lock/LCK..ttyS0'"},
      {"1", At("2026-03-02 10:00:00"), "2026-3-2 10:0:0 Udalost ulozena - OK"},
      {"3", At("2026-03-02 11:00:00"), ""},
      {"3", At("2026-03-02 11:00:00"), "Obsluha terminalu spustena ..."},
      {"1", At("2026-03-02 11:00:01"), "2026-3-2 11:0:1 RJ posila udalost, index=9"},
      {"3", At("2026-03-02 11:00:02"), "2026-3-2 11:0:2 RJ posila udalost, index=2"}};
  // Process 2 has no banner, so its line is ignored. Process 1 is over once process 3 prints its
  // banner, so its late event with index 9 is ignored as well. That makes two runs and two ignored
  // lines, and the last event is index 2 from process 3.
  s = JudgeInstance("x", lines, Now("2026-03-02 12:00:00"));
  EXPECT_EQ(s.runs, 2);
  EXPECT_EQ(s.restarts, 1);
  EXPECT_EQ(s.ignoredLines, 2);
  EXPECT_EQ(s.lastEvent->index, 2);
  // The start of the current run comes from the journal time of its banner, which has no stamp in
  // its text.
  EXPECT_EQ(FormatLocalSeconds(*s.since), "2026-03-02 11:00:00");
}

// The chip report's LostUD: rising over the window is an alarm, steady or
// falling (a terminal reset) is not.
TEST(StatusJudge, LostEventsRisingIsAWarning) {
  // Writes two lines under one stamp, so that lost is the one value that varies between the
  // reports of a case.
  auto chip = [](const char* stamp, int lost) {
    return std::string(stamp) + " Identifikace cipem 0A1B2C3D4E5F\n" + stamp +
           " Fronta 1 , Free 300 , RAM=32 kB, 0 NetErr, " + std::to_string(lost) + " LostUD\n";
  };
  struct Case {
    const char* name;
    std::string log;
    int change;
    Verdict verdict;
  };
  // The change is the latest count minus the last count before the window or, if there is none,
  // the first one inside it. With 1 at 11:0:0 and 3 at 12:0:0 on 1 March, then 3 today, the base
  // is 1 and the change is 2. With 4 at 11:59:59 the base is 4 and the change is 0. A single
  // report has nothing to be compared with and gives 0.
  const Case cases[] = {
      {"steady", chip("2026-3-2 9:0:0", 2) + chip("2026-3-2 11:0:0", 2), 0, Verdict::kOk},
      {"rising by one", chip("2026-3-2 9:0:0", 2) + chip("2026-3-2 11:0:0", 3), 1,
       Verdict::kWarning},
      {"falling", chip("2026-3-2 9:0:0", 5) + chip("2026-3-2 11:0:0", 2), -3, Verdict::kOk},
      {"one report only", chip("2026-3-2 11:0:0", 7), 0, Verdict::kOk},
      {"risen before the window, steady inside it",
       chip("2026-2-28 9:0:0", 0) + chip("2026-3-1 11:0:0", 4) + chip("2026-3-2 11:0:0", 4), 0,
       Verdict::kOk},
      {"the value the window began with is the last before it",
       chip("2026-3-1 9:0:0", 1) + chip("2026-3-1 11:59:59", 4) + chip("2026-3-2 11:0:0", 4), 0,
       Verdict::kOk},
      {"a report exactly a day old is inside the window",
       chip("2026-3-1 11:0:0", 1) + chip("2026-3-1 12:0:0", 3) + chip("2026-3-2 11:0:0", 3), 2,
       Verdict::kWarning},
      {"risen across the window's start",
       chip("2026-3-1 11:59:59", 4) + chip("2026-3-1 12:0:1", 4) + chip("2026-3-2 11:0:0", 6), 2,
       Verdict::kWarning},
  };
  for (const Case& c : cases) {
    InstanceStatus s =
        JudgeInstance("t", ConsoleLines(kBanner + c.log), Now("2026-03-02 12:00:00"));
    EXPECT_EQ(s.lostChange, c.change) << c.name;
    EXPECT_EQ(s.verdict, c.verdict) << c.name;
  }
  InstanceStatus s =
      JudgeInstance("o", JournalLines(Fixture("lostud-rising.json")), Now("2026-03-02 12:00:00"));
  EXPECT_EQ(s.lostChange, 3);
  EXPECT_EQ(s.lastChip->lostUD, 5);
  EXPECT_EQ(s.lastChip->queue, 9);
  EXPECT_EQ(s.verdict, Verdict::kWarning);
}

// Silent means longer than --silent-after since the terminal last spoke (or
// the run began): exactly that long is still fine.
TEST(StatusJudge, SilenceBoundary) {
  // The 10:30 line does not count as the terminal speaking. The limits below are measured from
  // 10:00:00, which is why 11:00:01 is already too late for 60 minutes.
  const std::string log = std::string(kBanner) + "2026-3-2 10:0:0 RJ posila udalost, index=12\n" +
                          "2026-3-2 10:0:0 Udalost ulozena - OK\n" +
                          "2026-3-2 10:30:0 Synchrnizace tabulek RJ s dochazkou\n";
  struct Case {
    const char* now;
    int minutes;
    bool silent;
  };
  // With 60 minutes the limit is 11:00:00, and one second more is silence; with 61 minutes the
  // same moment is still fine. In the rows for 10:01 the 10:30 line lies after now.
  for (const Case& c :
       {Case{"2026-03-02 11:00:00", 60, false}, Case{"2026-03-02 11:00:01", 60, true},
        Case{"2026-03-02 11:00:01", 61, false}, Case{"2026-03-03 11:00:00", 0, false},
        Case{"2026-03-02 10:01:00", 1, false}, Case{"2026-03-02 10:01:01", 1, true}}) {
    InstanceStatus s = JudgeInstance("t", ConsoleLines(log), Now(c.now, c.minutes));
    EXPECT_EQ(s.silent, c.silent) << c.now << " " << c.minutes;
    EXPECT_EQ(s.verdict, c.silent ? Verdict::kWarning : Verdict::kOk) << c.now;
  }
  // A run that began after the terminal last spoke counts from its start.
  std::vector<LogLine> journal = JournalLines(Fixture("silent.json"));
  EXPECT_FALSE(JudgeInstance("y", journal, Now("2026-03-02 11:00:00", 60)).silent);
  EXPECT_TRUE(JudgeInstance("y", journal, Now("2026-03-02 11:00:01", 60)).silent);
  // The two judgements above have to come before these lines are added, because they need the
  // journal without the new run. From its start at 10:30:00 to 11:00:01 is just over 30 minutes,
  // well within 60, so the earlier silence no longer counts.
  journal.push_back({"2000", At("2026-03-02 10:30:00"), ""});
  journal.push_back({"2000", At("2026-03-02 10:30:00"), "Obsluha terminalu spustena ..."});
  InstanceStatus s = JudgeInstance("y", journal, Now("2026-03-02 11:00:01", 60));
  EXPECT_FALSE(s.silent);
  EXPECT_EQ(FormatLocalSeconds(*s.lastHeard), "2026-03-02 10:30:00");
}

TEST(StatusJudge, HowTheLastTransferAndEventEnded) {
  const std::string request = "2026-3-2 9:0:0 RJ zada o tabulky zamestnancu a opravneni\n";
  const std::string subject = "2026-3-2 9:0:0 Prenos subjektu do RJ, index=1\n";
  const std::string permission = "2026-3-2 9:0:0 Prenos opravneni do RJ, kategorie=2\n";
  const std::string event = "2026-3-2 9:5:0 RJ posila udalost, index=7\n";
  struct Case {
    const char* name;
    std::string log;
    TablesOutcome outcome;
    int subjects, permissions;
  };
  // The counts belong to the latest request: after a second one the earlier subject is forgotten,
  // giving 0 subjects and 1 permission. In these console logs an EConvertError report ends the
  // transfer as kReport, while Ctrl-C is treated like a normal end and gives kTablesEnd or
  // kNoRecords, depending on whether a record was seen. A new banner without a report means the
  // transfer was cut off.
  const Case cases[] = {
      {"records, then the log ends", request + subject + permission, TablesOutcome::kTablesEnd, 1,
       1},
      {"records, then an event", request + subject + subject + event, TablesOutcome::kTablesEnd, 2,
       0},
      {"no records, then an event", request + event, TablesOutcome::kNoRecords, 0, 0},
      {"a report after a record", request + subject + kConvertReport, TablesOutcome::kReport, 1, 0},
      {"a report before any record", request + kConvertReport, TablesOutcome::kReport, 0, 0},
      {"Ctrl-C after the records", request + subject + kControlCReport, TablesOutcome::kTablesEnd,
       1, 0},
      {"Ctrl-C before any record", request + kControlCReport, TablesOutcome::kNoRecords, 0, 0},
      {"a new run without a report", request + subject + kBanner, TablesOutcome::kCutOff, 1, 0},
      {"a second request", request + subject + request + permission, TablesOutcome::kTablesEnd, 0,
       1},
  };
  for (const Case& c : cases) {
    InstanceStatus s =
        JudgeInstance("t", ConsoleLines(kBanner + c.log), Now("2026-03-02 12:00:00"));
    ASSERT_TRUE(s.lastTables) << c.name;
    EXPECT_EQ(s.lastTables->outcome, c.outcome) << c.name;
    EXPECT_EQ(s.lastTables->subjects, c.subjects) << c.name;
    EXPECT_EQ(s.lastTables->permissions, c.permissions) << c.name;
    // Not every case has a report. Where there is one, its midTransfer flag has to agree with the
    // outcome of the transfer.
    if (s.lastReport) {
      EXPECT_EQ(s.lastReport->midTransfer, c.outcome == TablesOutcome::kReport) << c.name;
    }
  }
  // With the journal's times, any report within the transfer's second ended it.
  for (int later : {0, 1, 2}) {
    const std::int64_t t0 = At("2026-03-02 09:00:00");
    std::vector<LogLine> lines = {
        {"7", t0, "2026-3-2 9:0:0 RJ zada o tabulky zamestnancu a opravneni"},
        {"7", t0, "2026-3-2 9:0:0 Prenos subjektu do RJ, index=1"},
        {"7", t0 + later, "Exception EControlC in module rjlink at 0040A1F3."},
        {"7", t0 + later, "Control-C hit."}};
    InstanceStatus j = JudgeInstance("j", lines, Now("2026-03-02 12:00:00"));
    EXPECT_EQ(j.lastTables->outcome,
              later <= 1 ? TablesOutcome::kReport : TablesOutcome::kTablesEnd)
        << later;
    EXPECT_EQ(j.lastReport->midTransfer, later <= 1) << later;
  }
  InstanceStatus s =
      JudgeInstance("s", JournalLines(Fixture("mid-transfer.json")), Now("2026-03-02 12:00:00"));
  EXPECT_EQ(s.lastTables->outcome, TablesOutcome::kReport);
  EXPECT_EQ(s.lastTables->subjects, 3);
  EXPECT_TRUE(s.lastReport->midTransfer);
  EXPECT_EQ(s.state, State::kEnded);
  // The same kind and message must lead to different advice depending on whether a transfer was
  // under way, so the flag has to be passed on correctly.
  EXPECT_NE(ReportAdvice("EConvertError", s.lastReport->message, true),
            ReportAdvice("EConvertError", s.lastReport->message, false));

  struct EventCase {
    const char* name;
    std::string after;
    EventOutcome outcome;
  };
  // An event stays pending only while nothing follows it. The request line used here is stamped
  // 9:0:0, earlier than the event's 9:5:0, and still ends the wait, so the order of the lines
  // decides and not their stamps.
  const EventCase events[] = {
      {"stored", "2026-3-2 9:5:0 Udalost ulozena - OK\n", EventOutcome::kStored},
      {"refused", "2026-3-2 9:5:0 Udalost neulozena - Error\n", EventOutcome::kRefused},
      {"no reply: the next line came", request, EventOutcome::kNoReply},
      {"no reply: the service ended", kConvertReport, EventOutcome::kNoReply},
      {"awaited", "", EventOutcome::kPending},
  };
  for (const EventCase& c : events) {
    InstanceStatus e =
        JudgeInstance("t", ConsoleLines(kBanner + event + c.after), Now("2026-03-02 12:00:00"));
    ASSERT_TRUE(e.lastEvent) << c.name;
    EXPECT_EQ(e.lastEvent->index, 7);
    EXPECT_EQ(e.lastEvent->outcome, c.outcome) << c.name;
  }
}

TEST(StatusJudge, GarbageIsCountedAndIgnored) {
  int unreadable = 0;
  std::vector<LogLine> lines = JournalLines(Fixture("garbage.json"), &unreadable);
  InstanceStatus s = JudgeInstance("rjlink@lab.service", lines, Now("2026-03-02 12:00:00"));
  // The two counters are separate: unreadable counts entries the helper could not parse, which do
  // not reach the judgement, and ignoredLines counts parsed lines whose text was not understood.
  // That both are 5 is a property of the fixture.
  EXPECT_EQ(unreadable, 5);
  EXPECT_EQ(s.ignoredLines, 5);
  EXPECT_EQ(s.state, State::kRunning);
  EXPECT_FALSE(s.lastReport);  // "EMadeUpError" is no report of rjlink's
  EXPECT_EQ(s.lastEvent->index, 6);
  EXPECT_EQ(s.lastChip->lostUD, 0);  // the "RAM=16 kB" line was not taken
  EXPECT_EQ(s.verdict, Verdict::kOk);
}

TEST(StatusJudge, LinesAfterTheJudgementAreNotRead) {
  const std::string log = std::string(kBanner) + "2026-3-2 9:0:0 RJ posila udalost, index=1\n" +
                          "2026-3-2 11:0:0 RJ posila udalost, index=2\n" + kConvertReport;
  // Reading stops at the 11:0:0 line, and the report after it is left out too although it has no
  // stamp of its own. Otherwise the run would count as ended.
  InstanceStatus s = JudgeInstance("t", ConsoleLines(log), Now("2026-03-02 10:00:00"));
  EXPECT_EQ(s.lastEvent->index, 1);
  EXPECT_EQ(s.state, State::kRunning);
  s = JudgeInstance("t", ConsoleLines(log), Now("2026-03-02 08:00:00"));
  EXPECT_FALSE(s.lastEvent);
  EXPECT_EQ(OverallVerdict({s}), Verdict::kOk);  // the banner alone: a run without a line yet
  // No instances, or an instance without any lines, gives unknown and not ok, so an empty journal
  // cannot pass for a healthy service.
  EXPECT_EQ(OverallVerdict({}), Verdict::kUnknown);
  EXPECT_EQ(JudgeInstance("t", {}, Now("2026-03-02 08:00:00")).verdict, Verdict::kUnknown);
}

TEST(StatusVerdict, WorstOfAllAndItsExitStatus) {
  auto with = [](Verdict v) {
    InstanceStatus s;
    s.verdict = v;
    return s;
  };
  // The order of severity is unknown, ok, warning, critical, so one ok instance outweighs an
  // unknown one. The exit statuses follow another order, with unknown as 3, so the worst verdict
  // cannot be found by taking the largest exit status.
  EXPECT_EQ(OverallVerdict({with(Verdict::kOk), with(Verdict::kWarning)}), Verdict::kWarning);
  EXPECT_EQ(OverallVerdict({with(Verdict::kCritical), with(Verdict::kWarning)}),
            Verdict::kCritical);
  EXPECT_EQ(OverallVerdict({with(Verdict::kUnknown), with(Verdict::kOk)}), Verdict::kOk);
  EXPECT_EQ(OverallVerdict({with(Verdict::kUnknown)}), Verdict::kUnknown);
  EXPECT_EQ(ExitStatus(Verdict::kOk), 0);
  EXPECT_EQ(ExitStatus(Verdict::kWarning), 1);
  EXPECT_EQ(ExitStatus(Verdict::kCritical), 2);
  EXPECT_EQ(ExitStatus(Verdict::kUnknown), 3);
}

// The operator guide's catalogue of reports and the table in status.cpp
// agree: every message the guide lists gets its own advice, not the
// general one of its kind.
TEST(StatusAdvice, EveryReportOfTheGuideHasItsAdvice) {
  std::string guide = ReadText(std::string(RJLINK_SOURCE_DIR) + "/docs/operator-guide.md");
  std::size_t from = guide.find("## Error reports and what to do");
  ASSERT_NE(from, std::string::npos);
  // If no further section follows, find returns npos and substr takes everything up to the end of
  // the guide. The search starts past the heading's own marks.
  std::size_t to = guide.find("\n## ", from + 3);
  std::string section = guide.substr(from, to - from);

  // "### EFCreateError — `Cannot create file get.tmp`": the kind and its message.
  int headings = 0;
  // Excluding < from the message leaves out headings that contain a placeholder. The pattern takes
  // in the newline before a row and not the one after it, so rows directly below each other are
  // all found; the two patterns further down work the same way.
  std::regex heading(R"(\n### (E[A-Za-z]+) — `([^`<]+)`)");
  for (std::sregex_iterator it(section.begin(), section.end(), heading), end; it != end; ++it) {
    ++headings;
    EXPECT_NE(ReportAdvice((*it)[1].str(), (*it)[2].str() + ".", false), "") << (*it)[0];
  }
  // Guards against a loop that checks nothing: if the guide's layout changed and the pattern
  // stopped matching, the expectations inside would not run and the test would pass unnoticed.
  EXPECT_GE(headings, 4);

  int files = 0, ports = 0;
  std::regex fileRow(R"(\n\| `([^`]+)` \|)");
  for (std::sregex_iterator it(section.begin(), section.end(), fileRow), end; it != end; ++it) {
    std::string message = (*it)[1];
    // Such a row stands for more than one message, so it cannot be turned into a single text to
    // look up.
    if (message.find("<n>") != std::string::npos || message.find(" or ") != std::string::npos)
      continue;
    ++files;
    std::string advice = ReportAdvice("EInOutError", message + ".", false);
    EXPECT_NE(advice, "") << message;
    // Error 99 stands for a message without an entry of its own, so its advice is the general one
    // for the kind. A listed message that gets the same text has no entry in the table.
    EXPECT_NE(advice, ReportAdvice("EInOutError", "I/O error 99.", false)) << message;
  }
  std::regex portRow(R"(\n\| (\d+) \| `([^`]+)` \|)");
  for (std::sregex_iterator it(section.begin(), section.end(), portRow), end; it != end; ++it) {
    ++ports;
    // Rebuilds the message from the two cells of a row: number 5 with the text abc would become
    // "Communication error 5: abc." with the closing full stop added.
    std::string message =
        "Communication error " + std::string((*it)[1]) + ": " + std::string((*it)[2]) + ".";
    std::string advice = ReportAdvice("ESynaSerError", message, false);
    EXPECT_NE(advice,
              ReportAdvice("ESynaSerError", "Communication error 99: SynaSer error: 99.", false))
        << message;
  }
  EXPECT_GE(files, 6);
  EXPECT_GE(ports, 9);
  EXPECT_EQ(ReportAdvice("EMadeUpError", "x", false), "");
}

TEST(StatusOutput, JsonIsTheAgreedObject) {
  InstanceStatus s =
      JudgeInstance("rjlink@store.service", JournalLines(Fixture("mid-transfer.json")),
                    Now("2026-03-02 12:00:00"));
  InstanceStatus h = JudgeInstance("rjlink@yard.service", JournalLines(Fixture("silent.json")),
                                   Now("2026-03-02 12:00:00"));
  // Values that were not seen are written as null and not as 0 or an empty string. The second
  // instance is ok although its last event is two hours old, because Now was called without a
  // silence limit.
  EXPECT_EQ(FormatJson({s, h}),
            "{\"verdict\": \"critical\", \"instances\": ["
            "{\"name\": \"rjlink@store.service\", \"state\": \"ended\", \"restarts\": 0, "
            "\"last_event\": \"2026-03-02 09:12:00\", \"last_tables\": \"2026-03-02 11:30:00\", "
            "\"queue\": null, \"lost_events\": null, "
            "\"last_report\": \"'x7' is not a valid integer value.\", \"verdict\": \"critical\"}, "
            "{\"name\": \"rjlink@yard.service\", \"state\": \"running\", \"restarts\": 0, "
            "\"last_event\": \"2026-03-02 10:00:00\", \"last_tables\": null, \"queue\": null, "
            "\"lost_events\": null, \"last_report\": null, \"verdict\": \"ok\"}]}\n");
  EXPECT_EQ(FormatJson({}), "{\"verdict\": \"unknown\", \"instances\": []}\n");
  EXPECT_EQ(EscapeLabelValue("a\\b\"c\nd"), "a\\\\b\\\"c\\nd");
  // UTF-8 kept; a stray byte (Windows-1250's "a" with an acute, a cut-off
  // sequence at the end) becomes the character of its number.
  EXPECT_EQ(EscapeLabelValue("vr\xC3\xA1tnice"), "vr\xC3\xA1tnice");
  // E1 would begin a three-byte sequence, but a plain t follows, so it is taken alone as U+00E1
  // and written as C3 A1. By the same rule the lone C3 becomes C3 83, FF becomes C3 BF and 80
  // becomes C2 80, so the output is valid UTF-8 for these inputs.
  EXPECT_EQ(EscapeLabelValue("vr\xE1tnice"), "vr\xC3\xA1tnice");
  EXPECT_EQ(EscapeLabelValue("a\xC3"), "a\xC3\x83");
  EXPECT_EQ(EscapeLabelValue("\xFF\x80"), "\xC3\xBF\xC2\x80");
}

TEST(StatusOutput, TextNamesStateReportAndAdvice) {
  InstanceStatus s =
      JudgeInstance("rjlink@store.service", JournalLines(Fixture("mid-transfer.json")),
                    Now("2026-03-02 12:00:00"));
  // The 2 is the number of ignored journal lines, passed in separately from the instances; it has
  // to appear in the text below. Pieces are searched for one by one, so spacing and order may
  // change without breaking the test.
  std::string text = FormatText({s}, 2);
  for (const char* piece :
       {"rjlink@store.service", "ended",
        "2026-03-02 11:30:00, 3 subjects, 0 permissions, report mid-transfer",
        "'x7' is not a valid integer value. (during a table transfer)",
        "what to do: the web application's", "2 journal line(s) ignored", "verdict: critical"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;
}

}  // namespace
}  // namespace rjlink::status
