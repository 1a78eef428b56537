// The line trace's two readers over arbitrary input: the recording parser
// (what `rjsim --replay` reads) and strace's output (what `rjsim --trace`
// reads). A recording that parses must come out of FormatRecord and parse
// again to the same records; its session, settings and decoding must not
// fail, and a trigger record names only a trigger file (a replay creates
// it). Every line is also read as strace output and fed to a tracker, whose
// records must round-trip the same way and never hold the credentials of an
// Authorization header; strace's lines on the service's end become end
// records that round-trip too. A connection that could not be made (an
// http-fail record) has a number of its own that no other record of the
// trace uses, and is an exchange of the session without request or reply; a
// settings record gives the replay a URL path that starts with "/".
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "trace.h"

using namespace rjsim;
using rjlink::fuzz::Check;

namespace {

void CheckRoundTrip(const std::vector<TraceRecord>& records) {
  std::string text = std::string(kRecordingHeader) + "\n";
  for (const TraceRecord& r : records) text += FormatRecord(r);
  std::string error;
  std::optional<std::vector<TraceRecord>> back = ParseRecording(text, &error);
  Check(back.has_value(), "a formatted recording does not parse");
  Check(*back == records, "a formatted recording parses to other records");
}

// Per connection, the request bytes recorded read as header lines: an
// Authorization line carries nothing after its scheme but the blank mark.
void CheckCredentialsBlanked(const std::vector<TraceRecord>& records) {
  std::map<int, std::string> sent;
  for (const TraceRecord& r : records) {
    if (r.flow == Flow::kHttpOut) sent[r.connection] += r.bytes;
  }
  for (const auto& [connection, bytes] : sent) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (line.empty() || line == "\r") break;  // the header's end
      std::string lower(line.substr(0, 14));
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "authorization:") {
        std::string_view value = line.substr(14);
        if (value.ends_with('\r')) value.remove_suffix(1);
        Check(value.ends_with(kBlankedCredentials), "credentials recorded");
        Check(std::count(value.begin(), value.end(), ' ') <= 2, "credentials recorded");
      }
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = rjlink::fuzz::Bytes(data, size);

  std::string error;
  std::optional<std::vector<TraceRecord>> records = ParseRecording(text, &error);
  if (!records) {
    Check(error.rfind("line ", 0) == 0 || error.rfind("not a recording", 0) == 0,
          "a refusal without its line");
  } else {
    for (const TraceRecord& r : *records)
      Check(r.flow != Flow::kTrigger || IsTriggerPath(r.bytes),
            "a trigger record names another file");
    CheckRoundTrip(*records);
    TraceDecoder decoder;
    for (const TraceRecord& r : *records) {
      for (const std::string& line : decoder.Decode(r))
        Check(line.rfind('#', 0) == 0, "a bare line");
    }
    for (const std::string& line : decoder.Finish()) Check(line.rfind('#', 0) == 0, "a bare line");
    Session session = SessionOf(*records);
    ReplaySettings settings = SettingsFor(session);
    Check(!settings.urlPath.empty() && settings.urlPath.front() == '/', "a URL path without /");
    std::size_t failedRecords = 0, failedExchanges = 0;
    for (const TraceRecord& r : *records) {
      if (r.flow == Flow::kHttpFail) {
        ++failedRecords;
        Check(r.connection >= 1 && !r.bytes.empty(), "an http-fail record without its words");
      }
    }
    std::vector<std::string> requests;
    for (const RecordedExchange& x : session.exchanges) {
      if (!x.failure.empty()) {
        ++failedExchanges;
        Check(x.request.empty() && x.reply.empty(), "a failed exchange with bytes");
      }
      requests.emplace_back(x.failure.empty() ? std::string(RequestLine(x.request))
                                              : std::string(kFailedRequest));
    }
    Check(failedExchanges <= failedRecords, "more failed exchanges than http-fail records");
    Check(failedRecords == 0 || !session.exchanges.empty(), "an http-fail record lost");
    Check(CompareSessions(session.toTerminal, session.toTerminal, requests, requests).empty(),
          "a session differs from itself");
  }

  StraceTracker tracker(3);
  std::vector<TraceRecord> traced;
  int highestConnection = 0;
  std::set<int> failedNumbers;
  for (const std::string& line : rjlink::fuzz::ReferenceLines(text)) {
    if (std::optional<TraceRecord> end = ParseStraceEnd(line)) {
      Check(!ParseStraceLine(line), "a line read both as a call and as the end");
      for (TraceRecord& r : tracker.Flush()) traced.push_back(std::move(r));
      traced.push_back(std::move(*end));
      continue;
    }
    std::optional<SyscallLine> call = ParseStraceLine(line);
    if (!call) continue;
    for (TraceRecord& r : tracker.Take(*call)) {
      Check(r.flow == Flow::kTrigger || r.flow == Flow::kHttpClose || !r.bytes.empty(),
            "a byte record without bytes");
      if (r.flow == Flow::kHttpFail) {
        Check(call->name == "connect" || call->name == "getsockopt" || call->name == "close",
              "a failed connection from another call");
        Check(r.connection > highestConnection, "a failed connection reuses a number");
      }
      if (r.flow == Flow::kHttpOut || r.flow == Flow::kHttpIn || r.flow == Flow::kHttpClose)
        Check(!failedNumbers.contains(r.connection), "bytes on a connection that failed");
      if (r.flow == Flow::kHttpFail) failedNumbers.insert(r.connection);
      highestConnection = std::max(highestConnection, r.connection);
      Check(r.flow == Flow::kTrigger || r.flow == Flow::kHttpOut || r.flow == Flow::kHttpFail ||
                r.bytes.size() <= static_cast<std::size_t>(call->result > 0 ? call->result : 0) ||
                r.flow == Flow::kLineOut,
            "more bytes recorded than the call moved");
      traced.push_back(std::move(r));
    }
  }
  for (TraceRecord& r : tracker.Flush()) traced.push_back(std::move(r));
  CheckCredentialsBlanked(traced);
  // Times come from the input as they are; a recording holds them all.
  CheckRoundTrip(traced);
  return 0;
}
