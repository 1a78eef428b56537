/*
 * Sends two frames through a TerminalPort onto a RecordingLine and expects RecordedFrames to give
 * them back unchanged and in order, then checks that CapturingEnv keeps console output.
 */
#include "recording_port.h"

#include <gtest/gtest.h>

#include <memory>

#include "terminal/terminal_port.h"
#include "test_support.h"

namespace rjcheck {
namespace {

TEST(RjcheckRecordingPortTest, KeepsWhatTheServiceSendsAndTheLogItWrites) {
  auto line = std::make_unique<RecordingLine>();
  // Taken before the unique_ptr is moved into the port, which leaves `line` null; the test reads
  // the bytes through it.
  RecordingLine* wire = line.get();
  rjlink::TerminalPort port(std::move(line));
  rjlink::FrameBuffer first;
  first[1] = rjlink::kTablesBegin;
  rjlink::FrameBuffer second;
  second[1] = rjlink::kTablesEnd;
  second[16] = 0x7E;
  rjlink::SendFrame(port, first);
  rjlink::SendFrame(port, second);
  std::vector<rjlink::FrameBuffer> frames = RecordedFrames(wire->wire);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].bytes, first.bytes);
  EXPECT_EQ(frames[1].bytes, second.bytes);

  rjlink::testing::FakeEnv env;
  CapturingEnv capture(&env);
  capture.WriteOut("Prenos subjektu do RJ, index=1\n");
  EXPECT_EQ(capture.log, "Prenos subjektu do RJ, index=1\n");
}

}  // namespace
}  // namespace rjcheck
