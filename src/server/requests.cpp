#include "server/requests.h"

#include "server/reply_files.h"
#include "terminal/encodings.h"

namespace rjlink {

namespace {

constexpr char kScriptName[] = "qzsync.php";
constexpr char kLocalHostName[] = "localhost";  // the web server's own name: not sent

std::string Num(int value) { return std::to_string(value); }

// The five EventPost parameters from bytes 2-12 of the EventReport.
std::string EventParameters(const FrameBuffer& frame) {
  return "&indexza=" + Num(frame.Word(2)) + "&kod=" + Num(frame[4]) + "&typpr=" + Num(frame[5]) +
         "&misto=" + Num(frame[6]) + "&datum=" + Num(frame[12] + kYearBase) + "-" + Num(frame[11]) +
         "-" + Num(frame[10]) + "%20" + Num(frame[7]) + ":" + Num(frame[8]) + ":" + Num(frame[9]);
}

// A reply file that cannot be deleted is no one's reply: the exchange fails
// without a request (the server is not asked what could not be read).
void Request(Service& service, RequestKind kind) {
  service.state.replyInHand = false;
  if (!DeleteReplyFiles(*service.env)) return;
  FetchReply(*service.env, BuildRequestUrl(kind, service.settings, service.frame),
             service.port.get());
  service.state.replyInHand = true;
}

}  // namespace

std::string BuildRequestUrl(RequestKind kind, const Settings& settings, const FrameBuffer& frame) {
  std::string url = settings.serverUrl + kScriptName + "?prikaz=" + Num(static_cast<int>(kind));
  if (kind == RequestKind::kEventPost) url += EventParameters(frame);
  if (!settings.httpHost.empty() && settings.httpHost != kLocalHostName) {
    url += "&httphost=" + settings.httpHost;
  }
  if (settings.companyId > 0) url += "&firma=" + Num(settings.companyId);
  return url;
}

void TablesQuery(Service& service) { Request(service, RequestKind::kTablesQuery); }

void EventPost(Service& service) { Request(service, RequestKind::kEventPost); }

void ChangePoll(Service& service) { Request(service, RequestKind::kChangePoll); }

}  // namespace rjlink
