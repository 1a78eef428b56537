#include "instance/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/errors.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::FakeEnv;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The template as the operator finds it in a fresh working directory.
const char kExpectedTemplate[] =
    "[Port]  - Seriovy port 1-4  (1=COM1, 2=COM2 ...)\n"
    "2\n"
    "[WWWserver]   - webova adresa dochazky\n"
    "http://localhost/kalvenix/\n"
    "[HTTPhost]  - napr. localhost nebo 127.0.0.1 - jak server kontaktuje sam sebe\n"
    "localhost\n"
    "[Firma]  - Udava ID cislo firmy v doch. systemu\n"
    "0\n";

// The error LoadSettings ends with, as "<kind>: <message>".
std::string LoadError(Env& env) {
  try {
    LoadSettings(env);
  } catch (const ServiceError& e) {
    return std::string(ErrorKindName(e.Kind())) + ": " + e.what();
  }
  return "no error";
}

TEST(LoadSettings, WritesTheTemplateWhenMissingAndReadsItBack) {
  TempDir dir;
  FakeEnv env;
  Settings s;
  {
    testing::ScopedUmask mask(027);
    s = LoadSettings(env);
  }
  EXPECT_EQ(ReadFile("terminal.cfg"), kExpectedTemplate);
  EXPECT_EQ(s.portNumber, 2);
  EXPECT_EQ(s.serverUrl, "http://localhost/kalvenix/");
  EXPECT_EQ(s.httpHost, "localhost");
  EXPECT_EQ(s.companyId, 0);
  struct stat st {};
  ASSERT_EQ(stat("terminal.cfg", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_TRUE(env.out.empty()) << "the settings are not logged";
}

TEST(LoadSettings, ExistingEmptyFileIsNotReplaced) {
  TempDir dir;
  WriteFile("terminal.cfg", "");
  FakeEnv env;
  EXPECT_EQ(LoadError(env), "EConvertError: '' is not a valid integer value");
  EXPECT_EQ(ReadFile("terminal.cfg"), "");
}

// A link at "terminal.cfg" is read through (an administrator may keep the
// settings elsewhere), but the template is never written through one: a
// dangling link, planted where the file is missing, is no missing file.
TEST(LoadSettings, ALinkIsReadThroughButNeverWrittenThrough) {
  TempDir dir;
  mkdir("elsewhere", 0700);
  FakeEnv env;
  ASSERT_EQ(symlink("elsewhere/terminal.cfg", "terminal.cfg"), 0);
  EXPECT_EQ(LoadError(env), "EInOutError: File not found");
  EXPECT_FALSE(testing::Exists("elsewhere/terminal.cfg")) << "the template went through the link";
  WriteFile("elsewhere/terminal.cfg", "x\n3\nx\nhttp://h/\nx\nh\nx\n5\n");
  Settings settings = LoadSettings(env);
  EXPECT_EQ(settings.portNumber, 3);
  EXPECT_EQ(settings.companyId, 5);
}

// The template is written only where nothing is: a file that appears between
// the existence test and the creation (an administrator's, written just then)
// is never overwritten.
TEST(LoadSettings, TheTemplateNeverReplacesAFileThatAppearedMeanwhile) {
  class Racing : public EnvWrapper {
   public:
    using EnvWrapper::EnvWrapper;
    bool PathExists(const std::string&) override { return false; }
  };
  TempDir dir;
  WriteFile(kSettingsFile, "the administrator's\n");
  FakeEnv fake;
  Racing env(&fake);
  EXPECT_EQ(LoadError(env), "EInOutError: I/O error 17");  // EEXIST
  EXPECT_EQ(ReadFile(kSettingsFile), "the administrator's\n");
}

// The template cannot be written: a directory the service may not write in,
// a full disk. Nothing is read after it.
TEST(LoadSettings, ATemplateThatCannotBeWrittenEndsTheStart) {
  const struct {
    const char* name;
    bool fullDisk;
    std::string error;
  } cases[] = {
      {"an unwritable directory", false, "EInOutError: I/O error 13"},
      {"a full disk", true, "EInOutError: I/O error 28"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    FakeEnv fake;
    testing::FaultEnv env(&fake);
    if (c.fullDisk) {
      env.fullDisk.insert(kSettingsFile);
    } else {
      env.createErrors[kSettingsFile] = EACCES;
    }
    EXPECT_EQ(LoadError(env), c.error) << c.name;
  }
}

TEST(LoadSettings, DirectoryInItsPlaceFailsOnTheFirstRead) {
  TempDir dir;
  ASSERT_EQ(mkdir("terminal.cfg", 0755), 0);
  FakeEnv env;
  EXPECT_EQ(LoadError(env), "EInOutError: I/O error 21");
}

// A file as written by hand, and what it gives.
struct SettingsCase {
  const char* name;
  std::string content;
  std::int32_t port = 0;
  std::string url;
  std::string host;
  std::uint16_t company = 0;
  std::string error;  // when not empty: the error LoadSettings ends with
};

std::ostream& operator<<(std::ostream& os, const SettingsCase& c) { return os << c.name; }

SettingsCase Good(const char* name, std::string content, std::int32_t port, std::string url,
                  std::string host, std::uint16_t company) {
  return SettingsCase{name, std::move(content), port, std::move(url), std::move(host), company, ""};
}

SettingsCase Bad(const char* name, std::string content, std::string error) {
  return SettingsCase{name, std::move(content), 0, "", "", 0, std::move(error)};
}

class LoadSettingsTable : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(LoadSettingsTable, ReadsTheFile) {
  const SettingsCase& c = GetParam();
  TempDir dir;
  WriteFile("terminal.cfg", c.content);
  FakeEnv env;
  if (!c.error.empty()) {
    EXPECT_EQ(LoadError(env), c.error);
  } else {
    Settings s = LoadSettings(env);
    EXPECT_EQ(s.portNumber, c.port);
    EXPECT_EQ(s.serverUrl, c.url);
    EXPECT_EQ(s.httpHost, c.host);
    EXPECT_EQ(s.companyId, c.company);
  }
  EXPECT_EQ(ReadFile("terminal.cfg"), c.content) << "the file is never rewritten";
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadSettingsTable,
    ::testing::Values(
        Good("lf", "c\n3\nc\nhttp://srv/app/\nc\nweb\nc\n7\n", 3, "http://srv/app/", "web", 7),
        Good("crlf", "c\r\n3\r\nc\r\nhttp://srv/app/\r\nc\r\nweb\r\nc\r\n7\r\n", 3,
             "http://srv/app/", "web", 7),
        Good("no_final_lf", "c\n3\nc\nu\nc\nh\nc\n7", 3, "u", "h", 7),
        Good("empty_comments_and_texts", "\n1\n\n\n\n\n\n0\n", 1, "", "", 0),
        Good("blank_at_end_of_url_kept", "c\n 3\nc\nhttp://srv/ \nc\n localhost\nc\n1\n", 3,
             "http://srv/ ", " localhost", 1),
        Good("hex_port", "c\n$1F\nc\nu\nc\nh\nc\n0x10\n", 31, "u", "h", 16),
        Good("port_not_range_checked", "c\n-5\nc\nu\nc\nh\nc\n0\n", -5, "u", "h", 0),
        Good("company_low_16_bits_70000", "c\n2\nc\nu\nc\nh\nc\n70000\n", 2, "u", "h", 4464),
        Good("company_minus_one", "c\n2\nc\nu\nc\nh\nc\n-1\n", 2, "u", "h", 65535),
        Good("company_65536", "c\n2\nc\nu\nc\nh\nc\n65536\n", 2, "u", "h", 0),
        Good("nine_lines_read_as_eight", "c\n2\nc\nu\nc\nh\nc\n5\nnot a number\n", 2, "u", "h", 5),
        Bad("seven_lines", "c\n2\nc\nu\nc\nh\nc\n",
            "EConvertError: '' is not a valid integer value"),
        Bad("port_trailing_blank", "c\n3 \nc\nu\nc\nh\nc\n0\n",
            "EConvertError: '3 ' is not a valid integer value"),
        Bad("port_decimal_point", "c\n3.0\nc\nu\nc\nh\nc\n0\n",
            "EConvertError: '3.0' is not a valid integer value"),
        Bad("port_exponent", "c\n1e3\nc\nu\nc\nh\nc\n0\n",
            "EConvertError: '1e3' is not a valid integer value"),
        // Line 2 is converted before anything after it is read.
        Bad("line_2_reported_before_line_8", "c\n3.0\nc\nu\nc\nh\nc\nbad\n",
            "EConvertError: '3.0' is not a valid integer value"),
        Bad("company_bad", "c\n2\nc\nu\nc\nh\nc\n0 \n",
            "EConvertError: '0 ' is not a valid integer value")));

}  // namespace
}  // namespace rjlink
