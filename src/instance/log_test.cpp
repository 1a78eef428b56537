#include "instance/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <string>

#include "common/errors.h"
#include "server/posix_env.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::FakeEnv;
using testing::MakeFrame;
using testing::ReadFile;
using testing::TempDir;

TEST(LogStamp, NoLeadingZerosAndOneTrailingBlank) {
  struct Case {
    LocalTime time;
    const char* stamp;
  };
  for (const Case& c : {Case{{2024, 1, 2, 3, 4, 5, 2}, "2024-1-2 3:4:5 "},
                        Case{{2024, 12, 31, 23, 59, 59, 2}, "2024-12-31 23:59:59 "},
                        Case{{2024, 3, 5, 7, 4, 9, 2}, "2024-3-5 7:4:9 "},
                        Case{{2025, 10, 10, 0, 0, 0, 5}, "2025-10-10 0:0:0 "}}) {
    FakeEnv env;
    env.now = c.time;
    LogStamp(env);
    EXPECT_EQ(env.out, c.stamp);
  }
}

// With the FakeEnv clock at 2024-3-10 7:05:09.
constexpr char kStamp[] = "2024-3-10 7:5:9 ";

struct CatalogueCase {
  const char* name;
  std::function<void(Env&)> log;
  std::string expected;
};

std::ostream& operator<<(std::ostream& os, const CatalogueCase& c) { return os << c.name; }

class LogCatalogue : public ::testing::TestWithParam<CatalogueCase> {};

TEST_P(LogCatalogue, WritesTheExactLine) {
  FakeEnv env;
  GetParam().log(env);
  EXPECT_EQ(env.out, GetParam().expected);
}

const std::string kS = kStamp;

INSTANTIATE_TEST_SUITE_P(
    Lines, LogCatalogue,
    ::testing::Values(
        CatalogueCase{"banner", LogBanner, "\nObsluha terminalu spustena ...\n"},
        CatalogueCase{"table_request", LogTableRequest,
                      kS + "RJ zada o tabulky zamestnancu a opravneni\n"},
        CatalogueCase{"event_report", [](Env& env) { LogEventReport(env, 1234); },
                      kS + "RJ posila udalost, index=1234\n"},
        CatalogueCase{"event_index_ff_ff",
                      [](Env& env) {
                        LogEventReport(env, MakeFrame({2, 0xFF, 0xFF}).Word(2));
                      },
                      kS + "RJ posila udalost, index=65535\n"},
        CatalogueCase{"event_index_zero", [](Env& env) { LogEventReport(env, 0); },
                      kS + "RJ posila udalost, index=0\n"},
        CatalogueCase{"chip_report",
                      [](Env& env) {
                        // W = 500, R = 335, E = 3000.
                        LogChipReport(env, MakeFrame({4, 0x01, 0xAB, 0x00, 0xFF, 0x10, 0x0A, 0x01,
                                                      0xF4, 0x01, 0x4F, 0x0B, 0xB8, 128, 0, 2}));
                      },
                      kS + "Identifikace cipem 01AB00FF100A\n" + kS +
                          "Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 2 LostUD\n"},
        CatalogueCase{"subject", [](Env& env) { LogSubjectTransfer(env, "42"); },
                      kS + "Prenos subjektu do RJ, index=42\n"},
        CatalogueCase{"subject_empty_field", [](Env& env) { LogSubjectTransfer(env, ""); },
                      kS + "Prenos subjektu do RJ, index=\n"},
        CatalogueCase{"subject_odd_field", [](Env& env) { LogSubjectTransfer(env, " x\x9A y"); },
                      kS + "Prenos subjektu do RJ, index= x\\x9A y\n"},
        // The C1 CSI, raw and in UTF-8, is written out like ESC.
        CatalogueCase{"subject_c1_controls",
                      [](Env& env) {
                        LogSubjectTransfer(env,
                                           "1\x9B"
                                           "2J\xC2\x9B"
                                           "31m");
                      },
                      kS + "Prenos subjektu do RJ, index=1\\x9B2J\\xC2\\x9B31m\n"},
        // A server's control bytes never reach the log raw: no terminal
        // escape, no NUL (journald would split the record there) and no
        // line end that could forge a line of the service's own.
        CatalogueCase{
            "subject_control_bytes",
            [](Env& env) {
              LogSubjectTransfer(env, std::string("1\x1B[2J\a\0\n2015-1-1 0:0:0 x", 24));
            },
            kS + "Prenos subjektu do RJ, index=1\\x1B[2J\\x07\\x00\\x0A2015-1-1 0:0:0 x\n"},
        CatalogueCase{"permission_control_bytes",
                      [](Env& env) { LogPermissionTransfer(env, "\x7F\x1F\\x41\x20"); },
                      kS + "Prenos opravneni do RJ, kategorie=\\x7F\\x1F\\\\x41 \n"},
        CatalogueCase{"permission", [](Env& env) { LogPermissionTransfer(env, "7"); },
                      kS + "Prenos opravneni do RJ, kategorie=7\n"},
        CatalogueCase{"permission_empty_field", [](Env& env) { LogPermissionTransfer(env, ""); },
                      kS + "Prenos opravneni do RJ, kategorie=\n"},
        CatalogueCase{"event_stored", LogEventStored, kS + "Udalost ulozena - OK\n"},
        CatalogueCase{"event_not_stored", LogEventNotStored, kS + "Udalost neulozena - Error\n"},
        CatalogueCase{"table_sync", LogTableSync, kS + "Synchrnizace tabulek RJ s dochazkou\n"}));

// Every kind of byte a reply's field may carry, as the log shows it.
TEST(EscapeLogText, ControlBytesAndTheBackslashAreEscapedTheRestKept) {
  const struct {
    const char* name;
    std::string text;
    std::string logged;
  } cases[] = {
      {"empty", "", ""},
      {"number", "300", "300"},
      {"NUL", std::string("\0", 1), "\\x00"},
      {"ESC [ 2 J", "\x1B[2J", "\\x1B[2J"},
      {"C0 around the printable range, DEL", "\x1F \x20\x7E\x7F", "\\x1F  ~\\x7F"},
      {"line ends and tab", "\r\n\t", "\\x0D\\x0A\\x09"},
      {"CSI as a raw byte",
       "\x9B"
       "2J",
       "\\x9B2J"},
      {"CSI in UTF-8",
       "\xC2\x9B"
       "2J",
       "\\xC2\\x9B2J"},
      {"the other C1 ends", "\x80\x9F\xC2\x80\xC2\x9F", "\\x80\\x9F\\xC2\\x80\\xC2\\x9F"},
      {"first character after the C1s", "\xC2\xA0", "\xC2\xA0"},
      {"a backslash", "a\\b", "a\\\\b"},
      // The text itself reads back apart from an escaped ESC.
      {"an escape's look-alike", "\\x1B", "\\\\x1B"},
      // "Šéf Žďár" in Windows-1250: Š 8A and Ž 8E lie among the C1 bytes, é E9,
      // ď EF, á E1 above them; none is UTF-8, so each is named.
      {"Czech in Windows-1250",
       "\x8A\xE9"
       "f \x8E\xEF\xE1r",
       "\\x8A\\xE9f \\x8E\\xEF\\xE1r"},
      // "čtvrtě Říčany" in UTF-8: the second bytes of č (C4 8D) and ě (C4 9B)
      // lie in 0x80-0x9F and stay, being part of a letter.
      {"Czech in UTF-8",
       "\xC4\x8Dtvrt\xC4\x9B \xC5\x98\xC3\xAD\xC4\x8D"
       "any",
       "\xC4\x8Dtvrt\xC4\x9B \xC5\x98\xC3\xAD\xC4\x8D"
       "any"},
      {"a cut UTF-8 sequence", "a\xC4", "a\\xC4"},
      {"a byte-order mark",
       "\xEF\xBB\xBF"
       "1",
       "\\xEF\\xBB\\xBF1"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLogText(c.text), c.logged) << c.name;
}

// A ChipReport frame with the three positions and bytes 14-16.
FrameBuffer StatusFrame(int w, int r, int e, int b14, int b15, int b16) {
  return MakeFrame(
      {4, 0, 0, 0, 0, 0, 0, w >> 8, w & 0xFF, r >> 8, r & 0xFF, e >> 8, e & 0xFF, b14, b15, b16});
}

TEST(FormatTerminalStatus, QueueFreeAndFlags) {
  struct Case {
    FrameBuffer frame;
    const char* status;
  };
  for (const Case& c : {
           // The worked example.
           Case{StatusFrame(500, 335, 3000, 128, 0, 2),
                "Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 2 LostUD"},
           // Differences are signed and truncate toward zero.
           Case{StatusFrame(100, 122, 100, 128, 0, 0),
                "Fronta -2 , Free 0 , RAM=32 kB, 0 NetErr, 0 LostUD"},
           Case{StatusFrame(100, 105, 95, 128, 0, 0),
                "Fronta 0 , Free 0 , RAM=32 kB, 0 NetErr, 0 LostUD"},
           Case{StatusFrame(122, 100, 100, 128, 0, 0),
                "Fronta 2 , Free -2 , RAM=32 kB, 0 NetErr, 0 LostUD"},
           // Positions use the whole 16 bits.
           Case{StatusFrame(65535, 0, 0, 128, 0, 0),
                "Fronta 5957 , Free -5957 , RAM=32 kB, 0 NetErr, 0 LostUD"},
           // Only 0x80 means 32 kB; bytes 15 and 16 are unsigned.
           Case{StatusFrame(0, 0, 0, 0, 255, 128),
                "Fronta 0 , Free 0 , RAM=64 kB, 255 NetErr, 128 LostUD"},
           Case{StatusFrame(0, 0, 0, 129, 0, 0),
                "Fronta 0 , Free 0 , RAM=64 kB, 0 NetErr, 0 LostUD"},
           Case{StatusFrame(0, 0, 0, 255, 0, 0),
                "Fronta 0 , Free 0 , RAM=64 kB, 0 NetErr, 0 LostUD"},
       }) {
    EXPECT_EQ(FormatTerminalStatus(c.frame), c.status);
  }
}

TEST(FormatChipNumber, TwelveUpperCaseHexDigits) {
  EXPECT_EQ(FormatChipNumber(MakeFrame({4, 0x01, 0xAB, 0x00, 0xFF, 0x10, 0x0A, 0xEE})),
            "01AB00FF100A");
  EXPECT_EQ(FormatChipNumber(MakeFrame({4})), "000000000000");
}

TEST(LogLine, FailedWriteIsAFileError) {
  FakeEnv env;
  env.FailNextWrite(5);
  try {
    LogTableRequest(env);
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.Kind(), ErrorKind::kInOutError);
    EXPECT_STREQ(e.what(), "I/O error 5");
  }
}

// Points standard output at `fd` for a scope and puts it back afterwards.
class StdoutRedirect {
 public:
  explicit StdoutRedirect(int fd) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    dup2(fd, STDOUT_FILENO);
  }
  ~StdoutRedirect() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(PosixEnvWriteOut, ReachesARedirectedFileAtOnce) {
  TempDir dir;
  int fd = open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  PosixEnv env;
  std::string first, second;
  {
    StdoutRedirect redirect(fd);
    LogBanner(env);
    first = ReadFile("out.txt");  // read while standard output is still the file
    LogTableSync(env);
    second = ReadFile("out.txt");
  }
  close(fd);
  EXPECT_EQ(first, "\nObsluha terminalu spustena ...\n");
  EXPECT_TRUE(std::regex_match(
      second, std::regex("\nObsluha terminalu spustena \\.\\.\\.\n"
                         "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2} [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2} "
                         "Synchrnizace tabulek RJ s dochazkou\n")))
      << second;
}

TEST(PosixEnvWriteOut, FailedWriteIsAFileError) {
  TempDir dir;
  testing::WriteFile("ro.txt", "");
  int fd = open("ro.txt", O_RDONLY);
  ASSERT_GE(fd, 0);
  PosixEnv env;
  std::string error = "no error";
  {
    StdoutRedirect redirect(fd);
    try {
      env.WriteOut("x");
    } catch (const ServiceError& e) {
      error = std::string(ErrorKindName(e.Kind())) + ": " + e.what();
    }
  }
  close(fd);
  EXPECT_EQ(error, "EInOutError: I/O error 9");
}

}  // namespace
}  // namespace rjlink
