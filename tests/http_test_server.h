// A small HTTP server for tests: a raw TCP listener on 127.0.0.1 at an
// ephemeral port, served by its own thread. It records the exact bytes of
// every request and answers each with scripted raw bytes, so tests can check
// what a client puts on the wire and feed it any reply, well-formed or not.
//
// Connections are served one after the other, in the order they arrive. For
// each, the server reads the request up to its empty line (CR LF CR LF), the
// client's hang-up, or the read limit (set_request_read_limit), records those
// bytes, and calls the responder callback with them (on the server thread);
// the callback returns the behaviour for that connection. The end-to-end suite
// of the service uses the same server to play the web application: its
// responder decides per request (for example by the "prikaz=" of the request
// line) what the script "qzsync.php" answers, and WaitServed tells when the
// service has had its answer.
//
// Behaviours (HttpReply):
//   - reply bytes sent whole, then the connection closed (Raw);
//   - a sequence of sends and pauses, e.g. send the headers and part of the
//     body, then stall (Then...); a send may repeat a block many times, for
//     a body of a gigabyte;
//   - close without answering, after reading the request (CloseWithoutAnswer);
//   - reset the connection (Reset); together with a small read limit this
//     hangs up while a long request is still being written, so that the
//     client's further writes fail.
// A pause ends early when the client hangs up; destroying the server ends any
// read or pause in progress.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rjlink::testing {

struct HttpReply {
  struct Step {
    std::string send;        // bytes to send (may be empty)
    int pauseMs = 0;         // then wait this long
    std::size_t repeat = 1;  // `send` goes out this many times in a row
  };

  std::vector<Step> steps;
  // After the steps: close with a reset (RST) instead of an orderly close.
  bool reset = false;

  static HttpReply Raw(std::string bytes);
  static HttpReply CloseWithoutAnswer();
  static HttpReply Reset();
  // Appends a step.
  HttpReply& ThenSend(std::string bytes);
  HttpReply& ThenPause(int ms);
  // Appends a step that sends `bytes` `times` times over: a long body streamed
  // without being held in memory whole.
  HttpReply& ThenSendRepeated(std::string bytes, std::size_t times);
};

// "HTTP/1.0 200 OK", a Content-Length header and the body.
std::string OkReply(const std::string& body);

class HttpTestServer {
 public:
  // Request bytes as read -> what to do with this connection. Called on the
  // server thread.
  using Responder = std::function<HttpReply(const std::string& request)>;

  explicit HttpTestServer(Responder responder);
  // Answers every request the same way.
  explicit HttpTestServer(HttpReply always);
  // Answers the n-th request with replies[n]; later requests are closed unanswered.
  explicit HttpTestServer(std::vector<HttpReply> replies);
  // Stops the thread; a pause in progress ends at once.
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Reads at most this many bytes of a request before answering (default:
  // no limit). Set it before the client connects.
  void SetRequestReadLimit(std::size_t bytes) { readLimit_ = bytes; }

  // Shrinks the receive buffer of the connections accepted from now on, so
  // that a long request cannot be buffered whole while the server does not read.
  void SetReceiveBuffer(int bytes);

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;
  // The bytes of every request so far, in order of arrival.
  std::vector<std::string> Requests() const;
  // Waits up to `timeoutMs` until `n` connections have been fully served.
  bool WaitServed(std::size_t n, int timeoutMs) const;

 private:
  void Run();
  void Serve(int fd);
  // Waits up to ms; false when the server is being stopped.
  bool Pause(int fd, int ms);

  Responder responder_;
  int listenFd_ = -1;
  int wakePipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> served_{0};
  std::atomic<std::size_t> readLimit_{static_cast<std::size_t>(-1)};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// The web application's script: answers each request by its "?prikaz="
// number with the reply given for it; a request for any other number is
// closed unanswered.
HttpTestServer::Responder WebApp(std::map<int, HttpReply> replies);

}  // namespace rjlink::testing
