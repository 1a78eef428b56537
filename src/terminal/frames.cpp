#include "terminal/frames.h"

#include "common/errors.h"

namespace rjlink {

namespace {

constexpr std::size_t kFrameSize = 16;

// Adds the rest of a frame to `raw` as it arrives. True once `raw` holds a
// whole frame; false as soon as the line has been silent for longer than
// kFrameGapMs, counted in readiness waits that found nothing.
bool CompleteFrame(TerminalPort& port, std::string& raw) {
  int quietMs = 0;
  while (raw.size() < kFrameSize) {
    if (quietMs >= kFrameGapMs) return false;
    if (port.WaitReadable(kFrameGapStepMs)) {
      raw += port.ReadAvailable(kFrameReadTimeoutMs);
      quietMs = 0;
    } else {
      quietMs += kFrameGapStepMs;
    }
  }
  return true;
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
    // A cut frame's tail must follow within the gap; a fragment left alone
    // is dropped, and the bytes after the silence are the next chunk.
    if (CompleteFrame(port, raw)) break;
  }
  for (std::size_t i = 0; i < kFrameSize; ++i) frame.bytes[i] = static_cast<std::uint8_t>(raw[i]);
  port.DiscardBuffers();
}

}  // namespace rjlink
