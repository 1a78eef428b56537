#include "terminal/frames.h"

#include <algorithm>
#include <chrono>

#include "common/errors.h"

namespace rjlink {

namespace {

constexpr std::size_t kFrameSize = 16;
constexpr int kCompletionStepMs = 50;

// Adds input to `raw` until it holds a whole frame or kFrameCompletionMs have
// passed. The window is measured on the clock; a readiness wait that finds
// nothing counts as its whole time-out even when it returned sooner.
void CompleteFrame(TerminalPort& port, std::string& raw) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  int quietMs = 0;
  while (raw.size() < kFrameSize) {
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    int left = kFrameCompletionMs - std::max(static_cast<int>(elapsed.count()), quietMs);
    if (left <= 0) return;
    int step = std::min(left, kCompletionStepMs);
    if (port.WaitReadable(step)) {
      raw += port.ReadAvailable(kFrameReadTimeoutMs);
    } else {
      quietMs += step;
    }
  }
}

}  // namespace

void SendFrame(TerminalPort& port, const FrameBuffer& frame) {
  for (std::uint8_t b : kPreamble) port.WriteByte(b);
  for (std::uint8_t b : frame.bytes) port.WriteByte(b);
}

bool FindFrameStart(std::string_view chunk, std::string* raw) {
  std::size_t z = chunk.find(kFrameMarker);
  if (z == std::string_view::npos) return false;
  *raw = std::string(chunk.substr(z + 1, kMaxRawFrame));
  return true;
}

void ReceiveFrame(TerminalPort& port, Env& env, FrameBuffer& frame) {
  std::string raw;
  for (;;) {
    CheckInterrupt();
    if (!port.WaitReadable(kFrameWaitMs)) continue;
    env.SleepMs(kFrameSettleMs);
    std::string chunk = port.ReadAvailable(kFrameReadTimeoutMs);
    if (!FindFrameStart(chunk, &raw)) continue;
    // The terminal sends a frame in one burst; give a late tail a short while.
    CompleteFrame(port, raw);
    if (raw.size() >= kFrameSize) break;
  }
  for (std::size_t i = 0; i < kFrameSize; ++i) frame.bytes[i] = static_cast<std::uint8_t>(raw[i]);
  port.DiscardBuffers();
}

}  // namespace rjlink
