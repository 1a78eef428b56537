#include "service/poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/errors.h"
#include "server/reply_files.h"
#include "server/requests.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::Exists;
using testing::FakeEnv;
using testing::FakePort;
using testing::MakeFrame;
using testing::TempDir;
using testing::TerminalFrame;
using testing::WriteFile;

// A reply long enough to be read (more than 30 bytes) that announces changes.
const std::string kTabsyncReply = "tabsync\r\nchanged tables since last poll\r\n";
const std::string kTablesReply = "300|0102030405AB|0730|5|-90\n-------\n1|2|450|1020|3\n";

class PollTest : public ::testing::Test {
 protected:
  PollTest() {
    auto port = std::make_unique<FakePort>();
    port_ = port.get();
    service_.port = std::move(port);
    service_.env = &env_;
    service_.settings.serverUrl = "http://localhost/kalvenix/";
    service_.settings.httpHost = "localhost";
    service_.paths.employeeTrigger = dir_.Join("zamestnanci");
    service_.paths.categoryTrigger = dir_.Join("kategorie");
  }

  // A new line with its own clock, and a service that starts on it: the
  // record's state from before would hold times of the old line.
  void StartOnAFreshLine() {
    auto fresh = std::make_unique<FakePort>();
    port_ = fresh.get();
    service_.port = std::move(fresh);
    service_.state = ServiceState{};
  }

  // Passes as the main loop runs them: each followed by the 200 ms sleep.
  void Passes(int n) {
    for (int i = 0; i < n; ++i) {
      PollOnce(service_);
      port_->Pause(kPassSleepMs);
    }
  }
  // Frames sent with the given command byte.
  int SentCount(std::uint8_t command) const {
    int n = 0;
    for (const auto& f : port_->SentFrames()) n += f[1] == command;
    return n;
  }
  int ChangePolls() const {
    int n = 0;
    for (const auto& url : env_.urls) n += url.find("prikaz=4") != std::string::npos;
    return n;
  }
  // Makes the n-th timed readiness wait from now on (1-based) find `bytes`
  // waiting.
  void InputAtWait(int n, const std::string& bytes) {
    int seen = 0;
    port_->line.onWait = [this, n, bytes, seen]() mutable {
      if (++seen == n) port_->QueueInput(bytes);
    };
  }

  TempDir dir_;
  FakeEnv env_;
  FakePort* port_;
  Service service_;
};

TEST_F(PollTest, ChangePollGoesOutInThe1331stIdlePassAndNotBefore) {
  Passes(1330);
  EXPECT_EQ(ChangePolls(), 0);
  EXPECT_EQ(service_.state.idlePasses, 1330);
  Passes(1);
  ASSERT_EQ(env_.urls.size(), 1u);
  EXPECT_EQ(env_.urls[0], "http://localhost/kalvenix/qzsync.php?prikaz=4");
  EXPECT_EQ(service_.state.idlePasses, 0);
  EXPECT_EQ(service_.state.pendingRequest, 0);
  EXPECT_FALSE(testing::Exists("get.tmp"));
  EXPECT_FALSE(testing::Exists("get.txt"));
  EXPECT_EQ(port_->line.drains, 1);
  Passes(1331);
  EXPECT_EQ(ChangePolls(), 2);
}

TEST_F(PollTest, InputWithinTheGuardSkipsTheChangePollAndRestartsTheCount) {
  service_.state.idlePasses = 1330;
  // Wait 1 is the idle test (nothing yet), wait 2 the guard: the terminal speaks.
  InputAtWait(2, TerminalFrame(MakeFrame({kChipReport})));
  Passes(1);
  EXPECT_EQ(ChangePolls(), 0);
  EXPECT_EQ(service_.state.idlePasses, 0);
  EXPECT_NE(env_.out.find("Identifikace cipem "), std::string::npos);  // the frame was acted on
  port_->line.onWait = nullptr;
  Passes(1330);
  EXPECT_EQ(ChangePolls(), 0);
  Passes(1);
  EXPECT_EQ(ChangePolls(), 1);
}

TEST_F(PollTest, PassesWithTrafficNeitherCountNorReset) {
  Passes(1000);
  for (int i = 0; i < 5; ++i) {
    port_->QueueInput(TerminalFrame(MakeFrame({9})));  // a command nobody handles
    Passes(1);
  }
  EXPECT_EQ(service_.state.idlePasses, 1000);
  Passes(330);
  EXPECT_EQ(ChangePolls(), 0);
  Passes(1);
  EXPECT_EQ(ChangePolls(), 1);
  EXPECT_TRUE(env_.out.empty());  // unknown commands are not logged
  EXPECT_TRUE(port_->SentFrames().empty());
}

TEST_F(PollTest, BothTriggerFilesInOnePassGiveOneNotice) {
  WriteFile(service_.paths.employeeTrigger, "");
  WriteFile(service_.paths.categoryTrigger, "");
  Passes(1);
  EXPECT_EQ(SentCount(kTablesChanged), 1);
  EXPECT_FALSE(testing::Exists(service_.paths.employeeTrigger));
  EXPECT_FALSE(testing::Exists(service_.paths.categoryTrigger));
  EXPECT_EQ(service_.state.changeNotice, 254);
}

TEST_F(PollTest, TabsyncSendsTheNoticeInTheSamePassAndAgain254PassesLater) {
  service_.state.idlePasses = 1330;
  env_.replies.push_back(kTabsyncReply);
  Passes(1);
  EXPECT_EQ(SentCount(kTablesChanged), 1);
  EXPECT_NE(env_.out.find("Synchrnizace tabulek RJ s dochazkou\n"), std::string::npos);
  Passes(253);
  EXPECT_EQ(SentCount(kTablesChanged), 1);
  Passes(1);
  EXPECT_EQ(SentCount(kTablesChanged), 2);
  Passes(254);
  EXPECT_EQ(SentCount(kTablesChanged), 3);
}

TEST_F(PollTest, TableRequestStopsTheRepetitionEvenWhenItsReplyIsEmpty) {
  WriteFile(service_.paths.employeeTrigger, "");
  Passes(1);
  ASSERT_EQ(SentCount(kTablesChanged), 1);
  port_->QueueInput(TerminalFrame(MakeFrame({kTableRequest})));  // reply: none queued, empty
  Passes(1);
  EXPECT_EQ(service_.state.changeNotice, 0);
  EXPECT_EQ(SentCount(kTablesBegin), 1);
  EXPECT_EQ(SentCount(kTablesEnd), 0);
  Passes(600);
  EXPECT_EQ(SentCount(kTablesChanged), 1);
}

// An error inside an exchange ends the service; the pass leaves no reply file
// behind, whether the error came while the reply arrived (Ctrl-C) or from
// its handling (a line the terminal cannot take).
TEST_F(PollTest, AnErrorInAnExchangeLeavesNoReplyFile) {
  struct Case {
    const char* name;
    std::string reply;
    bool interruptTheExchange;
    const char* error;
  } cases[] = {
      {"a line that ends the service",
       "1|0A1B2C3D4E5F|1234|1|0\r\nNovak|0A1B2C3D4E5F|1234|1|0\r\n-------\r\n", false,
       "EConvertError"},
      {"Ctrl-C while the reply arrives", kTablesReply, true, "EControlC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = std::make_unique<FakePort>();  // a line as fresh as the service's
    port_ = port.get();
    service_.port = std::move(port);
    env_.replies.push_back(c.reply);
    env_.duringHttp = [&] {
      if (c.interruptTheExchange) throw ServiceError(ErrorKind::kControlC, "");
    };
    port_->QueueInput(TerminalFrame(MakeFrame({kTableRequest})));
    try {
      Passes(1);
      ADD_FAILURE() << "the pass ended without an error";
    } catch (const ServiceError& e) {
      EXPECT_EQ(std::string(ErrorKindName(e.Kind())), c.error);
    }
    EXPECT_FALSE(Exists(kReplyTmp));
    EXPECT_FALSE(Exists(kReplyTxt));
    env_.replies.clear();
    service_.state.pendingRequest = 0;
  }
}

// The terminal's clock is set again as a restart sets it (ClockSet, the local
// time, zeros in bytes 10-16), with a log line that says why, in the first
// pass without a request after daylight saving began; not in the pass of an
// event, and once only.
TEST_F(PollTest, TheClockIsSetAgainInAQuietPassAfterDaylightSavingBegins) {
  env_.clock = {1711846800, 3600, 5000};  // 2024-03-31 01:00 CET
  Passes(1);
  env_.clock = {1711846800 + 3600, 7200, 5000 + 3600 * 1000};  // 03:00 CEST
  env_.now = {2024, 3, 31, 3, 0, 0, 7};
  port_->QueueInput(
      TerminalFrame(MakeFrame({kEventReport, 1, 44, 3, 0, 2, 2, 59, 0, 31, 3, 24, 1, 9, 9, 9})));
  Passes(1);
  ASSERT_EQ(env_.urls.size(), 1u);
  EXPECT_EQ(SentCount(kClockSet), 0);
  Passes(3);
  ASSERT_EQ(SentCount(kClockSet), 1);
  FrameBuffer set;
  for (const auto& f : port_->SentFrames()) {
    if (f[1] == kClockSet) set = f;
  }
  EXPECT_EQ(set.bytes, MakeFrame({kClockSet, 3, 0, 0, 31, 3, 24, 7, 0}).bytes);
  EXPECT_NE(env_.out.find("Hodiny RJ nastaveny znovu: zmena posunu od UTC (letni/zimni cas)\n"),
            std::string::npos)
      << env_.out;
}

// The daily setting starts the day again: after it, the next one comes a day
// later, not in every quiet pass after the first day.
TEST_F(PollTest, TheDailyClockSetComesOnceADay) {
  constexpr std::int64_t kDaySeconds = 24LL * 60 * 60;
  constexpr std::int64_t kPassMs = 240;  // an idle pass and its sleep
  env_.clock = {1711846800, 3600, 5000};
  Passes(1);  // the first look starts the watch
  const struct {
    const char* name;
    std::int64_t stepMs;  // both clocks move on by this much before the pass
    int clockSets;        // ClockSet frames sent so far
  } steps[] = {
      {"a day later", kDaySeconds * 1000, 1},
      {"the next pass", kPassMs, 1},
      {"the pass after", kPassMs, 1},
      {"a second before the next day", kDaySeconds * 1000 - 2 * kPassMs - 1000, 1},
      {"the next day", 1000, 2},
      {"and the pass after it", kPassMs, 2},
  };
  for (const auto& step : steps) {
    env_.clock.steadyMs += step.stepMs;
    env_.clock.wallSeconds += step.stepMs / 1000;
    Passes(1);
    EXPECT_EQ(SentCount(kClockSet), step.clockSets) << step.name;
  }
  const std::string dailyLine = "Hodiny RJ nastaveny znovu: denni nastaveni\n";
  int daily = 0;
  for (auto at = env_.out.find(dailyLine); at != std::string::npos;
       at = env_.out.find(dailyLine, at + 1))
    ++daily;
  EXPECT_EQ(daily, 2) << env_.out;
}

// Creates the employee trigger while the table request is on the wire.
class TriggerDuringFetchEnv : public FakeEnv {
 public:
  std::string trigger;
  void HttpGet(const std::string& url, File& body, LineWatch* watch) override {
    WriteFile(trigger, "");
    FakeEnv::HttpGet(url, body, watch);
  }
};

TEST_F(PollTest, TriggerDuringTableTransferGivesNoticeAfterTablesEndInTheSamePass) {
  TriggerDuringFetchEnv env;
  env.trigger = service_.paths.employeeTrigger;
  env.replies.push_back(kTablesReply);
  service_.env = &env;
  port_->QueueInput(TerminalFrame(MakeFrame({kTableRequest})));
  Passes(1);
  std::vector<std::uint8_t> commands;
  for (const auto& f : port_->SentFrames()) commands.push_back(f[1]);
  EXPECT_EQ(commands, (std::vector<std::uint8_t>{kTablesBegin, kSubjectRecord, kPermissionRecord,
                                                 kTablesEnd, kTablesChanged}));
  EXPECT_EQ(service_.state.changeNotice, 254);
}

TEST_F(PollTest, UndeletableTriggerSendsTheNoticeInEveryPass) {
  WriteFile(service_.paths.categoryTrigger, "");
  env_.undeletable.push_back(service_.paths.categoryTrigger);
  Passes(3);
  EXPECT_EQ(SentCount(kTablesChanged), 3);
}

TEST_F(PollTest, FrameInAChangePollPassIsDroppedButStaysInTheBuffer) {
  service_.state.idlePasses = 1330;
  const FrameBuffer report =
      MakeFrame({kEventReport, 1, 44, 3, 0, 2, 7, 5, 0, 1, 2, 5, 1, 9, 9, 9});
  // Waits: 1 idle test, 2 guard (quiet: the poll goes out), 3 frame intake.
  InputAtWait(3, TerminalFrame(report));
  Passes(1);
  ASSERT_EQ(env_.urls.size(), 1u);
  EXPECT_NE(env_.urls[0].find("prikaz=4"), std::string::npos);
  EXPECT_TRUE(env_.out.empty());
  EXPECT_TRUE(port_->SentFrames().empty());
  EXPECT_EQ(service_.frame.bytes, report.bytes);
  EXPECT_EQ(service_.state.pendingRequest, 0);
}

TEST_F(PollTest, NoticeCarriesTheClockAndThePreviousBytes10To16) {
  service_.frame = MakeFrame({1, 0, 0, 0, 0, 0, 0, 0, 0, 10, 11, 12, 13, 14, 15, 16});
  env_.now = {2024, 3, 10, 7, 5, 9, 7};
  WriteFile(service_.paths.employeeTrigger, "");
  Passes(1);
  ASSERT_EQ(port_->SentFrames().size(), 1u);
  EXPECT_EQ(
      port_->SentFrames()[0].bytes,
      MakeFrame({kTablesChanged, 7, 5, 9, 10, 3, 24, 7, 0, 10, 11, 12, 13, 14, 15, 16}).bytes);
}

// Each frame from the terminal: what the pass logs, requests and answers.
struct DispatchCase {
  const char* name;
  FrameBuffer frame;
  std::string reply;
  std::string log;                // expected console output, stamp "2024-3-10 7:5:9 "
  std::string urlSuffix;          // "" when no request
  std::vector<FrameBuffer> sent;  // the frames sent, all sixteen bytes
};

TEST_F(PollTest, DispatchesEachCommand) {
  const std::string stamp = "2024-3-10 7:5:9 ";
  const std::vector<DispatchCase> cases = {
      // Byte 13 = 1: the text, folded, in bytes 2-16.
      {"event with text",
       MakeFrame({kEventReport, 1, 44, 3, 0, 2, 7, 5, 0, 1, 2, 5, 1, 14, 15, 16}),
       "---OK---\r\nABC\r\npadding to pass thirty bytes\r\n",
       stamp + "RJ posila udalost, index=300\n" + stamp + "Udalost ulozena - OK\n",
       "qzsync.php?prikaz=2&indexza=300&kod=3&typpr=0&misto=2&datum=2005-2-1%207:5:0",
       {MakeFrame({kEventAck, 'A', 'B', 'C', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                   ' '})}},
      // Byte 13 = 0 (the bytes around it hold 1): byte 2 = 0 and the report's
      // own bytes 3-16.
      {"event without text",
       MakeFrame({kEventReport, 1, 44, 3, 0, 2, 7, 5, 0, 1, 2, 1, 0, 1, 15, 16}),
       "---OK---\r\nABC\r\npadding to pass thirty bytes\r\n",
       stamp + "RJ posila udalost, index=300\n" + stamp + "Udalost ulozena - OK\n",
       "qzsync.php?prikaz=2&indexza=300&kod=3&typpr=0&misto=2&datum=2001-2-1%207:5:0",
       {MakeFrame({kEventAck, 0, 44, 3, 0, 2, 7, 5, 0, 1, 2, 1, 0, 1, 15, 16})}},
      {"event refused",
       MakeFrame({kEventReport, 0, 7, 3, 0, 2, 7, 5, 0, 1, 2, 5, 0}),
       "---Err--\r\nduplicate event, not stored\r\n",
       stamp + "RJ posila udalost, index=7\n" + stamp + "Udalost neulozena - Error\n",
       "qzsync.php?prikaz=2&indexza=7&kod=3&typpr=0&misto=2&datum=2005-2-1%207:5:0",
       {}},
      {"chip report",
       MakeFrame(
           {kChipReport, 1, 0xAB, 0, 0xFF, 0x10, 0x0A, 1, 0xF4, 1, 0x4F, 0x0B, 0xB8, 128, 0, 2}),
       "",
       stamp + "Identifikace cipem 01AB00FF100A\n" + stamp +
           "Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 2 LostUD\n",
       "",
       {}},
      {"unknown command", MakeFrame({3, 1, 2, 3}), "", "", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env;
    service_.env = &env;
    port_->line.written.clear();
    if (!c.reply.empty()) env.replies.push_back(c.reply);
    port_->QueueInput(TerminalFrame(c.frame));
    Passes(1);
    EXPECT_EQ(env.out, c.log);
    if (c.urlSuffix.empty()) {
      EXPECT_TRUE(env.urls.empty());
    } else {
      ASSERT_EQ(env.urls.size(), 1u);
      EXPECT_EQ(env.urls[0], "http://localhost/kalvenix/" + c.urlSuffix);
    }
    auto sent = port_->SentFrames();
    ASSERT_EQ(sent.size(), c.sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].bytes, c.sent[i].bytes);
    EXPECT_EQ(service_.state.pendingRequest, 0);
  }
}

// ---- reply files that are not this exchange's ------------------------------------

// A reply file the service cannot delete or replace (another user's in a
// sticky directory, an immutable file, a file mounted over) holds what someone
// else wrote, never this exchange's reply: the exchange fails, as one with a
// reply of 30 bytes or fewer. No EventAck, no record, no notice; the file is
// left as it is and the service runs on. A file left before the request means
// no request at all.
TEST_F(PollTest, AReplyFileThatCannotBeRemovedOrReplacedIsNeverRead) {
  enum class Fault { kRemoveTxt, kRemoveTmp, kRename };
  const struct {
    const char* name;
    Fault fault;
  } faults[] = {
      {"get.txt left there cannot be deleted", Fault::kRemoveTxt},
      {"get.tmp left there cannot be deleted", Fault::kRemoveTmp},
      {"get.txt made during the exchange cannot be replaced", Fault::kRename},
  };
  const struct {
    const char* name;
    FrameBuffer frame;       // from the terminal; none for the change poll
    std::string foreign;     // what the foreign file says: a good reply of its kind
    std::uint8_t onlyFrame;  // the one frame sent: TablesBegin for tables, else none
  } kinds[] = {
      {"event", MakeFrame({kEventReport, 1, 44, 3, 0, 2, 7, 5, 0, 1, 2, 5, 1}),
       "---OK---\r\nFOREIGN\r\npadding to pass thirty bytes\r\n", 0},
      {"tables", MakeFrame({kTableRequest}), kTablesReply, kTablesBegin},
      {"change poll", {}, kTabsyncReply, 0},
  };
  for (const auto& f : faults) {
    for (int error : {EACCES, EPERM, EBUSY}) {
      for (const auto& k : kinds) {
        SCOPED_TRACE(std::string(f.name) + ", errno " + std::to_string(error) + ", " + k.name);
        unlink(kReplyTxt);
        unlink(kReplyTmp);
        FakeEnv fake;
        testing::FaultEnv env(&fake);
        service_.env = &env;
        service_.state = ServiceState{};
        port_->line.written.clear();
        // The server would have stored the event and sent the tables.
        fake.replies.push_back(k.foreign);
        const char* foreignName = f.fault == Fault::kRemoveTmp ? kReplyTmp : kReplyTxt;
        if (f.fault == Fault::kRename) {
          env.renameErrors[kReplyTxt] = error;
          fake.duringHttp = [&] {
            WriteFile(kReplyTxt, k.foreign);
            env.removeErrors[kReplyTxt] = error;
          };
        } else {
          WriteFile(foreignName, k.foreign);
          env.removeErrors[foreignName] = error;
        }
        if (k.frame[1] != 0) {
          port_->QueueInput(TerminalFrame(k.frame));
        } else {
          service_.state.idlePasses = kIdleThreshold;
        }
        ASSERT_NO_THROW(Passes(1));

        EXPECT_EQ(fake.out.find("Udalost ulozena"), std::string::npos) << fake.out;
        EXPECT_EQ(fake.out.find("Prenos"), std::string::npos) << fake.out;
        EXPECT_EQ(fake.out.find("Synchrnizace"), std::string::npos) << fake.out;
        auto sent = port_->SentFrames();
        if (k.onlyFrame != 0) {
          ASSERT_EQ(sent.size(), 1u);
          EXPECT_EQ(sent[0][1], k.onlyFrame);
        } else {
          EXPECT_TRUE(sent.empty()) << "frame " << int(sent.empty() ? 0 : sent[0][1]);
        }
        EXPECT_EQ(service_.state.changeNotice, 0);
        EXPECT_EQ(fake.urls.size(), f.fault == Fault::kRename ? 1u : 0u)
            << "asked the server though its reply could not be read";
        EXPECT_EQ(testing::ReadFile(foreignName), k.foreign) << "the foreign file was touched";
        EXPECT_EQ(service_.state.pendingRequest, 0);
        EXPECT_FALSE(service_.state.replyInHand);
      }
    }
  }
  // Once the file can go, the next exchange is an ordinary one.
  FakeEnv fake;
  service_.env = &fake;
  service_.state = ServiceState{};
  port_->line.written.clear();
  fake.replies.push_back("---OK---\r\nABC\r\npadding to pass thirty bytes\r\n");
  port_->QueueInput(TerminalFrame(kinds[0].frame));
  Passes(1);
  ASSERT_EQ(port_->SentFrames().size(), 1u);
  EXPECT_EQ(port_->SentFrames()[0][1], kEventAck);
  EXPECT_EQ(port_->SentFrames()[0][2], 'A');
  EXPECT_FALSE(Exists(kReplyTxt));
  EXPECT_FALSE(Exists(kReplyTmp));
}

// ---- the line keeps its timing whatever the service is doing --------------------

// `wire` as the terminal sends it, one byte every 4.6 ms from `atMs` on.
void ArriveAtLineSpeed(FakePort& port, long long atMs, const std::string& wire) {
  for (std::size_t i = 0; i < wire.size(); ++i)
    port.QueueInputAt(atMs + static_cast<long long>(i * 46 / 10), wire.substr(i, 1));
}

// A cut EventReport ('Z' and five bytes), a silence longer than a frame
// allows, and the terminal's next, whole EventReport, arriving while the
// service sleeps, while it waits for the server, or while its output drains.
// Only whole events are ever posted; spliced, the two would make an event of
// index 4386 and a month 0.
TEST_F(PollTest, ACutFrameAndTheNextNeverMakeOneEvent) {
  const FrameBuffer first = MakeFrame({kEventReport, 0, 9, 1, 1, 1, 8, 0, 0, 1, 1, 24, 0});
  const FrameBuffer cut = MakeFrame({kEventReport, 0x11, 0x22, 3, 4, 90, 2, 1, 44, 3, 0, 2, 0});
  const FrameBuffer whole = MakeFrame({kEventReport, 1, 2, 3, 0, 2, 7, 30, 15, 2, 3, 24, 0});
  const std::string fragment = TerminalFrame(cut).substr(0, 6);
  const std::string kStoredReply = "---OK---\r\nUlozeno\r\n" + std::string(20, '.') + "\r\n";
  // The cut frame from `atMs`, the whole one after a silence of 160 ms.
  auto speak = [&](long long atMs) {
    ArriveAtLineSpeed(*port_, atMs, fragment);
    ArriveAtLineSpeed(*port_, atMs + 23 + 160, TerminalFrame(whole));
  };
  auto url = [&](const FrameBuffer& f) {
    return BuildRequestUrl(RequestKind::kEventPost, service_.settings, f);
  };
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::vector<FrameBuffer> posted;
  } cases[] = {
      {"while the service sleeps",
       [&] {
         PollOnce(service_);
         speak(port_->NowMs() + 10);
       },
       {whole}},
      {"while the server takes 1.5 s over the event before",
       [&] {
         ArriveAtLineSpeed(*port_, port_->NowMs(), TerminalFrame(first));
         env_.duringHttp = [&] {
           env_.duringHttp = nullptr;
           speak(port_->NowMs() + 100);
           port_->Pause(1500);
         };
       },
       {first, whole}},
      {"while a table transfer drains",
       [&] {
         std::string tables;
         for (int i = 0; i < 20; ++i) tables += std::to_string(i) + "|0102030405AB|0730|5|-90\n";
         env_.replies.push_front(tables);
         port_->line.outputCapacity = 4096;
         port_->line.reportsOutputQueue = true;
         port_->line.drainTakesTime = true;  // unwatched, the drain would pass it all
         constexpr std::size_t kTransfer =
             std::size_t{22} * 19;  // TablesBegin, 20 records, TablesEnd
         port_->line.afterWrite = [&] {
           if (port_->line.written.size() == kTransfer) speak(port_->NowMs() + 10);
         };
         port_->QueueInput(TerminalFrame(MakeFrame({kTableRequest})));
       },
       {whole}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.urls.clear();
    env_.replies.assign(3, kStoredReply);
    StartOnAFreshLine();
    c.arrange();
    Passes(20);
    std::vector<std::string> events;
    for (const std::string& u : env_.urls)
      if (u.find("prikaz=2") != std::string::npos) events.push_back(u);
    std::vector<std::string> expected;
    for (const FrameBuffer& f : c.posted) expected.push_back(url(f));
    EXPECT_EQ(events, expected);
  }
}

// The server stalls over an event while the terminal, as it does, sends it
// again every 2 s for want of an answer. The repeats queued behind the frame
// taken go with it, and those behind it were sent before the answer: the
// stalled event is posted once; the
// terminal's next event, sent when the acknowledgment comes, is posted by its
// first repeat at the latest.
TEST_F(PollTest, AfterAStallAnEventIsPostedOnce) {
  constexpr long long kRepeatMs = 2000;  // the terminal's repeat of an unanswered event
  constexpr long long kCycleMs = 2 * kInputWaitMs + kPassSleepMs;
  const std::string kStoredReply = "---OK---\r\nUlozeno\r\n" + std::string(20, '.') + "\r\n";
  const FrameBuffer stalled = MakeFrame({kEventReport, 0x01, 0x5A, 3, 0, 2, 7, 5, 0, 1, 2, 0x19});
  const FrameBuffer next = MakeFrame({kEventReport, 0x01, 0x5B, 3, 0, 2, 7, 5, 0, 1, 3, 0x19});
  for (long long stallMs : {12000LL, 60000LL}) {
    SCOPED_TRACE("a stall of " + std::to_string(stallMs) + " ms");
    StartOnAFreshLine();
    env_.urls.clear();
    env_.replies.assign(100, kStoredReply);
    int exchanges = 0;
    env_.duringHttp = [&] {
      if (exchanges++ == 0) port_->Pause(static_cast<int>(stallMs));
    };
    for (long long t = 0; t <= stallMs; t += kRepeatMs)
      ArriveAtLineSpeed(*port_, t, TerminalFrame(stalled));
    // The terminal sends its next event 10 ms after the first acknowledgment
    // and repeats it until its own acknowledgment comes.
    auto acknowledged = [&](const FrameBuffer& event) {
      for (const FrameBuffer& f : port_->SentFrames())
        if (f[1] == kEventAck && f[3] == event[3] && f[12] == event[12]) return true;
      return false;
    };
    long long nextSentMs = -1;
    long long nextRepeatMs = 0;
    port_->line.afterWrite = [&] {
      if (nextSentMs < 0 && acknowledged(stalled)) {
        nextSentMs = port_->NowMs() + 10;
        nextRepeatMs = nextSentMs + kRepeatMs;
        ArriveAtLineSpeed(*port_, nextSentMs, TerminalFrame(next));
      }
    };
    port_->line.onWait = [&] {
      if (nextSentMs >= 0 && !acknowledged(next) && nextRepeatMs <= port_->NowMs() + kCycleMs) {
        ArriveAtLineSpeed(*port_, nextRepeatMs, TerminalFrame(next));
        nextRepeatMs += kRepeatMs;
      }
    };
    long long nextPostedMs = -1;
    while (port_->NowMs() < stallMs + 20000 && nextPostedMs < 0) {
      Passes(1);
      if (!env_.urls.empty() && env_.urls.back().find("indexza=347") != std::string::npos)
        nextPostedMs = port_->NowMs();
    }
    int stalledPosts = 0, nextPosts = 0;
    for (const std::string& url : env_.urls) {
      stalledPosts += url.find("indexza=346") != std::string::npos;
      nextPosts += url.find("indexza=347") != std::string::npos;
    }
    // The exchange reads the line while it waits (here its stall passes in
    // the port's own wait; a real one waits on the descriptor it is given).
    EXPECT_EQ(env_.lastWatch, static_cast<LineWatch*>(port_)) << "the exchange watches no line";
    EXPECT_EQ(stalledPosts, 1) << "the repeats queued during the stall were posted";
    EXPECT_EQ(nextPosts, 1);
    ASSERT_GE(nextSentMs, 0);
    EXPECT_LE(nextPostedMs - nextSentMs, kRepeatMs + 2 * kCycleMs)
        << "the next event waited behind the stalled one's repeats";
    port_->line.afterWrite = nullptr;
    port_->line.onWait = nullptr;
    env_.duringHttp = nullptr;
  }
}

// A terminal as sites have them: it sends its events one at a time, sends the
// one it waits on again every kRepeatMs until an EventAck comes, takes any
// EventAck as the answer to that one (an acknowledgment with a text carries
// nothing of the report), and sends its next event kNextAfterAckMs later.
// An event it takes as acknowledged that the server never had is lost.
class RepeatingTerminal {
 public:
  static constexpr long long kRepeatMs = 2000;
  static constexpr long long kNextAfterAckMs = 130;

  // Sends `events` from line time `firstAtMs` on; drives itself from the
  // line's hooks.
  RepeatingTerminal(FakePort& port, std::vector<FrameBuffer> events, long long firstAtMs)
      : port_(port), events_(std::move(events)), sends_(events_.size()) {
    Send(firstAtMs);
    port_.line.onWait = [this] { RepeatWhenDue(); };
    port_.line.afterWrite = [this] { LookForAck(); };
  }
  ~RepeatingTerminal() {
    port_.line.onWait = nullptr;
    port_.line.afterWrite = nullptr;
  }
  RepeatingTerminal(const RepeatingTerminal&) = delete;
  RepeatingTerminal& operator=(const RepeatingTerminal&) = delete;

  // The next `n` acknowledgments are lost on the line.
  void LoseAcks(int n) { acksToLose_ = n; }
  // Its first repeat after the first acknowledgment goes out `ms` after it:
  // it was on its way before the acknowledgment was through (0: none).
  void RepeatLate(long long ms) { lateRepeatMs_ = ms; }
  bool Done() const { return current_ == events_.size(); }
  // Line times at which event `i` began to go out.
  const std::vector<long long>& Sends(std::size_t i) const { return sends_[i]; }
  // Events taken as acknowledged, in order.
  std::size_t Acknowledged() const { return current_; }

 private:
  void Send(long long atMs) {
    ArriveAtLineSpeed(port_, atMs, TerminalFrame(events_[current_]));
    sends_[current_].push_back(atMs);
    nextRepeatMs_ = atMs + kRepeatMs;
  }
  // A repeat goes out when it is due and the line has had no answer.
  void RepeatWhenDue() {
    if (!Done() && port_.NowMs() >= nextRepeatMs_) Send(port_.NowMs());
  }
  void LookForAck() {
    int acks = 0;
    for (const FrameBuffer& f : port_.SentFrames()) acks += f[1] == kEventAck;
    if (acks == seenAcks_) return;
    seenAcks_ = acks;
    if (acksToLose_ > 0) {
      --acksToLose_;
      return;
    }
    if (Done()) return;
    if (lateRepeatMs_ > 0) {
      ArriveAtLineSpeed(port_, port_.NowMs() + lateRepeatMs_, TerminalFrame(events_[current_]));
      sends_[current_].push_back(port_.NowMs() + lateRepeatMs_);
      lateRepeatMs_ = 0;
    }
    if (++current_ < events_.size()) Send(port_.NowMs() + kNextAfterAckMs);
  }

  FakePort& port_;
  std::vector<FrameBuffer> events_;
  std::vector<std::vector<long long>> sends_;
  std::size_t current_ = 0;
  long long nextRepeatMs_ = 0;
  int seenAcks_ = 0;
  int acksToLose_ = 0;
  long long lateRepeatMs_ = 0;
};

// The server stalls over an event (or fails it) while a RepeatingTerminal
// repeats it; the repeats queued meanwhile were sent before the answer could
// have come, and are never answered. A repeat that begins after the exchange
// ended is the terminal's, still waiting: it is posted again.
TEST_F(PollTest, ARepeatSentBeforeTheAnswerIsNeverAnsweredAgain) {
  const std::string kStored = "---OK---\r\nUlozeno\r\n" + std::string(20, '.') + "\r\n";
  const FrameBuffer old = MakeFrame({kEventReport, 0x01, 0x5A, 3, 0, 2, 7, 5, 0, 1, 2, 0x19, 1});
  const FrameBuffer next = MakeFrame({kEventReport, 0x01, 0x5B, 3, 0, 2, 7, 5, 0, 1, 3, 0x19, 1});
  const struct {
    const char* name;
    long long stallMs;       // the first exchange's time
    std::string firstReply;  // and its reply
    int acksLost;            // acknowledgments the line loses
    long long lateRepeatMs;  // a repeat under way as the acknowledgment came
    int oldPosts;            // times the old event is posted
    std::size_t nextSends;   // times the next event goes out
  } cases[] = {
      {"a stall of 10 s", 10000, kStored, 0, 0, 1, 1},
      {"a stall of 6 s", 6000, kStored, 0, 0, 1, 1},
      {"a stall, and its acknowledgment lost", 5000, kStored, 1, 0, 2, 1},
      {"no stall, the acknowledgment lost", 0, kStored, 1, 0, 2, 1},
      {"a stall that fails", 5000, "", 0, 0, 2, 1},
      // Begun within the acknowledgment's line time after the drain; the next
      // event continues its burst and goes with it, until its repeat.
      {"a stall, and a repeat begun 20 ms after the drain", 5000, kStored, 0, 20, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartOnAFreshLine();
    env_.urls.clear();
    env_.replies.assign(10, kStored);
    env_.replies.front() = c.firstReply;
    std::vector<long long> postedMs;  // when each exchange began
    std::vector<long long> endedMs;   // and when its output had drained
    env_.duringHttp = [&] {
      postedMs.push_back(port_->NowMs());
      if (postedMs.size() > 1) return;
      // The exchange watches the line while it waits, as the real one does.
      for (const long long end = port_->NowMs() + c.stallMs; port_->NowMs() < end;)
        port_->Pause(static_cast<int>(std::min<long long>(100, end - port_->NowMs())));
    };
    port_->line.onDrain = [&] { endedMs.push_back(port_->NowMs()); };
    RepeatingTerminal terminal(*port_, {old, next}, port_->NowMs());
    terminal.LoseAcks(c.acksLost);
    terminal.RepeatLate(c.lateRepeatMs);
    while (!terminal.Done() && port_->NowMs() < 60000) Passes(1);
    Passes(50);  // anything still queued would come now

    const std::string oldUrl = BuildRequestUrl(RequestKind::kEventPost, service_.settings, old);
    const std::string nextUrl = BuildRequestUrl(RequestKind::kEventPost, service_.settings, next);
    ASSERT_TRUE(terminal.Done());
    ASSERT_EQ(endedMs.size(), env_.urls.size());
    int oldPosts = 0, nextPosts = 0;
    for (std::size_t i = 0; i < env_.urls.size(); ++i) {
      oldPosts += env_.urls[i] == oldUrl;
      nextPosts += env_.urls[i] == nextUrl;
      // An event posted again was sent again after its exchange before ended.
      if (i == 0 || env_.urls[i] != env_.urls[i - 1]) continue;
      const std::vector<long long>& sends = terminal.Sends(env_.urls[i] == oldUrl ? 0 : 1);
      EXPECT_TRUE(std::any_of(sends.begin(), sends.end(),
                              [&](long long t) { return t >= endedMs[i - 1] && t < postedMs[i]; }))
          << "post " << i << " answers a repeat sent before the answer to post " << i - 1;
    }
    EXPECT_EQ(oldPosts, c.oldPosts);
    EXPECT_EQ(nextPosts, 1) << "the terminal took an answer to the old event for the next one";
    EXPECT_EQ(static_cast<int>(env_.urls.size()), c.oldPosts + 1) << "an event no one sent";
    EXPECT_EQ(SentCount(kEventAck), c.acksLost + 2);
    // The next event, sent as the acknowledgment came, is taken before its
    // first repeat: the stale repeats ahead of it do not hold it up.
    EXPECT_EQ(terminal.Sends(1).size(), c.nextSends);
    env_.duringHttp = nullptr;
    port_->line.onDrain = nullptr;
  }
}

// The frame already taken goes to the server at once, however the line goes
// on behind it: a trickle of noise (a byte every 45 ms) does not hold it back
// past the moment the frame would have been read anyway.
TEST_F(PollTest, NoiseBehindAFrameDoesNotDelayItsRequest) {
  const long long start = port_->NowMs();
  ArriveAtLineSpeed(*port_, start, TerminalFrame(MakeFrame({kEventReport, 0, 7, 3, 0, 2, 7, 5})));
  for (long long t = start + 120; t < start + 20000; t += 45) port_->QueueInputAt(t, "\x11");
  long long requestedAtMs = -1;
  env_.duringHttp = [&] { requestedAtMs = port_->NowMs(); };
  Passes(1);
  ASSERT_EQ(env_.urls.size(), 1u);
  // When a read 200 ms after the frame's first byte would have taken it.
  constexpr long long kPlainReadPointMs = 200;
  EXPECT_LE(requestedAtMs - start, kPlainReadPointMs);
}

// One noise byte on a silent line (a terminal switched off, a loose cable):
// the pass that meets it goes on, and the change poll comes on time, one
// pass later than without it (that pass was not idle).
TEST_F(PollTest, ALoneNoiseByteDoesNotHoldThePass) {
  Passes(1000);
  const long long noiseAt = port_->NowMs() + 100;
  port_->QueueInputAt(noiseAt, "\x11");
  Passes(331);
  EXPECT_EQ(ChangePolls(), 0);
  Passes(1);
  EXPECT_EQ(ChangePolls(), 1);
  // 1332 cycles of 240 ms, and the gap the intake waited for the noise.
  EXPECT_LE(port_->NowMs(), 1332L * (2 * kInputWaitMs + kPassSleepMs) + kFrameGapMs + 1);
}

}  // namespace
}  // namespace rjlink
