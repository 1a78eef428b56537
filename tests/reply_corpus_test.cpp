// The reply corpus against the real service and against rjcheck.
//
// Each directory of tests/fixtures/replies is one server reply and what the
// service does with it (reply_corpus.h). For every case directory found
// there (none is listed in code, so a new case is picked up by itself):
//
//   - TheServiceDoesWhatTheCaseSays: the real rjlink, black-box, on a linked
//     pty with the test HTTP server answering the case's reply. The terminal
//     sends a TableRequest (tables) or the test EventReport (event); a change
//     reply comes with the service's own change poll after 1330 idle passes,
//     which the fast_passes preload makes take a fraction of a second. The
//     frames the service sends in that pass (clock bytes as xx), how it ends
//     (the report on standard error, address masked) and whether the reply
//     had any effect are checked against the case files.
//   - RjcheckAgreesWithTheCase: `rjcheck --reply <case>/reply --as KIND
//     [--want-text] --json` must report the same frames, the same end of the
//     service and the same "ignored" (and "tabsync" for change replies), and
//     the judgement of the case: its verdict and exit status, where it says
//     the service ends and why, and its warnings by line and code.
#include "reply_corpus.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "check.h"  // rjcheck::kTestEventReport
#include "http_test_server.h"
#include "json_reader.h"
#include "service_runner.h"
#include "test_support.h"
#include "tool_run.h"
#include "transcript.h"

namespace rjlink::testing {
namespace {

constexpr int kStartWaitMs = 3000;        // the ClockSet comes at once
constexpr int kRequestWaitMs = 5000;      // a frame's request, or the sped-up change poll
constexpr int kChangePollWaitMs = 30000;  // 1330 sped-up idle passes on a loaded machine
constexpr int kBarrierWaitMs = 1000;      // one ChipReport pass; sent again after it
constexpr int kBarrierTries = 4;
constexpr int kEndWaitMs = 3000;
constexpr int kToolWaitMs = 10000;
// Let the pass that made the change poll take its frame step before the
// barrier's ChipReport is sent, so that it is not dropped there.
constexpr int kAfterChangePollMs = 100;
constexpr int kIdlePassesBeforeChangePoll = 1330;

// The EventReport that stands for the terminal's event in event cases: the
// one rjcheck stands an event reply against (index 1, code 1, pass type 1,
// place 1, 17 December 2026 08:15:30, bytes 14-16 zero), byte 13 = want-text.
FrameBuffer TestEventReport(int wantText) {
  FrameBuffer frame;
  frame.bytes = rjcheck::kTestEventReport;
  frame[rjcheck::kWantTextByte] = static_cast<std::uint8_t>(wantText);
  return frame;
}

// The barrier: a ChipReport and the last of its two log lines.
const FrameBuffer kChip =
    MakeFrame({4, 0x01, 0xAB, 0x00, 0xFF, 0x10, 0x0A, 1, 244, 1, 79, 11, 184, 128, 0, 2});
const std::string kChipLine = "Identifikace cipem 01AB00FF100A";
const std::string kChipStatus = "Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 2 LostUD";

const char kSubjectLine[] = "Prenos subjektu do RJ, index=";
const char kPermissionLine[] = "Prenos opravneni do RJ, kategorie=";
const char kStoredLine[] = "Udalost ulozena - OK";
const char kNotStoredLine[] = "Udalost neulozena - Error";
const char kTableSyncLine[] = "Synchrnizace tabulek RJ s dochazkou";

int Prikaz(const std::string& kind) {
  if (kind == "tables") return 1;
  if (kind == "event") return 2;
  return 4;
}

std::size_t CountPrefixed(const std::vector<std::string>& lines, const std::string& prefix) {
  std::size_t n = 0;
  for (const std::string& line : lines) n += line.rfind(prefix, 0) == 0;
  return n;
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param;
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

class ReplyCorpusTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    std::string why = LoadReplyCase(ReplyCorpusDir(), GetParam(), &case_);
    ASSERT_EQ(why, "") << "case " << GetParam() << " does not keep the format";
  }

  ReplyCase case_;
};

// What one run of the service made of the case's reply.
struct ServiceRun {
  std::vector<std::string> frames;  // after the ClockSet, clock masked as the case writes it
  // Frames written after the barrier's log lines: not of the case's pass.
  std::vector<std::string> lateFrames;
  std::vector<std::string> lines;  // log messages after the banner
  bool ended = false;              // it ended by itself
  RunResult result;
  std::string stderrText;
  std::vector<std::string> requests;
  std::string transcript;  // for failure messages
};

// Runs the real service for `c` (see the top of the file). Fatal failures
// are only those that leave nothing to compare.
void RunService(const ReplyCase& c, ServiceRun* out) {
  HttpTestServer server(WebApp({{Prikaz(c.kind), HttpReply::Raw(OkReply(c.reply))}}));
  LinkedPty line;
  ServiceRunner runner;
  const std::string writeLog = runner.ScratchDir() + "/writes.log";
  Transcript transcript(runner, line.Master(), writeLog);
  runner.WriteWorkFile("terminal.cfg",
                       SettingsFile(line.PortNumber(), server.BaseUrl() + "/", "localhost", 0));
  RunOptions options;
  options.writeLog = writeLog;
  options.preload = {RJLINK_FAST_PASSES};
  options.env = {"RJLINK_TRIGGER_DIR=" + runner.ScratchDir()};
  if (c.kind == "change")
    options.env.push_back("RJLINK_FAST_PASSES=" + std::to_string(kIdlePassesBeforeChangePoll));
  ASSERT_EQ(runner.Start(options), "");
  ASSERT_TRUE(transcript.WaitForFrames(1, kStartWaitMs)) << runner.StderrText();
  line.ServiceOpened();
  ASSERT_EQ(transcript.Frames()[0].bytes[1], kClockSet);

  if (c.kind == "tables") line.SendFrame(TerminalFrame(MakeFrame({kTableRequest})));
  if (c.kind == "event") line.SendFrame(TerminalFrame(TestEventReport(c.wantText)));
  const int requestWaitMs = c.kind == "change" ? kChangePollWaitMs : kRequestWaitMs;
  ASSERT_TRUE(transcript.WaitUntil([&] { return server.WaitServed(1, 0); }, requestWaitMs))
      << "no request came\n"
      << transcript.Describe() << runner.StderrText();
  if (c.kind == "change")
    std::this_thread::sleep_for(std::chrono::milliseconds(kAfterChangePollMs));

  // Either the service ends with a report, or the pass ends and the next one
  // takes a ChipReport: everything of the case's pass is on the wire then.
  auto statusSeen = [&] {
    for (const std::string& l : transcript.Lines())
      if (l == kChipStatus) return true;
    return false;
  };
  for (int i = 0; i < kBarrierTries && !statusSeen() && runner.StderrText().empty(); ++i) {
    line.SendFrame(TerminalFrame(kChip));
    transcript.WaitUntil([&] { return statusSeen() || !runner.StderrText().empty(); },
                         kBarrierWaitMs);
  }
  out->ended = !statusSeen();
  if (out->ended) {
    out->result = runner.Wait(kEndWaitMs);
    transcript.Collect(100);  // what is still on its way on the line
  }

  // The barrier's first log line: frames written after it belong to a later pass.
  const std::vector<std::string>& lines = transcript.Lines();
  const std::size_t barrierLine =
      static_cast<std::size_t>(std::find(lines.begin(), lines.end(), kChipLine) - lines.begin());
  const std::vector<int> clock = ClockCommands(c.kind);
  for (std::size_t i = 1; i < transcript.Frames().size(); ++i) {
    const FrameBuffer& f = transcript.Frames()[i].bytes;
    std::optional<std::size_t> linesBefore = transcript.LinesBefore(transcript.Frames()[i]);
    EXPECT_TRUE(linesBefore.has_value()) << "frame " << i << " is missing from the write log";
    bool clockFrame = std::find(clock.begin(), clock.end(), f[1]) != clock.end();
    if (clockFrame) {
      // The masked bytes hold the service's clock of the moment.
      time_t sent = ClockBlockTime(f);
      EXPECT_LE(sent, transcript.Frames()[i].readAt) << FrameText(f, false);
      EXPECT_GE(sent, transcript.Frames()[i].readAt - kStampSlackSeconds) << FrameText(f, false);
      EXPECT_EQ(f[9], 0) << FrameText(f, false);
    }
    bool late = !out->ended && linesBefore.value_or(0) > barrierLine;
    (late ? out->lateFrames : out->frames).push_back(FrameText(f, clockFrame));
  }
  out->lines = transcript.Lines();
  out->stderrText = runner.StderrText();
  out->requests = server.Requests();
  out->transcript = transcript.Describe();
  if (!out->ended) {
    runner.Signal(SIGTERM);
    runner.Wait(kEndWaitMs);
  }
}

TEST_P(ReplyCorpusTest, TheServiceDoesWhatTheCaseSays) {
  const ReplyCase& c = case_;
  SCOPED_TRACE(c.note);
  ServiceRun run;
  ASSERT_NO_FATAL_FAILURE(RunService(c, &run));
  const std::string context = run.transcript + run.stderrText;

  ASSERT_EQ(run.requests.size(), 1u) << context;
  EXPECT_NE(run.requests[0].find("qzsync.php?prikaz=" + std::to_string(Prikaz(c.kind))),
            std::string::npos)
      << run.requests[0];

  // How it ends: orderly, with exactly the case's report; or not at all.
  if (c.outcome == "ends") {
    ASSERT_TRUE(run.ended) << "the service runs on\n" << context;
    EXPECT_TRUE(run.result.exited && run.result.exitCode == 1) << context;
    EXPECT_EQ(MaskReportAddress(run.stderrText), c.report);
  } else {
    ASSERT_FALSE(run.ended) << "the service ended\n" << context;
    EXPECT_EQ(run.stderrText, "");
  }

  std::vector<std::string> frames = run.frames;
  std::size_t notices = 0;
  if (c.kind == "change") {
    // The change signal shows as TablesChanged at the end of the same pass.
    auto isNotice = [](const std::string& f) { return f.rfind("07", 0) == 0; };
    notices = static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), isNotice));
    std::erase_if(frames, isNotice);
    EXPECT_EQ(notices, c.tabsync == 1 ? 1u : 0u) << "TablesChanged frames\n" << context;
    EXPECT_EQ(CountPrefixed(run.lines, kTableSyncLine), c.tabsync == 1 ? 1u : 0u) << context;
  }
  EXPECT_EQ(frames, c.frames) << "frames sent\n" << context;
  EXPECT_EQ(run.lateFrames, std::vector<std::string>{}) << "frames after the pass\n" << context;

  // A reply that is ignored is not read: nothing of it reaches the log.
  if (c.outcome == "ignored") {
    for (const char* line :
         {kSubjectLine, kPermissionLine, kStoredLine, kNotStoredLine, kTableSyncLine})
      EXPECT_EQ(CountPrefixed(run.lines, line), 0u) << line << "\n" << context;
  }
  if (c.kind == "tables") {
    // One log line per record sent, and one for the line that ended the service.
    std::size_t records = 0;
    for (const std::string& f : run.frames)
      records += f.rfind("03", 0) == 0 || f.rfind("04", 0) == 0;
    EXPECT_EQ(CountPrefixed(run.lines, kSubjectLine) + CountPrefixed(run.lines, kPermissionLine),
              records + (c.outcome == "ends" ? 1 : 0))
        << context;
  }
  if (c.kind == "event" && !run.frames.empty()) {
    EXPECT_GE(CountPrefixed(run.lines, kStoredLine), 1u) << context;
  }
}

// A member of a JSON object, of the given type; fails the test when missing.
const JsonValue* Member(const JsonValue& object, const char* key, JsonValue::Type type) {
  const JsonValue* v = object.Find(key);
  EXPECT_NE(v, nullptr) << "no \"" << key << "\"";
  if (v == nullptr) return nullptr;
  EXPECT_EQ(static_cast<int>(v->type), static_cast<int>(type))
      << "\"" << key << "\" of another type";
  return v->type == type ? v : nullptr;
}

// The length of the valid UTF-8 sequence at `at`, or 0.
std::size_t Utf8Sequence(const std::string& s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned lead = byte(at);
  std::size_t n = 0;
  if (lead < 0x80) {
    n = 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
  }
  if (n == 0 || at + n > s.size()) return 0;
  unsigned cp = n == 1 ? lead : lead & (0xFFu >> (n + 1));
  for (std::size_t i = 1; i < n; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + i) & 0x3Fu);
  }
  const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return 0;
  return n;
}

// `bytes` as the text a JSON string carries them in, the way rjcheck writes a
// report: UTF-8 kept as it is, every other byte b as the character U+00b.
std::string AsJsonText(const std::string& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size();) {
    if (std::size_t n = Utf8Sequence(bytes, i); n > 0) {
      text += bytes.substr(i, n);
      i += n;
    } else {
      const unsigned b = static_cast<unsigned char>(bytes[i++]);
      text += static_cast<char>(0xC0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return text;
}

TEST_P(ReplyCorpusTest, RjcheckAgreesWithTheCase) {
  const ReplyCase& c = case_;
  SCOPED_TRACE(c.note);
  std::vector<std::string> argv = {RJCHECK_BINARY, "--reply", c.dir + "/reply", "--as", c.kind};
  if (c.kind == "event" && c.wantText == 1) argv.push_back("--want-text");
  argv.push_back("--json");
  ToolRun run = RunTool(argv, kToolWaitMs);
  ASSERT_EQ(run.failure, "");
  const std::string context = "stdout:\n" + run.stdoutText + "stderr:\n" + run.stderrText;
  // Only a clean verdict exits 0; every other is a fault of the script (1).
  EXPECT_EQ(run.exitCode, c.verdict == "clean" ? 0 : 1) << context;

  std::string error;
  JsonValue doc;
  ASSERT_TRUE(ParseJson(run.stdoutText, &doc, &error)) << error << "\n" << context;
  const JsonValue* replies = Member(doc, "replies", JsonValue::Type::kArray);
  ASSERT_NE(replies, nullptr) << context;
  ASSERT_EQ(replies->array.size(), 1u) << context;
  const JsonValue& r = replies->array[0];

  if (const JsonValue* kind = Member(r, "kind", JsonValue::Type::kString)) {
    EXPECT_EQ(kind->string, c.kind);
  }
  if (const JsonValue* bytes = Member(r, "bytes", JsonValue::Type::kNumber)) {
    EXPECT_EQ(bytes->number, static_cast<double>(c.reply.size()));
  }
  if (const JsonValue* ignored = Member(r, "ignored", JsonValue::Type::kBool)) {
    EXPECT_EQ(ignored->boolean, c.outcome == "ignored") << context;
  }
  const JsonValue* ends = r.Find("ends_service");
  ASSERT_NE(ends, nullptr) << "no \"ends_service\"\n" << context;
  if (c.outcome == "ends") {
    ASSERT_EQ(ends->type, JsonValue::Type::kString) << context;
    std::string report = MaskReportAddress(ends->string);
    if (!report.ends_with("\n")) report += "\n";
    EXPECT_EQ(report, AsJsonText(c.report));
  } else {
    EXPECT_EQ(ends->type, JsonValue::Type::kNull) << context;
  }
  if (const JsonValue* frames = Member(r, "frames", JsonValue::Type::kArray)) {
    std::vector<std::string> got;
    for (const JsonValue& f : frames->array)
      got.push_back(f.type == JsonValue::Type::kString
                        ? CanonicalFrameText(f.string, ClockCommands(c.kind))
                        : "(not a string)");
    EXPECT_EQ(got, c.frames) << context;
  }
  if (c.kind == "change") {
    if (const JsonValue* tabsync = Member(r, "tabsync", JsonValue::Type::kBool)) {
      EXPECT_EQ(tabsync->boolean, c.tabsync == 1) << context;
    }
  }

  // The judgement.
  if (const JsonValue* verdict = Member(r, "verdict", JsonValue::Type::kString)) {
    EXPECT_EQ(verdict->string, c.verdict) << context;
  }
  const JsonValue* at = r.Find("ends_at");
  ASSERT_NE(at, nullptr) << "no \"ends_at\"\n" << context;
  if (c.verdict == "ends-service") {
    ASSERT_EQ(at->type, JsonValue::Type::kObject) << context;
    const JsonValue* line = Member(*at, "line", JsonValue::Type::kNumber);
    const JsonValue* field = Member(*at, "field", JsonValue::Type::kNumber);
    const JsonValue* cause = Member(*at, "cause", JsonValue::Type::kString);
    if (line) {
      EXPECT_EQ(line->number, c.endsLine) << context;
    }
    if (field) {
      EXPECT_EQ(field->number, c.endsField) << context;
    }
    if (cause) {
      EXPECT_EQ(cause->string, c.endsCause) << context;
    }
  } else {
    EXPECT_EQ(at->type, JsonValue::Type::kNull) << context;
  }
  if (const JsonValue* warnings = Member(r, "warnings", JsonValue::Type::kArray)) {
    std::vector<std::pair<int, std::string>> got;
    for (const JsonValue& w : warnings->array) {
      const JsonValue* line = Member(w, "line", JsonValue::Type::kNumber);
      const JsonValue* code = Member(w, "code", JsonValue::Type::kString);
      got.emplace_back(line ? static_cast<int>(line->number) : -1, code ? code->string : "");
    }
    EXPECT_EQ(got, c.warnings) << context;
  }
}

// A case that rjcheck writes from the reply (--save-case) is one the loader
// takes, and says what the case says: a reply captured at a site becomes a
// case as it is.
TEST_P(ReplyCorpusTest, RjcheckSavesTheSameCase) {
  const ReplyCase& c = case_;
  TempDir scratch;
  const std::string dir = scratch.Join("saved");
  std::vector<std::string> argv = {RJCHECK_BINARY, "--reply", c.dir + "/reply", "--as", c.kind};
  if (c.kind == "event" && c.wantText == 1) argv.push_back("--want-text");
  argv.insert(argv.end(), {"--save-case", dir});
  ToolRun run = RunTool(argv, kToolWaitMs);
  ASSERT_EQ(run.failure, "");
  ReplyCase saved;
  ASSERT_EQ(LoadReplyCase(scratch.Path(), "saved", &saved), "") << run.stdoutText << run.stderrText;
  EXPECT_EQ(saved.reply, c.reply);
  EXPECT_EQ(saved.kind, c.kind);
  EXPECT_EQ(saved.wantText, c.wantText);
  EXPECT_EQ(saved.frames, c.frames);
  EXPECT_EQ(saved.outcome, c.outcome);
  EXPECT_EQ(saved.report, c.report);
  EXPECT_EQ(saved.tabsync, c.tabsync);
  EXPECT_EQ(saved.verdict, c.verdict);
  EXPECT_EQ(saved.endsLine, c.endsLine);
  EXPECT_EQ(saved.endsField, c.endsField);
  EXPECT_EQ(saved.endsCause, c.endsCause);
  EXPECT_EQ(saved.warnings, c.warnings);
}

// The judgement file is strict too: a slip in it is the case's own failure,
// never a verdict that passes. Each row is a judgement for a handled table
// reply (the corpus's tables-sample) or an ignored one (tables-30-bytes).
TEST(ReplyCorpusFormatTest, AJudgementThatDoesNotFitIsRefused) {
  struct Row {
    const char* base;  // the case whose other files are taken
    std::string judgement;
    std::string why;  // part of the loader's answer; "" when it takes the case
  };
  for (const Row& r : std::vector<Row>{
           {"tables-sample", "# a comment\nverdict: clean\n", ""},
           {"tables-sample", "verdict: warnings\nwarning: line 2 minutes-sign\n", ""},
           {"tables-30-bytes", "verdict: ignored\n", ""},
           {"tables-sample", "", "no verdict"},
           {"tables-sample", "verdict: clen\n", "not a verdict, ends or warning line"},
           {"tables-sample", "verdict: clean\nverdict: clean\n", "a second verdict"},
           {"tables-sample", "verdict: clean\nwarning: line 2 minutes-sign\n",
            "warnings with the verdict clean"},
           {"tables-sample", "verdict: warnings\n", "the verdict warnings without a warning"},
           {"tables-sample", "verdict: warnings\nwarning: line x minutes-sign\n",
            "not a verdict, ends or warning line"},
           {"tables-sample", "verdict: clean\nends: line 1 field 1\n",
            "an ends line goes with the verdict ends-service"},
           {"tables-sample", "verdict: ends-service\nends: line 1 field 1 cause html\n",
            "verdict ends-service for a reply whose outcome is handled"},
           {"tables-sample", "verdict: ignored\n", "verdict ignored for a handled reply"},
           {"tables-30-bytes", "verdict: clean\n", "verdict clean for an ignored reply"},
           {"tables-30-bytes", "verdict: ignored\nends: line 1 field 9\n",
            "not a verdict, ends or warning line"},
       }) {
    SCOPED_TRACE(r.judgement);
    TempDir scratch;
    const std::string dir = scratch.Join("case");
    std::filesystem::copy(ReplyCorpusDir() + "/" + r.base, dir);
    WriteFile(dir + "/judgement", r.judgement);
    ReplyCase c;
    std::string why = LoadReplyCase(scratch.Path(), "case", &c);
    if (r.why.empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(r.why), std::string::npos) << why;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, ReplyCorpusTest,
                         ::testing::ValuesIn(ListReplyCases(ReplyCorpusDir())), TestName);

}  // namespace
}  // namespace rjlink::testing
