/*
 * Turns service events and ChipReport frames into the text lines of the console log. The Format
 * functions only build strings, while the Log functions write them through Env. Nearly every Log
 * function goes through LogLine, which puts a fresh stamp in front; the banner alone goes without
 * one. Text taken from a server's reply passes through EscapeLogText first. No state is kept
 * between calls.
 */
#include "instance/log.h"

#include "common/printable_text.h"
#include "terminal/encodings.h"

namespace rjlink {

namespace {

constexpr int kEventRecordSize = 11;  // bytes per event record in the terminal's memory
constexpr std::uint8_t kRam32kFlag = 0x80;

// An empty value adds nothing, so the line then ends right after the message. If a write throws,
// the remaining pieces are skipped, the line feed included.
void LogLine(Env& env, std::string_view message, std::string_view value = {}) {
  LogStamp(env);
  env.WriteOut(message);
  if (!value.empty()) env.WriteOut(value);
  env.WriteOut("\n");
}

}  // namespace

std::string FormatStampDate(const LocalTime& t) {
  return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " ";
}

std::string FormatStampTime(const LocalTime& t) {
  return std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second) +
         " ";
}

void LogStamp(Env& env) {
  // One reading serves both pieces; with two, a line written at midnight could pair the old date
  // with the new time.
  LocalTime now = env.Now();
  env.WriteOut(FormatStampDate(now));
  env.WriteOut(FormatStampTime(now));
}

void LogBanner(Env& env) {
  env.WriteOut("\n");
  env.WriteOut(kLogBannerText);
  env.WriteOut("\n");
}

void LogTableRequest(Env& env) { LogLine(env, kLogTableRequest); }

void LogEventReport(Env& env, std::uint16_t index) {
  LogLine(env, kLogEventReport, std::to_string(index));
}

std::string FormatChipNumber(const FrameBuffer& frame) {
  std::string chip;
  for (int i = 2; i <= 7; ++i) chip += ByteToHex(frame[i]);
  return chip;
}

std::string FormatTerminalStatus(const FrameBuffer& frame) {
  int writePos = frame.Word(8);
  int readPos = frame.Word(10);
  int endPos = frame.Word(12);
  // With writePos 500, readPos 335 and endPos 3000, queue is 165 / 11 = 15 and free is 2500 / 11 =
  // 227. The int operands let a difference go negative: 100 - 122 gives -2.
  int queue = (writePos - readPos) / kEventRecordSize;  // truncates toward zero
  int free = (endPos - writePos) / kEventRecordSize;
  std::string line(kStatusQueue);
  line += std::to_string(queue);
  line += kStatusFree;
  line += std::to_string(free);
  line += kStatusRam;
  // The whole byte is compared, not one bit, so 129 is shown as 64 kB.
  line += frame[14] == kRam32kFlag ? kStatusRam32k : kStatusRam64k;
  line += kStatusAfterRam;
  line += std::to_string(frame[15]);
  line += kStatusNetErr;
  line += std::to_string(frame[16]);
  line += kStatusLostUD;
  return line;
}

void LogChipReport(Env& env, const FrameBuffer& frame) {
  LogLine(env, kLogChipReport, FormatChipNumber(frame));
  // The status text goes in as the message, and this second line gets its own clock reading.
  LogLine(env, FormatTerminalStatus(frame));
}

std::string EscapeLogText(std::string_view text) { return PrintableText(text); }

void LogSubjectTransfer(Env& env, std::string_view field1) {
  LogLine(env, kLogSubjectTransfer, EscapeLogText(field1));
}

void LogPermissionTransfer(Env& env, std::string_view field1) {
  LogLine(env, kLogPermissionTransfer, EscapeLogText(field1));
}

void LogEventStored(Env& env) { LogLine(env, kLogEventStored); }

void LogEventNotStored(Env& env) { LogLine(env, kLogEventNotStored); }

void LogTableSync(Env& env) { LogLine(env, kLogTableSync); }

// Unlike the transfer lines, `why` is written unescaped, so it must be one of the fixed texts.
void LogClockSetAgain(Env& env, std::string_view why) { LogLine(env, kLogClockSetAgain, why); }

void LogTablesRefused(Env& env, std::string_view kind, std::size_t count, std::size_t most) {
  std::string value(kind);
  value += std::to_string(count);
  value += kLogTablesMost;
  value += std::to_string(most);
  LogLine(env, kLogTablesRefused, value);
}

}  // namespace rjlink
