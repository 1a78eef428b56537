// A simulated month of the polling pass: 11 million passes (a month of 240 ms
// cycles) over a fake port and a fake platform, with seeded random terminal
// traffic, trigger files and server replies. After every pass the pass's
// visible effects are compared with a model of the counting rules written
// from the outside: the change poll in the pass where the 1331st idle pass is
// counted (unless the terminal speaks within the guard wait), the change
// notice at once and then every 254 passes until a table request or a
// completed transfer, an acknowledgment exactly for an event reply that says
// OK, no request left pending, and memory that stays flat.
//
// RJLINK_MONTH_PASSES sets the number of passes and RJLINK_MONTH_SEED the
// seed (printed with every failure). A sanitizer build runs a twentieth of
// the month by default.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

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
constexpr int kTrafficOdds = 250;      // one pass in this many brings terminal traffic
constexpr int kTriggerOdds = 4000;     // one pass in this many finds a trigger file
constexpr int kLongSilenceWaits = 12;  // quiet waits that outlast any frame completion
constexpr std::uint16_t kChangePollAt = 1331;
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

// A port whose input arrives in chunks, each after a number of quiet waits
// (readiness waits that find nothing) counted from the chunk before it; so a
// silence on the line is a count of waits, whatever their time-outs. The first
// readiness answers of each pass are recorded for the model.
class MonthPort : public TerminalPort {
 public:
  struct Arrival {
    int quietWaits;
    std::string bytes;
  };

  void Queue(int quietWaits, std::string bytes) {
    input_.push_back({quietWaits, std::move(bytes)});
  }
  bool Empty() const { return input_.empty(); }
  void StartPass() {
    answers.clear();
    written.clear();
  }

  bool WaitWritable(int) override { return true; }
  bool WaitReadable(int) override {
    bool ready = !input_.empty() && input_.front().quietWaits == 0;
    if (!input_.empty() && !ready) --input_.front().quietWaits;
    if (answers.size() < 2) answers.push_back(ready);
    return ready;
  }
  std::string ReadAvailable(int) override {
    if (input_.empty() || input_.front().quietWaits > 0) ThrowSerialError(kSerialTimeout);
    std::string chunk = std::move(input_.front().bytes);
    input_.pop_front();
    return chunk;
  }
  void WriteByte(std::uint8_t byte) override { written.push_back(static_cast<char>(byte)); }
  void DrainOutput() override {}
  // Drops what has arrived; chunks still to come after a silence stay.
  void DiscardBuffers() override {
    while (!input_.empty() && input_.front().quietWaits == 0) input_.pop_front();
  }

  std::vector<bool> answers;  // the first two readiness answers of this pass
  std::string written;        // this pass's output

 private:
  std::deque<Arrival> input_;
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
  void SleepMs(int) override {}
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
  void WriteOut(std::string_view) override {}
  void HttpGet(const std::string& url, const std::string& bodyPath) override {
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
    std::FILE* f = std::fopen(bodyPath.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(body.data(), 1, body.size(), f);
    std::fclose(f);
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
    auto port = std::make_unique<MonthPort>();
    port_ = port.get();
    service_.port = std::move(port);
    service_.env = &env_;
    service_.settings.serverUrl = "http://localhost/kalvenix/";
    service_.paths.employeeTrigger = dir_.Join("zamestnanci");
    service_.paths.categoryTrigger = dir_.Join("kategorie");
  }

  int Roll(int n) { return static_cast<int>(rng_() % static_cast<std::uint32_t>(n)); }

  FrameBuffer EventFrame() {
    ++eventIndex_;
    FrameBuffer f = testing::MakeFrame({kEventReport, eventIndex_ >> 8, eventIndex_ & 0xFF,
                                        Roll(256), Roll(4), Roll(10), Roll(24), Roll(60), Roll(60),
                                        1 + Roll(28), 1 + Roll(12), 24, Roll(2)});
    return f;
  }

  // Puts this pass's terminal traffic on the line and chooses the replies.
  void Traffic() {
    env_.eventReply = static_cast<EventReply>(Roll(5));
    env_.tableReply = static_cast<OtherReply>(Roll(3));
    env_.pollReply = static_cast<OtherReply>(Roll(3));
    env_.pollSaysTabsync = Roll(2) == 0;
    if (Roll(kTriggerOdds) == 0) (Roll(2) ? env_.employeeTrigger : env_.categoryTrigger) = true;
    if (!port_->Empty()) return;  // the frame still to come is lastEvent_
    lastEvent_.reset();
    if (Roll(kTrafficOdds) != 0) return;
    // Late: input that comes only after the pass's first wait (the guard wait
    // of a change poll when the count is due).
    int late = model_.idle == kChangePollAt - 1 && Roll(3) == 0 ? 1 : 0;
    FrameBuffer frame;
    switch (Roll(8)) {
      case 0:
      case 1:
      case 2:
        frame = EventFrame();
        lastEvent_ = frame;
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
        // A cut frame: 'Z' and a few bytes, a long silence, then a whole frame.
        FrameBuffer cut = EventFrame();
        std::string wire = testing::TerminalFrame(cut);
        port_->Queue(late, wire.substr(0, 1 + static_cast<std::size_t>(1 + Roll(10))));
        frame = EventFrame();
        lastEvent_ = frame;
        port_->Queue(kLongSilenceWaits, testing::TerminalFrame(frame));
        return;
      }
      default: {
        // A frame in two pieces with at most one quiet wait between them, or
        // two frames back to back (the second is discarded).
        frame = EventFrame();
        lastEvent_ = frame;
        std::string wire = testing::TerminalFrame(frame);
        std::size_t cutAt = 2 + static_cast<std::size_t>(Roll(14));
        if (Roll(2) == 0) {
          port_->Queue(late, wire.substr(0, cutAt));
          port_->Queue(Roll(2), wire.substr(cutAt));
        } else {
          port_->Queue(late, wire + testing::TerminalFrame(testing::MakeFrame({kTableRequest})));
          port_->Queue(0, testing::TerminalFrame(testing::MakeFrame({kTableRequest})));
        }
        return;
      }
    }
    port_->Queue(late, testing::TerminalFrame(frame));
  }

  // Frames of this pass with the given command byte.
  std::vector<FrameBuffer> Sent(std::uint8_t command) const {
    std::vector<FrameBuffer> out;
    const std::string& w = port_->written;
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
    port_->StartPass();
    env_.StartPass();
    PollOnce(service_);
    auto where = [&](const std::string& what) {
      return "pass " + std::to_string(pass) + " (seed " + std::to_string(seed_) + "): " + what;
    };
    if (service_.state.pendingRequest != 0)
      return where("pendingRequest " + std::to_string(service_.state.pendingRequest) +
                   " after the pass");
    if (port_->written.size() % 19 != 0) return where("a frame was cut short");

    // Idle count and change poll.
    bool idle = !port_->answers.at(0);
    bool pollDue = false;
    if (idle && ++model_.idle == kChangePollAt) {
      model_.idle = 0;
      pollDue = !port_->answers.at(1);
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
      if (!lastEvent_) return where("an event was posted that the terminal never sent whole");
      std::string index = "indexza=" + std::to_string(lastEvent_->Word(2)) + "&";
      if (env_.postedUrl.find(index) == std::string::npos)
        return where("posted " + env_.postedUrl + ", expected " + index);
      std::size_t expected = env_.eventReply == EventReply::kOk ? 1 : 0;
      if (acks.size() != expected)
        return where(std::to_string(acks.size()) + " EventAck(s) for this reply");
      if (expected == 1) {
        const FrameBuffer& ack = acks[0];
        bool wantText = (*lastEvent_)[13] == 1;
        for (int i = 3; i <= 16 && !wantText; ++i)
          if (ack[i] != (*lastEvent_)[i])
            return where("EventAck byte " + std::to_string(i) + " differs");
        if (wantText && (ack[2] != 'D' || ack[9] != 'e' || ack[10] != ' '))
          return where("EventAck without the display text");
      }
    } else if (!acks.empty()) {
      return where("an EventAck without an event post");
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
  MonthPort* port_;
  Service service_;
  std::uint32_t seed_;
  std::mt19937 rng_;
  Model model_;
  int eventIndex_ = 0;
  std::optional<FrameBuffer> lastEvent_;
  struct {
    long polls = 0, notices = 0, events = 0, acks = 0, tables = 0;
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
  }
  std::printf(
      "[ month    ] %ld change polls, %ld TablesChanged, %ld event posts, %ld acknowledged, "
      "%ld table queries\n",
      counts_.polls, counts_.notices, counts_.events, counts_.acks, counts_.tables);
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
  }
}

}  // namespace
}  // namespace rjlink
