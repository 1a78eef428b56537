// The sixteen-byte frame buffer shared by both directions, the command numbers
// of every frame, and moving frames over the port.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/env.h"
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

// Receive timing. At 2400 baud 8N2 a byte takes 11 bit times, 4.6 ms; a 'Z'
// and sixteen bytes need under 80 ms.
constexpr int kFrameWaitMs = 50;          // readiness poll while waiting for a frame
constexpr int kFrameReadTimeoutMs = 100;  // each ReadAvailable of a burst
constexpr std::size_t kMaxRawFrame = 200;
// A burst is cut off at this many bytes (about 0.8 s of a line that never
// falls silent), so that endless noise still gives way to the next wait.
constexpr std::size_t kMaxBurst = 200;

// The inter-byte gap rule. The terminal sends its seventeen bytes back to
// back, one every 4.6 ms; a USB serial adapter hands them on in bursts up to
// 16 ms apart (its latency timer). So a frame must arrive as one burst: bytes
// with no silence longer than kFrameGapMs between them. That is three times
// the longest such gap, which leaves room for a busy machine's scheduling, and
// still short against the silence that follows a cut (at most 100 ms would
// do). A burst is read as it arrives, from its first byte: a line silent for
// longer means the frame was cut, its fragment is dropped, and what comes
// later is a new burst with a 'Z' of its own. Bytes that arrived while the
// service was busy elsewhere (its sleep between passes, a server exchange)
// carry no timing and are read as one burst.
constexpr int kFrameGapMs = 50;
// The silence is watched in readiness waits of this length: each one that
// finds nothing counts its whole time-out, and an arrival starts the count
// again.
constexpr int kFrameGapStepMs = 10;

// Writes F0 F0 A5 and bytes 1..16 as nineteen single-byte writes.
void SendFrame(TerminalPort& port, const FrameBuffer& frame);

// Waits (without limit) for a burst of input holding a 'Z' followed by
// sixteen bytes, copies those into `frame`, and discards everything else of
// the burst and the port's queues. A burst ends at a silence longer than
// kFrameGapMs (the gap rule above); one without 'Z', or with fewer than
// sixteen bytes after it, is dropped and the wait goes on, so the buffer never
// receives a partial frame, nor one spliced across a silence. The silence is
// measured by the port's readiness waits.
void ReceiveFrame(TerminalPort& port, FrameBuffer& frame);

// The bytes after the first 'Z' of a chunk (at most kMaxRawFrame), or nothing
// when the chunk holds no 'Z'. Pure.
bool FindFrameStart(std::string_view chunk, std::string* raw);

}  // namespace rjlink
