#include "terminal/frames.h"

#include "common/errors.h"

namespace rjlink {

namespace {

constexpr std::size_t kFrameSize = 16;
constexpr int kCompletionStepMs = 50;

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
    for (int waited = 0; raw.size() < kFrameSize && waited < kFrameCompletionMs;
         waited += kCompletionStepMs) {
      if (port.WaitReadable(kCompletionStepMs)) raw += port.ReadAvailable(kFrameReadTimeoutMs);
    }
    if (raw.size() >= kFrameSize) break;
  }
  for (std::size_t i = 0; i < kFrameSize; ++i) frame.bytes[i] = static_cast<std::uint8_t>(raw[i]);
  port.DiscardBuffers();
}

}  // namespace rjlink
