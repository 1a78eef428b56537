// A simulated month of the main loop: 11 million passes (a month of 240 ms
// cycles), each with its sleep, over a fake line with a clock of its own and
// a fake platform, with seeded random terminal traffic, trigger files and
// server replies. The terminal speaks at random moments of the cycle: in the
// pass's input waits, in the sleep, and while the service waits for the
// server (every exchange takes up to 1.5 s of line time); now and then it
// sends a cut frame, a silence and a whole frame, a frame in two pieces, or
// two or three frames back to back; event data hold the marker 'Z' and the
// command bytes anywhere, and the service answers at any moment of a burst.
// After every pass the pass's visible effects are compared with a model of
// the counting rules written from the outside: the change poll in the pass
// where the 1331st idle pass is counted (unless the terminal speaks within
// the guard wait), the change notice at once and then every 254 passes until
// a table request or a completed transfer, an event post exactly for a whole
// event frame the terminal sent (never one spliced from a cut frame, never
// one read from a 'Z' inside another frame's data: no invented relay), an
// acknowledgment exactly for an event reply that says OK, no request left
// pending, and memory that stays flat. The terminal waits on one event at a
// time: it repeats it every 2-3 s until an EventAck comes and takes any
// EventAck as the answer to it (one with a text names nothing of the
// report), often sending its next event 130 ms later; now and then the
// server stalls 4-10 s over an event while the terminal repeats it. An event
// the terminal takes as acknowledged that the server never stored is lost,
// and fails the month.
//
// RJLINK_MONTH_PASSES sets the number of passes and RJLINK_MONTH_SEED the
// seed (printed with every failure). A sanitizer build runs a twentieth of
// the month by default.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "server/requests.h"
#include "service/poll.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define RJLINK_MONTH_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RJLINK_MONTH_SANITIZED 1
#endif
#endif
#ifdef RJLINK_MONTH_SANITIZED
#include <sanitizer/allocator_interface.h>
#endif

namespace rjlink {
namespace {

constexpr long kMonthPasses = 11'000'000;  // 31 days of 240 ms cycles: 11.16 million
constexpr long kSanitizedDivisor = 20;     // sanitizers run ~3-10x slower
constexpr std::uint32_t kDefaultSeed = 20240310;
constexpr long kWarmupPasses = 20'000;  // before the first memory reading
constexpr long kMemoryToleranceBytes = 64L * 1024;
constexpr int kTrafficOdds = 250;   // one pass in this many brings terminal traffic
constexpr int kTriggerOdds = 4000;  // one pass in this many finds a trigger file
constexpr long long kByteMs = 5;    // a byte at 2400 baud 8N2, rounded up
constexpr long long kLongestExchangeMs = 1500;
constexpr long long kQuickExchangeMs = 100;  // a server on the same machine
// New traffic starts no earlier than this after the last frame began: past
// the read point, so none of it is discarded as the tail of a frame.
constexpr long long kTrafficSpacingMs = 300;
constexpr std::uint16_t kChangePollAt = 1331;
// The terminal's repeat of an event it has no answer to: every 2-3 s.
constexpr long long kRepeatMinMs = 2000;
constexpr int kRepeatSpreadMs = 1000;
constexpr long long kNextAfterAckMs = 130;  // its next event, when it has one at hand
constexpr int kStallOdds = 40;              // one event post in this many stalls
constexpr long long kStallMinMs = 4000;
constexpr int kStallSpreadMs = 6000;
constexpr int kNoticePeriod = 254;

long EnvLong(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtol(text, nullptr, 10);
}

std::size_t HeapInUse() {
#ifdef RJLINK_MONTH_SANITIZED
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A line with a clock of its own: input arrives at set times, time passes
// only in the port's waits, every byte written is kept for the pass that
// wrote it. Lighter than the unit tests' fake, for eleven million passes.
class MonthLine : public LineDevice {
 public:
  void Arrive(long long atMs, std::string bytes) { input_.push_back({atMs, std::move(bytes)}); }
  bool Empty() const { return input_.empty(); }
  long long NextArrivalMs() const {
    return input_.empty() ? std::numeric_limits<long long>::max() : input_.front().atMs;
  }

  long long NowMs() override { return nowMs; }
  LineReadiness Wait(int timeoutMs, bool forOutput) override {
    if (forOutput) return {NextArrivalMs() <= nowMs, true};
    const long long at = NextArrivalMs();
    if (at <= nowMs + timeoutMs) {
      nowMs = std::max(nowMs, at);
      return {true, false};
    }
    nowMs += timeoutMs;
    return {};
  }
  std::string Read() override {
    std::string bytes;
    while (!input_.empty() && input_.front().atMs <= nowMs) {
      bytes += input_.front().bytes;
      input_.pop_front();
    }
    return bytes;
  }
  bool TryWrite(std::uint8_t byte) override {
    written.push_back(static_cast<char>(byte));
    return true;
  }
  int OutputPending() override { return 0; }
  void Drain() override {}
  int Descriptor() override { return -1; }

  long long nowMs = 0;
  std::string written;  // this pass's output

 private:
  struct Timed {
    long long atMs;
    std::string bytes;
  };
  std::deque<Timed> input_;
};

// What the server answers an event post.
enum class EventReply { kOk, kOkShort, kErr, kRefused, kErrorPage };
// What it answers a table query or a change poll.
enum class OtherReply { kGood, kShort, kRefused };

// A platform with a fixed clock, no sleeping, trigger files in memory, a log
// that is thrown away pass by pass, and a server whose replies the test
// chooses. Reply files are real files in the test's directory.
class MonthEnv : public Env {
 public:
  MonthEnv(std::string employeeTrigger, std::string categoryTrigger)
      : employeeTrigger_(std::move(employeeTrigger)),
        categoryTrigger_(std::move(categoryTrigger)) {}

  LocalTime Now() override { return LocalTime{2024, 3, 10, 7, 5, 9, 7}; }
  ClockReading ReadClock() override { return {}; }  // still: the clock is never set again
  bool PathExists(const std::string& path) override {
    if (path == employeeTrigger_) return employeeTrigger;
    if (path == categoryTrigger_) return categoryTrigger;
    return testing::Exists(path);
  }
  bool RemoveFile(const std::string& path) override {
    if (path == employeeTrigger_) return std::exchange(employeeTrigger, false);
    if (path == categoryTrigger_) return std::exchange(categoryTrigger, false);
    return std::remove(path.c_str()) == 0;
  }
  bool RenameFile(const std::string& from, const std::string& to) override {
    return std::rename(from.c_str(), to.c_str()) == 0;
  }
  File OpenFile(const std::string& path, LinkRule links) override {
    return OpenForReading(path, links);
  }
  File CreateFile(const std::string& path, FileCreation creation) override {
    return CreateForWriting(path, creation);
  }
  void WriteOut(std::string_view) override {}
  void HttpGet(const std::string& url, File& bodyFile, LineWatch*) override {
    if (duringExchange) duringExchange(url);
    std::string body;
    if (url.find("prikaz=2") != std::string::npos) {
      ++eventPosts;
      postedUrl = url;
      body = EventBody(eventReply);
    } else if (url.find("prikaz=1") != std::string::npos) {
      ++tableQueries;
      body = OtherBody(tableReply, "300|0102030405AB|0730|5|-90\r\n-------\r\n1|2|450|1020|3\r\n");
    } else if (url.find("prikaz=4") != std::string::npos) {
      ++changePolls;
      body = OtherBody(pollReply, pollSaysTabsync
                                      ? "tabsync\r\nemployees changed since the last poll\r\n"
                                      : "nothing has changed since then\r\n");
    }
    WriteAll(bodyFile.Fd(), body);
  }

  void StartPass() {
    eventPosts = tableQueries = changePolls = 0;
    postedUrl.clear();
  }

  bool employeeTrigger = false;
  bool categoryTrigger = false;
  EventReply eventReply = EventReply::kOk;
  OtherReply tableReply = OtherReply::kGood;
  OtherReply pollReply = OtherReply::kGood;
  bool pollSaysTabsync = false;
  int eventPosts = 0;
  int tableQueries = 0;
  int changePolls = 0;
  std::string postedUrl;
  // The time the exchange takes (the test passes it on the line, watched).
  std::function<void(const std::string& url)> duringExchange;

 private:
  static std::string EventBody(EventReply reply) {
    switch (reply) {
      case EventReply::kOk:
        return "---OK---\r\nDekujeme\r\nevent stored as 17\r\n";
      case EventReply::kOkShort:
        return "---OK---\r\nDekujeme\r\n";  // 20 bytes: too short to be read
      case EventReply::kErr:
        return "---Err--\r\ndatabase is down\r\n.......\r\n";
      case EventReply::kRefused:
        return "";
      case EventReply::kErrorPage:
        return "<html><body><h1>500 Internal Server Error</h1></body></html>\r\n";
    }
    return "";
  }
  static std::string OtherBody(OtherReply reply, const std::string& good) {
    switch (reply) {
      case OtherReply::kGood:
        return good;
      case OtherReply::kShort:
        return "tabsync\r\n";
      case OtherReply::kRefused:
        return "";
    }
    return "";
  }

  std::string employeeTrigger_;
  std::string categoryTrigger_;
};

// The model's view of the counters, kept from the rules alone.
struct Model {
  long idle = 0;
  int notice = 0;  // 0 off, 1 send now, 2..255 passes to the next send
};

class MonthTest : public ::testing::Test {
 protected:
  MonthTest()
      : env_(dir_.Join("zamestnanci"), dir_.Join("kategorie")),
        seed_(static_cast<std::uint32_t>(EnvLong("RJLINK_MONTH_SEED", kDefaultSeed))),
        rng_(seed_) {
    auto line = std::make_unique<MonthLine>();
    line_ = line.get();
    service_.port = std::make_unique<TerminalPort>(std::move(line));
    service_.env = &env_;
    service_.settings.serverUrl = "http://localhost/kalvenix/";
    service_.paths.employeeTrigger = dir_.Join("zamestnanci");
    service_.paths.categoryTrigger = dir_.Join("kategorie");
    // Every exchange takes its time, and now and then the terminal speaks
    // while the service waits for the server.
    env_.duringExchange = [this](const std::string& url) {
      if (url.find("prikaz=2") != std::string::npos && Roll(kStallOdds) == 0) {
        Stall();
        return;
      }
      // Half of them quick, so that answers go out while frames still arrive.
      const long long ms = Roll(2) == 0 ? Roll(static_cast<int>(kQuickExchangeMs))
                                        : Roll(static_cast<int>(kLongestExchangeMs));
      if (Roll(kTrafficOdds / 25) == 0) {
        if (awaiting_) {
          RepeatWithin(ms);
        } else {
          Speak(line_->nowMs + Roll(static_cast<int>(ms) + 1));
        }
      }
      service_.port->Pause(static_cast<int>(ms));
    };
  }

  int Roll(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

  // An event report whose data may hold the marker and the command bytes
  // anywhere, as a real terminal's index, clock and chip bytes can.
  FrameBuffer EventFrame() {
    ++eventIndex_;
    FrameBuffer f = testing::MakeFrame({kEventReport, eventIndex_ >> 8, eventIndex_ & 0xFF,
                                        Roll(256), Roll(4), Roll(10), Roll(24), Roll(60), Roll(60),
                                        1 + Roll(28), 1 + Roll(12), 24, Roll(2)});
    static const int kLoaded[] = {0x5A, kTableRequest, kEventReport, kChipReport};
    for (int i = 2; i <= 16; ++i)
      if (Roll(6) == 0) f[i] = static_cast<std::uint8_t>(kLoaded[Roll(4)]);
    return f;
  }

  // The event the terminal waits on, a new one when it waits on none.
  FrameBuffer NextEvent() {
    if (!awaiting_) {
      awaited_ = EventFrame();
      awaiting_ = true;
      awaitedStored_ = false;
    }
    awaitedSentMs_ = line_->nowMs;
    repeatAfterMs_ = kRepeatMinMs + Roll(kRepeatSpreadMs);
    return awaited_;
  }

  // The terminal repeats the event it waits on while the service waits `ms`
  // for the server: the repeat begins before the answer can come (a terminal
  // that has the answer sends no repeat).
  void RepeatWithin(long long ms) {
    if (!line_->Empty() || ms <= 0) return;
    const long long at = line_->nowMs + Roll(static_cast<int>(ms));
    WholeEvent(awaited_);
    Send(at, testing::TerminalFrame(awaited_));
    awaitedSentMs_ = at;
    quietUntilMs_ = std::max(quietUntilMs_, at + LineTime(17) + kTrafficSpacingMs);
  }

  // The server takes 4-10 s over an event; the terminal repeats the one it
  // waits on meanwhile, every 2-3 s, and the service reads the line.
  void Stall() {
    const long long stallMs = kStallMinMs + Roll(kStallSpreadMs);
    const long long endMs = line_->nowMs + stallMs;
    ++stalls_;
    if (awaiting_ && line_->Empty()) {
      for (long long at = line_->nowMs + kRepeatMinMs + Roll(kRepeatSpreadMs);
           at + LineTime(17) < endMs; at += kRepeatMinMs + Roll(kRepeatSpreadMs)) {
        WholeEvent(awaited_);
        Send(at, testing::TerminalFrame(awaited_));
        awaitedSentMs_ = at;
      }
      quietUntilMs_ = std::max(quietUntilMs_, endMs);
    }
    service_.port->Pause(static_cast<int>(stallMs));
  }

  void WholeEvent(const FrameBuffer& frame) {
    constexpr std::size_t kRemembered = 8;
    wholeEvents_.push_back(frame);
    if (wholeEvents_.size() > kRemembered) wholeEvents_.pop_front();
  }

  // `bytes` at line speed from `atMs` on, or in one piece.
  void Send(long long atMs, const std::string& bytes) {
    if (Roll(2) == 0) {
      line_->Arrive(atMs, bytes);
      return;
    }
    for (std::size_t i = 0; i < bytes.size(); ++i)
      line_->Arrive(atMs + static_cast<long long>(i) * kByteMs, bytes.substr(i, 1));
  }
  long long LineTime(std::size_t bytes) const { return static_cast<long long>(bytes) * kByteMs; }

  // The terminal speaks from `atMs` on (moved past the spacing after the last
  // frame): a frame, a cut frame and then a whole one, a frame in two pieces,
  // or frames back to back. Only when the line has nothing still to come
  // and the port holds nothing: one frame at a time is in the model.
  void Speak(long long atMs) {
    if (!line_->Empty() || !service_.port->Input().Empty()) return;
    atMs = std::max(atMs, quietUntilMs_);
    FrameBuffer frame;
    std::string wire;
    switch (Roll(8)) {
      case 0:
      case 1:
      case 2:
        frame = NextEvent();
        WholeEvent(frame);
        break;
      case 3:
        frame = testing::MakeFrame({kTableRequest});
        break;
      case 4:
        frame = testing::MakeFrame({kChipReport, 1, 2, 3, 4, 5, 0xAB, 0, 1, 0, 2, 0, 3});
        break;
      case 5:
        frame = testing::MakeFrame({9, Roll(256), Roll(256)});
        break;
      case 6: {
        // A cut frame: 'Z' and a few bytes, a silence longer than the bound
        // allows inside a frame, then a whole frame.
        const std::string cut = testing::TerminalFrame(EventFrame());
        const std::string piece = cut.substr(0, 1 + static_cast<std::size_t>(1 + Roll(10)));
        Send(atMs, piece);
        atMs += LineTime(piece.size()) + kFrameGapMs + 5 + Roll(400);
        frame = NextEvent();
        WholeEvent(frame);
        break;
      }
      default: {
        frame = NextEvent();
        WholeEvent(frame);
        wire = testing::TerminalFrame(frame);
        if (Roll(2) == 0) {
          // In two pieces with a silence of up to 110 ms between them.
          const std::size_t cutAt = 2 + static_cast<std::size_t>(Roll(14));
          Send(atMs, wire.substr(0, cutAt));
          Send(atMs + LineTime(cutAt) + Roll(111), wire.substr(cutAt));
          quietUntilMs_ = atMs + 2 * kTrafficSpacingMs;
          return;
        }
        // Frames back to back, with any data: the rest is dropped with the
        // first, whatever the service writes while they arrive. The terminal
        // waits on one event: what it glues behind it are chip reports.
        for (int more = 1 + Roll(2); more > 0; --more) {
          FrameBuffer behind = EventFrame();
          behind[1] = kChipReport;
          wire += testing::TerminalFrame(behind);
        }
        ++backToBack_;
        break;
      }
    }
    if (wire.empty()) wire = testing::TerminalFrame(frame);
    Send(atMs, wire);
    quietUntilMs_ = atMs + LineTime(wire.size()) + kTrafficSpacingMs;
  }

  // Chooses this pass's replies and triggers, and now and then makes the
  // terminal speak at a random moment of the coming cycle: in the pass's
  // input waits, in the guard wait of a due change poll, or in the sleep.
  void Traffic() {
    env_.eventReply = static_cast<EventReply>(Roll(5));
    env_.tableReply = static_cast<OtherReply>(Roll(3));
    env_.pollReply = static_cast<OtherReply>(Roll(3));
    env_.pollSaysTabsync = Roll(2) == 0;
    if (Roll(kTriggerOdds) == 0) (Roll(2) ? env_.employeeTrigger : env_.categoryTrigger) = true;
    const long long now = line_->nowMs;
    if (awaiting_ && now >= awaitedSentMs_ + repeatAfterMs_) {
      Speak(now + Roll(kInputWaitMs * 2 + kPassSleepMs));  // the repeat, when the line allows
      return;
    }
    if (Roll(kTrafficOdds) != 0) return;
    if (model_.idle == kChangePollAt - 1 && Roll(3) == 0) {
      Speak(now + kInputWaitMs + 1 + Roll(kInputWaitMs - 1));  // in the guard wait
    } else {
      Speak(now + Roll(kInputWaitMs * 2 + kPassSleepMs));
    }
  }

  // Frames of this pass with the given command byte.
  std::vector<FrameBuffer> Sent(std::uint8_t command) const {
    std::vector<FrameBuffer> out;
    const std::string& w = line_->written;
    for (std::size_t pos = 0; pos + 19 <= w.size(); pos += 19) {
      FrameBuffer f;
      for (std::size_t i = 0; i < 16; ++i) f.bytes[i] = static_cast<std::uint8_t>(w[pos + 3 + i]);
      if (f[1] == command) out.push_back(f);
    }
    return out;
  }

  // Runs one pass and compares it with the model. Returns a description of
  // the first difference, or "" when the pass went as the rules say.
  std::string CheckedPass(long pass) {
    bool trigger = env_.employeeTrigger || env_.categoryTrigger;
    line_->written.clear();
    env_.StartPass();
    // What the pass's first two input waits will find: what the port holds,
    // or what arrives within them.
    const long long start = line_->nowMs;
    const bool heldAtStart = !service_.port->Input().Empty();
    const bool inFirstWait = heldAtStart || line_->NextArrivalMs() <= start + kInputWaitMs;
    const bool inGuardWait = line_->NextArrivalMs() <= start + 2LL * kInputWaitMs;
    PollOnce(service_);
    auto where = [&](const std::string& what) {
      return "pass " + std::to_string(pass) + " (seed " + std::to_string(seed_) + "): " + what;
    };
    if (service_.state.pendingRequest != 0)
      return where("pendingRequest " + std::to_string(service_.state.pendingRequest) +
                   " after the pass");
    if (line_->written.size() % 19 != 0) return where("a frame was cut short");

    // Idle count and change poll.
    bool idle = !inFirstWait;
    bool pollDue = false;
    if (idle && ++model_.idle == kChangePollAt) {
      model_.idle = 0;
      pollDue = !inGuardWait;
    }
    if (env_.changePolls != (pollDue ? 1 : 0))
      return where(std::to_string(env_.changePolls) + " change poll(s), expected " +
                   std::to_string(pollDue) +
                   " (idle passes counted: " + std::to_string(model_.idle) + ")");
    if (service_.state.idlePasses != model_.idle)
      return where("idlePasses " + std::to_string(service_.state.idlePasses) + ", expected " +
                   std::to_string(model_.idle));

    // The event acknowledgment.
    std::vector<FrameBuffer> acks = Sent(kEventAck);
    if (env_.eventPosts > 0) {
      // Events are posted in the order sent, each once; one may be dropped
      // (it came in a change poll's pass), never one made up or spliced.
      auto match =
          std::find_if(wholeEvents_.begin(), wholeEvents_.end(), [&](const FrameBuffer& f) {
            return BuildRequestUrl(RequestKind::kEventPost, service_.settings, f) == env_.postedUrl;
          });
      if (match == wholeEvents_.end())
        return where("posted " + env_.postedUrl + ", which the terminal never sent whole");
      const FrameBuffer posted = *match;
      wholeEvents_.erase(wholeEvents_.begin(), match + 1);
      std::size_t expected = env_.eventReply == EventReply::kOk ? 1 : 0;
      if (acks.size() != expected)
        return where(std::to_string(acks.size()) + " EventAck(s) for this reply");
      if (expected == 1) {
        const FrameBuffer& ack = acks[0];
        bool wantText = posted[13] == 1;
        for (int i = 3; i <= 16 && !wantText; ++i)
          if (ack[i] != posted[i]) return where("EventAck byte " + std::to_string(i) + " differs");
        if (wantText && (ack[2] != 'D' || ack[9] != 'e' || ack[10] != ' '))
          return where("EventAck without the display text");
      }
    } else if (!acks.empty()) {
      return where("an EventAck without an event post");
    }
    if (env_.eventPosts > 0 && awaiting_ &&
        BuildRequestUrl(RequestKind::kEventPost, service_.settings, awaited_) == env_.postedUrl &&
        (env_.eventReply == EventReply::kOk || env_.eventReply == EventReply::kOkShort))
      awaitedStored_ = true;
    // The terminal takes the acknowledgment as the answer to the event it
    // waits on, whichever event it answers.
    // An acknowledgment while the terminal waits on nothing answers a repeat
    // that began after the acknowledgment before it: the terminal lets it pass.
    if (!acks.empty() && !awaiting_) ++counts_.unawaitedAcks;
    if (!acks.empty() && awaiting_) {
      if (!awaitedStored_)
        return where("the terminal took an EventAck for " +
                     BuildRequestUrl(RequestKind::kEventPost, service_.settings, awaited_) +
                     ", which the server never stored: an event lost");
      awaiting_ = false;
      if (line_->Empty() && Roll(2) == 0) {
        // Its next event, as soon as it has the answer.
        const long long at = line_->nowMs + kNextAfterAckMs;
        const FrameBuffer next = NextEvent();
        WholeEvent(next);
        Send(at, testing::TerminalFrame(next));
        awaitedSentMs_ = at;
        quietUntilMs_ = at + LineTime(17) + kTrafficSpacingMs;
        ++counts_.nextAfterAck;
      }
    }

    // The change notice.
    if (env_.tableQueries > 0 || !Sent(kTablesEnd).empty()) model_.notice = 0;
    if (env_.changePolls > 0 && env_.pollReply == OtherReply::kGood && env_.pollSaysTabsync)
      model_.notice = 1;
    if (trigger) model_.notice = 1;
    bool noticeDue = model_.notice == 1;
    if (noticeDue) model_.notice = kNoticePeriod + 1;
    if (model_.notice > 1) --model_.notice;
    std::size_t notices = Sent(kTablesChanged).size();
    if (notices != (noticeDue ? 1u : 0u))
      return where(std::to_string(notices) + " TablesChanged, expected " +
                   std::to_string(noticeDue));
    if (service_.state.changeNotice != model_.notice)
      return where("changeNotice " + std::to_string(service_.state.changeNotice) + ", expected " +
                   std::to_string(model_.notice));
    if (trigger && (env_.employeeTrigger || env_.categoryTrigger))
      return where("a trigger file was not removed");
    counts_.polls += env_.changePolls;
    counts_.notices += static_cast<long>(notices);
    counts_.events += env_.eventPosts;
    counts_.acks += static_cast<long>(acks.size());
    counts_.tables += env_.tableQueries;
    return "";
  }

  testing::TempDir dir_;
  MonthEnv env_;
  MonthLine* line_;
  Service service_;
  std::uint32_t seed_;
  std::mt19937 rng_;
  Model model_;
  int eventIndex_ = 0;
  std::deque<FrameBuffer> wholeEvents_;  // sent whole, not yet posted
  // The terminal's event without an answer yet, and when it last sent it.
  bool awaiting_ = false;
  FrameBuffer awaited_;
  bool awaitedStored_ = false;
  long long awaitedSentMs_ = 0;
  long long repeatAfterMs_ = kRepeatMinMs;
  long stalls_ = 0;
  // The terminal speaks only once the line is surely quiet after the open.
  long long quietUntilMs_ = kTrafficSpacingMs;
  long backToBack_ = 0;  // runs of frames back to back
  struct {
    long polls = 0, notices = 0, events = 0, acks = 0, tables = 0;
    long nextAfterAck = 0, unawaitedAcks = 0;
  } counts_;
};

TEST_F(MonthTest, AMonthOfPassesKeepsItsRhythmAndItsMemory) {
  long passes = kMonthPasses;
#ifdef RJLINK_MONTH_SANITIZED
  passes /= kSanitizedDivisor;
  std::printf("[ month    ] sanitizer build: %ld passes, a twentieth of the month\n", passes);
#endif
  passes = EnvLong("RJLINK_MONTH_PASSES", passes);
  std::printf("[ month    ] %ld passes, seed %u\n", passes, seed_);

  std::size_t heapAtStart = 0;
  for (long pass = 1; pass <= passes; ++pass) {
    if (pass == kWarmupPasses) heapAtStart = HeapInUse();
    Traffic();
    std::string fault = CheckedPass(pass);
    ASSERT_EQ(fault, "");
    service_.port->Pause(kPassSleepMs);
  }
  std::printf(
      "[ month    ] %ld change polls, %ld TablesChanged, %ld event posts, %ld acknowledged, "
      "%ld table queries, %ld runs of frames back to back\n",
      counts_.polls, counts_.notices, counts_.events, counts_.acks, counts_.tables, backToBack_);
  std::printf(
      "[ month    ] %ld server stalls, %ld events sent right after an acknowledgment, %ld "
      "acknowledgments while the terminal awaited none\n",
      stalls_, counts_.nextAfterAck, counts_.unawaitedAcks);
  if (passes > kWarmupPasses) {
    long growth = static_cast<long>(HeapInUse()) - static_cast<long>(heapAtStart);
    std::printf("[ month    ] heap in use: %zu bytes after the warm-up, %+ld at the end\n",
                heapAtStart, growth);
    EXPECT_LT(growth, kMemoryToleranceBytes) << "seed " << seed_;
  }
  // The month saw every rhythm at work (not a quiet run that proves nothing).
  if (passes >= kMonthPasses / kSanitizedDivisor) {
    EXPECT_GT(counts_.polls, 100);
    EXPECT_GT(counts_.notices, 100);
    EXPECT_GT(counts_.acks, 100);
    EXPECT_GT(backToBack_, 100);
    EXPECT_GT(stalls_, 100);
    EXPECT_GT(counts_.nextAfterAck, 100);
  }
}

}  // namespace
}  // namespace rjlink
