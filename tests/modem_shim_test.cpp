// The modem-line shim (tools/rjsim/modem_shim.c), which the test binary
// links: emulation on terminals without modem lines, the change log, and
// pass-through everywhere else.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "pty_pair.h"
#include "test_support.h"

namespace rjlink::testing {
namespace {

// The log path reaches the shim through the process environment, so the destructor unsets it again
// and it does not outlast the fixture.
class ModemShimTest : public ::testing::Test {
 protected:
  ModemShimTest() { setenv("RJLINK_MODEM_LOG", log_.c_str(), 1); }
  ~ModemShimTest() override { unsetenv("RJLINK_MODEM_LOG"); }

  // Must stay declared ahead of log_, whose initializer calls dir_.Join().
  TempDir dir_;
  std::string log_ = dir_.Join("modem.log");
};

// The log shows the word after each change, not the argument: clearing RTS (0x004) from 0x006 is
// logged as 0x002. TIOCMGET changes nothing and leaves no line.
TEST_F(ModemShimTest, EmulatesAndLogsTheModemWordOfAPty) {
  PtyPair pty;
  int word = -1;
  ASSERT_EQ(ioctl(pty.Slave(), TIOCMGET, &word), 0);
  EXPECT_EQ(word, 0) << "lines start down";
  int bits = TIOCM_RTS | TIOCM_DTR;
  ASSERT_EQ(ioctl(pty.Slave(), TIOCMBIS, &bits), 0);
  bits = TIOCM_RTS;
  ASSERT_EQ(ioctl(pty.Slave(), TIOCMBIC, &bits), 0);
  ASSERT_EQ(ioctl(pty.Slave(), TIOCMGET, &word), 0);
  EXPECT_EQ(word, TIOCM_DTR);
  bits = TIOCM_RTS;
  ASSERT_EQ(ioctl(pty.Slave(), TIOCMSET, &bits), 0);
  EXPECT_EQ(ReadFile(log_), "TIOCMBIS 0x006\nTIOCMBIC 0x002\nTIOCMSET 0x004\n");
}

// PtyPair keeps its own slave descriptor open throughout, so only closing kFd can drop the word.
// If it were kept by number, the second TIOCMGET would return TIOCM_RTS.
TEST_F(ModemShimTest, ForgetsTheWordWhenTheDescriptorCloses) {
  PtyPair pty;
  constexpr int kFd = 200;  // the same descriptor number both times
  ASSERT_EQ(dup2(pty.Slave(), kFd), kFd);
  int bits = TIOCM_RTS;
  ASSERT_EQ(ioctl(kFd, TIOCMSET, &bits), 0);
  close(kFd);
  ASSERT_EQ(dup2(pty.Slave(), kFd), kFd);
  int word = -1;
  ASSERT_EQ(ioctl(kFd, TIOCMGET, &word), 0);
  EXPECT_EQ(word, 0);
  close(kFd);
}

TEST_F(ModemShimTest, LeavesOtherDescriptorsAndRequestsAlone) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int word = 0;
  errno = 0;
  EXPECT_EQ(ioctl(fds[0], TIOCMGET, &word), -1) << "a pipe has no modem lines";
  EXPECT_EQ(errno, ENOTTY);
  int pending = -1;
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  ASSERT_EQ(ioctl(fds[0], FIONREAD, &pending), 0);
  EXPECT_EQ(pending, 3);
  close(fds[0]);
  close(fds[1]);
  // Neither the refused TIOCMGET nor FIONREAD may create the log.
  EXPECT_FALSE(Exists(log_));
}

}  // namespace
}  // namespace rjlink::testing
