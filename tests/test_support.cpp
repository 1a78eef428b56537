#include "test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/errors.h"

namespace rjlink::testing {

TempDir::TempDir() {
  char tmpl[] = "/tmp/rjlink-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  previous_ = std::filesystem::current_path();
  std::filesystem::current_path(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<FrameBuffer> FakePort::SentFrames() const {
  std::vector<FrameBuffer> frames;
  const std::string preamble = "\xF0\xF0\xA5";
  std::size_t pos = 0;
  while ((pos = written.find(preamble, pos)) != std::string::npos &&
         pos + 3 + 16 <= written.size()) {
    FrameBuffer f;
    for (int i = 0; i < 16; ++i)
      f.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(written[pos + 3 + i]);
    frames.push_back(f);
    pos += 3 + 16;
  }
  return frames;
}

void FakePort::MaybeFail(Op op) {
  if (fail_armed_ && fail_op_ == op) {
    fail_armed_ = false;
    ThrowSerialError(fail_code_);
  }
}

bool FakePort::WaitWritable(int) {
  MaybeFail(Op::kWaitWritable);
  return writable;
}

bool FakePort::WaitReadable(int) {
  MaybeFail(Op::kWaitReadable);
  ++readinessWaits;
  if (onWaitReadable) onWaitReadable();
  return !input.empty();
}

std::string FakePort::ReadAvailable(int) {
  MaybeFail(Op::kReadAvailable);
  if (input.empty()) ThrowSerialError(kSerialTimeout);
  std::string chunk = input.front();
  input.pop_front();
  return chunk;
}

void FakePort::WriteByte(std::uint8_t byte) {
  MaybeFail(Op::kWriteByte);
  written.push_back(static_cast<char>(byte));
}

void FakePort::DrainOutput() {
  MaybeFail(Op::kDrain);
  ++drains;
}

void FakePort::DiscardBuffers() {
  MaybeFail(Op::kDiscard);
  ++discards;
  input.clear();
}

bool FakeEnv::PathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

bool FakeEnv::RemoveFile(const std::string& path) {
  for (const auto& p : undeletable)
    if (p == path) return false;
  return unlink(path.c_str()) == 0;
}

bool FakeEnv::RenameFile(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

void FakeEnv::WriteOut(std::string_view piece) {
  if (fail_write_code_ != 0) {
    int code = fail_write_code_;
    fail_write_code_ = 0;
    ThrowFileError(code);
  }
  out.append(piece);
}

void FakeEnv::HttpGet(const std::string& url, const std::string& bodyPath) {
  urls.push_back(url);
  std::string body;
  if (!replies.empty()) {
    body = replies.front();
    replies.pop_front();
  }
  WriteFile(bodyPath, body);
}

FrameBuffer MakeFrame(std::initializer_list<int> bytes) {
  FrameBuffer f;
  std::size_t i = 0;
  for (int b : bytes) f.bytes[i++] = static_cast<std::uint8_t>(b);
  return f;
}

std::string TerminalFrame(const FrameBuffer& frame) {
  std::string s(1, kFrameMarker);
  for (auto b : frame.bytes) s.push_back(static_cast<char>(b));
  return s;
}

}  // namespace rjlink::testing
