// The intake: bytes from the terminal as they arrived, with their arrival
// times, kept by the port until the polling pass takes a frame out of them.
//
// The port reads the line in every wait of the service (the pass's waits, the
// sleep between passes, the HTTP exchange, the output drain), so the driver's
// queue never holds bytes for long and every read carries the time it was
// made. What a frame is, in those times:
//
// - A burst is a run of arrivals with no silence longer than kFrameGapMs
//   between them. A frame is the first 'Z' of a burst and the sixteen bytes
//   after it, all within the burst. The terminal sends its seventeen bytes
//   back to back, 78 ms at 2400 baud 8N2; the pass reads a burst 200 ms after
//   its first byte, so a frame with a silence of up to about 120 ms inside it
//   is still whole then. A silence longer than kFrameGapMs means the frame
//   was cut: the fragment before it is dropped, never joined with what comes
//   after.
// - A silence is counted only where it surely was: an arrival joins the one
//   before it unless it was read more than kFrameGapMs after the earliest
//   moment that one can have arrived. Bytes the port reads after a stretch in
//   which it did not watch the line (reading a reply file, a driver that
//   cannot tell its output queue during the drain) may have come at any time
//   since the port last saw the line empty; their arrival counts from then.
//   So an unwatched stretch never joins bytes across a silence it cannot rule
//   out; bytes read together in one read count as back to back.
// - What follows a taken frame is discarded by the clock: arrivals read up to
//   the frame's first byte plus kFrameReadPointMs that continue its burst are
//   thrown away with it; the first arrival after that moment, or after a
//   silence, is kept for the next pass. So is everything that arrives once
//   the service has written to the terminal again: that is the terminal's
//   answer to it, never a tail of the frame before.
// - The intake holds at most kIntakeCapacity bytes, the oldest ones. What
//   arrives while it is full is dropped and counted, and the next arrival
//   kept starts a burst of its own, so nothing is joined across the loss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace rjlink {

// The longest silence between two bytes of one frame.
constexpr int kFrameGapMs = 120;
// When the pass reads a burst: this long after its first byte. What arrived
// behind a frame up to then is thrown away with it.
constexpr int kFrameReadPointMs = 200;
// How long the frame intake waits for a burst that holds no 'Z' yet.
constexpr int kFrameWindowMs = 200;
// The intake keeps this many bytes, as much as the tty driver's own input
// buffer holds: a whole burst of four seconds of line time.
constexpr std::size_t kIntakeCapacity = 4096;

// Bytes from one read of the line.
struct Arrival {
  std::string bytes;
  long long firstMs = 0;   // the earliest moment the first of them can have arrived
  long long readMs = 0;    // when they were read: the latest any of them can have arrived
  bool afterLoss = false;  // bytes were dropped right before these (the intake was full)
};

// True when `next` continues the burst of `prev`: no silence longer than
// kFrameGapMs can lie between them. Pure.
bool ContinuesBurst(const Arrival& prev, const Arrival& next);

class Intake {
 public:
  // Takes in bytes read at `readMs` that can have arrived from `firstMs` on.
  // Bytes that continue the discarded tail of a taken frame are dropped (see
  // DiscardBehindFrame); what does not fit kIntakeCapacity is dropped and
  // counted in LostBytes().
  void Add(std::string bytes, long long firstMs, long long readMs);

  bool Empty() const { return arrivals_.empty(); }
  const std::deque<Arrival>& Arrivals() const { return arrivals_; }
  // True when bytes were dropped after the last arrival held: nothing that
  // comes later continues its burst.
  bool LossPending() const { return lossPending_; }
  // Bytes dropped so far because the intake was full.
  std::uint64_t LostBytes() const { return lostBytes_; }

  // Removes the first `count` arrivals.
  void DropArrivals(std::size_t count);
  // Takes a frame out: removes the arrivals up to and including
  // `lastArrival`, which holds the frame's last byte (bytes behind it in the
  // same read go with it), the frame's 'Z' having come in `markerArrival`.
  // Then discards the arrivals that follow, and those still to come, as long
  // as they were read no later than the earliest arrival of the 'Z' plus
  // kFrameReadPointMs and continue the burst.
  void DiscardBehindFrame(std::size_t markerArrival, std::size_t lastArrival);
  // Ends the discard behind a frame for what is still to come.
  void StopDiscarding() { discarding_ = false; }
  bool Discarding() const { return discarding_; }

 private:
  std::deque<Arrival> arrivals_;
  std::size_t heldBytes_ = 0;
  bool lossPending_ = false;
  std::uint64_t lostBytes_ = 0;
  // The discard behind a taken frame, while it lasts for bytes still to come.
  bool discarding_ = false;
  long long discardUntilMs_ = 0;
  Arrival discardTail_;  // the last arrival discarded (its times only)
};

}  // namespace rjlink
