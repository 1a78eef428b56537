// The intake: bytes from the terminal as they arrived, with their arrival
// times, kept by the port until the polling pass takes a frame out of them.
//
// The port reads the line in every wait of the service (the pass's waits, the
// sleep between passes, the HTTP exchange, the output drain), so the driver's
// queue never holds bytes for long and every read carries the time it was
// made. The terminal's frames carry no check sum and any of their sixteen
// bytes can be 0x5A, the marker 'Z'; so the one thing that keeps a 'Z' inside
// a frame from being taken for a marker is where the intake looks for one.
// The contract:
//
// - A burst is a run of arrivals with no silence longer than kFrameGapMs
//   between them. The terminal sends its seventeen bytes back to back, 78 ms
//   at 2400 baud 8N2; a frame may hold a silence of up to kFrameGapMs (an
//   adapter that hands bytes on in lumps, a terminal that pauses), never
//   more. A silence longer than that cuts a frame: the fragment before it is
//   dropped, never joined with what comes after.
// - A 'Z' is looked for only where a frame can begin: from the start of a
//   burst whose beginning the port saw. The port saw a beginning when the
//   bytes came after a silence longer than kFrameGapMs that is sure (the
//   earliest they can have come is more than kFrameGapMs after the latest the
//   bytes before can have come), or as the first bytes after a taken frame
//   that answer the service's own output (below). In such a burst, bytes
//   ahead of the first 'Z' are noise and are skipped (a line driver switching
//   on), and the first 'Z' is the marker, a stray 'Z' right ahead of the
//   real one included. The frame is the marker and the sixteen bytes after
//   it, all in the burst.
// - Bytes whose beginning the port did not see never yield a frame: they are
//   dropped, with everything that continues them, until the next sure
//   silence longer than kFrameGapMs. That covers bytes that continue a burst
//   behind a taken frame, bytes after bytes lost to a full intake, bytes that
//   continue a burst dropped for holding no frame, bytes that can neither be
//   joined to the ones before nor surely be apart from them (read after a
//   stretch in which the port did not watch the line), bytes read together
//   after an unwatched stretch longer than kFrameGapMs (a silence may hide
//   inside them), and bytes that come right after the port is opened (a
//   frame may have been under way).
// - What queued behind a taken frame is dropped: every arrival held behind
//   it, whole frames of later bursts included, and every byte that continues
//   its burst. The service's output does not end that: a frame that is
//   arriving while the service writes is still the terminal's, not its answer.
// - The terminal's answer: when nothing at all has arrived after a taken
//   frame's last byte by the time the service writes to the terminal again
//   (the port takes in what waits unread first), the next bytes to come are
//   the first the terminal sends after that frame, so they begin a burst
//   however soon they come. That holds only where the frame taken was one the
//   terminal sent: a frame read after noise holding a 'Z' (below) ends inside
//   the real frame, and what follows is that frame's rest. Such a frame always
//   holds the real frame's marker among its sixteen bytes, so a frame whose
//   bytes hold a 0x5A opens no way for the answer. Otherwise the answer is
//   taken after a sure silence; when it continues a burst (the terminal sent
//   its next event less than kFrameGapMs after the end of a frame that
//   arrived behind the taken one, or the frame taken held a 0x5A), it is
//   dropped, and the terminal's repeat of a frame it got no answer to brings
//   it through. A frame right behind the taken one whose first byte comes
//   only after the output began is such an answer: it is whole, and taken.
// - A repeat sent before the answer: the terminal sends an event report again
//   every few seconds until it has the acknowledgment, and the port reads the
//   line while the service waits for the server, so a stalled exchange leaves
//   repeats queued behind it. The frame intake is given the report just
//   handled and the line time by which its exchange's output had surely left
//   the line (the drain, and one frame's line time for a driver that hands
//   bytes on before they are sent, see StaleFrame). A frame byte for
//   byte that report, in a burst whose first bytes can have come before that
//   moment (the earliest they can have come counts: in doubt it is stale), is
//   never answered: its burst is dropped, with what continues it, whatever
//   the exchange's outcome (after a failed one the terminal repeats the report
//   anyway). The bursts held behind it are looked at as if it had never come,
//   so the terminal's next event, sent when the acknowledgment came, is taken
//   at once. A repeat that begins after that moment is the terminal's, sent
//   because the acknowledgment was lost: it is taken and answered again.
//
// The trade against the plain read of a frame (wait, read what has come, take
// the first 'Z', throw the rest away): that read also takes a frame from bytes
// whose beginning went unseen, and can then take a 'Z' inside a frame for a
// marker and invent an event; the intake drops such bytes instead. What it
// drops is a frame the terminal sent without a pause behind another or right
// after a loss or an unwatched stretch; an event report the terminal got no
// acknowledgment for is sent again, so dropping delays it and never loses it.
//
// The one remaining way to take a frame the terminal did not send: noise that
// itself holds a 0x5A ahead of a frame in one burst (a cut frame is such
// noise). Noise ahead of a frame is rare to begin with (a driver switching
// on); given noise of n random bytes, the odds that it holds a 0x5A are about
// n/256, and a cut frame followed by a frame with less than kFrameGapMs of
// silence between them is read as one spliced frame every time.
//
// The intake holds at most kIntakeCapacity bytes, the oldest ones. What does
// not fit is dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace rjlink {

// The longest silence between two bytes of one frame.
constexpr int kFrameGapMs = 120;
// How long the frame intake waits for a burst that holds no 'Z' yet.
constexpr int kFrameWindowMs = 200;
// The intake keeps this many bytes, as much as the tty driver's own input
// buffer holds: a whole burst of four seconds of line time.
constexpr std::size_t kIntakeCapacity = 4096;

// Bytes from one read of the line.
struct Arrival {
  std::string bytes;
  long long firstMs = 0;     // the earliest moment the first of them can have arrived
  long long readMs = 0;      // when they were read: the latest any of them can have arrived
  bool startsBurst = false;  // the port saw their burst begin with them
};

// How the bytes of `next` stand to those of `prev`, by their times. Pure.
enum class Spacing {
  kContinues,     // no silence longer than kFrameGapMs can lie between them
  kApart,         // surely a silence longer than kFrameGapMs between them
  kUndetermined,  // either can be
};
Spacing SpacingBetween(const Arrival& prev, const Arrival& next);

class Intake {
 public:
  // `openedMs`: when the port was opened; a frame may have been under way
  // then, so what continues it is dropped.
  explicit Intake(long long openedMs);

  // Takes in bytes read at `readMs` that can have arrived from `firstMs` on,
  // by the rules at the top: kept as the start or the continuation of a
  // burst, or dropped.
  void Add(std::string bytes, long long firstMs, long long readMs);

  bool Empty() const { return arrivals_.empty(); }
  // Every arrival held begins a burst or continues the one before it.
  const std::deque<Arrival>& Arrivals() const { return arrivals_; }
  // True while arrivals are dropped: what comes next is kept only after a
  // sure silence (or as the answer to output, see AwaitAnswer). The last
  // burst held then can no longer grow.
  bool Dropping() const { return dropping_; }
  // Bytes dropped so far because the intake was full.
  std::uint64_t LostBytes() const { return lostBytes_; }

  // Drops the first `count` arrivals (a burst without a frame). When that
  // empties the intake, what continues them is dropped too.
  void DropArrivals(std::size_t count);
  // Takes a frame out of the first burst: drops everything held, and what
  // continues the last bytes seen. An output opens the way for the answer
  // (NoteOutput) when `endsAtLastByte` (the frame's last byte is the last byte
  // held) and not `holdsMarker` (a 0x5A among its sixteen bytes).
  void TakeFrame(bool endsAtLastByte, bool holdsMarker);
  // The service is about to write to the terminal, with everything unread
  // taken in. When nothing has arrived since a frame taken clean, the next
  // bytes to come begin a burst.
  void NoteOutput();
  // True when NoteOutput would open the way for the answer: a frame was taken
  // clean and nothing has arrived since.
  bool AwaitsOutput() const { return cleanAfterFrame_ && !answerOpen_; }

 private:
  std::deque<Arrival> arrivals_;
  std::size_t heldBytes_ = 0;
  std::uint64_t lostBytes_ = 0;
  bool dropping_ = true;
  // The last arrival seen, held or dropped (its times only).
  Arrival last_;
  // A frame was taken and nothing has arrived since its last byte.
  bool cleanAfterFrame_ = false;
  // Output went out after such a frame: the next bytes begin a burst.
  bool answerOpen_ = false;
};

}  // namespace rjlink
