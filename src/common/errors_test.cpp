#include "common/errors.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>
#include <string>

#include "test_support.h"

namespace rjlink {
namespace {

using testing::ChildOutcome;
using testing::RunInChild;

TEST(FileErrorMessage, ChosenByTheCode) {
  struct Case {
    int code;
    const char* message;
  };
  for (const Case& c :
       {Case{2, "File not found"}, Case{100, "Read beyond end of file"}, Case{101, "Disk full"},
        Case{13, "I/O error 13"}, Case{21, "I/O error 21"}, Case{103, "I/O error 103"}}) {
    EXPECT_EQ(FileErrorMessage(c.code), c.message) << "code " << c.code;
  }
}

TEST(ErrorKindName, NamesEveryKind) {
  struct Case {
    ErrorKind kind;
    const char* name;
  };
  for (const Case& c :
       {Case{ErrorKind::kInOutError, "EInOutError"},
        Case{ErrorKind::kConvertError, "EConvertError"},
        Case{ErrorKind::kSynaSerError, "ESynaSerError"},
        Case{ErrorKind::kFCreateError, "EFCreateError"},
        Case{ErrorKind::kWriteError, "EWriteError"}, Case{ErrorKind::kControlC, "EControlC"},
        Case{ErrorKind::kQuit, "EQuit"}, Case{ErrorKind::kOutOfMemory, "EOutOfMemory"},
        Case{ErrorKind::kUnsafeDirectory, "EUnsafeDirectory"}}) {
    EXPECT_STREQ(ErrorKindName(c.kind), c.name);
  }
}

// The report's first line with the address left open, then the message line.
const std::regex kReportForm(
    "Exception ([A-Za-z]+) in module ([^ ]+) at [0-9A-F]{8}\\.\n([^\n]*)\n");

TEST(FormatReport, TwoLinesWithEightHexDigitsAndAFinalDot) {
  struct Case {
    ErrorKind kind;
    std::string message;
    std::string shown;  // the second line
  };
  for (const Case& c : {Case{ErrorKind::kConvertError, "'3 ' is not a valid integer value",
                             "'3 ' is not a valid integer value."},
                        Case{ErrorKind::kWriteError, "Stream write error", "Stream write error."},
                        Case{ErrorKind::kInOutError, "ends in a dot.", "ends in a dot."},
                        Case{ErrorKind::kInOutError, "", ""},
                        Case{ErrorKind::kControlC, "Control-C hit", "Control-C hit."}}) {
    std::string report = FormatReport(ServiceError(c.kind, c.message), "rjlink");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(report, m, kReportForm)) << report;
    EXPECT_EQ(m[1], ErrorKindName(c.kind));
    EXPECT_EQ(m[2], "rjlink");
    EXPECT_EQ(m[3], c.shown) << "message \"" << c.message << "\"";
  }
}

TEST(FormatReport, ExactFormForAConversionError) {
  std::string report = FormatReport(
      ServiceError(ErrorKind::kConvertError, "'x' is not a valid integer value"), "rjlink");
  ASSERT_GT(report.size(), 37u);
  const std::string head = "Exception EConvertError in module rjlink at ";
  EXPECT_EQ(report.substr(0, head.size()), head);
  EXPECT_EQ(report.substr(head.size() + 8), ".\n'x' is not a valid integer value.\n");
}

// A NUL byte in the message (a settings line, a server page in UTF-16) is
// shown with everything after it, written out as "\x00".
constexpr char kNulText[] = "'3 \0x' is not a valid integer value";
const std::string kNulMessage(kNulText, sizeof kNulText - 1);
const std::string kNulShown = "'3 \\x00x' is not a valid integer value.\n";

TEST(FormatReport, PrintsTheWholeMessageNulIncluded) {
  ASSERT_EQ(kNulMessage[3], '\0');
  ServiceError error(ErrorKind::kConvertError, kNulMessage);
  EXPECT_EQ(error.Message(), kNulMessage);
  std::string report = FormatReport(error, "rjlink");
  std::size_t lf = report.find('\n');
  ASSERT_NE(lf, std::string::npos);
  EXPECT_EQ(report.substr(lf + 1), kNulShown);
}

// Text a reply put into a message (the field of a conversion error) is shown
// as the log shows it, in the report that is returned and in the one written
// on the way out alike: no control byte reaches standard error raw.
struct ShownCase {
  const char* name;
  std::string field;
  std::string shown;
};
const ShownCase kShownCases[] = {
    {"ESC [ 2 J", "\x1B[2J", "\\x1B[2J"},
    {"CSI raw",
     "\x9B"
     "31m",
     "\\x9B31m"},
    {"CSI in UTF-8",
     "\xC2\x9B"
     "31m",
     "\\xC2\\x9B31m"},
    {"DEL and NUL", std::string("\x7F\0", 2), "\\x7F\\x00"},
    {"a backslash", "1\\2", "1\\\\2"},
    {"Czech in Windows-1250",
     "\x8A\xE9"
     "f",
     "\\x8A\\xE9f"},
    {"Czech in UTF-8", "\xC4\x8D\xC4\x9B", "\xC4\x8D\xC4\x9B"},
};

TEST(FormatReport, ShowsTextFromOutsideWithItsControlsWrittenOut) {
  for (const ShownCase& c : kShownCases) {
    SCOPED_TRACE(c.name);
    ServiceError error(ErrorKind::kConvertError, "'" + c.field + "' is not a valid integer value");
    std::string report = FormatReport(error, "rjlink");
    EXPECT_EQ(report.substr(report.find('\n') + 1),
              "'" + c.shown + "' is not a valid integer value.\n");
  }
}

TEST(EndService, ShowsTextFromOutsideWithItsControlsWrittenOut) {
  for (const ShownCase& c : kShownCases) {
    SCOPED_TRACE(c.name);
    ChildOutcome outcome = RunInChild([&]() -> std::string {
      EndService(ServiceError(ErrorKind::kConvertError, "'" + c.field + "'"), "rjlink");
    });
    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.output.substr(outcome.output.find('\n') + 1), "'" + c.shown + "'.\n");
  }
}

// A message whose shown form would pass the report's 1 MiB is cut after its
// last whole escape, the same way in both reports.
TEST(FormatReport, AHugeMessageIsCutAfterAWholeEscape) {
  std::string message = "x";       // appended, not "x" + string: g++ 12's -Wrestrict false alarm
  message.append(300000, '\x1B');  // 1 + 1,200,000 bytes shown
  std::string report = FormatReport(ServiceError(ErrorKind::kConvertError, message), "rjlink");
  const std::string shown = report.substr(report.find('\n') + 1);
  EXPECT_EQ(shown.size(), 1 + ((1u << 20) - 1) / 4 * 4 + 2);
  EXPECT_TRUE(shown.ends_with("\\x1B.\n"));
  ChildOutcome outcome = RunInChild([&]() -> std::string {
    EndService(ServiceError(ErrorKind::kConvertError, message), "rjlink");
  });
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.output.substr(outcome.output.find('\n') + 1), shown);
}

// The bound by its value, in both reports: a message whose shown form is
// exactly 1 MiB is shown whole; one byte more, and the last whole piece that
// does not fit is left off (a plain byte, or a whole escape).
TEST(FormatReport, AMessageShownIn1MiBIsShownWhole) {
  constexpr std::size_t k1MiB = std::size_t{1024} * 1024;
  const std::string esc(1, '\x1B');  // shown as the four bytes "\x1B"
  const struct {
    const char* name;
    std::string message;
    std::string shown;  // the report's second line
  } cases[] = {
      {"plain bytes, 1 MiB", std::string(k1MiB, 'x'), std::string(k1MiB, 'x') + ".\n"},
      {"plain bytes, 1 MiB and one", std::string(k1MiB + 1, 'x'), std::string(k1MiB, 'x') + ".\n"},
      {"an escape ending at 1 MiB", std::string(k1MiB - 4, 'x') + esc,
       std::string(k1MiB - 4, 'x') + "\\x1B.\n"},
      {"an escape ending one past it", std::string(k1MiB - 3, 'x') + esc,
       std::string(k1MiB - 3, 'x') + ".\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string report =
        FormatReport(ServiceError(ErrorKind::kConvertError, c.message), "rjlink");
    const std::string formatted = report.substr(report.find('\n') + 1);
    EXPECT_TRUE(formatted == c.shown)  // not printed: megabytes
        << "FormatReport showed " << formatted.size() << " bytes, not " << c.shown.size();
    ChildOutcome outcome = RunInChild([&]() -> std::string {
      EndService(ServiceError(ErrorKind::kConvertError, c.message), "rjlink");
    });
    ASSERT_TRUE(outcome.finished);
    const std::string ended = outcome.output.substr(outcome.output.find('\n') + 1);
    EXPECT_TRUE(ended == c.shown) << "EndService showed " << ended.size() << " bytes, not "
                                  << c.shown.size();
  }
}

TEST(EndService, WritesTheWholeMessageNulIncluded) {
  ChildOutcome outcome = RunInChild([]() -> std::string {
    EndService(ServiceError(ErrorKind::kConvertError, kNulMessage), "rjlink");
  });
  ASSERT_TRUE(outcome.finished);
  EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 1);
  std::size_t lf = outcome.output.find('\n');
  ASSERT_NE(lf, std::string::npos) << outcome.output;
  EXPECT_EQ(outcome.output.substr(lf + 1), kNulShown);
}

// Signal tests run in a forked child: the test process keeps its own handlers.
TEST(CheckInterrupt, TurnsSignalsIntoErrors) {
  struct Case {
    int signo;
    const char* expected;
  };
  for (const Case& c :
       {Case{SIGINT, "EControlC: Control-C hit"}, Case{SIGQUIT, "EQuit: Quit key hit"}}) {
    ChildOutcome outcome = RunInChild([&]() -> std::string {
      InstallSignalHandlers();
      if (InterruptPending()) return "pending before any signal";
      try {
        CheckInterrupt();
      } catch (const ServiceError&) {
        return "error before any signal";
      }
      raise(c.signo);  // the handler only records it; the process goes on
      if (!InterruptPending()) return "signal not recorded";
      try {
        CheckInterrupt();
        return "no error after the signal";
      } catch (const ServiceError& e) {
        return std::string(ErrorKindName(e.Kind())) + ": " + e.what();
      }
    });
    ASSERT_TRUE(outcome.finished);
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
        << "signal " << c.signo << " ended the child";
    EXPECT_EQ(outcome.output, c.expected);
  }
}

TEST(InstallSignalHandlers, InstallsWithoutRestart) {
  ChildOutcome outcome = RunInChild([]() -> std::string {
    InstallSignalHandlers();
    std::string result;
    for (int signo : {SIGINT, SIGQUIT}) {
      struct sigaction current {};
      sigaction(signo, nullptr, &current);
      if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) result += "no handler;";
      if (current.sa_flags & SA_RESTART) result += "SA_RESTART;";
    }
    return result;
  });
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.output, "");
}

// How EndService ends the process, from the disposition the signal had before
// the handlers were installed.
struct EndCase {
  const char* name;
  ErrorKind kind;
  const char* message;
  void (*startDisposition)(int);  // SIGINT and SIGQUIT at start
  int endSignal;                  // 0: exit status 1 expected
};

std::ostream& operator<<(std::ostream& os, const EndCase& c) { return os << c.name; }

class EndServiceTable : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndServiceTable, ReportsAndEnds) {
  const EndCase& c = GetParam();
  ChildOutcome outcome = RunInChild([&]() -> std::string {
    signal(SIGINT, c.startDisposition);
    signal(SIGQUIT, c.startDisposition);
    InstallSignalHandlers();
    EndService(ServiceError(c.kind, c.message), "rjlink");
  });
  ASSERT_TRUE(outcome.finished);
  if (c.endSignal != 0) {
    ASSERT_TRUE(WIFSIGNALED(outcome.status)) << "status " << outcome.status;
    EXPECT_EQ(WTERMSIG(outcome.status), c.endSignal);
  } else {
    ASSERT_TRUE(WIFEXITED(outcome.status)) << "status " << outcome.status;
    EXPECT_EQ(WEXITSTATUS(outcome.status), 1);
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_match(outcome.output, m, kReportForm)) << outcome.output;
  EXPECT_EQ(m[1], ErrorKindName(c.kind));
  EXPECT_EQ(m[3], std::string(c.message) + ".");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EndServiceTable,
    ::testing::Values(
        EndCase{"control_c", ErrorKind::kControlC, "Control-C hit", SIG_DFL, SIGINT},
        EndCase{"quit", ErrorKind::kQuit, "Quit key hit", SIG_DFL, SIGQUIT},
        EndCase{"conversion", ErrorKind::kConvertError, "'' is not a valid integer value", SIG_DFL,
                0},
        EndCase{"file", ErrorKind::kInOutError, "I/O error 13", SIG_DFL, 0},
        EndCase{"out_of_memory", ErrorKind::kOutOfMemory, "Out of memory", SIG_DFL, 0},
        // A signal ignored at start does not end the process when re-sent.
        EndCase{"control_c_ignored_at_start", ErrorKind::kControlC, "Control-C hit", SIG_IGN, 0},
        EndCase{"quit_ignored_at_start", ErrorKind::kQuit, "Quit key hit", SIG_IGN, 0}));

}  // namespace
}  // namespace rjlink
