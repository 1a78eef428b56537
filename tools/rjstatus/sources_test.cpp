#include "sources.h"

#include <gtest/gtest.h>

#include "test_logs.h"

namespace rjlink::status {
namespace {

using namespace rjlink::status::testing;

// A console log is named after its instance, the directory it lies in.
TEST(StatusSources, ConsoleLogsAreNamedAfterTheirDirectory) {
  struct Case {
    const char* path;
    const char* name;
    const char* directory;
  };
  const Case cases[] = {
      {"/var/lib/rjlink/hall/rjlink.log", "hall", "/var/lib/rjlink/hall"},
      {"/var/lib/rjlink/rjlink.log", "rjlink", "/var/lib/rjlink"},
      {"/srv/saved/gate.log", "saved", "/srv/saved"},
      {"/rjlink.log", "rjlink.log", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsoleLogName(c.path), c.name) << c.path;
    EXPECT_EQ(DirectoryOf(c.path), c.directory) << c.path;
  }
}

// Three instances' rjlink.log are three rows with their own names; two logs
// of one directory, or a name taken, fall back to the path as given.
TEST(StatusSources, NamesStayApart) {
  Sources s;
  const std::string log = std::string(kBanner) + "2026-3-2 9:0:0 RJ posila udalost, index=1\n";
  AddJournalExport(Fixture("healthy.json"), Utc, &s);
  EXPECT_EQ(
      AddConsoleLog("hall", "/var/lib/rjlink/hall/rjlink.log", "/var/lib/rjlink/hall", log, &s),
      "hall");
  EXPECT_EQ(AddConsoleLog("gate", "gate/rjlink.log", "/var/lib/rjlink/gate", log, &s), "gate");
  EXPECT_EQ(AddConsoleLog("saved", "saved/a.log", "/srv/saved", log, &s), "saved");
  EXPECT_EQ(AddConsoleLog("saved", "saved/b.log", "/srv/saved", log, &s), "saved/b.log");
  EXPECT_EQ(AddConsoleLog("saved", "saved/b.log", "/srv/saved", log, &s), "saved/b.log #2");
  EXPECT_EQ(AddConsoleLog("rjlink@hall.service", "x.log", "/x", log, &s), "x.log");
  std::vector<std::string> names;
  for (const Instance& i : s.instances) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"rjlink@hall.service", "hall", "gate", "saved",
                                             "saved/b.log", "saved/b.log #2", "x.log"}));
  EXPECT_EQ(s.instances[0].directory, "/var/lib/rjlink/hall");
  EXPECT_EQ(s.instances[2].directory, "/var/lib/rjlink/gate");
  EXPECT_EQ(s.instances[1].lines.size(), 3u);
}

// Journal entries go to their unit, wherever they come from; lines that are
// no entry are counted.
TEST(StatusSources, JournalEntriesByUnit) {
  Sources s;
  AddJournalExport(Fixture("healthy.json") + Fixture("stopped.json") + Fixture("garbage.json"), Utc,
                   &s);
  ASSERT_EQ(s.instances.size(), 3u);
  EXPECT_EQ(s.instances[0].name, "rjlink@hall.service");
  EXPECT_EQ(s.instances[1].name, "rjlink@lobby.service");
  EXPECT_EQ(s.instances[2].name, "rjlink@lab.service");
  EXPECT_EQ(s.unreadableEntries, 5);
  // healthy.json's "Started" line of the service manager is not the unit's.
  EXPECT_EQ(s.instances[0].lines.size(), 32u);
  // stopped.json: four lines of the service, two stop messages.
  ASSERT_EQ(s.instances[1].lines.size(), 6u);
  EXPECT_TRUE(s.instances[1].lines[4].stop);
  EXPECT_TRUE(s.instances[1].lines[5].stop);
  // The same unit from a second source joins its instance.
  AddJournalExport(Fixture("stopped.json"), Utc, &s);
  EXPECT_EQ(s.instances.size(), 3u);
  EXPECT_EQ(s.instances[1].lines.size(), 12u);
}

}  // namespace
}  // namespace rjlink::status
