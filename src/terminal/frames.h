// The sixteen-byte frame buffer shared by both directions, the command numbers
// of every frame, and moving frames over the port.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>

#include "terminal/intake.h"
#include "terminal/terminal_port.h"

namespace rjlink {

// Bytes numbered 1 to 16, all zero at start. An outgoing frame sets only its
// own bytes; the others keep what the buffer held before and go out as they are.
struct FrameBuffer {
  std::array<std::uint8_t, 16> bytes{};

  std::uint8_t& operator[](int n) { return bytes[static_cast<std::size_t>(n - 1)]; }
  std::uint8_t operator[](int n) const { return bytes[static_cast<std::size_t>(n - 1)]; }
  // Big-endian 16-bit value of bytes n and n+1.
  std::uint16_t Word(int n) const {
    return static_cast<std::uint16_t>((*this)[n] * 256 + (*this)[n + 1]);
  }
};

// Frames from the terminal (byte 1).
constexpr std::uint8_t kTableRequest = 1;
constexpr std::uint8_t kEventReport = 2;
constexpr std::uint8_t kChipReport = 4;

// Frames to the terminal (byte 1).
constexpr std::uint8_t kClockSet = 11;
constexpr std::uint8_t kTablesBegin = 2;
constexpr std::uint8_t kSubjectRecord = 3;
constexpr std::uint8_t kPermissionRecord = 4;
constexpr std::uint8_t kTablesEnd = 5;
constexpr std::uint8_t kEventAck = 6;
constexpr std::uint8_t kTablesChanged = 7;

// Wire markers.
constexpr std::uint8_t kPreamble[] = {0xF0, 0xF0, 0xA5};  // ahead of every frame we send
constexpr char kFrameMarker = 'Z';                        // ahead of every frame we receive

// Writes F0 F0 A5 and bytes 1..16 as nineteen single-byte writes.
void SendFrame(TerminalPort& port, const FrameBuffer& frame);

// A frame the terminal sent before it could have had the service's answer to
// it: `frame`, byte for byte, in a burst that began to arrive before line time
// `beforeMs` (when the answer had left the line). The default matches nothing.
//
// The drain returns when the driver has handed the bytes on; a USB adapter
// (or a pty) may still hold a whole frame then. So an answer counts as on the
// line until one frame's line time after the drain (kSentFrameLineMs): a
// repeat the terminal began before it can have had the answer is dropped, and
// a live repeat (its answer lost) comes seconds later, not within that time.
constexpr int kSentFrameLineMs = 19 * kByteTimeMs;  // F0 F0 A5 and sixteen bytes
struct StaleFrame {
  FrameBuffer frame;
  long long beforeMs = std::numeric_limits<long long>::min();
};

// The frame intake of one pass, called when the port has input. Takes the
// first frame out of the port's intake (the first 'Z' of a burst whose
// beginning the port saw, and the sixteen bytes after it, by the rules of
// intake.h), copies its sixteen bytes into `frame` and returns true; what is
// held behind it, and what continues its burst, is dropped. A burst that
// holds no whole frame (no 'Z', or a fragment cut by a silence) is dropped,
// and so is one whose frame is `stale` (its burst may have begun before
// stale.beforeMs, see intake.h): the intake goes on with the bursts behind it.
// Waits only while the burst at hand is still arriving: for the rest of a
// frame whose 'Z' has come as long as no silence longer than kFrameGapMs ends
// it, and kFrameWindowMs at most for a burst without 'Z'. Returns false, with
// `frame` untouched, when nothing whole came: the pass goes on.
bool ReceiveFrame(TerminalPort& port, FrameBuffer& frame, const StaleFrame& stale = {});

// Where the first burst of an intake stands. Pure.
struct BurstScan {
  std::size_t arrivals = 0;     // arrivals in the first burst, up to the frame's end when whole
  bool hasMarker = false;       // the burst holds a 'Z'
  bool whole = false;           // and sixteen bytes after it
  std::size_t lastArrival = 0;  // the arrival holding the sixteenth byte after it
  bool endsAtLastByte = false;  // that byte is the last one held
  FrameBuffer frame;            // the sixteen bytes, when whole
};
BurstScan ScanFirstBurst(const std::deque<Arrival>& arrivals);
// True when the burst is `stale`'s frame sent again before its answer: its
// sixteen bytes are stale.frame's and its first arrival can have come before
// stale.beforeMs. Pure.
bool IsStaleRepeat(const BurstScan& scan, const Arrival& burstStart, const StaleFrame& stale);

}  // namespace rjlink
