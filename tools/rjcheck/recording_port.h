// The terminal's side of the line as rjcheck gives it to the service's reply
// handlers: a line device that keeps every byte written, and an Env that
// keeps the console log instead of printing it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "terminal/frames.h"
#include "terminal/line_device.h"

namespace rjcheck {

// Every byte written is kept in `wire`; nothing ever arrives, no time passes
// and the output never waits.
class RecordingLine : public rjlink::LineDevice {
 public:
  long long NowMs() override { return 0; }
  rjlink::LineReadiness Wait(int, bool forOutput) override { return {false, forOutput}; }
  std::string Read() override { return {}; }
  bool TryWrite(std::uint8_t byte) override {
    wire.push_back(static_cast<char>(byte));
    return true;
  }
  int OutputPending() override { return 0; }
  void Drain() override {}
  int Descriptor() override { return -1; }

  std::string wire;
};

// Passes everything on to the wrapped Env except the console log, which it
// keeps in `log`.
class CapturingEnv : public rjlink::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  void WriteOut(std::string_view piece) override { log.append(piece); }
  std::string log;
};

// The frames in the bytes a RecordingLine kept, decoded back in order (the
// terminal's reading of the line); bytes that form no frame are skipped.
std::vector<rjlink::FrameBuffer> RecordedFrames(std::string_view wire);

}  // namespace rjcheck
