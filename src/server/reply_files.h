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

// Deletes "get.txt", then "get.tmp", each when it exists. True when neither
// is left; false when one could not be deleted (it is still there, whatever
// the reason: another user's file in a sticky directory, an immutable file, a
// mount over it). No error is raised: the caller treats the exchange as failed
// (see ServiceState::replyInHand), since what is left there is not its reply.
bool DeleteReplyFiles(Env& env);
// One GET of `url` with the body in "get.tmp", created new (mode 0600, never
// through a link, never over a file left there) in every case; the exchange watches the line
// through `watch` (may be null). A body of more than kMaxReplyBytes (server/http_client.h) is
// a failed exchange: the real client ends it at the bound and empties the file, and whatever
// Env made the exchange, "get.tmp" is emptied here when it holds more. So "get.tmp", and
// "get.txt" made of it by PromoteReply, and CopyReply's copy, never hold more than the bound.
// Throws EFCreateError "Cannot create file get.tmp" when the file
// cannot be created, and what Env::HttpGet throws.
void FetchReply(Env& env, const std::string& url, LineWatch* watch);
// Renames "get.tmp" to "get.txt"; false when that failed (no error raised:
// the caller treats the exchange as failed).
bool PromoteReply(Env& env);
// When `replyInHand` is false (this exchange's body is not in "get.txt":
// ServiceState::replyInHand) returns 0 and touches no file, so a file left by
// someone else is never read. Otherwise copies "get.txt" (never read through
// a link) to a new "get.tmp" (whatever is at that name removed first, then
// created as FetchReply creates it) when it holds more than 30 bytes (else
// leaves "get.tmp" empty) and returns the size of "get.txt"; a "get.tmp" that
// cannot be removed also gives 0, with nothing copied. File errors throw
// EInOutError (a missing "get.txt" or a link at either name included).
std::uint32_t CopyReply(Env& env, bool replyInHand);
// DeleteReplyFiles (its result is not needed: the next request looks
// again), replyInHand := false, pendingRequest := 0, then drains the port.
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
