// ReceiveFrame over arbitrary byte streams with arbitrary arrival timing.
//
// The input is a script of arrivals. Each arrival is one control byte and up to
// 32 bytes: the low five bits + 1 are the count of bytes that arrive together,
// the high three bits pick the silence before them from kSilenceMs. The port
// keeps a virtual clock: a readiness wait that finds nothing lets its whole
// time-out pass, and bytes become readable
// when the clock reaches their arrival. When the script is used up and nothing
// is left to read, the port throws a private sentinel, which ends the frame
// wait that otherwise never ends.
//
// Every frame taken must be the sixteen bytes that followed a 'Z' in what the
// port handed out, in one stretch, and the port's input must be discarded
// after it. The stretch must also have arrived with no silence longer than
// kFrameGapMs inside it: a fragment cut by a longer silence must never be
// spliced with later bytes.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fuzz_support.h"
#include "terminal/frames.h"

using namespace rjlink;
using rjlink::fuzz::Check;

namespace {

// Silences before an arrival: back to back, USB-adapter bursts, and silences
// that cut a frame.
constexpr int kSilenceMs[8] = {0, 5, 16, 40, 60, 90, 150, 400};
constexpr std::size_t kMaxArrival = 32;  // bytes in one arrival (five bits + 1)

struct ScriptEnd {};

struct Arrival {
  long atMs = 0;  // virtual time of arrival
  std::string bytes;
};

// One byte handed out by ReadAvailable, with the time it arrived.
struct Delivered {
  char byte;
  long atMs;
};

class ScriptPort : public TerminalPort {
 public:
  explicit ScriptPort(std::deque<Arrival> script) : script_(std::move(script)) {}

  bool WaitReadable(int timeoutMs) override {
    Check(timeoutMs >= 0, "negative readiness time-out");
    if (Arrived()) return true;
    if (script_.empty()) throw ScriptEnd{};
    if (script_.front().atMs <= nowMs + timeoutMs) {
      nowMs = script_.front().atMs;
      return true;
    }
    nowMs += timeoutMs;
    return false;
  }

  std::string ReadAvailable(int timeoutMs) override {
    if (!Arrived() && !script_.empty() && script_.front().atMs <= nowMs + timeoutMs)
      nowMs = script_.front().atMs;
    // The product reads only after a readiness wait has seen input; a read
    // that times out would end the service with error 9997.
    Check(Arrived(), "ReadAvailable with no input (error 9997 would end the service)");
    std::string chunk;
    while (Arrived()) {
      for (char c : script_.front().bytes) delivered.push_back({c, script_.front().atMs});
      chunk += script_.front().bytes;
      script_.pop_front();
    }
    ++reads;
    return chunk;
  }

  bool WaitWritable(int) override { return true; }
  void WriteByte(std::uint8_t) override { fuzz::Fail("ReceiveFrame wrote to the terminal"); }
  void DrainOutput() override {}
  void DiscardBuffers() override {
    while (Arrived()) script_.pop_front();
    discardedAfterRead = reads;
  }

  long nowMs = 0;
  std::vector<Delivered> delivered;
  int reads = 0;
  int discardedAfterRead = -1;  // the read count at the last discard

 private:
  bool Arrived() const { return !script_.empty() && script_.front().atMs <= nowMs; }

  std::deque<Arrival> script_;
};

// Whether `frame` is the sixteen bytes after a 'Z' of what was handed out
// from position `from` on, and, when `unbroken`, whether such a 'Z' and its
// sixteen bytes arrived with no silence longer than kFrameGapMs among them.
// (The same bytes may stand in the stream more than once, an earlier time cut
// by a silence: any one unbroken occurrence clears the frame.)
bool FollowsMarker(const std::vector<Delivered>& out, std::size_t from, const FrameBuffer& frame,
                   bool unbroken) {
  for (std::size_t z = from; z + 16 < out.size(); ++z) {
    if (out[z].byte != kFrameMarker) continue;
    bool same = true;
    for (std::size_t i = 0; i < 16 && same; ++i) {
      same = static_cast<std::uint8_t>(out[z + 1 + i].byte) == frame.bytes[i];
      if (unbroken) same = same && out[z + 1 + i].atMs - out[z + i].atMs <= kFrameGapMs;
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::deque<Arrival> script;
  long clock = 0;
  for (std::size_t i = 0; i < size;) {
    const std::uint8_t control = data[i++];
    std::size_t count = std::min<std::size_t>(control % kMaxArrival + 1u, size - i);
    clock += kSilenceMs[control >> 5];
    script.push_back({clock, std::string(reinterpret_cast<const char*>(data + i), count)});
    i += count;
  }

  ScriptPort port(std::move(script));
  std::size_t seen = 0;  // delivered bytes before the current intake
  for (;;) {
    FrameBuffer frame;
    try {
      ReceiveFrame(port, frame);
    } catch (const ScriptEnd&) {
      break;
    }
    Check(FollowsMarker(port.delivered, seen, frame, false),
          "a frame that is not the sixteen bytes after a 'Z' of the stream");
    Check(FollowsMarker(port.delivered, seen, frame, true),
          "a frame spliced across a silence longer than the gap bound");
    Check(port.discardedAfterRead == port.reads, "input not discarded after a frame");
    seen = port.delivered.size();
  }
  return 0;
}
