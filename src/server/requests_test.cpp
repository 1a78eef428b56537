/*
 * Checks how the server requests turn settings and an event frame into a URL, and what a request
 * leaves on disk. A table of cases compares the built URL with a literal string, with no files or
 * network involved. The fixture then runs the three request functions against a fake platform that
 * records URLs and hands out queued replies, with stale reply files put in place first. A last
 * test sends one change poll through PosixEnv to a local HTTP server, so the request text and the
 * stored body are both seen for real.
 */
#include "server/requests.h"

#include <gtest/gtest.h>

#include "http_test_server.h"
#include "server/posix_env.h"
#include "server/reply_files.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::FakeEnv;
using testing::FakePort;
using testing::MakeFrame;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The EventReport of the example: index 300, code 3, pass type 0, place 2,
// 7:05:00 on 1 February 2005, text wanted.
const FrameBuffer kEventReport = MakeFrame({2, 1, 44, 3, 0, 2, 7, 5, 0, 1, 2, 5, 1, 14, 15, 16});

// The URL builder reads just the three arguments; portNumber is filled in but shows up in no
// expected URL.
Settings MakeSettings(std::string serverUrl, std::string httpHost, std::uint16_t companyId) {
  Settings s;
  s.portNumber = 1;
  s.serverUrl = std::move(serverUrl);
  s.httpHost = std::move(httpHost);
  s.companyId = companyId;
  return s;
}

TEST(BuildRequestUrl, JoinsTheSettingsUnchanged) {
  struct Case {
    RequestKind kind;
    Settings settings;
    FrameBuffer frame;
    std::string url;
  };
  const std::string base = "http://localhost/kalvenix/";
  // The expected values follow the frame bytes. In kEventReport bytes 2 and 3 are 1 and 44, so
  // indexza is 1 * 256 + 44 = 300, and byte 12 is 5, so the year is 2000 + 5. Numbers are not
  // padded, hence 7:5:0 for 7:05:00. The builder checks no ranges: all bytes 255 give index 65535
  // and year 2255, and a frame with nothing after its command gives month and day 0.
  const Case cases[] = {
      {RequestKind::kChangePoll, MakeSettings(base, "", 0), {}, base + "qzsync.php?prikaz=4"},
      // "localhost" is not sent, the same name with a capital L is.
      {RequestKind::kTablesQuery,
       MakeSettings(base, "localhost", 12),
       {},
       base + "qzsync.php?prikaz=1&firma=12"},
      {RequestKind::kTablesQuery,
       MakeSettings(base, "Localhost", 0),
       {},
       base + "qzsync.php?prikaz=1&httphost=Localhost"},
      {RequestKind::kChangePoll,
       MakeSettings(base, "dochazka.example.cz", 65535),
       {},
       base + "qzsync.php?prikaz=4&httphost=dochazka.example.cz&firma=65535"},
      // No "/" is added, nothing is encoded or trimmed.
      {RequestKind::kChangePoll,
       MakeSettings("http://localhost/att", "", 0),
       {},
       "http://localhost/attqzsync.php?prikaz=4"},
      {RequestKind::kChangePoll,
       MakeSettings(" http://h/a b/\xE9/", "m\xFDj host&x=1", 1),
       {},
       " http://h/a b/\xE9/qzsync.php?prikaz=4&httphost=m\xFDj host&x=1&firma=1"},
      {RequestKind::kChangePoll, MakeSettings("", "", 0), {}, "qzsync.php?prikaz=4"},
      // Only EventPost reads the frame.
      {RequestKind::kTablesQuery, MakeSettings(base, "", 0), kEventReport,
       base + "qzsync.php?prikaz=1"},
      {RequestKind::kEventPost, MakeSettings(base, "", 0), kEventReport,
       base + "qzsync.php?prikaz=2&indexza=300&kod=3&typpr=0&misto=2&datum=2005-2-1%207:5:0"},
      {RequestKind::kEventPost, MakeSettings(base, "srv", 7), kEventReport,
       base + "qzsync.php?prikaz=2&indexza=300&kod=3&typpr=0&misto=2&datum=2005-2-1%207:5:0"
              "&httphost=srv&firma=7"},
      {RequestKind::kEventPost, MakeSettings(base, "", 0),
       MakeFrame({2, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}),
       base + "qzsync.php?prikaz=2&indexza=65535&kod=255&typpr=255&misto=255"
              "&datum=2255-255-255%20255:255:255"},
      {RequestKind::kEventPost, MakeSettings(base, "", 0), MakeFrame({2}),
       base + "qzsync.php?prikaz=2&indexza=0&kod=0&typpr=0&misto=0&datum=2000-0-0%200:0:0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildRequestUrl(c.kind, c.settings, c.frame), c.url);
  }
}

// service_ keeps a plain pointer to env_, so env_ has to stay declared before it in order to be
// destroyed after it.
class RequestTest : public ::testing::Test {
 protected:
  RequestTest() {
    service_.env = &env_;
    service_.port = std::make_unique<FakePort>();
    // Company 3 puts "&firma=3" at the end of each query, and the empty host keeps httphost out.
    service_.settings = MakeSettings("http://localhost/kalvenix/", "", 3);
    service_.frame = kEventReport;
  }

  TempDir dir_;
  FakeEnv env_;
  Service service_;
};

TEST_F(RequestTest, EachRequestDeletesOldRepliesThenFetchesItsUrlIntoGetTmp) {
  struct Case {
    void (*request)(Service&);
    std::string query;
  };
  const Case cases[] = {
      {TablesQuery, "?prikaz=1&firma=3"},
      {EventPost, "?prikaz=2&indexza=300&kod=3&typpr=0&misto=2&datum=2005-2-1%207:5:0&firma=3"},
      {ChangePoll, "?prikaz=4&firma=3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Both files are written anew in each round, because the request before has removed the first
    // and replaced the second.
    WriteFile(kReplyTxt, "an old reply, long enough to be read as one");
    WriteFile(kReplyTmp, "an old copy");
    // Without this the size check below would also count the URLs of earlier rounds.
    env_.urls.clear();
    env_.replies.push_back("the new reply");
    c.request(service_);
    // Fatal on failure, since the next line reads element 0.
    ASSERT_EQ(env_.urls.size(), 1u);
    EXPECT_EQ(env_.urls[0], "http://localhost/kalvenix/qzsync.php" + c.query);
    EXPECT_FALSE(testing::Exists(kReplyTxt));
    EXPECT_EQ(ReadFile(kReplyTmp), "the new reply");
    EXPECT_EQ(service_.frame.bytes, kEventReport.bytes);  // requests write nothing into the frame
  }
}

// The whole road of a request with the real client: the URL from the
// settings, the request on the wire, the body in get.tmp.
TEST(RequestOverTheWire, ChangePollAsksTheScriptAndStoresTheBody) {
  TempDir dir;
  testing::HttpTestServer server(testing::HttpReply::Raw(testing::OkReply("tabsync\n")));
  PosixEnv env;
  Service service;
  service.env = &env;
  // With host "localhost" and company 0 neither optional parameter is added, so the query ends at
  // prikaz=4. The Host header expected below comes from the address in serverUrl, not from
  // httpHost.
  service.settings = MakeSettings(server.BaseUrl() + "/kalvenix/", "localhost", 0);
  WriteFile(kReplyTxt, "left over");
  ChangePoll(service);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], "GET /kalvenix/qzsync.php?prikaz=4 HTTP/1.0\r\nHost: 127.0.0.1:" +
                                      std::to_string(server.Port()) + "\r\n\r\n");
  EXPECT_EQ(ReadFile(kReplyTmp), "tabsync\n");
  EXPECT_FALSE(testing::Exists(kReplyTxt));
}

}  // namespace
}  // namespace rjlink
