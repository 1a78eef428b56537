/*
 * Runs CheckSerialLine on scratch paths, so that no serial hardware is needed: a plain file or a
 * symbolic link stands where the device would be. The first test walks a table of devices and
 * ports, the second needs a device the user may not open, and the third puts a lock file beside a
 * good device. The expected texts are parts of the messages, so wording outside those parts may
 * change freely.
 */
#include "serial_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace rjcheck {
namespace {

using ::testing::HasSubstr;

// Device 4 of the scratch paths is COM5.
constexpr int kDevice = 4;
// Port numbers run one ahead of device numbers, so device 4 is reached through port 5.
constexpr int kPort = kDevice + 1;

// In the port 0 row a good device 4 is present, which shows that the fault comes from the number
// alone. Error 2 in the first row is ENOENT, the errno of a failed stat on a missing path.
TEST(RjcheckSerialLineTest, ALineRjlinkCannotOpenIsAFaultThatSaysWhatToDo) {
  struct Row {
    const char* name;
    int port;
    const char* device;  // what device kDevice is: "" none, "file", "null" (a character device)
    const char* code;    // "" no fault
    std::string says;    // part of the fault's message, or of the report without one
  };
  for (const Row& r : std::vector<Row>{
           {"a missing device", kPort, "", "port-missing",
            "rjlink cannot open it and ends at start with \"Communication error 2: SynaSer error: "
            "2\"; set line 2 of terminal.cfg"},
           {"a plain file", kPort, "file", "port-not-a-device", "is not a character device"},
           {"port 0", 0, "null", "port-name", "\"Communication error 9993\""},
           {"a character device", kPort, "null", "", "ttyS4: a character device\n"},
       }) {
    SCOPED_TRACE(r.name);
    // A new directory for each row, so a device made by one row cannot be found by the next.
    rjlink::testing::TempDir dir;
    rjlink::PortPaths paths = rjlink::testing::ScratchPortPaths(dir);
    std::string device = paths.devicePrefix + std::to_string(kDevice);
    if (std::string(r.device) == "file") rjlink::testing::WriteFile(device, "");
    if (std::string(r.device) == "null") {
      // stat and access follow the link, so the check sees the character device behind it and not
      // the link.
      ASSERT_EQ(symlink("/dev/null", device.c_str()), 0);
    }
    rjlink::Settings settings;
    settings.portNumber = r.port;
    SerialLineCheck check = CheckSerialLine(settings, paths);
    if (*r.code == '\0') {
      // The message is evaluated only when the expectation fails, which is when `fault` holds a
      // value.
      EXPECT_FALSE(check.fault) << check.fault->message;
      EXPECT_THAT(check.report, HasSubstr(r.says));
      continue;
    }
    ASSERT_TRUE(check.fault) << check.report;
    EXPECT_EQ(check.fault->code, r.code);
    EXPECT_THAT(check.fault->message, HasSubstr(r.says));
  }
}

TEST(RjcheckSerialLineTest, ALineWithoutAccessIsAFault) {
  // For root the access test would succeed, and the fault expected below would not appear.
  if (geteuid() == 0) GTEST_SKIP() << "root may open any device";
  rjlink::testing::TempDir dir;
  rjlink::PortPaths paths = rjlink::testing::ScratchPortPaths(dir);
  // A character device this user cannot write; rjcheck never opens it.
  struct stat st {};
  if (stat("/dev/mem", &st) != 0) GTEST_SKIP() << "no /dev/mem";
  ASSERT_EQ(symlink("/dev/mem", (paths.devicePrefix + std::to_string(kDevice)).c_str()), 0);
  rjlink::Settings settings;
  settings.portNumber = kPort;
  SerialLineCheck check = CheckSerialLine(settings, paths);
  ASSERT_TRUE(check.fault) << check.report;
  EXPECT_EQ(check.fault->code, "port-access");
  EXPECT_THAT(check.fault->message, HasSubstr("usually dialout"));
}

TEST(RjcheckSerialLineTest, ALockHeldByALiveProcessIsReportedNotAFault) {
  rjlink::testing::TempDir dir;
  rjlink::PortPaths paths = rjlink::testing::ScratchPortPaths(dir);
  std::string device = paths.devicePrefix + std::to_string(kDevice);
  ASSERT_EQ(symlink("/dev/null", device.c_str()), 0);
  ASSERT_EQ(mkdir(paths.lockDir.c_str(), 0755), 0);
  // The parent process is certain to have a PID other than the test's own and is normally alive
  // for the whole test. The PID is written as decimal text with blanks in front.
  rjlink::testing::WriteFile(paths.lockDir + "/LCK..ttyS" + std::to_string(kDevice),
                             "     " + std::to_string(getppid()) + "\n");
  rjlink::Settings settings;
  settings.portNumber = kPort;
  SerialLineCheck check = CheckSerialLine(settings, paths);
  EXPECT_FALSE(check.fault);
  EXPECT_THAT(check.report, HasSubstr("held by PID " + std::to_string(getppid())));
}

}  // namespace
}  // namespace rjcheck
