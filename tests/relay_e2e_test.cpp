// End-to-end tests of the whole relay: the real binary with the terminal
// played on a pseudo-terminal and the web application played by a test HTTP
// server that answers "qzsync.php" by the request's "prikaz=". Each run has
// its own working directory. The tests check the frames on the wire, the exact
// requests, the console log (order and time stamps, see transcript.h), the
// reply files and how the service ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http_test_server.h"
#include "service_runner.h"
#include "test_support.h"
#include "transcript.h"

namespace rjlink::testing {
namespace {

constexpr int kStartWaitMs = 3000;  // the ClockSet comes at once; these only bound a failure
constexpr int kPassWaitMs = 3000;   // a pass with a frame: its burst, exchange, frames
constexpr int kEndWaitMs = 3000;
constexpr int kIdleWatchMs = 1500;    // about six idle passes
constexpr int kTriggerWaitMs = 1000;  // a trigger is seen by the next pass (~240 ms)
constexpr int kServerStallMs = 10000;
constexpr int kInterruptBoundMs = 1500;      // the signal must cut the exchange short
constexpr std::size_t kWireFrameBytes = 19;  // F0 F0 A5 and sixteen bytes
constexpr char kScriptPath[] = "/kalvenix/";

const char kReplyTmp[] = "get.tmp";
const char kReplyTxt[] = "get.txt";

// A ChipReport and its two log lines (W 500, R 335, E 3000, 32 kB).
const FrameBuffer kChip =
    MakeFrame({4, 0x01, 0xAB, 0x00, 0xFF, 0x10, 0x0A, 1, 244, 1, 79, 11, 184, 128, 0, 2});
const std::string kChipLine = "Identifikace cipem 01AB00FF100A";
const std::string kChipStatus = "Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 2 LostUD";

// An EventReport: index 300, code 3, pass type 0, place 2, 2005-2-1 7:5:0,
// byte 13 (wantText) as given, bytes 14-16 AA BB CC.
FrameBuffer EventReport(int wantText) {
  return MakeFrame({2, 1, 44, 3, 0, 2, 7, 5, 0, 1, 2, 5, wantText, 0xAA, 0xBB, 0xCC});
}
const std::string kEventLine = "RJ posila udalost, index=300";
const std::string kEventQuery = "prikaz=2&indexza=300&kod=3&typpr=0&misto=2&datum=2005-2-1%207:5:0";
// An event reply that says stored, with the text "Příchod" in Windows-1250, 37 bytes.
const std::string kStoredBody =
    "---OK---\r\nP\xF8\xED"
    "chod\r\n<!-- ulozeno -->\r\n";

std::vector<int> Bytes(const FrameBuffer& frame) {
  return {frame.bytes.begin(), frame.bytes.end()};
}

// Bytes `from`..16 of a frame.
std::vector<int> Tail(const FrameBuffer& frame, int from) {
  return {frame.bytes.begin() + (from - 1), frame.bytes.end()};
}

// Bytes 2-9 hold the clock block of a moment shortly before the frame was read.
void ExpectClock(const Transcript::Frame& frame) {
  const FrameBuffer& f = frame.bytes;
  time_t sent = ClockBlockTime(f);
  EXPECT_LE(sent, frame.readAt);
  EXPECT_GE(sent, frame.readAt - kStampSlackSeconds);
  struct tm local {};
  localtime_r(&sent, &local);
  EXPECT_EQ(f[8], local.tm_wday == 0 ? 7 : local.tm_wday) << "day of the week";
  EXPECT_EQ(f[9], 0);
}

// `expected` lists log messages and frames ("frame <command>") in the order in
// which the service must write them. Checks the log lines, the frame commands,
// that nothing but frames was on the wire, and that each frame was begun when
// exactly the log lines listed ahead of it had been written: a line is
// complete before the frame it announces, and the next line comes after it.
void ExpectSequence(const Transcript& t, const std::vector<std::string>& expected) {
  std::vector<std::string> lines;
  std::vector<int> commands;
  std::vector<std::size_t> linesAhead;
  for (const std::string& entry : expected) {
    if (entry.rfind("frame ", 0) == 0) {
      commands.push_back(std::atoi(entry.c_str() + 6));
      linesAhead.push_back(lines.size());
    } else {
      lines.push_back(entry);
    }
  }
  std::vector<int> sent;
  for (const auto& frame : t.Frames()) sent.push_back(frame.bytes[1]);
  EXPECT_EQ(t.Lines(), lines) << t.Describe();
  EXPECT_EQ(sent, commands) << t.Describe();
  EXPECT_EQ(t.Wire().size(), kWireFrameBytes * t.Frames().size()) << "bytes outside frames";
  for (std::size_t i = 0; i < sent.size() && i < commands.size(); ++i) {
    std::optional<std::size_t> before = t.LinesBefore(t.Frames()[i]);
    ASSERT_TRUE(before.has_value()) << "frame " << i + 1 << " is missing from the write log";
    EXPECT_EQ(*before, linesAhead[i]) << "log lines written before frame " << i + 1 << "\n"
                                      << t.Describe();
  }
}

// The exact bytes of a request for "qzsync.php?<query>" under kScriptPath.
std::string ScriptRequest(int port, const std::string& query) {
  return "GET " + std::string(kScriptPath) + "qzsync.php?" + query +
         " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// A TCP port on 127.0.0.1 that is bound but not listening: a connection to it
// is refused, and no other socket can take the port while this object lives.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int Port() const { return port_; }  // 0 when no port could be bound

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Removes files on the real root (the trigger files) when the scope ends,
// however the test ends.
class RootFileGuard {
 public:
  explicit RootFileGuard(std::vector<std::string> paths) : paths_(std::move(paths)) {}
  ~RootFileGuard() {
    for (const std::string& path : paths_) unlink(path.c_str());
  }
  RootFileGuard(const RootFileGuard&) = delete;
  RootFileGuard& operator=(const RootFileGuard&) = delete;

 private:
  std::vector<std::string> paths_;
};

// One service on its own linked pty and in its own working directory.
struct Relay {
  LinkedPty line;
  ServiceRunner runner;
  const std::string writeLog = runner.ScratchDir() + "/writes.log";
  Transcript transcript{runner, line.Master(), writeLog};
  std::vector<std::string> args;  // rjlink's command line

  // Writes the settings with `serverUrl` + kScriptPath, starts the service
  // (with the modem-line shim and the write recorder) and reads its ClockSet.
  void Start(const std::string& serverUrl, const std::string& httpHost = "localhost",
             int companyId = 0, const std::vector<std::string>& preload = {},
             bool machineTriggers = false) {
    runner.WriteWorkFile("terminal.cfg", SettingsFile(line.PortNumber(), serverUrl + kScriptPath,
                                                      httpHost, companyId));
    RunOptions options;
    options.preloadShim = true;
    options.writeLog = writeLog;
    options.preload = preload;
    options.machineTriggers = machineTriggers;
    options.args = args;
    ASSERT_EQ(runner.Start(options), "");
    ASSERT_TRUE(transcript.WaitForFrames(1, kStartWaitMs)) << runner.StderrText();
    line.ServiceOpened();
    const Transcript::Frame& clock = transcript.Frames()[0];
    EXPECT_EQ(clock.bytes[1], kClockSet);
    ExpectClock(clock);
    EXPECT_EQ(Tail(clock.bytes, 10), std::vector<int>(7, 0));
  }

  // The terminal sends a frame.
  void Send(const FrameBuffer& frame) { line.SendFrame(TerminalFrame(frame)); }

  // Sends a ChipReport and waits for its status line. Passes run one after
  // the other, so everything of the passes before it is on the wire and in the
  // log by then, and the service is still taking frames. Send it only after
  // the service has taken the previous frame (its log line or its request has
  // come): a frame that arrives while another is being read is discarded.
  void Barrier() {
    auto statusLines = [this] {
      std::size_t n = 0;
      for (const std::string& l : transcript.Lines()) n += l == kChipStatus;
      return n;
    };
    const std::size_t before = statusLines();
    Send(kChip);
    ASSERT_TRUE(transcript.WaitUntil([&] { return statusLines() > before; }, kPassWaitMs))
        << transcript.Describe() << runner.StderrText();
  }

  // Neither reply file is in the working directory.
  void ExpectNoReplyFiles() const {
    EXPECT_FALSE(Exists(runner.WorkPath(kReplyTmp)));
    EXPECT_FALSE(Exists(runner.WorkPath(kReplyTxt)));
  }

  // Ends a service that must still be running and has reported nothing.
  void Stop() { EXPECT_EQ(runner.StopQuietService(kEndWaitMs), ""); }
};

TEST(RelayTest, AnIdleServiceSendsOnlyTheClockSet) {
  HttpTestServer server(WebApp({}));  // records any request that comes
  Relay relay;
  ASSERT_NO_FATAL_FAILURE(relay.Start(server.BaseUrl()));
  relay.transcript.Collect(kIdleWatchMs);
  ExpectSequence(relay.transcript, {"frame 11"});
  EXPECT_EQ(relay.runner.StdoutText(), kBanner);
  EXPECT_TRUE(server.Requests().empty());
  relay.ExpectNoReplyFiles();
  relay.Stop();
}

TEST(RelayTest, AChipReportIsOnlyLogged) {
  HttpTestServer server(WebApp({}));
  Relay relay;
  ASSERT_NO_FATAL_FAILURE(relay.Start(server.BaseUrl()));
  // Negative differences, 64 kB and the counters at their ends.
  relay.Send(MakeFrame({4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 16, 0, 38, 0, 0, 129, 255, 0}));
  ASSERT_TRUE(relay.transcript.WaitForLine("Fronta -2 , Free -1 , RAM=64 kB, 255 NetErr, 0 LostUD",
                                           kPassWaitMs))
      << relay.transcript.Describe();
  ASSERT_NO_FATAL_FAILURE(relay.Barrier());
  ExpectSequence(relay.transcript,
                 {"frame 11", "Identifikace cipem FFFFFFFFFFFF",
                  "Fronta -2 , Free -1 , RAM=64 kB, 255 NetErr, 0 LostUD", kChipLine, kChipStatus});
  EXPECT_TRUE(server.Requests().empty());
  relay.Stop();
}

TEST(RelayTest, ATableRequestTransfersTheTables) {
  // Two employees, the separator, a short line that is skipped and two
  // permissions; LF and CR LF line ends, the last line without one.
  const std::string body =
      "300|01AB00FF100A|0730|5|-90\r\n"
      "7|a1|7|255|6000\n"
      "-------\r\n"
      "x\r\n"
      "1|2|450|1020|3\r\n"
      "2|0|-30|0|65536";
  HttpTestServer server(WebApp({{1, HttpReply::Raw(OkReply(body))}}));
  Relay relay;
  ASSERT_NO_FATAL_FAILURE(relay.Start(server.BaseUrl(), "Localhost", 12));

  // Bytes 2-9 are overwritten by the clock, bytes 10-16 go back in TablesBegin.
  relay.Send(MakeFrame({1, 9, 9, 9, 9, 9, 9, 9, 9, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  ASSERT_TRUE(relay.transcript.WaitUntil(
      [&] {
        const auto& f = relay.transcript.Frames();
        return !f.empty() && f.back().bytes[1] == kTablesEnd;
      },
      kPassWaitMs))
      << relay.transcript.Describe() << relay.runner.StderrText();
  ASSERT_NO_FATAL_FAILURE(relay.Barrier());

  ExpectSequence(
      relay.transcript,
      {"frame 11", "RJ zada o tabulky zamestnancu a opravneni", "frame 2",
       "Prenos subjektu do RJ, index=300", "frame 3", "Prenos subjektu do RJ, index=7", "frame 3",
       "Prenos opravneni do RJ, kategorie=1", "frame 4", "Prenos opravneni do RJ, kategorie=2",
       "frame 4", "frame 5", kChipLine, kChipStatus});
  const auto& frames = relay.transcript.Frames();
  ASSERT_EQ(frames.size(), 7u);
  ExpectClock(frames[1]);
  EXPECT_EQ(Tail(frames[1].bytes, 10),
            (std::vector<int>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
  EXPECT_EQ(Bytes(frames[2].bytes), (std::vector<int>{3, 1, 44, 0x01, 0xAB, 0x00, 0xFF, 0x10, 0x0A,
                                                      7, 30, 5, 129, 30, 0x66, 0x77}));
  EXPECT_EQ(Bytes(frames[3].bytes),
            (std::vector<int>{3, 0, 7, 0xA1, 0, 0, 0, 0, 0, 0, 7, 255, 99, 99, 0x66, 0x77}));
  EXPECT_EQ(Bytes(frames[4].bytes),
            (std::vector<int>{4, 1, 2, 7, 30, 17, 0, 3, 0, 0, 7, 255, 99, 99, 0x66, 0x77}));
  EXPECT_EQ(Bytes(frames[5].bytes),
            (std::vector<int>{4, 2, 0, 67, 46, 0, 0, 0, 0, 0, 7, 255, 99, 99, 0x66, 0x77}));
  ExpectClock(frames[6]);
  EXPECT_EQ(Tail(frames[6].bytes, 10), (std::vector<int>{0, 7, 255, 99, 99, 0x66, 0x77}));

  EXPECT_EQ(server.Requests(), std::vector<std::string>{ScriptRequest(
                                   server.Port(), "prikaz=1&httphost=Localhost&firma=12")});
  relay.ExpectNoReplyFiles();
  relay.Stop();
}

TEST(RelayTest, AMalformedTableReplyEndsTheService) {
  const std::string body =
      "1|000000000001|0800|1|0\r\n"
      "abc|000000000002|0800|1|0\r\n"
      "-------\r\n"
      "1|2|450|1020|3\r\n";
  HttpTestServer server(WebApp({{1, HttpReply::Raw(OkReply(body))}}));
  Relay relay;
  ASSERT_NO_FATAL_FAILURE(relay.Start(server.BaseUrl()));
  relay.Send(MakeFrame({1}));
  ASSERT_TRUE(relay.transcript.WaitForLine("Prenos subjektu do RJ, index=abc", kPassWaitMs))
      << relay.transcript.Describe();
  RunResult r = relay.runner.Wait(kEndWaitMs);
  relay.transcript.Collect(100);  // whatever is still on its way on the line

  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(
      IsReport(relay.runner.StderrText(), "EConvertError", "'abc' is not a valid integer value."))
      << relay.runner.StderrText();
  // TablesBegin and the first record went out; no TablesEnd.
  ExpectSequence(relay.transcript,
                 {"frame 11", "RJ zada o tabulky zamestnancu a opravneni", "frame 2",
                  "Prenos subjektu do RJ, index=1", "frame 3", "Prenos subjektu do RJ, index=abc"});
  EXPECT_TRUE(relay.runner.StdoutText().ends_with("index=abc\n"));
  // Nothing the server sent stays on disk once the service has ended.
  EXPECT_FALSE(Exists(relay.runner.WorkPath(kReplyTxt)));
  EXPECT_FALSE(Exists(relay.runner.WorkPath(kReplyTmp)));
}

struct EventCase {
  const char* name;
  int wantText;                    // EventReport byte 13
  bool serverUp;                   // false: the URL names a port where nothing listens
  std::string body;                // reply body of the web application
  std::vector<std::string> after;  // log lines and frames after the event line
  std::vector<int> ack;            // the EventAck bytes, when one is expected
};

void RunEventCase(const EventCase& c) {
  SCOPED_TRACE(c.name);
  HttpTestServer server(WebApp({{2, HttpReply::Raw(OkReply(c.body))}}));
  ClosedPort closed;
  ASSERT_NE(closed.Port(), 0);
  Relay relay;
  ASSERT_NO_FATAL_FAILURE(relay.Start(
      c.serverUp ? server.BaseUrl() : "http://127.0.0.1:" + std::to_string(closed.Port())));
  relay.Send(EventReport(c.wantText));
  ASSERT_TRUE(relay.transcript.WaitForLine(kEventLine, kPassWaitMs))
      << relay.transcript.Describe() << relay.runner.StderrText();
  // The pass ends and the service goes on taking frames.
  ASSERT_NO_FATAL_FAILURE(relay.Barrier());

  std::vector<std::string> expected = {"frame 11", kEventLine};
  expected.insert(expected.end(), c.after.begin(), c.after.end());
  expected.insert(expected.end(), {kChipLine, kChipStatus});
  ExpectSequence(relay.transcript, expected);
  if (!c.ack.empty() && relay.transcript.Frames().size() == 2) {
    EXPECT_EQ(Bytes(relay.transcript.Frames()[1].bytes), c.ack);
  }
  if (c.serverUp) {
    EXPECT_EQ(server.Requests(),
              std::vector<std::string>{ScriptRequest(server.Port(), kEventQuery)});
  } else {
    EXPECT_TRUE(server.Requests().empty());
  }
  relay.ExpectNoReplyFiles();
  relay.Stop();
}

TEST(RelayTest, AStoredEventIsAcknowledged) {
  const EventCase cases[] = {
      {"with the folded text",
       1,
       true,
       kStoredBody,
       {"Udalost ulozena - OK", "frame 6"},
       {6, 'P', 'r', 'i', 'c', 'h', 'o', 'd', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '}},
      {"without text: the report with bytes 1-2 = 6, 0",
       0,
       true,
       kStoredBody,
       {"Udalost ulozena - OK", "frame 6"},
       {6, 0, 44, 3, 0, 2, 7, 5, 0, 1, 2, 5, 0, 0xAA, 0xBB, 0xCC}},
  };
  for (const EventCase& c : cases) RunEventCase(c);
}

TEST(RelayTest, AnEventThatIsNotStoredGetsNoAcknowledgment) {
  const EventCase cases[] = {
      // 31 bytes: read.
      {"error reply",
       1,
       true,
       "---Err--\r\nZaznam jiz existuje\r\n",
       {"Udalost neulozena - Error"},
       {}},
      // 30 bytes: too short to be read, so not even the OK is logged.
      {"short reply", 1, true, "---OK---\r\nPrichod v poradku.\r\n", {}, {}},
      {"server down", 1, false, "", {}, {}},
  };
  for (const EventCase& c : cases) RunEventCase(c);
}

// A terminal as sites have them waits on one event at a time: it sends it
// again every kRepeatMs until an acknowledgment comes, takes any EventAck as
// the answer (one with a text names nothing of the report), and sends its
// next event kNextAfterAckMs later. The server stalls over the first event
// meanwhile; the repeats queued during the stall are never answered, so the
// next event is posted, and the terminal's next acknowledgment is its own.
TEST(RelayTest, AfterAServerStallTheNextEventGetsItsOwnAcknowledgment) {
  constexpr int kRepeatMs = 2000;
  constexpr int kNextAfterAckMs = 130;
  constexpr int kStallMs = 7000;
  constexpr int kAfterwardsMs = 3000;  // longer than a repeat: late answers would show
  const FrameBuffer first = EventReport(1);
  FrameBuffer next = EventReport(1);
  next[3] = 45;  // index 301
  const std::string nextQuery = "prikaz=2&indexza=301&kod=3&typpr=0&misto=2&datum=2005-2-1%207:5:0";
  std::atomic<int> events{0};
  HttpTestServer server([&](const std::string& request) {
    if (request.find("prikaz=2") == std::string::npos) return HttpReply::CloseWithoutAnswer();
    if (events++ == 0) return HttpReply().ThenPause(kStallMs).ThenSend(OkReply(kStoredBody));
    return HttpReply::Raw(OkReply(kStoredBody));
  });
  Relay relay;
  ASSERT_NO_FATAL_FAILURE(relay.Start(server.BaseUrl()));
  auto acks = [&] {
    std::size_t n = 0;
    for (const auto& f : relay.transcript.Frames()) n += f.bytes[1] == kEventAck;
    return n;
  };
  // Sends `event` and repeats it until an acknowledgment beyond `acksBefore`.
  auto untilAnswered = [&](const FrameBuffer& event, std::size_t acksBefore) {
    for (int sends = 0; sends < 10; ++sends) {
      relay.line.Write(TerminalFrame(event));
      if (relay.transcript.WaitUntil([&] { return acks() > acksBefore; }, kRepeatMs)) return true;
    }
    return false;
  };
  ASSERT_TRUE(untilAnswered(first, 0)) << relay.transcript.Describe();
  std::this_thread::sleep_for(std::chrono::milliseconds(kNextAfterAckMs));
  ASSERT_TRUE(untilAnswered(next, 1)) << relay.transcript.Describe();
  relay.transcript.Collect(kAfterwardsMs);

  const std::vector<std::string> expected = {ScriptRequest(server.Port(), kEventQuery),
                                             ScriptRequest(server.Port(), nextQuery)};
  EXPECT_EQ(server.Requests(), expected) << "a repeat from the stall answered in place of the next";
  EXPECT_EQ(acks(), 2u) << relay.transcript.Describe();
  relay.ExpectNoReplyFiles();
  relay.Stop();
}

// The trigger files, here in the run's own directory (as every black-box run
// has them): one notice for each arrival, both at once give one.
TEST(RelayTest, ATriggerFileAnnouncesChangedTables) {
  const struct {
    const char* name;
    std::vector<std::string> triggers;
  } cases[] = {
      {"employees", {"zamestnanci"}},
      {"categories", {"kategorie"}},
      {"both at once: one notice", {"zamestnanci", "kategorie"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(WebApp({}));
    Relay relay;
    ASSERT_NO_FATAL_FAILURE(relay.Start(server.BaseUrl()));
    // The ChipReport leaves its bytes 10-16 in the frame buffer.
    ASSERT_NO_FATAL_FAILURE(relay.Barrier());
    for (const std::string& name : c.triggers) WriteFile(relay.runner.TriggerPath(name), "");
    ASSERT_TRUE(relay.transcript.WaitForFrames(2, kTriggerWaitMs)) << relay.transcript.Describe();
    for (const std::string& name : c.triggers)
      EXPECT_FALSE(Exists(relay.runner.TriggerPath(name))) << name;
    // A further pass: the notice is not repeated.
    ASSERT_NO_FATAL_FAILURE(relay.Barrier());

    ExpectSequence(relay.transcript,
                   {"frame 11", kChipLine, kChipStatus, "frame 7", kChipLine, kChipStatus});
    const Transcript::Frame& notice = relay.transcript.Frames()[1];
    ExpectClock(notice);
    EXPECT_EQ(Tail(notice.bytes, 10), Tail(kChip, 10));
    EXPECT_TRUE(server.Requests().empty());
    relay.Stop();
  }
}

// With --trigger-dir, the service looks for the trigger files in that
// directory and only there: the root files (here the run's own stand-ins for
// them, where the test preload puts "/zamestnanci" and "/kategorie") stay
// where they are and announce nothing.
TEST(RelayTest, ATriggerDirectoryOfItsOwn) {
  for (const std::string name : {"zamestnanci", "kategorie"}) {
    SCOPED_TRACE(name);
    HttpTestServer server(WebApp({}));
    Relay relay;
    const std::string own = relay.runner.ScratchDir() + "/own";
    ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
    relay.args = {"--trigger-dir", own};
    ASSERT_NO_FATAL_FAILURE(relay.Start(server.BaseUrl()));
    ASSERT_NO_FATAL_FAILURE(relay.Barrier());
    WriteFile(relay.runner.TriggerPath(name), "");
    // Two passes: the root file would have been found by now.
    ASSERT_NO_FATAL_FAILURE(relay.Barrier());
    ASSERT_NO_FATAL_FAILURE(relay.Barrier());
    EXPECT_TRUE(Exists(relay.runner.TriggerPath(name)));
    WriteFile(own + "/" + name, "");
    ASSERT_TRUE(relay.transcript.WaitForFrames(2, kTriggerWaitMs)) << relay.transcript.Describe();
    EXPECT_FALSE(Exists(own + "/" + name));
    EXPECT_TRUE(Exists(relay.runner.TriggerPath(name)));
    ASSERT_NO_FATAL_FAILURE(relay.Barrier());
    ExpectSequence(relay.transcript, {"frame 11", kChipLine, kChipStatus, kChipLine, kChipStatus,
                                      kChipLine, kChipStatus, "frame 7", kChipLine, kChipStatus});
    EXPECT_EQ(relay.transcript.Frames()[1].bytes[1], kTablesChanged);
    relay.Stop();
  }
}

// A process named rjlink that watches the machine's own trigger files: one
// started without a trigger directory of its own (the test preload's, as
// every run of these tests has, or --trigger-dir). 0 when there is none.
pid_t MachineRjlink() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testing::ReadFile("/proc/" + pid + "/comm") != "rjlink\n") continue;
    const std::string environ = testing::ReadFile("/proc/" + pid + "/environ");
    const std::string cmdline = testing::ReadFile("/proc/" + pid + "/cmdline");
    if (environ.find("RJLINK_TRIGGER_DIR=") == std::string::npos &&
        cmdline.find(std::string("--trigger-dir") + '\0') == std::string::npos)
      return std::stoi(pid);
  }
  return 0;
}

// The machine's own path, once: "/zamestnanci" (this test creates and removes
// it). Where another rjlink runs, it would take the trigger, or its terminal
// would be told of tables that did not change: the test does not run then.
TEST(RelayTest, TheMachinesTriggerFileIsWatched) {
  const std::string kEmployees = "/zamestnanci";
  if (pid_t other = MachineRjlink()) {
    GTEST_SKIP() << "rjlink (pid " << other << ") runs on this machine and watches " << kEmployees
                 << ": the machine's trigger path is not tried beside it";
  }
  if (Exists(kEmployees)) GTEST_SKIP() << kEmployees << " exists already: not ours to take";
  RootFileGuard guard({kEmployees});
  HttpTestServer server(WebApp({}));
  Relay relay;
  ASSERT_NO_FATAL_FAILURE(relay.Start(server.BaseUrl(), "localhost", 0, {}, true));
  ASSERT_NO_FATAL_FAILURE(relay.Barrier());
  WriteFile(kEmployees, "");
  ASSERT_TRUE(relay.transcript.WaitForFrames(2, kTriggerWaitMs)) << relay.transcript.Describe();
  EXPECT_FALSE(Exists(kEmployees));
  EXPECT_EQ(relay.transcript.Frames()[1].bytes[1], kTablesChanged);
  relay.Stop();
}

// Sends SIGINT and expects the service to die by it, within
// kInterruptBoundMs, after the "Control-C hit." report.
void ExpectSigintEndsItPromptly(Relay& relay) {
  const auto sent = std::chrono::steady_clock::now();
  relay.runner.Signal(SIGINT);
  RunResult r = relay.runner.Wait(kServerStallMs);
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent)
          .count();
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGINT);
  EXPECT_LT(tookMs, kInterruptBoundMs);
  EXPECT_TRUE(IsReport(relay.runner.StderrText(), "EControlC", "Control-C hit."))
      << relay.runner.StderrText();
}

TEST(RelayTest, SigintCutsASlowExchangeShort) {
  HttpTestServer server(
      WebApp({{2, HttpReply().ThenPause(kServerStallMs).ThenSend(OkReply(kStoredBody))}}));
  Relay relay;
  ASSERT_NO_FATAL_FAILURE(relay.Start(server.BaseUrl()));
  relay.Send(EventReport(1));
  ASSERT_TRUE(relay.transcript.WaitUntil([&] { return !server.Requests().empty(); }, kPassWaitMs))
      << relay.transcript.Describe();

  ExpectSigintEndsItPromptly(relay);
  relay.transcript.Collect(50);
  ExpectSequence(relay.transcript, {"frame 11", kEventLine});
  EXPECT_EQ(server.Requests(), std::vector<std::string>{ScriptRequest(server.Port(), kEventQuery)});
  // The exchange was cut short; the service removes its reply file as it ends.
  EXPECT_FALSE(Exists(relay.runner.WorkPath(kReplyTmp)));
}

TEST(RelayTest, SigintCutsASlowNameLookupShort) {
  Relay relay;
  ASSERT_NO_FATAL_FAILURE(
      relay.Start("http://slow-resolve.invalid", "localhost", 0, {RJLINK_SLOW_RESOLVER}));
  relay.Send(EventReport(1));
  ASSERT_TRUE(relay.transcript.WaitForLine(kEventLine, kPassWaitMs)) << relay.transcript.Describe();
  // The lookup is under way once the event line is out; give it a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  ExpectSigintEndsItPromptly(relay);
}

}  // namespace
}  // namespace rjlink::testing
