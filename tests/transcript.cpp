/*
 * Turns the raw output of a running service into checked log messages and parsed frames, and works
 * out the order in which they were written. Each wait goes through WaitUntil, which repeats
 * ReadOnce: pump the runner and the terminal, take the complete lines, note the read, take the
 * complete frames. Two cursors, stdoutDone_ and wireDone_, mark how far the streams have been
 * parsed, so partial data stays for the next round. LinesBefore and Describe go by the write log
 * rather than by the order of arrival.
 */
#include "transcript.h"

#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>

#include "test_support.h"

namespace rjlink::testing {

namespace {

constexpr char kPreamble3[] = "\xF0\xF0\xA5";
constexpr std::size_t kPreambleBytes = 3;
constexpr std::size_t kFrameBytes = 16;
constexpr int kReadStepMs = 20;  // longest single wait, so that deadlines hold

long long LeftMs(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                               std::chrono::steady_clock::now())
      .count();
}

}  // namespace

time_t WallClockNow() {
  struct timeval tv {};
  gettimeofday(&tv, nullptr);
  return tv.tv_sec;
}

time_t ParseLogStamp(const std::string& line, std::string* rest) {
  // Year in full; every other number 1 or 2 digits, "0" alone being the only
  // form that starts with 0.
  static const std::regex kStamp(
      "([1-9][0-9]*)-([1-9][0-9]?)-([1-9][0-9]?) "
      "(0|[1-9][0-9]?):(0|[1-9][0-9]?):(0|[1-9][0-9]?) ");
  std::smatch m;
  // match_continuous ties the match to the first character, so a stamp further along the line does
  // not count. On failure `rest` is left untouched.
  if (!std::regex_search(line, m, kStamp, std::regex_constants::match_continuous)) return -1;
  struct tm tm {};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  // -1 lets mktime work out whether daylight saving applies at that moment.
  tm.tm_isdst = -1;
  struct tm asked = tm;
  time_t t = mktime(&tm);
  // mktime normalises 2024-2-31 or 25:0:0; a stamp must already be normal.
  if (t == -1 || tm.tm_year != asked.tm_year || tm.tm_mon != asked.tm_mon ||
      tm.tm_mday != asked.tm_mday || tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min ||
      tm.tm_sec != asked.tm_sec)
    return -1;
  *rest = m.suffix();
  return t;
}

Transcript::Transcript(ServiceRunner& runner, int terminalFd, std::string writeLog)
    : runner_(runner), fd_(terminalFd), writeLog_(std::move(writeLog)) {}

void Transcript::ReadOnce(int timeoutMs) {
  runner_.PumpAlong(fd_, timeoutMs, &wire_);
  TakeLines();
  // The read is noted before TakeFrames runs, which looks in reads_ for the moment a frame's first
  // byte came; without the entry that frame would keep readAt 0.
  reads_.push_back({wire_.size(), WallClockNow()});
  TakeFrames();
}

void Transcript::TakeLines() {
  const std::string& out = runner_.StdoutText();
  if (stdoutDone_ == 0) {
    // The banner comes first and has no stamp.
    const std::string banner = kBanner;
    // Nothing yet, or just the beginning of the banner: wait for more, or its text could be taken
    // for a log line.
    if (out.size() < banner.size() && banner.compare(0, out.size(), out) == 0) return;
    if (out.compare(0, banner.size(), banner) == 0) stdoutDone_ = banner.size();
  }
  const time_t now = WallClockNow();
  for (std::size_t end; (end = out.find('\n', stdoutDone_)) != std::string::npos;) {
    std::string line = out.substr(stdoutDone_, end - stdoutDone_);
    stdoutDone_ = end + 1;
    std::string message;
    time_t stamp = ParseLogStamp(line, &message);
    if (stamp == -1 || (stampsOnTestClock_ && (stamp > now || stamp < now - kStampSlackSeconds)))
      message = "bad stamp: " + line;
    lines_.push_back(message);
  }
}

void Transcript::TakeFrames() {
  for (;;) {
    std::size_t start = wire_.find(kPreamble3, wireDone_);
    // A frame needs 19 bytes, 3 of preamble and 16 of content. While some are missing wireDone_
    // stays put, and the next call finds the same preamble again.
    if (start == std::string::npos || wire_.size() < start + kPreambleBytes + kFrameBytes) return;
    Frame frame;
    for (std::size_t i = 0; i < kFrameBytes; ++i)
      frame.bytes.bytes[i] = static_cast<std::uint8_t>(wire_[start + kPreambleBytes + i]);
    frame.offset = start;
    // The first read that brought the frame's first byte.
    for (const Read& read : reads_) {
      if (read.wireSize > start) {
        frame.readAt = read.at;
        break;
      }
    }
    frames_.push_back(frame);
    // Going on behind the content keeps an F0 F0 A5 among the sixteen bytes from being taken for a
    // new frame.
    wireDone_ = start + kPreambleBytes + kFrameBytes;
  }
}

bool Transcript::WaitUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Picks up lines the runner has already collected, so a condition they fulfil needs no read,
  // even with a time-out of 0.
  TakeLines();
  while (!done()) {
    long long left = LeftMs(deadline);
    if (left <= 0) return false;
    ReadOnce(static_cast<int>(std::min<long long>(left, kReadStepMs)));
  }
  return true;
}

bool Transcript::WaitForFrames(std::size_t count, int timeoutMs) {
  return WaitUntil([&] { return frames_.size() >= count; }, timeoutMs);
}

bool Transcript::WaitForLine(const std::string& message, int timeoutMs) {
  return WaitUntil(
      [&] {
        // Lines from before the call count too: a message seen earlier ends the wait at once.
        for (const std::string& line : lines_)
          if (line == message) return true;
        return false;
      },
      timeoutMs);
}

void Transcript::Collect(int timeoutMs) {
  WaitUntil([] { return false; }, timeoutMs);
}

std::optional<std::size_t> Transcript::LinesBefore(const Frame& frame) const {
  // Replay the write log up to the terminal write that carried the frame's
  // first byte, counting the bytes written to standard output before it.
  std::istringstream records(ReadFile(writeLog_));
  std::size_t terminalBytes = 0, stdoutBytes = 0;
  bool found = false;
  char kind;
  std::size_t count;
  while (!found && records >> kind >> count) {
    if (kind == 'O') {
      stdoutBytes += count;
    } else if (kind == 'T') {
      // The write covers the offsets from terminalBytes to terminalBytes + count - 1. With the
      // records O 50, T 19, O 30, T 19, a frame at offset 19 fails 19 < 19 at the first T, passes
      // 19 < 38 at the second, and leaves stdoutBytes at 80.
      found = frame.offset < terminalBytes + count;
      terminalBytes += count;
    }
  }
  const std::string& out = runner_.StdoutText();
  if (!found || stdoutBytes > out.size()) return std::nullopt;
  const std::string banner = kBanner;
  std::size_t from = out.compare(0, banner.size(), banner) == 0 ? banner.size() : 0;
  if (stdoutBytes <= from) return 0;
  return static_cast<std::size_t>(std::count(out.begin() + static_cast<std::ptrdiff_t>(from),
                                             out.begin() + static_cast<std::ptrdiff_t>(stdoutBytes),
                                             '\n'));
}

std::string Transcript::Describe() const {
  std::string text = "order as written:\n";
  std::size_t line = 0;
  auto addLinesUpTo = [&](std::size_t count) {
    for (; line < count && line < lines_.size(); ++line) text += "  log   " + lines_[line] + "\n";
  };
  for (const Frame& frame : frames_) {
    std::optional<std::size_t> before = LinesBefore(frame);
    // An unknown position adds no lines here; they follow with a later frame or at the end.
    addLinesUpTo(before.value_or(0));
    text += before ? "  frame" : "  frame (order unknown)";
    for (std::uint8_t b : frame.bytes.bytes) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", b);
      text += hex;
    }
    text += "\n";
  }
  addLinesUpTo(lines_.size());
  return text;
}

}  // namespace rjlink::testing
