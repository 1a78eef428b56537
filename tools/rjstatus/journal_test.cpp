/*
 * Tests the two routes into the journal and the sorting of entries into instances. Parsing, unit
 * names and sorting are checked on literal values; ReadJournal is checked on journal files that
 * WriteJournalFile makes from JSON lines in a temporary directory, so no test here opens the
 * machine's own journal. The central test runs the same text through both routes and expects equal
 * entries, which ties ReadJournal's matches to IsRjlinkUnit and ParseJournalLine.
 */
#include "journal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "journal_files.h"
#include "test_support.h"

namespace rjlink::status {
namespace {

using rjlink::testing::TempDir;
using rjlink::testing::WriteFile;
using rjlink::testing::WriteJournalFile;

// Binary mode keeps the fixture's bytes as they are. A file that cannot be opened gives an empty
// string here, not a failure.
std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(RJLINK_SOURCE_DIR) + "/tests/fixtures/rjstatus/" + name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Passed as `toLocal`, so the expected times do not depend on the time zone of the machine.
std::int64_t Identity(std::int64_t t) { return t; }

TEST(StatusJournal, EntriesWithStringOrByteMessages) {
  JournalEntry e;
  ASSERT_TRUE(ParseJournalLine(
      R"({"__REALTIME_TIMESTAMP": "1772431200123456", "_PID": "42", "_SYSTEMD_UNIT": "rjlink@a.service", "MESSAGE": "2026-3-2 6:0:0 RJ \"q\" \u00e9\ud83d\ude00\\", "N": [1, {"x": [true, null, -1.5e3]}]})",
      &e));
  EXPECT_EQ(e.systemdUnit, "rjlink@a.service");
  EXPECT_EQ(e.pid, "42");
  EXPECT_EQ(e.realtimeUs, 1772431200123456);
  EXPECT_EQ(e.message, "2026-3-2 6:0:0 RJ \"q\" \xC3\xA9\xF0\x9F\x98\x80\\");
  ASSERT_TRUE(ParseJournalLine(R"({"MESSAGE": [39, 154, 0, 255], "_PID": "1"})", &e));
  // The explicit length 4 is needed: the third byte is NUL, and without a length the expected
  // string would end after two bytes.
  EXPECT_EQ(e.message, std::string("'\x9a\0\xff", 4));
  EXPECT_EQ(e.systemdUnit, "");
  EXPECT_FALSE(e.realtimeUs);
  // UNIT comes as bytes, 114 and 106 for "rj", and the timestamp "12x" is no number: only the time
  // is lost, the entry still parses.
  ASSERT_TRUE(ParseJournalLine(
      R"({"MESSAGE": "Stopping x...", "_PID": "1", "UNIT": [114, 106], "MESSAGE_ID": "de5b426a63be47a7b6ac3eaac82e2f6f", "JOB_TYPE": "stop", "__REALTIME_TIMESTAMP": "12x"})",
      &e));
  EXPECT_EQ(e.unit, "rj");
  EXPECT_EQ(e.messageId, "de5b426a63be47a7b6ac3eaac82e2f6f");
  EXPECT_EQ(e.jobType, "stop");
  EXPECT_FALSE(e.realtimeUs);
  // Besides wrong types and byte values outside 0-255, these are texts a lenient parser might let
  // pass: words after the object, an unknown escape, half a surrogate pair, a raw tab, a trailing
  // comma, a missing colon and a byte that is not UTF-8.
  for (const char* bad :
       {"", "not json", "[1]", R"({"MESSAGE": "open)", R"({"_PID": "1"})", R"({"MESSAGE": [256]})",
        R"({"MESSAGE": [1.5]})", R"({"MESSAGE": [-1]})", R"({"MESSAGE": null})",
        R"({"MESSAGE": "a"} x)", R"({"MESSAGE": "\x"})", R"({"MESSAGE": "\ud800"})",
        "{\"MESSAGE\": \"tab\there\"}", R"({"MESSAGE": "a",})", R"({"MESSAGE" "a"})",
        "{\"MESSAGE\": \"\xff\"}", R"({"MESSAGE": ["a"]})"}) {
    EXPECT_FALSE(ParseJournalLine(bad, &e)) << bad;
  }
}

TEST(StatusJournal, OnlyRjlinkUnitsAndTheirDirectories) {
  struct Case {
    const char* unit;
    const char* directory;  // "" for no rjlink unit
  };
  // The refused names each come close in some way: an empty instance name, no suffix, another
  // suffix, or a letter before the prefix.
  const Case cases[] = {
      {"rjlink.service", "/var/lib/rjlink"},
      {"rjlink@hall.service", "/var/lib/rjlink/hall"},
      {"rjlink@a-b.service", "/var/lib/rjlink/a-b"},
      {"init.scope", ""},
      {"rjlink@.service", ""},
      {"rjlink", ""},
      {"rjlink.timer", ""},
      {"rjstatus-metrics.service", ""},
      {"xrjlink.service", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The empty directory doubles as the expected "no", so both functions must agree on every
    // name.
    EXPECT_EQ(IsRjlinkUnit(c.unit), *c.directory != '\0') << c.unit;
    EXPECT_EQ(UnitDirectory(c.unit), c.directory) << c.unit;
  }
}

// Only the service manager itself (PID 1, a field the journal sets and no
// client can) stopping the unit is a stop; a restart is not, nor another
// process's message that names the unit.
TEST(StatusJournal, WhichEntriesBelongToAnInstance) {
  // The IDs are written out, not taken from systemd's macros, so the test pins the values
  // InstanceEntryOf compares with.
  const std::string stopping = "de5b426a63be47a7b6ac3eaac82e2f6f";
  const std::string stopped = "9d1aaa27d60140bd96365438aad20286";
  struct Case {
    const char* name;
    JournalEntry entry;
    const char* unit;  // "" for none
    bool stop;
  };
  // Entries list their fields in JournalEntry's order: _SYSTEMD_UNIT, UNIT, _PID, time, MESSAGE,
  // MESSAGE_ID, JOB_TYPE. The restart case differs from the finished stop in its job type alone.
  const Case cases[] = {
      {"its own output",
       {"rjlink@a.service", "", "77", 60000000, "x", "", ""},
       "rjlink@a.service",
       false},
      {"a stop job begins",
       {"init.scope", "rjlink@a.service", "1", 60000000, "Stopping", stopping, "stop"},
       "rjlink@a.service",
       true},
      {"a stop job done",
       {"init.scope", "rjlink@a.service", "1", 60000000, "Stopped", stopped, "stop"},
       "rjlink@a.service",
       true},
      {"a restart job",
       {"init.scope", "rjlink@a.service", "1", 60000000, "Stopped", stopped, "restart"},
       "",
       false},
      {"the manager's other words",
       {"init.scope", "rjlink@a.service", "1", 60000000, "Deactivated successfully.",
        "7ad2d189f7e94e70a38c781354912448", ""},
       "",
       false},
      {"a stop of another unit",
       {"init.scope", "cron.service", "1", 60000000, "Stopping", stopping, "stop"},
       "",
       false},
      {"a stop claimed by another process",
       {"cron.service", "rjlink@a.service", "4242", 60000000, "Stopping", stopping, "stop"},
       "",
       false},
      {"another unit's output", {"cron.service", "", "9", 60000000, "x", "", ""}, "", false},
  };
  for (const Case& c : cases) {
    std::optional<InstanceEntry> e = InstanceEntryOf(c.entry, Identity);
    EXPECT_EQ(e.has_value(), *c.unit != '\0') << c.name;
    // Nothing to compare without an entry, and a wrong presence was already reported above; going
    // on would read an empty optional.
    if (!e || *c.unit == '\0') continue;
    EXPECT_EQ(e->unit, c.unit) << c.name;
    EXPECT_EQ(e->line.stop, c.stop) << c.name;
    // 60000000 microseconds are 60 seconds.
    EXPECT_EQ(e->line.time, 60) << c.name;
    EXPECT_EQ(e->line.run, c.entry.pid) << c.name;
    EXPECT_EQ(e->line.text, c.stop ? "" : c.entry.message) << c.name;
  }
}

// Journal files through sd-journal give what the export of the same entries
// gives: every rjlink unit's output and the service manager's messages about
// them, in order, and nothing of other units or of processes that only name
// the unit.
TEST(StatusJournal, JournalFilesReadLikeTheirExport) {
  // Two entries ReadJournal must leave out: plain output of another unit, and a stop message that
  // names an rjlink unit but comes from process 4242.
  const std::string foreign =
      R"({"__REALTIME_TIMESTAMP": "1772431300000000", "_PID": "9", "_SYSTEMD_UNIT": "cron.service", "MESSAGE": "hello"})"
      "\n"
      R"({"__REALTIME_TIMESTAMP": "1772431300000001", "_PID": "4242", "_SYSTEMD_UNIT": "user@1000.service", "UNIT": "rjlink@lobby.service", "MESSAGE_ID": "de5b426a63be47a7b6ac3eaac82e2f6f", "JOB_TYPE": "stop", "MESSAGE": "forged"})"
      "\n";
  const std::string text = Fixture("healthy.json") + Fixture("stopped.json") + foreign;
  std::vector<JournalEntry> expected;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    JournalEntry e;
    ASSERT_TRUE(ParseJournalLine(line, &e)) << line;
    // The same choice as ReadJournal's matches, with one difference: ReadJournal takes the
    // manager's messages only for units that also wrote output themselves. Every rjlink unit the
    // manager names in these fixtures must therefore have a line of its own, or the counts below
    // differ.
    if (IsRjlinkUnit(e.systemdUnit) || (e.pid == "1" && IsRjlinkUnit(e.unit)))
      expected.push_back(e);
  }
  // Keeps two empty lists from passing as equal.
  ASSERT_GT(expected.size(), 30u);

  TempDir dir;
  WriteJournalFile(text, dir.Join("site.journal"));
  // One file, opened once by its name and once through the directory that holds it.
  for (const JournalSource& source :
       {JournalSource{JournalSource::Kind::kFiles, {dir.Join("site.journal")}},
        JournalSource{JournalSource::Kind::kDirectory, {dir.Path()}}}) {
    std::vector<JournalEntry> read;
    std::string error;
    ASSERT_TRUE(ReadJournal(source, &read, &error)) << error;
    // Fatal on a mismatch, because the loop indexes both lists by the size of one.
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_EQ(read[i].message, expected[i].message) << i;
      EXPECT_EQ(read[i].systemdUnit, expected[i].systemdUnit) << i;
      EXPECT_EQ(read[i].unit, expected[i].unit) << i;
      EXPECT_EQ(read[i].pid, expected[i].pid) << i;
      EXPECT_EQ(read[i].realtimeUs, expected[i].realtimeUs) << i;
      EXPECT_EQ(read[i].messageId, expected[i].messageId) << i;
      EXPECT_EQ(read[i].jobType, expected[i].jobType) << i;
    }
  }
}

// A message longer than sd-journal's default limit of 64 KiB comes whole.
TEST(StatusJournal, LongMessagesWhole) {
  // 100000 bytes is well over 65536, so a message cut at the default would not compare equal.
  const std::string longText(100000, 'x');
  TempDir dir;
  WriteJournalFile(R"({"__REALTIME_TIMESTAMP": "1772431200123456", "_PID": "5", )"
                   R"("_SYSTEMD_UNIT": "rjlink.service", "MESSAGE": ")" +
                       longText + "\"}\n",
                   dir.Join("long.journal"));
  std::vector<JournalEntry> read;
  std::string error;
  ASSERT_TRUE(ReadJournal(JournalSource{JournalSource::Kind::kFiles, {dir.Join("long.journal")}},
                          &read, &error))
      << error;
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].message, longText);
}

TEST(StatusJournal, WhatCannotBeReadIsAnError) {
  TempDir dir;
  WriteFile(dir.Join("not.journal"), "plain text, no journal\n");
  struct Case {
    JournalSource source;
    const char* name;
  };
  // A file that is no journal, a file that does not exist, and a directory that does not exist.
  const Case cases[] = {
      {JournalSource{JournalSource::Kind::kFiles, {dir.Join("not.journal")}}, "not.journal"},
      {JournalSource{JournalSource::Kind::kFiles, {dir.Join("missing.journal")}},
       "missing.journal"},
      {JournalSource{JournalSource::Kind::kDirectory, {dir.Join("missing")}}, "missing"},
  };
  for (const Case& c : cases) {
    std::vector<JournalEntry> read;
    std::string error;
    EXPECT_FALSE(ReadJournal(c.source, &read, &error)) << c.name;
    // ReadJournal puts the path before the system's error text, so the name of what failed has to
    // appear in it.
    EXPECT_NE(error.find(c.name), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace rjlink::status
