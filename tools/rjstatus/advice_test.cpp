#include "advice.h"

#include <gtest/gtest.h>

#include <regex>

#include "test_logs.h"

namespace rjlink::status {
namespace {

using namespace rjlink::status::testing;

// The operator guide's catalogue of reports and the table in status.cpp
// agree: every message the guide lists gets its own advice, not the
// general one of its kind.
TEST(StatusAdvice, EveryReportOfTheGuideHasItsAdvice) {
  std::string guide = ReadText(std::string(RJLINK_SOURCE_DIR) + "/docs/operator-guide.md");
  std::size_t from = guide.find("## Error reports and what to do");
  ASSERT_NE(from, std::string::npos);
  std::size_t to = guide.find("\n## ", from + 3);
  std::string section = guide.substr(from, to - from);

  // "### EFCreateError — `Cannot create file get.tmp`": the kind and its message.
  int headings = 0;
  std::regex heading(R"(\n### (E[A-Za-z]+) — `([^`<]+)`)");
  for (std::sregex_iterator it(section.begin(), section.end(), heading), end; it != end; ++it) {
    ++headings;
    EXPECT_NE(ReportAdvice((*it)[1].str(), (*it)[2].str() + ".", false), "") << (*it)[0];
  }
  EXPECT_GE(headings, 4);

  int files = 0, ports = 0;
  std::regex fileRow(R"(\n\| `([^`]+)` \|)");
  for (std::sregex_iterator it(section.begin(), section.end(), fileRow), end; it != end; ++it) {
    std::string message = (*it)[1];
    if (message.find("<n>") != std::string::npos || message.find(" or ") != std::string::npos)
      continue;
    ++files;
    std::string advice = ReportAdvice("EInOutError", message + ".", false);
    EXPECT_NE(advice, "") << message;
    EXPECT_NE(advice, ReportAdvice("EInOutError", "I/O error 99.", false)) << message;
  }
  std::regex portRow(R"(\n\| (\d+) \| `([^`]+)` \|)");
  for (std::sregex_iterator it(section.begin(), section.end(), portRow), end; it != end; ++it) {
    ++ports;
    std::string message =
        "Communication error " + std::string((*it)[1]) + ": " + std::string((*it)[2]) + ".";
    std::string advice = ReportAdvice("ESynaSerError", message, false);
    EXPECT_NE(advice,
              ReportAdvice("ESynaSerError", "Communication error 99: SynaSer error: 99.", false))
        << message;
  }
  EXPECT_GE(files, 6);
  EXPECT_GE(ports, 9);
  EXPECT_EQ(ReportAdvice("EMadeUpError", "x", false), "");
}

// The advice for events not stored names the instance's directory, where
// rjcheck finds terminal.cfg, and comes before a report's.
TEST(StatusAdvice, UnstoredEventsPointToRjcheckInTheDirectory) {
  InstanceStatus s;
  s.unstoredTooLong = true;
  EXPECT_NE(UnstoredAdvice(s).find("in the instance's working directory"), std::string::npos);
  s.directory = "/var/lib/rjlink/gate";
  EXPECT_EQ(UnstoredAdvice(s).rfind("run `rjcheck --event` in /var/lib/rjlink/gate: ", 0), 0u)
      << UnstoredAdvice(s);
  s.lastReport = Report{"EControlC", "Control-C hit.", std::nullopt, false};
  EXPECT_EQ(
      InstanceAdvice(s),
      (std::vector<std::string>{UnstoredAdvice(s), "not a fault: stopped with Ctrl-C (SIGINT)"}));
  s.unstoredTooLong = false;
  EXPECT_EQ(InstanceAdvice(s),
            (std::vector<std::string>{"not a fault: stopped with Ctrl-C (SIGINT)"}));
  s.lastReport->kind = "EMadeUpError";
  EXPECT_TRUE(InstanceAdvice(s).empty());
}

}  // namespace
}  // namespace rjlink::status
