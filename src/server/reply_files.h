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
// One GET of `url` with the body in "get.tmp", created (never through a
// link) in every case; the exchange watches the line through `watch` (may be
// null). Throws EFCreateError "Cannot create file get.tmp" when the file
// cannot be created, and what Env::HttpGet throws.
void FetchReply(Env& env, const std::string& url, LineWatch* watch);
// Renames "get.tmp" to "get.txt"; a failure is ignored.
void PromoteReply(Env& env);
// Copies "get.txt" to a new "get.tmp" when it holds more than 30 bytes (else
// leaves "get.tmp" empty) and returns the size of "get.txt". File errors throw
// EInOutError (a missing "get.txt" included).
std::uint32_t CopyReply(Env& env);
// DeleteReplyFiles, pendingRequest := 0, then drains the port.
void FinishExchange(Service& service);

}  // namespace rjlink
