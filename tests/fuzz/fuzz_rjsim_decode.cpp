// The simulator's decoding over arbitrary input, the bytes taken two ways:
// as a line stream to the terminal fed to WireReader in pieces, and as lines
// of a script for ParseCommand. Every frame WireReader yields must be the
// sixteen bytes after an F0 F0 A5 of the stream, the frames must not depend
// on how the stream was cut, and decoding, describing and storing each frame
// must not fail.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame_decode.h"
#include "fuzz_support.h"
#include "script.h"

using namespace rjsim;
using rjlink::FrameBuffer;
using rjlink::fuzz::Check;

namespace {

// The frames of the whole stream, read from left to right.
std::vector<FrameBuffer> WholeStreamFrames(std::string_view stream) {
  const std::string_view preamble(reinterpret_cast<const char*>(rjlink::kPreamble),
                                  sizeof rjlink::kPreamble);
  std::vector<FrameBuffer> frames;
  for (std::size_t at = 0; (at = stream.find(preamble, at)) != std::string_view::npos;) {
    if (stream.size() - at < preamble.size() + 16) break;
    FrameBuffer frame;
    for (std::size_t i = 0; i < 16; ++i)
      frame.bytes[i] = static_cast<std::uint8_t>(stream[at + preamble.size() + i]);
    frames.push_back(frame);
    at += preamble.size() + 16;
  }
  return frames;
}

}  // namespace

// Input: one byte that sets the piece size (low 6 bits + 1), then the bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = (data[0] & 0x3F) + 1u;
  const std::string_view stream = rjlink::fuzz::Bytes(data + 1, size - 1);

  WireReader reader;
  TableStore store;
  std::optional<FrameBuffer> lastEvent;
  std::vector<FrameBuffer> frames;
  std::size_t stray = 0;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    reader.Feed(stream.substr(at, piece));
    while (std::optional<FrameBuffer> frame = reader.Next()) {
      frames.push_back(*frame);
      Check(!DescribeIncoming(*frame, lastEvent).empty(), "an empty frame description");
      Check(!HexBytes(*frame).empty() && !DescribeOutgoing(*frame).empty(), "an empty listing");
      store.Apply(*frame);
      if (ClassifyIncoming(*frame) == Incoming::kEventAck) lastEvent = *frame;
    }
    stray += reader.TakeStrayCount();
  }
  const std::vector<FrameBuffer> expected = WholeStreamFrames(stream);
  Check(frames.size() == expected.size(), "frame count depends on how the stream was cut");
  for (std::size_t i = 0; i < frames.size(); ++i)
    Check(frames[i].bytes == expected[i].bytes, "a frame that is not the bytes after F0 F0 A5");
  Check(stray + frames.size() * 19 <= stream.size(), "more bytes counted than fed");
  for (const std::string& line : store.ReplyLines()) Check(!line.empty(), "an empty store line");
  Check(!store.Format().empty(), "an empty store listing");

  for (const std::string& line : rjlink::fuzz::ReferenceLines(stream)) {
    std::string error;
    std::optional<Command> command = ParseCommand(line, &error);
    if (!command) {
      Check(!error.empty(), "a script line refused without a reason");
      continue;
    }
    using Kind = Command::Kind;
    if (command->kind == Kind::kEvent || command->kind == Kind::kTables ||
        command->kind == Kind::kChip || command->kind == Kind::kSend) {
      std::string wire = TerminalWire(command->frame);
      Check(wire.size() == 17 && wire[0] == 'Z', "a terminal frame that is not 'Z' and 16 bytes");
      Check(!DescribeOutgoing(command->frame).empty(), "an empty description");
    }
  }
  return 0;
}
