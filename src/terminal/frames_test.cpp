#include "terminal/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::FakeEnv;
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
    EXPECT_EQ(port.written, std::string("\xF0\xF0\xA5", 3) + Bytes(frame));
    EXPECT_EQ(port.drains, 0);
    EXPECT_EQ(port.discards, 0);
    EXPECT_EQ(port.readinessWaits, 0);
  }
}

const FrameBuffer kGood =
    MakeFrame({2, 0x12, 0x34, 5, 6, 0x5A, 7, 8, 9, 10, 3, 24, 1, 0xF0, 0, 0xFF});
const FrameBuffer kOther = MakeFrame({1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
const FrameBuffer kSentinelFrame = MakeFrame({4, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33});

TEST(ReceiveFrameTest, PicksTheFrameOutOfTheInput) {
  const std::string good = TerminalFrame(kGood);
  const std::string other = TerminalFrame(kOther);
  const struct {
    const char* name;
    std::vector<std::string> chunks;
    std::string expected;
  } cases[] = {
      {"a clean frame", {good}, Bytes(kGood)},
      {"stray bytes around the frame", {"\x01\x02" + good + "\x03\x04"}, Bytes(kGood)},
      {"two frames in one chunk give the first", {good + other}, Bytes(kGood)},
      {"a stray Z is taken as the marker", {"Zq" + good}, "qZ" + Bytes(kGood).substr(0, 14)},
      {"a chunk without Z is dropped", {"no marker", good}, Bytes(kGood)},
      {"a frame split across reads completes", {good.substr(0, 7), good.substr(7)}, Bytes(kGood)},
      {"Z as the last byte of a chunk", {"xyZ", good.substr(1)}, Bytes(kGood)},
      {"a tail that trickles in byte by byte completes",
       {good.substr(0, 2), good.substr(2, 1), good.substr(3, 1), good.substr(4, 1),
        good.substr(5, 1), good.substr(6, 1), good.substr(7, 1), good.substr(8, 1),
        good.substr(9, 1), good.substr(10, 1), good.substr(11, 1), good.substr(12, 1),
        good.substr(13, 1), good.substr(14, 1), good.substr(15, 1), good.substr(16, 1)},
       Bytes(kGood)},
      {"bytes after the sixteenth are dropped", {good + "\x77\x77"}, Bytes(kGood)},
  };
  for (const auto& c : cases) {
    FakePort port;
    for (const auto& chunk : c.chunks) port.QueueInput(chunk);
    FrameBuffer frame = MakeFrame({0xEE, 0xEE, 0xEE});
    ReceiveFrame(port, frame);
    EXPECT_EQ(Bytes(frame), c.expected) << c.name;
    EXPECT_EQ(port.discards, 1) << c.name;
    EXPECT_TRUE(port.written.empty()) << c.name;
  }
}

// What follows a frame within the gap (a second frame sent right behind it)
// is part of its burst and is thrown away with it; what comes after a silence
// is left for the next intake.
TEST(ReceiveFrameTest, TheRestOfTheBurstGoesWithTheFrame) {
  const struct {
    const char* name;
    long otherAtMs;
    bool otherKept;
  } cases[] = {
      {"right behind", 5, false},
      {"within the gap", kFrameGapMs - kFrameGapStepMs, false},
      {"after a silence", 3L * kFrameGapMs, true},
  };
  for (const auto& c : cases) {
    FakePort port;
    port.QueueInputAt(0, TerminalFrame(kGood));
    port.QueueInputAt(c.otherAtMs, TerminalFrame(kOther));
    FrameBuffer frame;
    ReceiveFrame(port, frame);
    EXPECT_EQ(Bytes(frame), Bytes(kGood)) << c.name;
    FrameBuffer next = MakeFrame({0xEE});
    port.QueueInputAt(5000, TerminalFrame(kSentinelFrame));
    ReceiveFrame(port, next);
    EXPECT_EQ(Bytes(next), Bytes(c.otherKept ? kOther : kSentinelFrame)) << c.name;
  }
}

TEST(ReceiveFrameTest, DiscardsWhatArrivedAfterTheFrame) {
  FakePort port;
  port.QueueInput(TerminalFrame(kGood));
  port.QueueInput(TerminalFrame(kOther));
  FrameBuffer frame;
  ReceiveFrame(port, frame);
  EXPECT_EQ(Bytes(frame), Bytes(kGood));
  EXPECT_EQ(port.discards, 1);
  EXPECT_TRUE(port.input.empty());
}

TEST(ReceiveFrameTest, WaitsWithoutLimitForInput) {
  FakePort port;
  constexpr int kIdleWaits = 500;
  port.onWaitReadable = [&] {
    if (port.readinessWaits == kIdleWaits) port.QueueInput(TerminalFrame(kGood));
  };
  FrameBuffer frame;
  ReceiveFrame(port, frame);
  EXPECT_EQ(Bytes(frame), Bytes(kGood));
  // The idle waits, then the silence that ends the frame's burst.
  EXPECT_EQ(port.readinessWaits, kIdleWaits + kFrameGapMs / kFrameGapStepMs);
}

TEST(ReceiveFrameTest, DropsAFragmentThatNeverCompletes) {
  FakePort port;
  // The fragment's tail never comes; the next whole frame arrives well after
  // the gap allowed for the tail.
  constexpr int kLateWait = 40;
  port.QueueInput("Z\x01\x02\x03\x04\x05");
  port.onWaitReadable = [&] {
    if (port.readinessWaits == kLateWait) port.QueueInput(TerminalFrame(kGood));
  };
  FrameBuffer frame = MakeFrame({0xEE});
  ReceiveFrame(port, frame);
  EXPECT_EQ(Bytes(frame), Bytes(kGood));
  EXPECT_EQ(port.discards, 1);
}

// The gap rule on a line with silences: once a 'Z' has come, the rest of the
// frame must follow with no silence longer than kFrameGapMs. A fragment left
// alone longer is dropped, and what comes after the silence is a new chunk.
// Each script ends with a sentinel frame long after everything else, so that
// a wrongly dropped frame shows as the sentinel instead of a wait for ever.
TEST(ReceiveFrameTest, TheTailMustFollowWithinTheGap) {
  const std::string good = TerminalFrame(kGood);
  const std::string other = TerminalFrame(kOther);
  const FrameBuffer kSentinel = MakeFrame({4, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33, 0x33});
  constexpr long kSentinelMs = 10000;
  // The terminal's bytes at 2400 baud 8N2, one every 4.6 ms.
  std::vector<std::pair<long, std::string>> lineSpeed = {{0, good.substr(0, 1)}};
  for (std::size_t i = 1; i < good.size(); ++i)
    lineSpeed.push_back({static_cast<long>(i * 46 / 10), good.substr(i, 1)});
  // Z and one byte, then five bursts of three bytes 16 ms apart (a USB
  // adapter): no gap near the bound, but 80 ms in all.
  std::vector<std::pair<long, std::string>> usbBursts = {{0, good.substr(0, 2)}};
  for (std::size_t i = 0; i < 5; ++i)
    usbBursts.push_back({static_cast<long>(16 * (i + 1)), good.substr(2 + 3 * i, 3)});
  const struct {
    const char* name;
    std::vector<std::pair<long, std::string>> arrivals;  // line time in ms, bytes
    FrameBuffer expected;
    int quietWaits;  // before the frame was whole; -1: not checked
  } cases[] = {
      {"a tail after two quiet waits completes",
       {{0, good.substr(0, 6)}, {2 * kFrameGapStepMs + 1, good.substr(6)}},
       kGood,
       2},
      {"a tail after three quiet waits completes",
       {{0, good.substr(0, 6)}, {3 * kFrameGapStepMs + 1, good.substr(6)}},
       kGood,
       3},
      {"a tail after a silence of exactly the bound completes",
       {{0, good.substr(0, 6)}, {kFrameGapMs, good.substr(6)}},
       kGood,
       kFrameGapMs / kFrameGapStepMs - 1},
      {"Z as the last byte, the tail after a short silence",
       {{0, "xyZ"}, {kFrameGapMs / 2, good.substr(1)}},
       kGood,
       -1},
      {"a tail byte by byte at line speed completes", lineSpeed, kGood, 0},
      {"a tail in USB bursts 16 ms apart completes", usbBursts, kGood, -1},
      {"a tail just past the bound is a new chunk, dropped without its Z",
       {{0, other.substr(0, 6)}, {kFrameGapMs + 1, other.substr(6)}, {1000, good}},
       kGood,
       -1},
      // Seen at a site: a fragment of a few bytes after a 'Z', a silence of
      // well over a tenth of a second, then a whole EventReport. Spliced, it
      // posted an event of a wrong index, type, place and date.
      {"a cut fragment is not spliced with the next whole frame",
       {{0, std::string("Z\x02\x01\x07\x03", 5)}, {150, good}},
       kGood,
       -1},
  };
  for (const auto& c : cases) {
    FakePort port;
    for (const auto& [atMs, bytes] : c.arrivals) port.QueueInputAt(atMs, bytes);
    port.QueueInputAt(kSentinelMs, TerminalFrame(kSentinel));
    FrameBuffer frame = MakeFrame({0xEE, 0xEE, 0xEE});
    ReceiveFrame(port, frame);
    EXPECT_EQ(Bytes(frame), Bytes(c.expected)) << c.name;
    EXPECT_EQ(port.discards, 1) << c.name;
    if (c.quietWaits >= 0) {
      // Then the silence that ends the burst.
      EXPECT_EQ(port.quietWaits, c.quietWaits + kFrameGapMs / kFrameGapStepMs) << c.name;
    }
    EXPECT_LT(port.lineMs, kSentinelMs) << c.name << ": the sentinel was needed";
  }
}

TEST(ReceiveFrameTest, PortErrorsEndTheWait) {
  const struct {
    FakePort::Op op;
    bool queueInput;
  } cases[] = {{FakePort::Op::kWaitReadable, false},
               {FakePort::Op::kReadAvailable, true},
               {FakePort::Op::kDiscard, true}};
  for (const auto& c : cases) {
    FakePort port;
    if (c.queueInput) port.QueueInput(TerminalFrame(kGood));
    port.FailNext(c.op, 5);
    FrameBuffer frame;
    try {
      ReceiveFrame(port, frame);
      ADD_FAILURE() << "no error for op " << static_cast<int>(c.op);
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.Kind(), ErrorKind::kSynaSerError);
      EXPECT_STREQ(e.what(), "Communication error 5: SynaSer error: 5");
    }
  }
}

}  // namespace
}  // namespace rjlink
