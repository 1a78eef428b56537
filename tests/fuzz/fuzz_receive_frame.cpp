// The frame intake over arbitrary byte streams, arriving at arbitrary times
// while the service does what it does between two intakes: the pass's input
// test, the sleep, an exchange with the server (all watching the line), or a
// short stretch of work in which nobody reads the line.
//
// The input is a script of arrivals. Each arrival is one control byte and up
// to 32 bytes: the low five bits + 1 are the count of bytes that arrive
// together (an adapter hands a burst on at once), the high three bits pick the
// silence before them from kSilenceMs; the bytes take their time on the line
// (kByteMs each) before they arrive. What the service does between intakes
// comes from a generator seeded by the input.
//
// Every frame taken must be the sixteen bytes after a 'Z' of the stream, and
// no two consecutive bytes of it (the 'Z' included) may have arrived further
// apart than kFrameGapMs: a fragment cut by a longer silence is never spliced
// with later bytes. And every frame that came alone (nothing else on the line
// for kAloneMs around it) with no silence longer than the bound inside must
// be taken: no frame the pass's read would find whole is dropped. Bytes that
// arrive while nobody reads the line may have come at any moment of that
// stretch, so there the promise is weaker by the stretch: two arrivals of a
// frame are surely joined when the silence between them and the unwatched
// stretches they came in add up to no more than the bound.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fuzz_support.h"
#include "terminal/frames.h"
#include "terminal/line_device.h"

using namespace rjlink;
using rjlink::fuzz::Check;

namespace {

// Silences before an arrival: back to back, USB-adapter bursts, silences a
// frame may hold, and silences that cut a frame.
constexpr int kSilenceMs[8] = {0, 5, 16, 40, 90, 119, 150, 400};
constexpr std::size_t kMaxArrival = 32;  // bytes in one arrival (five bits + 1)
constexpr long long kByteMs = 5;         // a byte on the line at 2400 baud 8N2, rounded up
constexpr long long kAloneMs = 400;      // the quiet around a frame that came alone
constexpr int kLongestExchangeMs = 1500;

struct Timed {
  long long atMs = 0;
  std::string bytes;
};

// One byte of the stream with the time it was handed to the service.
struct Delivered {
  char byte;
  long long atMs;
};

// A serial device with a line clock: the script's bytes become readable at
// their times; time passes in waits and in stretches the harness makes.
class ScriptLine : public LineDevice {
 public:
  explicit ScriptLine(std::deque<Timed> script) : script_(std::move(script)) {}

  long long NowMs() override { return nowMs; }
  LineReadiness Wait(int timeoutMs, bool forOutput) override {
    Check(timeoutMs >= 0, "negative wait");
    Check(!forOutput, "the intake waited for output");
    const long long next =
        script_.empty() ? std::numeric_limits<long long>::max() : script_.front().atMs;
    if (next <= nowMs + timeoutMs) {
      nowMs = std::max(nowMs, next);
      return {true, false};
    }
    nowMs += timeoutMs;
    return {};
  }
  std::string Read() override {
    std::string bytes;
    while (!script_.empty() && script_.front().atMs <= nowMs) {
      for (char c : script_.front().bytes) delivered.push_back({c, script_.front().atMs});
      bytes += script_.front().bytes;
      script_.pop_front();
    }
    return bytes;
  }
  bool TryWrite(std::uint8_t) override { fuzz::Fail("the intake wrote to the terminal"); }
  int OutputPending() override { return 0; }
  void Drain() override {}
  int Descriptor() override { return -1; }

  bool Done() const { return script_.empty(); }

  long long nowMs = 0;
  std::vector<Delivered> delivered;

 private:
  std::deque<Timed> script_;
};

std::string Bytes16(const FrameBuffer& frame) {
  return std::string(frame.bytes.begin(), frame.bytes.end());
}

// Whether `frame` is the sixteen bytes after some 'Z' of the stream with no
// gap longer than the bound from the 'Z' to its sixteenth byte.
bool UnbrokenAfterMarker(const std::vector<Delivered>& out, const std::string& frame) {
  for (std::size_t z = 0; z + 16 < out.size(); ++z) {
    if (out[z].byte != kFrameMarker) continue;
    bool same = true;
    for (std::size_t i = 0; i < 16 && same; ++i) {
      same =
          out[z + 1 + i].byte == frame[i] && out[z + 1 + i].atMs - out[z + i].atMs <= kFrameGapMs;
    }
    if (same) return true;
  }
  return false;
}

// A stretch of time in which nobody read the line: (startMs, endMs].
struct Unwatched {
  long long startMs = 0;
  long long endMs = 0;
};

// How long the unwatched stretch was in which bytes arriving at `atMs`
// came, or 0 when the line was watched then.
long long UnwatchedAround(const std::vector<Unwatched>& stretches, long long atMs) {
  for (const Unwatched& u : stretches) {
    if (u.startMs < atMs && atMs <= u.endMs) return u.endMs - u.startMs;
  }
  return 0;
}

// The frames of the script that came alone: an arrival run starting with a
// 'Z', seventeen bytes in all, no silence over the bound inside (less the
// unwatched stretches around it, see the top), and nothing else within
// kAloneMs before or after.
std::vector<std::string> FramesAlone(const std::deque<Timed>& script,
                                     const std::vector<Unwatched>& stretches) {
  struct Byte {
    char byte;
    long long atMs;
    std::size_t arrival;
    long long unwatchedMs;
  };
  std::vector<Byte> all;
  for (std::size_t a = 0; a < script.size(); ++a) {
    const long long unwatched = UnwatchedAround(stretches, script[a].atMs);
    for (char c : script[a].bytes) all.push_back({c, script[a].atMs, a, unwatched});
  }
  std::vector<std::string> alone;
  for (std::size_t z = 0; z + 16 < all.size(); ++z) {
    if (all[z].byte != kFrameMarker) continue;
    const bool quietBefore = z == 0 || all[z].atMs - all[z - 1].atMs >= kAloneMs;
    const bool quietAfter = z + 17 == all.size() || all[z + 17].atMs - all[z + 16].atMs >= kAloneMs;
    bool unbroken = true;
    for (std::size_t i = 1; i <= 16; ++i) {
      const Byte& prev = all[z + i - 1];
      const Byte& next = all[z + i];
      unbroken =
          unbroken && (prev.arrival == next.arrival ||
                       next.atMs - prev.atMs + prev.unwatchedMs + next.unwatchedMs <= kFrameGapMs);
    }
    if (!quietBefore || !quietAfter || !unbroken) continue;
    std::string frame;
    for (std::size_t i = 1; i <= 16; ++i) frame.push_back(all[z + i].byte);
    alone.push_back(frame);
  }
  return alone;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::deque<Timed> script;
  long long clock = 0;
  std::uint32_t seed = 2166136261u;
  for (std::size_t i = 0; i < size;) {
    const std::uint8_t control = data[i++];
    seed = (seed ^ control) * 16777619u;
    std::size_t count = std::min<std::size_t>(control % kMaxArrival + 1u, size - i);
    clock += kSilenceMs[control >> 5] + static_cast<long long>(count) * kByteMs;
    script.push_back({clock, std::string(reinterpret_cast<const char*>(data + i), count)});
    i += count;
  }
  auto roll = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };

  std::vector<Unwatched> unwatched;
  auto owned = std::make_unique<ScriptLine>(script);
  ScriptLine* line = owned.get();
  TerminalPort port(std::move(owned));
  std::map<std::string, int> taken;
  for (int cycles = 0; !line->Done() || !port.Input().Empty(); ++cycles) {
    Check(cycles < 100000, "the intake never emptied");
    FrameBuffer frame;
    if (port.WaitReadable(20) && ReceiveFrame(port, frame)) {
      const std::string bytes = Bytes16(frame);
      Check(UnbrokenAfterMarker(line->delivered, bytes),
            "a frame that is not sixteen unbroken bytes after a 'Z' (spliced across a silence?)");
      ++taken[bytes];
    }
    switch (roll(4)) {
      case 0:
        port.Pause(static_cast<int>(roll(kLongestExchangeMs)));  // an exchange
        break;
      case 1: {  // work, nobody reading the line
        const long long startMs = line->nowMs;
        line->nowMs += roll(kFrameGapMs + 1);
        unwatched.push_back({startMs, line->nowMs});
        break;
      }
      default:
        port.Pause(200);  // the sleep
        break;
    }
  }
  if (port.Input().LostBytes() == 0) {
    for (const std::string& frame : FramesAlone(script, unwatched)) {
      Check(taken[frame]-- > 0, "a frame that came alone and whole was dropped");
    }
  }
  return 0;
}
