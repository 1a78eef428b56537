// Shared pieces of the libFuzzer targets: a reference reading of text lines,
// a private working directory, and minimal Env and TerminalPort stand-ins.
// Self-contained on purpose: the unit tests' fakes serve other ends and may
// change under them.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.h"
#include "instance/service_state.h"
#include "server/reply_files.h"
#include "terminal/frames.h"
#include "terminal/terminal_port.h"

namespace rjlink::fuzz {

// A finding: prints what broke and aborts, so that libFuzzer saves the input.
[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

inline void Check(bool condition, const char* what) {
  if (!condition) Fail(what);
}

inline std::string_view Bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text-file line rule, written plainly from its statement: LF ends a
// line, every CR is dropped, a last line without LF is a line, a final LF
// adds no empty line.
inline std::vector<std::string> ReferenceLines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      lines.push_back(line);
      line.clear();
    } else if (bytes[i] != '\r') {
      line.push_back(bytes[i]);
    }
  }
  if (!bytes.empty() && bytes.back() != '\n') lines.push_back(line);
  return lines;
}

// Line `n` (from 0) of `lines`, or the empty line beyond the end.
inline std::string LineAt(const std::vector<std::string>& lines, std::size_t n) {
  return n < lines.size() ? lines[n] : std::string();
}

// Moves the process into a fresh directory under $TMPDIR (or /tmp), once.
// The files the service reads and writes ("terminal.cfg", "get.txt",
// "get.tmp") live there. It is left behind for a look after a finding;
// scripts/fuzz points TMPDIR at a scratch directory that it removes.
inline void EnterScratchDir() {
  static bool entered = false;
  if (entered) return;
  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base && *base ? base : "/tmp") + "/rjlink-fuzz-XXXXXX";
  if (!mkdtemp(path.data()) || chdir(path.c_str()) != 0) Fail("cannot make a scratch directory");
  entered = true;
}

// Writes `content` to `path` whole, or fails the run (not a finding of the
// service: the harness itself could not set up).
inline void WriteWhole(const char* path, std::string_view content) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f) Fail("harness: cannot create an input file");
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f) != content.size())
    Fail("harness: cannot write an input file");
  if (std::fclose(f) != 0) Fail("harness: cannot close an input file");
}

// An Env for the pure steps: a fixed clock, real file tests and files in the
// working directory, and a console log that is counted, not kept. An HTTP
// request is a finding: no step under fuzzing makes one.
class QuietEnv : public Env {
 public:
  LocalTime Now() override { return {2024, 3, 10, 7, 5, 9, 7}; }
  ClockReading ReadClock() override { return {}; }
  bool PathExists(const std::string& path) override {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }
  bool RemoveFile(const std::string& path) override { return unlink(path.c_str()) == 0; }
  bool RenameFile(const std::string& from, const std::string& to) override {
    return std::rename(from.c_str(), to.c_str()) == 0;
  }
  void WriteOut(std::string_view piece) override {
    logBytes += piece.size();
    for (char c : piece) logLines += c == '\n';
  }
  File OpenFile(const std::string& path, LinkRule links) override {
    return OpenForReading(path, links);
  }
  File CreateFile(const std::string& path, FileCreation creation) override {
    return CreateForWriting(path, creation);
  }
  void HttpGet(const std::string&, File&, LineWatch*) override { Fail("unexpected HTTP request"); }

  std::size_t logBytes = 0;
  std::size_t logLines = 0;
};

// A line that records what is written and never has input, and on which
// no time passes. Reading is a finding: the reply handlers only send.
class RecordingLine : public LineDevice {
 public:
  long long NowMs() override { return 0; }
  LineReadiness Wait(int, bool forOutput) override { return {false, forOutput}; }
  std::string Read() override { Fail("unexpected read from the terminal"); }
  bool TryWrite(std::uint8_t byte) override {
    written.push_back(static_cast<char>(byte));
    return true;
  }
  int OutputPending() override { return 0; }
  void Drain() override {}
  int Descriptor() override { return -1; }

  // The frames written: each must be F0 F0 A5 and sixteen bytes.
  std::vector<FrameBuffer> Frames() const {
    constexpr std::size_t kWireFrame = sizeof kPreamble + 16;
    Check(written.size() % kWireFrame == 0, "a frame to the terminal was cut short");
    std::vector<FrameBuffer> frames;
    for (std::size_t at = 0; at < written.size(); at += kWireFrame) {
      for (std::size_t i = 0; i < sizeof kPreamble; ++i)
        Check(static_cast<std::uint8_t>(written[at + i]) == kPreamble[i],
              "a frame to the terminal without F0 F0 A5");
      FrameBuffer frame;
      for (std::size_t i = 0; i < 16; ++i)
        frame.bytes[i] = static_cast<std::uint8_t>(written[at + sizeof kPreamble + i]);
      frames.push_back(frame);
    }
    return frames;
  }

  std::string written;
};

// A service whose port records frames, with the reply body `body` in
// "get.txt" as the pass leaves it before a handler runs.
struct ReplyBench {
  explicit ReplyBench(std::string_view body) {
    EnterScratchDir();
    WriteWhole(kReplyTxt, body);
    auto recording = std::make_unique<RecordingLine>();
    port = recording.get();
    service.env = &env;
    service.port = std::make_unique<TerminalPort>(std::move(recording));
    service.state.replyInHand = true;
  }

  QuietEnv env;
  Service service;
  RecordingLine* port = nullptr;
};

}  // namespace rjlink::fuzz
