/*
 * Turns raw descriptor calls into owned files, whole writes and lines, with failures raised as
 * exceptions. Both file-opening functions go through one retry loop, and errno becomes an
 * exception just above it. Reading pulls chunks into a buffer that AtEnd and ReadLine share,
 * refilled only once its bytes are used up. When a call fails with EINTR, CheckInterrupt either
 * throws or returns, and the call is then repeated.
 */
#include "common/line_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.h"

namespace rjlink {

namespace {

constexpr std::size_t kReadChunk = 4096;

File OpenOrThrow(const std::string& path, int flags, mode_t mode = kNewFileMode) {
  int fd = OpenDescriptor(path, flags, mode);
  if (fd < 0) ThrowFileError(errno);
  return File(fd);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  // Without this test, a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) close(fd_);
}

void File::Close() {
  if (fd_ < 0) ThrowFileError(kErrFileNotOpen);
  int fd = fd_;
  // Cleared before close(), so the destructor cannot close the same number again when this throws.
  fd_ = -1;
  if (close(fd) != 0 && errno != EINTR) ThrowFileError(errno);
}

int OpenDescriptor(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EINTR) return fd;
    CheckInterrupt();
  }
}

File OpenForReading(const std::string& path, LinkRule links) {
  return OpenOrThrow(path, O_RDONLY | (links == LinkRule::kRefuse ? O_NOFOLLOW : 0));
}

File CreateForWriting(const std::string& path, FileCreation creation) {
  // O_EXCL makes an existing entry fail with EEXIST, where O_TRUNC would empty it.
  const int replace = creation == FileCreation::kReplace ? O_TRUNC : O_EXCL;
  const mode_t mode = creation == FileCreation::kNewPrivate ? kPrivateFileMode : kNewFileMode;
  return OpenOrThrow(path, O_WRONLY | O_CREAT | O_NOFOLLOW | replace, mode);
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // A signal that cuts a write short after some bytes went out makes write()
    // return the count, not EINTR: look for it before every further write.
    CheckInterrupt();
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno != EINTR) ThrowFileError(errno);
      continue;  // a write to a stalled pipe must give way to SIGINT
    }
    // The data is not empty here, so retrying a count of 0 could loop for ever.
    if (n == 0) ThrowFileError(kErrDiskFull);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

LineReader::LineReader(ReadFn read) : read_(std::move(read)) {}

LineReader::LineReader(int fd)
    : read_([fd](char* buffer, unsigned long n) -> long { return ::read(fd, buffer, n); }) {}

bool LineReader::Fill() {
  // The end is remembered: after a read of 0 bytes, read_ is not called again.
  if (eof_) return false;
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    pos_ = 0;
  }
  char chunk[kReadChunk];
  for (;;) {
    long n = read_(chunk, sizeof chunk);
    if (n < 0) {
      if (errno != EINTR) ThrowFileError(errno);
      CheckInterrupt();  // a read that waits (a FIFO) must give way to SIGINT
      continue;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

bool LineReader::AtEnd() {
  if (pos_ < buffer_.size()) return false;
  return !Fill();
}

std::string LineReader::ReadLine(std::size_t keep) {
  std::string line;
  for (;;) {
    if (pos_ >= buffer_.size() && !Fill()) return line;
    std::size_t lf = buffer_.find('\n', pos_);
    std::size_t end = lf == std::string::npos ? buffer_.size() : lf;
    // Dropped CRs do not count towards `keep`: with keep 3, "a\rbcd\n" gives "abc". The search for
    // the LF ignores `keep`, so the next call starts on the next line.
    for (std::size_t i = pos_; i < end && line.size() < keep; ++i) {
      if (buffer_[i] != '\r') line.push_back(buffer_[i]);
    }
    if (lf != std::string::npos) {
      pos_ = lf + 1;
      return line;
    }
    pos_ = buffer_.size();
  }
}

void WriteLine(int fd, std::string_view line) {
  // Joined first so that the text and its LF go to write() together.
  std::string out(line);
  out.push_back('\n');
  WriteAll(fd, out);
}

}  // namespace rjlink
