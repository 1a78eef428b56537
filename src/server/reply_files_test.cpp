#include "server/reply_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <functional>
#include <map>
#include <set>

#include "common/errors.h"
#include "http_test_server.h"
#include "server/http_client.h"
#include "server/posix_env.h"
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
  File CreateFile(const std::string& path, FileCreation creation) override {
    calls.push_back("create " + path);
    return EnvWrapper::CreateFile(path, creation);
  }
  void HttpGet(const std::string& url, File& body, LineWatch* watch) override {
    calls.push_back("get " + url);
    EnvWrapper::HttpGet(url, body, watch);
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

// A file that cannot be deleted is no error, but the delete says so, and the
// other file still goes. A file that went meanwhile counts as deleted.
TEST_F(ReplyFilesTest, AFailedDeleteOrRenameIsToldNotRaised) {
  const struct {
    const char* name;
    const char* stays;  // nullptr: the file went meanwhile (ENOENT)
    int error;
  } cases[] = {
      {"get.txt, access denied", kReplyTxt, EACCES}, {"get.txt, not permitted", kReplyTxt, EPERM},
      {"get.txt, busy", kReplyTxt, EBUSY},           {"get.tmp, access denied", kReplyTmp, EACCES},
      {"get.tmp, not permitted", kReplyTmp, EPERM},  {"get.tmp, busy", kReplyTmp, EBUSY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FaultEnv env(&fake_);
    WriteFile(kReplyTxt, "txt");
    WriteFile(kReplyTmp, "tmp");
    env.removeErrors[c.stays] = c.error;
    EXPECT_FALSE(DeleteReplyFiles(env));
    EXPECT_EQ(Exists(kReplyTxt), c.stays == std::string(kReplyTxt));
    EXPECT_EQ(Exists(kReplyTmp), c.stays == std::string(kReplyTmp));
    env.removeErrors.clear();
    EXPECT_TRUE(DeleteReplyFiles(env));
  }

  // Gone by the time of the unlink: deleted all the same.
  class VanishingEnv : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    bool RemoveFile(const std::string& path) override {
      unlink(path.c_str());
      errno = ENOENT;
      return false;
    }
  } vanishing(&fake_);
  WriteFile(kReplyTxt, "txt");
  EXPECT_TRUE(DeleteReplyFiles(vanishing));
  EXPECT_TRUE(DeleteReplyFiles(env_)) << "nothing there";

  fake_.undeletable = {kReplyTxt};
  WriteFile(kReplyTxt, "stays");
  EXPECT_FALSE(PromoteReply(env_));  // no get.tmp to rename
  EXPECT_EQ(ReadFile(kReplyTxt), "stays");
  testing::FaultEnv env(&fake_);
  for (int error : {EPERM, EBUSY, EXDEV}) {
    env.renameErrors[kReplyTxt] = error;
    WriteFile(kReplyTmp, "body");
    EXPECT_FALSE(PromoteReply(env)) << error;
    EXPECT_EQ(ReadFile(kReplyTxt), "stays");
  }
}

// A reply not in hand is never read: CopyReply gives 0 and touches no file,
// whatever lies at either name. A "get.tmp" that appears after the rename
// and cannot be removed gives 0 too, and nothing is copied over it.
TEST_F(ReplyFilesTest, CopyReadsOnlyAReplyInHand) {
  const std::string foreign = "---OK---\r\nnot from this exchange's server\r\n";
  WriteFile(kReplyTxt, foreign);
  WriteFile(kReplyTmp, "someone else's");
  EXPECT_EQ(CopyReply(env_, false), 0u);
  EXPECT_EQ(ReadFile(kReplyTxt), foreign);
  EXPECT_EQ(ReadFile(kReplyTmp), "someone else's");
  EXPECT_TRUE(env_.calls.empty());

  testing::FaultEnv env(&fake_);
  for (int error : {EACCES, EPERM, EBUSY}) {
    env.removeErrors[kReplyTmp] = error;
    EXPECT_EQ(CopyReply(env, true), 0u) << error;
    EXPECT_EQ(ReadFile(kReplyTmp), "someone else's") << error;
  }
}

TEST_F(ReplyFilesTest, FetchGetsTheUrlIntoGetTmpAndPromoteMovesItToGetTxt) {
  fake_.replies.push_back("body");
  WriteFile(kReplyTxt, "older");
  FetchReply(env_, "http://h/qzsync.php?prikaz=4", nullptr);
  PromoteReply(env_);
  EXPECT_EQ(env_.calls,
            (std::vector<std::string>{"create get.tmp", "get http://h/qzsync.php?prikaz=4",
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
    EXPECT_EQ(CopyReply(env_, true), size);
    EXPECT_EQ(ReadFile(kReplyTmp), size > 30 ? body : "");
    EXPECT_EQ(ReadFile(kReplyTxt), body);
  }
}

// The body's bound over scripted bodies: at the bound the body is the reply,
// copied whole; one byte past it the exchange counts as failed, so "get.tmp"
// is left empty and CopyReply finds no reply to handle (size 0).
TEST_F(ReplyFilesTest, ABodyPastTheBoundIsNoReply) {
  const std::string kLine = "1|0102030405AB|0800|3|-90\n";  // a good employee line
  std::string atBound;
  atBound.reserve(kMaxReplyBytes);
  while (atBound.size() + kLine.size() <= kMaxReplyBytes) atBound += kLine;
  atBound += std::string(kMaxReplyBytes - atBound.size(), '\n');
  ASSERT_EQ(atBound.size(), kMaxReplyBytes);
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    fake_.replies.push_back(atBound + std::string(extra, '\n'));
    FetchReply(env_, "http://h/qzsync.php?prikaz=1", nullptr);
    PromoteReply(env_);
    const std::uint32_t size = CopyReply(env_, true);
    struct stat tmp {};
    ASSERT_EQ(stat(kReplyTmp, &tmp), 0);
    EXPECT_EQ(size, extra == 0 ? kMaxReplyBytes : 0u);
    EXPECT_EQ(static_cast<std::size_t>(tmp.st_size), extra == 0 ? kMaxReplyBytes : 0u);
    DeleteReplyFiles(env_);
  }
}

TEST_F(ReplyFilesTest, CopyReplyWithoutGetTxtIsFileNotFound) {
  try {
    CopyReply(env_, true);
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kInOutError);
    EXPECT_STREQ(e.what(), "File not found");
  }
  EXPECT_FALSE(Exists(kReplyTmp));  // get.txt is opened before get.tmp is created
}

// A "get.tmp" that cannot be created is a file error; one that cannot be
// removed (a directory is not) is not this exchange's: no reply, no error.
TEST_F(ReplyFilesTest, CopyReplyThatCannotCreateGetTmpIsAFileError) {
  WriteFile(kReplyTxt, std::string(40, 'x'));
  testing::FaultEnv env(&fake_);
  env.createErrors[kReplyTmp] = EACCES;
  try {
    CopyReply(env, true);
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kInOutError);
    EXPECT_STREQ(e.what(), "I/O error 13");
  }
  ASSERT_EQ(mkdir(kReplyTmp, 0755), 0);
  EXPECT_EQ(CopyReply(env_, true), 0u);
  EXPECT_EQ(rmdir(kReplyTmp), 0) << "the directory is left as it was";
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
  EXPECT_EQ(fakePort->line.drains, 1);
}

// A refused connection: nothing in get.tmp, moved to get.txt, no reply to
// handle, and after the cleanup no file and no pending request.
TEST_F(ReplyFilesTest, FailedExchangeEndsWithNoFilesLeft) {
  Service service;
  service.env = &env_;
  service.port = std::make_unique<FakePort>();
  service.state.pendingRequest = 4;
  FetchReply(env_, "http://127.0.0.1:1/qzsync.php?prikaz=4", nullptr);  // FakeEnv: empty body
  EXPECT_TRUE(Exists(kReplyTmp));
  PromoteReply(env_);
  EXPECT_EQ(CopyReply(env_, true), 0u);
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
      [this]() -> std::string {
        InstallSignalHandlers();
        raise(SIGINT);
        testing::FailSyscall(SYS_read, EINTR);
        try {
          CopyReply(env_, true);
          return "copied";
        } catch (const ServiceError& e) {
          return std::string(ErrorKindName(e.Kind())) + ": " + e.what();
        }
      },
      3000);
  EXPECT_TRUE(outcome.finished) << "the copy went on retrying";
  EXPECT_EQ(outcome.output, "EControlC: Control-C hit");
}

// Links a neighbour may plant in the working directory, at the names of the
// reply files, each pointing where the service must never write (here a
// file of a "root-only" directory of the test's own).
class PlantedLinkTest : public ::testing::Test {
 protected:
  PlantedLinkTest() {
    mkdir(dir_.Join("private").c_str(), 0700);
    WriteFile(dir_.Join("private/kept"), "root's own");
  }
  void Plant(const char* name, const std::string& target) {
    unlink(name);
    ASSERT_EQ(symlink(target.c_str(), name), 0);
  }
  bool IsLink(const char* name) const {
    struct stat st {};
    return lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
  }
  std::string Error(const std::function<void()>& body) {
    try {
      body();
    } catch (const ServiceError& e) {
      return std::string(ErrorKindName(e.Kind())) + ": " + e.what();
    }
    return "no error";
  }

  TempDir dir_;
  PosixEnv env_;
  const std::string absent_ = dir_.Join("private/created");
  const std::string kept_ = dir_.Join("private/kept");
};

// A link exists as an entry of its own, whether it leads anywhere or not:
// the cleanup before a request removes it, and nothing it points to.
TEST_F(PlantedLinkTest, TheCleanupRemovesLinksNotWhatTheyPointTo) {
  for (const std::string& target : {absent_, kept_}) {
    Plant(kReplyTmp, target);
    Plant(kReplyTxt, target);
    DeleteReplyFiles(env_);
    EXPECT_FALSE(IsLink(kReplyTmp)) << target;
    EXPECT_FALSE(IsLink(kReplyTxt)) << target;
    EXPECT_FALSE(Exists(absent_));
    EXPECT_EQ(ReadFile(kept_), "root's own");
  }
}

// A link planted between the cleanup and the creation is never followed: the
// creation fails, as for any file that cannot be created.
TEST_F(PlantedLinkTest, TheReplyFilesAreNeverCreatedThroughALink) {
  for (const std::string& target : {absent_, kept_}) {
    SCOPED_TRACE(target);
    Plant(kReplyTmp, target);
    EXPECT_EQ(Error([&] { FetchReply(env_, "http://127.0.0.1:1/qzsync.php?prikaz=4", nullptr); }),
              "EFCreateError: Cannot create file get.tmp");
    WriteFile(kReplyTxt, std::string(40, 'x'));
    EXPECT_EQ(Error([&] { CopyReply(env_, true); }),
              "no error");  // the link removed, a new file made
    EXPECT_FALSE(IsLink(kReplyTmp));
    EXPECT_EQ(ReadFile(kReplyTmp), std::string(40, 'x'));
    EXPECT_FALSE(Exists(absent_));
    EXPECT_EQ(ReadFile(kept_), "root's own");
  }
}

// Nor read through one: a get.txt that is a link to another file (one the
// service could read, and the server never sent) is refused.
TEST_F(PlantedLinkTest, TheReplyIsNeverReadThroughALink) {
  WriteFile(kept_, std::string(40, 'x'));
  Plant(kReplyTxt, kept_);
  EXPECT_EQ(Error([&] { CopyReply(env_, true); }), "EInOutError: I/O error 40");  // ELOOP
  EXPECT_FALSE(Exists(kReplyTmp));
}

// What the server sent is the service's alone, whatever the umask: both reply
// files are made 0600, and never over a file that is already there.
TEST_F(PlantedLinkTest, TheReplyFilesAreNewAndPrivate) {
  const mode_t saved = umask(0);
  FetchReply(env_, "http://127.0.0.1:1/qzsync.php?prikaz=4", nullptr);
  struct stat st {};
  ASSERT_EQ(stat(kReplyTmp, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  PromoteReply(env_);
  WriteFile(kReplyTxt, std::string(40, 'x'));
  CopyReply(env_, true);
  ASSERT_EQ(stat(kReplyTmp, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A get.tmp left there (its removal failed) is not written over.
  EXPECT_EQ(Error([&] { FetchReply(env_, "http://127.0.0.1:1/qzsync.php?prikaz=4", nullptr); }),
            "EFCreateError: Cannot create file get.tmp");
  umask(saved);
}

// An error on the way out of a pass's exchange removes both reply files; the
// normal way out leaves them to the exchange's own end.
TEST_F(PlantedLinkTest, AnErrorLeavingTheExchangeRemovesTheReplyFiles) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "error" : "no error");
    WriteFile(kReplyTmp, "a");
    WriteFile(kReplyTxt, "b");
    try {
      const ReplyFilesOnError cleanup(env_);
      if (fails) throw ServiceError(ErrorKind::kInOutError, "I/O error 5");
    } catch (const ServiceError&) {
    }
    EXPECT_EQ(Exists(kReplyTmp), !fails);
    EXPECT_EQ(Exists(kReplyTxt), !fails);
  }
}

// The file door, faulted: a directory the service may not write in, a full
// disk. The body goes through the real HTTP exchange.
TEST(ReplyFilesFaultTest, AnUnwritableDirectoryAndAFullDisk) {
  const std::string body = "---OK---\r\nUlozeno\r\n" + std::string(200, '.') + "\r\n";
  const struct {
    const char* name;
    std::map<std::string, int> createErrors;
    std::set<std::string> fullDisk;
    std::string fetchError;  // "" when the fetch goes through
    std::string copyError;
  } cases[] = {
      {"the body cannot be created",
       {{kReplyTmp, EACCES}},
       {},
       "EFCreateError: Cannot create file get.tmp",
       ""},
      {"the body finds the disk full", {}, {kReplyTmp}, "EWriteError: Stream write error", ""},
      {"the copy finds the disk full", {}, {}, "", "EInOutError: I/O error 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    testing::HttpTestServer server(testing::HttpReply::Raw(testing::OkReply(body)));
    PosixEnv posix;
    testing::FaultEnv env(&posix);
    env.createErrors = c.createErrors;
    env.fullDisk = c.fullDisk;
    std::string outcome = "no error";
    try {
      FetchReply(env, server.BaseUrl() + "/qzsync.php?prikaz=2", nullptr);
    } catch (const ServiceError& e) {
      outcome = std::string(ErrorKindName(e.Kind())) + ": " + e.what();
    }
    if (!c.fetchError.empty()) {
      EXPECT_EQ(outcome, c.fetchError);
      continue;
    }
    ASSERT_EQ(outcome, "no error");
    PromoteReply(env);
    ASSERT_EQ(ReadFile(kReplyTxt), body);
    env.fullDisk = {kReplyTmp};
    try {
      CopyReply(env, true);
      outcome = "no error";
    } catch (const ServiceError& e) {
      outcome = std::string(ErrorKindName(e.Kind())) + ": " + e.what();
    }
    EXPECT_EQ(outcome, c.copyError);
  }
}

}  // namespace
}  // namespace rjlink
