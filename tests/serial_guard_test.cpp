// The serial guard (serial_guard.h) pointed at a pty instead of the
// machine's serial lines: a guard of its own in each test, so the one over
// the run keeps its scope.
#include "serial_guard.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "pty_pair.h"
#include "test_support.h"

namespace rjlink::testing {
namespace {

dev_t DeviceOf(int fd) {
  struct stat st {};
  EXPECT_EQ(fstat(fd, &st), 0);
  return st.st_rdev;
}

std::string Numbers(dev_t device) {
  return std::to_string(major(device)) + ":" + std::to_string(minor(device));
}

// What is forbidden: the serial lines and consoles of the fixed numbers and
// of the kernel's tty drivers, never a pty, /dev/tty or /dev/ptmx.
TEST(SerialGuardTest, ForbidsSerialLinesAndConsolesNotPtys) {
  const std::string drivers =
      "/dev/tty             /dev/tty        5       0 system:/dev/tty\n"
      "/dev/console         /dev/console    5       1 system:console\n"
      "/dev/ptmx            /dev/ptmx       5       2 system\n"
      "/dev/vc/0            /dev/vc/0       4       0 system:vtmaster\n"
      "g_serial             /dev/ttyGS    239 0-3 serial\n"
      "serial               /dev/ttyS       4 64-111 serial\n"
      "pty_slave            /dev/pts      136 0-1048575 pty:slave\n"
      "pty_master           /dev/ptm      128 0-1048575 pty:master\n"
      "unknown              /dev/tty        4 1-63 console\n";
  const std::vector<DeviceRange> ranges = SerialDeviceRanges(drivers);
  const struct {
    unsigned major, minor;
    bool forbidden;
    const char* what;
  } cases[] = {
      {4, 64, true, "ttyS0"},          {4, 1, true, "tty1"},
      {5, 1, true, "/dev/console"},    {5, 64, true, "cua0"},
      {188, 0, true, "ttyUSB0"},       {166, 3, true, "ttyACM3"},
      {204, 64, true, "ttyAMA0"},      {229, 0, true, "hvc0"},
      {239, 2, true, "ttyGS2"},        {239, 4, false, "beyond ttyGS's minors"},
      {136, 7, false, "/dev/pts/7"},   {143, 0, false, "a pty slave"},
      {128, 0, false, "a pty master"}, {5, 0, false, "/dev/tty"},
      {5, 2, false, "/dev/ptmx"},      {1, 3, false, "/dev/null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(InRanges(ranges, makedev(c.major, c.minor)), c.forbidden) << c.what;
  // Without the drivers' list, the fixed numbers alone.
  EXPECT_TRUE(InRanges(SerialDeviceRanges(""), makedev(4, 64)));
  EXPECT_FALSE(InRanges(SerialDeviceRanges(""), makedev(239, 2)));
}

// A descriptor on a forbidden device is named while it is open; one that was
// open before the guard began (the run's own terminal) is not the tests'.
TEST(SerialGuardTest, NamesADescriptorOpenOnAForbiddenDevice) {
  TempDir dir;
  PtyPair before;
  const dev_t beforeDevice = DeviceOf(before.Slave());
  SerialGuard guard(GuardScope{{{major(beforeDevice), 0, (1u << 20) - 1}}, dir.Path()});
  EXPECT_TRUE(guard.Watched().empty());
  EXPECT_EQ(guard.Findings(), std::vector<std::string>{});
  {
    PtyPair pty;
    EXPECT_EQ(guard.Findings(),
              std::vector<std::string>{"descriptor " + std::to_string(pty.Slave()) +
                                       " is open on " + pty.SlavePath() + " (character device " +
                                       Numbers(DeviceOf(pty.Slave())) + ")"});
  }
  EXPECT_EQ(guard.Findings(), std::vector<std::string>{});
}

// An open of a watched node is seen although the descriptor is closed again
// before the guard looks.
TEST(SerialGuardTest, SeesANodeOpenedAndClosedAgain) {
  PtyPair pty;
  const dev_t device = DeviceOf(pty.Slave());
  SerialGuard guard(GuardScope{{{major(device), minor(device), minor(device)}}, "/dev/pts"});
  ASSERT_EQ(guard.WatchProblem(), "");
  ASSERT_EQ(guard.Watched(), std::vector<std::string>{pty.SlavePath()});
  EXPECT_EQ(guard.Findings(), std::vector<std::string>{}) << "the pty's own slave descriptor";
  const int fd = open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(guard.Findings(), std::vector<std::string>{
                                  pty.SlavePath() + " (character device " + Numbers(device) +
                                  ") was opened (by this test, a child of it or, rarely, another "
                                  "program)"});
  EXPECT_EQ(guard.Findings(), std::vector<std::string>{});
}

// The listener over every test: a finding fails the test that ends, naming
// the device, and asks GoogleTest to skip the tests after it. The flag is put
// back afterwards.
TEST(SerialGuardTest, AFindingFailsTheTestAndStopsTheRun) {
  PtyPair pty;
  const dev_t device = DeviceOf(pty.Slave());
  SerialGuard guard(GuardScope{{{major(device), minor(device), minor(device)}}, "/dev/pts"});
  const auto listener = GuardListener(&guard);
  const ::testing::TestInfo& self = *::testing::UnitTest::GetInstance()->current_test_info();
  const bool failFast = GTEST_FLAG_GET(fail_fast);
  listener->OnTestEnd(self);
  EXPECT_EQ(GTEST_FLAG_GET(fail_fast), failFast) << "nothing found, nothing changed";
  close(open(pty.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  EXPECT_NONFATAL_FAILURE(listener->OnTestEnd(self), pty.SlavePath() + " (character device");
  EXPECT_TRUE(GTEST_FLAG_GET(fail_fast));
  GTEST_FLAG_SET(fail_fast, failFast);
}

}  // namespace
}  // namespace rjlink::testing
