// The HTTP exchange of one request: an HTTP/1.0 GET whose reply body is
// streamed into a file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/line_watch.h"

namespace rjlink {

// The most a reply body may hold: 16 MiB. The largest real reply is the
// table of a big site: 30,000 employees make about 30,000 lines of a few dozen
// bytes, some 2 MB with the permission lines; 16 MiB is eight times that.
// The body is streamed to disk, never held in memory, so the bound is what
// the reply files may take on disk: "get.tmp" and "get.txt" together at most
// twice this. A body that would pass it is no reply at all (see FetchUrl).
constexpr std::size_t kMaxReplyBytes = std::size_t{16} * 1024 * 1024;

// The longest wait for data: five minutes without a byte from the server end
// the exchange with what has arrived.
constexpr long kIdleLimitMs = 5L * 60 * 1000;

// The most one exchange may take as a whole, from the start of the request
// (name lookup and connecting included) to the end of the body: six minutes.
// The silence limit alone lets a server (or anyone on the path of a plain
// http site) that sends a byte now and then hold the service for ever, and
// while it is held no event is relayed. Six minutes lies above the silence
// limit, so a server that goes silent still ends as that limit says (with the
// body so far), and is enough for a reply at the body's bound on a slow link:
// 16 MiB in six minutes is about 47 KB/s (some 370 kbit/s); the largest real
// reply, about 2 MB, needs some 6 KB/s. An exchange that passes it is a failed
// one with nothing arrived, as a body past the bound is (see FetchUrl).
constexpr long kExchangeDeadlineMs = 6L * 60 * 1000;
static_assert(kExchangeDeadlineMs > kIdleLimitMs, "a silent server ends by the silence limit");

struct HttpOptions {
  // The bound on the body written to the file: kMaxReplyBytes in the product.
  std::size_t maxBodyBytes = kMaxReplyBytes;
  // A wait for data longer than this ends the exchange with what has arrived.
  // kIdleLimitMs in the product; tests shorten it.
  long idleLimitMs = kIdleLimitMs;
  // The whole exchange ends, failed, when it has run this long (measured on
  // the steady clock from the call). kExchangeDeadlineMs in the product;
  // tests shorten it.
  long deadlineMs = kExchangeDeadlineMs;
  // Socket send buffer in bytes; 0 leaves the system's own (the product).
  // Tests make it small so that a long request cannot be buffered whole.
  int sendBufferBytes = 0;
};

// One GET of `url` (http or https). The body is written to `bodyFd`, an empty
// file open for writing, as it arrives. A failed exchange is not an error: the
// file then holds what arrived (nothing, or CR LF when the connection ended
// before the first reply line). A body of more than options.maxBodyBytes ends
// the exchange as soon as its next piece would pass the bound (the file never
// holds more than the bound), and it counts as a failed exchange with nothing
// arrived: the file is emptied (truncated to 0 bytes, offset 0) and nothing
// is logged. An exchange still running options.deadlineMs after the call
// (name lookup, connecting, a reply that trickles in) ends there the same
// way: failed, the file emptied, so that a partial "---OK---" or a partial
// table is never acted on. Throws EWriteError "Stream write error" when a write stops short
// (or the file cannot be emptied), EControlC/EQuit when a signal arrives
// during the exchange.
//
// The exchange waits on libcurl's sockets and, when `watch` is not null, on
// the terminal's line beside them, so that the line is read as it arrives
// (LineWatch); an error reading it (ESynaSerError) ends the exchange and is
// passed on.
//
// A URL whose host or target holds a control byte or DEL (UnsendableByte)
// is not sent: the exchange fails like a refused connection.
//
// On the wire: "GET <target> HTTP/1.0", "Host: <host>[:<port> unless 80]",
// "Authorization: Basic ..." only when the URL carries user information, and
// the empty line; nothing else. No proxy, no redirection, the body kept
// whatever the status. The wait for data is limited by options.idleLimitMs,
// counted from the moment the connection stands; name lookup and connecting
// have no limit of their own but count toward options.deadlineMs. SIGPIPE
// raised while the request is being sent is swallowed, so a server that hangs
// up early is just a failed exchange.
// What became of an exchange, for a caller that must tell a server that
// cannot be reached from one that answered badly. The service itself never
// asks: to it both are a short reply.
struct HttpOutcome {
  bool requestSent = false;  // the connection stood and every request byte went out
  std::string error;         // libcurl's description of a failure; empty when none
  long httpStatus = 0;       // the reply's status code; 0 when it had no status line
  std::string location;      // the reply's Location header (never followed); empty when none
};

void FetchUrl(const std::string& url, int bodyFd, const HttpOptions& options, LineWatch* watch,
              HttpOutcome* outcome = nullptr);

// FetchUrl into the file `bodyPath`, created (emptied) in every case, never
// through a symbolic link, and closed at the end; no line is watched. Throws
// EFCreateError "Cannot create file <bodyPath>" when the file cannot be
// created, and what FetchUrl throws.
void FetchUrlToFile(const std::string& url, const std::string& bodyPath, const HttpOptions& options,
                    HttpOutcome* outcome = nullptr);

// A request URL taken apart the way the exchange uses it.
struct HttpTarget {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // as written in the URL, without user information and port
  int port = 80;       // 80 when none is given, 443 for https
  std::string target;  // "/" and everything after the first "/" following the host, as is
  bool hasUserInfo = false;
  std::string user;
  std::string password;  // empty when the user information has no ":"
};

// Where the authority of `url` lies (the user information, host and port).
// It starts after "://" (at 0 without one). Without an "@" before the query
// (the first "?") it ends at the first "/". With one, the user information
// may itself hold "/" and "@" (a password such as "Kx7/pQ2"): the authority
// ends at the first "/" after the first "@", and the user information at the
// last "@" before that "/". So "http://u:Kx7/pQ2@host/x" is the user "u",
// the password "Kx7/pQ2" and the host "host", and "http://u:p@host/x@y" keeps
// "/x@y" as its target. An "@" in the path of a URL without user
// information reads as one (the path must write it "%40"), and a "?" cannot
// be part of a password. The one rule for the exchange and for whatever
// shows or hides a URL's user information. Pure.
struct UrlAuthority {
  std::size_t start = 0;                        // the first byte of the authority
  std::size_t userInfoEnd = std::string::npos;  // the "@" ending the user information, or npos
  std::size_t end = std::string::npos;          // the "/" beginning the target, or npos
};
UrlAuthority FindAuthority(std::string_view url);

// Splits `url`: the scheme before "://" ("http" when there is none), the
// authority and the user information as FindAuthority says, an optional
// ":port". Returns false for a scheme other than http or https, an empty host
// or a port that is not a number from 1 to 65535. Pure.
bool ParseHttpUrl(const std::string& url, HttpTarget* out);

// The first control byte (below 0x20) or DEL of `text`, or nullopt. FetchUrl
// sends no request whose host or target holds one (it would end the request
// line or add a header): the exchange fails as a refused connection does.
// A blank is no such byte: it goes out as it is. Pure.
std::optional<unsigned char> UnsendableByte(std::string_view text);

// "Host: <host>", with ":<port>" when the port is not 80. Pure.
std::string HostHeader(const HttpTarget& target);

// Standard Base64 (RFC 4648, "=" padding). Pure.
std::string Base64Encode(const std::string& bytes);

}  // namespace rjlink
