// Text files as the service reads and writes them, and the small file layer
// under them. Every failure is an EInOutError with the system's error number.
// A call cut short by SIGINT or SIGQUIT (EINTR) throws EControlC or EQuit;
// an EINTR from any other signal is retried.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace rjlink {

// The mode of every file the service creates, reduced by the process's umask.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kPrivateFileMode = 0600;

// An open file descriptor that is closed when the object dies. Close() reports
// a failed close; the destructor ignores it.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  int Fd() const { return fd_; }
  // Throws EInOutError when close() fails.
  void Close();

 private:
  int fd_ = -1;
};

// How a file is created: kReplace empties a file that is there, kNew fails
// (EEXIST) when anything is; kNewPrivate is kNew with mode 0600, for files
// that hold what the server sent (no other user reads them, whatever the
// umask).
enum class FileCreation { kReplace, kNew, kNewPrivate };
// Whether a file is opened through a symbolic link at its path: kFollow for a
// file an administrator may link (the settings file), kRefuse (ELOOP) for the
// files the service makes itself.
enum class LinkRule { kFollow, kRefuse };

// The one door through which the service opens files: open() with O_CLOEXEC
// and the retry rule of every blocking call (an EINTR caused by SIGINT or
// SIGQUIT raises EControlC/EQuit at once, since an open of a FIFO could
// otherwise wait for ever; any other EINTR is retried). Returns the
// descriptor, or -1 with errno set, for callers that decide by the errno.
int OpenDescriptor(const std::string& path, int flags, mode_t mode = kNewFileMode);

// Opens for reading; a symbolic link is followed or refused as `links` says.
// Throws EInOutError ("File not found" for ENOENT).
File OpenForReading(const std::string& path, LinkRule links = LinkRule::kFollow);
// Creates a file for writing only, with mode 0666 less the umask (0600 for
// kNewPrivate), never through a symbolic link (ELOOP). Throws EInOutError.
File CreateForWriting(const std::string& path, FileCreation creation = FileCreation::kReplace);
// Writes every byte, retrying on EINTR and partial writes. A write that makes
// no progress is "Disk full"; a failed write throws with its errno.
void WriteAll(int fd, std::string_view data);

// Splits a byte stream into lines: LF ends a line, a CR right before the LF is
// dropped, any other CR is dropped without ending the line. No length limit;
// 0x1A is an ordinary byte. A last line without LF is still a line, and a
// final LF adds no empty line. Reading on at the end gives empty lines.
class LineReader {
 public:
  // `read` fills up to n bytes and returns the count, 0 at the end, or -1 with
  // errno set. On EINTR the reader raises a pending SIGINT/SIGQUIT
  // (CheckInterrupt) or retries; any other failure throws EInOutError.
  using ReadFn = std::function<long(char* buffer, unsigned long n)>;
  explicit LineReader(ReadFn read);
  // Reads from an open descriptor, which must outlive the reader.
  explicit LineReader(int fd);

  // True only when no byte is left.
  bool AtEnd();
  // The next line. With `keep`, only its first `keep` bytes are kept and the
  // rest of it is read and dropped, so a line of any length costs no more.
  std::string ReadLine(std::size_t keep = std::string::npos);

 private:
  bool Fill();

  ReadFn read_;
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// Writes `line` and a single LF.
void WriteLine(int fd, std::string_view line);

}  // namespace rjlink
