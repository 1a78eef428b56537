#include "server/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "http_test_server.h"
#include "terminal/terminal_port.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::HttpReply;
using testing::HttpTestServer;
using testing::OkReply;
using testing::ReadFile;
using testing::TempDir;

using namespace std::string_literals;

constexpr char kBody[] = "get.tmp";

// ---- URL splitting ---------------------------------------------------------

struct UrlCase {
  const char* url;
  const char* scheme;
  const char* host;
  int port;
  const char* target;
  const char* hostHeader;
};

TEST(ParseHttpUrl, SplitsTheUrlAsTheRequestUsesIt) {
  const UrlCase cases[] = {
      {"http://localhost/kalvenix/qzsync.php?prikaz=4", "http", "localhost", 80,
       "/kalvenix/qzsync.php?prikaz=4", "Host: localhost"},
      {"http://localhost:8080/kalvenix/", "http", "localhost", 8080, "/kalvenix/",
       "Host: localhost:8080"},
      {"localhost:8080/a", "http", "localhost", 8080, "/a", "Host: localhost:8080"},
      {"server/x", "http", "server", 80, "/x", "Host: server"},
      {"https://example.org/x", "https", "example.org", 443, "/x", "Host: example.org:443"},
      {"https://example.org:80/x", "https", "example.org", 80, "/x", "Host: example.org"},
      {"HTTP://h/", "http", "h", 80, "/", "Host: h"},
      {"http://h", "http", "h", 80, "/", "Host: h"},
      {"http://h?prikaz=4", "http", "h?prikaz=4", 80, "/", "Host: h?prikaz=4"},
      {"http://h/a b/\xE9\xC8/../%20x?q=1 2", "http", "h", 80, "/a b/\xE9\xC8/../%20x?q=1 2",
       "Host: h"},
      {"http://h//double", "http", "h", 80, "//double", "Host: h"},
      {"http://[::1]:8080/x", "http", "[::1]", 8080, "/x", "Host: [::1]:8080"},
      {"http://[::1]/x", "http", "[::1]", 80, "/x", "Host: [::1]"},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    HttpTarget t;
    ASSERT_TRUE(ParseHttpUrl(c.url, &t));
    EXPECT_EQ(t.scheme, c.scheme);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.port, c.port);
    EXPECT_EQ(t.target, c.target);
    EXPECT_EQ(HostHeader(t), c.hostHeader);
    EXPECT_FALSE(t.hasUserInfo);
  }
}

TEST(ParseHttpUrl, TakesUserInformationBeforeTheHost) {
  HttpTarget t;
  ASSERT_TRUE(ParseHttpUrl("http://user:pa:ss@host:81/x@y", &t));
  EXPECT_TRUE(t.hasUserInfo);
  EXPECT_EQ(t.user, "user");
  EXPECT_EQ(t.password, "pa:ss");
  EXPECT_EQ(t.host, "host");
  EXPECT_EQ(t.port, 81);
  EXPECT_EQ(t.target, "/x@y");

  ASSERT_TRUE(ParseHttpUrl("http://me@host/", &t));
  EXPECT_TRUE(t.hasUserInfo);
  EXPECT_EQ(t.user, "me");
  EXPECT_EQ(t.password, "");
  EXPECT_EQ(t.host, "host");
}

// The user information may hold "/" and "@": it ends at the last "@" before
// the first "/" that follows its first "@" (and before the query). A URL
// without "@" (before its query) has its authority up to the first "/".
TEST(ParseHttpUrl, UserInformationMayHoldSlashesAndAts) {
  struct Case {
    const char* url;
    bool userInfo;
    const char* user;
    const char* password;
    const char* host;
    const char* target;
  };
  const Case cases[] = {
      {"http://u:Kx7/pQ2@host/x", true, "u", "Kx7/pQ2", "host", "/x"},
      {"http://u:a/b/c@host:81/k/qzsync.php?prikaz=4", true, "u", "a/b/c", "host",
       "/k/qzsync.php?prikaz=4"},
      {"http://u:Kx7/p@Q2@host/x@y/", true, "u", "Kx7/p@Q2", "host", "/x@y/"},
      {"http://u:p@ss@host/x@y", true, "u", "p@ss", "host", "/x@y"},
      {"u:Kx7/pQ2@host/", true, "u", "Kx7/pQ2", "host", "/"},
      {"http://u:Kx7/pQ2@host", true, "u", "Kx7/pQ2", "host", "/"},
      {"http://u:pw@host/k/qzsync.php?prikaz=4&httphost=a@b", true, "u", "pw", "host",
       "/k/qzsync.php?prikaz=4&httphost=a@b"},
      // An "@" only in the query is no user information.
      {"http://host/k/qzsync.php?prikaz=4&httphost=a@b/c", false, "", "", "host",
       "/k/qzsync.php?prikaz=4&httphost=a@b/c"},
      {"http://host/kalvenix/", false, "", "", "host", "/kalvenix/"},
      // An "@" in the path of a URL without user information reads as one.
      {"http://intranet/~user:pw@dept/", true, "intranet/~user", "pw", "dept", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    HttpTarget t;
    ASSERT_TRUE(ParseHttpUrl(c.url, &t));
    EXPECT_EQ(t.hasUserInfo, c.userInfo);
    EXPECT_EQ(t.user, c.user);
    EXPECT_EQ(t.password, c.password);
    EXPECT_EQ(t.host, c.host);
    EXPECT_EQ(t.target, c.target);
  }
}

TEST(ParseHttpUrl, RejectsOtherSchemesAndBadPorts) {
  for (const char* url : {"ftp://h/", "file:///etc/passwd", "http://h:0/", "http://h:65536/",
                          "http://h:8o/", "http://h:/", "http:///x", "http://[::1/"}) {
    HttpTarget t;
    EXPECT_FALSE(ParseHttpUrl(url, &t)) << url;
  }
}

TEST(Base64Encode, EncodesWithPadding) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(Base64Encode("abc"), "YWJj");
  EXPECT_EQ(Base64Encode("Aladdin:open sesame"), "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(Base64Encode("\xFF\xFE"), "//4=");
}

// ---- The exchange against a local server -------------------------------------

class HttpExchangeTest : public ::testing::Test {
 protected:
  // Fetches `url` into get.tmp and returns its content.
  std::string Fetch(const std::string& url, long idleLimitMs = 300000, int sendBufferBytes = 0) {
    HttpOptions options;
    options.idleLimitMs = idleLimitMs;
    options.sendBufferBytes = sendBufferBytes;
    FetchUrlToFile(url, kBody, options);
    EXPECT_TRUE(testing::Exists(kBody));
    return ReadFile(kBody);
  }

  TempDir dir_;
};

std::string HostPort(const HttpTestServer& server) {
  return "127.0.0.1:" + std::to_string(server.Port());
}

TEST_F(HttpExchangeTest, SendsExactlyTheRequestLineHostAndEmptyLine) {
  struct Case {
    std::string path;  // after host:port
    std::string target;
  };
  const Case cases[] = {
      {"/kalvenix/qzsync.php?prikaz=4", "/kalvenix/qzsync.php?prikaz=4"},
      {"/kalvenix/qzsync.php?prikaz=1&firma=12", "/kalvenix/qzsync.php?prikaz=1&firma=12"},
      {"/kalvenix/qzsync.php?prikaz=2&indexza=300&kod=3&typpr=0&misto=2&datum=2005-2-1%207:5:0",
       "/kalvenix/qzsync.php?prikaz=2&indexza=300&kod=3&typpr=0&misto=2&datum=2005-2-1%207:5:0"},
      // Blanks, bytes above 0x7F and "/../" go out as they are, unencoded and unresolved.
      {"/a b/\xE9\xC8\x8A/../x?httphost=Jm\xE9no serveru&firma=1",
       "/a b/\xE9\xC8\x8A/../x?httphost=Jm\xE9no serveru&firma=1"},
      {"/attqzsync.php?prikaz=4", "/attqzsync.php?prikaz=4"},
      {"", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpTestServer server(HttpReply::Raw(OkReply("x")));
    EXPECT_EQ(Fetch(server.BaseUrl() + c.path), "x");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0],
              "GET " + c.target + " HTTP/1.0\r\nHost: " + HostPort(server) + "\r\n\r\n");
  }
}

TEST_F(HttpExchangeTest, UrlWithoutSchemeIsHttp) {
  HttpTestServer server(HttpReply::Raw(OkReply("plain")));
  EXPECT_EQ(Fetch(HostPort(server) + "/x"), "plain");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], "GET /x HTTP/1.0\r\nHost: " + HostPort(server) + "\r\n\r\n");
}

TEST_F(HttpExchangeTest, UserInformationBecomesBasicAuthorizationAfterHost) {
  struct Case {
    std::string userInfo;
    std::string credentials;  // base64 of user ":" password
  };
  const Case cases[] = {
      {"alice:secret@", "YWxpY2U6c2VjcmV0"},  // alice:secret
      {"alice@", "YWxpY2U6"},                 // alice: (no password)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userInfo);
    HttpTestServer server(HttpReply::Raw(OkReply("ok")));
    EXPECT_EQ(Fetch("http://" + c.userInfo + HostPort(server) + "/q"), "ok");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0], "GET /q HTTP/1.0\r\nHost: " + HostPort(server) +
                                        "\r\nAuthorization: Basic " + c.credentials + "\r\n\r\n");
  }
}

TEST_F(HttpExchangeTest, KeepsTheBodyAsTheHeadersFrameIt) {
  const std::string page404 = std::string(180, 'e') + "<h1>404</h1>\n\x80\xFF\x00z"s;
  struct Case {
    const char* name;
    std::string reply;
    std::string body;
  };
  const Case cases[] = {
      {"content-length", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"content-length cuts extra bytes", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nhello",
       "hel"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n "
       "world\r\n0\r\n\r\n",
       "hello world"},
      {"until close", "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nline1\nline2\r\n",
       "line1\nline2\r\n"},
      {"404 page kept", "HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\n\r\n" + page404,
       page404},
      {"500 page kept", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops",
       "oops"},
      {"redirect not followed",
       "HTTP/1.0 302 Found\r\nLocation: http://127.0.0.1:1/elsewhere\r\nContent-Length: "
       "5\r\n\r\nmoved",
       "moved"},
      {"204 has no body", "HTTP/1.0 204 No Content\r\nContent-Length: 5\r\n\r\nhello", ""},
      {"304 has no body", "HTTP/1.0 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello", ""},
      {"empty body", "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", ""},
      {"status line in lower case", "http/1.0 200 OK\r\n\r\nbody", "body"},
      {"gzip is not decoded",
       "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\n\x1F\x8B\x08\x00"s,
       "\x1F\x8B\x08\x00"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(HttpReply::Raw(c.reply));
    EXPECT_EQ(Fetch(server.BaseUrl() + "/qzsync.php?prikaz=1"), c.body);
    EXPECT_EQ(server.Requests().size(), 1u);
  }
}

TEST_F(HttpExchangeTest, ReplyWithoutStatusLineIsAllBodyWithItsFirstLineEndedByCrLf) {
  struct Case {
    std::string reply;
    std::string body;
  };
  const Case cases[] = {
      {"---OK---\nText\n", "---OK---\r\nText\n"},
      {"---OK---\r\nText\r\n", "---OK---\r\nText\r\n"},
      {"\r\n\n---OK---\nText", "---OK---\r\nText"},  // empty lines before it are dropped
      {"tabsync", "tabsync\r\n"},                    // closed within the first line
      {"a\rb\nc\rd\n", "a\rb\r\nc\rd\n"},
      {"<html>\xE9\x00\n</html>"s, "<html>\xE9\x00\r\n</html>"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    HttpTestServer server(HttpReply::Raw(c.reply));
    EXPECT_EQ(Fetch(server.BaseUrl() + "/"), c.body);
  }
}

TEST_F(HttpExchangeTest, ReplyArrivingInPiecesIsJoined) {
  HttpReply reply;
  reply.ThenSend("HTTP/1.0 200 OK\r\n").ThenPause(50).ThenSend("Content-Length: 10\r\n\r\n");
  reply.ThenPause(50).ThenSend("01234").ThenPause(50).ThenSend("56789");
  HttpTestServer server(reply);
  EXPECT_EQ(Fetch(server.BaseUrl() + "/"), "0123456789");

  HttpReply headerless;
  headerless.ThenSend("---O").ThenPause(50).ThenSend("K---\r").ThenPause(50).ThenSend("\nText");
  HttpTestServer server2(headerless);
  EXPECT_EQ(Fetch(server2.BaseUrl() + "/"), "---OK---\r\nText");
}

TEST_F(HttpExchangeTest, FailedExchangesLeaveAtMostTwoBytes) {
  // A port on which nobody listens: the connection is refused.
  int refusedPort;
  {
    HttpTestServer gone(HttpReply::CloseWithoutAnswer());
    refusedPort = gone.Port();
  }
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(refusedPort) + "/x"), "");

  // Schemes other than http and https fail the same way, without a connection.
  HttpTestServer never(HttpReply::Raw(OkReply("no")));
  EXPECT_EQ(Fetch("ftp://" + HostPort(never) + "/x"), "");
  EXPECT_EQ(Fetch("gopher://" + HostPort(never) + "/x"), "");
  EXPECT_TRUE(never.Requests().empty());

  // Closed or reset after the request, before the first reply line: CR LF.
  HttpTestServer closes(HttpReply::CloseWithoutAnswer());
  EXPECT_EQ(Fetch(closes.BaseUrl() + "/x"), "\r\n");
  HttpTestServer resets(HttpReply::Reset());
  EXPECT_EQ(Fetch(resets.BaseUrl() + "/x"), "\r\n");
  HttpTestServer onlyEmptyLines(HttpReply::Raw("\r\n\r\n"));
  EXPECT_EQ(Fetch(onlyEmptyLines.BaseUrl() + "/x"), "\r\n");

  // Lost in the middle of the body: the part that arrived.
  HttpTestServer cut(HttpReply::Raw("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\npartial"));
  EXPECT_EQ(Fetch(cut.BaseUrl() + "/x"), "partial");
  HttpTestServer cutChunk(HttpReply::Raw(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7\r\npartial\r\n9\r\nmor"));
  EXPECT_EQ(Fetch(cutChunk.BaseUrl() + "/x"), "partialmor");
}

// The body's bound, with the product's own figure: a body of exactly
// kMaxReplyBytes is kept whole, one byte more ends the exchange as a failed
// one with an empty file (no CR LF either), however the body is framed. The
// far case stalls after a gigabyte: only an exchange that ends at the bound
// returns at all (a hang is the failure).
TEST_F(HttpExchangeTest, ABodyPastItsBoundIsAFailedExchangeWithAnEmptyFile) {
  const std::size_t kBlock = 64 << 10;
  const std::string kBlockText = [&] {
    std::string text;
    while (text.size() < kBlock) text += "radek vyplne 12\n";
    return text;
  }();
  static_assert(kMaxReplyBytes % (64 << 10) == 0);
  const std::size_t kBlocks = kMaxReplyBytes / kBlock;
  auto withLength = [](std::size_t n) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    HttpReply reply;
    std::size_t kept;  // the size of the body file afterwards
  };
  // Without a status line the first line gets its CR LF: "x\r\n" (3 bytes) and the rest.
  const std::string kHeadless = "x\n";
  const Case cases[] = {
      {"content-length at the bound",
       HttpReply::Raw(withLength(kMaxReplyBytes)).ThenSendRepeated(kBlockText, kBlocks),
       kMaxReplyBytes},
      {"content-length one past",
       HttpReply::Raw(withLength(kMaxReplyBytes + 1))
           .ThenSendRepeated(kBlockText, kBlocks)
           .ThenSend("z"),
       0},
      {"until close, one past",
       HttpReply::Raw("HTTP/1.0 200 OK\r\n\r\n")
           .ThenSendRepeated(kBlockText, kBlocks)
           .ThenSend("z"),
       0},
      {"no status line, at the bound",
       HttpReply::Raw(kHeadless)
           .ThenSendRepeated(kBlockText, kBlocks - 1)
           .ThenSend(std::string(kBlock - 3, 'w')),
       kMaxReplyBytes},
      {"no status line, one past",
       HttpReply::Raw(kHeadless)
           .ThenSendRepeated(kBlockText, kBlocks - 1)
           .ThenSend(std::string(kBlock - 2, 'w')),
       0},
      {"a gigabyte, then a stall",
       HttpReply::Raw("HTTP/1.0 200 OK\r\n\r\n")
           .ThenSendRepeated(kBlockText, 16384)
           .ThenPause(600000),
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(c.reply);
    HttpOutcome outcome;
    FetchUrlToFile(server.BaseUrl() + "/qzsync.php?prikaz=1", kBody, HttpOptions{}, &outcome);
    struct stat st {};
    ASSERT_EQ(stat(kBody, &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), c.kept);
    if (c.kept == 0) {
      EXPECT_EQ(outcome.error, "reply body over " + std::to_string(kMaxReplyBytes) + " bytes");
    } else {
      EXPECT_EQ(outcome.error, "");
      const std::string body = ReadFile(kBody);
      EXPECT_TRUE(body.starts_with("radek vyplne 12\n") || body.starts_with("x\r\nradek"));
    }
  }
}

// A bound of the caller's choosing, at it and one past, with the first line
// of a reply without status line counted as written (with its CR LF).
TEST_F(HttpExchangeTest, TheBoundCountsTheBytesWrittenToTheFile) {
  struct Case {
    std::string reply;
    std::size_t bound;
    std::string body;
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n0123456789", 10, "0123456789"},
      {"HTTP/1.0 200 OK\r\n\r\n0123456789", 9, ""},
      {"ab\ncd", 6, "ab\r\ncd"},
      {"ab\ncd", 5, ""},
      {"abcdef", 8, "abcdef\r\n"},  // ended within its first line: CR LF added
      {"abcdef", 7, ""},            // the CR LF would pass the bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply + " / " + std::to_string(c.bound));
    HttpTestServer server(HttpReply::Raw(c.reply));
    HttpOptions options;
    options.maxBodyBytes = c.bound;
    FetchUrlToFile(server.BaseUrl() + "/", kBody, options);
    EXPECT_EQ(ReadFile(kBody), c.body);
  }
}

TEST_F(HttpExchangeTest, AnEarlierBodyFileIsEmptiedFirst) {
  testing::WriteFile(kBody, "left over from before, long enough to notice");
  int refusedPort;
  {
    HttpTestServer gone(HttpReply::CloseWithoutAnswer());
    refusedPort = gone.Port();
  }
  EXPECT_EQ(Fetch("http://127.0.0.1:" + std::to_string(refusedPort) + "/"), "");
}

// The idle limit is a wait without data: pieces that each come within it
// are all kept, however long the whole reply takes.
TEST_F(HttpExchangeTest, IdleLimitCountsOnlyWaitsWithoutData) {
  HttpReply slow;
  slow.ThenSend("HTTP/1.0 200 OK\r\n\r\n");
  for (char c : std::string("abcde")) slow.ThenPause(600).ThenSend(std::string(1, c));
  HttpTestServer server(slow);
  EXPECT_EQ(Fetch(server.BaseUrl() + "/", 1500), "abcde");
}

// A line watch on one end of a pipe: notes when each arrival was taken in,
// and checks that every wait was preceded by a look at the line.
class PipeWatch : public LineWatch {
 public:
  PipeWatch() {
    if (pipe(fds_) != 0) throw std::runtime_error("pipe");
  }
  ~PipeWatch() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  int WatchedDescriptor() override { return fds_[0]; }
  void CatchUp() override { ++lookedBeforeWait; }
  void TakeArrivals() override {
    char buffer[64];
    ssize_t n = read(fds_[0], buffer, sizeof buffer);
    if (n > 0) taken.push_back({std::string(buffer, static_cast<std::size_t>(n)), Clock::now()});
  }
  void Send(const std::string& bytes) { (void)!write(fds_[1], bytes.data(), bytes.size()); }

  using Clock = std::chrono::steady_clock;
  std::vector<std::pair<std::string, Clock::time_point>> taken;
  int lookedBeforeWait = 0;

 private:
  int fds_[2];
};

// While the server takes its time, the terminal's line is read as it
// arrives, each piece at once, not when the exchange is over.
TEST_F(HttpExchangeTest, TheLineIsReadAsItArrivesWhileTheServerTakesItsTime) {
  HttpReply slow;
  slow.ThenPause(1500).ThenSend(OkReply("stored"));
  HttpTestServer server(slow);
  PipeWatch watch;
  std::vector<PipeWatch::Clock::time_point> sent;
  std::thread terminal([&] {
    for (const char* piece : {"Z\x02\x01", "\x07\x03"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      sent.push_back(PipeWatch::Clock::now());
      watch.Send(piece);
    }
  });
  File body = CreateForWriting(kBody);
  FetchUrl(server.BaseUrl() + "/", body.Fd(), HttpOptions{}, &watch);
  body.Close();
  terminal.join();
  EXPECT_EQ(ReadFile(kBody), "stored");
  ASSERT_EQ(watch.taken.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto lateMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(watch.taken[i].second - sent[i]);
    EXPECT_LT(lateMs.count(), 100) << "piece " << i << " was read late";
  }
  EXPECT_EQ(watch.taken[0].first, "Z\x02\x01");
  EXPECT_GE(watch.lookedBeforeWait, 2);
}

// A failure to read the line ends the exchange with its error.
TEST_F(HttpExchangeTest, AnErrorReadingTheLineEndsTheExchange) {
  class FailingWatch : public PipeWatch {
   public:
    void TakeArrivals() override { ThrowSerialError(5); }
  };
  HttpReply slow;
  slow.ThenPause(3000).ThenSend(OkReply("stored"));
  HttpTestServer server(slow);
  FailingWatch watch;
  watch.Send("x");
  File body = CreateForWriting(kBody);
  const auto start = PipeWatch::Clock::now();
  try {
    FetchUrl(server.BaseUrl() + "/", body.Fd(), HttpOptions{}, &watch);
    ADD_FAILURE() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "Communication error 5: SynaSer error: 5");
  }
  EXPECT_LT(PipeWatch::Clock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(HttpExchangeTest, IdleLimitEndsAStalledReplyWithWhatArrived) {
  // Had the client waited for the stall to end, it would have got the rest.
  HttpReply midBody;
  midBody.ThenSend("HTTP/1.0 200 OK\r\nContent-Length: 20\r\n\r\npartial")
      .ThenPause(20000)
      .ThenSend(" and the rest");
  HttpTestServer server(midBody);
  EXPECT_EQ(Fetch(server.BaseUrl() + "/", 1000), "partial");

  HttpReply beforeStatus;
  beforeStatus.ThenPause(20000).ThenSend(OkReply("too late"));
  HttpTestServer silent(beforeStatus);
  EXPECT_EQ(Fetch(silent.BaseUrl() + "/", 1000), "\r\n");

  HttpReply headersOnly;
  headersOnly.ThenSend("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n")
      .ThenPause(20000)
      .ThenSend("too late");
  HttpTestServer quiet(headersOnly);
  EXPECT_EQ(Fetch(quiet.BaseUrl() + "/", 1000), "");
}

// A server that sends a byte now and then, each within the silence limit,
// never ends by that limit: the deadline ends it, counted from the call, as
// a failed exchange whose file is emptied. What had arrived by then says OK
// (with and without a status line), so a file left holding it would have an
// event acknowledged that the server never finished storing. A reply that
// ends within the deadline is kept whole, however slowly it came.
TEST_F(HttpExchangeTest, TheDeadlineEndsATricklingReplyAsAFailedExchange) {
  constexpr long kDeadlineMs = 1500;
  constexpr long kIdleMs = 1000;
  constexpr int kTrickleMs = 100;  // a byte this often: far within the silence limit
  // "For ever" as far as the test goes: a minute of bytes, far past the deadline.
  auto trickling = [](std::string head) {
    HttpReply reply = HttpReply::Raw(std::move(head));
    for (int i = 0; i < 600; ++i) reply.ThenPause(kTrickleMs).ThenSend(".");
    return reply;
  };
  const std::string kOk = "---OK---\r\nPrichod\r\n<!-- ulozeno -->\r\n";
  struct Case {
    const char* name;
    HttpReply reply;
  };
  const Case cases[] = {
      {"content-length", trickling("HTTP/1.0 200 OK\r\nContent-Length: 100000\r\n\r\n" + kOk)},
      {"until close", trickling("HTTP/1.0 200 OK\r\n\r\n" + kOk)},
      {"no status line", trickling(kOk)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server(c.reply);
    HttpOptions options;
    options.idleLimitMs = kIdleMs;
    options.deadlineMs = kDeadlineMs;
    HttpOutcome outcome;
    const auto start = std::chrono::steady_clock::now();
    FetchUrlToFile(server.BaseUrl() + "/qzsync.php?prikaz=2", kBody, options, &outcome);
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
    EXPECT_EQ(ReadFile(kBody), "");
    EXPECT_EQ(outcome.error, "exchange not over within 1500 ms");
    EXPECT_GE(tookMs, kDeadlineMs);
    EXPECT_LT(tookMs, 20000) << "ended by the trickle's end, not by the deadline";
  }

  HttpReply slow = HttpReply::Raw("HTTP/1.0 200 OK\r\n\r\n");
  for (char c : kOk) slow.ThenPause(20).ThenSend(std::string(1, c));
  HttpTestServer server(slow);
  HttpOptions options;
  options.deadlineMs = 5000;
  HttpOutcome outcome;
  FetchUrlToFile(server.BaseUrl() + "/", kBody, options, &outcome);
  EXPECT_EQ(ReadFile(kBody), kOk);
  EXPECT_EQ(outcome.error, "");
}

// The deadline counts from the request, connecting included: a listener
// whose queue of connections is full never completes another connect (the
// kernel drops its SYN and the client retries for minutes), and no silence
// limit runs before the connection stands. The exchange ends at the deadline,
// failed, with nothing sent.
TEST_F(HttpExchangeTest, TheDeadlineCountsFromTheRequestConnectingIncluded) {
  constexpr long kDeadlineMs = 1000;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::vector<int> queued;  // never accepted: they fill the listener's queue
  for (int i = 0; i < 3; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&address), length);
    queued.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  HttpOptions options;
  options.deadlineMs = kDeadlineMs;
  HttpOutcome outcome;
  const auto start = std::chrono::steady_clock::now();
  FetchUrlToFile("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/", kBody,
                 options, &outcome);
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
  for (int fd : queued) close(fd);
  close(listener);
  EXPECT_EQ(ReadFile(kBody), "");
  EXPECT_FALSE(outcome.requestSent);
  EXPECT_EQ(outcome.error, "exchange not over within 1000 ms");
  EXPECT_GE(tookMs, kDeadlineMs);
  EXPECT_LT(tookMs, 20000) << "the connect ran on past the deadline";
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST_F(HttpExchangeTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  HttpTestServer proxy(HttpReply::Raw(OkReply("from the proxy")));
  HttpTestServer server(HttpReply::Raw(OkReply("direct")));
  std::string proxyUrl = proxy.BaseUrl() + "/";
  ScopedEnv a("http_proxy", proxyUrl), b("HTTP_PROXY", proxyUrl), c("ALL_PROXY", proxyUrl),
      d("all_proxy", proxyUrl), e("https_proxy", proxyUrl), f("no_proxy", ""), g("NO_PROXY", "");
  EXPECT_EQ(Fetch(server.BaseUrl() + "/x"), "direct");
  EXPECT_TRUE(proxy.Requests().empty());
}

TEST_F(HttpExchangeTest, BodyFileThatCannotBeCreatedIsFCreateError) {
  HttpTestServer server(HttpReply::Raw(OkReply("x")));
  try {
    FetchUrlToFile(server.BaseUrl() + "/", "missing-dir/get.tmp", HttpOptions{});
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kFCreateError);
    EXPECT_STREQ(e.what(), "Cannot create file missing-dir/get.tmp");
  }
}

TEST_F(HttpExchangeTest, BodyWriteThatStopsShortIsWriteError) {
  HttpTestServer server(HttpReply::Raw(OkReply("this cannot be stored")));
  try {
    FetchUrlToFile(server.BaseUrl() + "/", "/dev/full", HttpOptions{});
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kWriteError);
    EXPECT_STREQ(e.what(), "Stream write error");
  }
  // So is the CR LF of a reply that never came.
  HttpTestServer closes(HttpReply::CloseWithoutAnswer());
  try {
    FetchUrlToFile(closes.BaseUrl() + "/", "/dev/full", HttpOptions{});
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kWriteError);
  }
}

// The server hangs up while a long request is still being written: a failed
// exchange with an empty file, and the process survives (no death by SIGPIPE).
TEST_F(HttpExchangeTest, ServerClosingDuringTheRequestIsAFailedExchange) {
  struct sigaction before {};
  sigaction(SIGPIPE, nullptr, &before);
  ASSERT_EQ(before.sa_handler, SIG_DFL);  // so a SIGPIPE would end the test binary

  HttpTestServer server(HttpReply::Reset());
  server.SetRequestReadLimit(1024);
  server.SetReceiveBuffer(4096);
  std::string longTarget = "/qzsync.php?prikaz=4&pad=" + std::string(900000, 'p');
  EXPECT_EQ(Fetch(server.BaseUrl() + longTarget, 300000, 4096), "");
  EXPECT_EQ(server.Requests().size(), 1u);

  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);  // not left blocked
}

void RecordNothing(int) {}

// A target beyond what libcurl accepts is not replaced by another request:
// nothing is sent, as when the connection is refused.
TEST_F(HttpExchangeTest, TargetLibcurlRefusesSendsNothing) {
  HttpTestServer server(HttpReply::Raw(OkReply("must not be asked")));
  EXPECT_EQ(Fetch(server.BaseUrl() + "/" + std::string(8000001, 'p')), "");
  EXPECT_TRUE(server.Requests().empty());
}

// A control byte or DEL in the target (terminal.cfg's URL or httphost hold
// any byte but LF and CR) would go out raw inside the request line: such a
// request is not sent, a failed exchange with an empty body. A blank is sent.
TEST_F(HttpExchangeTest, AControlByteInTheHostOrTargetSendsNothing) {
  struct Row {
    std::string path;  // after host:port
    unsigned char byte;
  };
  for (const Row& r : std::vector<Row>{
           {"/qzsync.php?prikaz=4&httphost=web\tX-Injected: yes", 0x09},
           {"/qzsync.php?prikaz=4&httphost=web\x1B[31m", 0x1B},
           {"/kal\x7Fvenix/qzsync.php?prikaz=4", 0x7F},
           {"/\x01", 0x01},
       }) {
    SCOPED_TRACE(r.path);
    HttpTestServer server(HttpReply::Raw(OkReply("must not be asked")));
    File body = CreateForWriting(kBody);
    HttpOutcome outcome;
    FetchUrl(server.BaseUrl() + r.path, body.Fd(), HttpOptions{}, nullptr, &outcome);
    body.Close();
    EXPECT_EQ(ReadFile(kBody), "");
    EXPECT_FALSE(outcome.requestSent);
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", r.byte);
    EXPECT_THAT(outcome.error, ::testing::HasSubstr(std::string("control byte ") + hex));
    EXPECT_TRUE(server.Requests().empty());
  }
  EXPECT_EQ(UnsendableByte("a b c"), std::nullopt);
  EXPECT_EQ(UnsendableByte("\xE9\x80\xFF"), std::nullopt);
  EXPECT_EQ(UnsendableByte("ab\x1F"), 0x1F);
  EXPECT_EQ(UnsendableByte(std::string("a\0b", 3)), 0x00);
  // In the host, too (a URL of the service's own settings file).
  HttpTestServer server(HttpReply::Raw(OkReply("must not be asked")));
  EXPECT_EQ(Fetch("http://127.0.0.1\x0B:" + std::to_string(server.Port()) + "/"), "");
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(HttpExchangeTest, LeavesTheSignalDispositionsAlone) {
  struct sigaction mine {};
  mine.sa_handler = RecordNothing;
  sigemptyset(&mine.sa_mask);
  struct sigaction oldInt {
  }, oldQuit{};
  sigaction(SIGINT, &mine, &oldInt);
  sigaction(SIGQUIT, &mine, &oldQuit);

  HttpTestServer server(HttpReply::Raw(OkReply("x")));
  EXPECT_EQ(Fetch(server.BaseUrl() + "/"), "x");
  for (int signo : {SIGINT, SIGQUIT}) {
    struct sigaction now {};
    sigaction(signo, nullptr, &now);
    EXPECT_EQ(now.sa_handler, RecordNothing) << signo;
  }
  struct sigaction pipe {};
  sigaction(SIGPIPE, nullptr, &pipe);
  EXPECT_EQ(pipe.sa_handler, SIG_DFL);

  sigaction(SIGINT, &oldInt, nullptr);
  sigaction(SIGQUIT, &oldQuit, nullptr);
}

// A signal during a stalled exchange ends it at once with EControlC/EQuit,
// with the body as far as it came. Run in a child process: the signal flag
// stays set for good once raised. Exit codes: 10/11 for EControlC/EQuit raised
// during the stall, 12 when the error came only after the stall had ended.
// The child works in a directory of its own and removes it before it exits.
void FetchUntilSignal(int signo) {
  int code = 14;  // no error at all
  {
    TempDir dir;
    InstallSignalHandlers();
    HttpReply stall;
    stall.ThenSend("HTTP/1.0 200 OK\r\n\r\nsome").ThenPause(20000).ThenSend("more");
    HttpTestServer server(stall);
    std::thread sender([signo] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      kill(getpid(), signo);
    });
    sender.detach();
    try {
      FetchUrlToFile(server.BaseUrl() + "/", "get.tmp", HttpOptions{});
    } catch (const ServiceError& e) {
      if (ReadFile("get.tmp") != "some") {
        code = 12;
      } else if (e.Kind() == ErrorKind::kControlC) {
        code = 10;
      } else if (e.Kind() == ErrorKind::kQuit) {
        code = 11;
      } else {
        code = 13;
      }
    }
  }
  _exit(code);
}

// A death test of the threadsafe style runs the whole test again in the
// child, fixture included: no fixture here, so the child leaves no directory.
TEST(HttpSignalTest, SignalDuringTheExchangeIsRaisedPromptly) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  EXPECT_EXIT(FetchUntilSignal(SIGINT), ::testing::ExitedWithCode(10), "");
  EXPECT_EXIT(FetchUntilSignal(SIGQUIT), ::testing::ExitedWithCode(11), "");
  ::testing::GTEST_FLAG(death_test_style) = "fast";
}

// Ctrl-C while a file wait of the exchange blocks ends it with EControlC: the
// creation of the body file when "get.tmp" is a FIFO without reader, and the
// write of the body into one whose reader never reads. Each runs in a child
// that raises SIGINT every 200 ms once the wait has begun; retrying the wait
// without looking at the signal would block for ever, and the child's time
// limit turns that into a failure.
TEST_F(HttpExchangeTest, SignalDuringABlockedBodyFileWaitEndsWithControlC) {
  HttpTestServer server(HttpReply::Raw(OkReply(std::string(1 << 20, 'b'))));
  const struct {
    const char* name;
    bool keepReader;  // a reader that never reads: the open succeeds, writes stall
  } cases[] = {{"the creation of the body file", false}, {"the write of the body", true}};
  for (const auto& c : cases) {
    const std::string fifo = dir_.Join("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testing::ChildOutcome outcome = testing::RunInChild(
        [&]() -> std::string {
          InstallSignalHandlers();
          if (c.keepReader) (void)open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
          testing::RaiseRepeatedly(SIGINT, 200);
          try {
            FetchUrlToFile(server.BaseUrl() + "/", fifo, HttpOptions{});
            return "returned";
          } catch (const ServiceError& e) {
            return std::string(ErrorKindName(e.Kind())) + ": " + e.what();
          }
        },
        5000);
    EXPECT_TRUE(outcome.finished) << c.name << ": the wait went on after SIGINT";
    EXPECT_EQ(outcome.output, "EControlC: Control-C hit") << c.name;
    unlink(fifo.c_str());
  }
}

// ---- https ---------------------------------------------------------------------

// openssl s_server with a freshly made self-signed certificate; the TLS
// handshake fails certificate verification, so the exchange fails like a
// refused connection, although the server would answer "GET /" with a page.
class SelfSignedTlsServer {
 public:
  explicit SelfSignedTlsServer(const TempDir& dir) {
    std::string key = dir.Join("key.pem"), cert = dir.Join("cert.pem");
    std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout " +
        key + " -out " + cert + " -days 1 -subj /CN=127.0.0.1 >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execlp("openssl", "openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", cert.c_str(),
             "-key", key.c_str(), "-www", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* in = fdopen(out[0], "r");
    char line[256];
    while (fgets(line, sizeof line, in)) {
      if (std::sscanf(line, "ACCEPT 127.0.0.1:%d", &port_) == 1) break;
    }
    fclose(in);
  }
  ~SelfSignedTlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(HttpExchangeTest, HttpsWithUntrustedCertificateFailsLikeARefusedConnection) {
  if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  SelfSignedTlsServer tls(dir_);
  ASSERT_GT(tls.Port(), 0) << "openssl s_server did not start";
  EXPECT_EQ(Fetch("https://127.0.0.1:" + std::to_string(tls.Port()) + "/"), "");
}

}  // namespace
}  // namespace rjlink
