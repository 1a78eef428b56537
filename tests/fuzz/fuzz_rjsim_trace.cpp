// The line trace's two readers over arbitrary input: the recording parser
// (what `rjsim --replay` reads) and strace's output (what `rjsim --trace`
// reads). A recording that parses must come out of FormatRecord and parse
// again to the same records; its session, settings and decoding must not
// fail. Every line is also read as strace output and fed to a tracker, whose
// records must round-trip the same way.
#include <cstdint>
#include <optional>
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = rjlink::fuzz::Bytes(data, size);

  std::string error;
  std::optional<std::vector<TraceRecord>> records = ParseRecording(text, &error);
  if (!records) {
    Check(error.rfind("line ", 0) == 0 || error.rfind("not a recording", 0) == 0,
          "a refusal without its line");
  } else {
    // Trigger paths are single words by construction of the parser.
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
    std::vector<std::string> requests;
    for (const RecordedExchange& x : session.exchanges)
      requests.emplace_back(RequestLine(x.request));
    Check(CompareSessions(session.toTerminal, session.toTerminal, requests, requests).empty(),
          "a session differs from itself");
  }

  StraceTracker tracker(3);
  std::vector<TraceRecord> traced;
  for (const std::string& line : rjlink::fuzz::ReferenceLines(text)) {
    std::optional<SyscallLine> call = ParseStraceLine(line);
    if (!call) continue;
    for (TraceRecord& r : tracker.Take(*call)) {
      Check(r.flow == Flow::kTrigger || r.flow == Flow::kHttpClose || !r.bytes.empty(),
            "a byte record without bytes");
      Check(r.flow == Flow::kTrigger ||
                r.bytes.size() <= static_cast<std::size_t>(call->result > 0 ? call->result : 0) ||
                r.flow == Flow::kLineOut,
            "more bytes recorded than the call moved");
      traced.push_back(std::move(r));
    }
  }
  for (TraceRecord& r : tracker.Flush()) traced.push_back(std::move(r));
  // Times come from the input as they are; a recording holds them all.
  CheckRoundTrip(traced);
  return 0;
}
