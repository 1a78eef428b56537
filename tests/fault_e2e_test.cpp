// Fault tests of the real binary: what a site meets besides the good days. A
// working directory that turns read-only, a full disk, servers that reset,
// stall, send a gigabyte or one endless line, a terminal that sends garbage,
// frames back to back or hangs up, SIGINT and SIGQUIT in every blocking wait,
// and the https path with a certificate from a test CA. Each case shows either
// the orderly end (the two-line report and exit status 1, or death by the
// signal) or a service that runs on unharmed; and never an EventAck for an
// event whose reply did not say OK.
//
// Runs that need mounts (a read-only or tiny working directory, a CA bundle
// over the system's) use a private mount namespace of the service's own and
// skip where the system refuses one.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "server/http_client.h"
#include "service_runner.h"
#include "test_support.h"
#include "transcript.h"

namespace rjlink::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStartWaitMs = 3000;        // the ClockSet comes at once; these only bound a failure
constexpr int kPassWaitMs = 5000;         // a pass with a frame: its burst, exchange, frames
constexpr int kHandshakeSettleMs = 2000;  // a refused TLS handshake is over by then, sanitized too
constexpr int kEndWaitMs = 3000;
constexpr int kBigPassWaitMs = 60000;  // a gigabyte written, copied and read
constexpr int kStateWaitMs = 5000;     // until the service sits in the wait under test
constexpr int kSignalBoundMs = 1000;   // every wait gives way to SIGINT/SIGQUIT within this
constexpr int kStallMs = 20000;
constexpr int kChipRepeatMs = 2000;  // a terminal repeats an unanswered report after this        //
                                     // a server or a line that stalls for longer than any test
constexpr char kScriptPath[] = "/kalvenix/";
constexpr char kSystemCaBundle[] = "/etc/ssl/certs/ca-certificates.crt";

// An EventReport: index 300, code 3, pass type 0, place 2, 2005-2-1 7:5:0,
// byte 13 (wantText) as given.
FrameBuffer EventReport(int wantText) {
  return MakeFrame({2, 1, 44, 3, 0, 2, 7, 5, 0, 1, 2, 5, wantText, 0xAA, 0xBB, 0xCC});
}
// A TableRequest: only its command byte counts.
FrameBuffer TableRequestFrame() {
  return MakeFrame({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
}
const std::string kEventLine = "RJ posila udalost, index=300";
const std::string kEventQuery = "prikaz=2&indexza=300&kod=3&typpr=0&misto=2&datum=2005-2-1%207:5:0";
const std::string kStoredLine = "Udalost ulozena - OK";
// 37 bytes: stored, with the text "Prichod".
const std::string kStoredBody = "---OK---\r\nPrichod\r\n<!-- ulozeno -->\r\n";

// A ChipReport and its two log lines.
const FrameBuffer kChip =
    MakeFrame({4, 0x01, 0xAB, 0x00, 0xFF, 0x10, 0x0A, 1, 244, 1, 79, 11, 184, 128, 0, 2});
const std::string kChipLine = "Identifikace cipem 01AB00FF100A";
const std::string kChipStatus = "Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 2 LostUD";

// The EventAck that carries `text` (at most 15 plain characters) for wantText 1.
std::vector<int> AckWithText(const std::string& text) {
  std::vector<int> bytes = {6};
  for (std::size_t i = 0; i < 15; ++i) bytes.push_back(i < text.size() ? text[i] : ' ');
  return bytes;
}

std::vector<int> Bytes(const FrameBuffer& frame) {
  return {frame.bytes.begin(), frame.bytes.end()};
}

// `reply`, ended by a reset (RST) instead of an orderly close.
HttpReply ResetAfter(HttpReply reply) {
  reply.reset = true;
  return reply;
}

std::string ScriptRequest(int port, const std::string& query) {
  return "GET " + std::string(kScriptPath) + "qzsync.php?" + query +
         " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// `line` repeated until the text holds at least `bytes` bytes.
std::string Lines(const std::string& line, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += line;
  return text;
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The system call `pid` is blocked in, and its first argument, from
// /proc/<pid>/syscall; nothing while it runs.
std::optional<std::pair<long, long>> BlockedIn(pid_t pid) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/syscall");
  long number = 0;
  unsigned long first = 0;
  if (std::sscanf(text.c_str(), "%ld 0x%lx", &number, &first) != 2) return std::nullopt;
  return std::make_pair(number, static_cast<long>(first));
}

// Waits until the service is blocked in one of `calls`, with a first argument
// other than `notFd` (say, a write that is not to standard output); collects
// its output meanwhile, so that it never waits for the test.
bool WaitUntilBlockedIn(ServiceRunner& runner, const std::set<long>& calls, int timeoutMs,
                        long notFd = -1) {
  return WaitFor(
      [&] {
        runner.Pump(1);
        auto now = BlockedIn(runner.Pid());
        return now && calls.count(now->first) != 0 && now->second != notFd;
      },
      timeoutMs);
}

// The service waits in poll (the terminal alone, or with the server's socket).
const std::set<long> kPollCalls = {SYS_poll, SYS_ppoll};
// The slow drain of tests/support/slow_drain.c sleeps.
const std::set<long> kSleepCalls = {SYS_clock_nanosleep, SYS_nanosleep};

// One service on its own linked pty and in its own working directory.
struct Site {
  LinkedPty line;
  ServiceRunner runner;
  Transcript transcript{runner, line.Master(), ""};
  std::thread terminal;  // a terminal that goes on sending while the test waits

  ~Site() {
    if (terminal.joinable()) terminal.join();
  }

  // Writes the settings for `serverUrl` + kScriptPath and starts the service
  // with the modem-line shim. "" when it runs and has sent its ClockSet,
  // otherwise why not ("namespace: ..." where mounts are refused).
  std::string Start(const std::string& serverUrl, RunOptions options = {}) {
    runner.WriteWorkFile("terminal.cfg", SettingsFile(line.PortNumber(), serverUrl + kScriptPath));
    options.preloadShim = true;
    std::string failure = runner.Start(options);
    if (!failure.empty()) return failure;
    if (!transcript.WaitForFrames(1, kStartWaitMs) || transcript.Frames()[0].bytes[1] != kClockSet)
      return "no ClockSet: " + runner.StderrText();
    line.ServiceOpened();
    return "";
  }

  void Send(const FrameBuffer& frame) { line.SendFrame(TerminalFrame(frame)); }

  std::size_t Count(const std::string& message) const {
    std::size_t n = 0;
    for (const std::string& l : transcript.Lines()) n += l == message;
    return n;
  }

  // Sends a ChipReport and waits for its status line: the service has ended
  // every pass before and still takes frames.
  void Barrier() {
    const std::size_t before = Count(kChipStatus);
    Send(kChip);
    ASSERT_TRUE(transcript.WaitUntil([&] { return Count(kChipStatus) > before; }, kPassWaitMs))
        << transcript.Describe() << runner.StderrText();
  }

  // The frames sent after the ClockSet.
  std::vector<FrameBuffer> FramesAfterClock() const {
    std::vector<FrameBuffer> out;
    for (std::size_t i = 1; i < transcript.Frames().size(); ++i)
      out.push_back(transcript.Frames()[i].bytes);
    return out;
  }

  // Neither reply file is left.
  void ExpectNoReplyFiles() const {
    EXPECT_FALSE(Exists(runner.WorkPath("get.tmp")));
    EXPECT_FALSE(Exists(runner.WorkPath("get.txt")));
  }

  // Ends a service that must still be running and has reported nothing.
  void Stop() { EXPECT_EQ(runner.StopQuietService(kEndWaitMs), ""); }

  // Expects the orderly end with exit status 1 and this report.
  void ExpectEnd(const std::string& kind, const std::string& message, int timeoutMs) {
    RunResult r = runner.Wait(timeoutMs);
    EXPECT_TRUE(r.exited) << "not ended by exit" << (r.timedOut ? " (still running)" : "");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(IsReport(runner.StderrText(), kind, message)) << runner.StderrText();
  }
};

// Starts the site or skips the test where the system refuses the namespace.
#define START_OR_SKIP(site, url, options)                               \
  do {                                                                  \
    std::string failure_ = (site).Start((url), (options));              \
    if (failure_.rfind("namespace:", 0) == 0) GTEST_SKIP() << failure_; \
    ASSERT_EQ(failure_, "");                                            \
  } while (0)

// ---- the working directory and the disk ------------------------------------------

TEST(FaultTest, AWorkingDirectoryTurnedReadOnlyEndsTheNextExchange) {
  HttpTestServer server(WebApp({{2, HttpReply::Raw(OkReply(kStoredBody))}}));
  Site site;
  RunOptions options;
  options.workBindMount = true;
  START_OR_SKIP(site, server.BaseUrl(), options);
  site.Send(EventReport(0));
  ASSERT_TRUE(site.transcript.WaitForFrames(2, kPassWaitMs)) << site.transcript.Describe();

  ASSERT_EQ(site.runner.RemountWorkDirReadOnly(), "");
  site.Send(EventReport(0));
  site.ExpectEnd("EFCreateError", "Cannot create file get.tmp.", kPassWaitMs);
  site.transcript.Collect(50);
  EXPECT_EQ(site.transcript.Lines(),
            (std::vector<std::string>{kEventLine, kStoredLine, kEventLine}));
  EXPECT_EQ(site.FramesAfterClock().size(), 1u) << "only the first event is acknowledged";
  EXPECT_EQ(server.Requests().size(), 1u) << "the second event never went out";
}

// A "get.txt" rjlink can neither remove nor replace (here another user's
// file mounted over it; as well an immutable file, or another user's file in
// a sticky directory) holds what someone else wrote, "---OK---" and a text:
// it is never taken for the reply. The server is unreachable, so nothing may
// be acknowledged; the event is not even posted, since its reply could not be
// read, and the service runs on.
TEST(FaultTest, AReplyFileThatCannotBeRemovedIsNeverRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to play two users";
  // getpwnam's answer lives until its next call: each kept as a copy.
  const passwd* entry = getpwnam("nobody");
  ASSERT_NE(entry, nullptr);
  const passwd nobody = *entry;
  entry = getpwnam("daemon");
  ASSERT_NE(entry, nullptr);
  const passwd daemon = *entry;
  Site site;
  const std::string foreign = site.runner.ScratchDir() + "/foreign.txt";
  const std::string forged = "---OK---\r\nPodvrh\r\n<!-- not from the server -->\r\n";
  WriteFile(foreign, forged);
  ASSERT_EQ(chown(foreign.c_str(), daemon.pw_uid, daemon.pw_gid), 0);
  ASSERT_EQ(chmod(foreign.c_str(), 0644), 0);
  site.runner.WriteWorkFile("get.txt", "");  // the mount point
  // The service's own directory, closed to others, and its line.
  ASSERT_EQ(chown(site.runner.WorkDir().c_str(), nobody.pw_uid, nobody.pw_gid), 0);
  ASSERT_EQ(chown(site.line.SlavePath().c_str(), nobody.pw_uid, nobody.pw_gid), 0);
  RunOptions options;
  options.unprivileged = true;
  options.bindFiles = {{foreign, site.runner.WorkPath("get.txt")}};
  START_OR_SKIP(site, "http://127.0.0.1:9", options);
  site.Send(EventReport(1));
  site.Barrier();
  site.transcript.Collect(50);
  EXPECT_EQ(site.transcript.Lines(),
            (std::vector<std::string>{kEventLine, kChipLine, kChipStatus}));
  EXPECT_EQ(site.Count(kStoredLine), 0u);
  EXPECT_TRUE(site.FramesAfterClock().empty()) << "an EventAck for a reply nobody sent";
  EXPECT_EQ(ReadFile(foreign), forged);
  site.Stop();
}

TEST(FaultTest, AFullDiskEndsTheExchangeWithItsReport) {
  // The working directory is a tmpfs of 16 pages; terminal.cfg takes one.
  const std::string kDisk = "size=64k,mode=0755";
  const std::string kOk = "---OK---\r\nUlozeno\r\n";
  const struct {
    const char* name;
    std::string body;  // each says OK: a service that wrote on regardless would acknowledge
    const char* kind;
    const char* message;
  } cases[] = {
      // The body itself does not fit: writing it stops short.
      {"the body", kOk + Lines("<!-- vypln -->\r\n", 1 << 20), "EWriteError",
       "Stream write error."},
      // 40 kB fit once as "get.txt"; the copy into "get.tmp" fills the disk.
      {"the copy of the body", kOk + Lines("<!-- vypln -->\r\n", 40 << 10), "EInOutError",
       "I/O error 28."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(WebApp({{2, HttpReply::Raw(OkReply(c.body))}}));
    Site site;
    RunOptions options;
    options.workTmpfs = kDisk;
    START_OR_SKIP(site, server.BaseUrl(), options);
    site.Send(EventReport(1));
    site.ExpectEnd(c.kind, c.message, kPassWaitMs);
    site.transcript.Collect(50);
    EXPECT_EQ(site.transcript.Lines(), std::vector<std::string>{kEventLine});
    EXPECT_TRUE(site.FramesAfterClock().empty()) << "an acknowledgment went out";
    EXPECT_EQ(server.Requests(),
              std::vector<std::string>{ScriptRequest(server.Port(), kEventQuery)});
  }
}

// ---- what a server may do ------------------------------------------------------------

TEST(FaultTest, ServerFaultsAreFailedOrPartialExchanges) {
  const std::string kHead1000 = "HTTP/1.0 200 OK\r\nContent-Length: 1000\r\n\r\n";
  // A gigabyte of 16-byte lines, then the OK block: acknowledged only when
  // the whole body was written, copied and read.
  const std::size_t kGigaBlock = 64 << 10, kGigaBlocks = 16384;
  const std::string kGigaLines = Lines("radek vyplne 1\r\n", kGigaBlock);
  const std::string kGigaTail = "---OK---\r\nGigabajt\r\n";
  const std::string kGigaHead = "HTTP/1.0 200 OK\r\nContent-Length: " +
                                std::to_string(kGigaBlock * kGigaBlocks + kGigaTail.size()) +
                                "\r\n\r\n";
  // The same lines and tail, as many as fit within the body's bound.
  const std::size_t kBoundBlocks = (kMaxReplyBytes - kGigaTail.size()) / kGigaBlock;
  const std::string kBoundHead = "HTTP/1.0 200 OK\r\nContent-Length: " +
                                 std::to_string(kGigaBlock * kBoundBlocks + kGigaTail.size()) +
                                 "\r\n\r\n";
  const struct {
    const char* name;
    HttpReply reply;
    std::vector<std::string> after;  // log lines after the event line
    std::vector<int> ack;            // the EventAck, when one is due
    int passWaitMs;
  } cases[] = {
      {"a reset mid-body, before the OK",
       ResetAfter(
           HttpReply::Raw(kHead1000 + "<html><body>Ukladam zaznam ...</body>\r\n").ThenPause(300)),
       {},
       {},
       kPassWaitMs},
      // What arrived is the reply: it said OK.
      {"a reset mid-body, after the OK",
       ResetAfter(HttpReply::Raw(kHead1000 + kStoredBody).ThenPause(300)),
       {kStoredLine},
       AckWithText("Prichod"),
       kPassWaitMs},
      {"a stall mid-body, then a hang-up",
       HttpReply::Raw(kHead1000 + "<html><body>Ukladam zaznam ...</body>\r\n").ThenPause(1500),
       {},
       {},
       kPassWaitMs},
      // Past the body's bound: a failed reply, however it would end.
      {"a gigabyte of short lines",
       HttpReply::Raw(kGigaHead).ThenSendRepeated(kGigaLines, kGigaBlocks).ThenSend(kGigaTail),
       {},
       {},
       kBigPassWaitMs},
      // Up to the bound the body is the reply: written, copied and read whole.
      // The pause lets the chip report arrive while the exchange watches the
      // line (16 MiB arrive faster than the frame would).
      {"short lines up to the bound",
       HttpReply::Raw(kBoundHead)
           .ThenPause(1500)
           .ThenSendRepeated(kGigaLines, kBoundBlocks)
           .ThenSend(kGigaTail),
       {kStoredLine},
       AckWithText("Gigabajt"),
       kBigPassWaitMs},
      // 12 MB in one line without LF, ended by the close: the text line of
      // an error block. It is made of 16-byte pieces "---OK---...", which
      // start at every multiple of 16 in the reply, so a reader that cut a
      // long line where its buffer or its bound ends would find an OK in it.
      {"an endless line",
       HttpReply::Raw("HTTP/1.0 200 OK\r\n\r\n---Err--      \r\n")
           .ThenSendRepeated(Lines("---OK---Podvrh! ", 64 << 10), 192),
       {"Udalost neulozena - Error"},
       {},
       kBigPassWaitMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(WebApp({{2, c.reply}}));
    Site site;
    START_OR_SKIP(site, server.BaseUrl(), RunOptions{});
    site.Send(EventReport(1));
    ASSERT_TRUE(site.transcript.WaitForLine(kEventLine, kPassWaitMs)) << site.transcript.Describe();
    // The chip report waits in the line's queue until the exchange is over;
    // its log lines show that the pass ended and the service takes frames again.
    site.Send(kChip);
    ASSERT_TRUE(
        site.transcript.WaitUntil([&] { return site.Count(kChipStatus) > 0; }, c.passWaitMs))
        << site.transcript.Describe() << site.runner.StderrText();

    std::vector<std::string> expected = {kEventLine};
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    expected.insert(expected.end(), {kChipLine, kChipStatus});
    EXPECT_EQ(site.transcript.Lines(), expected) << site.transcript.Describe();
    std::vector<FrameBuffer> sent = site.FramesAfterClock();
    if (c.ack.empty()) {
      EXPECT_TRUE(sent.empty()) << "an acknowledgment without OK";
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(Bytes(sent[0]), c.ack);
    }
    site.ExpectNoReplyFiles();
    site.Stop();
  }
}

// The peak resident size of `pid` in bytes (VmHWM of /proc/<pid>/status), 0
// when it cannot be read.
std::size_t PeakResidentBytes(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmHWM:");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

// The largest size of "get.tmp" or "get.txt" seen so far.
void WatchReplyFiles(const ServiceRunner& runner, std::size_t* largest) {
  for (const char* name : {"get.tmp", "get.txt"}) {
    struct stat st {};
    if (stat(runner.WorkPath(name).c_str(), &st) == 0)
      *largest = std::max(*largest, static_cast<std::size_t>(st.st_size));
  }
}

// Everything in the working directory but the settings file.
std::vector<std::string> LeftInWorkDir(const ServiceRunner& runner) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(runner.WorkDir())) {
    if (entry.path().filename() != "terminal.cfg") names.push_back(entry.path().filename());
  }
  return names;
}

// A reply of any size: 300 MB without a line end (past the body's bound) is a
// failed reply, as an empty one is (a table request gets TablesBegin alone, an
// event no acknowledgment); the reply files never hold more than the bound
// while it arrives, nothing is left afterwards, and the service runs on with
// its memory flat. Within the bound, a line of 15 MB without end before the
// OK is read only up to the line's bound: the event is acknowledged and the
// memory stays flat as well. The peak resident size is read before the
// request and after it; the growth allowed is half the bound, far
// below what holding either the body or the line would take.
TEST(FaultTest, AReplyOfAnySizeLeavesDiskAndMemoryBounded) {
  const std::string kBlock = Lines("Nekonecny radek ", 64 << 10);
  const std::size_t kGrowthAllowed = kMaxReplyBytes / 2;
  struct Case {
    const char* name;
    int prikaz;
    HttpReply reply;
    FrameBuffer request;
    std::vector<int> frames;  // the command bytes of the frames after the ClockSet
  } cases[] = {
      {"table reply of 300 MB",
       1,
       HttpReply::Raw("HTTP/1.0 200 OK\r\n\r\n").ThenSendRepeated(kBlock, 4800),
       TableRequestFrame(),
       {kTablesBegin}},
      {"event reply of 300 MB",
       2,
       HttpReply::Raw("HTTP/1.0 200 OK\r\n\r\n---OK---\r\n").ThenSendRepeated(kBlock, 4800),
       EventReport(1),
       {}},
      {"a 15 MB line within the bound",
       2,
       HttpReply::Raw("HTTP/1.0 200 OK\r\n\r\n")
           .ThenSendRepeated(kBlock, 240)
           .ThenSend("\r\n---OK---\r\nPrichod\r\n"),
       EventReport(1),
       {kEventAck}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(WebApp({{c.prikaz, c.reply}}));
    Site site;
    START_OR_SKIP(site, server.BaseUrl(), RunOptions{});
    site.Barrier();
    const std::size_t peakBefore = PeakResidentBytes(site.runner.Pid());
    ASSERT_GT(peakBefore, 0u);

    std::size_t largestFile = 0;
    const std::size_t linesBefore = site.transcript.Lines().size();
    site.Send(c.request);
    // The request's log line; then chip reports until one is logged: the
    // pass has ended. A report may come while the pass does not watch the
    // line (copying the reply, say), which drops it as a real terminal's
    // would be; the terminal sends it again, as a real one does.
    ASSERT_TRUE(site.transcript.WaitUntil(
        [&] {
          WatchReplyFiles(site.runner, &largestFile);
          return site.transcript.Lines().size() > linesBefore;
        },
        kPassWaitMs));
    const std::size_t before = site.Count(kChipStatus);
    bool passEnded = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kBigPassWaitMs);
    while (!passEnded && Clock::now() < deadline) {
      site.Send(kChip);
      passEnded = site.transcript.WaitUntil(
          [&] {
            WatchReplyFiles(site.runner, &largestFile);
            return site.Count(kChipStatus) > before;
          },
          kChipRepeatMs);
    }
    ASSERT_TRUE(passEnded) << site.transcript.Describe() << site.runner.StderrText();
    const std::size_t peakAfter = PeakResidentBytes(site.runner.Pid());

    std::vector<int> commands;
    for (const FrameBuffer& f : site.FramesAfterClock()) commands.push_back(f[1]);
    EXPECT_EQ(commands, c.frames);
    EXPECT_LE(largestFile, kMaxReplyBytes) << "a reply file passed the bound";
    EXPECT_EQ(LeftInWorkDir(site.runner), std::vector<std::string>{});
    EXPECT_LT(peakAfter - peakBefore, kGrowthAllowed)
        << "peak resident size " << peakBefore << " -> " << peakAfter;
    std::printf("[ figures  ] %s: peak resident size %zu kB before, %zu kB after\n", c.name,
                peakBefore >> 10, peakAfter >> 10);
    site.Stop();
  }
}

// A server that sends its headers and an OK at once, then a byte every
// 100 ms for two minutes: never silent for long, never done. The real binary
// runs under libfaketime at twenty times the real pace (its steady clock and
// its waits alike), so its six-minute deadline comes after some 18 seconds.
// The exchange ends there as a failed one: the OK that had arrived is not
// acted on, nothing is left, and the relay goes on: the terminal's next
// event is posted and acknowledged. Without the deadline the first exchange
// holds the service until the trickle ends, long after this test gives up.
TEST(FaultTest, ATricklingServerEndsAtTheDeadlineAndTheRelayGoesOn) {
  const std::string library = FaketimeLibrary();
  if (library.empty()) GTEST_SKIP() << "libfaketime is not installed (package faketime)";
  constexpr int kPace = 20;
  constexpr int kTrickleMs = 100;
  constexpr int kTrickleSteps = 1200;  // two minutes of real time
  const long kDeadlineRealMs = kExchangeDeadlineMs / kPace;
  HttpReply trickle =
      HttpReply::Raw("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + kStoredBody);
  for (int i = 0; i < kTrickleSteps; ++i) trickle.ThenPause(kTrickleMs).ThenSend(".");
  std::atomic<int> events{0};
  HttpTestServer server([&](const std::string& request) {
    if (request.find("?" + kEventQuery + " ") == std::string::npos) {
      return HttpReply::CloseWithoutAnswer();  // a change poll: no change
    }
    return events++ == 0 ? trickle : HttpReply::Raw(OkReply(kStoredBody));
  });
  Site site;
  RunOptions options;
  options.preload = {library};
  options.env = {"FAKETIME=+0 x" + std::to_string(kPace), "FAKETIME_NO_CACHE=1"};
  site.transcript.StampsOnAClockOfTheirOwn();
  START_OR_SKIP(site, server.BaseUrl(), options);

  const auto start = Clock::now();
  site.Send(EventReport(1));
  ASSERT_TRUE(site.transcript.WaitForLine(kEventLine, kPassWaitMs)) << site.transcript.Describe();
  // Served: the service hung up on the trickle.
  ASSERT_TRUE(server.WaitServed(1, static_cast<int>(kDeadlineRealMs) * 3))
      << "the exchange did not end" << site.transcript.Describe();
  const long long tookMs = MsSince(start);
  std::printf("[ figures  ] the trickling exchange ended after %lld ms (deadline %ld ms at x%d)\n",
              tookMs, kDeadlineRealMs, kPace);
  EXPECT_GE(tookMs, kDeadlineRealMs / 2) << "ended long before its deadline";

  // The terminal sends its event again until it is acknowledged (a change
  // poll may take the pass in which one arrives).
  bool acknowledged = false;
  for (int attempt = 0; attempt < 5 && !acknowledged; ++attempt) {
    site.Send(EventReport(1));
    acknowledged = site.transcript.WaitForFrames(2, kPassWaitMs);
  }
  ASSERT_TRUE(acknowledged) << site.transcript.Describe() << site.runner.StderrText();
  std::vector<FrameBuffer> sent = site.FramesAfterClock();
  ASSERT_EQ(sent.size(), 1u) << "an acknowledgment for the trickled OK";
  EXPECT_EQ(Bytes(sent[0]), AckWithText("Prichod"));
  EXPECT_EQ(site.Count(kStoredLine), 1u) << site.transcript.Describe();
  EXPECT_EQ(site.transcript.Lines().front(), kEventLine);
  EXPECT_EQ(site.transcript.Lines().back(), kStoredLine);
  EXPECT_GE(events.load(), 2);
  site.ExpectNoReplyFiles();
  site.Stop();
}

// A table of 70,000 employee lines: more than the terminal's 16-bit index
// addresses. The service counts them and refuses the table before its first
// record: TablesBegin alone, the log line that says why, and it runs on: the
// next event is acknowledged.
TEST(FaultTest, ATableOfMoreRecordsThanTheTerminalAddressesIsRefused) {
  std::string table;
  for (int i = 0; i < 70000; ++i) table += std::to_string(i % 65536) + "|000000000000|0000|0|0\r\n";
  HttpTestServer server(
      WebApp({{1, HttpReply::Raw(OkReply(table))}, {2, HttpReply::Raw(OkReply(kStoredBody))}}));
  Site site;
  START_OR_SKIP(site, server.BaseUrl(), RunOptions{});
  site.Send(TableRequestFrame());
  const std::string kRefused =
      "Tabulky RJ neodeslany, prilis mnoho zaznamu: zamestnanci 70000, nejvyse 65536";
  ASSERT_TRUE(site.transcript.WaitForLine(kRefused, kPassWaitMs)) << site.transcript.Describe();
  site.Send(EventReport(0));
  ASSERT_TRUE(site.transcript.WaitForFrames(3, kPassWaitMs))
      << site.transcript.Describe() << site.runner.StderrText();
  site.transcript.Collect(50);
  EXPECT_EQ(site.transcript.Lines(),
            (std::vector<std::string>{"RJ zada o tabulky zamestnancu a opravneni", kRefused,
                                      kEventLine, kStoredLine}));
  std::vector<FrameBuffer> sent = site.FramesAfterClock();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0][1], kTablesBegin);
  EXPECT_EQ(sent[1][1], kEventAck);
  site.ExpectNoReplyFiles();
  site.Stop();
}

// A table reply whose numeric field holds a screen clear (ESC [ 2 J) and the
// CSI in both of its C1 forms: the log line and the two-line report on
// standard error show them written out, and neither stream holds a control
// byte raw (nothing below 0x20 but the line ends, no DEL, nothing of 0x80 and
// above, since every such byte here stands outside a UTF-8 letter).
TEST(FaultTest, ControlBytesOfAReplyReachNeitherTheLogNorTheReportRaw) {
  const std::string kField =
      "\x1B[2J\x9B"
      "31m\xC2\x9B"
      "0m\x7F";
  const std::string kShown = "\\x1B[2J\\x9B31m\\xC2\\x9B0m\\x7F";
  HttpTestServer server(
      WebApp({{1, HttpReply::Raw(OkReply("1|000000000000|0000|0|0\n" + kField + "|0|0|0|0\n"))}}));
  Site site;
  START_OR_SKIP(site, server.BaseUrl(), RunOptions{});
  site.Send(TableRequestFrame());
  site.ExpectEnd("EConvertError", "'" + kShown + "' is not a valid integer value.", kPassWaitMs);
  site.transcript.Collect(50);
  EXPECT_EQ(site.transcript.Lines(),
            (std::vector<std::string>{"RJ zada o tabulky zamestnancu a opravneni",
                                      "Prenos subjektu do RJ, index=1",
                                      "Prenos subjektu do RJ, index=" + kShown}));
  for (const std::string* stream : {&site.runner.StdoutText(), &site.runner.StderrText()}) {
    for (char c : *stream) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7F)) << "raw byte " << int(byte);
    }
  }
}

// ---- what a terminal may do -----------------------------------------------------

// Bytes of every value but 'Z', in a scrambled order, `count` of them.
std::string GarbageWithoutMarker(std::size_t count) {
  std::string bytes;
  unsigned value = 7;
  while (bytes.size() < count) {
    value = value * 1103515245u + 12345u;
    char c = static_cast<char>(value >> 16);
    if (c != 'Z') bytes.push_back(c);
  }
  return bytes;
}

// The sixteen bytes of a frame without the marker 'Z' ahead of them.
std::string Bytes16(const FrameBuffer& frame) { return TerminalFrame(frame).substr(1); }

TEST(FaultTest, TerminalTrafficIsTakenByTheFrameRules) {
  HttpTestServer server(WebApp({{2, HttpReply::Raw(OkReply(kStoredBody))}}));
  const struct {
    const char* name;
    std::string burst;               // what the terminal sends before the barrier
    std::vector<std::string> lines;  // the log lines that it causes
    std::size_t requests;
  } cases[] = {
      // Chunks without a 'Z' are dropped whole, however long; also one that
      // holds the sixteen bytes of a chip report (another than the barrier's)
      // without its marker.
      {"garbage",
       Bytes16(MakeFrame({4, 0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 0, 9, 0, 9, 0, 9, 64, 1, 1})) +
           GarbageWithoutMarker(4096),
       {},
       0},
      // One chunk, two frames: the first is taken, the rest of the port's
      // input is discarded after it.
      {"an event and a chip report back to back",
       TerminalFrame(EventReport(1)) + TerminalFrame(kChip),
       {kEventLine, kStoredLine},
       1},
      {"garbage, then an event in the same burst",
       GarbageWithoutMarker(150) + TerminalFrame(EventReport(1)),
       {kEventLine, kStoredLine},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    START_OR_SKIP(site, server.BaseUrl(), RunOptions{});
    const std::size_t before = server.Requests().size();
    site.line.SendFrame(c.burst);
    if (c.requests > 0) {
      ASSERT_TRUE(site.transcript.WaitForLine(kStoredLine, kPassWaitMs))
          << site.transcript.Describe();
    }
    ASSERT_NO_FATAL_FAILURE(site.Barrier());
    std::vector<std::string> expected = c.lines;
    expected.insert(expected.end(), {kChipLine, kChipStatus});
    EXPECT_EQ(site.transcript.Lines(), expected) << site.transcript.Describe();
    std::vector<FrameBuffer> sent = site.FramesAfterClock();
    ASSERT_EQ(sent.size(), c.requests) << "one acknowledgment per stored event";
    if (!sent.empty()) {
      EXPECT_EQ(Bytes(sent[0]), AckWithText("Prichod"));
    }
    EXPECT_EQ(server.Requests().size() - before, c.requests);
    site.Stop();
  }
}

TEST(FaultTest, ATerminalThatHangsUpEndsTheServiceWithTheSerialError) {
  const struct {
    const char* name;
    bool duringExchange;  // hang up while the server takes its time over an event
  } cases[] = {
      {"while idle", false},
      {"during an exchange: the acknowledgment cannot go out", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(WebApp({{2, HttpReply().ThenPause(500).ThenSend(OkReply(kStoredBody))}}));
    Site site;
    START_OR_SKIP(site, server.BaseUrl(), RunOptions{});
    if (c.duringExchange) {
      site.Send(EventReport(1));
      ASSERT_TRUE(WaitFor([&] { return !server.Requests().empty(); }, kPassWaitMs));
    }
    const auto start = Clock::now();
    site.line.HangUp();
    site.ExpectEnd("ESynaSerError", "Communication error 5: SynaSer error: 5.", kEndWaitMs);
    // An idle pass finds the hang-up within its input waits and the frame
    // intake; an exchange ends within its server's half second.
    EXPECT_LT(MsSince(start), 1500);
    EXPECT_EQ(server.WaitServed(1, 0), c.duringExchange);
  }
}

// ---- signals in every blocking wait ----------------------------------------------------

// A table of 3000 employees: far more frames than a pseudo-terminal buffers.
std::string LongTable() {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += std::to_string(i) + "|000000000001|0800|1|0\r\n";
  return body;
}

// Brings a started service into one blocking wait; false when it does not get there.
struct WaitCase {
  const char* name;
  std::map<int, HttpReply> replies;
  bool slowDrain;  // preload the drain that waits while the hold file exists
  int acks;        // EventAcks on the line at the end; -1: the test does not read the line
  std::function<bool(Site&, HttpTestServer&, const std::string& hold)> enter;
};

TEST(FaultTest, SignalsEndEveryBlockingWaitPromptly) {
  const WaitCase waits[] = {
      {"the 200 ms sleep of the main loop",
       {},
       false,
       0,
       [](Site& site, HttpTestServer&, const std::string&) {
         return WaitUntilBlockedIn(site.runner, kPollCalls, kStateWaitMs);
       }},
      // A frame whose bytes trickle in 90 ms apart keeps the frame intake
      // waiting for its tail for a second and a half.
      {"the frame wait",
       {},
       false,
       0,
       [](Site& site, HttpTestServer&, const std::string&) {
         const std::string wire = TerminalFrame(EventReport(1));
         site.terminal = std::thread([&site, wire] {
           for (char c : wire) {
             site.line.Write(std::string(1, c));
             std::this_thread::sleep_for(std::chrono::milliseconds(90));
           }
         });
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
         return WaitUntilBlockedIn(site.runner, kPollCalls, kStateWaitMs);
       }},
      {"the HTTP exchange with a stalling server",
       {{2, HttpReply::Raw("HTTP/1.0 200 OK\r\n\r\n---OK").ThenPause(kStallMs)}},
       false,
       0,
       [](Site& site, HttpTestServer& server, const std::string&) {
         site.Send(EventReport(1));
         return WaitFor([&] { return !server.Requests().empty(); }, kStateWaitMs);
       }},
      // The terminal reads nothing: the frames of a long table fill the
      // line's buffer and the service's write blocks.
      {"output to a terminal that does not read",
       {{1, HttpReply::Raw(OkReply(LongTable()))}},
       false,
       -1,
       [](Site& site, HttpTestServer&, const std::string&) {
         site.Send(MakeFrame({1}));
         // The frames pile up unread on the terminal's side until the line's
         // buffer is full; then the service waits for room, in poll.
         constexpr int kFullLine = 2048;
         auto unread = [&] {
           int n = 0;
           return ioctl(site.line.Master(), FIONREAD, &n) == 0 ? n : 0;
         };
         return WaitFor([&] { return unread() >= kFullLine; }, kStateWaitMs) &&
                WaitUntilBlockedIn(site.runner, kPollCalls, kStateWaitMs);
       }},
      {"the drain after an exchange",
       {{2, HttpReply::Raw(OkReply(kStoredBody))}},
       true,
       1,  // the stored event is acknowledged before the drain
       [](Site& site, HttpTestServer&, const std::string& hold) {
         WriteFile(hold, "");
         site.Send(EventReport(1));
         return WaitFor([&] { return Exists(hold + ".waiting"); }, kStateWaitMs) &&
                WaitUntilBlockedIn(site.runner, kSleepCalls, kStateWaitMs);
       }},
  };
  const struct {
    int signo;
    const char* kind;
    const char* message;
  } signals[] = {{SIGINT, "EControlC", "Control-C hit."}, {SIGQUIT, "EQuit", "Quit key hit."}};

  for (const WaitCase& w : waits) {
    for (const auto& s : signals) {
      SCOPED_TRACE(std::string(w.name) + ", " + strsignal(s.signo));
      HttpTestServer server(WebApp(w.replies));
      Site site;
      const std::string hold = site.runner.ScratchDir() + "/hold-drain";
      RunOptions options;
      if (w.slowDrain) {
        options.preload = {RJLINK_SLOW_DRAIN};
        options.env = {"RJLINK_SLOW_DRAIN=" + hold};
      }
      START_OR_SKIP(site, server.BaseUrl(), options);
      ASSERT_TRUE(w.enter(site, server, hold))
          << site.transcript.Describe() << site.runner.StderrText();
      const auto sent = Clock::now();
      site.runner.Signal(s.signo);
      RunResult r = site.runner.Wait(kStallMs);
      EXPECT_LT(MsSince(sent), kSignalBoundMs);
      EXPECT_TRUE(r.signaled) << (r.exited ? "exited" : "still running");
      EXPECT_EQ(r.signal, s.signo);
      EXPECT_TRUE(IsReport(site.runner.StderrText(), s.kind, s.message))
          << site.runner.StderrText();
      if (w.acks >= 0) {
        site.transcript.Collect(50);
        int acks = 0;
        for (const FrameBuffer& f : site.FramesAfterClock()) acks += f[1] == kEventAck;
        EXPECT_EQ(acks, w.acks);
      }
    }
  }
}

// ---- https -------------------------------------------------------------------------

// A test CA and a server certificate from it for 127.0.0.1 and localhost,
// made with the openssl command line in `dir`. ok() is false when openssl is
// missing or refuses.
class TestCa {
 public:
  explicit TestCa(const std::string& dir)
      : caCert(dir + "/ca.pem"), serverCert(dir + "/server.pem"), serverKey(dir + "/server.key") {
    const std::string caKey = dir + "/ca.key", csr = dir + "/server.csr", ext = dir + "/ext.cnf";
    WriteFile(ext,
              "basicConstraints=critical,CA:FALSE\n"
              "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
              "extendedKeyUsage=serverAuth\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string quiet = " >/dev/null 2>&1";
    ok_ = std::system(("openssl req -x509" + ec + " -keyout " + caKey + " -out " + caCert +
                       " -days 2 -subj /CN=rjlink-test-ca"
                       " -addext basicConstraints=critical,CA:TRUE"
                       " -addext keyUsage=critical,keyCertSign,cRLSign" +
                       quiet)
                          .c_str()) == 0 &&
          std::system(("openssl req" + ec + " -keyout " + serverKey + " -out " + csr +
                       " -subj /CN=127.0.0.1" + quiet)
                          .c_str()) == 0 &&
          std::system(("openssl x509 -req -in " + csr + " -CA " + caCert + " -CAkey " + caKey +
                       " -CAcreateserial -days 2 -extfile " + ext + " -out " + serverCert + quiet)
                          .c_str()) == 0;
  }
  bool Ok() const { return ok_; }

  const std::string caCert, serverCert, serverKey;

 private:
  bool ok_ = false;
};

// tests/support/tls_relay.py: TLS on its own port in front of a plain test
// HTTP server. port() is 0 when it did not start.
class TlsRelay {
 public:
  TlsRelay(const TestCa& ca, int backendPort) {
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a test that crashed
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::string port = std::to_string(backendPort);
      execlp("python3", "python3", RJLINK_TLS_RELAY, ca.serverCert.c_str(), ca.serverKey.c_str(),
             port.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    out_ = fdopen(out[0], "r");
    if (out_ && std::fscanf(out_, "%d", &port_) != 1) port_ = 0;
  }
  ~TlsRelay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }
  TlsRelay(const TlsRelay&) = delete;
  TlsRelay& operator=(const TlsRelay&) = delete;

  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
};

TEST(FaultTest, HttpsTrustsTheSystemStoreAndNothingElse) {
  ServiceRunner keys;  // only for its scratch directory
  TestCa ca(keys.ScratchDir());
  if (!ca.Ok()) GTEST_SKIP() << "openssl cannot make the test certificates";
  HttpTestServer server(WebApp({{2, HttpReply::Raw(OkReply(kStoredBody))}}));
  TlsRelay tls(ca, server.Port());
  ASSERT_GT(tls.Port(), 0) << "the TLS relay did not start";
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.Port());

  const struct {
    const char* name;
    bool trusted;  // the test CA is the system's store
  } cases[] = {{"the test CA trusted", true}, {"the test CA unknown", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.Requests().size();
    Site site;
    RunOptions options;
    // Both runs in a namespace of their own; only the first sees the test CA.
    options.bindFiles = {{c.trusted ? ca.caCert : std::string(kSystemCaBundle), kSystemCaBundle}};
    START_OR_SKIP(site, url, options);
    site.Send(EventReport(1));
    ASSERT_TRUE(site.transcript.WaitForLine(kEventLine, kPassWaitMs));
    // The chip report of the barrier comes once the exchange is over: while
    // the TLS handshake computes (for long under a sanitizer) the service
    // does not watch the line, and bytes read after such a stretch are
    // dropped by design (a silence may hide inside them).
    if (c.trusted) {
      ASSERT_TRUE(site.transcript.WaitForLine(kStoredLine, kPassWaitMs));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(kHandshakeSettleMs));
    }
    ASSERT_NO_FATAL_FAILURE(site.Barrier());
    std::vector<std::string> expected = {kEventLine};
    if (c.trusted) expected.push_back(kStoredLine);
    expected.insert(expected.end(), {kChipLine, kChipStatus});
    EXPECT_EQ(site.transcript.Lines(), expected);
    std::vector<FrameBuffer> sent = site.FramesAfterClock();
    const std::vector<std::string> requests = server.Requests();
    if (c.trusted) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(Bytes(sent[0]), AckWithText("Prichod"));
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back(), "GET /kalvenix/qzsync.php?" + kEventQuery +
                                     " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(tls.Port()) +
                                     "\r\n\r\n");
    } else {
      EXPECT_TRUE(sent.empty()) << "acknowledged without the server";
      EXPECT_EQ(requests.size(), before) << "a request reached the script";
    }
    site.ExpectNoReplyFiles();
    site.Stop();
  }
}

}  // namespace
}  // namespace rjlink::testing
