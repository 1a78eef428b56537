#include "terminal/frames.h"

#include "common/errors.h"

namespace rjlink {

namespace {

constexpr std::size_t kFrameSize = 16;

// Adds what keeps arriving to `burst` until the line has been silent for
// longer than kFrameGapMs (counted in readiness waits that found nothing), or
// `enough` says the burst need not grow, or the burst holds kMaxBurst bytes.
template <typename Enough>
void ReadWhileArriving(TerminalPort& port, std::string& burst, Enough enough) {
  int quietMs = 0;
  while (!enough(burst) && burst.size() < kMaxBurst && quietMs < kFrameGapMs) {
    if (port.WaitReadable(kFrameGapStepMs)) {
      burst += port.ReadAvailable(kFrameReadTimeoutMs);
      quietMs = 0;
    } else {
      quietMs += kFrameGapStepMs;
    }
  }
}

// True when `burst` holds a 'Z' and a whole frame after it.
bool HoldsFrame(const std::string& burst) {
  std::size_t z = burst.find(kFrameMarker);
  return z != std::string::npos && burst.size() - z - 1 >= kFrameSize;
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

void ReceiveFrame(TerminalPort& port, FrameBuffer& frame) {
  std::string raw;
  for (;;) {
    CheckInterrupt();
    if (!port.WaitReadable(kFrameWaitMs)) continue;
    // The burst is read as it arrives, not after a blind pause: a silence
    // inside it must be seen, or a cut frame would be spliced with the next.
    std::string burst = port.ReadAvailable(kFrameReadTimeoutMs);
    ReadWhileArriving(port, burst, HoldsFrame);
    if (FindFrameStart(burst, &raw) && raw.size() >= kFrameSize) break;
    // No 'Z', or a fragment whose line fell silent: dropped. What comes
    // after the silence is a new burst.
  }
  for (std::size_t i = 0; i < kFrameSize; ++i) frame.bytes[i] = static_cast<std::uint8_t>(raw[i]);
  // Whatever follows the frame in the same burst (a second frame included)
  // is thrown away with it: read it off until the line is quiet, then flush.
  std::string rest;
  ReadWhileArriving(port, rest, [](const std::string&) { return false; });
  port.DiscardBuffers();
}

}  // namespace rjlink
