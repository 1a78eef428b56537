// The three requests to the server script "qzsync.php".
#pragma once

#include <cstdint>
#include <string>

#include "instance/service_state.h"

namespace rjlink {

// The value of `prikaz`, also the value of ServiceState::pendingRequest.
enum class RequestKind : std::uint8_t { kTablesQuery = 1, kEventPost = 2, kChangePoll = 4 };

// serverUrl + "qzsync.php" + "?prikaz=<n>" [+ the EventPost parameters from
// bytes 2-12 of `frame`] [+ "&httphost=<httpHost>" unless empty or exactly
// "localhost"] [+ "&firma=<companyId>" unless 0]. Nothing is encoded. Pure.
std::string BuildRequestUrl(RequestKind kind, const Settings& settings, const FrameBuffer& frame);

// Each: DeleteReplyFiles, build the URL, FetchReply, then replyInHand :=
// true. When a reply file cannot be deleted, nothing is requested and
// replyInHand stays false (a failed exchange). The pass sets pendingRequest
// and the other state around them.
void TablesQuery(Service& service);
void EventPost(Service& service);
void ChangePoll(Service& service);

}  // namespace rjlink
