// HandleChangeReply over arbitrary reply bodies: never an error, never a
// frame; changeNotice becomes 1 exactly when a reply of more than 30 bytes
// holds a line that is "tabsync" (the line after one is skipped unread).
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fuzz_support.h"
#include "server/reply_handlers.h"

using namespace rjlink;
using rjlink::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::Bytes(data, size);
  fuzz::ReplyBench bench(body);
  try {
    HandleChangeReply(bench.service);
  } catch (const ServiceError&) {
    fuzz::Fail("a change reply ended the service");
  }

  std::size_t syncs = 0;
  if (size >= kMinReplySize) {
    const std::vector<std::string> lines = fuzz::ReferenceLines(body);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == "tabsync") {
        ++syncs;
        ++i;  // the next line is not looked at
      }
    }
  }
  Check(bench.port->written.empty(), "a change reply sent a frame");
  Check(bench.service.state.changeNotice == (syncs > 0 ? 1 : 0), "changeNotice unlike the reply");
  Check(bench.env.logLines == syncs, "not one log line per \"tabsync\"");
  return 0;
}
