// The frame intake over whatever a terminal can put on its line, arriving
// while the service does what it does between two intakes: the pass's input
// test, the sleep, an exchange with the server that ends in an answer to the
// terminal, an answer at any moment, or a stretch of work in which nobody
// reads the line (up to twice the gap bound).
//
// The input is a list of things the terminal sends. Each begins with a
// control byte: the low two bits pick a frame (0 and 1: a 'Z' and the next
// sixteen input bytes, with a pause of up to the bound before one of them
// when bit 5 is set, at the byte named by the next input byte), noise (2:
// 1-8 input bytes) or a cut frame (3: a 'Z' and 0-15 input bytes); bits 2-4
// pick the silence before it from the model's list; 0xFF sends a flood of
// more bytes than the intake holds. What the service does comes from a
// generator seeded by the input.
//
// Every frame taken must be byte for byte one the terminal sent, or the
// sixteen bytes after a 'Z' of noise or of a cut frame in one burst (the one
// way the rules leave open); and every frame that came alone must be taken.
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "line_model.h"

using namespace rjlink;
using rjlink::fuzz::Check;

namespace {

constexpr long long kLongestUnwatchedMs = 2LL * kFrameGapMs;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  linemodel::Line line;
  std::uint32_t seed = 2166136261u;
  auto take = [&](std::size_t& i) -> char {
    const char c = i < size ? static_cast<char>(data[i]) : '\0';
    ++i;
    return c;
  };
  for (std::size_t i = 0; i < size;) {
    const std::uint8_t control = data[i++];
    seed = (seed ^ control) * 16777619u;
    const long long silence = linemodel::kSilencesMs[(control >> 2) & 7];
    if (control == 0xFF) {
      std::string flood;
      for (std::size_t b = 0; b < linemodel::kFloodBytes; ++b)
        flood.push_back(static_cast<char>((b * 37 + seed) & 0xFF));
      line.Send(linemodel::Kind::kFlood, flood, silence);
      continue;
    }
    switch (control & 3) {
      case 0:
      case 1: {
        std::string frame(1, kFrameMarker);
        for (int b = 0; b < 16; ++b) frame.push_back(take(i));
        std::size_t pauseAt = 0;
        if ((control & 0x20) != 0) pauseAt = 1 + static_cast<std::uint8_t>(take(i)) % 16;
        line.Send(linemodel::Kind::kFrame, frame, silence, pauseAt,
                  (control >> 6) * linemodel::kLongestPauseMs / 3);
        break;
      }
      case 2: {
        std::string noise;
        for (int b = 0, n = 1 + (control >> 5); b < n && i < size; ++b) noise.push_back(take(i));
        if (noise.empty()) noise.push_back('\x11');
        line.Send(linemodel::Kind::kNoise, noise, silence);
        break;
      }
      default: {
        std::string cut(1, kFrameMarker);
        for (int b = 0, n = (control >> 4) & 15; b < n && i < size; ++b) cut.push_back(take(i));
        line.Send(linemodel::Kind::kCut, cut, silence);
        break;
      }
    }
  }
  auto roll = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  const linemodel::Run run = linemodel::RunService(line, roll, kLongestUnwatchedMs);
  std::map<std::string, int> taken;
  for (const std::string& frame : run.taken) {
    Check(line.Judge(frame) != linemodel::Line::Verdict::kInvented,
          "a frame the terminal never sent was taken (a 'Z' inside a frame read as a marker?)");
    ++taken[frame];
  }
  for (const std::string& frame : line.FramesAlone(run.unwatched))
    Check(taken[frame]-- > 0, "a frame that came alone and whole was dropped");
  return 0;
}
