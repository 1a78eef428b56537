/*
 * Feeds ExitStatus lists that mix clean, faulty and unreachable verdicts with a whole-run warning
 * and compares the status of each mix; the verdicts are asserted clean or not beforehand, so a
 * failing row points at the ranking.
 */
#include "exit_status.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "judge_test_support.h"

namespace rjcheck {
namespace {

using testing::Judge;

TEST(RjcheckExitStatusTest, UnreachableOutranksFaultsAndFaultsOutrankClean) {
  const Verdict clean = Judge(ReplyKind::kTables, "1|ABCDEF012345|0102|3|2400\n-------\n");
  ASSERT_TRUE(Clean(clean));
  const Verdict fatal = Judge(ReplyKind::kTables, "1|ABCDEF012345|0102|3|2400 \n" + testing::kPad);
  ASSERT_FALSE(Clean(fatal));
  // No server: the (empty) change reply is ignored as well.
  Verdict unreachable = Judge(ReplyKind::kChange, "");
  // Filled in by hand, since ExitStatus only asks whether this text is empty.
  unreachable.unreachable = "http://127.0.0.1:9/qzsync.php?prikaz=4: Couldn't connect";
  ASSERT_FALSE(Clean(unreachable));
  const Warning port{0, "port-missing", "serial line COM99 = /dev/ttyS98 does not exist"};

  struct Row {
    const char* name;
    std::vector<Verdict> verdicts;
    std::vector<Warning> general;
    int status;
  };
  // The last row puts the faulty verdict before the unreachable one and adds a general warning: 3
  // has to win over both.
  for (const Row& r : std::vector<Row>{
           {"clean", {clean, clean}, {}, kExitClean},
           {"a fatal reply", {clean, fatal}, {}, kExitFaults},
           {"a port rjlink cannot open", {clean, clean}, {port}, kExitFaults},
           {"unreachable, its reply ignored", {unreachable}, {}, kExitUnreachable},
           {"unreachable after a fatal reply", {fatal, unreachable}, {port}, kExitUnreachable},
       }) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(ExitStatus(r.verdicts, r.general), r.status);
  }
}

}  // namespace
}  // namespace rjcheck
