#include "settings_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instance/settings.h"
#include "test_support.h"

namespace rjcheck {
namespace {

// terminal.cfg with `port` on line 2 and `company` on line 8.
std::string Settings(const std::string& port, const std::string& company) {
  return "# port\n" + port + "\n# url\nhttp://127.0.0.1/\n# host\nlocalhost\n# company\n" +
         company + "\n";
}

TEST(RjcheckSettingsCheckTest, NamesTheLineTheValueAndTheCause) {
  struct Row {
    const char* name;
    std::string file;
    int line;  // 0: no fault
    std::string value;
    std::string cause;  // its start
  };
  for (const Row& r : std::vector<Row>{
           {"numbers rjlink reads", Settings(" 3", "0x1F"), 0, "", ""},
           {"CR LF line ends", "# port\r\n2\r\n# url\r\nx\r\n# host\r\nh\r\n# company\r\n7\r\n", 0,
            "", ""},
           {"a trailing blank", Settings("76 ", "0"), 2, "76 ", "a trailing blank"},
           {"a trailing tab", Settings("2", "5\t"), 8, "5\t", "a trailing tab"},
           {"an empty line", Settings("", "0"), 2, "", "an empty line"},
           {"a decimal point", Settings("3.0", "0"), 2, "3.0", "a decimal point"},
           {"an exponent", Settings("1e3", "0"), 2, "1e3", "an exponent"},
           {"a name", Settings("COM2", "0"), 2, "COM2", "not a whole number"},
           {"seven lines", "# port\n2\n# url\nx\n# host\nh\n# company\n", 8, "", "a missing line"},
           {"the port line first", Settings("x", "y"), 2, "x", "not a whole number"},
       }) {
    SCOPED_TRACE(r.name);
    rjlink::testing::TempDir dir;
    rjlink::testing::WriteFile(dir.Join("terminal.cfg"), r.file);
    std::optional<NumberLineFault> fault = FindNumberLineFault(dir.Join("terminal.cfg"));
    if (r.line == 0) {
      EXPECT_FALSE(fault) << fault->cause;
      continue;
    }
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->line, r.line);
    EXPECT_EQ(fault->value, r.value);
    // Only the start is compared, as the causes for a missing line and for text that is no number
    // go on with an explanation.
    EXPECT_THAT(fault->cause, ::testing::StartsWith(r.cause));
  }
}

TEST(RjcheckSettingsCheckTest, TheDescriptionQuotesTheValueEscaped) {
  NumberLineFault fault{2, "the port number", "76 ", "a trailing blank"};
  EXPECT_EQ(DescribeNumberLineFault(fault),
            "terminal.cfg line 2 (the port number): \"76 \" is not a number rjlink reads: a "
            "trailing blank; write the number alone on the line");
  fault.value = "5\t";
  // The tab comes out as the visible escape \x09, so a reader can see what is wrong with the
  // value.
  EXPECT_THAT(DescribeNumberLineFault(fault), ::testing::HasSubstr("\"5\\x09\""));
}

// The shipped example refuses to start until line 2 is edited, and is a
// good settings file in every other line.
TEST(RjcheckSettingsCheckTest, TheUneditedExampleIsToldApart) {
  const std::string example =
      rjlink::testing::ReadFile(std::string(RJLINK_SOURCE_DIR) + "/packaging/terminal.cfg.example");
  // Without any line end, find gives npos and the sum wraps to 0; the second search then gives
  // npos as well, so the one assertion below covers both cases.
  std::size_t lineTwo = example.find('\n') + 1;
  std::size_t lineTwoEnd = example.find('\n', lineTwo);
  ASSERT_NE(lineTwoEnd, std::string::npos);
  rjlink::testing::TempDir dir;
  const std::string path = dir.Join("terminal.cfg");

  rjlink::testing::WriteFile(path, example);
  std::optional<NumberLineFault> fault = FindNumberLineFault(path);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->line, 2);
  EXPECT_TRUE(IsUneditedExample(*fault)) << fault->value;

  // Edited: no fault left, and nothing else of it needs a change to be read.
  std::string edited = example;
  // Replaces the text between the line ends only, so the other lines keep their numbers.
  edited.replace(lineTwo, lineTwoEnd - lineTwo, "3");
  rjlink::testing::WriteFile(path, edited);
  EXPECT_FALSE(FindNumberLineFault(path));
  rjlink::testing::FakeEnv env;
  rjlink::Settings settings = rjlink::LoadSettings(env);  // terminal.cfg of the directory
  // The port is the edited value; the three values after it come from the example itself, so a
  // change to those lines there must be made here too.
  EXPECT_EQ(settings.portNumber, 3);
  EXPECT_EQ(settings.serverUrl, "http://localhost/kalvenix/");
  EXPECT_EQ(settings.httpHost, "localhost");
  EXPECT_EQ(settings.companyId, 0);

  // Another fault of line 2 is not the example.
  EXPECT_FALSE(IsUneditedExample({2, "the port number", "EDIT ME", "not a whole number"}));
  EXPECT_FALSE(IsUneditedExample({8, "the company number", kExamplePortLine, "x"}));
}

}  // namespace
}  // namespace rjcheck
