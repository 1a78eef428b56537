/*
 * Plays a scripted TCP peer for client tests. HttpReply's builder calls append steps to a list,
 * and the list and fixed-reply constructors wrap their replies in a responder. One thread runs the
 * accept loop: Serve reads a request, records it, asks the responder and plays the steps, and only
 * then does the served count rise for WaitServed. Recorded requests cross threads under the mutex.
 * The wake pipe sits in each poll, so the destructor can end waits without a timeout.
 */
#include "http_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>

namespace rjlink::testing {

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr char kEndOfHeaders[] = "\r\n\r\n";

using Clock = std::chrono::steady_clock;

// False when the client has gone; there is nothing more to say then.
bool SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A send may take only part of the bytes, hence the loop. Without MSG_NOSIGNAL, writing to a
    // closed connection would raise SIGPIPE, which by default ends the test process.
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HttpReply HttpReply::Raw(std::string bytes) {
  HttpReply r;
  r.ThenSend(std::move(bytes));
  return r;
}

HttpReply HttpReply::CloseWithoutAnswer() { return HttpReply{}; }

HttpReply HttpReply::Reset() {
  HttpReply r;
  r.reset = true;
  return r;
}

HttpReply& HttpReply::ThenSend(std::string bytes) {
  steps.push_back({std::move(bytes), 0});
  return *this;
}

HttpReply& HttpReply::ThenSendRepeated(std::string bytes, std::size_t times) {
  steps.push_back({std::move(bytes), 0, times});
  return *this;
}

HttpReply& HttpReply::ThenPause(int ms) {
  steps.push_back({"", ms});
  return *this;
}

std::string OkReply(const std::string& body) {
  return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

HttpTestServer::HttpTestServer(Responder responder) : responder_(std::move(responder)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one.
  addr.sin_port = 0;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 8) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t len = sizeof addr;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (pipe2(wakePipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, because Run uses the listening socket and the pipe at once.
  thread_ = std::thread([this] { Run(); });
}

HttpTestServer::HttpTestServer(HttpReply always)
    : HttpTestServer([always = std::move(always)](const std::string&) { return always; }) {}

HttpTestServer::HttpTestServer(std::vector<HttpReply> replies)
    : HttpTestServer([replies = std::move(replies),
                      next = std::make_shared<std::size_t>(0)](const std::string&) {
        // The counter is shared, so copies of this responder go on counting together. With two
        // replies, calls 0 and 1 take them and call 2 closes unanswered.
        std::size_t n = (*next)++;
        return n < replies.size() ? replies[n] : HttpReply::CloseWithoutAnswer();
      }) {}

HttpTestServer::~HttpTestServer() {
  // The flag goes up before the wake byte, so a thread woken by it sees the flag. The byte is not
  // read back, so the pipe stays readable for later polls. The descriptors must outlive the
  // thread, hence the join first.
  stopping_ = true;
  char wake = 1;
  ssize_t ignored = write(wakePipe_[1], &wake, 1);
  (void)ignored;
  if (thread_.joinable()) thread_.join();
  close(listenFd_);
  close(wakePipe_[0]);
  close(wakePipe_[1]);
}

void HttpTestServer::SetReceiveBuffer(int bytes) {
  setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

std::string HttpTestServer::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HttpTestServer::WaitServed(std::size_t n, int timeoutMs) const {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // The count rises after the connection is closed, so a request can show in Requests() before it
  // counts here.
  while (served_ < n) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void HttpTestServer::Run() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    ++served_;
  }
}

bool HttpTestServer::Pause(int fd, int ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return true;
    // Only a hang-up is asked for on the connection: request bytes still arriving do not cut the
    // pause short.
    pollfd fds[2] = {{fd, POLLRDHUP, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) > 0) {
      if (fds[1].revents != 0) return false;
      if (fds[0].revents != 0) return true;  // the client hung up: nobody is waiting
    }
  }
}

void HttpTestServer::Serve(int fd) {
  std::string request;
  char chunk[kReadChunk];
  // The whole text is searched each round, so an end marker split between two reads is still
  // found.
  while (request.find(kEndOfHeaders) == std::string::npos && request.size() < readLimit_) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) {  // the server is being stopped
      close(fd);
      return;
    }
    // With a limit of 5000, the first read asks for 4096 bytes and, if those all come, the next
    // for 904.
    std::size_t want = std::min(sizeof chunk, readLimit_ - request.size());
    ssize_t n = recv(fd, chunk, want, 0);
    if (n <= 0) break;
    request.append(chunk, static_cast<std::size_t>(n));
  }
  {
    // The lock is dropped before the responder runs, so a responder may call Requests() and finds
    // the current request there.
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }
  HttpReply reply = responder_(request);
  bool talking = true;
  for (const HttpReply::Step& step : reply.steps) {
    for (std::size_t i = 0; talking && i < step.repeat && !stopping_; ++i)
      talking = SendAll(fd, step.send);
    if (!talking || stopping_) break;
    if (step.pauseMs > 0 && !Pause(fd, step.pauseMs)) break;
  }
  if (reply.reset) {
    linger hard{1, 0};  // close at once with RST
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  close(fd);
}

HttpTestServer::Responder WebApp(std::map<int, HttpReply> replies) {
  return [replies = std::move(replies)](const std::string& request) {
    static const std::string kKey = "?prikaz=";
    std::size_t at = request.find(kKey);
    if (at != std::string::npos) {
      // atoi stops at the first non-digit, so "?prikaz=12 HTTP/1.1" gives 12. Text that is no
      // number gives 0.
      auto it = replies.find(std::atoi(request.c_str() + at + kKey.size()));
      if (it != replies.end()) return it->second;
    }
    return HttpReply::CloseWithoutAnswer();
  };
}

}  // namespace rjlink::testing
