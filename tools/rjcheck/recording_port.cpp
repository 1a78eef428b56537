/*
 * Feeds all the recorded bytes to one WireReader and collects frames until Next has none left to
 * give.
 */
#include "recording_port.h"

#include "frame_decode.h"

namespace rjcheck {

std::vector<rjlink::FrameBuffer> RecordedFrames(std::string_view wire) {
  rjtools::WireReader reader;
  reader.Feed(wire);
  std::vector<rjlink::FrameBuffer> frames;
  while (std::optional<rjlink::FrameBuffer> frame = reader.Next()) frames.push_back(*frame);
  return frames;
}

}  // namespace rjcheck
