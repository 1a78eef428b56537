#include "server/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/line_io.h"

namespace rjlink {

namespace {

constexpr int kHttpPort = 80;
constexpr int kHttpsPort = 443;
constexpr int kMaxPort = 65535;
constexpr char kLineEnd[] = "\r\n";
// libcurl reads a connect time-out of 0 as its own default of 300 s. The
// exchange sets no limit of its own on connecting, so it asks for the largest
// value libcurl stores (about 24 days): the kernel gives up on a connect long
// before that.
constexpr long kNoConnectLimitMs = INT_MAX;
// The longest wait of the exchange loop between two looks at the transfer (its
// idle limit and a pending signal are checked at least this often).
constexpr int kTransferStepMs = 1000;

using Clock = std::chrono::steady_clock;

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

bool ParsePort(const std::string& text, int* port) {
  if (text.empty() || text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value < 1 || value > kMaxPort) return false;
  *port = value;
  return true;
}

// What one exchange knows, shared with the libcurl callbacks.
struct Exchange {
  // Where a reply without a status line stands: its first line is written
  // with CR LF at its end whatever ended it; empty lines before it are dropped.
  enum class FirstLine { kBefore, kInside, kDone };

  int fd = -1;
  std::size_t maxBody = 0;     // the bound on what the file may hold
  std::size_t written = 0;     // body bytes in the file so far
  bool overBound = false;      // a piece would have passed maxBody: the exchange ends
  Clock::time_point deadline;  // the exchange ends, failed, when it is still running then
  bool pastDeadline = false;   // it was: the file is emptied as for overBound
  CURL* curl = nullptr;
  Clock::duration idleLimit{};
  int sendBufferBytes = 0;

  bool writeFailed = false;
  // An error raised inside a libcurl callback (a signal, a failed
  // allocation): it must not cross libcurl's C frames, so the callback stores
  // it, ends the exchange, and FetchUrlToFile throws it afterwards.
  std::exception_ptr raised;
  CURLcode result = CURLE_OK;   // what curl_easy_perform returned
  long status = 0;              // the status code libcurl read, 0 without a status line
  std::string location;         // the reply's Location header, empty when none
  bool requestSent = false;     // every byte of the request was handed to the connection
  bool statusLineSeen = false;  // libcurl recognised an "HTTP/" status line; else all is body
  FirstLine firstLine = FirstLine::kBefore;
  bool heldCr = false;  // a CR in the first line whose meaning the next byte decides

  bool idleClockRunning = false;
  Clock::time_point lastActivity;
  curl_off_t lastDownloaded = -1;
  curl_off_t lastUploaded = -1;

  void Touch() { lastActivity = Clock::now(); }

  // Writes every byte to the body file; false when a write stops short or
  // the bytes would take the body past its bound (then nothing is written).
  bool Write(std::string_view bytes) {
    if (writeFailed || overBound || pastDeadline) return false;
    if (bytes.size() > maxBody - written) {
      overBound = true;
      return false;
    }
    try {
      WriteAll(fd, bytes);
      written += bytes.size();
    } catch (const ServiceError& e) {
      if (e.Kind() != ErrorKind::kInOutError) throw;
      writeFailed = true;
    }
    return !writeFailed;
  }

  // A reply without status line: the body is that line with CR LF, then the rest as it came.
  bool WriteHeaderless(const char* data, std::size_t size) {
    std::string out;
    std::size_t i = 0;
    for (; i < size && firstLine != FirstLine::kDone; ++i) {
      char c = data[i];
      if (firstLine == FirstLine::kBefore) {
        if (c == '\r' || c == '\n') continue;
        firstLine = FirstLine::kInside;
      }
      if (heldCr) {
        heldCr = false;
        if (c == '\n') {
          out += kLineEnd;
          firstLine = FirstLine::kDone;
          continue;
        }
        out.push_back('\r');
      }
      if (c == '\r') {
        heldCr = true;
      } else if (c == '\n') {
        out += kLineEnd;
        firstLine = FirstLine::kDone;
      } else {
        out.push_back(c);
      }
    }
    out.append(data + i, size - i);
    return Write(out);
  }

  // After the exchange: a reply that ended before its first line was complete
  // (nothing arrived, or only part of a line without status) still gets its
  // line end, as long as the request went out.
  bool Finish() {
    if (overBound || pastDeadline || !requestSent || statusLineSeen ||
        firstLine == FirstLine::kDone) {
      return true;
    }
    heldCr = false;
    firstLine = FirstLine::kDone;
    return Write(kLineEnd);
  }
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t n = size * count;
  x->Touch();
  try {
    bool ok = x->statusLineSeen ? x->Write(std::string_view(data, n)) : x->WriteHeaderless(data, n);
    return ok ? n : CURL_WRITEFUNC_ERROR;
  } catch (...) {
    x->raised = std::current_exception();
    return CURL_WRITEFUNC_ERROR;
  }
}

std::size_t OnHeader(char*, std::size_t size, std::size_t count, void* user) {
  auto* x = static_cast<Exchange*>(user);
  x->statusLineSeen = true;
  x->Touch();
  return size * count;
}

int OnSocket(void* user, curl_socket_t fd, curlsocktype) {
  auto* x = static_cast<Exchange*>(user);
  if (x->sendBufferBytes > 0) {
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &x->sendBufferBytes, sizeof x->sendBufferBytes);
  }
  return CURL_SOCKOPT_OK;
}

// Called once the connection (and TLS) stands, right before the request goes out.
int OnConnected(void* user, char*, char*, int, int) {
  auto* x = static_cast<Exchange*>(user);
  if (!x->idleClockRunning) {
    x->idleClockRunning = true;
    x->Touch();
  }
  return CURL_PREREQFUNC_OK;
}

// Called often while the exchange runs, at least about once a second while
// it waits. Ends the exchange on a signal, past its deadline, or when nothing
// has arrived (nor gone out) for the idle limit since the connection stood.
int OnProgress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* x = static_cast<Exchange*>(user);
  if (InterruptPending()) return 1;
  if (Clock::now() >= x->deadline) {
    x->pastDeadline = true;
    return 1;
  }
  if (!x->idleClockRunning) {
    curl_off_t connectedUs = 0;
    if (curl_easy_getinfo(x->curl, CURLINFO_CONNECT_TIME_T, &connectedUs) == CURLE_OK &&
        connectedUs > 0) {
      x->idleClockRunning = true;
      x->Touch();
    }
    return 0;
  }
  if (downloaded != x->lastDownloaded || uploaded != x->lastUploaded) {
    x->lastDownloaded = downloaded;
    x->lastUploaded = uploaded;
    x->Touch();
  }
  return Clock::now() - x->lastActivity >= x->idleLimit ? 1 : 0;
}

// Blocks SIGPIPE for the exchange and swallows one that the exchange raised,
// so that a server which hangs up while the request is being written leaves
// a failed exchange, not a dead process. The disposition is left as it is.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    sigset_t pending;
    sigpending(&pending);
    if (!wasPending_ && sigismember(&pending, SIGPIPE) == 1) {
      struct timespec now {};
      sigtimedwait(&pipe_, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool wasPending_ = false;
};

void InitCurlOnce() {
  static const CURLcode kInit = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)kInit;  // a failed init shows as failing exchanges
}

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// The easy handle inside the multi handle for the length of the transfer:
// removed before either is cleaned up, also when an error leaves early.
class TransferHandle {
 public:
  TransferHandle(CURLM* multi, CURL* curl)
      : multi_(multi), curl_(curl), added_(curl_multi_add_handle(multi, curl) == CURLM_OK) {}
  ~TransferHandle() {
    if (added_) curl_multi_remove_handle(multi_, curl_);
  }
  TransferHandle(const TransferHandle&) = delete;
  TransferHandle& operator=(const TransferHandle&) = delete;
  bool Added() const { return added_; }

 private:
  CURLM* multi_;
  CURL* curl_;
  bool added_;
};

// Runs the transfer to its end in one thread: libcurl's sockets and the
// terminal's line are waited on together, so that the line is read as it
// arrives for the whole exchange, however long the server takes. A pending
// signal ends it with its error; a failure to read the line ends it with
// that one. The deadline ends it in any state, a name lookup or a connect
// included (libcurl's progress callback may not be called while it resolves).
void RunTransfer(CURLM* multi, Exchange& x, LineWatch* watch) {
  const int lineFd = watch != nullptr ? watch->WatchedDescriptor() : -1;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK || running == 0) break;
    if (x.raised) return;
    const Clock::duration left = x.deadline - Clock::now();
    if (x.pastDeadline || left <= Clock::duration::zero()) {
      x.pastDeadline = true;
      break;
    }
    const auto leftMs = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    const int stepMs = leftMs < kTransferStepMs ? static_cast<int>(leftMs) : kTransferStepMs;
    struct curl_waitfd line {
      lineFd, CURL_WAIT_POLLIN, 0
    };
    if (lineFd >= 0) watch->CatchUp();
    if (curl_multi_poll(multi, lineFd >= 0 ? &line : nullptr, lineFd >= 0 ? 1 : 0, stepMs,
                        nullptr) != CURLM_OK) {
      break;
    }
    CheckInterrupt();
    if (lineFd >= 0 && (line.revents & CURL_WAIT_POLLIN) != 0) watch->TakeArrivals();
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE) x.result = message->data.result;
  }
}
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Sets every option of the exchange; false when libcurl refuses one (a
// request target beyond libcurl's length limit, for example), in which case
// the exchange must not run at all.
bool SetOptions(CURL* c, const HttpTarget& target, const std::string& connectUrl,
                curl_slist* headers, Exchange* x) {
  bool ok = true;
  auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(c, option, value) == CURLE_OK;
  };
  // libcurl would re-encode the path (blanks, bytes above 0x7F, "/../"), so it
  // gets only the connection point and the target goes out byte for byte.
  set(CURLOPT_URL, connectUrl.c_str());
  set(CURLOPT_REQUEST_TARGET, target.target.c_str());
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_HTTPGET, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_0));
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // A reply without "HTTP/" status line is all body.
  set(CURLOPT_HTTP09_ALLOWED, 1L);
  // The body is stored as it came: no content decoding, whatever the status.
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  // No proxy, whatever http_proxy, HTTPS_PROXY or ALL_PROXY say.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_FORBID_REUSE, 1L);
  set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kNoConnectLimitMs);
  // With HTTP/1.0 forced, libcurl 7.88 would offer only "http/1.0" in ALPN,
  // which servers may refuse. The certificate is verified (libcurl's default).
  set(CURLOPT_SSL_ENABLE_ALPN, 0L);
  // libcurl installs no signal handler of its own (the service's SIGINT and
  // SIGQUIT handlers stay); SIGPIPE is held off by SigpipeBlock instead.
  set(CURLOPT_NOSIGNAL, 1L);
  // After Ctrl-C the handle is cleaned up at once instead of waiting for a
  // name lookup still running in libcurl's resolver thread.
  set(CURLOPT_QUICK_EXIT, 1L);

  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_WRITEDATA, x);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_HEADERDATA, x);
  set(CURLOPT_PREREQFUNCTION, OnConnected);
  set(CURLOPT_PREREQDATA, x);
  set(CURLOPT_XFERINFOFUNCTION, OnProgress);
  set(CURLOPT_XFERINFODATA, x);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_SOCKOPTFUNCTION, OnSocket);
  set(CURLOPT_SOCKOPTDATA, x);
  return ok;
}

// Runs the exchange; the outcome shows only in the body file and in `x`.
void Perform(const HttpTarget& target, Exchange& x, LineWatch* watch) {
  InitCurlOnce();
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!curl || !multi) return;  // no client: fails like a refused connection
  x.curl = curl.get();

  // Our own Host line replaces libcurl's (which leaves out ":443" for https);
  // "Accept:" with no value removes libcurl's Accept line.
  std::vector<std::string> lines = {HostHeader(target)};
  if (target.hasUserInfo) {
    lines.push_back("Authorization: Basic " + Base64Encode(target.user + ":" + target.password));
  }
  std::unique_ptr<curl_slist, SlistCleanup> headers(curl_slist_append(nullptr, "Accept:"));
  if (!headers) return;
  for (const std::string& line : lines) {
    // Appending to a list keeps its head; NULL means nothing was appended.
    if (!curl_slist_append(headers.get(), line.c_str())) return;
  }
  // The size of the whole request, to tell a request sent from one cut short.
  std::size_t requestSize = std::string("GET  HTTP/1.0\r\n\r\n").size() + target.target.size();
  for (const std::string& line : lines) requestSize += line.size() + 2;

  std::string connectUrl =
      target.scheme + "://" + target.host + ":" + std::to_string(target.port) + "/";
  if (!SetOptions(curl.get(), target, connectUrl, headers.get(), &x)) return;

  {
    TransferHandle transfer(multi.get(), curl.get());
    if (!transfer.Added()) return;
    x.result = CURLE_FAILED_INIT;  // until the transfer says how it ended
    SigpipeBlock block;
    RunTransfer(multi.get(), x, watch);
  }
  long sent = 0;
  if (curl_easy_getinfo(curl.get(), CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK) {
    x.requestSent = sent >= 0 && static_cast<std::size_t>(sent) >= requestSize;
  }
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &x.status);
  struct curl_header* location = nullptr;
  if (curl_easy_header(curl.get(), "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK &&
      location && location->value) {
    x.location = location->value;
  }
}

}  // namespace

UrlAuthority FindAuthority(std::string_view url) {
  UrlAuthority a;
  std::size_t sep = url.find("://");
  if (sep != std::string_view::npos) a.start = sep + 3;
  const std::size_t query = std::min(url.find('?', a.start), url.size());
  const std::size_t firstAt = url.substr(0, query).find('@', a.start);
  if (firstAt == std::string_view::npos) {
    a.end = url.find('/', a.start);
    return a;
  }
  a.end = url.find('/', firstAt + 1);
  a.userInfoEnd = url.substr(0, std::min(a.end, query)).rfind('@');
  return a;
}

bool ParseHttpUrl(const std::string& url, HttpTarget* out) {
  HttpTarget t;
  const UrlAuthority parts = FindAuthority(url);
  const std::size_t start = parts.start;
  t.scheme = "http";
  if (start > 0) t.scheme = url.substr(0, start - 3);
  if (EqualsIgnoringCase(t.scheme, "http")) {
    t.scheme = "http";
    t.port = kHttpPort;
  } else if (EqualsIgnoringCase(t.scheme, "https")) {
    t.scheme = "https";
    t.port = kHttpsPort;
  } else {
    return false;
  }

  const std::size_t slash = parts.end;
  std::string authority =
      url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  // Built by construction and append: g++ 12 at -O2 warns falsely
  // (-Wrestrict) on "/" + url.substr(...), and on assigning "/" to a string,
  // once the string's replace is inlined.
  std::string target(1, '/');
  if (slash != std::string::npos) target.append(url, slash + 1);
  t.target = std::move(target);

  if (parts.userInfoEnd != std::string::npos) {
    const std::size_t at = parts.userInfoEnd - start;
    std::string info = authority.substr(0, at);
    authority.erase(0, at + 1);
    t.hasUserInfo = true;
    std::size_t colon = info.find(':');
    t.user = info.substr(0, colon);
    if (colon != std::string::npos) t.password = info.substr(colon + 1);
  }

  // "[v6 address]" may hold colons of its own; the port follows the "]".
  std::size_t portColon = std::string::npos;
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      portColon = close + 1;
    }
  } else {
    portColon = authority.find(':');
  }
  t.host = authority.substr(0, portColon);
  if (portColon != std::string::npos && !ParsePort(authority.substr(portColon + 1), &t.port)) {
    return false;
  }
  if (t.host.empty()) return false;
  *out = t;
  return true;
}

std::optional<unsigned char> UnsendableByte(std::string_view text) {
  constexpr unsigned char kBlank = 0x20;
  constexpr unsigned char kDelete = 0x7F;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < kBlank || byte == kDelete) return byte;
  }
  return std::nullopt;
}

std::string HostHeader(const HttpTarget& target) {
  std::string line = "Host: " + target.host;
  if (target.port != kHttpPort) {
    line += ':';  // appended apart from the number: see ParseHttpUrl on -Wrestrict
    line += std::to_string(target.port);
  }
  return line;
}

std::string Base64Encode(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63], kDigits[v & 63]};
  }
  std::size_t left = bytes.size() - i;
  if (left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kDigits[v >> 18], kDigits[(v >> 12) & 63]};
    out += left == 2 ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

void FetchUrlToFile(const std::string& url, const std::string& bodyPath, const HttpOptions& options,
                    HttpOutcome* outcome) {
  CheckInterrupt();
  File body;
  try {
    body = CreateForWriting(bodyPath);
  } catch (const ServiceError& e) {
    if (e.Kind() != ErrorKind::kInOutError) throw;
    throw ServiceError(ErrorKind::kFCreateError, "Cannot create file " + bodyPath);
  }
  FetchUrl(url, body.Fd(), options, nullptr, outcome);
  body.Close();
}

void FetchUrl(const std::string& url, int bodyFd, const HttpOptions& options, LineWatch* watch,
              HttpOutcome* outcome) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.deadlineMs);
  CheckInterrupt();
  HttpTarget target;
  if (outcome) *outcome = HttpOutcome{false, "URL not understood", 0, ""};
  bool parsed = ParseHttpUrl(url, &target);
  std::optional<unsigned char> unsendable;
  if (parsed) unsendable = UnsendableByte(target.target + target.host);
  if (unsendable) {
    // It would end the request line or add a header: not sent at all, a
    // failed exchange like a refused connection. A blank goes out as it is.
    if (outcome) {
      unsigned char byte = *unsendable;
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", byte);
      outcome->error = std::string("the request was not sent: the URL holds the control byte ") +
                       hex + " in its host or target";
    }
    return;
  }
  if (parsed) {
    Exchange x;
    x.fd = bodyFd;
    x.maxBody = options.maxBodyBytes;
    x.idleLimit = std::chrono::milliseconds(options.idleLimitMs);
    x.deadline = deadline;
    x.sendBufferBytes = options.sendBufferBytes;
    Perform(target, x, watch);
    if (outcome) {
      outcome->requestSent = x.requestSent;
      outcome->httpStatus = x.status;
      outcome->location = x.location;
      if (x.result != CURLE_OK) {
        outcome->error = curl_easy_strerror(x.result);
      } else {
        outcome->error = x.requestSent ? "" : "the request did not go out";
      }
    }
    if (x.raised) std::rethrow_exception(x.raised);
    CheckInterrupt();  // before the write checks: a write that gave way to a signal failed for it
    // The CR LF that ends a first line cut short counts toward the bound too.
    const bool finished = !x.writeFailed && x.Finish();
    if (x.overBound || x.pastDeadline) {
      if (outcome) {
        outcome->error =
            x.overBound ? "reply body over " + std::to_string(options.maxBodyBytes) + " bytes"
                        : "exchange not over within " + std::to_string(options.deadlineMs) + " ms";
      }
      if (ftruncate(bodyFd, 0) != 0 || lseek(bodyFd, 0, SEEK_SET) != 0) {
        throw ServiceError(ErrorKind::kWriteError, "Stream write error");
      }
      return;
    }
    if (x.writeFailed) throw ServiceError(ErrorKind::kWriteError, "Stream write error");
    if (!finished) {
      CheckInterrupt();
      throw ServiceError(ErrorKind::kWriteError, "Stream write error");
    }
  }
}

}  // namespace rjlink
