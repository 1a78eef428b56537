// A model of the terminal's line for the frame intake's property test and
// fuzz target: what the terminal puts on the line (frames with any data,
// noise, cut frames, floods), when each byte reaches the driver, and a
// service that takes frames out pass by pass while it waits for a server,
// writes to the terminal and now and then does not watch the line. The oracle
// judges every frame taken against what the terminal sent.
//
// Header-only, so that the fuzz target (built without GoogleTest) shares it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "terminal/frames.h"
#include "terminal/intake.h"
#include "terminal/line_device.h"
#include "terminal/terminal_port.h"

namespace rjlink::linemodel {

// A byte on the line at 2400 baud 8N2, rounded up.
constexpr long long kByteMs = 5;
// Silences between two things the terminal sends (after the byte time):
// back to back, an adapter's lump, pauses a burst may hold, the bound and
// one past it, and silences that surely end a burst.
constexpr long long kSilencesMs[8] = {
    0, 11, 50, 100, kFrameGapMs - kByteMs, kFrameGapMs - kByteMs + 1, 300, 3000};
// The longest pause inside a frame: with the byte time, the bound.
constexpr long long kLongestPauseMs = kFrameGapMs - kByteMs;
// A flood: more than the intake holds, at once.
constexpr std::size_t kFloodBytes = kIntakeCapacity + 300;
// The quiet around a frame that came alone: before it, longer than the
// service can hold an earlier burst (the longest exchange, a stretch, a
// pass), so that no frame taken later throws it away as queued behind.
constexpr long long kAloneBeforeMs = 2500;
constexpr long long kAloneAfterMs = 300;
// When the terminal starts: well after the port was opened.
constexpr long long kFirstByteMs = 500;

enum class Kind { kFrame, kNoise, kCut, kFlood };

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// One byte as the driver hands it on.
struct LineByte {
  char byte;
  long long atMs;
  Kind kind;
  std::size_t item;  // which thing the terminal sent it in
};

// What the terminal sends, in order, with the times its bytes arrive.
class Line {
 public:
  // Puts `bytes` of `kind` on the line after `silenceMs` of silence behind
  // the last byte (0: back to back). A frame's bytes may hold one pause of
  // `pauseMs` (at most kLongestPauseMs) before its byte `pauseAt`.
  void Send(Kind kind, const std::string& bytes, long long silenceMs, std::size_t pauseAt = 0,
            long long pauseMs = 0) {
    long long t = bytes_.empty() ? kFirstByteMs : bytes_.back().atMs + kByteMs + silenceMs;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) t += kByteMs;
      if (i > 0 && i == pauseAt) t += std::min(pauseMs, kLongestPauseMs);
      bytes_.push_back({bytes[i], t, kind, items_});
    }
    if (kind == Kind::kFrame && bytes.size() == 17) frames_.insert(bytes.substr(1));
    ++items_;
  }

  const std::vector<LineByte>& Bytes() const { return bytes_; }
  // One line per thing sent: its kind, its first byte's time, its bytes.
  std::string Describe() const {
    static const char* const kNames[] = {"frame", "noise", "cut", "flood"};
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on
    // chains of string additions.
    std::string out;
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
      if (i == 0 || bytes_[i].item != bytes_[i - 1].item) {
        if (i > 0) out += '\n';
        out += kNames[static_cast<int>(bytes_[i].kind)];
        out += " @";
        out += std::to_string(bytes_[i].atMs);
        out += ':';
      }
      if (bytes_[i].kind == Kind::kFlood) continue;
      out += ' ';
      out += Hex(std::string(1, bytes_[i].byte));
      if (i > 0 && bytes_[i].atMs - bytes_[i - 1].atMs > kByteMs &&
          bytes_[i].item == bytes_[i - 1].item) {
        out += "(+";
        out += std::to_string(bytes_[i].atMs - bytes_[i - 1].atMs);
        out += ')';
      }
    }
    return out;
  }
  long long EndMs() const { return bytes_.empty() ? 0 : bytes_.back().atMs; }

  // How a frame taken stands to what was sent.
  enum class Verdict {
    kSent,     // byte for byte a frame the terminal sent
    kTainted,  // not one, but the sixteen bytes after a 0x5A of noise or of a cut frame, in
               // one burst: the one way the intake's rules leave open
    kInvented  // anything else (a 'Z' inside a frame read as a marker): a fault
  };
  Verdict Judge(const std::string& taken) const {
    if (frames_.count(taken) != 0) return Verdict::kSent;
    for (std::size_t z = 0; z + 16 < bytes_.size(); ++z) {
      const LineByte& marker = bytes_[z];
      if (marker.byte != kFrameMarker || marker.kind == Kind::kFrame) continue;
      bool match = true;
      for (std::size_t i = 1; i <= 16 && match; ++i) {
        match = bytes_[z + i].byte == taken[i - 1] &&
                bytes_[z + i].atMs - bytes_[z + i - 1].atMs <= kFrameGapMs;
      }
      if (match) return Verdict::kTainted;
    }
    return Verdict::kInvented;
  }

  // The frames that came alone: nothing else within kAloneBeforeMs before
  // and kAloneAfterMs after, and no stretch in `unwatched` from kFrameGapMs before their first
  // byte to their last. The intake must take every one of them.
  std::vector<std::string> FramesAlone(
      const std::vector<std::pair<long long, long long>>& unwatched) const {
    std::vector<std::string> alone;
    std::size_t start = 0;
    while (start < bytes_.size()) {
      std::size_t end = start;
      while (end + 1 < bytes_.size() && bytes_[end + 1].item == bytes_[start].item) ++end;
      const LineByte& first = bytes_[start];
      const LineByte& last = bytes_[end];
      const bool quietBefore = start == 0 || first.atMs - bytes_[start - 1].atMs >= kAloneBeforeMs;
      const bool quietAfter =
          end + 1 == bytes_.size() || bytes_[end + 1].atMs - last.atMs >= kAloneAfterMs;
      bool watched = true;
      for (const auto& [fromMs, toMs] : unwatched)
        watched = watched && (toMs < first.atMs - kFrameGapMs || fromMs > last.atMs);
      if (first.kind == Kind::kFrame && end - start == 16 && quietBefore && quietAfter && watched) {
        std::string frame;
        for (std::size_t i = start + 1; i <= end; ++i) frame.push_back(bytes_[i].byte);
        alone.push_back(frame);
      }
      start = end + 1;
    }
    return alone;
  }

 private:
  std::vector<LineByte> bytes_;
  std::set<std::string> frames_;
  std::size_t items_ = 0;
};

// A serial device over a Line: each byte becomes readable at its time (bytes
// of one millisecond together); time passes in waits and in stretches the
// service makes; output is taken at once.
class LineDevice final : public rjlink::LineDevice {
 public:
  explicit LineDevice(const Line& line) {
    for (const LineByte& b : line.Bytes()) {
      if (queue_.empty() || queue_.back().atMs != b.atMs) queue_.push_back({b.atMs, ""});
      queue_.back().bytes.push_back(b.byte);
    }
  }

  long long NowMs() override { return nowMs; }
  LineReadiness Wait(int timeoutMs, bool forOutput) override {
    if (forOutput) return {!queue_.empty() && queue_.front().atMs <= nowMs, true};
    const long long next =
        queue_.empty() ? std::numeric_limits<long long>::max() : queue_.front().atMs;
    if (next <= nowMs + timeoutMs) {
      nowMs = std::max(nowMs, next);
      return {true, false};
    }
    nowMs += timeoutMs;
    return {};
  }
  std::string Read() override {
    std::string bytes;
    while (!queue_.empty() && queue_.front().atMs <= nowMs) {
      bytes += queue_.front().bytes;
      queue_.pop_front();
    }
    return bytes;
  }
  bool TryWrite(std::uint8_t) override {
    ++written;
    return true;
  }
  int OutputPending() override { return 0; }
  void Drain() override {}
  int Descriptor() override { return -1; }

  bool Done() const { return queue_.empty(); }

  long long nowMs = 0;
  long long written = 0;

 private:
  struct Timed {
    long long atMs;
    std::string bytes;
  };
  std::deque<Timed> queue_;
};

// What the service did and took.
struct Run {
  std::vector<std::string> taken;
  std::vector<std::pair<long long, long long>> unwatched;  // (from, to] nobody read the line
  std::uint64_t lostBytes = 0;
  long long outputs = 0;
};

// The service's passes over `line` until it has all been read and the
// intake is empty: the pass's input test and frame intake, then what `roll`
// picks: an exchange with the server (watched) that ends in an answer to the
// terminal, an answer at once, a stretch of work nobody watches the line in
// (up to `longestUnwatchedMs`), or the sleep between passes.
inline Run RunService(const Line& line, const std::function<std::uint32_t(std::uint32_t)>& roll,
                      long long longestUnwatchedMs) {
  constexpr int kLongestExchangeMs = 1500;
  constexpr int kSleepMs = 200;
  auto owned = std::make_unique<LineDevice>(line);
  LineDevice* device = owned.get();
  TerminalPort port(std::move(owned));
  Run run;
  FrameBuffer answer;
  answer[1] = kEventAck;
  for (int cycles = 0; !device->Done() || !port.Input().Empty(); ++cycles) {
    if (cycles > 1000000) break;  // the caller sees the line unread
    FrameBuffer frame;
    if (port.WaitReadable(20) && ReceiveFrame(port, frame))
      run.taken.emplace_back(frame.bytes.begin(), frame.bytes.end());
    switch (roll(5)) {
      case 0:
        port.Pause(static_cast<int>(roll(kLongestExchangeMs)));
        SendFrame(port, answer);
        ++run.outputs;
        break;
      case 1:
        SendFrame(port, answer);
        ++run.outputs;
        break;
      case 2: {
        const long long from = device->nowMs;
        device->nowMs += roll(static_cast<std::uint32_t>(longestUnwatchedMs) + 1);
        run.unwatched.emplace_back(from, device->nowMs);
        break;
      }
      default:
        port.Pause(kSleepMs);
        break;
    }
  }
  run.lostBytes = port.Input().LostBytes();
  return run;
}

}  // namespace rjlink::linemodel
