/*
 * Checks SlowReplyWarning for the three kinds of reply, on both sides of the threshold, and the
 * wording of durations around the points where the format changes.
 */
#include "reply_time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rjcheck {
namespace {

using ::testing::HasSubstr;

TEST(RjcheckReplyTimeTest, ASlowReplyNamesItsTimeAndWhatTheTerminalWaitsFor) {
  struct Row {
    ReplyKind kind;
    long long elapsedMs;
    long long thresholdMs;
    bool slow;
    std::string says;
  };
  // The rows with 5001 and 5000 ms pin the strict comparison: a reply at the threshold gives no
  // warning. Threshold 0 makes even 120 ms slow, and shows the time to a hundredth.
  for (const Row& r : std::vector<Row>{
           {ReplyKind::kTables, 25000, kDefaultSlowMs, true,
            "the reply took 25.0 s (more than 5.0 s): rjlink waits that long, and meanwhile the "
            "terminal's events wait"},
           {ReplyKind::kEvent, 12000, kDefaultSlowMs, true,
            "the terminal waits for the event's acknowledgment"},
           {ReplyKind::kChange, 5001, 5000, true, "events and table requests wait"},
           {ReplyKind::kChange, 5000, 5000, false, ""},
           {ReplyKind::kTables, 120, 0, true, "took 0.12 s"},
       }) {
    SCOPED_TRACE(std::string(ReplyKindName(r.kind)) + " " + std::to_string(r.elapsedMs));
    std::optional<Warning> w = SlowReplyWarning(r.kind, r.elapsedMs, r.thresholdMs);
    ASSERT_EQ(w.has_value(), r.slow);
    if (!w) continue;
    EXPECT_EQ(w->code, "slow");
    EXPECT_EQ(w->line, 0);
    EXPECT_THAT(w->message, HasSubstr(r.says));
  }
}

// 999 ms is the last value shown to a hundredth and 1000 the first to a tenth; 2614000 ms is 2614
// s, or 43 * 60 + 34.
TEST(RjcheckReplyTimeTest, DurationsForPeople) {
  EXPECT_EQ(FormatDuration(0), "0.00 s");
  EXPECT_EQ(FormatDuration(999), "1.00 s");
  EXPECT_EQ(FormatDuration(1000), "1.0 s");
  EXPECT_EQ(FormatDuration(36000), "36.0 s");
  EXPECT_EQ(FormatDuration(2614000), "43 min 34 s");
}

}  // namespace
}  // namespace rjcheck
