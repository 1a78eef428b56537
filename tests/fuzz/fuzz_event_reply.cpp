// HandleEventReply over arbitrary reply bodies: never an error. Checked
// against a plain reading of the reply rule: for a reply of more than 30 bytes
// a "---OK---" or "---Err--" line takes the next line as its text, OK anywhere
// makes the EventAck go out, and its bytes 2-16 are the folded text of the
// last header when the terminal asked for one, else 0 and the report's bytes.
// Which of the two is asked for follows the body's length (odd: text).
#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"
#include "fuzz_support.h"
#include "server/reply_handlers.h"
#include "terminal/encodings.h"

using namespace rjlink;
using rjlink::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::Bytes(data, size);
  fuzz::ReplyBench bench(body);
  FrameBuffer report;
  for (int i = 1; i <= 16; ++i) report[i] = static_cast<std::uint8_t>(i * 17);
  report[1] = kEventReport;
  bench.service.frame = report;
  bench.service.state.wantText = size % 2;
  try {
    HandleEventReply(bench.service);
  } catch (const ServiceError&) {
    fuzz::Fail("an event reply ended the service");
  }

  bool ok = false;
  std::string text;
  if (size >= kMinReplySize) {
    const std::vector<std::string> lines = fuzz::ReferenceLines(body);
    for (std::size_t i = 0; i < lines.size();) {
      const std::string& line = lines[i++];
      const bool okLine = line.compare(0, 8, "---OK---") == 0;
      if (okLine || line.compare(0, 8, "---Err--") == 0) {
        ok = ok || okLine;
        text = fuzz::LineAt(lines, i++);
      }
    }
  }

  const std::vector<FrameBuffer> frames = bench.port->Frames();
  Check(frames.size() == (ok ? 1u : 0u), "EventAck sent unlike the reply says");
  Check(bench.service.frame[1] == kEventAck, "byte 1 not set to 6");
  if (!ok || bench.service.state.wantText != 1)
    Check(bench.service.frame[2] == 0, "byte 2 not set to 0");
  if (!ok) return 0;
  FrameBuffer expected = report;
  expected[1] = kEventAck;
  expected[2] = 0;
  if (bench.service.state.wantText == 1) FoldDisplayText(text, expected);
  Check(frames[0].bytes == expected.bytes, "EventAck bytes differ");
  return 0;
}
