// rjcheck's live requests are the service's own, byte for byte.
//
// One test HTTP server records every request. The real rjlink makes its three
// kinds against it: the change poll (after 1330 idle passes, sped up by the
// fast_passes preload), the table query for a TableRequest and the event post
// for the EventReport that rjcheck's --event stands for. Then rjcheck makes
// its requests against the same server, once reading the service's
// "terminal.cfg" in its working directory and once from --url, --httphost and
// --firma. For each prikaz the request bytes must be the same: request line,
// Host header, nothing else. Both with httphost and firma set, and with
// neither; and with the test event's own values (--index, --code, --type,
// --place, --time), which the terminal's EventReport then carries too.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "check.h"  // rjcheck::TestEventFrame
#include "http_test_server.h"
#include "service_runner.h"
#include "test_support.h"
#include "tool_run.h"

namespace rjlink::testing {
namespace {

constexpr int kStartWaitMs = 3000;
constexpr int kChangePollWaitMs = 30000;  // 1330 sped-up idle passes on a loaded machine
constexpr int kFrameTryMs = 1000;         // a frame's request; the frame is sent again after it
constexpr int kFrameTries = 4;
constexpr int kEndWaitMs = 3000;
constexpr int kToolWaitMs = 20000;
constexpr int kIdlePassesBeforeChangePoll = 1330;
constexpr char kScriptPath[] = "/kalvenix/";

// Any well-formed replies: what matters here is what was asked.
HttpTestServer::Responder Replies() {
  return WebApp({
      {1, HttpReply::Raw(OkReply("1|0A1B2C3D4E5F|1234|1|0\r\n-------\r\n1|2|450|1020|3\r\n"))},
      {2, HttpReply::Raw(OkReply("---OK---\r\nABC\r\n<!-- ulozeno -->\r\n"))},
      {4, HttpReply::Raw(OkReply("<!-- the tables are as they were -->\r\n"))},
  });
}

// The "prikaz=" number of a recorded request; 0 when it has none.
int PrikazOf(const std::string& request) {
  std::size_t at = request.find("?prikaz=");
  return at == std::string::npos ? 0 : std::atoi(request.c_str() + at + 8);
}

// Requests by prikaz; a second request of the same prikaz is a failure.
std::map<int, std::string> ByPrikaz(const std::vector<std::string>& requests) {
  std::map<int, std::string> by;
  for (const std::string& r : requests) {
    EXPECT_TRUE(by.emplace(PrikazOf(r), r).second) << "twice:\n" << r;
  }
  return by;
}

struct Settings {
  const char* name;
  std::string httpHost;
  int companyId;
  std::string expectedQueryTail;               // what the settings add to every query
  std::vector<std::string> eventOptions = {};  // rjcheck's options for the test event
  rjcheck::TestEvent event = {};               // the same values
  std::string expectedEventQuery =             // what the event post asks
      "&indexza=1&kod=1&typpr=1&misto=1&datum=2026-12-17%208:15:30";
};

// The event of the request example in the protocol: index 300, code 3, pass
// type 0, place 2, 1 February 2005 07:05:00.
rjcheck::TestEvent ExampleEvent() {
  rjcheck::TestEvent e;
  e.index = 300;
  e.code = 3;
  e.type = 0;
  e.place = 2;
  e.year = 2005;
  e.month = 2;
  e.day = 1;
  e.hour = 7;
  e.minute = 5;
  e.second = 0;
  return e;
}

void PrintTo(const Settings& s, std::ostream* os) { *os << s.name; }

class LiveRequestsTest : public ::testing::TestWithParam<Settings> {};

TEST_P(LiveRequestsTest, RjcheckAsksWhatTheServiceAsks) {
  const Settings& s = GetParam();
  HttpTestServer server(Replies());
  const std::string url = server.BaseUrl() + kScriptPath;
  LinkedPty line;
  ServiceRunner runner;
  runner.WriteWorkFile("terminal.cfg",
                       SettingsFile(line.PortNumber(), url, s.httpHost, s.companyId));
  RunOptions options;
  options.preload = {RJLINK_FAST_PASSES};
  options.env = {"RJLINK_TRIGGER_DIR=" + runner.ScratchDir(),
                 "RJLINK_FAST_PASSES=" + std::to_string(kIdlePassesBeforeChangePoll)};
  ASSERT_EQ(runner.Start(options), "");
  FrameReader frames(line.Master());
  ASSERT_TRUE(frames.Next(kStartWaitMs).has_value()) << "no ClockSet";
  line.ServiceOpened();

  // The change poll first, while the terminal is silent; then one frame for
  // each of the other requests. A frame that comes in the pass of the change
  // poll is dropped there, so a frame is sent again until its request comes.
  ASSERT_TRUE(server.WaitServed(1, kChangePollWaitMs)) << runner.StderrText();
  std::size_t served = 1;
  for (const FrameBuffer& frame :
       {MakeFrame({kTableRequest}), rjcheck::TestEventFrame(s.event, true)}) {
    bool asked = false;
    for (int i = 0; i < kFrameTries && !asked; ++i) {
      line.SendFrame(TerminalFrame(frame));
      asked = server.WaitServed(served + 1, kFrameTryMs);
    }
    ASSERT_TRUE(asked) << "no request for frame " << int(frame[1]) << "\n" << runner.StderrText();
    ++served;
  }
  runner.Signal(SIGTERM);
  runner.Wait(kEndWaitMs);
  EXPECT_EQ(runner.StderrText(), "");
  const std::vector<std::string> serviceRequests = server.Requests();
  ASSERT_EQ(serviceRequests.size(), 3u);
  std::map<int, std::string> service = ByPrikaz(serviceRequests);
  // The requests are the ones meant: the settings' parameters in every query.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n\r\n";
  EXPECT_EQ(service[4],
            "GET /kalvenix/qzsync.php?prikaz=4" + s.expectedQueryTail + " HTTP/1.0\r\n" + host);
  EXPECT_EQ(service[1],
            "GET /kalvenix/qzsync.php?prikaz=1" + s.expectedQueryTail + " HTTP/1.0\r\n" + host);
  EXPECT_EQ(service[2], "GET /kalvenix/qzsync.php?prikaz=2" + s.expectedEventQuery +
                            s.expectedQueryTail + " HTTP/1.0\r\n" + host);

  // rjcheck, from the service's settings file and from the command line.
  std::vector<std::string> fromUrl = {RJCHECK_BINARY, "--url", url};
  if (!s.httpHost.empty()) fromUrl.insert(fromUrl.end(), {"--httphost", s.httpHost});
  if (s.companyId > 0) fromUrl.insert(fromUrl.end(), {"--firma", std::to_string(s.companyId)});
  const struct {
    const char* how;
    std::vector<std::string> argv;
    std::string workDir;
  } checks[] = {
      {"terminal.cfg", {RJCHECK_BINARY}, runner.WorkDir()},
      {"--url", fromUrl, ""},
  };
  for (const auto& check : checks) {
    SCOPED_TRACE(check.how);
    std::vector<std::string> argv = check.argv;
    argv.insert(argv.end(), {"--event", "--want-text", "--json"});
    argv.insert(argv.end(), s.eventOptions.begin(), s.eventOptions.end());
    const std::size_t before = server.Requests().size();
    ToolRun run = RunTool(argv, kToolWaitMs, check.workDir);
    ASSERT_EQ(run.failure, "");
    // 2: settings or usage refused; 3: the server not reached.
    EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << run.exitCode << "\n"
                                                        << run.stdoutText << run.stderrText;
    std::vector<std::string> all = server.Requests();
    std::vector<std::string> own(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(ByPrikaz(own), service);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, LiveRequestsTest,
    ::testing::Values(Settings{"HostAndCompany", "intranet", 12, "&httphost=intranet&firma=12"},
                      Settings{"Neither", "", 0, ""},
                      Settings{"LocalhostIsNotSent", "localhost", 0, ""},
                      Settings{"EventValues",
                               "intranet",
                               12,
                               "&httphost=intranet&firma=12",
                               {"--index", "300", "--code", "3", "--type", "0", "--place", "2",
                                "--time", "2005-02-01 07:05:00"},
                               ExampleEvent(),
                               "&indexza=300&kod=3&typpr=0&misto=2&datum=2005-2-1%207:5:0"}),
    [](const ::testing::TestParamInfo<Settings>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace rjlink::testing
