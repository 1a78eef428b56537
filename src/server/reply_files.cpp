#include "server/reply_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "common/errors.h"
#include "common/line_io.h"
#include "server/http_client.h"

namespace rjlink {

namespace {

constexpr std::size_t kCopyChunk = 65536;

std::uint32_t FileSize(const File& file) {
  struct stat st {};
  if (fstat(file.Fd(), &st) != 0) ThrowFileError(errno);
  // The reply size is an unsigned 32-bit count.
  return static_cast<std::uint32_t>(st.st_size);
}

void CopyAll(const File& from, const File& to) {
  char chunk[kCopyChunk];
  for (;;) {
    ssize_t n = read(from.Fd(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno != EINTR) ThrowFileError(errno);
      CheckInterrupt();  // a read that waits must give way to SIGINT
      continue;
    }
    if (n == 0) return;
    WriteAll(to.Fd(), std::string_view(chunk, static_cast<std::size_t>(n)));
  }
}

// Deletes `name` when it exists; false when it is still there afterwards (a
// file that went meanwhile counts as deleted).
bool RemoveIfThere(Env& env, const char* name) {
  return !env.PathExists(name) || env.RemoveFile(name) || !env.PathExists(name);
}

}  // namespace

bool DeleteReplyFiles(Env& env) {
  bool gone = true;
  for (const char* name : {kReplyTxt, kReplyTmp}) gone = RemoveIfThere(env, name) && gone;
  return gone;
}

void FetchReply(Env& env, const std::string& url, LineWatch* watch) {
  File body;
  try {
    body = env.CreateFile(kReplyTmp, FileCreation::kNewPrivate);
  } catch (const ServiceError& e) {
    if (e.Kind() != ErrorKind::kInOutError) throw;
    throw ServiceError(ErrorKind::kFCreateError, std::string("Cannot create file ") + kReplyTmp);
  }
  env.HttpGet(url, body, watch);
  // Whatever the Env did: a body past the bound is no reply at all.
  struct stat st {};
  if (fstat(body.Fd(), &st) != 0) ThrowFileError(errno);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxReplyBytes && ftruncate(body.Fd(), 0) != 0) {
    throw ServiceError(ErrorKind::kWriteError, "Stream write error");
  }
  body.Close();
}

bool PromoteReply(Env& env) { return env.RenameFile(kReplyTmp, kReplyTxt); }

std::uint32_t CopyReply(Env& env, bool replyInHand) {
  if (!replyInHand) return 0;
  File source = env.OpenFile(kReplyTxt, LinkRule::kRefuse);
  if (!RemoveIfThere(env, kReplyTmp)) return 0;  // not this exchange's file: nothing is read
  File copy = env.CreateFile(kReplyTmp, FileCreation::kNewPrivate);
  std::uint32_t size = FileSize(source);
  if (size >= kMinReplySize) CopyAll(source, copy);
  source.Close();
  copy.Close();
  return size;
}

ReplyFilesOnError::ReplyFilesOnError(Env& env)
    : env_(env), exceptionsAtStart_(std::uncaught_exceptions()) {}

ReplyFilesOnError::~ReplyFilesOnError() {
  if (std::uncaught_exceptions() <= exceptionsAtStart_) return;
  try {
    DeleteReplyFiles(env_);
  } catch (...) {  // the error on its way out is the one to report
  }
}

void FinishExchange(Service& service) {
  DeleteReplyFiles(*service.env);
  service.state.replyInHand = false;
  service.state.pendingRequest = 0;
  service.port->DrainOutput();
}

}  // namespace rjlink
