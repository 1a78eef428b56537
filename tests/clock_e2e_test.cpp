// The terminal's clock across a real daylight-saving change, black-box: the
// real binary under Debian's libfaketime, in the time zone Europe/Prague,
// started three seconds before the change of March (02:00 CET becomes 03:00
// CEST) or of October (03:00 CEST becomes 02:00 CET), with its clocks running
// at their real pace from there. The terminal's end sees the ClockSet of the
// start-up, then, within a pass or two of the change, a second ClockSet whose
// clock bytes carry the new local time, and the log says why.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "pty_pair.h"
#include "service_runner.h"
#include "terminal/frames.h"
#include "test_support.h"

namespace rjlink::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartWaitMs = 3000;
// The change comes three seconds after the start; a pass or two later the
// clock is set again. This bounds only a failure.
constexpr int kChangeWaitMs = 10000;
const std::string kWhyLine = "Hodiny RJ nastaveny znovu: zmena posunu od UTC (letni/zimni cas)\n";
const std::string kAgainLine = "Hodiny RJ nastaveny znovu: ";

// Bytes 2-9 of a ClockSet: hour, minute, second, day, month, year - 2000,
// weekday (Monday 1 ... Sunday 7), 0.
std::vector<int> ClockBytes(const FrameBuffer& frame) {
  return {frame.bytes.begin() + 1, frame.bytes.begin() + 9};
}

struct ChangeCase {
  const char* name;
  const char* startEpoch;   // three seconds before the change, in seconds since the epoch (UTC)
  std::vector<int> before;  // the start-up ClockSet's bytes 2-8 but the seconds (-1)
  std::vector<int> after;   // the second ClockSet's, likewise
};

// The clock bytes with the seconds (byte 4) left open: a pass may fall on either side of one.
std::vector<int> WithoutSeconds(std::vector<int> bytes) {
  bytes[2] = -1;
  return bytes;
}

TEST(ClockE2eTest, ADaylightSavingChangeSetsTheTerminalsClockAgain) {
  const std::string library = FaketimeLibrary();
  if (library.empty()) GTEST_SKIP() << "libfaketime is not installed (package faketime)";
  const ChangeCase cases[] = {
      // 2027-03-28 00:59:57 UTC = 01:59:57 CET; at 01:00 UTC it is 03:00 CEST.
      {"spring forward", "1806195597", {1, 59, -1, 28, 3, 27, 7, 0}, {3, 0, -1, 28, 3, 27, 7, 0}},
      // 2027-10-31 00:59:57 UTC = 02:59:57 CEST; at 01:00 UTC it is 02:00 CET.
      {"fall back", "1824944397", {2, 59, -1, 31, 10, 27, 7, 0}, {2, 0, -1, 31, 10, 27, 7, 0}},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    LinkedPty line;
    ServiceRunner runner;
    runner.WriteWorkFile("terminal.cfg", SettingsFile(line.PortNumber()));
    FrameReader frames(line.Master());
    RunOptions options;
    options.preload = {library};
    // "%s": the start as seconds since the epoch, so the hour before the
    // October change (which a local time names twice) is not ambiguous.
    options.env = {"TZ=Europe/Prague", std::string("FAKETIME=@") + c.startEpoch, "FAKETIME_FMT=%s",
                   "FAKETIME_NO_CACHE=1"};
    ASSERT_EQ(runner.Start(options), "");

    std::optional<FrameBuffer> first = frames.Next(kStartWaitMs);
    ASSERT_TRUE(first) << runner.StderrText();
    EXPECT_EQ((*first)[1], kClockSet);
    EXPECT_EQ(WithoutSeconds(ClockBytes(*first)), c.before);

    std::optional<FrameBuffer> again;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kChangeWaitMs);
    while (!again && Clock::now() < deadline) {
      runner.Pump(0);
      again = frames.Next(200);
    }
    ASSERT_TRUE(again) << "no second frame; log:\n" << runner.StdoutText();
    EXPECT_EQ((*again)[1], kClockSet);
    EXPECT_EQ(WithoutSeconds(ClockBytes(*again)), c.after);
    EXPECT_TRUE(runner.WaitForStdout(kWhyLine, kStartWaitMs)) << runner.StdoutText();
    // Only once, and for that reason only: the two clocks ran together.
    const std::string& log = runner.StdoutText();
    EXPECT_EQ(log.find(kAgainLine), log.rfind(kAgainLine)) << log;
    EXPECT_EQ(runner.StopQuietService(kStartWaitMs), "");
  }
}

}  // namespace
}  // namespace rjlink::testing
