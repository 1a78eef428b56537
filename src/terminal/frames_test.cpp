#include "terminal/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::FakeLine;
using testing::FakePort;
using testing::MakeFrame;
using testing::TerminalFrame;

std::string Bytes(const FrameBuffer& frame) {
  return std::string(frame.bytes.begin(), frame.bytes.end());
}

TEST(SendFrameTest, WritesPreambleAndSixteenBytes) {
  const FrameBuffer frames[] = {
      FrameBuffer{},
      MakeFrame({11, 7, 5, 9, 10, 3, 24, 7, 0, 0x5A, 0xF0, 0xA5, 0xFF, 0x80, 1, 16}),
  };
  for (const auto& frame : frames) {
    FakePort port;
    SendFrame(port, frame);
    EXPECT_EQ(port.line.written, std::string("\xF0\xF0\xA5", 3) + Bytes(frame));
    EXPECT_EQ(port.line.drains, 0);
    EXPECT_EQ(port.line.waits, 0) << "nothing but writes when the driver takes every byte";
  }
}

const FrameBuffer kGood =
    MakeFrame({2, 0x12, 0x34, 5, 6, 0x5A, 7, 8, 9, 10, 3, 24, 1, 0xF0, 0, 0xFF});
const FrameBuffer kOther = MakeFrame({1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
const FrameBuffer kSentinel = MakeFrame({4, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33});
const std::string kGoodWire = TerminalFrame(kGood);
const std::string kOtherWire = TerminalFrame(kOther);
const std::string kSentinelWire = TerminalFrame(kSentinel);

using Arrivals = std::vector<std::pair<long long, std::string>>;

// `bytes` as the terminal sends them at 2400 baud 8N2: one every 4.6 ms from
// `startMs` on.
Arrivals AtLineSpeed(long long startMs, const std::string& bytes) {
  Arrivals out;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    out.push_back({startMs + static_cast<long long>(i * 46 / 10), bytes.substr(i, 1)});
  return out;
}

Arrivals Join(std::initializer_list<Arrivals> parts) {
  Arrivals out;
  for (const Arrivals& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The frames the service takes from `arrivals` in passes as the main loop
// runs them (the pass's input test, the frame intake, the 200 ms sleep),
// until line time `untilMs`. With `busyMs`, the service first waits that
// long for something else (a server, say), watching the line.
std::vector<std::string> TakeFrames(FakePort& port, const Arrivals& arrivals,
                                    long long untilMs = 5000, int busyMs = 0) {
  for (const auto& [atMs, bytes] : arrivals) port.QueueInputAt(atMs, bytes);
  if (busyMs > 0) port.Pause(busyMs);
  std::vector<std::string> taken;
  while (port.line.nowMs < untilMs) {
    FrameBuffer frame = MakeFrame({0xEE, 0xEE, 0xEE});
    if (port.WaitReadable(20) && ReceiveFrame(port, frame)) taken.push_back(Bytes(frame));
    port.Pause(200);
  }
  return taken;
}

// Everything in one read: the bytes count as back to back, and the first 'Z'
// is the marker.
TEST(ReceiveFrameTest, PicksTheFrameOutOfOneRead) {
  const struct {
    const char* name;
    std::string read;
    std::string expected;
  } cases[] = {
      {"a clean frame", kGoodWire, Bytes(kGood)},
      {"stray bytes around the frame", "\x01\x02" + kGoodWire + "\x03\x04", Bytes(kGood)},
      {"two frames in one read give the first", kGoodWire + kOtherWire, Bytes(kGood)},
      {"a stray Z directly ahead is taken as the marker", "Zq" + kGoodWire,
       "qZ" + Bytes(kGood).substr(0, 14)},
      {"noise without Z ahead of the frame", "no marker" + kGoodWire, Bytes(kGood)},
      // Read together, a fragment and the next frame cannot be told apart.
      {"a fragment read together with the next frame", std::string("Z\x02\x01\x07\x03") + kGoodWire,
       std::string("\x02\x01\x07\x03") + kGoodWire.substr(0, 12)},
  };
  for (const auto& c : cases) {
    FakePort port;
    port.QueueInput(c.read);
    FrameBuffer frame = MakeFrame({0xEE, 0xEE, 0xEE});
    ASSERT_TRUE(port.WaitReadable(20)) << c.name;
    EXPECT_TRUE(ReceiveFrame(port, frame)) << c.name;
    EXPECT_EQ(Bytes(frame), c.expected) << c.name;
    EXPECT_TRUE(port.Input().Empty()) << c.name << ": the rest of the read goes with the frame";
    EXPECT_TRUE(port.line.written.empty()) << c.name;
  }
}

// A frame is a 'Z' and sixteen bytes with no silence longer than kFrameGapMs
// between consecutive bytes. Every script ends in the sentinel frame long
// after the rest, so that a frame wrongly dropped shows as a missing entry,
// and one wrongly spliced as a wrong one.
TEST(ReceiveFrameTest, TheGapRuleOnArrivalTimes) {
  const std::string fragment("Z\x02\x01\x07\x03", 5);  // seen at a site: a cut EventReport
  Arrivals usbBursts = {{0, kGoodWire.substr(0, 2)}};
  for (std::size_t i = 0; i < 5; ++i)
    usbBursts.push_back({static_cast<long long>(16 * (i + 1)), kGoodWire.substr(2 + 3 * i, 3)});
  Arrivals trickle;
  for (std::size_t i = 0; i < kGoodWire.size(); ++i)
    trickle.push_back({static_cast<long long>(i) * 100, kGoodWire.substr(i, 1)});
  const struct {
    const char* name;
    Arrivals arrivals;
    std::vector<std::string> taken;
  } cases[] = {
      {"at line speed", AtLineSpeed(0, kGoodWire), {Bytes(kGood)}},
      {"in USB bursts 16 ms apart", usbBursts, {Bytes(kGood)}},
      {"a silence of 60 ms inside",
       {{0, kGoodWire.substr(0, 3)}, {60, kGoodWire.substr(3)}},
       {Bytes(kGood)}},
      {"a silence of 110 ms inside",
       {{0, kGoodWire.substr(0, 1)}, {110, kGoodWire.substr(1)}},
       {Bytes(kGood)}},
      {"a silence of exactly the bound inside",
       {{0, kGoodWire.substr(0, 6)}, {kFrameGapMs, kGoodWire.substr(6)}},
       {Bytes(kGood)}},
      {"one byte every 100 ms", trickle, {Bytes(kGood)}},
      {"a silence just past the bound: the fragment is dropped, the tail is noise",
       {{0, kOtherWire.substr(0, 6)}, {kFrameGapMs + 1, kOtherWire.substr(6)}},
       {}},
      {"a fragment, 150 ms of silence, a frame: never joined",
       Join({AtLineSpeed(0, fragment), AtLineSpeed(23 + 150, kGoodWire)}),
       {Bytes(kGood)}},
      {"a fragment, 125 ms of silence, a frame: never joined",
       Join({AtLineSpeed(0, fragment), AtLineSpeed(23 + 125, kGoodWire)}),
       {Bytes(kGood)}},
      {"noise, a silence, a frame", {{0, "\x13\x37"}, {300, kGoodWire}}, {Bytes(kGood)}},
      {"a stray Z, a silence, a frame", {{0, "Z"}, {130, kGoodWire}}, {Bytes(kGood)}},
  };
  for (const auto& c : cases) {
    FakePort port;
    Arrivals arrivals = c.arrivals;
    arrivals.push_back({3000, kSentinelWire});
    std::vector<std::string> expected = c.taken;
    expected.push_back(Bytes(kSentinel));
    EXPECT_EQ(TakeFrames(port, arrivals), expected) << c.name;
  }
}

// Where the cut frame and the whole one arrive does not matter: in the pass's
// input wait, in the sleep, or spread over both.
TEST(ReceiveFrameTest, ACutFrameIsNeverSplicedWhateverTheService) {
  const std::string fragment("Z\x02\x01\x07\x03", 5);
  for (long long startMs : {0LL, 10LL, 25LL, 45LL, 100LL, 190LL, 230LL, 239LL}) {
    for (long long silenceMs : {kFrameGapMs + 5LL, 160LL, 400LL}) {
      FakePort port;
      Arrivals arrivals =
          Join({AtLineSpeed(startMs, fragment), AtLineSpeed(startMs + 23 + silenceMs, kGoodWire)});
      EXPECT_EQ(TakeFrames(port, arrivals), std::vector<std::string>{Bytes(kGood)})
          << "start " << startMs << " silence " << silenceMs;
    }
  }
}

// What follows a frame is discarded by the clock: what was read up to 200 ms
// after the frame's first byte, as long as no silence longer than the bound
// came between; what comes later is the next pass's.
TEST(ReceiveFrameTest, WhatFollowsAFrameIsDiscardedByTheClock) {
  const long long goodEnd = 16 * 46 / 10;  // the frame's last byte, at line speed
  const struct {
    const char* name;
    Arrivals after;
    std::vector<std::string> taken;  // after the good frame
  } cases[] = {
      {"a frame right behind", AtLineSpeed(goodEnd + 5, kOtherWire), {}},
      // 30 ms apart: the second ends at 186 ms, the third starts at 216 ms.
      {"frames 30 ms apart: the one after the read point is kept",
       Join({AtLineSpeed(goodEnd + 30, kOtherWire), AtLineSpeed(216, kSentinelWire)}),
       {Bytes(kSentinel)}},
      {"a frame after a silence longer than the bound is kept",
       AtLineSpeed(goodEnd + kFrameGapMs + 5, kOtherWire),
       {Bytes(kOther)}},
  };
  // Whether the frames come while the pass reads them or all while the
  // service waits for the server, the same are taken.
  for (int busyMs : {0, 600}) {
    for (const auto& c : cases) {
      FakePort port;
      std::vector<std::string> expected = {Bytes(kGood)};
      expected.insert(expected.end(), c.taken.begin(), c.taken.end());
      EXPECT_EQ(TakeFrames(port, Join({AtLineSpeed(0, kGoodWire), c.after}), 2000, busyMs),
                expected)
          << c.name << (busyMs > 0 ? ", all of it during an exchange" : "");
    }
  }
}

// A frame that arrives once the service has written to the terminal again is
// the terminal's answer to that output (the next event, once the last one is
// acknowledged): kept, however soon it comes.
TEST(ReceiveFrameTest, WhatAnswersTheServicesOutputIsKept) {
  for (bool answered : {false, true}) {
    FakePort port;
    for (const auto& [atMs, bytes] :
         Join({AtLineSpeed(0, kGoodWire), AtLineSpeed(100, kOtherWire)}))
      port.QueueInputAt(atMs, bytes);
    FrameBuffer frame;
    ASSERT_TRUE(port.WaitReadable(20));
    ASSERT_TRUE(ReceiveFrame(port, frame));
    if (answered) SendFrame(port, MakeFrame({kEventAck}));
    std::vector<std::string> expected;
    if (answered) expected.push_back(Bytes(kOther));
    EXPECT_EQ(TakeFrames(port, {}, 2000), expected) << (answered ? "answered" : "not answered");
  }
}

// A steady trickle of noise behind a frame never holds the frame back.
TEST(ReceiveFrameTest, NoiseBehindAFrameDoesNotDelayIt) {
  FakePort port;
  for (const auto& [atMs, bytes] : AtLineSpeed(0, kGoodWire)) port.QueueInputAt(atMs, bytes);
  for (long long t = 16 * 46 / 10 + 45; t < 10000; t += 45) port.QueueInputAt(t, "\x11");
  FrameBuffer frame;
  ASSERT_TRUE(port.WaitReadable(20));
  ASSERT_TRUE(ReceiveFrame(port, frame));
  EXPECT_EQ(Bytes(frame), Bytes(kGood));
  EXPECT_LE(port.NowMs(), kFrameReadPointMs) << "the frame was taken after the read point";
}

// A burst that holds no whole frame ends the intake with no frame: the pass
// goes on.
TEST(ReceiveFrameTest, TheFrameWaitGivesWay) {
  Arrivals noise;
  for (long long t = 0; t < 100000; t += 45) noise.push_back({t, "\x11"});
  const struct {
    const char* name;
    Arrivals arrivals;
    long long returnsByMs;  // line time by which the intake gives up
  } cases[] = {
      {"a lone noise byte", {{0, "\x11"}}, kFrameGapMs + 1},
      {"a fragment and then nothing", {{0, "Z\x02\x01"}}, kFrameGapMs + 1},
      {"noise that never stops", noise, kFrameWindowMs},
  };
  for (const auto& c : cases) {
    FakePort port;
    for (const auto& [atMs, bytes] : c.arrivals) port.QueueInputAt(atMs, bytes);
    FrameBuffer frame = MakeFrame({0xEE});
    ASSERT_TRUE(port.WaitReadable(20)) << c.name;
    EXPECT_FALSE(ReceiveFrame(port, frame)) << c.name;
    EXPECT_LE(port.NowMs(), c.returnsByMs) << c.name;
    EXPECT_EQ(frame[1], 0xEE) << c.name << ": the buffer changed";
  }
}

// Bytes read after a stretch in which the port did not watch the line (the
// service busy elsewhere) may have come at any time in it: they are never
// joined with what came before it.
TEST(ReceiveFrameTest, AnUnwatchedStretchJoinsNothingAcrossIt) {
  const std::string fragment("Z\x02\x01\x07\x03", 5);
  {
    // The fragment read at once, the frame during the stretch.
    FakePort port;
    port.QueueInputAt(0, fragment);
    ASSERT_TRUE(port.WaitReadable(20));
    port.QueueInputAt(150, kGoodWire);
    port.line.Advance(300);  // busy: nobody reads the line
    EXPECT_EQ(TakeFrames(port, {}, 1000), std::vector<std::string>{Bytes(kGood)});
  }
  {
    // The fragment during the stretch, the frame right after it.
    FakePort port;
    port.QueueInputAt(10, fragment);
    port.line.Advance(300);
    port.QueueInputAt(310, kGoodWire);
    EXPECT_EQ(TakeFrames(port, {}, 1000), std::vector<std::string>{Bytes(kGood)});
  }
}

// When the intake is full, what comes is dropped and counted, and nothing is
// joined across the loss.
TEST(ReceiveFrameTest, AFullIntakeKeepsTheOldestAndJoinsNothingAcrossTheLoss) {
  FakePort port;
  // A frame's first bytes fill the intake to the last byte; its tail is lost.
  const std::string head = std::string(kIntakeCapacity - 6, '\x11') + kOtherWire.substr(0, 6);
  port.QueueInputAt(0, head + kOtherWire.substr(6));
  port.QueueInputAt(10, kGoodWire);
  port.line.Advance(50);  // all of it waits in the driver
  FrameBuffer frame = MakeFrame({0xEE});
  ASSERT_TRUE(port.WaitReadable(20));
  EXPECT_EQ(port.Input().LostBytes(), 11u + kGoodWire.size());
  const long long before = port.NowMs();
  EXPECT_FALSE(ReceiveFrame(port, frame)) << "a frame was made across the lost bytes";
  EXPECT_EQ(port.NowMs(), before) << "a burst cut by a loss is over at once";
  // Later bytes are taken again.
  port.QueueInputAt(port.NowMs() + 500, kGoodWire);
  EXPECT_EQ(TakeFrames(port, {}, port.NowMs() + 1000), std::vector<std::string>{Bytes(kGood)});
}

TEST(ReceiveFrameTest, PortErrorsEndTheIntake) {
  for (FakeLine::Op op : {FakeLine::Op::kWait, FakeLine::Op::kRead}) {
    FakePort port;
    port.QueueInputAt(0, kGoodWire.substr(0, 5));
    port.QueueInputAt(30, kGoodWire.substr(5));
    ASSERT_TRUE(port.WaitReadable(20));
    port.line.FailNext(op, 5);
    FrameBuffer frame;
    try {
      ReceiveFrame(port, frame);
      ADD_FAILURE() << "no error for op " << static_cast<int>(op);
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.Kind(), ErrorKind::kSynaSerError);
      EXPECT_STREQ(e.what(), "Communication error 5: SynaSer error: 5");
    }
  }
}

}  // namespace
}  // namespace rjlink
