#include "server/reply_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>

#include "common/errors.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::Exists;
using testing::FakeEnv;
using testing::FakePort;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Records the file operations in order on top of FakeEnv.
class RecordingEnv : public EnvWrapper {
 public:
  explicit RecordingEnv(Env* target) : EnvWrapper(target) {}
  bool RemoveFile(const std::string& path) override {
    calls.push_back("remove " + path);
    return EnvWrapper::RemoveFile(path);
  }
  bool RenameFile(const std::string& from, const std::string& to) override {
    calls.push_back("rename " + from + " " + to);
    return EnvWrapper::RenameFile(from, to);
  }
  void HttpGet(const std::string& url, const std::string& bodyPath) override {
    calls.push_back("get " + url + " " + bodyPath);
    EnvWrapper::HttpGet(url, bodyPath);
  }
  std::vector<std::string> calls;
};

class ReplyFilesTest : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeEnv fake_;
  RecordingEnv env_{&fake_};
};

TEST_F(ReplyFilesTest, DeleteRemovesGetTxtThenGetTmpOnlyWhenTheyExist) {
  WriteFile(kReplyTxt, "a");
  WriteFile(kReplyTmp, "b");
  DeleteReplyFiles(env_);
  EXPECT_EQ(env_.calls, (std::vector<std::string>{"remove get.txt", "remove get.tmp"}));
  EXPECT_FALSE(Exists(kReplyTxt));
  EXPECT_FALSE(Exists(kReplyTmp));

  env_.calls.clear();
  WriteFile(kReplyTmp, "b");
  DeleteReplyFiles(env_);
  EXPECT_EQ(env_.calls, (std::vector<std::string>{"remove get.tmp"}));

  env_.calls.clear();
  DeleteReplyFiles(env_);
  EXPECT_TRUE(env_.calls.empty());
}

TEST_F(ReplyFilesTest, FailedDeleteOrRenameIsIgnored) {
  WriteFile(kReplyTxt, "stays");
  WriteFile(kReplyTmp, "goes");
  fake_.undeletable = {kReplyTxt};
  DeleteReplyFiles(env_);
  EXPECT_TRUE(Exists(kReplyTxt));
  EXPECT_FALSE(Exists(kReplyTmp));  // the failure of the first stops nothing

  PromoteReply(env_);  // no get.tmp to rename
  EXPECT_EQ(ReadFile(kReplyTxt), "stays");
}

TEST_F(ReplyFilesTest, FetchGetsTheUrlIntoGetTmpAndPromoteMovesItToGetTxt) {
  fake_.replies.push_back("body");
  WriteFile(kReplyTxt, "older");
  FetchReply(env_, "http://h/qzsync.php?prikaz=4");
  PromoteReply(env_);
  EXPECT_EQ(env_.calls, (std::vector<std::string>{"get http://h/qzsync.php?prikaz=4 get.tmp",
                                                  "rename get.tmp get.txt"}));
  EXPECT_EQ(ReadFile(kReplyTxt), "body");  // replaces what was there
  EXPECT_FALSE(Exists(kReplyTmp));
}

TEST_F(ReplyFilesTest, CopyReplyCopiesOnlyRepliesOfMoreThan30Bytes) {
  std::string big;
  for (int i = 0; i < 70000; ++i) big.push_back(static_cast<char>(i * 7 % 256));
  for (std::size_t size : {0u, 2u, 30u, 31u, 200u, 70000u}) {
    SCOPED_TRACE(size);
    std::string body = big.substr(0, size);
    WriteFile(kReplyTxt, body);
    WriteFile(kReplyTmp, "whatever was here before");
    EXPECT_EQ(CopyReply(), size);
    EXPECT_EQ(ReadFile(kReplyTmp), size > 30 ? body : "");
    EXPECT_EQ(ReadFile(kReplyTxt), body);
  }
}

TEST_F(ReplyFilesTest, CopyReplyWithoutGetTxtIsFileNotFound) {
  try {
    CopyReply();
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kInOutError);
    EXPECT_STREQ(e.what(), "File not found");
  }
  EXPECT_FALSE(Exists(kReplyTmp));  // get.txt is opened before get.tmp is created
}

TEST_F(ReplyFilesTest, CopyReplyThatCannotCreateGetTmpIsAFileError) {
  WriteFile(kReplyTxt, std::string(40, 'x'));
  ASSERT_EQ(mkdir(kReplyTmp, 0755), 0);
  try {
    CopyReply();
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kInOutError);
    EXPECT_STREQ(e.what(), "I/O error 21");  // EISDIR
  }
  rmdir(kReplyTmp);
}

TEST_F(ReplyFilesTest, FinishExchangeDeletesBothClearsTheRequestAndDrains) {
  Service service;
  service.env = &env_;
  auto port = std::make_unique<FakePort>();
  FakePort* fakePort = port.get();
  service.port = std::move(port);
  service.state.pendingRequest = 2;
  service.state.changeNotice = 5;
  WriteFile(kReplyTxt, "a");
  WriteFile(kReplyTmp, "b");

  FinishExchange(service);
  EXPECT_FALSE(Exists(kReplyTxt));
  EXPECT_FALSE(Exists(kReplyTmp));
  EXPECT_EQ(service.state.pendingRequest, 0);
  EXPECT_EQ(service.state.changeNotice, 5);
  EXPECT_EQ(fakePort->drains, 1);
}

// A refused connection: nothing in get.tmp, moved to get.txt, no reply to
// handle, and after the cleanup no file and no pending request.
TEST_F(ReplyFilesTest, FailedExchangeEndsWithNoFilesLeft) {
  Service service;
  service.env = &env_;
  service.port = std::make_unique<FakePort>();
  service.state.pendingRequest = 4;
  FetchReply(env_, "http://127.0.0.1:1/qzsync.php?prikaz=4");  // FakeEnv: empty body
  EXPECT_TRUE(Exists(kReplyTmp));
  PromoteReply(env_);
  EXPECT_EQ(CopyReply(), 0u);
  FinishExchange(service);
  EXPECT_FALSE(Exists(kReplyTxt));
  EXPECT_FALSE(Exists(kReplyTmp));
  EXPECT_EQ(service.state.pendingRequest, 0);
}

// Ctrl-C while the copy of the reply waits ends it with EControlC. A read of a
// local file does not wait, so the interruption is injected: every read fails
// with EINTR, SIGINT having arrived just before. Retrying without looking at
// the signal would loop for ever; the child's time limit turns that into a
// failure.
TEST_F(ReplyFilesTest, AnInterruptedCopyEndsWithControlC) {
  WriteFile(kReplyTxt, std::string(40, 'x'));
  testing::ChildOutcome outcome = testing::RunInChild(
      []() -> std::string {
        InstallSignalHandlers();
        raise(SIGINT);
        testing::FailSyscall(SYS_read, EINTR);
        try {
          CopyReply();
          return "copied";
        } catch (const ServiceError& e) {
          return std::string(ErrorKindName(e.Kind())) + ": " + e.what();
        }
      },
      3000);
  EXPECT_TRUE(outcome.finished) << "the copy went on retrying";
  EXPECT_EQ(outcome.output, "EControlC: Control-C hit");
}

}  // namespace
}  // namespace rjlink
