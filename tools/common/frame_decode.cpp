/*
 * Translates between the sixteen-byte frames of the terminal line and readable text, for both
 * directions of the traffic. WireReader cuts incoming bytes into frames, ClassifyIncoming picks
 * the kind from byte 1, and the Decode functions unpack the fields that the line and Format
 * functions print. The frame builders and TerminalWire go the other way, from values to the bytes
 * a terminal sends. TableStore collects the records of a table transfer and puts them in force
 * when the transfer ends. Frame bytes are numbered from 1 with frame[n], but from 0 in
 * frame.bytes.
 */
#include "frame_decode.h"

#include <cstdio>
#include <initializer_list>
#include <sstream>

namespace rjtools {

namespace {

constexpr int kYearBase = 2000;
constexpr std::uint8_t kNegativeFlag = 128;  // byte 13 of a SubjectRecord
constexpr std::uint8_t kCappedMinutes = 99;  // byte 14 when the hours were capped at 99
constexpr std::uint8_t kRam32Flag = 0x80;    // byte 14 of a ChipReport
constexpr std::uint8_t kWantText = 1;        // byte 13 of an EventReport
constexpr std::size_t kFrameSize = 16;
constexpr std::size_t kDisplayChars = 15;
constexpr char kSeparatorLine[] = "-------";

const char* const kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// The result is cut at 255 characters, so long parts such as HexBytes are appended outside it. The
// arguments go through C varargs: pass a std::string as c_str().
std::string Fmt(const char* fmt, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// The parts one after another. Used instead of chains of operator+ that start
// with a literal: g++ 12 at -O2 warns falsely (-Wrestrict) on those once the
// string's replace is inlined.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

// Turns a time into plain minutes: 8 hours and 30 minutes give "510".
std::string Minutes(int hours, int minutes) { return std::to_string(hours * 60 + minutes); }

}  // namespace

// The words are views into `line`, so the text behind it must outlive them. Runs of blanks and
// tabs, also at either end, yield no empty words.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

Incoming ClassifyIncoming(const FrameBuffer& frame) {
  switch (frame[1]) {
    case rjlink::kClockSet:
      return Incoming::kClockSet;
    case rjlink::kTablesBegin:
      return Incoming::kTablesBegin;
    case rjlink::kSubjectRecord:
      return Incoming::kSubjectRecord;
    case rjlink::kPermissionRecord:
      return Incoming::kPermissionRecord;
    case rjlink::kTablesEnd:
      return Incoming::kTablesEnd;
    case rjlink::kEventAck:
      return Incoming::kEventAck;
    case rjlink::kTablesChanged:
      return Incoming::kTablesChanged;
    default:
      return Incoming::kUnknown;
  }
}

std::string_view IncomingName(Incoming kind) {
  switch (kind) {
    case Incoming::kClockSet:
      return "ClockSet";
    case Incoming::kTablesBegin:
      return "TablesBegin";
    case Incoming::kSubjectRecord:
      return "SubjectRecord";
    case Incoming::kPermissionRecord:
      return "PermissionRecord";
    case Incoming::kTablesEnd:
      return "TablesEnd";
    case Incoming::kEventAck:
      return "EventAck";
    case Incoming::kTablesChanged:
      return "TablesChanged";
    // Leaving the switch without a default lets the compiler warn when a new kind has no name
    // here.
    case Incoming::kUnknown:
      break;
  }
  return "Unknown";
}

// Searches by IncomingName, so the two cannot disagree; the match is exact, case included.
// "Unknown" is itself a valid name and yields kUnknown, while nullopt means that no kind is called
// that.
std::optional<Incoming> IncomingFromName(std::string_view name) {
  for (Incoming kind : {Incoming::kClockSet, Incoming::kTablesBegin, Incoming::kSubjectRecord,
                        Incoming::kPermissionRecord, Incoming::kTablesEnd, Incoming::kEventAck,
                        Incoming::kTablesChanged, Incoming::kUnknown}) {
    if (IncomingName(kind) == name) return kind;
  }
  return std::nullopt;
}

// Copies the bytes without a range check, so a month of 13 reaches the printed text as it came.
// The year alone is shifted: 24 becomes 2024.
Clock DecodeClock(const FrameBuffer& frame) {
  Clock c;
  c.hour = frame[2];
  c.minute = frame[3];
  c.second = frame[4];
  c.day = frame[5];
  c.month = frame[6];
  c.year = kYearBase + frame[7];
  c.weekday = frame[8];
  c.spare = frame[9];
  return c;
}

std::string FormatClock(const Clock& c) {
  // Weekdays run from 1 for Mon to 7 for Sun. A value outside that range must not index the table
  // and is printed as, say, "weekday 0?".
  std::string weekday = c.weekday >= 1 && c.weekday <= 7
                            ? std::string(kWeekdays[c.weekday - 1])
                            : "weekday " + std::to_string(c.weekday) + "?";
  std::string text = Fmt("%04d-%02d-%02d %02d:%02d:%02d (%s)", c.year, c.month, c.day, c.hour,
                         c.minute, c.second, weekday.c_str());
  // The spare byte is mentioned just when it is not zero, so that an unusual value stands out.
  if (c.spare != 0) text += " byte9=" + std::to_string(c.spare);
  return text;
}

Subject DecodeSubject(const FrameBuffer& frame) {
  Subject s;
  s.index = frame.Word(2);
  for (int k = 0; k < 6; ++k) s.chip[static_cast<std::size_t>(k)] = frame[4 + k];
  s.digits12 = frame[10];
  s.digits34 = frame[11];
  s.number = frame[12];
  // Byte 13 holds the sign in its top bit and the hours in the other seven: 130 is 128 + 2, a
  // negative balance of 2 hours.
  s.negative = frame[13] >= kNegativeFlag;
  s.hours = static_cast<std::uint8_t>(frame[13] & ~kNegativeFlag);
  s.minutes = frame[14];
  return s;
}

std::string FormatBalance(const Subject& s) {
  // The sign is printed apart from the hours, since a balance of minus half an hour has 0 hours
  // and would lose it: it gives "-0:30".
  return Fmt("%s%d:%02d", s.negative ? "-" : "", s.hours, s.minutes);
}

std::string SubjectLine(const Subject& s) {
  // Minutes of 99 are a marker, not a time, so such a balance keeps the h:mm form instead of being
  // added up. Others become signed minutes: negative, 2 hours and 5 minutes give "-125".
  std::string balance = s.minutes == kCappedMinutes
                            ? FormatBalance(s)
                            : Join({s.negative ? "-" : "", Minutes(s.hours, s.minutes)});
  // The two digit bytes are padded to two places and joined, so 12 and 5 print as "1205".
  return Fmt("%u|%s|%02u%02u|%u|%s", s.index, ChipHex(s.chip).c_str(), s.digits12, s.digits34,
             s.number, balance.c_str());
}

Permission DecodePermission(const FrameBuffer& frame) {
  return Permission{frame[2], frame[3], frame[4], frame[5], frame[6], frame[7], frame[8]};
}

// Both times are printed as minutes: from 8:30 to 17:00 in category 2, number 3, option 1 gives
// "2|3|510|1020|1".
std::string PermissionLine(const Permission& p) {
  return Fmt("%u|%u|%s|%s|%u", p.category, p.number, Minutes(p.fromHours, p.fromMinutes).c_str(),
             Minutes(p.toHours, p.toMinutes).c_str(), p.option);
}

std::string ChipHex(const std::array<std::uint8_t, 6>& chip) {
  std::string text;
  for (std::uint8_t b : chip) text += Fmt("%02X", b);
  return text;
}

std::string HexBytes(const FrameBuffer& frame) {
  std::string text;
  for (std::uint8_t b : frame.bytes) {
    if (!text.empty()) text += ' ';
    text += Fmt("%02X", b);
  }
  return text;
}

// The backslash is escaped as well, as \x5C, so that an escape in the result cannot be confused
// with the same characters in the text.
std::string Printable(std::string_view text) {
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += ch;
    } else {
      out += Fmt("\\x%02X", c);
    }
  }
  return out;
}

// Byte 2 decides the form of the acknowledgement. When it is not zero, bytes 2-16 are fifteen
// characters of display text; when it is zero, bytes 3-16 are compared with those of the last
// event report. Without a last event matchesEvent is not set.
EventAckView DecodeEventAck(const FrameBuffer& ack, const std::optional<FrameBuffer>& lastEvent) {
  EventAckView view;
  if (ack[2] != 0) {
    view.hasText = true;
    for (std::size_t i = 0; i < kDisplayChars; ++i)
      view.text += static_cast<char>(ack.bytes[i + 1]);
    // For a text of nothing but spaces find_last_not_of returns npos, and npos + 1 wraps to 0, so
    // the whole text is erased.
    view.text.erase(view.text.find_last_not_of(' ') + 1);
    return view;
  }
  if (lastEvent) {
    view.matchesEvent = true;
    // Byte 2 stays out of the comparison: it is zero here, while a report carries the high byte of
    // its index there.
    for (int i = 3; i <= 16; ++i)
      view.matchesEvent = view.matchesEvent && ack[i] == (*lastEvent)[i];
  }
  return view;
}

std::string DescribeIncoming(const FrameBuffer& frame,
                             const std::optional<FrameBuffer>& lastEvent) {
  Incoming kind = ClassifyIncoming(frame);
  std::string text(IncomingName(kind));
  switch (kind) {
    case Incoming::kClockSet:
    case Incoming::kTablesBegin:
    case Incoming::kTablesEnd:
    case Incoming::kTablesChanged:
      text += Join({" ", FormatClock(DecodeClock(frame))});
      break;
    case Incoming::kSubjectRecord: {
      Subject s = DecodeSubject(frame);
      text += Join({" ", SubjectLine(s),
                    Fmt(" (index %u, chip %s, digits %02u %02u, number %u, balance %s)", s.index,
                        ChipHex(s.chip).c_str(), s.digits12, s.digits34, s.number,
                        FormatBalance(s).c_str())});
      break;
    }
    case Incoming::kPermissionRecord: {
      Permission p = DecodePermission(frame);
      text += Join({" ", PermissionLine(p),
                    Fmt(" (category %u, number %u, %u:%02u, %u:%02u, number %u)", p.category,
                        p.number, p.fromHours, p.fromMinutes, p.toHours, p.toMinutes, p.option)});
      break;
    }
    case Incoming::kEventAck: {
      EventAckView view = DecodeEventAck(frame, lastEvent);
      if (view.hasText) {
        text += " text \"" + Printable(view.text) + "\"";
      } else if (view.matchesEvent) {
        // lastEvent can be dereferenced here, because DecodeEventAck sets matchesEvent to true
        // only when it was given an event.
        text += Fmt(" for event %u (no text)", lastEvent->Word(2));
      } else {
        // Each byte takes three characters in HexBytes, two digits and a space, so substr(6) drops
        // bytes 1 and 2 and leaves the echoed part.
        text += " without text, echo " + HexBytes(frame).substr(6);
        if (lastEvent) text += " (does not match the last EventReport)";
      }
      break;
    }
    case Incoming::kUnknown:
      text += Fmt(" command %u: ", frame[1]) + HexBytes(frame);
      break;
  }
  return text;
}

// The pieces may be split anywhere, even inside a preamble. One Feed can complete several frames,
// so call Next until it returns nothing.
void WireReader::Feed(std::string_view bytes) { pending_.append(bytes); }

std::optional<FrameBuffer> WireReader::Next() {
  static const std::string kWirePreamble(reinterpret_cast<const char*>(rjlink::kPreamble),
                                         sizeof rjlink::kPreamble);
  std::size_t at = pending_.find(kWirePreamble);
  if (at == std::string::npos) {
    // Keep a tail that may be the start of a preamble; the rest is stray.
    std::size_t keep = std::min<std::size_t>(pending_.size(), kWirePreamble.size() - 1);
    // Looks for the longest tail that equals the start of the preamble. With the preamble F0 F0 A5
    // and 41 F0 F0 pending, two bytes are kept and 41 counts as stray; with F0 41 pending nothing
    // is kept and both are stray.
    while (keep > 0 &&
           pending_.compare(pending_.size() - keep, keep, kWirePreamble, 0, keep) != 0) {
      --keep;
    }
    stray_ += pending_.size() - keep;
    pending_.erase(0, pending_.size() - keep);
    return std::nullopt;
  }
  // The preamble is there but the frame is not complete. What precedes it is counted and dropped
  // now, so the preamble moves to position 0 and the next call does not count those bytes again.
  if (pending_.size() < at + kWirePreamble.size() + kFrameSize) {
    stray_ += at;
    pending_.erase(0, at);
    return std::nullopt;
  }
  FrameBuffer frame;
  for (std::size_t i = 0; i < kFrameSize; ++i) {
    frame.bytes[i] = static_cast<std::uint8_t>(pending_[at + kWirePreamble.size() + i]);
  }
  stray_ += at;
  // Preamble and content go together, so a preamble pattern inside the content cannot start a
  // frame of its own.
  pending_.erase(0, at + kWirePreamble.size() + kFrameSize);
  return frame;
}

// Returns the count since the last call and starts again from 0; successive results can be added
// up.
std::size_t WireReader::TakeStrayCount() {
  std::size_t n = stray_;
  stray_ = 0;
  return n;
}

FrameBuffer TableRequestFrame() {
  FrameBuffer f;
  f[1] = rjlink::kTableRequest;
  return f;
}

void SetEventTime(FrameBuffer& f, const LocalTime& when) {
  f[7] = static_cast<std::uint8_t>(when.hour);
  f[8] = static_cast<std::uint8_t>(when.minute);
  f[9] = static_cast<std::uint8_t>(when.second);
  f[10] = static_cast<std::uint8_t>(when.day);
  f[11] = static_cast<std::uint8_t>(when.month);
  // The year has to fit in one byte, counted from 2000: 2024 is stored as 24, and years outside
  // 2000-2255 wrap around.
  f[12] = static_cast<std::uint8_t>((when.year - kYearBase) & 0xFF);
}

FrameBuffer EventReportFrame(std::uint16_t index, std::uint8_t code, std::uint8_t passType,
                             std::uint8_t place, const LocalTime& when, bool wantText) {
  FrameBuffer f;
  f[1] = rjlink::kEventReport;
  // Sent with the high byte first: index 300 becomes 1 and 44, as 1 * 256 + 44.
  f[2] = static_cast<std::uint8_t>(index >> 8);
  f[3] = static_cast<std::uint8_t>(index & 0xFF);
  f[4] = code;
  f[5] = passType;
  f[6] = place;
  SetEventTime(f, when);
  f[13] = wantText ? kWantText : 0;
  return f;
}

FrameBuffer ChipReportFrame(const std::array<std::uint8_t, 6>& chip, std::uint16_t write,
                            std::uint16_t read, std::uint16_t end, bool ram32, std::uint8_t netErr,
                            std::uint8_t lostUd) {
  FrameBuffer f;
  f[1] = rjlink::kChipReport;
  for (int k = 0; k < 6; ++k) f[2 + k] = chip[static_cast<std::size_t>(k)];
  // The three positions are split like the index of an event report, high byte first, into bytes
  // 8-13.
  f[8] = static_cast<std::uint8_t>(write >> 8);
  f[9] = static_cast<std::uint8_t>(write & 0xFF);
  f[10] = static_cast<std::uint8_t>(read >> 8);
  f[11] = static_cast<std::uint8_t>(read & 0xFF);
  f[12] = static_cast<std::uint8_t>(end >> 8);
  f[13] = static_cast<std::uint8_t>(end & 0xFF);
  f[14] = ram32 ? kRam32Flag : 0;
  f[15] = netErr;
  f[16] = lostUd;
  return f;
}

// A frame from the terminal is seventeen bytes long, one marker and the content. It has no
// preamble, so WireReader is not meant for this direction.
std::string TerminalWire(const FrameBuffer& frame) {
  std::string wire(1, rjlink::kFrameMarker);
  for (std::uint8_t b : frame.bytes) wire += static_cast<char>(b);
  return wire;
}

std::string DescribeOutgoing(const FrameBuffer& f) {
  switch (f[1]) {
    case rjlink::kTableRequest:
      return "TableRequest";
    case rjlink::kEventReport:
      return Fmt("EventReport index %u, code %u, type %u, place %u, %02u:%02u:%02u %u.%u.%u, %s",
                 f.Word(2), f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], kYearBase + f[12],
                 f[13] == kWantText ? "wants text" : "no text");
    case rjlink::kChipReport: {
      std::array<std::uint8_t, 6> chip{};
      for (int k = 0; k < 6; ++k) chip[static_cast<std::size_t>(k)] = f[2 + k];
      return Fmt("ChipReport chip %s, write %u, read %u, end %u, %s, %u NetErr, %u LostUD",
                 ChipHex(chip).c_str(), f.Word(8), f.Word(10), f.Word(12),
                 f[14] == kRam32Flag ? "32 kB" : "64 kB", f[15], f[16]);
    }
    default:
      return Fmt("frame with command %u: ", f[1]) + HexBytes(f);
  }
}

// Records gather in newSubjects_ and newPermissions_ between TablesBegin and TablesEnd, and
// replace the tables in force at the end. A transfer that breaks off therefore leaves the old
// tables as they were. Records or a TablesEnd without an open transfer are counted as stray and
// change nothing else.
void TableStore::Apply(const FrameBuffer& frame) {
  switch (ClassifyIncoming(frame)) {
    case Incoming::kTablesBegin:
      open_ = true;
      // A TablesBegin during an open transfer starts over and drops the records gathered so far.
      newSubjects_.clear();
      newPermissions_.clear();
      break;
    case Incoming::kSubjectRecord:
      if (!open_) {
        ++stray_;
        break;
      }
      {
        Subject s = DecodeSubject(frame);
        // A second record with the same index replaces the first, whereas permissions are appended
        // below, repeated ones included.
        newSubjects_[s.index] = s;
      }
      break;
    case Incoming::kPermissionRecord:
      if (!open_) {
        ++stray_;
        break;
      }
      {
        Permission p = DecodePermission(frame);
        newPermissions_[p.category].push_back(p);
      }
      break;
    case Incoming::kTablesEnd:
      if (!open_) {
        ++stray_;
        break;
      }
      subjects_ = std::move(newSubjects_);
      permissions_ = std::move(newPermissions_);
      // A moved-from container has an unspecified content, so both are cleared explicitly.
      newSubjects_.clear();
      newPermissions_.clear();
      open_ = false;
      ++completed_;
      break;
    default:
      break;
  }
}

std::vector<std::string> TableStore::ReplyLines() const {
  std::vector<std::string> lines;
  for (const auto& [index, s] : subjects_) lines.push_back(SubjectLine(s));
  // The separator is there even when both tables are empty, so the result has at least one line.
  lines.push_back(kSeparatorLine);
  for (const auto& [category, list] : permissions_) {
    for (const Permission& p : list) lines.push_back(PermissionLine(p));
  }
  return lines;
}

std::string TableStore::Format() const {
  std::ostringstream out;
  std::size_t permissionCount = 0;
  // permissions_ holds a list per category, so its own size would give the number of categories
  // instead.
  for (const auto& [category, list] : permissions_) permissionCount += list.size();
  out << "store: " << subjects_.size() << " subjects, " << permissionCount << " permissions, from "
      << completed_ << " complete table transfer(s)";
  if (open_) out << "; a transfer is open (TablesBegin without TablesEnd yet)";
  if (stray_ > 0) out << "; " << stray_ << " record(s) outside a transfer ignored";
  out << "\n";
  for (const auto& [index, s] : subjects_) {
    out << "  subject " << SubjectLine(s) << "   (balance " << FormatBalance(s) << ")\n";
  }
  for (const auto& [category, list] : permissions_) {
    for (const Permission& p : list) {
      out << "  permission " << PermissionLine(p) << "   ("
          << Fmt("%u:%02u", p.fromHours, p.fromMinutes) << " to "
          << Fmt("%u:%02u", p.toHours, p.toMinutes) << ")\n";
    }
  }
  return out.str();
}

}  // namespace rjtools
