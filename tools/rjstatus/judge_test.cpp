/*
 * Feeds written-out or recorded log lines to JudgeInstance at a fixed time of judgement and
 * compares the InstanceStatus that comes back. Console text becomes LogLine entries through
 * ConsoleLines, where a banner starts a run and times come from the stamps in the text; journal
 * entries come from JournalLines or are written by hand, with a process id and a time of their
 * own. Most tests are tables of rows run through one loop, many of them in pairs one second or one
 * step apart on either side of a limit, so moving a bound in judge.h makes a named row fail. The
 * last test folds several statuses into one with OverallVerdict and maps the result to an exit
 * status.
 */
#include "judge.h"

#include <gtest/gtest.h>

#include "advice.h"
#include "test_logs.h"

namespace rjlink::status {
namespace {

using namespace rjlink::status::testing;

// The service's own output, recorded from the demonstration session: every
// line of the catalogue it wrote is understood.
TEST(StatusJudge, TheRecordedDemoSession) {
  // Judged about 45 minutes after the stop at 07:15:32, so the whole recording lies before the
  // time of judgement and inside the window of a day.
  InstanceStatus s =
      JudgeInstance("demo", ConsoleLines(Fixture("demo-rjlink.log")), Now("2026-12-17 08:00:00"));
  // The check behind the claim above: a line the judge does not recognise raises this count, so a
  // wording that changes in the service without a change in the reader shows up here first.
  EXPECT_EQ(s.ignoredLines, 0);
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(s.state, State::kStopped);
  // The stop came from the service's own EControlC report, not from an entry with LogLine::stop,
  // so the state is kStopped while this flag stays false.
  EXPECT_FALSE(s.stoppedByManager);
  EXPECT_EQ(FormatLocalSeconds(s.stopped.value()), "2026-12-17 07:15:32");
  ASSERT_TRUE(s.lastReport);
  EXPECT_EQ(s.lastReport->kind, "EControlC");
  EXPECT_EQ(s.lastReport->message, "Control-C hit.");
  // The last transfer began in the same second as the stop, yet the report is not taken as having
  // broken it: in a console log a Ctrl-C after records counts as coming after TablesEnd.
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
  // Two lost events and still an ok verdict below: the figure alone raises no alarm, what counts
  // is its rise over the window.
  EXPECT_EQ(s.lastChip->lostUD, 2);
  EXPECT_EQ(FormatLocalSeconds(s.lastStoredEvent.value()), "2026-12-17 07:15:31");
  EXPECT_EQ(s.unstoredEvents, 0);
  EXPECT_EQ(s.verdict, Verdict::kOk);
  EXPECT_EQ(ReportAdvice(s.lastReport->kind, s.lastReport->message, false),
            "not a fault: stopped with Ctrl-C (SIGINT)");
}

// The figures line is matched to the letter, spaces included, and a line that deviates is dropped
// whole and counted as ignored, never read in part. The numbers go on to alarms, so a half-read
// line would be worse than a missing one.
TEST(StatusJudge, ChipStatusLinesAsTheLogWritesThem) {
  struct Case {
    const char* line;
    // Whether the line is to be accepted; the numbers after it stay 0 and are not compared when it
    // is false.
    bool read;
    int queue = 0, free = 0, ram = 0, netErr = 0, lost = 0;
  };
  // The accepted rows show the reach of the fields: queue and free space may be negative, the two
  // counters run up to 255. Each refused row departs from the first in one place: no space before
  // the first comma, a RAM size other than 32 or 64, a counter of 256, a leading zero, a space at
  // the end, a negative counter.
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
    // The banner opens a run and is itself understood, so the line under test is the one line that
    // can be counted as ignored.
    InstanceStatus s =
        JudgeInstance("t", ConsoleLines(std::string(kBanner) + "2026-3-2 9:0:0 " + c.line + "\n"),
                      Now("2026-03-02 10:00:00"));
    EXPECT_EQ(s.lastChip.has_value(), c.read) << c.line;
    EXPECT_EQ(s.ignoredLines, c.read ? 0 : 1) << c.line;
    // EXPECT does not end the test, so the second condition keeps a row that failed above from
    // dereferencing an empty optional.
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
  // One run with a single stamped line and then the report, which has no stamp. Start and end both
  // come from that one stamp, so the run lasts 0 s and counts as short.
  auto crash = [](const char* stamp) {
    return std::string(kBanner) + stamp + " RJ zada o tabulky zamestnancu a opravneni\n" +
           kConvertReport;
  };
  // Stamps from 6:00 to 9:00 make this run three hours long, far over kShortRunSeconds, though it
  // ends with the same report as the short ones. Its event is stored so that no unstored event
  // influences the verdict.
  const std::string longRun = std::string(kBanner) +
                              "2026-3-2 6:0:0 RJ posila udalost, index=1\n"
                              "2026-3-2 6:0:0 Udalost ulozena - OK\n"
                              "2026-3-2 9:0:0 RJ zada o tabulky zamestnancu a opravneni\n" +
                              kConvertReport;
  // A run without a single stamp, as when the service fails before its first log line. The judge
  // has to place it by the time of what was written before it, and it still has to count towards a
  // loop.
  const std::string startFailure = std::string(kBanner) + kConvertReport;
  // An event stored at 9:00 in the current run.
  const std::string stored =
      "2026-3-2 9:0:0 RJ posila udalost, index=1\n2026-3-2 9:0:0 Udalost ulozena - OK\n";
  struct Case {
    const char* name;
    std::string log;
    int restarts;
    bool loop;
    State state;
  };
  // A log's first run is no restart, so three crashes give 2 restarts. A loop needs the latest
  // kLoopRuns ended runs to be short: short, short, long, short leaves a row of one. A current run
  // does not clear the loop until it is 300 s old: begun at 11:58 it is 120 s old and the loop
  // stands, begun at 11:55 it is exactly 300 s old and the instance runs again. The window opens
  // on 1 March at 12:00:00, that second included, so a start at 11:59:59 is outside it.
  const Case cases[] = {
      {"one run", std::string(kBanner) + stored, 0, false, State::kRunning},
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
       crash("2026-3-1 11:0:0") + crash("2026-3-1 12:0:0") + std::string(kBanner) + stored, 2,
       false, State::kRunning},
      {"a failed start without a stamp belongs to the time before it",
       crash("2026-3-1 9:0:0") + startFailure + std::string(kBanner) + stored, 1, false,
       State::kRunning},
      {"restarts before the window do not count",
       crash("2026-3-1 11:0:0") + crash("2026-3-1 11:59:59") + crash("2026-3-2 1:0:0") +
           std::string(kBanner) + stored,
       2, false, State::kRunning},
  };
  for (const Case& c : cases) {
    // This one time of judgement fixes both the ages of the current runs and the start of the
    // window, so the stamps in the table have to move with it.
    InstanceStatus s = JudgeInstance("t", ConsoleLines(c.log), Now("2026-03-02 12:00:00"));
    EXPECT_EQ(s.restarts, c.restarts) << c.name;
    EXPECT_EQ(s.loop, c.loop) << c.name;
    EXPECT_EQ(s.state, c.state) << c.name;
    // Both kEnded and kRestarting are critical. The rows in state kRunning can expect ok because
    // the events in them are stored; one left without an outcome would be critical by noon.
    EXPECT_EQ(s.verdict, c.state == State::kRunning ? Verdict::kOk : Verdict::kCritical) << c.name;
    EXPECT_EQ(s.ignoredLines, 0) << c.name;
  }
}

// In a journal the process id tells runs apart, so lines of several processes may be interleaved.
// These cases settle which process owns the current run, which lines are foreign to it, and that
// foreign lines neither start a run nor change its figures.
TEST(StatusJudge, RunsOfAJournalAreItsProcesses) {
  InstanceStatus s =
      JudgeInstance("rjlink@gate.service", JournalLines(Fixture("restart-loop.json")),
                    Now("2026-03-02 12:00:00"));
  // Six runs make five restarts, the first having none before it. The latest began at 11:58:20,
  // 100 s before the judgement, which is less than the 300 s that would end the loop.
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
  // Process 1 opens the first run without a banner, as its event line is the first line of the
  // log. The chmod line of process 2 is ignored, and so is process 1's event 9, which comes after
  // process 3's banner has begun a new run. That leaves two runs, two ignored lines and event 2 as
  // the last; the empty line before the banner is not counted.
  s = JudgeInstance("x", lines, Now("2026-03-02 12:00:00"));
  EXPECT_EQ(s.runs, 2);
  EXPECT_EQ(s.restarts, 1);
  EXPECT_EQ(s.ignoredLines, 2);
  EXPECT_EQ(s.lastEvent->index, 2);
  EXPECT_EQ(FormatLocalSeconds(*s.since), "2026-03-02 11:00:00");
  // Another process's line before the first banner is no run of its own.
  lines = {{"5", At("2026-03-02 09:00:00"), "chmod: cannot access '/var/lock/LCK..ttyS0'"},
           {"6", At("2026-03-02 09:00:01"), ""},
           {"6", At("2026-03-02 09:00:01"), "Obsluha terminalu spustena ..."},
           {"6", At("2026-03-02 09:00:02"), "2026-3-2 9:0:2 RJ posila udalost, index=3"}};
  // Were process 5's message taken for a run, process 6 would be a second one and this would
  // report a restart that did not happen.
  s = JudgeInstance("x", lines, Now("2026-03-02 12:00:00"));
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(s.restarts, 0);
  EXPECT_EQ(s.ignoredLines, 1);
  EXPECT_EQ(FormatLocalSeconds(*s.since), "2026-03-02 09:00:01");
  // A journal that begins mid-run, after the manager's stop of an earlier
  // process and a child's message: the first process to write a line of the
  // log begins the first run, banner or not, as it does with nothing before
  // it; the child's later line is still no part of it.
  lines = {{"1", At("2026-03-02 08:59:00"), "", true},
           {"5", At("2026-03-02 09:00:00"), "chmod: cannot access '/var/lock/LCK..ttyS0'"},
           {"6", At("2026-03-02 09:00:02"), "2026-3-2 9:0:2 RJ posila udalost, index=3"},
           {"6", At("2026-03-02 09:00:02"), "2026-3-2 9:0:2 Udalost ulozena - OK"},
           {"5", At("2026-03-02 09:00:03"), "chmod: cannot access '/var/lock/LCK..ttyS0'"},
           {"6", At("2026-03-02 09:30:00"), "2026-3-2 9:30:0 RJ posila udalost, index=4"}};
  // The stop at 08:59 belongs to a process before the first run, so it must not mark that run as
  // stopped. With no banner, the run starts at its first log line, 09:00:02. Both chmod lines are
  // ignored, the one before the run and the one in the middle of it.
  s = JudgeInstance("x", lines, Now("2026-03-02 12:00:00"));
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(s.ignoredLines, 2);
  EXPECT_EQ(s.state, State::kRunning);
  EXPECT_EQ(FormatLocalSeconds(*s.since), "2026-03-02 09:00:02");
  ASSERT_TRUE(s.lastEvent);
  EXPECT_EQ(s.lastEvent->index, 4);
  EXPECT_EQ(FormatLocalSeconds(s.lastStoredEvent.value()), "2026-03-02 09:00:02");
  // Event 3 was stored at once and resets the count; event 4 at 09:30 has no outcome line after it
  // and is the one left over.
  EXPECT_EQ(s.unstoredEvents, 1);
}

// The chip report's LostUD: rising over the window is an alarm, steady or
// falling (a terminal reset) is not.
TEST(StatusJudge, LostEventsRisingIsAWarning) {
  // A chip report is two lines under one stamp, the chip's identification and then the figures.
  // The other figures are held constant so that LostUD alone can change the verdict.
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
  // The change is the last value minus the one the window began with: the last report before 1
  // March 12:00:00 if there is one, otherwise the first inside. In the row with 1 at 11:00 and 3
  // at exactly 12:00 the second is already inside, so the base is 1 and the change 2. A report at
  // 11:59:59 is still outside and becomes the base itself, which gives 0 for 4 and then 4. A
  // single report has nothing to be compared with and gives 0 whatever its value.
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
    // The change keeps its sign: falling from 5 to 2 gives -3, and the verdict stays ok because a
    // warning needs a value above 0.
    EXPECT_EQ(s.lostChange, c.change) << c.name;
    EXPECT_EQ(s.verdict, c.verdict) << c.name;
  }
  InstanceStatus s =
      JudgeInstance("o", JournalLines(Fixture("lostud-rising.json")), Now("2026-03-02 12:00:00"));
  // LostUD ends at 5 after a rise of 3, so the fixture's window began with 2.
  EXPECT_EQ(s.lostChange, 3);
  EXPECT_EQ(s.lastChip->lostUD, 5);
  EXPECT_EQ(s.lastChip->queue, 9);
  EXPECT_EQ(s.verdict, Verdict::kWarning);
}

// Silent means longer than --silent-after since the terminal last spoke (or
// the run began): exactly that long is still fine.
TEST(StatusJudge, SilenceBoundary) {
  // The table change at 10:30 is the service's own news, not a line from the terminal, so silence
  // has to count from 10:00. Counted from 10:30, the row for 11:00:01 with 60 minutes would come
  // out as not silent.
  const std::string log = std::string(kBanner) + "2026-3-2 10:0:0 RJ posila udalost, index=12\n" +
                          "2026-3-2 10:0:0 Udalost ulozena - OK\n" +
                          "2026-3-2 10:30:0 Synchrnizace tabulek RJ s dochazkou\n";
  struct Case {
    const char* now;
    int minutes;
    bool silent;
  };
  // From 10:00:00 to 11:00:00 is 3600 s, exactly 60 minutes and not yet silent; one second more
  // is. With 61 minutes the same moment is inside the limit, and 0 switches the judgement off even
  // after 25 hours.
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
  // The same boundary on a journal, which puts the terminal's last line in the fixture at
  // 10:00:00.
  EXPECT_FALSE(JudgeInstance("y", journal, Now("2026-03-02 11:00:00", 60)).silent);
  EXPECT_TRUE(JudgeInstance("y", journal, Now("2026-03-02 11:00:01", 60)).silent);
  // A new process starts at 10:30 and the terminal has said nothing to it yet. Silence now counts
  // from that start, 1801 s before the judgement, so a service just restarted is not blamed for
  // the quiet before it.
  journal.push_back({"2000", At("2026-03-02 10:30:00"), ""});
  journal.push_back({"2000", At("2026-03-02 10:30:00"), "Obsluha terminalu spustena ..."});
  InstanceStatus s = JudgeInstance("y", journal, Now("2026-03-02 11:00:01", 60));
  EXPECT_FALSE(s.silent);
  EXPECT_EQ(FormatLocalSeconds(*s.lastHeard), "2026-03-02 10:30:00");
}

// An outcome is not written in the log as such: the judge infers it from what comes next. For a
// transfer that is another line of the pass, a report, a new banner or the end of the log; for an
// event it is the outcome line, another line, or the passing of the limit.
TEST(StatusJudge, HowTheLastTransferAndEventEnded) {
  // Pieces from which the rows below build their logs. The request and its records share one
  // second, and the event five minutes later shows that the service went on to its next pass.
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
  // The same records end in four ways by what follows: an event means the pass went on
  // (kTablesEnd), a conversion error broke it (kReport), a banner without a report before it means
  // the run was cut (kCutOff), and nothing at all leaves it open (kUnfinished). Ctrl-C is treated
  // like the pass going on, so without records it gives kNoRecords. A second request starts the
  // counts afresh: one subject, then a request and one permission, gives 0 and 1.
  const Case cases[] = {
      // No line follows TablesEnd: nothing shows that it went out.
      {"records, then the log ends", request + subject + permission, TablesOutcome::kUnfinished, 1,
       1},
      {"no record, then the log ends", request, TablesOutcome::kUnfinished, 0, 0},
      {"records, then an event", request + subject + subject + event, TablesOutcome::kTablesEnd, 2,
       0},
      {"no records, then an event", request + event, TablesOutcome::kNoRecords, 0, 0},
      {"a report after a record", request + subject + kConvertReport, TablesOutcome::kReport, 1, 0},
      {"a report before any record", request + kConvertReport, TablesOutcome::kReport, 0, 0},
      {"Ctrl-C after the records", request + subject + kControlCReport, TablesOutcome::kTablesEnd,
       1, 0},
      {"Ctrl-C before any record", request + kControlCReport, TablesOutcome::kNoRecords, 0, 0},
      {"a new run without a report", request + subject + kBanner, TablesOutcome::kCutOff, 1, 0},
      {"a second request", request + subject + request + permission, TablesOutcome::kUnfinished, 0,
       1},
      {"a second request, then an event", request + subject + request + permission + event,
       TablesOutcome::kTablesEnd, 0, 1},
  };
  for (const Case& c : cases) {
    InstanceStatus s =
        JudgeInstance("t", ConsoleLines(kBanner + c.log), Now("2026-03-02 12:00:00"));
    ASSERT_TRUE(s.lastTables) << c.name;
    EXPECT_EQ(s.lastTables->outcome, c.outcome) << c.name;
    EXPECT_EQ(s.lastTables->subjects, c.subjects) << c.name;
    EXPECT_EQ(s.lastTables->permissions, c.permissions) << c.name;
    // Rows without a report have nothing to check here. In the others the report's flag and the
    // transfer's outcome have to agree, since both say whether the transfer was broken.
    if (s.lastReport) {
      EXPECT_EQ(s.lastReport->midTransfer, c.outcome == TablesOutcome::kReport) << c.name;
    }
  }
  // With the journal's times, any report within the transfer's second ended it.
  for (int later : {0, 1, 2}) {
    // The report lines have no stamp in their text, so the journal's time of the entry is what
    // shows how long after the last record they came.
    const std::int64_t t0 = At("2026-03-02 09:00:00");
    std::vector<LogLine> lines = {
        {"7", t0, "2026-3-2 9:0:0 RJ zada o tabulky zamestnancu a opravneni"},
        {"7", t0, "2026-3-2 9:0:0 Prenos subjektu do RJ, index=1"},
        {"7", t0 + later, "Exception EControlC in module rjlink at 0040A1F3."},
        {"7", t0 + later, "Control-C hit."}};
    // Here time decides and not the kind of report: even EControlC breaks the transfer when it
    // comes 0 or 1 s after the last record. At 2 s the transfer counts as finished first. In a
    // console log, without such times, the Ctrl-C row above gives kTablesEnd.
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
  // A conversion error in the middle of a transfer calls for different advice than one outside it,
  // so midTransfer has to reach ReportAdvice.
  EXPECT_NE(ReportAdvice("EConvertError", s.lastReport->message, true),
            ReportAdvice("EConvertError", s.lastReport->message, false));

  // The time of judgement defaults to noon; the two rows that depend on the limit replace it with
  // their own.
  struct EventCase {
    const char* name;
    std::string after;
    EventOutcome outcome;
    const char* now = "2026-03-02 12:00:00";
  };
  // The event is stamped 9:05:00 and the default limit is 15 minutes. With no line after it, it is
  // still awaited at 9:20:00 and unanswered at 9:20:01.
  const EventCase events[] = {
      {"stored", "2026-3-2 9:5:0 Udalost ulozena - OK\n", EventOutcome::kStored},
      {"refused", "2026-3-2 9:5:0 Udalost neulozena - Error\n", EventOutcome::kRefused},
      {"no reply: the next line came", request, EventOutcome::kUnanswered},
      {"no reply: the service ended", kConvertReport, EventOutcome::kUnanswered},
      {"awaited", "", EventOutcome::kAwaited, "2026-03-02 09:20:00"},
      {"no reply within the limit", "", EventOutcome::kUnanswered, "2026-03-02 09:20:01"},
  };
  for (const EventCase& c : events) {
    InstanceStatus e = JudgeInstance("t", ConsoleLines(kBanner + event + c.after), Now(c.now));
    ASSERT_TRUE(e.lastEvent) << c.name;
    EXPECT_EQ(e.lastEvent->index, 7);
    EXPECT_EQ(e.lastEvent->outcome, c.outcome) << c.name;
  }
}

// Two separate tallies: JournalLines returns its count of unreadable entries through the pointer,
// while ignoredLines is the judge's count of lines it was given and did not recognise. Neither may
// change the state, the last event or the chip figures.
TEST(StatusJudge, GarbageIsCountedAndIgnored) {
  int unreadable = 0;
  std::vector<LogLine> lines = JournalLines(Fixture("garbage.json"), &unreadable);
  InstanceStatus s = JudgeInstance("rjlink@lab.service", lines, Now("2026-03-02 12:00:00"));
  EXPECT_EQ(unreadable, 5);
  EXPECT_EQ(s.ignoredLines, 5);
  EXPECT_EQ(s.state, State::kRunning);
  EXPECT_FALSE(s.lastReport);  // "EMadeUpError" is no report of rjlink's
  EXPECT_EQ(s.lastEvent->index, 6);
  EXPECT_EQ(s.lastChip->lostUD, 0);  // the "RAM=16 kB" line was not taken
  EXPECT_EQ(s.verdict, Verdict::kOk);
}

// The time of judgement cuts the log off, so a past moment can be judged again from a log that has
// since grown. The cut also takes lines without a stamp that follow a line stamped too late.
TEST(StatusJudge, LinesAfterTheJudgementAreNotRead) {
  const std::string log = std::string(kBanner) + "2026-3-2 9:0:0 RJ posila udalost, index=1\n" +
                          "2026-3-2 11:0:0 RJ posila udalost, index=2\n" + kConvertReport;
  // The end report has no stamp but stands after the line of 11:00, so it is left out with it.
  // Read on its own, it would make the instance kEnded an hour before it ended.
  InstanceStatus s = JudgeInstance("t", ConsoleLines(log), Now("2026-03-02 10:00:00"));
  EXPECT_EQ(s.lastEvent->index, 1);
  EXPECT_EQ(s.state, State::kRunning);
  // Both stamped lines now lie in the future. The banner has no stamp and remains, so there is a
  // run and the verdict is ok, whereas the instance with no lines at all further down is unknown.
  s = JudgeInstance("t", ConsoleLines(log), Now("2026-03-02 08:00:00"));
  EXPECT_FALSE(s.lastEvent);
  EXPECT_EQ(OverallVerdict({s}), Verdict::kOk);  // the banner alone: a run without a line yet
  EXPECT_EQ(OverallVerdict({}), Verdict::kUnknown);
  EXPECT_EQ(JudgeInstance("t", {}, Now("2026-03-02 08:00:00")).verdict, Verdict::kUnknown);

  // Which unknown is no log at all (empty, another file) and which is a log
  // not begun by the time of judgement.
  struct Row {
    const char* name;
    std::string log;
    bool noLogLine;
  };
  // All three rows are unknown; noLogLine separates them. A log whose first line comes after the
  // judgement is a real log and must not be reported as a wrong file, and OverallVerdict depends
  // on that difference.
  for (const Row& r : std::vector<Row>{
           {"empty", "", true},
           {"another file", "buildhost\nsecond line\n", true},
           {"a log begun later", "2026-3-2 9:0:0 RJ posila udalost, index=1\n", false},
       }) {
    InstanceStatus u = JudgeInstance("t", ConsoleLines(r.log), Now("2026-03-02 08:00:00"));
    EXPECT_EQ(u.verdict, Verdict::kUnknown) << r.name;
    EXPECT_EQ(u.noLogLine, r.noLogLine) << r.name;
  }
}

// A dead web application (the journal): events keep coming, none is
// stored, the terminal's queue grows. Critical once the first unstored event
// is older than the limit, and not before: exactly the limit is still fine.
TEST(StatusJudge, EventsNotStoredAreCriticalAfterTheLimit) {
  // One recording judged at several moments, which plays the outage forward: an event stored at
  // 09:00, then unstored ones from 09:30, with the last at 11:20.
  const std::vector<LogLine> lines = JournalLines(Fixture("dead-server.json"));
  struct Case {
    const char* now;
    int limitMinutes;
    int unstored;
    EventOutcome last;
    bool tooLong;
    std::optional<int> grewTo;  // the queue grew from 0 to this
  };
  // The limit runs from the first unstored event, 09:30, and not from the latest. At 09:45:01 the
  // last event is still awaited, being younger than the limit, while the first is already too old.
  // At noon exactly 150 minutes have passed, so a limit of 150 is not exceeded and 149 is. The
  // last event is 40 minutes old then and unanswered even with 150, so a later line settled it and
  // not the clock.
  const Case cases[] = {
      {"2026-03-02 09:29:59", 15, 0, EventOutcome::kStored, false, std::nullopt},
      {"2026-03-02 09:40:00", 15, 2, EventOutcome::kAwaited, false, std::nullopt},
      {"2026-03-02 09:45:00", 15, 2, EventOutcome::kAwaited, false, std::nullopt},
      {"2026-03-02 09:45:01", 15, 2, EventOutcome::kAwaited, true, std::nullopt},
      {"2026-03-02 10:00:00", 15, 4, EventOutcome::kAwaited, true, 20},
      {"2026-03-02 12:00:00", 15, 12, EventOutcome::kUnanswered, true, 60},
      {"2026-03-02 12:00:00", 150, 12, EventOutcome::kUnanswered, false, 60},
      {"2026-03-02 12:00:00", 149, 12, EventOutcome::kUnanswered, true, 60},
  };
  for (const Case& c : cases) {
    JudgeOptions options = Now(c.now);
    options.unstoredAfterMinutes = c.limitMinutes;
    InstanceStatus s = JudgeInstance("rjlink@canteen.service", lines, options);
    // Some rows share a time and differ in the limit alone, so a failure message needs both to
    // name its row.
    const std::string what = std::string(c.now) + " limit " + std::to_string(c.limitMinutes);
    EXPECT_EQ(s.state, State::kRunning) << what;
    EXPECT_EQ(s.ignoredLines, 0) << what;
    ASSERT_TRUE(s.lastEvent) << what;
    EXPECT_EQ(s.lastEvent->outcome, c.last) << what;
    EXPECT_EQ(FormatLocalSeconds(s.lastStoredEvent.value()), "2026-03-02 09:00:00") << what;
    EXPECT_EQ(s.unstoredEvents, c.unstored) << what;
    // The time is set exactly when there is something to count; the check below may dereference it
    // for that reason.
    EXPECT_EQ(s.unstoredSince.has_value(), c.unstored > 0) << what;
    if (c.unstored > 0) {
      EXPECT_EQ(FormatLocalSeconds(*s.unstoredSince), "2026-03-02 09:30:00") << what;
    }
    EXPECT_EQ(s.unstoredTooLong, c.tooLong) << what;
    EXPECT_EQ(s.verdict, c.tooLong ? Verdict::kCritical : Verdict::kOk) << what;
    // Growth needs two chip reports since the last stored event, so the early rows have none. It
    // does not depend on the limit: the row with 150 minutes shows 0 to 60 while the verdict is
    // still ok.
    EXPECT_EQ(s.queueGrewTo, c.grewTo) << what;
    EXPECT_EQ(s.queueGrewFrom, c.grewTo ? std::optional<int>(0) : std::nullopt) << what;
    if (c.tooLong) {
      // JudgeInstance leaves the directory to its caller, and the test takes that part here, since
      // the advice names the place in which to run rjcheck.
      s.directory = "/var/lib/rjlink/canteen";
      std::vector<std::string> advice = InstanceAdvice(s);
      ASSERT_FALSE(advice.empty()) << what;
      EXPECT_EQ(advice[0], UnstoredAdvice(s)) << what;
      EXPECT_NE(advice[0].find("rjcheck --event` in /var/lib/rjlink/canteen"), std::string::npos)
          << advice[0];
    } else {
      // Unstored events within the limit leave the verdict ok, and an instance that is ok gets no
      // advice, even with events already waiting.
      EXPECT_TRUE(InstanceAdvice(s).empty()) << what;
    }
  }
  // The default limit again, now for the counts. The 12 unanswered events in the window are the
  // same 12 counted as unstored in the rows for noon.
  InstanceStatus s = JudgeInstance("c", lines, Now("2026-03-02 12:00:00"));
  EXPECT_EQ(s.eventsInWindow.stored, 4);
  EXPECT_EQ(s.eventsInWindow.refused, 0);
  EXPECT_EQ(s.eventsInWindow.unanswered, 12);
  EXPECT_EQ(FormatLocalSeconds(s.lastEvent->time), "2026-03-02 11:20:00");
}

// Refused events count as not stored; a stored one ends the row; the window
// counts each outcome.
TEST(StatusJudge, RefusedAndStoredEventsAfterEachOther) {
  const std::string log = Fixture("refused.log");
  // Event 1 was stored at 08:00 and the next two were refused, the first of them at 09:00. A
  // refusal is an answer from the server, but the event is no more stored than one without a
  // reply, so three hours later this is critical.
  InstanceStatus s = JudgeInstance("t", ConsoleLines(log), Now("2026-03-02 12:00:00"));
  EXPECT_EQ(s.lastEvent->outcome, EventOutcome::kRefused);
  EXPECT_EQ(s.lastEvent->index, 3);
  EXPECT_EQ(s.unstoredEvents, 2);
  EXPECT_EQ(FormatLocalSeconds(*s.unstoredSince), "2026-03-02 09:00:00");
  EXPECT_EQ(FormatLocalSeconds(*s.lastStoredEvent), "2026-03-02 08:00:00");
  EXPECT_EQ(s.eventsInWindow.stored, 1);
  EXPECT_EQ(s.eventsInWindow.refused, 2);
  EXPECT_EQ(s.verdict, Verdict::kCritical);
  // At 09:14 the first refused event is 14 minutes old, under the default limit of 15, so a
  // refusal alone does not yet change the verdict.
  EXPECT_EQ(JudgeInstance("t", ConsoleLines(log), Now("2026-03-02 09:14:00")).verdict,
            Verdict::kOk);

  const std::string stored =
      "2026-3-2 11:0:0 RJ posila udalost, index=4\n"
      "2026-3-2 11:0:0 Udalost ulozena - OK\n";
  // One stored event clears the count and its start time, however long the row before it was; the
  // earlier refusals then no longer weigh on the verdict.
  s = JudgeInstance("t", ConsoleLines(log + stored), Now("2026-03-02 12:00:00"));
  EXPECT_EQ(s.unstoredEvents, 0);
  EXPECT_FALSE(s.unstoredSince);
  EXPECT_EQ(s.verdict, Verdict::kOk);
  // Events before the window count in no outcome; nothing stored at all is
  // counted from the first event read.
  s = JudgeInstance("t", ConsoleLines(log), Now("2026-03-03 08:30:00"));
  // The window now opens at 08:30 on 2 March, so the event stored at 08:00 has dropped out and the
  // two refused ones remain.
  EXPECT_EQ(s.eventsInWindow.stored + s.eventsInWindow.refused, 2);
  s = JudgeInstance(
      "t",
      ConsoleLines(std::string(kBanner) + "2026-3-2 9:0:0 RJ posila udalost, index=2\n"
                                          "2026-3-2 9:0:0 Udalost neulozena - Error\n"),
      Now("2026-03-02 12:00:00"));
  // With no stored event to count from, the first event read starts the row. An instance that has
  // never stored one would otherwise look healthy.
  EXPECT_FALSE(s.lastStoredEvent);
  EXPECT_EQ(s.unstoredEvents, 1);
  EXPECT_EQ(s.verdict, Verdict::kCritical);
  // A last event without its outcome line (a dead server, a quiet terminal
  // since): awaited within the limit, then not stored.
  const std::string lone = std::string(kBanner) + "2026-3-2 11:40:0 RJ posila udalost, index=5\n";
  struct Case {
    const char* now;
    EventOutcome outcome;
    Verdict verdict;
  };
  // The event came at 11:40:00, so the limit of 15 minutes is reached at 11:55:00 and passed one
  // second later. The outcome and the verdict change in that same second, since this event is both
  // the last and the first unstored one.
  for (const Case& c :
       {Case{"2026-03-02 11:55:00", EventOutcome::kAwaited, Verdict::kOk},
        Case{"2026-03-02 11:55:01", EventOutcome::kUnanswered, Verdict::kCritical}}) {
    s = JudgeInstance("t", ConsoleLines(lone), Now(c.now));
    EXPECT_EQ(s.lastEvent->outcome, c.outcome) << c.now;
    EXPECT_EQ(s.unstoredEvents, 1) << c.now;
    // An awaited event belongs to no outcome and is missing from the window's counts, though it is
    // already one of the unstored events.
    EXPECT_EQ(s.eventsInWindow.unanswered, c.outcome == EventOutcome::kUnanswered ? 1 : 0) << c.now;
    EXPECT_EQ(s.verdict, c.verdict) << c.now;
  }
}

// The queue counts from the first chip report after the last stored event:
// its growth is named only while events are not stored.
TEST(StatusJudge, QueueGrowingWhileNothingIsStored) {
  // As in the LostUD test a chip report is a pair of lines, here with the queue as the one figure
  // that varies.
  auto chip = [](const char* stamp, int queue) {
    return std::string(stamp) + " Identifikace cipem 0A1B2C3D4E5F\n" + stamp + " Fronta " +
           std::to_string(queue) + " , Free 300 , RAM=32 kB, 0 NetErr, 0 LostUD\n";
  };
  const std::string stored =
      "2026-3-2 8:30:0 RJ posila udalost, index=1\n"
      "2026-3-2 8:30:0 Udalost ulozena - OK\n";
  const std::string unstored = "2026-3-2 9:10:0 RJ posila udalost, index=2\n";
  struct Case {
    const char* name;
    std::string log;
    std::optional<int> from, to;
  };
  // Counting starts after the last stored event: the report of 50 at 8:00 comes before it and is
  // left out, so the growth is 10 to 30; with 50 as the base it would look like a fall. Without an
  // unstored event after them, the same two reports name no growth. With nothing stored at all,
  // the first report read is the base, here 2.
  const Case cases[] = {
      {"grew after the last stored event",
       chip("2026-3-2 8:0:0", 50) + stored + chip("2026-3-2 9:0:0", 10) + unstored +
           chip("2026-3-2 9:30:0", 30),
       10, 30},
      {"fell", chip("2026-3-2 9:0:0", 10) + unstored + chip("2026-3-2 9:30:0", 5), {}, {}},
      {"one report only", stored + unstored + chip("2026-3-2 9:30:0", 30), {}, {}},
      {"grew, but the events were stored",
       chip("2026-3-2 8:0:0", 1) + stored + chip("2026-3-2 9:0:0", 10) +
           chip("2026-3-2 9:30:0", 30),
       {},
       {}},
      {"nothing stored at all: from the first report read",
       chip("2026-3-2 8:0:0", 2) + unstored + chip("2026-3-2 9:30:0", 30), 2, 30},
  };
  for (const Case& c : cases) {
    InstanceStatus s =
        JudgeInstance("t", ConsoleLines(kBanner + c.log), Now("2026-03-02 09:40:00"));
    EXPECT_EQ(s.queueGrewFrom, c.from) << c.name;
    EXPECT_EQ(s.queueGrewTo, c.to) << c.name;
  }
}

// A run ended on purpose (Ctrl-C, the quit key, a stop of its unit) is
// stopped: not critical, and no part of a restart loop.
TEST(StatusJudge, DeliberateStops) {
  auto crash = [](const char* stamp) {
    return std::string(kBanner) + stamp + " RJ zada o tabulky zamestnancu a opravneni\n" +
           kConvertReport;
  };
  // The report of the quit key, which IsStopReport has to accept beside EControlC; the two lines
  // have the same shape as the report of a fault, so the kind alone makes the difference.
  const std::string quitReport = "Exception EQuit in module rjlink at 0040A1F3.\nQuit key hit.\n";
  const std::string run = std::string(kBanner) + "2026-3-2 9:0:0 RJ posila udalost, index=1\n" +
                          "2026-3-2 9:0:0 Udalost ulozena - OK\n";
  // Not const, as a new run is appended to it near the end of the test. The rows of the table hold
  // copies of the vector and are not affected by that.
  std::vector<LogLine> systemdStop = JournalLines(Fixture("stopped.json"));
  // A run that failed, then the unit stopped during the wait for its restart.
  const std::int64_t t = At("2026-03-02 09:00:00");
  // The process ends with a fault and the manager's entry follows 3 s later under another process
  // id and without text. The stop has to be applied to the run before it although the ids differ.
  const std::vector<LogLine> crashThenStop = {
      {"5", t, "", false},
      {"5", t, "Obsluha terminalu spustena ...", false},
      {"5", t, "2026-3-2 9:0:0 RJ zada o tabulky zamestnancu a opravneni", false},
      {"5", t, "Exception EConvertError in module rjlink at 0040A1F3.", false},
      {"5", t, "'3 ' is not a valid integer value.", false},
      {"1", t + 3, "", true}};
  struct Case {
    const char* name;
    std::vector<LogLine> lines;
    const char* now;
    State state;
    Verdict verdict;
    bool byManager;
  };
  // A stop before a run's first line of its own is an earlier process's.
  const std::vector<LogLine> stopBeforeTheRun = {
      {"6", t, "chmod: cannot access '/var/lock/LCK..ttyS0'", false},
      {"1", t + 1, "", true},
      {"6", t + 2, "", false},
      {"6", t + 2, "Obsluha terminalu spustena ...", false},
      {"6", t + 3, "2026-3-2 9:0:3 RJ posila udalost, index=1", false},
      {"6", t + 3, "2026-3-2 9:0:3 Udalost ulozena - OK", false}};
  // A stop matters by its place: before a run's first line it leaves that run alone, after a
  // failed run it turns kEnded into kStopped, since nobody expects a restart any more. The failed
  // run is therefore critical at 09:00:02 and ok once the stop at 09:00:03 is read. Three quick
  // crashes followed by a run ended with Ctrl-C are no loop, because the latest run did not fail.
  // Three quick Ctrl-C runs are none either, though each is short and ends with a report.
  const Case cases[] = {
      {"a stop before the run's first line", stopBeforeTheRun, "2026-03-02 12:00:00",
       State::kRunning, Verdict::kOk, false},
      {"Ctrl-C", ConsoleLines(run + kControlCReport), "2026-03-02 12:00:00", State::kStopped,
       Verdict::kOk, false},
      {"the quit key", ConsoleLines(run + quitReport), "2026-03-02 12:00:00", State::kStopped,
       Verdict::kOk, false},
      {"a conversion error", ConsoleLines(run + kConvertReport), "2026-03-02 12:00:00",
       State::kEnded, Verdict::kCritical, false},
      {"systemctl stop", systemdStop, "2026-03-02 12:00:00", State::kStopped, Verdict::kOk, true},
      {"before the stop", systemdStop, "2026-03-02 10:59:59", State::kRunning, Verdict::kOk, false},
      {"three quick crashes, then Ctrl-C",
       ConsoleLines(crash("2026-3-2 11:0:0") + crash("2026-3-2 11:0:5") +
                    crash("2026-3-2 11:0:10") + kBanner +
                    "2026-3-2 11:0:15 RJ zada o tabulky zamestnancu a opravneni\n" +
                    kControlCReport),
       "2026-03-02 12:00:00", State::kStopped, Verdict::kOk, false},
      {"a failed run, then the unit stopped", crashThenStop, "2026-03-02 12:00:00", State::kStopped,
       Verdict::kOk, true},
      {"a failed run before the stop", crashThenStop, "2026-03-02 09:00:02", State::kEnded,
       Verdict::kCritical, false},
      {"Ctrl-C three times quickly",
       ConsoleLines(run + kControlCReport + run + kControlCReport + run + kControlCReport),
       "2026-03-02 12:00:00", State::kStopped, Verdict::kOk, false},
  };
  for (const Case& c : cases) {
    InstanceStatus s = JudgeInstance("t", c.lines, Now(c.now));
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.verdict, c.verdict) << c.name;
    EXPECT_EQ(s.stoppedByManager, c.byManager) << c.name;
    EXPECT_FALSE(s.loop) << c.name;
    // The time of the stop goes with the state kStopped and with no other, so a reader may use the
    // one to know that the other is set.
    EXPECT_EQ(s.stopped.has_value(), c.state == State::kStopped) << c.name;
  }
  InstanceStatus s = JudgeInstance("rjlink@lobby.service", systemdStop, Now("2026-03-02 12:00:00"));
  EXPECT_EQ(FormatLocalSeconds(*s.stopped), "2026-03-02 11:00:00");
  EXPECT_EQ(s.runs, 1);
  EXPECT_EQ(s.ignoredLines, 0);
  // Started again after the stop: a new run that runs.
  systemdStop.push_back({"901", At("2026-03-02 11:30:00"), "", false});
  // The banner under a new process id opens a second run, and the earlier stop no longer applies:
  // the state is kRunning and the time of the stop is empty again.
  systemdStop.push_back(
      {"901", At("2026-03-02 11:30:00"), "Obsluha terminalu spustena ...", false});
  s = JudgeInstance("rjlink@lobby.service", systemdStop, Now("2026-03-02 12:00:00"));
  EXPECT_EQ(s.state, State::kRunning);
  EXPECT_FALSE(s.stopped);
  // A start after a deliberate stop still counts as a restart; a stop keeps a run out of a loop,
  // not out of this number.
  EXPECT_EQ(s.restarts, 1);
}

// A loop is made of runs shorter than five minutes: a run of exactly 300 s
// is not short, one of 299 s is.
TEST(StatusJudge, AShortRunIsUnderFiveMinutes) {
  // Two stamped lines give the run its start and its end; the report that follows has no stamp and
  // so adds no time.
  auto crashAfter = [](const char* start, const char* end) {
    return std::string(kBanner) + start + " RJ zada o tabulky zamestnancu a opravneni\n" + end +
           " RJ zada o tabulky zamestnancu a opravneni\n" + kConvertReport;
  };
  struct Case {
    const char* name;
    std::string log;
    bool loop;
  };
  // 10:00:00 to 10:04:59 is 299 s and short, 10:00:00 to 10:05:00 is 300 s and not. One run that
  // is not short breaks the row of three at either end, so the last two rows leave at most two
  // short runs together.
  const Case cases[] = {
      {"three runs of 299 s",
       crashAfter("2026-3-2 10:0:0", "2026-3-2 10:4:59") +
           crashAfter("2026-3-2 10:5:5", "2026-3-2 10:10:4") +
           crashAfter("2026-3-2 10:10:10", "2026-3-2 10:15:9"),
       true},
      {"the last of them 300 s",
       crashAfter("2026-3-2 10:0:0", "2026-3-2 10:4:59") +
           crashAfter("2026-3-2 10:5:5", "2026-3-2 10:10:4") +
           crashAfter("2026-3-2 10:10:10", "2026-3-2 10:15:10"),
       false},
      {"the first of them 300 s",
       crashAfter("2026-3-2 10:0:0", "2026-3-2 10:5:0") +
           crashAfter("2026-3-2 10:5:5", "2026-3-2 10:10:4") +
           crashAfter("2026-3-2 10:10:10", "2026-3-2 10:15:9"),
       false},
  };
  for (const Case& c : cases) {
    // The judgement comes well over an hour after the last crash. An ended run is measured by its
    // own length and not by its distance from now, so the loop is still found.
    InstanceStatus s = JudgeInstance("t", ConsoleLines(c.log), Now("2026-03-02 12:00:00"));
    EXPECT_EQ(s.loop, c.loop) << c.name;
    EXPECT_EQ(s.state, c.loop ? State::kRestarting : State::kEnded) << c.name;
  }
}

// With working hours, only the silence inside them counts: a terminal quiet
// since 21:00 is fine at 3 a.m. and at 7:00, silent a second later.
TEST(StatusJudge, SilenceInsideWorkingHours) {
  const std::vector<LogLine> lines = ConsoleLines(Fixture("night.log"));
  struct Case {
    const char* now;
    const char* hours;  // "" for none
    bool silent;
  };
  // The limit is 120 minutes and the terminal was last heard at 21:00. With 06:00-22:00, one hour
  // counts before closing and one after opening, so at 07:00:00 exactly 120 minutes have passed
  // and the next second is silent. With every hour counting, the same point is 23:00:00. Hours of
  // 22:00-06:00 run across midnight: at 05:00 seven of them have passed, at 22:59:59 not even one.
  const Case cases[] = {
      {"2026-03-02 03:00:00", "06:00-22:00", false},
      {"2026-03-02 03:00:00", "", true},
      {"2026-03-02 07:00:00", "06:00-22:00", false},
      {"2026-03-02 07:00:01", "06:00-22:00", true},
      {"2026-03-01 23:00:00", "", false},
      {"2026-03-01 23:00:01", "", true},
      {"2026-03-02 05:00:00", "22:00-06:00", true},
      {"2026-03-01 22:59:59", "22:00-06:00", false},
  };
  for (const Case& c : cases) {
    JudgeOptions options = Now(c.now, 120);
    // Left unset, workingHours makes all hours count, which the rows without hours rely on.
    if (*c.hours != '\0') options.workingHours = ParseWorkingHours(c.hours);
    InstanceStatus s = JudgeInstance("t", lines, options);
    EXPECT_TRUE(s.silenceJudged) << c.now << " " << c.hours;
    EXPECT_EQ(s.silent, c.silent) << c.now << " " << c.hours;
    EXPECT_EQ(s.verdict, c.silent ? Verdict::kWarning : Verdict::kOk) << c.now << " " << c.hours;
  }
  // Without a number of minutes silence is not judged at all; silenceJudged tells that apart from
  // a terminal that was judged and found not silent.
  EXPECT_FALSE(JudgeInstance("t", lines, Now("2026-03-02 03:00:00")).silenceJudged);
}

// What a console log cannot tell alone: whether it is rjlink's log at all,
// and whether its process still runs (the end report goes to standard error,
// SIGTERM and SIGKILL leave none). Table transfers without records are a
// warning. Every verdict but ok has its reasons and advice.
TEST(StatusJudge, WhatTheLogCannotTellAlone) {
  const std::string request = "2026-3-2 9:0:0 RJ zada o tabulky zamestnancu a opravneni\n";
  const std::string subject = "2026-3-2 9:0:0 Prenos subjektu do RJ, index=1\n";
  const std::string stored =
      "2026-3-2 9:5:0 RJ posila udalost, index=7\n2026-3-2 9:5:0 Udalost ulozena - OK\n";
  // Each request is followed by a stored event, so the pass went on without a record and the
  // transfer is kNoRecords, not kUnfinished.
  std::string fourWithout = kBanner;
  for (int i = 0; i < 4; ++i) fourWithout += request + stored;
  // The last field is the finding's own text, an arbitrary phrase here, which is looked for in the
  // first reason further down.
  auto found = [](ProcessFinding f) {
    return ProcessCheck{f, 4321, "/var/lock/LCK..ttyS0", "what the check found"};
  };
  const std::optional<ProcessCheck> runs = found(ProcessFinding::kRuns);
  struct Case {
    const char* name;
    std::string log;
    std::optional<ProcessCheck> process;
    Verdict verdict;
    // Without a run the status keeps its initial state, kRunning, which means nothing, so such
    // rows compare the number of runs instead.
    std::optional<State> state;  // none: not judged (no run)
    std::optional<TablesOutcome> tables;
    int withoutRecords;
  };
  // The finding counts only while the log says the instance runs. A dead process then makes it
  // kEnded and turns an open transfer from kUnfinished into kCutOff; a finding of kUnknown leaves
  // the state and gives a warning. After a Ctrl-C report a dead process is expected and the
  // verdict stays ok, and a live one does not make a file without a log line known. Transfers
  // without records count since the last with some: four give 4, records after them give 0, and a
  // request broken off by Ctrl-C is not counted.
  const Case cases[] = {
      {"a file that is no log", "myhost\n", runs, Verdict::kUnknown, std::nullopt, std::nullopt, 0},
      {"terminal.cfg named by mistake",
       "[Port]  - Seriovy port 1-4  (1=COM1, 2=COM2 ...)\n2\n[WWWserver]\nhttp://x/\n", runs,
       Verdict::kUnknown, std::nullopt, std::nullopt, 0},
      {"an empty file", "", runs, Verdict::kUnknown, std::nullopt, std::nullopt, 0},
      {"empty lines only", "\n\n", runs, Verdict::kUnknown, std::nullopt, std::nullopt, 0},
      {"cut in a transfer, rjlink runs", kBanner + request + subject, runs, Verdict::kOk,
       State::kRunning, TablesOutcome::kUnfinished, 0},
      {"cut in a transfer, the PID dead", kBanner + request + subject, found(ProcessFinding::kDead),
       Verdict::kCritical, State::kEnded, TablesOutcome::kCutOff, 0},
      {"cut in a transfer, not looked at", kBanner + request + subject, std::nullopt, Verdict::kOk,
       State::kRunning, TablesOutcome::kUnfinished, 0},
      {"running, the PID another program's", kBanner + stored, found(ProcessFinding::kNotRjlink),
       Verdict::kCritical, State::kEnded, std::nullopt, 0},
      {"running, no lock", kBanner + stored, found(ProcessFinding::kNoLock), Verdict::kCritical,
       State::kEnded, std::nullopt, 0},
      {"running, the lock not found", kBanner + stored, found(ProcessFinding::kUnknown),
       Verdict::kWarning, State::kRunning, std::nullopt, 0},
      {"ended with its report: the process is not asked", kBanner + stored + kConvertReport, runs,
       Verdict::kCritical, State::kEnded, std::nullopt, 0},
      {"stopped with Ctrl-C, the lock left behind", kBanner + stored + kControlCReport,
       found(ProcessFinding::kDead), Verdict::kOk, State::kStopped, std::nullopt, 0},
      {"four transfers without records", fourWithout, runs, Verdict::kWarning, State::kRunning,
       TablesOutcome::kNoRecords, 4},
      {"records at last", fourWithout + request + subject + stored, runs, Verdict::kOk,
       State::kRunning, TablesOutcome::kTablesEnd, 0},
      {"records, then none", kBanner + request + subject + stored + request + stored, runs,
       Verdict::kWarning, State::kRunning, TablesOutcome::kNoRecords, 1},
      {"stopped in the request", kBanner + request + kControlCReport, runs, Verdict::kOk,
       State::kStopped, TablesOutcome::kNoRecords, 0},
  };
  for (const Case& c : cases) {
    InstanceStatus s =
        JudgeInstance("t", ConsoleLines(c.log), Now("2026-03-02 12:00:00"), c.process);
    EXPECT_EQ(s.verdict, c.verdict) << c.name;
    EXPECT_EQ(s.runs > 0, c.state.has_value()) << c.name;
    if (c.state) {
      EXPECT_EQ(s.state, *c.state) << c.name;
    }
    EXPECT_EQ(s.lastTables.has_value(), c.tables.has_value()) << c.name;
    if (c.tables && s.lastTables) {
      EXPECT_EQ(s.lastTables->outcome, *c.tables) << c.name;
    }
    EXPECT_EQ(s.tablesWithoutRecords, c.withoutRecords) << c.name;
    // Holds in both directions: an ok verdict has no reasons, and any other has at least one to
    // show the operator.
    EXPECT_EQ(s.reasons.empty(), c.verdict == Verdict::kOk) << c.name;
    if (c.verdict != Verdict::kOk) {
      EXPECT_FALSE(InstanceAdvice(s).empty()) << c.name;
    }
    // The gravest reason comes first, and it has to carry the text of the process check, since the
    // log alone gives no hint of why the instance is taken for ended.
    if (s.processGone) {
      ASSERT_FALSE(s.reasons.empty()) << c.name;
      EXPECT_NE(s.reasons[0].find("what the check found"), std::string::npos) << s.reasons[0];
    }
  }
}

// Every finding that makes a verdict has its reason and its own advice: the
// advice for one finding is not the advice for another.
TEST(StatusJudge, EveryFindingHasItsReasonAndAdvice) {
  // The counterpart to the cases below: a healthy instance gets no advice, so the advice found
  // later does come from the finding.
  InstanceStatus base =
      JudgeInstance("t",
                    ConsoleLines(std::string(kBanner) + "2026-3-2 9:5:0 RJ posila udalost, "
                                                        "index=7\n2026-3-2 9:5:0 Udalost ulozena "
                                                        "- OK\n"),
                    Now("2026-03-02 12:00:00"));
  ASSERT_EQ(base.verdict, Verdict::kOk);
  EXPECT_TRUE(InstanceAdvice(base).empty());
  struct Case {
    const char* name;
    const char* fixture;
    int silentAfter;
    const char* reason;  // part of a reason
    const char* advice;  // part of a piece of advice
  };
  // Each row pairs a fixture with a fragment of the reason and one of the advice. Fragments leave
  // the wording free to change around them, but a finding that fetched another's advice would miss
  // its own.
  const Case cases[] = {
      {"LostUD rising", "lostud-rising.json", 0, "LostUD rising", "LostUD"},
      {"silent", "silent.json", 60, "silent since", "powered and cabled"},
      {"a restart loop", "restart-loop.json", 0, "restarting in a loop", "terminal.cfg"},
      {"events not stored", "dead-server.json", 0, "not stored", "rjcheck --event"},
  };
  for (const Case& c : cases) {
    InstanceStatus s = JudgeInstance("t", JournalLines(Fixture(c.fixture)),
                                     Now("2026-03-02 12:00:00", c.silentAfter));
    ASSERT_NE(s.verdict, Verdict::kOk) << c.name;
    bool reason = false, advice = false;
    // It is enough that one of the reasons holds the fragment, as an instance may have several;
    // their order is not checked here.
    for (const std::string& r : s.reasons) reason |= r.find(c.reason) != std::string::npos;
    for (const std::string& a : InstanceAdvice(s)) advice |= a.find(c.advice) != std::string::npos;
    EXPECT_TRUE(reason) << c.name;
    EXPECT_TRUE(advice) << c.name;
  }
}

TEST(StatusVerdict, WorstOfAllAndItsExitStatus) {
  // A bare status with its verdict set by hand, so the folding is tested apart from the judging.
  // It is no named file, which makes an unknown one of the kind that does not count.
  auto with = [](Verdict v) {
    InstanceStatus s;
    s.verdict = v;
    return s;
  };
  EXPECT_EQ(OverallVerdict({with(Verdict::kOk), with(Verdict::kWarning)}), Verdict::kWarning);
  // The precedence is not the order of the enum, in which kUnknown has the highest value; taking
  // the largest value would let an unknown hide a critical instance.
  EXPECT_EQ(OverallVerdict({with(Verdict::kCritical), with(Verdict::kWarning)}),
            Verdict::kCritical);
  // An instance that has not logged yet does not spoil the result of a healthy one, but when
  // nothing else is there to count, the result is unknown and not ok.
  EXPECT_EQ(OverallVerdict({with(Verdict::kUnknown), with(Verdict::kOk)}), Verdict::kOk);
  EXPECT_EQ(OverallVerdict({with(Verdict::kUnknown)}), Verdict::kUnknown);
  // A file named on the command line without a line of the log counts as
  // unknown, between ok and warning; only that kind of unknown does.
  auto wrongFile = [&](bool named, bool noLogLine) {
    // Both flags are parameters because both are needed: the last two rows of the table each lack
    // one of them, and the unknown then no longer counts.
    InstanceStatus s = with(Verdict::kUnknown);
    s.namedFile = named;
    s.noLogLine = noLogLine;
    return s;
  };
  struct Row {
    const char* name;
    std::vector<InstanceStatus> instances;
    Verdict overall;
  };
  // The same pair is given in both orders to show that the result does not depend on which
  // instance comes first.
  for (const Row& r : std::vector<Row>{
           {"beside ok", {with(Verdict::kOk), wrongFile(true, true)}, Verdict::kUnknown},
           {"before ok", {wrongFile(true, true), with(Verdict::kOk)}, Verdict::kUnknown},
           {"beside warning", {wrongFile(true, true), with(Verdict::kWarning)}, Verdict::kWarning},
           {"beside critical",
            {with(Verdict::kCritical), wrongFile(true, true)},
            Verdict::kCritical},
           {"a journal's unit", {with(Verdict::kOk), wrongFile(false, true)}, Verdict::kOk},
           {"not logged yet", {with(Verdict::kOk), wrongFile(true, false)}, Verdict::kOk},
       }) {
    EXPECT_EQ(OverallVerdict(r.instances), r.overall) << r.name;
  }
  // Monitoring systems act on these numbers, so they are an outward contract; reordering the enum
  // must not change them.
  EXPECT_EQ(ExitStatus(Verdict::kOk), 0);
  EXPECT_EQ(ExitStatus(Verdict::kWarning), 1);
  EXPECT_EQ(ExitStatus(Verdict::kCritical), 2);
  EXPECT_EQ(ExitStatus(Verdict::kUnknown), 3);
}

}  // namespace
}  // namespace rjlink::status
