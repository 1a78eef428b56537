#include "server/reply_handlers.h"

#include "common/line_io.h"
#include "common/parse_integer.h"
#include "instance/log.h"
#include "server/reply_files.h"
#include "terminal/encodings.h"

namespace rjlink {

namespace {

constexpr std::size_t kRestLimit = 200;       // NextField keeps at most this much after a "|"
constexpr std::size_t kLastFieldLimit = 100;  // the fifth field of a table line
constexpr std::size_t kDigitsField3 = 4;      // field 3 of an employee line: two digit pairs
constexpr std::size_t kMinPermissionLine = 6;
constexpr char kSeparator[] = "-------";  // employees above, permissions below
constexpr char kOkHeader[] = "---OK---";
constexpr char kErrHeader[] = "---Err--";
constexpr char kTableSync[] = "tabsync";
constexpr int kChipBytes = 6;
constexpr int kMinutesPerHour = 60;
constexpr int kMaxHours = 99;       // SubjectRecord bytes 13-14 become 99, 99 beyond it
constexpr int kNegativeFlag = 128;  // added to the hours of a negative minute count

// A field as a number: ParseInteger, then only the low 16 bits are kept.
std::uint16_t FieldNumber(std::string_view field) {
  return static_cast<std::uint16_t>(ParseInteger(field));
}

std::uint8_t Low8(unsigned value) { return static_cast<std::uint8_t>(value & 0xFF); }

// SubjectRecord from "index|chip|four digits|number|signed minutes".
void BuildSubjectRecord(Service& service, const std::string& line) {
  FrameBuffer& frame = service.frame;
  std::string rest = line;

  std::string index = NextField(rest);
  LogSubjectTransfer(*service.env, index);
  std::uint16_t n = FieldNumber(index);
  frame[2] = Low8(n >> 8);
  frame[3] = Low8(n);

  std::string chip = NextField(rest);
  for (int k = 1; k <= kChipBytes; ++k) {
    std::size_t from = static_cast<std::size_t>(2 * k - 2);
    frame[3 + k] = HexToByte(from < chip.size() ? std::string_view(chip).substr(from, 2) : "");
  }

  std::string digits = NextField(rest);
  if (digits.size() < kDigitsField3)
    digits = std::string(kDigitsField3 - digits.size(), '0') + digits;
  frame[10] = Low8(FieldNumber(digits.substr(0, 2)));
  frame[11] = Low8(FieldNumber(digits.substr(2, 2)));

  frame[12] = Low8(FieldNumber(NextField(rest)));

  std::string minutes = rest.substr(0, kLastFieldLimit);
  bool negative = !minutes.empty() && minutes[0] == '-';
  if (negative) minutes.erase(0, 1);
  int m = FieldNumber(minutes);
  int h = m / kMinutesPerHour;
  int r = m - kMinutesPerHour * h;
  if (h > kMaxHours) {
    h = kMaxHours;
    r = kMaxHours;
  }
  if (negative) h += kNegativeFlag;
  frame[13] = Low8(static_cast<unsigned>(h));
  frame[14] = Low8(static_cast<unsigned>(r));

  SendFrame(*service.port, frame);
}

// PermissionRecord from "category|number|minutes|minutes|number".
void BuildPermissionRecord(Service& service, const std::string& line) {
  FrameBuffer& frame = service.frame;
  std::string rest = line;

  std::string category = NextField(rest);
  LogPermissionTransfer(*service.env, category);
  frame[2] = Low8(FieldNumber(category));
  frame[3] = Low8(FieldNumber(NextField(rest)));
  for (int byte : {4, 6}) {
    std::uint16_t m = FieldNumber(NextField(rest));
    frame[byte] = Low8(m / kMinutesPerHour);
    frame[byte + 1] = Low8(m % kMinutesPerHour);
  }
  frame[8] = Low8(FieldNumber(rest.substr(0, kLastFieldLimit)));

  SendFrame(*service.port, frame);
}

// Reads "get.tmp" as a table reply and calls `record(command, line)` for each
// line that makes a record, in order: kSubjectRecord for every line above the
// first "-------" line, kPermissionRecord for every line of 6 characters or
// more below it (the separator itself and shorter lines make none).
template <typename Record>
void ReadTableLines(Env& env, Record&& record) {
  File reply = env.OpenFile(kReplyTmp, LinkRule::kRefuse);
  LineReader reader(reply.Fd());
  bool permissions = false;
  while (!reader.AtEnd()) {
    std::string line = reader.ReadLine(kMaxReplyLineBytes);
    if (line.starts_with(kSeparator)) {
      permissions = true;
      continue;
    }
    if (!permissions) {
      record(kSubjectRecord, line);
    } else if (line.size() >= kMinPermissionLine) {
      record(kPermissionRecord, line);
    }
  }
  reply.Close();
}

// Byte 1 := `command`, the clock into bytes 2-9, and out it goes.
void SendClockFrame(Service& service, std::uint8_t command) {
  service.frame[1] = command;
  FillClock(service.env->Now(), service.frame);
  SendFrame(*service.port, service.frame);
}

}  // namespace

std::string NextField(std::string& rest) {
  std::size_t bar = rest.find('|');
  if (bar == std::string::npos) {
    rest.resize(std::min(rest.size(), kRestLimit));
    return {};
  }
  std::string field = rest.substr(0, bar);
  rest = rest.substr(bar + 1, kRestLimit);
  return field;
}

TableRecordCounts CountTableRecords(Env& env) {
  TableRecordCounts counts;
  ReadTableLines(env, [&](std::uint8_t command, const std::string&) {
    ++(command == kSubjectRecord ? counts.subjects : counts.permissions);
  });
  return counts;
}

void HandleTablesReply(Service& service) {
  SendClockFrame(service, kTablesBegin);
  if (CopyReply(*service.env, service.state.replyInHand) < kMinReplySize) return;

  const TableRecordCounts counts = CountTableRecords(*service.env);
  if (counts.subjects > kMaxRecordsOfAKind) {
    LogTablesRefused(*service.env, kLogTablesTooManySubjects, counts.subjects, kMaxRecordsOfAKind);
    return;
  }
  if (counts.permissions > kMaxRecordsOfAKind) {
    LogTablesRefused(*service.env, kLogTablesTooManyPermissions, counts.permissions,
                     kMaxRecordsOfAKind);
    return;
  }

  ReadTableLines(*service.env, [&](std::uint8_t command, const std::string& line) {
    service.frame[1] = command;
    if (command == kSubjectRecord) {
      BuildSubjectRecord(service, line);
    } else {
      BuildPermissionRecord(service, line);
    }
  });

  SendClockFrame(service, kTablesEnd);
  service.state.changeNotice = 0;
}

void HandleEventReply(Service& service) {
  service.frame[1] = kEventAck;
  service.frame[2] = 0;
  if (CopyReply(*service.env, service.state.replyInHand) < kMinReplySize) return;

  File reply = service.env->OpenFile(kReplyTmp, LinkRule::kRefuse);
  LineReader reader(reply.Fd());
  bool okSeen = false;
  while (!reader.AtEnd()) {
    std::string line = reader.ReadLine(kMaxReplyLineBytes);
    // Only the part of the text line that FoldDisplayText can use is kept:
    // a huge line is not held until the next event.
    if (line.starts_with(kOkHeader)) {
      okSeen = true;
      service.state.displayText = reader.ReadLine(kDisplayTextBytes);
      LogEventStored(*service.env);
    } else if (line.starts_with(kErrHeader)) {
      LogEventNotStored(*service.env);
      service.state.displayText = reader.ReadLine(kDisplayTextBytes);
    }
  }
  reply.Close();

  if (service.state.wantText == 1 && okSeen)
    FoldDisplayText(service.state.displayText, service.frame);
  if (okSeen) SendFrame(*service.port, service.frame);
}

void HandleChangeReply(Service& service) {
  if (CopyReply(*service.env, service.state.replyInHand) < kMinReplySize) return;

  File reply = service.env->OpenFile(kReplyTmp, LinkRule::kRefuse);
  LineReader reader(reply.Fd());
  while (!reader.AtEnd()) {
    if (reader.ReadLine(kMaxReplyLineBytes) == kTableSync) {
      LogTableSync(*service.env);
      reader.ReadLine(0);  // the line after "tabsync" is not used
      service.state.changeNotice = 1;
    }
  }
  reply.Close();
}

}  // namespace rjlink
