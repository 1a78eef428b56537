#include "terminal/intake.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "line_model.h"

namespace rjlink {
namespace {

Arrival At(long long firstMs, long long readMs) {
  Arrival a;
  a.firstMs = firstMs;
  a.readMs = readMs;
  return a;
}

// Each rule at its bound and one past it.
TEST(SpacingTest, TheBoundsOfTheGapRule) {
  const struct {
    const char* name;
    Arrival prev, next;
    Spacing spacing;
  } cases[] = {
      {"read the bound after the earliest the bytes before can have come", At(100, 150),
       At(220, 220), Spacing::kContinues},
      {"one past it", At(100, 150), At(221, 221), Spacing::kUndetermined},
      {"counted from the earliest, not from the read", At(0, 100), At(130, 130),
       Spacing::kUndetermined},
      {"a silence of the bound at the least", At(0, 100), At(220, 400), Spacing::kUndetermined},
      {"one past it at the least", At(0, 100), At(221, 400), Spacing::kApart},
      {"watched reads the bound apart", At(0, 0), At(120, 120), Spacing::kContinues},
      {"watched reads one past it", At(0, 0), At(121, 121), Spacing::kApart},
  };
  for (const auto& c : cases) EXPECT_EQ(SpacingBetween(c.prev, c.next), c.spacing) << c.name;
}

// What the intake holds after a series of reads, each (bytes, first, read).
struct Read {
  std::string bytes;
  long long firstMs, readMs;
};

std::string Held(const Intake& intake) {
  std::string out;
  for (const Arrival& a : intake.Arrivals()) {
    if (a.startsBurst) out += '|';
    out += a.bytes;
  }
  return out;
}

TEST(IntakeTest, WhatIsKeptAndWhatIsDropped) {
  const struct {
    const char* name;
    std::vector<Read> reads;
    std::string held;  // '|' where the port saw a burst begin
    bool dropping;
  } cases[] = {
      {"right after the open: a frame may have been under way", {{"ab", 100, 100}}, "", true},
      {"after a sure silence from the open", {{"ab", 121, 121}}, "|ab", false},
      {"a continuation joins", {{"ab", 200, 200}, {"cd", 320, 320}}, "|abcd", false},
      {"a sure silence begins a burst", {{"ab", 200, 200}, {"cd", 321, 321}}, "|ab|cd", false},
      {"undetermined bytes are dropped, and close the burst before",
       {{"ab", 200, 200}, {"cd", 250, 400}},
       "|ab",
       true},
      {"what continues dropped bytes is dropped",
       {{"ab", 200, 200}, {"cd", 250, 400}, {"ef", 450, 450}},
       "|ab",
       true},
      {"a sure silence after dropped bytes begins again",
       {{"ab", 200, 200}, {"cd", 250, 400}, {"ef", 521, 521}},
       "|ab|ef",
       false},
      {"read together over the bound", {{"ab", 200, 320}}, "|ab", false},
      {"read together over one past the bound: a silence may hide inside",
       {{"ab", 200, 321}},
       "",
       true},
  };
  for (const auto& c : cases) {
    Intake intake(0);
    for (const Read& r : c.reads) intake.Add(r.bytes, r.firstMs, r.readMs);
    EXPECT_EQ(Held(intake), c.held) << c.name;
    EXPECT_EQ(intake.Dropping(), c.dropping) << c.name;
  }
}

TEST(IntakeTest, CapacityAndLoss) {
  const std::string burst(2000, 'x');
  {
    // Exactly the room left is kept, and nothing is lost.
    Intake intake(0);
    intake.Add(burst, 200, 200);
    intake.Add(std::string(kIntakeCapacity - burst.size(), 'y'), 210, 210);
    EXPECT_EQ(intake.LostBytes(), 0u);
    EXPECT_FALSE(intake.Dropping());
    intake.Add("z", 220, 220);
    EXPECT_EQ(intake.LostBytes(), 1u) << "one byte past the room";
    EXPECT_TRUE(intake.Dropping());
  }
  {
    // A read lost whole still ends the burst: once room is made, what
    // continues it is dropped, not joined across the loss.
    Intake intake(0);
    intake.Add(burst, 200, 200);                                             // burst X
    intake.Add(std::string(kIntakeCapacity - burst.size(), 'y'), 400, 400);  // burst Y: full
    intake.Add("lost", 410, 410);
    EXPECT_EQ(intake.LostBytes(), 4u);
    intake.DropArrivals(1);  // X: room again
    intake.Add("after", 420, 420);
    ASSERT_EQ(intake.Arrivals().size(), 1u);
    EXPECT_EQ(intake.Arrivals()[0].bytes.back(), 'y') << "bytes joined across the loss";
  }
  {
    // Part of a read kept: what follows the loss is dropped.
    Intake intake(0);
    intake.Add(std::string(kIntakeCapacity - 2, 'x'), 200, 200);
    intake.Add("abcd", 210, 210);
    std::string kept = "|";  // built step by step: g++ 12's false -Wrestrict at -O3
    kept.append(kIntakeCapacity - 2, 'x');
    kept += "ab";
    EXPECT_EQ(Held(intake), kept);
    intake.DropArrivals(2);
    intake.Add("ef", 220, 220);
    EXPECT_TRUE(intake.Empty());
  }
}

// The intake holds what the tty driver's own input buffer holds, 4096 bytes
// (N_TTY_BUF_SIZE): a burst of that size read at once is kept whole, one
// byte more loses that byte.
TEST(IntakeTest, HoldsTheDriversBufferAndNotAByteMore) {
  constexpr std::size_t kDriverBufferBytes = 4096;
  const struct {
    std::size_t read;
    std::uint64_t lost;
  } cases[] = {
      {kDriverBufferBytes, 0},
      {kDriverBufferBytes + 1, 1},
  };
  for (const auto& c : cases) {
    Intake intake(0);
    intake.Add(std::string(c.read, 'x'), 200, 200);
    EXPECT_EQ(intake.LostBytes(), c.lost) << c.read << " bytes read";
    ASSERT_EQ(intake.Arrivals().size(), 1u) << c.read << " bytes read";
    EXPECT_EQ(intake.Arrivals()[0].bytes.size(), kDriverBufferBytes) << c.read << " bytes read";
  }
}

// A burst dropped for holding no frame (DropArrivals) ends like one behind a
// taken frame: what continues it is dropped, with a 'Z' or without, until a
// sure silence. A later burst still held stays open.
TEST(IntakeTest, WhatContinuesABurstDroppedWithoutAFrame) {
  const struct {
    const char* name;
    std::vector<Read> reads;
    std::size_t dropped;  // arrivals dropped after the reads
    std::vector<Read> after;
    std::string held;
    bool dropping;
  } cases[] = {
      {"the only burst dropped: what continues it is dropped",
       {{"noise", 200, 200}},
       1,
       {{"Zabc", 250, 250}},
       "",
       true},
      {"the only burst dropped: after a sure silence a burst begins",
       {{"noise", 200, 200}},
       1,
       {{"Zabc", 321, 321}},
       "|Zabc",
       false},
      {"the first of two bursts dropped: the second goes on",
       {{"noise", 200, 200}, {"Zab", 400, 400}},
       1,
       {{"cd", 450, 450}},
       "|Zabcd",
       false},
  };
  for (const auto& c : cases) {
    Intake intake(0);
    for (const Read& r : c.reads) intake.Add(r.bytes, r.firstMs, r.readMs);
    intake.DropArrivals(c.dropped);
    for (const Read& r : c.after) intake.Add(r.bytes, r.firstMs, r.readMs);
    EXPECT_EQ(Held(intake), c.held) << c.name;
    EXPECT_EQ(intake.Dropping(), c.dropping) << c.name;
  }
}

// After a frame taken, an output opens the way for the answer only when
// nothing came after the frame's last byte.
TEST(IntakeTest, TheAnswerToOutput) {
  const struct {
    const char* name;
    bool endsAtLastByte;
    bool holdsMarker;
    bool droppedBeforeTake;  // bytes behind the frame, dropped before it was taken
    bool arrivalBeforeOutput;
    bool output;
    bool answerKept;
  } cases[] = {
      {"a clean frame, output, answer", true, false, false, false, true, true},
      {"no output: the answer continues the burst", true, false, false, false, false, false},
      {"bytes behind the frame in its read", false, false, false, false, true, false},
      {"a frame holding a 0x5A may end inside another", true, true, false, false, true, false},
      {"bytes between the frame and the output", true, false, false, true, true, false},
      // The frame is still the last byte held, but bytes came behind it.
      {"bytes dropped behind the frame before it was taken", true, false, true, false, true, false},
  };
  for (const auto& c : cases) {
    Intake intake(0);
    intake.Add("Zabcdefghijklmnop", 200, 200);
    long long lastReadMs = 200;
    if (c.droppedBeforeTake) {
      lastReadMs = 330;  // read together over more than the bound: dropped
      intake.Add("q", 200, lastReadMs);
      ASSERT_TRUE(intake.Dropping()) << c.name;
    }
    intake.TakeFrame(c.endsAtLastByte, c.holdsMarker);
    EXPECT_TRUE(intake.Empty());
    if (c.arrivalBeforeOutput) {
      lastReadMs += 10;
      intake.Add("q", lastReadMs, lastReadMs);
    }
    if (c.output) intake.NoteOutput();
    // Soon after: without the way open for the answer, it continues the
    // bytes before or cannot be told apart from them.
    intake.Add("answer", lastReadMs + 30, lastReadMs + 30);
    EXPECT_EQ(Held(intake), c.answerKept ? "|answer" : "") << c.name;
  }
}

// The property: whatever the terminal sends (frames with the marker and the
// command bytes anywhere in their data, back to back or apart, noise, cut
// frames, floods past the intake's size) and whatever the service does
// meanwhile (exchanges, output at any moment, stretches it does not watch),
// every frame taken is one the terminal sent, except where noise holding a
// 'Z' stood ahead of a frame in one burst; and every frame that came alone is
// taken.
TEST(IntakePropertyTest, EveryFrameTakenIsOneTheTerminalSent) {
  constexpr int kLines = 400;
  constexpr int kThingsPerLine = 60;
  long taken = 0, tainted = 0, alone = 0;
  for (int seed = 1; seed <= kLines; ++seed) {
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    auto roll = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    auto dataByte = [&]() -> char {
      static const char kLoaded[] = {0x5A, 0x01, 0x02, 0x04};
      return roll(2) == 0 ? kLoaded[roll(4)] : static_cast<char>(roll(256));
    };
    linemodel::Line line;
    for (int i = 0; i < kThingsPerLine; ++i) {
      const long long silence = linemodel::kSilencesMs[roll(8)];
      const std::uint32_t kind = roll(20);
      if (kind < 12) {
        std::string frame(1, kFrameMarker);
        for (int b = 0; b < 16; ++b) frame.push_back(dataByte());
        const bool pause = roll(3) == 0;
        line.Send(linemodel::Kind::kFrame, frame, silence, pause ? 1 + roll(16) : 0,
                  static_cast<long long>(roll(linemodel::kLongestPauseMs + 1)));
      } else if (kind < 15) {
        std::string noise;
        for (std::uint32_t b = 0, n = 1 + roll(8); b < n; ++b) noise.push_back(dataByte());
        line.Send(linemodel::Kind::kNoise, noise, silence);
      } else if (kind < 19) {
        std::string cut(1, kFrameMarker);
        for (std::uint32_t b = 0, n = roll(16); b < n; ++b) cut.push_back(dataByte());
        line.Send(linemodel::Kind::kCut, cut, silence);
      } else {
        std::string flood;
        for (std::size_t b = 0; b < linemodel::kFloodBytes; ++b) flood.push_back(dataByte());
        line.Send(linemodel::Kind::kFlood, flood, silence);
      }
    }
    const linemodel::Run run = linemodel::RunService(line, roll, 300);
    std::map<std::string, int> counts;
    for (const std::string& frame : run.taken) {
      ++counts[frame];
      const auto verdict = line.Judge(frame);
      ASSERT_NE(verdict, linemodel::Line::Verdict::kInvented)
          << "seed " << seed
          << ": a frame the terminal never sent was taken: " << linemodel::Hex(frame) << "\n"
          << line.Describe();
      if (verdict == linemodel::Line::Verdict::kTainted) ++tainted;
      ++taken;
    }
    for (const std::string& frame : line.FramesAlone(run.unwatched)) {
      EXPECT_GT(counts[frame]--, 0) << "seed " << seed << ": a frame that came alone was dropped";
      ++alone;
    }
  }
  std::printf("%ld frames taken (%ld after noise holding a 'Z'), %ld that came alone\n", taken,
              tainted, alone);
  EXPECT_GT(alone, kLines / 2)
      << "the lines hardly ever hold a frame alone: the model sees too little";
}

}  // namespace
}  // namespace rjlink
