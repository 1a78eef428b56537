#include "terminal/frames.h"

#include <algorithm>

namespace rjlink {

namespace {

constexpr std::size_t kFrameSize = 16;

}  // namespace

void SendFrame(TerminalPort& port, const FrameBuffer& frame) {
  for (std::uint8_t b : kPreamble) port.WriteByte(b);
  for (std::uint8_t b : frame.bytes) port.WriteByte(b);
}

BurstScan ScanFirstBurst(const std::deque<Arrival>& arrivals) {
  BurstScan scan;
  std::size_t taken = 0;  // frame bytes found after the marker
  for (std::size_t a = 0; a < arrivals.size(); ++a) {
    if (a > 0 && arrivals[a].startsBurst) break;
    scan.arrivals = a + 1;
    const std::string& bytes = arrivals[a].bytes;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (!scan.hasMarker) {
        if (c == kFrameMarker) {
          scan.hasMarker = true;
        }
        continue;
      }
      scan.frame.bytes[taken++] = static_cast<std::uint8_t>(c);
      if (taken == kFrameSize) {
        scan.whole = true;
        scan.lastArrival = a;
        scan.endsAtLastByte = a + 1 == arrivals.size() && i + 1 == bytes.size();
        return scan;
      }
    }
  }
  return scan;
}

bool IsStaleRepeat(const BurstScan& scan, const Arrival& burstStart, const StaleFrame& stale) {
  // The earliest its beginning can have come: when in doubt, the repeat is
  // taken for stale (dropping a live one only waits for the next repeat).
  return scan.whole && scan.frame.bytes == stale.frame.bytes && burstStart.firstMs < stale.beforeMs;
}

bool ReceiveFrame(TerminalPort& port, FrameBuffer& frame, const StaleFrame& stale) {
  port.CatchUp();
  const long long giveUpMs = port.NowMs() + kFrameWindowMs;
  Intake& intake = port.Input();
  for (;;) {
    if (intake.Empty()) return false;
    const BurstScan scan = ScanFirstBurst(intake.Arrivals());
    if (scan.whole && IsStaleRepeat(scan, intake.Arrivals().front(), stale)) {
      // The whole burst goes, what continues it too; the bursts behind it stay.
      std::size_t burst = scan.arrivals;
      while (burst < intake.Arrivals().size() && !intake.Arrivals()[burst].startsBurst) ++burst;
      intake.DropArrivals(burst);
      continue;
    }
    if (scan.whole) {
      frame = scan.frame;
      const bool holdsMarker =
          std::find(frame.bytes.begin(), frame.bytes.end(),
                    static_cast<std::uint8_t>(kFrameMarker)) != frame.bytes.end();
      intake.TakeFrame(scan.endsAtLastByte, holdsMarker);
      return true;
    }
    const long long now = port.NowMs();
    // No later arrival can continue the burst once the kFrameGapMs after the
    // earliest arrival of its last bytes have run out.
    const long long closesMs = intake.Arrivals()[scan.arrivals - 1].firstMs + kFrameGapMs;
    const bool closed =
        scan.arrivals < intake.Arrivals().size() || intake.Dropping() || now > closesMs;
    if (closed) {
      intake.DropArrivals(scan.arrivals);  // no whole frame in it: a fragment, or noise
      continue;
    }
    if (!scan.hasMarker && now >= giveUpMs) {
      intake.DropArrivals(scan.arrivals);  // noise that goes on: the pass does not wait for it
      return false;
    }
    const long long untilMs = scan.hasMarker ? closesMs + 1 : std::min(closesMs + 1, giveUpMs);
    port.AwaitArrival(static_cast<int>(untilMs - now));
  }
}

}  // namespace rjlink
