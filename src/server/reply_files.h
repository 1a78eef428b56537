// The reply files of one exchange: "get.tmp" and "get.txt" in the working
// directory, alive only within the pass that made the request.
#pragma once

#include <cstdint>
#include <string>

#include "instance/service_state.h"

namespace rjlink {

constexpr char kReplyTmp[] = "get.tmp";
constexpr char kReplyTxt[] = "get.txt";
constexpr std::uint32_t kMinReplySize = 31;  // 30 bytes or less count as no reply

// Deletes "get.txt", then "get.tmp"; failures ignored.
void DeleteReplyFiles(Env& env);
// One GET of `url` with the body in "get.tmp", created new (mode 0600, never
// through a link, never over a file left there) in every case; the exchange watches the line
// through `watch` (may be null). A body of more than kMaxReplyBytes (server/http_client.h) is
// a failed exchange: the real client ends it at the bound and empties the file, and whatever
// Env made the exchange, "get.tmp" is emptied here when it holds more. So "get.tmp", and
// "get.txt" made of it by PromoteReply, and CopyReply's copy, never hold more than the bound.
// Throws EFCreateError "Cannot create file get.tmp" when the file
// cannot be created, and what Env::HttpGet throws.
void FetchReply(Env& env, const std::string& url, LineWatch* watch);
// Renames "get.tmp" to "get.txt"; a failure is ignored.
void PromoteReply(Env& env);
// Copies "get.txt" (never read through a link) to a new "get.tmp" (whatever
// is at that name removed first, then created as FetchReply creates it) when it holds more than 30
// bytes (else leaves "get.tmp" empty) and returns the size of "get.txt". File errors throw
// EInOutError (a missing "get.txt" or a link at either name included).
std::uint32_t CopyReply(Env& env);
// DeleteReplyFiles, pendingRequest := 0, then drains the port.
void FinishExchange(Service& service);

// Held over the part of a pass that makes and handles requests: when an
// error leaves that part (the service then ends), the destructor deletes the
// reply files, so nothing the server sent stays on disk. On the normal way
// out it does nothing. `env` must outlive it.
class ReplyFilesOnError {
 public:
  explicit ReplyFilesOnError(Env& env);
  ~ReplyFilesOnError();
  ReplyFilesOnError(const ReplyFilesOnError&) = delete;
  ReplyFilesOnError& operator=(const ReplyFilesOnError&) = delete;

 private:
  Env& env_;
  int exceptionsAtStart_;
};

}  // namespace rjlink
