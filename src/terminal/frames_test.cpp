#include "terminal/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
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
// `stale` is the frame the passes must not answer again.
std::vector<std::string> TakeFrames(FakePort& port, const Arrivals& arrivals,
                                    long long untilMs = 5000, int busyMs = 0,
                                    const StaleFrame& stale = {}) {
  for (const auto& [atMs, bytes] : arrivals) port.QueueInputAt(atMs, bytes);
  if (busyMs > 0) port.Pause(busyMs);
  std::vector<std::string> taken;
  while (port.line.nowMs < untilMs) {
    FrameBuffer frame = MakeFrame({0xEE, 0xEE, 0xEE});
    if (port.WaitReadable(20) && ReceiveFrame(port, frame, stale)) taken.push_back(Bytes(frame));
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

// What follows a frame in its burst is dropped with it, whatever it holds;
// the next frame is taken once a silence longer than the bound ends the burst.
TEST(ReceiveFrameTest, WhatFollowsAFrameIsDroppedUntilASilence) {
  const long long goodEnd = 16 * 46 / 10;  // the frame's last byte, at line speed
  const struct {
    const char* name;
    Arrivals after;
    std::vector<std::string> taken;  // after the good frame
  } cases[] = {
      {"a frame right behind", AtLineSpeed(goodEnd + 5, kOtherWire), {}},
      {"frames 30 ms apart, the last one past 200 ms",
       Join({AtLineSpeed(goodEnd + 30, kOtherWire), AtLineSpeed(216, kSentinelWire)}),
       {}},
      {"a frame behind a silence of exactly the bound",
       AtLineSpeed(goodEnd + kFrameGapMs, kOtherWire),
       {}},
      {"a frame after a silence just past the bound is kept",
       AtLineSpeed(goodEnd + kFrameGapMs + 1, kOtherWire),
       {Bytes(kOther)}},
      {"a frame after a silence behind the dropped ones is kept",
       Join({AtLineSpeed(goodEnd + 5, kOtherWire),
             AtLineSpeed(goodEnd + 5 + 78 + 125, kSentinelWire)}),
       {Bytes(kSentinel)}},
  };
  // When all of it came while the service waited for the server, what is
  // held behind the frame goes with it, whole frames after a silence too.
  for (int busyMs : {0, 600}) {
    for (const auto& c : cases) {
      FakePort port;
      std::vector<std::string> expected = {Bytes(kGood)};
      if (busyMs == 0) expected.insert(expected.end(), c.taken.begin(), c.taken.end());
      EXPECT_EQ(TakeFrames(port, Join({AtLineSpeed(0, kGoodWire), c.after}), 2000, busyMs),
                expected)
          << c.name << (busyMs > 0 ? ", all of it during an exchange" : "");
    }
  }
}

// The service handled kGood in an exchange whose output had drained at
// kAnsweredMs, watching the line meanwhile. The terminal's repeats of it
// that began before then are never answered again, and the frames behind
// them are taken as if they had never come; a repeat that began after it is
// the terminal's (the acknowledgment was lost) and is taken.
TEST(ReceiveFrameTest, ARepeatSentBeforeTheAnswerIsDropped) {
  constexpr long long kAnsweredMs = 3000;
  constexpr long long kFrameMs = 78;  // 'Z' and sixteen bytes at line speed
  const StaleFrame stale{kGood, kAnsweredMs};
  const struct {
    const char* name;
    Arrivals line;
    long long unwatchedFromMs;  // the port stops watching here for 60 ms (0: never)
    std::vector<std::string> taken;
  } cases[] = {
      {"repeats in the exchange, the next event 130 ms after the answer",
       Join({AtLineSpeed(1000, kGoodWire), AtLineSpeed(2000, kGoodWire),
             AtLineSpeed(kAnsweredMs + 130, kOtherWire)}),
       0,
       {Bytes(kOther)}},
      {"a repeat that began 1 ms before the answer left",
       AtLineSpeed(kAnsweredMs - 1, kGoodWire),
       0,
       {}},
      {"a repeat that began after the answer left",
       AtLineSpeed(kAnsweredMs + 1, kGoodWire),
       0,
       {Bytes(kGood)}},
      {"a repeat read after a stretch that spans the answer: in doubt, stale",
       AtLineSpeed(kAnsweredMs + 5, kGoodWire),
       kAnsweredMs - 50,
       {}},
      {"another frame from the exchange", AtLineSpeed(2000, kOtherWire), 0, {Bytes(kOther)}},
      {"a frame in the burst of a stale repeat goes with it",
       Join({AtLineSpeed(2000, kGoodWire), AtLineSpeed(2000 + kFrameMs + 30, kOtherWire)}),
       0,
       {}},
      {"a frame after a silence behind a stale repeat",
       Join({AtLineSpeed(2000, kGoodWire),
             AtLineSpeed(2000 + kFrameMs + kFrameGapMs + 5, kOtherWire)}),
       0,
       {Bytes(kOther)}},
  };
  for (const auto& c : cases) {
    FakePort port;
    for (const auto& [atMs, bytes] : c.line) port.QueueInputAt(atMs, bytes);
    if (c.unwatchedFromMs > 0) {
      port.Pause(static_cast<int>(c.unwatchedFromMs - port.NowMs()));
      port.line.Advance(60);  // busy: nobody reads the line
    }
    if (kAnsweredMs > port.NowMs()) port.Pause(static_cast<int>(kAnsweredMs - port.NowMs()));
    EXPECT_EQ(TakeFrames(port, {}, 6000, 0, stale), c.taken) << c.name;
  }
}

// Frames whose data hold the marker and the command bytes, the way a
// terminal with a backlog sends them: back to back.
const FrameBuffer kMarkerInIndex =  // event 346: its index bytes hold 'Z'
    MakeFrame({2, 1, 0x5A, 2, 0, 2, 7, 5, 0, 1, 2, 0x19, 0, 0, 0, 0});
const FrameBuffer kMarkerEverywhere =
    MakeFrame({2, 0x5A, 0x5A, 2, 0x5A, 1, 4, 0x5A, 2, 0x5A, 1, 0x5A, 1, 0x5A, 4, 0x5A});
const FrameBuffer kChip = MakeFrame({4, 1, 2, 3, 4, 5, 0xAB, 0, 1, 0, 2, 0, 3});
const FrameBuffer kPlainEvent = MakeFrame({2, 0, 7, 3, 0, 2, 7, 5, 0, 1, 2, 0x19});  // no 0x5A

// The terminal sends `line` from line time 0; the service takes the first
// frame, waits for the server (watching the line) until `writeAtMs`, writes
// its answer (an acknowledgment, a notice), and its passes run on.
struct AnswerCase {
  const char* name;
  Arrivals line;
  long long writeAtMs;
  std::vector<std::string> taken;  // after the first frame
};

std::vector<std::string> TakeAfterOutput(const AnswerCase& c) {
  FakePort port;
  for (const auto& [atMs, bytes] : c.line) port.QueueInputAt(atMs, bytes);
  FrameBuffer first;
  EXPECT_TRUE(port.WaitReadable(20)) << c.name;
  EXPECT_TRUE(ReceiveFrame(port, first)) << c.name;
  EXPECT_LE(port.NowMs(), c.writeAtMs) << c.name << ": the first frame came too late";
  if (c.writeAtMs > port.NowMs()) port.Pause(static_cast<int>(c.writeAtMs - port.NowMs()));
  SendFrame(port, MakeFrame({kEventAck}));
  return TakeFrames(port, {}, 6000);
}

// Nothing the service writes ends the drop of a burst still arriving: the
// rest of a frame in flight is never read as a frame of its own, whatever
// its data hold. The terminal's answer is taken when nothing came between the
// frame and the output, or when it comes after a silence; when it continues
// a burst it is dropped, and the terminal's repeat brings it through.
TEST(ReceiveFrameTest, OutputNeverEndsTheDropAndTheAnswerGetsThrough) {
  const std::string a = TerminalFrame(kPlainEvent);
  const std::string b = TerminalFrame(kMarkerInIndex);
  const std::string c = TerminalFrame(kMarkerEverywhere);
  const std::string n = TerminalFrame(kOther);
  const long long aEnd = 16 * 46 / 10;
  const long long ackEnd = 19 * 11 * 1000 / 2400;  // our frame on the line
  const AnswerCase cases[] = {
      // B's 'Z' has come, its index bytes (5A 02) are still to come.
      {"A-B-C back to back, the acknowledgment mid-B", AtLineSpeed(0, a + b + c), aEnd + 7, {}},
      // Nothing came between A and the output: B, right behind A, is the
      // first thing the terminal sent after A, and whole.
      {"A-B-C back to back, the acknowledgment before B's first byte",
       AtLineSpeed(0, a + b + c),
       aEnd,
       {Bytes(kMarkerInIndex)}},
      {"A-B-C, then B and C repeated 2 s later",
       Join({AtLineSpeed(0, a + b + c), AtLineSpeed(2000, b + c)}),
       100,
       {Bytes(kMarkerInIndex)}},
      {"a chip report and two events, a notice mid-B",
       AtLineSpeed(0, TerminalFrame(kChip) + b + c),
       aEnd + 30,
       {}},
      {"the next event 80 ms after the acknowledgment",
       Join({AtLineSpeed(0, a), AtLineSpeed(aEnd + 10 + ackEnd + 80, n)}),
       aEnd + 10,
       {Bytes(kOther)}},
      {"the next event at once after the acknowledgment",
       Join({AtLineSpeed(0, a), AtLineSpeed(aEnd + 10 + ackEnd, n)}),
       aEnd + 10,
       {Bytes(kOther)}},
      // A frame holding a 'Z' may have been read from noise ahead of the real
      // one, and then end inside it: no way for the answer; its repeat.
      {"the next event at once after a frame holding a 0x5A: dropped, then repeated",
       Join({AtLineSpeed(0, b), AtLineSpeed(aEnd + 10 + ackEnd, n), AtLineSpeed(2000, n)}),
       aEnd + 10,
       {Bytes(kOther)}},
      {"A-B back to back, the next event 100 ms after the acknowledgment, past B's burst",
       Join({AtLineSpeed(0, a + b), AtLineSpeed(100 + ackEnd + 100, n)}),
       100,
       {Bytes(kOther)}},
      {"A-B back to back, the next event 40 ms after the acknowledgment: dropped",
       Join({AtLineSpeed(0, a + b), AtLineSpeed(100 + ackEnd + 40, n)}),
       100,
       {}},
      {"... and the terminal's repeats bring B and the event through",
       Join({AtLineSpeed(0, a + b), AtLineSpeed(100 + ackEnd + 40, n), AtLineSpeed(2000, b),
             AtLineSpeed(2400, n)}),
       100,
       {Bytes(kMarkerInIndex), Bytes(kOther)}},
      {"the tail of a frame past 200 ms holds a Z",
       Join({AtLineSpeed(0, a), AtLineSpeed(aEnd + 60, b.substr(0, 2)),
             AtLineSpeed(aEnd + 60 + 5 + 60, b.substr(2) + c)}),
       600,
       {}},
  };
  for (const AnswerCase& c : cases) EXPECT_EQ(TakeAfterOutput(c), c.taken) << c.name;
}

// `wire` at line speed from line time 0, with `silenceMs` of silence (between
// the two bytes' arrivals) before its byte `cutAt`.
void ArriveWithSilence(FakePort& port, const std::string& wire, std::size_t cutAt,
                       long long silenceMs) {
  long long t = 0;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (i > 0) t += i == cutAt ? silenceMs : 5;
    port.QueueInputAt(t, wire.substr(i, 1));
  }
}
// A frame with a silence of 10 to 120 ms inside, wherever the silence falls,
// is taken by the intake of the pass it began in: the intake waits for its
// rest. One past the bound, the pass gives up on the fragment.
TEST(ReceiveFrameTest, AFrameWithASilenceInsideIsTakenInTheSamePass) {
  for (long long silenceMs : {10LL, 60LL, 100LL, 119LL, 120LL, 121LL}) {
    for (std::size_t cutAt : {1u, 2u, 9u, 16u}) {
      FakePort port;
      ArriveWithSilence(port, kGoodWire, cutAt, silenceMs);
      FrameBuffer frame = MakeFrame({0xEE});
      ASSERT_TRUE(port.WaitReadable(20));
      const bool taken = ReceiveFrame(port, frame);
      const bool expected = silenceMs <= kFrameGapMs;
      EXPECT_EQ(taken, expected) << "silence " << silenceMs << " ms before byte " << cutAt;
      if (expected) {
        EXPECT_EQ(Bytes(frame), Bytes(kGood)) << "silence " << silenceMs;
      }
    }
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
  EXPECT_LE(port.NowMs(), 16 * 46 / 10) << "the frame was not taken as soon as it was whole";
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

// Noise that goes on past the frame window is given up on: what continues it,
// a frame right behind it included, is dropped with it, as a frame whose
// beginning went unseen; the next frame after a silence is taken.
TEST(ReceiveFrameTest, WhatContinuesNoiseGivenUpOnIsDropped) {
  Arrivals noise;
  for (long long t = 0; t < 250; t += 45) noise.push_back({t, "\x11"});
  FakePort port;
  EXPECT_EQ(TakeFrames(port, Join({noise, AtLineSpeed(250, kGoodWire), {{3000, kSentinelWire}}})),
            std::vector<std::string>{Bytes(kSentinel)});
}

// Bytes read after a stretch in which the port did not watch the line (the
// service busy elsewhere) may have come at any moment of it: read together
// after more than the bound, a silence may hide inside them; and what cannot
// be told apart from the bytes before them may continue them. Neither yields
// a frame; a frame after a sure silence does.
TEST(ReceiveFrameTest, AnUnwatchedStretchYieldsNoFrameItCannotVouchFor) {
  const std::string b = TerminalFrame(kMarkerInIndex);
  const std::string c = TerminalFrame(kMarkerEverywhere);
  const struct {
    const char* name;
    Arrivals readAtOnce;  // read as they come, before the stretch
    Arrivals during;      // come while nobody reads, from line time 0 to stretchMs
    long long stretchMs;
    Arrivals after;
    std::vector<std::string> taken;
  } cases[] = {
      {"a frame read after a stretch longer than the bound", {}, {{150, kGoodWire}}, 300, {}, {}},
      {"a frame read after a stretch of exactly the bound",
       {},
       AtLineSpeed(0, kGoodWire),
       kFrameGapMs,
       {},
       {Bytes(kGood)}},
      {"the rest of a frame under way, read after the stretch",
       {{0, b.substr(0, 2)}},
       AtLineSpeed(30, b.substr(2) + c),
       200,
       {},
       {}},
      {"a fragment in the stretch, a frame right after it",
       {},
       {{10, "Z\x02\x01"}},
       300,
       {{310, kGoodWire}},
       {}},
      {"a fragment in the stretch, a frame after a sure silence",
       {},
       {{10, "Z\x02\x01"}},
       300,
       {{300 + kFrameGapMs + 1, kGoodWire}},
       {Bytes(kGood)}},
  };
  // Whichever wait of the service comes first after the stretch, the pass's
  // input test or the sleep, it takes in what waited with the time it may
  // have come, not as come at the wait.
  for (bool sleepFirst : {false, true}) {
    for (const auto& c : cases) {
      FakePort port;
      for (const auto& [atMs, bytes] : c.readAtOnce) port.QueueInputAt(atMs, bytes);
      if (!c.readAtOnce.empty()) {
        ASSERT_TRUE(port.WaitReadable(20)) << c.name;
      }
      for (const auto& [atMs, bytes] : c.during) port.QueueInputAt(atMs, bytes);
      port.line.Advance(c.stretchMs - port.NowMs());  // busy: nobody reads the line
      std::vector<std::string> expected = c.taken;
      expected.push_back(Bytes(kSentinel));
      Arrivals after = c.after;
      after.push_back({3000, kSentinelWire});
      for (const auto& [atMs, bytes] : after) port.QueueInputAt(atMs, bytes);
      if (sleepFirst) port.Pause(200);
      EXPECT_EQ(TakeFrames(port, {}), expected)
          << c.name << (sleepFirst ? ", the sleep first" : "");
    }
  }
}

// Bytes behind a taken frame that wait unread when the service writes (it
// was busy without watching the line) are taken in before the output: they
// came before it, so they are the rest of the terminal's backlog, dropped as
// when the service watched the line all along; no answer to the output.
TEST(ReceiveFrameTest, WhatWaitsUnreadAtAnOutputIsNoAnswer) {
  for (bool watching : {true, false}) {
    FakePort port;
    for (const auto& [atMs, bytes] : AtLineSpeed(0, TerminalFrame(kPlainEvent) + kOtherWire))
      port.QueueInputAt(atMs, bytes);
    FrameBuffer first;
    ASSERT_TRUE(port.WaitReadable(20));
    ASSERT_TRUE(ReceiveFrame(port, first));
    ASSERT_EQ(Bytes(first), Bytes(kPlainEvent));
    ASSERT_TRUE(port.Input().AwaitsOutput()) << "nothing came behind the frame when it was taken";
    const int busyMs = 100;  // the second frame's bytes come meanwhile
    if (watching) {
      port.Pause(busyMs);
    } else {
      port.line.Advance(busyMs);
    }
    SendFrame(port, MakeFrame({kEventAck}));
    EXPECT_EQ(TakeFrames(port, {{3000, kSentinelWire}}), std::vector<std::string>{Bytes(kSentinel)})
        << (watching ? "watching the line" : "busy without watching it");
  }
}

// When the intake is full, what comes is dropped and counted, and nothing is
// joined across the loss: what comes after it begins anywhere in a frame, and
// is dropped until a silence.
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

// An overflow that ends mid-frame: the frames that go on behind the loss,
// with the marker in their data, never yield one.
TEST(ReceiveFrameTest, WhatGoesOnAfterALossIsDropped) {
  const std::string b = TerminalFrame(kMarkerInIndex);
  const std::string c = TerminalFrame(kMarkerEverywhere);
  FakePort port;
  // Noise fills all but six bytes; then frames at line speed: six bytes of
  // the first fit, the rest is lost as long as the noise is held.
  port.QueueInputAt(0, std::string(kIntakeCapacity - 6, '\x11'));
  ASSERT_TRUE(port.WaitReadable(20));
  port.line.Advance(10);  // the noise stays held while the frames begin
  const Arrivals frames = AtLineSpeed(10, b + c + b + c);
  for (const auto& [atMs, bytes] : frames) port.QueueInputAt(atMs, bytes);
  port.line.Advance(20);
  ASSERT_TRUE(port.WaitReadable(20));
  EXPECT_EQ(TakeFrames(port, {{3000, kSentinelWire}}), std::vector<std::string>{Bytes(kSentinel)});
  EXPECT_GT(port.Input().LostBytes(), 0u);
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
