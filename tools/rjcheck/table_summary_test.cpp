/*
 * Judges generated table replies and checks the sums made from the resulting frames, once for a
 * large reply and once for an empty one.
 */
#include "table_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "judge_test_support.h"

namespace rjcheck {
namespace {

using testing::Judge;

TEST(RjcheckTableSummaryTest, ThirtyThousandEmployeesHoldTheLineForMinutes) {
  constexpr int kEmployees = 30000;
  constexpr int kPermissions = 13;
  std::string body;
  for (int i = 0; i < kEmployees; ++i) body += std::to_string(i) + "|ABCDEF012345|0102|3|60\n";
  body += "-------\n";
  for (int i = 0; i < kPermissions; ++i) body += std::to_string(i) + "|0|450|1020|3\n";
  Verdict v = Judge(ReplyKind::kTables, body);
  // A reply that ends the service would make the counts below meaningless, so the test stops here.
  ASSERT_FALSE(v.endsService);
  TableSummary s = SumUpTables(v);
  EXPECT_EQ(s.employees, 30000u);
  EXPECT_EQ(s.permissions, 13u);
  EXPECT_EQ(s.frames, 30015u);  // with TablesBegin and TablesEnd
  // Each frame 3 + 16 bytes, each byte 11 bits at 2400 baud.
  EXPECT_EQ(s.bytes, 30015u * 19u);
  // The product is 2613.80625 s; the tolerance allows for floating-point rounding.
  EXPECT_NEAR(s.lineSeconds, 30015.0 * 19 * 11 / 2400, 1e-6);
  // 2613.8 s is 43 min 33.8 s, and the text shows the whole seconds reached, not the nearest.
  EXPECT_EQ(FormatTableSummary(s),
            "30000 employee records, 13 permission records: 30015 frames, 570285 bytes, about "
            "43 min 33 s on the line at 2400 baud, while the terminal's events wait");
}

TEST(RjcheckTableSummaryTest, EmptyTablesAreTwoFrames) {
  // A body of just the divider line has no records on either side, which leaves the frames that
  // begin and end the tables.
  TableSummary s = SumUpTables(Judge(ReplyKind::kTables, std::string(32, '-') + "\n"));
  EXPECT_EQ(s.employees, 0u);
  EXPECT_EQ(s.permissions, 0u);
  EXPECT_EQ(s.frames, 2u);
}

}  // namespace
}  // namespace rjcheck
