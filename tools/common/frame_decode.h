// The terminal's side of the serial protocol, as pure functions over bytes:
// picking frames to the terminal (F0 F0 A5 and sixteen bytes) out of a byte
// stream, naming and decoding them, building the terminal's own frames ('Z'
// and sixteen bytes), and the table store that a terminal keeps. Shared by
// rjsim and rjcheck. Nothing here touches a device or the clock.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "terminal/frames.h"

namespace rjtools {

using rjlink::FrameBuffer;
using rjlink::LocalTime;

// ---- Frames to the terminal ------------------------------------------------

enum class Incoming {
  kClockSet,
  kTablesBegin,
  kSubjectRecord,
  kPermissionRecord,
  kTablesEnd,
  kEventAck,
  kTablesChanged,
  kUnknown,
};

// By byte 1: 11 ClockSet, 2 TablesBegin, 3 SubjectRecord, 4 PermissionRecord,
// 5 TablesEnd, 6 EventAck, 7 TablesChanged, anything else kUnknown.
Incoming ClassifyIncoming(const FrameBuffer& frame);
// "ClockSet", ... "Unknown".
std::string_view IncomingName(Incoming kind);
// The kind named `name` (case-sensitive, as IncomingName spells it).
std::optional<Incoming> IncomingFromName(std::string_view name);

// The clock block, bytes 2-9: hour, minute, second, day, month, year-2000,
// weekday (1 = Monday ... 7 = Sunday), 0. `year` is the full year.
struct Clock {
  int year = 2000;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;
  int spare = 0;  // byte 9, always 0 from rjlink
};
Clock DecodeClock(const FrameBuffer& frame);
// "2024-03-10 07:05:09 (Sun)"; a weekday outside 1-7 shows as "(weekday 0?)",
// a non-zero byte 9 is added as " byte9=N".
std::string FormatClock(const Clock& clock);

// A SubjectRecord (command 3): the employee as the terminal stores it.
struct Subject {
  std::uint16_t index = 0;             // bytes 2-3
  std::array<std::uint8_t, 6> chip{};  // bytes 4-9
  std::uint8_t digits12 = 0;           // byte 10: first two digits of field 3
  std::uint8_t digits34 = 0;           // byte 11: last two digits of field 3
  std::uint8_t number = 0;             // byte 12: field 4
  std::uint8_t hours = 0;              // byte 13 without the sign bit (128)
  std::uint8_t minutes = 0;            // byte 14
  bool negative = false;               // byte 13 >= 128
  bool operator==(const Subject&) const = default;
};
Subject DecodeSubject(const FrameBuffer& frame);
// The subject as a reply line: "300|ABCDEF012345|9876|3|-90". The minutes are
// hours x 60 + minutes with the sign; a capped balance (minutes 99) cannot be
// turned back into minutes and shows as "99:99" or "-99:99".
std::string SubjectLine(const Subject& subject);
// "-1:30", "40:00", "99:99".
std::string FormatBalance(const Subject& subject);

// A PermissionRecord (command 4).
struct Permission {
  std::uint8_t category = 0;     // byte 2
  std::uint8_t number = 0;       // byte 3
  std::uint8_t fromHours = 0;    // byte 4
  std::uint8_t fromMinutes = 0;  // byte 5
  std::uint8_t toHours = 0;      // byte 6
  std::uint8_t toMinutes = 0;    // byte 7
  std::uint8_t option = 0;       // byte 8
  bool operator==(const Permission&) const = default;
};
Permission DecodePermission(const FrameBuffer& frame);
// The permission as a reply line: "1|0|450|1020|3" (hours x 60 + minutes).
std::string PermissionLine(const Permission& permission);

// Twelve upper-case hexadecimal digits.
std::string ChipHex(const std::array<std::uint8_t, 6>& chip);
// "02 07 05 ..." (sixteen bytes, upper case).
std::string HexBytes(const FrameBuffer& frame);

// An EventAck either echoes the report's bytes 3-16 with byte 2 = 0, or
// carries a display text in bytes 2-16 (byte 2 is then a character).
struct EventAckView {
  bool hasText = false;
  std::string text;           // bytes 2-16 when hasText, trailing blanks removed
  bool matchesEvent = false;  // without text: bytes 3-16 equal the given report's
};
EventAckView DecodeEventAck(const FrameBuffer& ack, const std::optional<FrameBuffer>& lastEvent);

// One line for a frame to the terminal: its name, then its fields, e.g.
// "SubjectRecord 300|ABCDEF012345|9876|3|2400 (index 300, chip ABCDEF012345,
// digits 98 76, number 3, balance 40:00)". `lastEvent` is the last
// EventReport the terminal sent, used to tell an EventAck's echo apart.
std::string DescribeIncoming(const FrameBuffer& frame, const std::optional<FrameBuffer>& lastEvent);

// Text with every byte outside printable ASCII written as \xNN.
std::string Printable(std::string_view text);

// The words of a line: runs of characters other than blank and tab.
std::vector<std::string_view> Words(std::string_view line);

// Collects bytes from the line and yields each frame to the terminal: the
// sixteen bytes after F0 F0 A5. Bytes before a preamble are counted as stray.
// Frame bytes are taken as they come, whatever their value.
class WireReader {
 public:
  void Feed(std::string_view bytes);
  // The next complete frame, or nothing until more bytes come.
  std::optional<FrameBuffer> Next();
  // Stray bytes passed over since the last call (and resets the count).
  std::size_t TakeStrayCount();

 private:
  std::string pending_;
  std::size_t stray_ = 0;
};

// ---- Frames from the terminal ----------------------------------------------

// TableRequest: byte 1 = 1, bytes 2-16 zero.
FrameBuffer TableRequestFrame();
// EventReport: 2, index (2 bytes), code, pass type, place, hour, minute,
// second, day, month, year-2000, want-text flag (1 = yes, else 0), then zeros.
FrameBuffer EventReportFrame(std::uint16_t index, std::uint8_t code, std::uint8_t passType,
                             std::uint8_t place, const LocalTime& when, bool wantText);
// ChipReport: 4, chip (6 bytes), write, read and end positions (2 bytes
// each), 128 for a 32 kB memory or 0 for 64 kB, NetErr, LostUD.
FrameBuffer ChipReportFrame(const std::array<std::uint8_t, 6>& chip, std::uint16_t write,
                            std::uint16_t read, std::uint16_t end, bool ram32, std::uint8_t netErr,
                            std::uint8_t lostUd);
// 'Z' followed by the sixteen bytes.
std::string TerminalWire(const FrameBuffer& frame);
// "TableRequest", "EventReport index 300 ...", ... for the simulator's log.
std::string DescribeOutgoing(const FrameBuffer& frame);

// ---- The terminal's table store -------------------------------------------

// Subjects by index and permissions by category, as the last complete table
// transfer left them. A TablesBegin opens a new transfer; its records are
// collected apart and replace the store only at TablesEnd. A transfer that
// never ends (rjlink sends only TablesBegin for a short reply) leaves the
// store as it was.
class TableStore {
 public:
  // Applies one frame to the terminal; frames other than the four of a table
  // transfer are ignored. A record outside a transfer is counted as stray.
  void Apply(const FrameBuffer& frame);

  const std::map<std::uint16_t, Subject>& Subjects() const { return subjects_; }
  const std::map<std::uint8_t, std::vector<Permission>>& Permissions() const {
    return permissions_;
  }
  bool TransferOpen() const { return open_; }
  int CompletedTransfers() const { return completed_; }
  int StrayRecords() const { return stray_; }

  // The store as reply lines: the subjects by index, "-------", the
  // permissions by category in the order received.
  std::vector<std::string> ReplyLines() const;
  // A readable listing for the `store` command.
  std::string Format() const;

 private:
  std::map<std::uint16_t, Subject> subjects_;
  std::map<std::uint8_t, std::vector<Permission>> permissions_;
  std::map<std::uint16_t, Subject> newSubjects_;
  std::map<std::uint8_t, std::vector<Permission>> newPermissions_;
  bool open_ = false;
  int completed_ = 0;
  int stray_ = 0;
};

// Sets the time fields (bytes 7-12) of an EventReport.
void SetEventTime(FrameBuffer& frame, const LocalTime& when);

}  // namespace rjtools
