// Black-box tests of the checker rjcheck: the real binary on saved replies,
// live against the test HTTP server from a service's working directory, an
// unreachable server, a settings error reported as the service reports it,
// the URL and status of each request, secrets of the URL never printed, the
// test event's values, case directories that are always made new, and the
// JSON read back by a strict reader.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "http_test_server.h"
#include "json_reader.h"
#include "pty_pair.h"
#include "server/http_client.h"  // Base64Encode
#include "service_runner.h"
#include "test_support.h"

namespace rjlink::testing {
namespace {

using ::testing::HasSubstr;

constexpr int kRunLimitMs = 20000;  // bounds a hang; a run takes milliseconds

// Tests compare exitCode with 0 to 3, so a run killed by a signal, which leaves -1 here, can't
// pass for a real result. The codes 126 and 127 come from the child in StartCheck when it could
// not set itself up or start the binary.
struct CheckRun {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Returns the bytes unchanged, NUL and CR included. A path that cannot be opened yields an empty
// string, so a comparison with "" does not tell a missing file from an empty one; tests that care
// about existence call access instead.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Creates the file or replaces its whole content. Used for paths outside a Scratch directory, such
// as the serial lock file.
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Starts build/rjcheck with `args` in `dir`, `environment` ("NAME=value")
// added to its environment, standard output and error into files beside it.
pid_t StartCheck(const std::string& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& environment = {}) {
  // The output files sit next to the working directory, not in it, so a test can check that
  // rjcheck left its own directory untouched. Both names are fixed per directory: a second run in
  // the same Scratch overwrites the first one's output, so finish one run before starting the
  // next.
  std::string outPath = dir + "/../rjcheck.out";
  std::string errPath = dir + "/../rjcheck.err";
  pid_t pid = fork();
  if (pid == 0) {
    // The files are opened before chdir, so a relative `dir` still resolves against the directory
    // of the test process.
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // After fork the child must leave through _exit: exit or a return would flush the stdio
    // buffers copied from the parent and carry on running the test program a second time. 126 and
    // 127 lie outside the codes the tests expect of rjcheck, so a failed setup shows up as a
    // mismatch.
    if (out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    // putenv keeps the pointer and does not copy the text, so the strings must stay alive until
    // execv has built the new environment; they do, as this loop refers to the caller's vector. A
    // variable of the same name that was inherited is replaced, and the rest of the environment is
    // passed on.
    for (const std::string& e : environment) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv = {const_cast<char*>(RJCHECK_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // execv finds the end of the argument list by this null pointer.
    argv.push_back(nullptr);
    execv(RJCHECK_BINARY, argv.data());
    _exit(127);
  }
  return pid;
}

// Waits for the rjcheck of StartCheck in `dir` to end (killed after
// kRunLimitMs) and reads what it wrote.
CheckRun FinishCheck(const std::string& dir, pid_t pid) {
  std::string outPath = dir + "/../rjcheck.out";
  std::string errPath = dir + "/../rjcheck.err";
  CheckRun run;
  int status = 0;
  // The steady clock keeps the limit true when the machine's wall clock is set during a run.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
  // With WNOHANG, waitpid returns 0 while the child runs and its PID once it has ended, which also
  // reaps it. Polling is what makes the time limit possible; a plain waitpid would block for as
  // long as rjcheck hangs.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // The blocking wait after SIGKILL reaps the child and stores its status. That status says
      // "ended by a signal", so exitCode stays -1, and the output read below is whatever had been
      // written up to then.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "rjcheck still ran after " << kRunLimitMs << " ms";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  // Read after the process has ended, so the files hold everything it wrote.
  run.out = ReadAll(outPath);
  run.err = ReadAll(errPath);
  return run;
}

// Runs build/rjcheck with `args` in `dir` to its end.
CheckRun RunCheck(const std::string& dir, const std::vector<std::string>& args,
                  const std::vector<std::string>& environment = {}) {
  return FinishCheck(dir, StartCheck(dir, args, environment));
}

// Uses EXPECT because gtest's ASSERT macros return without a value and so cannot stand in a
// function that returns one. On text that does not parse, the failure is recorded with the
// parser's message, and the caller goes on with the value as the parser left it.
JsonValue ParsedJson(const std::string& text) {
  JsonValue value;
  std::string error;
  EXPECT_TRUE(ParseJson(text, &value, &error)) << error << "\n" << text;
  return value;
}

// A directory with work/ in it, removed afterwards.
class Scratch {
 public:
  Scratch() : runner_() {}
  std::string Work() const { return runner_.WorkDir(); }
  std::string Path(const std::string& name) const { return runner_.WorkPath(name); }
  void Write(const std::string& name, const std::string& bytes) const {
    runner_.WriteWorkFile(name, bytes);
  }

 private:
  ServiceRunner runner_;  // only for its scratch directory
};

const std::string kTables =
    "1|ABCDEF012345|0102|3|2400\r\n"
    "2|00000000000A|9876|1|-90\r\n"
    "-------\r\n"
    "1|0|450|1020|3\r\n";
// 8 bytes long. A body of 30 bytes or fewer is ignored, so a run that gets this as its change
// reply exits 1 even when the other replies are good. Tests that need an accepted "no change"
// append 30 "#" characters and a line end, which makes 39 bytes.
const std::string kChangeReply = "nothing\n";
// The first line converts and yields a frame; the blank after the second 2400 is what ends the
// service. So exactly one employee frame precedes the end.
const std::string kFatalTables =
    "1|ABCDEF012345|0102|3|2400\n"
    "2|ABCDEF012345|0102|3|2400 \n";
// The first line brings the length to 31 bytes (21 + 8 + 2), one more than the 30 at which a reply
// is still ignored. Shortening that line would turn a reported change into an ignored reply.
const std::string kChangedReply = "# the tables changed\ntabsync\n1\n";

// ---- Saved replies ---------------------------------------------------------

TEST(RjcheckE2eTest, SavedReplyJsonHasTheFramesWarningsAndEnd) {
  Scratch s;
  s.Write("reply", "1|ABCDEF012345|0102|300|2400\n70000|1|0102|3|0\n2|x|3|4|5 \n3|?|3|3|3\n");
  CheckRun run = RunCheck(s.Work(), {"--reply", "reply", "--as", "tables", "--json"});
  EXPECT_EQ(run.exitCode, 1) << run.err;
  JsonValue json = ParsedJson(run.out);
  EXPECT_FALSE(json["ok"].boolean);
  ASSERT_EQ(json["replies"].array.size(), 1u);
  const JsonValue& reply = json["replies"][0];
  EXPECT_EQ(reply["kind"].string, "tables");
  // A saved reply was not asked for over HTTP, so the JSON has no "request" member at all;
  // "tabsync" is likewise left out for a reply of the kind "tables".
  EXPECT_EQ(reply.Find("request"), nullptr);
  EXPECT_EQ(reply.Find("tabsync"), nullptr);
  EXPECT_EQ(reply["bytes"].number, 67);
  EXPECT_FALSE(reply["ignored"].boolean);
  ASSERT_EQ(reply["ends_service"].type, JsonValue::Type::kString);
  EXPECT_TRUE(
      IsReport(reply["ends_service"].string, "EConvertError", "'5 ' is not a valid integer value."))
      << reply["ends_service"].string;
  // TablesBegin and the two subjects before the line that ends the service.
  ASSERT_EQ(reply["frames"].array.size(), 3u);
  EXPECT_THAT(reply["frames"][0].string, ::testing::MatchesRegex("02[0-9A-F]{30}"));
  // After the type byte 03 come index 0001, the chip and 0102. The 2C is what is left of 300 in
  // one byte: 300 - 256 = 44. The 28 is 40, and 2400 minutes are 40 hours.
  EXPECT_EQ(reply["frames"][1].string, "030001ABCDEF01234501022C28000000");
  // 70000 - 65536 = 4464, which is 1170 in hexadecimal: the index as the terminal would get it.
  // The one-character chip "1" becomes the byte 01 followed by five zero bytes.
  EXPECT_EQ(reply["frames"][2].string, "03117001000000000001020300000000");
  ASSERT_EQ(reply["warnings"].array.size(), 3u);
  EXPECT_EQ(reply["warnings"][0]["line"].number, 1);
  EXPECT_EQ(reply["warnings"][0]["code"].string, "byte-range");
  EXPECT_THAT(reply["warnings"][0]["message"].string, HasSubstr("number \"300\""));
  EXPECT_EQ(reply["warnings"][1]["line"].number, 2);
  EXPECT_EQ(reply["warnings"][1]["code"].string, "index-16-bits");
  EXPECT_THAT(reply["warnings"][1]["message"].string, HasSubstr("index \"70000\""));
  EXPECT_EQ(reply["warnings"][2]["line"].number, 2);
  EXPECT_EQ(reply["warnings"][2]["code"].string, "chip-length");
  EXPECT_THAT(reply["warnings"][2]["message"].string, HasSubstr("chip \"1\""));
  // Where and why it ends, for a program as for people.
  EXPECT_EQ(reply["verdict"].string, "ends-service");
  // Field 5 is counted from 1 and is the last one on the line. The text is given with its trailing
  // blank, since that blank is the cause.
  const JsonValue& at = reply["ends_at"];
  EXPECT_EQ(at["line"].number, 3);
  EXPECT_EQ(at["field"].number, 5);
  EXPECT_EQ(at["field_name"].string, "signed minutes");
  EXPECT_EQ(at["text"].string, "2|x|3|4|5 ");
  EXPECT_EQ(at["cause"].string, "trailing-blank");
  EXPECT_EQ(at["hint"].string, "a blank after the number");
}

TEST(RjcheckE2eTest, SavedRepliesAndTheirExitStatus) {
  Scratch s;
  // 0xF8 and 0xED are the letters r with caron and i with acute in Windows-1250; the report shows
  // them as plain "ri", hence "Prichod" below. The literal is split before "chod" because a
  // hexadecimal escape takes in every hex digit that follows, and "c" is one.
  s.Write("event",
          "---OK---\r\nP\xF8\xED"
          "chod\r\n<!-- ulozeno -->\r\n");
  // 12 bytes, so it is ignored for its length although its first line is the expected ---OK---.
  // Read as a change reply it is ignored too, and the report says both that there is no change and
  // that this is what the reply says.
  s.Write("short", "---OK---\nok\n");
  // The three bytes of the UTF-8 byte-order mark stand before the text, so the first line is no
  // longer exactly ---OK---. Both replies with the mark are longer than 30 bytes, which leaves the
  // mark as the one reason for the verdicts "NOT ACKNOWLEDGED" and "CHANGE LOST".
  s.Write("bom-ok", "\xEF\xBB\xBF---OK---\r\nUlozeno\r\n<!-- stored -->\r\n");
  s.Write("bom-tabsync", "\xEF\xBB\xBFtabsync\r\n<!-- tables changed -->\r\n");
  // A separator line with no records on either side. 32 dashes and the line end make 34 bytes; a
  // separator of 30 bytes or fewer would be ignored for its length, not read as empty tables.
  s.Write("dashes", std::string(32, '-') + "\r\n");
  // The same word with its two accented letters in UTF-8, two bytes each. It is a fault when the
  // display text is asked for, and no matter otherwise; the rows below run it both ways.
  s.Write("utf8",
          "---OK---\nP\xC5\x99\xC3\xAD"
          "chod\n<!-- ulozeno -->\n");
  struct Row {
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // part of the report
  };
  for (const Row& r : std::vector<Row>{
           {{"--reply", "event", "--as", "event", "--want-text"}, 0, "EventAck text \"Prichod\""},
           {{"--reply", "event", "--as", "event"}, 0, "EventAck for event 1 (no text)"},
           {{"--reply", "short", "--as", "event"},
            1,
            "IGNORED: 30 bytes or fewer: no EventAck, the terminal keeps the event and sends it "
            "again"},
           {{"--reply", "short", "--as", "change"}, 1, "change signal: no\n"},
           {{"--reply", "utf8", "--as", "event", "--want-text"}, 1, "looks like UTF-8"},
           // Without --want-text the terminal shows no text: nothing to judge.
           {{"--reply", "utf8", "--as", "event"}, 0, "verdict: handled, nothing lost"},
           {{"--reply", "short", "--as", "change"}, 1, "read as no change, which is what it says"},
           {{"--reply", "bom-ok", "--as", "event"}, 1, "verdict: NOT ACKNOWLEDGED"},
           {{"--reply", "bom-tabsync", "--as", "change"}, 1, "verdict: CHANGE LOST"},
           {{"--reply", "dashes", "--as", "tables"}, 0, "(empty tables)"},
           {{"--reply", "event", "--as", "event", "--index", "300", "--time",
             "2005-02-01 07:05:00"},
            0,
            "EventAck for event 300 (no text)"},
       }) {
    CheckRun run = RunCheck(s.Work(), r.args);
    // Names the row by its file and its kind, so each row must keep the order --reply, file, --as,
    // kind at its front.
    SCOPED_TRACE(r.args[1] + " " + r.args[3]);
    EXPECT_EQ(run.exitCode, r.exitCode) << run.out << run.err;
    EXPECT_THAT(run.out, HasSubstr(r.out));
  }
}

// A table of 70,000 employee lines: rjlink refuses it before its first
// record, and rjcheck says so with the count, in its report and its JSON,
// and exits 1. The reply is made here: too big to keep in the tree.
TEST(RjcheckE2eTest, ATableOfMoreRecordsThanATerminalAddressesIsRefusedWithItsCount) {
  Scratch s;
  std::string table;
  // The remainder keeps each index within 16 bits, so no line earns an index warning and the count
  // alone leads to the refusal. The indexes 0 to 4463 occur twice, as 70000 - 65536 = 4464.
  for (int i = 0; i < 70000; ++i) table += std::to_string(i % 65536) + "|ABCDEF012345|0102|3|0\n";
  s.Write("big", table + "-------\n1|0|450|1020|3\n");
  CheckRun run = RunCheck(s.Work(), {"--reply", "big", "--as", "tables"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_THAT(run.out,
              HasSubstr("verdict: TABLES REFUSED: 70000 employee lines, at most 65536 of a kind"));
  EXPECT_THAT(run.out, HasSubstr("REFUSED: 70000 employee line(s), 1 permission line(s)"));

  CheckRun json = RunCheck(s.Work(), {"--reply", "big", "--as", "tables", "--json"});
  EXPECT_EQ(json.exitCode, 1) << json.err;
  const JsonValue parsed = ParsedJson(json.out);
  const JsonValue& reply = parsed["replies"][0];
  EXPECT_EQ(reply["verdict"].string, "tables-refused");
  EXPECT_EQ(reply["refused"]["employees"].number, 70000);
  // The permission lines are counted as well, although it is the employee lines that exceed the
  // limit.
  EXPECT_EQ(reply["refused"]["permissions"].number, 1);
  EXPECT_EQ(reply["refused"]["most"].number, 65536);
  ASSERT_EQ(reply["frames"].array.size(), 1u);  // TablesBegin alone
}

TEST(RjcheckE2eTest, UsageErrorsExitTwo) {
  Scratch s;
  // Each row breaks one rule of the command line: an option without its partner, an unknown word,
  // a file that does not exist, or a value out of range or form. 65536 and 256 are one past the
  // largest value of 16 and of 8 bits; "+7" and " 5" are numbers to many parsers but are refused
  // here.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--reply", "x"},
           {"--reply", "x", "--as", "tabels"},
           {"--reply", "missing", "--as", "tables"},
           {"--bogus"},
           {"--firma", "7"},
           {"--url", "http://127.0.0.1:9/", "--firma", "70000"},
           {"--url", "http://127.0.0.1:9/", "--firma", "+7"},
           {"--url", "http://127.0.0.1:9/", "--event", "--index", "65536"},
           {"--url", "http://127.0.0.1:9/", "--event", "--index", " 5"},
           {"--url", "http://127.0.0.1:9/", "--event", "--code", "256"},
           {"--url", "http://127.0.0.1:9/", "--event", "--type", "-1"},
           {"--url", "http://127.0.0.1:9/", "--event", "--place", ""},
           {"--url", "http://127.0.0.1:9/", "--event", "--time", "1999-12-31 23:59:59"},
           {"--url", "http://127.0.0.1:9/", "--event", "--time", "2026-12-17"},
           {"--url", "http://127.0.0.1:9/", "--index", "5"},
           {"--url", "http://127.0.0.1:9/", "--want-text"},
           {"--reply", "x", "--as", "tables", "--type", "0"},
           {"--url", "http://127.0.0.1:9/", "--event", "--type", "0", "--save-case", "c"},
       }) {
    CheckRun run = RunCheck(s.Work(), args);
    // A run that had gone as far as asking a server that does not answer would exit 3, so a 2 with
    // an empty standard output also shows that the rows with --url were refused before any
    // request.
    EXPECT_EQ(run.exitCode, 2) << args[0] << " " << run.out;
    EXPECT_THAT(run.err, HasSubstr("rjcheck: "));
    EXPECT_EQ(run.out, "");
  }
}

TEST(RjcheckE2eTest, SaveCaseWritesTheCaseDirectory) {
  Scratch s;
  s.Write("reply", kTables);
  CheckRun run = RunCheck(s.Work(), {"--reply", "reply", "--as", "tables", "--save-case", "c"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  // Compared byte for byte, so the CR LF line ends of the reply must survive the saving.
  EXPECT_EQ(ReadAll(s.Path("c/reply")), kTables);
  EXPECT_EQ(ReadAll(s.Path("c/outcome")), "handled\n");
  std::string frames = ReadAll(s.Path("c/frames"));
  // The letters x are literal: the case file has them in place of 16 hex digits of the first frame
  // and of the last. Between those two come three frames, one for each record of kTables: two of
  // type 03 for the employees and one of type 04 for the permission. Each line is 32 hex digits, a
  // frame of 16 bytes.
  EXPECT_THAT(frames, ::testing::MatchesRegex("02x{16}0{14}\n(0[34][0-9A-F]{30}\n){3}05x{16}"
                                              "[0-9A-F]{14}\n"));
}

// ---- Live --------------------------------------------------------------------

TEST(RjcheckE2eTest, LiveChecksTheLineAndBothPollsWithTheServicesRequests) {
  LinkedPty pty;
  // A lock file held by this test process: a live process other than rjcheck.
  WriteAll(pty.LockPath(), "     " + std::to_string(getpid()) + "\n");
  // WebApp picks the reply by the number in prikaz: 4 is the change poll and 1 the tables.
  HttpTestServer server(
      WebApp({{4, HttpReply::Raw(OkReply(kChangedReply))}, {1, HttpReply::Raw(OkReply(kTables))}}));
  Scratch s;
  std::string settings = SettingsFile(pty.PortNumber(), server.BaseUrl() + "/kalvenix/", "web1", 7);
  s.Write("terminal.cfg", settings);
  // The running service's own reply file, mid-exchange: not to be touched.
  s.Write("get.txt", "the service's reply");

  // No arguments at all: rjcheck takes the port, URL, host and company from terminal.cfg in its
  // working directory, as the service does.
  CheckRun run = RunCheck(s.Work(), {});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr(pty.DevicePath() + ": a character device"));
  EXPECT_THAT(run.out, HasSubstr("held by PID " + std::to_string(getpid()) + " (rjlink_tests)"));
  EXPECT_THAT(run.out, HasSubstr("change signal: yes"));
  EXPECT_THAT(run.out, HasSubstr("line 4     PermissionRecord 1|0|450|1020|3"));

  std::string host = "Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n\r\n";
  // ElementsAre fixes the number, the order and every byte of the requests: the change poll first,
  // then the tables, and nothing else. The Host line and the empty line after it end each request,
  // so an added header would fail the test too.
  EXPECT_THAT(server.Requests(),
              ::testing::ElementsAre(
                  "GET /kalvenix/qzsync.php?prikaz=4&httphost=web1&firma=7 HTTP/1.0\r\n" + host,
                  "GET /kalvenix/qzsync.php?prikaz=1&httphost=web1&firma=7 HTTP/1.0\r\n" + host));
  // Nothing made or changed in the site's directory.
  EXPECT_NE(access(s.Path("get.tmp").c_str(), F_OK), 0);
  EXPECT_EQ(ReadAll(s.Path("get.txt")), "the service's reply");
  EXPECT_EQ(ReadAll(s.Path("terminal.cfg")), settings);
  // The test wrote this lock file itself. The checks above are EXPECTs, which do not leave the
  // test, so this line is reached after a failed check as well; an ASSERT placed before it could
  // skip the removal.
  unlink(pty.LockPath().c_str());
}

TEST(RjcheckE2eTest, RequestsAreByteForByteTheServices) {
  HttpTestServer server(
      WebApp({{4, HttpReply::Raw(OkReply(kChangedReply))},
              {1, HttpReply::Raw(OkReply(kTables))},
              {2, HttpReply::Raw(OkReply("---OK---\nUlozeno\n<!-- stored -->\n"))}}));
  LinkedPty line;
  std::string settings =
      SettingsFile(line.PortNumber(), server.BaseUrl() + "/kalvenix/", "web1", 12);

  // The service: its table request and its post of the same test event.
  ServiceRunner service;
  service.WriteWorkFile("terminal.cfg", settings);
  // Start returns an error text, and an empty one means that the service is running.
  ASSERT_EQ(service.Start(), "");
  FrameReader wire(line.Master());
  // The service's first frame shows that it has opened the line and is running; frames are sent to
  // it after that.
  ASSERT_TRUE(wire.Next(kRunLimitMs)) << service.StderrText();  // ClockSet
  line.ServiceOpened();
  line.SendFrame(TerminalFrame(MakeFrame({1})));
  // Waiting for the table request before sending the event fixes the order of the first two
  // requests, on which the indexes below rely.
  ASSERT_TRUE(server.WaitServed(1, kRunLimitMs)) << service.StderrText();
  FrameBuffer event;
  // The event sent up the serial line is the one rjcheck posts when no event options are given, so
  // the service's request and rjcheck's can be compared as whole strings.
  event.bytes = rjcheck::kTestEventReport;
  line.SendFrame(TerminalFrame(event));
  ASSERT_TRUE(server.WaitServed(2, kRunLimitMs)) << service.StderrText();

  // rjcheck beside it, with the same settings.
  Scratch s;
  s.Write("terminal.cfg", settings);
  // The service is still running here and holds the serial line, which rjcheck names by PID below.
  CheckRun run = RunCheck(s.Work(), {"--event"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("held by PID " + std::to_string(service.Pid()) + " (rjlink)"));

  std::vector<std::string> requests = server.Requests();
  // Two requests of the service and then three of rjcheck: change poll, tables, event. A further
  // request from the service in the meantime would make six and shift the indexes.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_THAT(requests[0], HasSubstr("prikaz=1&"));
  EXPECT_THAT(requests[1], HasSubstr("prikaz=2&"));
  EXPECT_THAT(requests[2], HasSubstr("prikaz=4&"));
  // The real comparison: tables with tables, event with event, headers included. The change poll
  // at index 2 has no counterpart among the service's requests here, so its command is all that is
  // checked.
  EXPECT_EQ(requests[3], requests[0]);
  EXPECT_EQ(requests[4], requests[1]);
}

TEST(RjcheckE2eTest, LiveJsonWithTheTestEvent) {
  HttpTestServer server(
      WebApp({{4, HttpReply::Raw(OkReply(kChangeReply))},
              {1, HttpReply::Raw(OkReply(kFatalTables))},
              {2, HttpReply::Raw(OkReply("---OK---\nUlozeno v poradku\n<!-- stored -->\n"))}}));
  Scratch s;
  CheckRun run = RunCheck(s.Work(), {"--url", server.BaseUrl() + "/", "--event", "--want-text",
                                     "--json", "--save-case", "saved"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  // With --json the notice about the stored test event goes to standard error, so that standard
  // output holds nothing but the JSON document.
  EXPECT_THAT(run.err, HasSubstr("the server stores"));
  JsonValue json = ParsedJson(run.out);
  EXPECT_FALSE(json["ok"].boolean);
  ASSERT_EQ(json["replies"].array.size(), 3u);
  const JsonValue& change = json["replies"][0];
  EXPECT_EQ(change["kind"].string, "change");
  EXPECT_EQ(change["request"].string, "GET /qzsync.php?prikaz=4 HTTP/1.0");
  EXPECT_TRUE(change["ignored"].boolean);  // the body alone counts, not the headers
  EXPECT_EQ(change["bytes"].number, static_cast<double>(kChangeReply.size()));
  EXPECT_FALSE(change["tabsync"].boolean);

  const JsonValue& tables = json["replies"][1];
  EXPECT_EQ(tables["request"].string, "GET /qzsync.php?prikaz=1 HTTP/1.0");
  EXPECT_TRUE(IsReport(tables["ends_service"].string, "EConvertError",
                       "'2400 ' is not a valid integer value."));
  // TablesBegin and the first employee; the second line ends the service before it yields a frame.
  EXPECT_EQ(tables["frames"].array.size(), 2u);

  const JsonValue& event = json["replies"][2];
  EXPECT_EQ(event["request"].string,
            "GET /qzsync.php?prikaz=2&indexza=1&kod=1&typpr=1&misto=1&datum=2026-12-17%208:15:30 "
            "HTTP/1.0");
  ASSERT_EQ(event["frames"].array.size(), 1u);
  EXPECT_EQ(event["frames"][0].string, "06556C6F7A656E6F207620706F726164");  // "Ulozeno v porad"
  ASSERT_EQ(event["warnings"].array.size(), 1u);
  EXPECT_EQ(event["warnings"][0]["line"].number, 2);

  // In a live run --save-case makes one directory for each reply, named change, tables and event,
  // under the one given.
  EXPECT_EQ(ReadAll(s.Path("saved/tables/reply")), kFatalTables);
  EXPECT_THAT(ReadAll(s.Path("saved/tables/outcome")),
              ::testing::MatchesRegex("ends\nException EConvertError in module rjlink at "
                                      "XXXXXXXX\\.\n'2400 ' is not a valid integer value\\.\n"));
  EXPECT_EQ(ReadAll(s.Path("saved/event/case")).find("want-text: 1\n") != std::string::npos, true);
  EXPECT_EQ(ReadAll(s.Path("saved/change/outcome")), "ignored\ntabsync: 0\n");
}

TEST(RjcheckE2eTest, UnreachableServerExitsThree) {
  std::string url;
  {
    // Starting a server and letting it go yields a port number that was free a moment ago, so the
    // connection is refused at once and no fixed port has to be assumed unused.
    HttpTestServer gone(HttpReply::CloseWithoutAnswer());
    url = gone.BaseUrl() + "/";
  }  // nothing listens there any more
  Scratch s;
  CheckRun run = RunCheck(s.Work(), {"--url", url});
  EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("SERVER UNREACHABLE: " + url + "qzsync.php?prikaz=4"));

  CheckRun json = RunCheck(s.Work(), {"--url", url, "--json"});
  EXPECT_EQ(json.exitCode, 3);
  EXPECT_TRUE(ParsedJson(json.out)["replies"][0]["ignored"].boolean);
}

TEST(RjcheckE2eTest, SettingsErrorIsTheServicesOwnReport) {
  std::string bad = "# port\nCOM2\n# url\nhttp://127.0.0.1:9/\n# host\nlocalhost\n# company\n0\n";
  Scratch s;
  s.Write("terminal.cfg", bad);
  CheckRun run = RunCheck(s.Work(), {"--json"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  // What it means, then the service's own report.
  const std::string meaning =
      "rjcheck: terminal.cfg line 2 (the port number): \"COM2\" is not a number rjlink reads: "
      "not a whole number";
  ASSERT_THAT(run.err, ::testing::StartsWith(meaning));
  // The first line is rjcheck's explanation; all that follows the first line end is the report in
  // the service's own form.
  std::string report = run.err.substr(run.err.find('\n') + 1);
  EXPECT_TRUE(IsReport(report, "EConvertError", "'COM2' is not a valid integer value.")) << run.err;

  // The service, given the same file, ends with the same report.
  ServiceRunner service;
  service.WriteWorkFile("terminal.cfg", bad);
  ASSERT_EQ(service.Start(), "");
  service.Wait(5000);
  std::regex address(" at [0-9A-F]{8}\\.");
  EXPECT_EQ(std::regex_replace(report, address, " at X."),
            std::regex_replace(service.StderrText(), address, " at X."));

  Scratch none;
  CheckRun missing = RunCheck(none.Work(), {});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_THAT(missing.err, HasSubstr("no terminal.cfg here"));
  // Asking for the settings in a directory without them must not create the file.
  EXPECT_NE(access(none.Path("terminal.cfg").c_str(), F_OK), 0);
}

TEST(RjcheckE2eTest, VersionIsTheProjects) {
  Scratch s;
  CheckRun run = RunCheck(s.Work(), {"--version"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, std::string("rjcheck ") + RJLINK_VERSION + "\n");
}

// ---- The request: its URL and the status of its reply ------------------------

TEST(RjcheckE2eTest, ShowsEachUrlAndStatusAndWarnsOnBoth) {
  // Longer than 30 bytes on purpose: a shorter body would be ignored for its length, and the
  // verdict would then be about that, not about the warnings.
  const std::string notFound =
      "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1></body></html>\n";
  HttpTestServer server(WebApp(
      {{4, HttpReply::Raw("HTTP/1.0 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
                          std::to_string(notFound.size()) + "\r\n\r\n" + notFound)},
       {1, HttpReply::Raw(OkReply(kTables))}}));
  Scratch s;
  // The script name is appended as it is, so "/good" becomes "/goodqzsync.php", both in the
  // requests the server sees and in the text shown.
  const std::string base = server.BaseUrl() + "/good";  // no "/" at its end

  CheckRun run = RunCheck(s.Work(), {"--url", base});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_THAT(run.out, HasSubstr("warning: the server URL \"" + base +
                                 "\" does not end in \"/\": rjlink glues the script name onto "
                                 "it and asks for \"" +
                                 base + "qzsync.php\""));
  EXPECT_THAT(run.out,
              HasSubstr("change reply to " + base + "qzsync.php?prikaz=4: HTTP status 404, " +
                        std::to_string(notFound.size()) + " bytes, "));
  EXPECT_THAT(run.out, HasSubstr("warning: HTTP status 404, not 200"));
  EXPECT_THAT(run.out,
              HasSubstr("tables reply to " + base + "qzsync.php?prikaz=1: HTTP status 200, " +
                        std::to_string(kTables.size()) + " bytes, "));
  // What the service would ask for, exactly.
  ASSERT_GE(server.Requests().size(), 2u);
  EXPECT_THAT(server.Requests()[0],
              ::testing::StartsWith("GET /goodqzsync.php?prikaz=4 HTTP/1.0\r\n"));

  CheckRun json = RunCheck(s.Work(), {"--url", base, "--json"});
  EXPECT_EQ(json.exitCode, 1);
  JsonValue doc = ParsedJson(json.out);
  EXPECT_FALSE(doc["ok"].boolean);
  // A warning about the URL concerns the whole run and stands at the top of the document; the 404
  // belongs to one reply and stands there. The tables reply can therefore be "clean" while "ok" is
  // false.
  ASSERT_EQ(doc["warnings"].array.size(), 1u);
  EXPECT_EQ(doc["warnings"][0]["code"].string, "url-path");
  const JsonValue& change = doc["replies"][0];
  EXPECT_EQ(change["url"].string, base + "qzsync.php?prikaz=4");
  EXPECT_EQ(change["request"].string, "GET /goodqzsync.php?prikaz=4 HTTP/1.0");
  EXPECT_EQ(change["status"].number, 404);
  EXPECT_EQ(change["verdict"].string, "warnings");
  ASSERT_EQ(change["warnings"].array.size(), 1u);
  EXPECT_EQ(change["warnings"][0]["code"].string, "http-status");
  const JsonValue& tables = doc["replies"][1];
  EXPECT_EQ(tables["status"].number, 200);
  EXPECT_EQ(tables["verdict"].string, "clean");
}

// ---- Secrets -------------------------------------------------------------------

TEST(RjcheckE2eTest, TheUrlsUserInformationIsNeverPrinted) {
  const std::string user = "siteuser";
  const std::string password = "S3cretPw";
  HttpTestServer server(
      WebApp({{4, HttpReply::Raw(OkReply(kChangedReply))}, {1, HttpReply::Raw(OkReply(kTables))}}));
  std::string goneUrl;
  {
    HttpTestServer gone(HttpReply::CloseWithoutAnswer());
    goneUrl = gone.BaseUrl();
  }
  auto withUser = [&](const std::string& base) {
    return "http://" + user + ":" + password + "@" + base.substr(std::string("http://").size());
  };
  struct Row {
    const char* name;
    std::string url;
    int exitCode;
    std::string shown;  // the change poll's URL as printed
  };
  const std::string reachable = withUser(server.BaseUrl()) + "/";
  const std::string hostPort = server.BaseUrl().substr(std::string("http://").size());
  // Three paths on which a URL gets printed: a good answer, a failed connection, and a URL that
  // cannot be used since its port exceeds 65535. Messages about errors are where a secret slips
  // out easily, so each row goes through text and JSON output and through both sources of the URL.
  for (const Row& r : std::vector<Row>{
           {"reachable", reachable, 0, "http://***@" + hostPort + "/qzsync.php?prikaz=4"},
           {"unreachable", withUser(goneUrl) + "/", 3,
            "http://***@" + goneUrl.substr(7) + "/qzsync.php?prikaz=4"},
           {"not understood", "http://" + user + ":" + password + "@127.0.0.1:99999/", 3,
            "http://***@127.0.0.1:99999/qzsync.php?prikaz=4"},
       }) {
    SCOPED_TRACE(r.name);
    Scratch s;
    s.Write("terminal.cfg", SettingsFile(99, r.url));
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--url", r.url}, {"--url", r.url, "--json"}, {}, {"--json"}}) {
      CheckRun run = RunCheck(s.Work(), args);
      SCOPED_TRACE(args.empty() ? "terminal.cfg" : args.back());
      // From terminal.cfg the serial line counts too: port 99 names a device
      // that is missing on most machines, a fault of its own.
      struct stat st {};
      bool fromSettings = args.empty() || args[0] != "--url";
      bool portMissing = stat("/dev/ttyS98", &st) != 0;
      // A missing device only turns a 0 into a 1. With no /dev/ttyS98, the reachable server gives
      // 1 when read from terminal.cfg and 0 with --url, while the two unreachable rows stay at 3
      // either way.
      int expected = fromSettings && portMissing && r.exitCode == 0 ? 1 : r.exitCode;
      EXPECT_EQ(run.exitCode, expected) << run.out << run.err;
      // The user name counts as a secret as well, so the output has "***" for the whole of the
      // user information.
      for (const std::string& secret : {user, password}) {
        EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
      }
      EXPECT_THAT(run.out, HasSubstr(r.shown));
    }
  }
  // The secret still goes where it belongs: to the server, as the service sends it.
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_THAT(server.Requests()[0],
              HasSubstr("Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n"));
}

// The process's arguments as every user of the machine reads them.
std::string CommandLineOf(pid_t pid) {
  std::string bytes = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(bytes.begin(), bytes.end(), '\0', ' ');
  return bytes;
}

TEST(RjcheckE2eTest, APasswordLeavesTheArgumentListAndStillReachesTheServer) {
  // Long enough for the test to read the process's arguments while rjcheck is still waiting for
  // its first reply.
  constexpr int kStallMs = 1500;  // rjcheck waits on its change poll meanwhile
  const std::string user = "siteuser";
  // A "/" in it is the password's: scrubbed and sent whole, as the service sends it.
  const std::string password = "S3cr/tPw";
  Scratch s;
  // The line end of the file is not part of the password: the header checked below is built
  // without it.
  s.Write("credentials", user + ":" + password + "\n");
  struct Row {
    const char* name;
    bool inUrl;                            // the password given in --url
    std::vector<std::string> more;         // further options
    std::vector<std::string> environment;  // added to rjcheck's
    std::string shownUrl;                  // how the process list shows the URL
  };
  for (const Row& r : std::vector<Row>{
           {"in --url", true, {}, {}, user + ":********@"},
           {"--credentials-file", false, {"--credentials-file", "credentials"}, {}, ""},
           {"environment", false, {}, {"RJCHECK_CREDENTIALS=" + user + ":" + password}, ""},
       }) {
    SCOPED_TRACE(r.name);
    HttpReply stalled;
    // 39 bytes, so the change reply is accepted and the run can exit 0.
    stalled.ThenPause(kStallMs).ThenSend(OkReply(kChangeReply + std::string(30, '#') + "\n"));
    HttpTestServer server(WebApp({{4, stalled}, {1, HttpReply::Raw(OkReply(kTables))}}));
    std::string hostPort = server.BaseUrl().substr(std::string("http://").size());
    std::string url =
        "http://" + (r.inUrl ? user + ":" + password + "@" : std::string()) + hostPort + "/";
    std::vector<std::string> args = {"--url", url};
    args.insert(args.end(), r.more.begin(), r.more.end());
    // Starting and finishing are separate calls here because the argument list has to be read
    // while the process is alive.
    pid_t pid = StartCheck(s.Work(), args, r.environment);

    // While the change poll waits on the server, rjcheck is well past its start.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
    // A request at the server proves that rjcheck has got through its option handling, including
    // the scrubbing of its arguments. Reading them earlier could catch the password before it is
    // overwritten.
    while (server.Requests().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Must come before FinishCheck: once the process has been reaped, its /proc entry is gone and
    // the text would be empty.
    std::string shown = CommandLineOf(pid);
    CheckRun run = FinishCheck(s.Work(), pid);
    ASSERT_FALSE(server.Requests().empty()) << run.err;
    // The stars replace the password one for one: eight for "S3cr/tPw". The user name and the rest
    // of the URL stay, so the entry keeps its length.
    EXPECT_THAT(shown, HasSubstr("--url http://" + r.shownUrl + hostPort + "/"));
    EXPECT_EQ(shown.find(password), std::string::npos) << shown;

    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find(password), std::string::npos) << run.out;
    EXPECT_EQ(run.err.find(password), std::string::npos) << run.err;
    // Said when the password was on the command line, with the ways around it.
    EXPECT_EQ(run.err.find("was visible to every user of this machine") != std::string::npos,
              r.inUrl)
        << run.err;
    if (r.inUrl) {
      EXPECT_THAT(run.err, HasSubstr("--credentials-file FILE"));
      EXPECT_THAT(run.err, HasSubstr("RJCHECK_CREDENTIALS=user:password"));
    }
    // The server gets the credentials, as the service sends them.
    for (const std::string& request : server.Requests()) {
      EXPECT_THAT(request, HasSubstr("Authorization: Basic " + Base64Encode(user + ":" + password) +
                                     "\r\n"));
    }
  }
}

TEST(RjcheckE2eTest, CredentialsGoWithUrlAndOnlyOnce) {
  Scratch s;
  s.Write("credentials", "u:pw\n");
  // A "?" would begin the query part of a URL, so this password cannot be put into one and is
  // refused.
  s.Write("question", "u:p?w\n");
  s.Write("terminal.cfg", SettingsFile(99, "http://127.0.0.1:1/"));
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::string said;
  };
  for (const Row& r : std::vector<Row>{
           {{"--credentials-file", "credentials"}, {}, "--credentials-file goes with --url"},
           {{}, {"RJCHECK_CREDENTIALS=u:pw"}, "RJCHECK_CREDENTIALS goes with --url"},
           {{"--url", "http://u@127.0.0.1:1/", "--credentials-file", "credentials"},
            {},
            "--url carries user information and --credentials-file gives it too"},
           {{"--url", "http://127.0.0.1:1/", "--credentials-file", "credentials"},
            {"RJCHECK_CREDENTIALS=u:pw"},
            "both give the credentials"},
           {{"--url", "http://127.0.0.1:1/", "--credentials-file", "missing"},
            {},
            "--credentials-file missing cannot be read"},
           {{"--url", "http://127.0.0.1:1/", "--credentials-file", "question"},
            {},
            "cannot go into a URL: they hold a \"?\""},
       }) {
    SCOPED_TRACE(r.said);
    CheckRun run = RunCheck(s.Work(), r.args, r.environment);
    EXPECT_EQ(run.exitCode, 2) << run.err;
    EXPECT_THAT(run.err, HasSubstr(r.said));
    // One line end means a message of one line, with no usage text after it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// ---- Values that would change the request ----------------------------------

TEST(RjcheckE2eTest, AControlByteInARequestValueIsRefusedBeforeAnyRequest) {
  HttpTestServer server(
      WebApp({{4, HttpReply::Raw(OkReply(kChangedReply))}, {1, HttpReply::Raw(OkReply(kTables))}}));
  const std::string url = server.BaseUrl() + "/";
  struct Row {
    std::vector<std::string> args;
    std::string said;
  };
  // Positions count from 1: in "x HTTP/1.0" the blank is byte 2, and in "12" with a line feed the
  // line feed is byte 3. A blank is refused in these options because it would end the URL in the
  // request line; CR and LF would begin a header of their own.
  for (const Row& r : std::vector<Row>{
           {{"--url", url, "--httphost", "x HTTP/1.0\r\nX-Injected: yes"},
            "--httphost holds the byte 0x20 (at byte 2)"},
           {{"--url", url, "--httphost", "x\r\nX-Injected: yes"},
            "--httphost holds the byte 0x0D (at byte 2)"},
           {{"--url", url + "qzsync.php?a=b HTTP/1.0\r\nX-Injected: yes\r\nX-Rest: "},
            "--url holds the byte 0x20"},
           {{"--url", url + "kal\x7Fvenix/"}, "--url holds the byte 0x7F"},
           {{"--url", url, "--firma", "12\n"}, "--firma holds the byte 0x0A (at byte 3)"},
           {{"--url", url, "--event", "--index", "1\x1B[2J"}, "--index holds the byte 0x1B"},
           {{"--url", url, "--event", "--time", "2026-12-17\t08:15:30"},
            "--time holds the byte 0x09"},
       }) {
    SCOPED_TRACE(r.said);
    Scratch s;
    CheckRun run = RunCheck(s.Work(), r.args);
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_THAT(run.err, HasSubstr("rjcheck: " + r.said));
    // The message names the byte by its hex value and does not repeat the argument; an echoed CR
    // or LF would show up in these two checks.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos);
    EXPECT_EQ(run.out, "");
  }
  // Nothing reached the server, the injected header least of all.
  EXPECT_TRUE(server.Requests().empty());
}

TEST(RjcheckE2eTest, TerminalCfgValuesKeepTheirBlanksAndAControlByteIsNeverSentOrShownRaw) {
  HttpTestServer server(
      WebApp({{4, HttpReply::Raw(OkReply(kChangedReply))}, {1, HttpReply::Raw(OkReply(kTables))}}));
  LinkedPty line;
  Scratch s;
  // A blank in httphost goes out as it always did.
  s.Write("terminal.cfg", SettingsFile(line.PortNumber(), server.BaseUrl() + "/", "web 1"));
  CheckRun blank = RunCheck(s.Work(), {});
  EXPECT_EQ(blank.exitCode, 0) << blank.out << blank.err;
  ASSERT_EQ(server.Requests().size(), 2u);
  // The blank is sent raw, not as %20. On the command line the same character is refused; from
  // terminal.cfg it passes, because the service sends it that way and rjcheck has to show what the
  // service does.
  EXPECT_THAT(server.Requests()[0],
              HasSubstr("GET /qzsync.php?prikaz=4&httphost=web 1 HTTP/1.0\r\n"));

  // An escape sequence (or any control byte but LF and CR, which end a line)
  // is not sent, and every report shows it escaped.
  s.Write("terminal.cfg", SettingsFile(line.PortNumber(), server.BaseUrl() + "/\x1B[2J", "web\tX"));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"--json"}, {"--event"}}) {
    SCOPED_TRACE(args.empty() ? "text" : args[0]);
    CheckRun run = RunCheck(s.Work(), args);
    // 3, not 2: the settings are readable, but no request could be made with them, which counts
    // like a server that was not reached.
    EXPECT_EQ(run.exitCode, 3) << run.out << run.err;
    for (const std::string& text : {run.out, run.err}) {
      EXPECT_EQ(text.find('\x1B'), std::string::npos) << text;
      EXPECT_EQ(text.find('\t'), std::string::npos) << text;
    }
    if (args.empty()) {
      EXPECT_THAT(run.out, HasSubstr("/\\x1B[2Jqzsync.php?prikaz=4&httphost=web\\x09X"));
      EXPECT_THAT(run.out,
                  HasSubstr("the request was not sent: the URL holds the control byte 0x1B"));
    }
  }
  // Still the two requests of the first run; the three runs since then have added none.
  EXPECT_EQ(server.Requests().size(), 2u);
}

// ---- The test event ----------------------------------------------------------

TEST(RjcheckE2eTest, EventPostsItsValuesAndSaysWhatItStores) {
  HttpTestServer server(
      WebApp({{4, HttpReply::Raw(OkReply(kChangeReply))},
              {1, HttpReply::Raw(OkReply(kTables))},
              {2, HttpReply::Raw(OkReply("---OK---\nUlozeno\n<!-- record 17 stored -->\n"))}}));
  Scratch s;
  CheckRun run =
      RunCheck(s.Work(), {"--url", server.BaseUrl() + "/", "--httphost", "o'brien", "--firma", "12",
                          "--event", "--index", "300", "--code", "3", "--type", "0", "--place", "2",
                          "--time", "2005-02-01 07:05:00"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;  // the short change reply
  ASSERT_EQ(server.Requests().size(), 3u);
  // Date and time go out without leading zeros: 2005-02-01 07:05:00 becomes 2005-2-1 and 7:5:0,
  // with the blank between them as %20. The options given on the command line take the place of
  // the default values of the test event.
  EXPECT_THAT(server.Requests()[2],
              ::testing::StartsWith("GET /qzsync.php?prikaz=2&indexza=300&kod=3&typpr=0&misto=2"
                                    "&datum=2005-2-1%207:5:0&httphost=o'brien&firma=12 "
                                    "HTTP/1.0\r\n"));
  EXPECT_THAT(run.out, HasSubstr("posting one test event, which the server stores like any "
                                 "other:\n  indexza=300 kod=3 typpr=0 misto=2 datum=2005-2-1 "
                                 "7:5:0, no display text asked for\n"));
  // The statement has to match the row the server stored, so it uses the date as it was sent,
  // without leading zeros. The quote in o'brien is doubled, as SQL demands inside a string.
  EXPECT_THAT(run.out, HasSubstr("DELETE FROM events WHERE indexza = 300 AND kod = 3 AND typpr = 0 "
                                 "AND misto = 2 AND datum = '2005-2-1 7:5:0' AND firma = 12 AND "
                                 "httphost = 'o''brien';\n"));
  EXPECT_THAT(run.out, HasSubstr("the terminal misses that change until the next one"));
  // The acknowledgment echoes the event that was posted.
  EXPECT_THAT(run.out, HasSubstr("EventAck for event 300 (no text)"));

  CheckRun json = RunCheck(s.Work(), {"--url", server.BaseUrl() + "/", "--event", "--type", "0",
                                      "--want-text", "--json"});
  // Without --firma and --httphost the conditions read IS NULL, since in SQL a comparison with =
  // NULL matches no row.
  EXPECT_THAT(json.err, HasSubstr("DELETE FROM events WHERE indexza = 1 AND kod = 1 AND typpr = "
                                  "0 AND misto = 1 AND datum = '2026-12-17 8:15:30' AND firma IS "
                                  "NULL AND httphost IS NULL;"));
  JsonValue doc = ParsedJson(json.out);
  ASSERT_EQ(doc["replies"].array.size(), 3u) << json.out;
  const JsonValue& event = doc["replies"][2];
  EXPECT_THAT(event["event"].names,
              ::testing::ElementsAre("index", "code", "type", "place", "time", "want_text"));
  EXPECT_EQ(event["event"]["index"].number, 1);
  EXPECT_EQ(event["event"]["type"].number, 0);
  // The JSON gives the time with its leading zeros, in the form --time takes, while the request
  // carries it without them.
  EXPECT_EQ(event["event"]["time"].string, "2026-12-17 08:15:30");
  EXPECT_TRUE(event["event"]["want_text"].boolean);
}

// ---- Case directories ----------------------------------------------------------

TEST(RjcheckE2eTest, ACaseDirectoryIsAlwaysMadeNew) {
  Scratch s;
  s.Write("reply", kTables);
  s.Write("victim", "root's own");
  std::filesystem::create_directory(s.Path("victim-dir"));
  std::filesystem::create_directory(s.Path("taken"));
  std::filesystem::create_symlink(s.Path("victim"), s.Path("link-to-file"));
  std::filesystem::create_symlink(s.Path("victim-dir"), s.Path("link-to-dir"));
  // An empty directory is refused like the rest: existence alone decides, not the content. For a
  // link it is the link itself that counts, so nothing is written to the place it points to.
  for (const char* dir : {"taken", "link-to-file", "link-to-dir", "victim"}) {
    SCOPED_TRACE(dir);
    CheckRun run = RunCheck(s.Work(), {"--reply", "reply", "--as", "tables", "--save-case", dir});
    EXPECT_EQ(run.exitCode, 2) << run.out;
    EXPECT_THAT(run.err,
                HasSubstr("rjcheck: --save-case: " + std::string(dir) + ": exists already"));
  }
  EXPECT_EQ(ReadAll(s.Path("victim")), "root's own");
  EXPECT_TRUE(std::filesystem::is_empty(s.Path("victim-dir")));
  EXPECT_TRUE(std::filesystem::is_empty(s.Path("taken")));

  // Live, a refused directory stops rjcheck before its first request: no
  // test event is stored for nothing.
  HttpTestServer server(WebApp({{4, HttpReply::Raw(OkReply(kChangedReply))}}));
  CheckRun live = RunCheck(
      s.Work(), {"--url", server.BaseUrl() + "/", "--event", "--save-case", "link-to-dir"});
  EXPECT_EQ(live.exitCode, 2);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_TRUE(std::filesystem::is_empty(s.Path("victim-dir")));
}

}  // namespace
}  // namespace rjlink::testing

// ---- What the service would wait for, and what went wrong ---------------------

namespace rjlink::testing {
namespace {

using ::testing::Not;

// A port number whose device (/dev/ttyS<n-1>) does not exist on this machine;
// rjcheck only looks at it (stat), never opens it. 0 when none is free.
int MissingPortNumber() {
  constexpr int kFirstTried = 200;
  constexpr int kLastTried = 999;
  // Port numbers are one higher than the device numbers, so the range tried is /dev/ttyS199 to
  // /dev/ttyS998. The 0 returned after the loop is no valid port, and the caller skips its test on
  // it.
  for (int port = kFirstTried; port <= kLastTried; ++port) {
    struct stat st {};
    if (stat(("/dev/ttyS" + std::to_string(port - 1)).c_str(), &st) != 0) return port;
  }
  return 0;
}

TEST(RjcheckE2eTest, APortRjlinkCannotOpenIsAFailure) {
  int port = MissingPortNumber();
  if (port == 0) GTEST_SKIP() << "every /dev/ttyS<n> tried exists";
  HttpTestServer server(
      WebApp({{4, HttpReply::Raw(OkReply(kChangeReply + std::string(30, '#') + "\n"))},
              {1, HttpReply::Raw(OkReply(kTables))}}));
  Scratch s;
  s.Write("terminal.cfg", SettingsFile(port, server.BaseUrl() + "/"));
  CheckRun run = RunCheck(s.Work(), {});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  std::string device = "/dev/ttyS" + std::to_string(port - 1);
  EXPECT_THAT(run.out,
              HasSubstr("warning: serial line COM" + std::to_string(port) + " = " + device +
                        " does not exist: rjlink cannot open it and ends at start with "
                        "\"Communication error 2: SynaSer error: 2\"; set line 2 of "
                        "terminal.cfg"));
  // The replies themselves are fine.
  EXPECT_THAT(run.out, HasSubstr("verdict: handled, nothing lost"));

  CheckRun json = RunCheck(s.Work(), {"--json"});
  EXPECT_EQ(json.exitCode, 1);
  JsonValue doc = ParsedJson(json.out);
  EXPECT_FALSE(doc["ok"].boolean);
  ASSERT_EQ(doc["warnings"].array.size(), 1u);
  EXPECT_EQ(doc["warnings"][0]["code"].string, "port-missing");
}

TEST(RjcheckE2eTest, ASlowReplyIsAWarningThatSaysWhatWaits) {
  constexpr int kDelayMs = 1100;  // past --slow 1, whatever the machine's speed
  auto delayed = [](const std::string& body) {
    HttpReply reply;
    reply.ThenPause(kDelayMs).ThenSend(OkReply(body));
    return reply;
  };
  // The change poll answers at once, so the warnings come from the tables and from the event. Each
  // has its own wording for who is kept waiting.
  HttpTestServer server(WebApp({{4, HttpReply::Raw(OkReply(kChangedReply + std::string(30, '#')))},
                                {1, delayed(kTables)},
                                {2, delayed("---OK---\nUlozeno\n<!-- stored, padded -->\n")}}));
  Scratch s;
  CheckRun run = RunCheck(s.Work(), {"--url", server.BaseUrl() + "/", "--event", "--slow", "1"});
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  // Each request's time is shown.
  EXPECT_THAT(run.out, ::testing::ContainsRegex("prikaz=4: HTTP status 200, [0-9]+ bytes, "
                                                "[0-9.]+ s\n"));
  EXPECT_THAT(run.out, HasSubstr("rjlink waits that long, and meanwhile the terminal's events "
                                 "wait, and the terminal waits for its tables"));
  EXPECT_THAT(run.out, HasSubstr("rjlink waits that long, and meanwhile the terminal waits for "
                                 "the event's acknowledgment (EventAck)"));

  // The same replies within the threshold: no warning.
  CheckRun patient =
      RunCheck(s.Work(), {"--url", server.BaseUrl() + "/", "--event", "--slow", "60", "--json"});
  JsonValue doc = ParsedJson(patient.out);
  for (const JsonValue& reply : doc["replies"].array) {
    EXPECT_GE(reply["elapsed_ms"].number, 0);
    for (const JsonValue& w : reply["warnings"].array) EXPECT_NE(w["code"].string, "slow");
  }
  // Index 1 is the tables reply, which the server holds back for 1100 ms; the measured time has to
  // include that wait.
  EXPECT_GE(doc["replies"][1]["elapsed_ms"].number, kDelayMs);
}

TEST(RjcheckE2eTest, AProgressLineOnATerminalWhileARequestRuns) {
  // Past one second but short of two, so the line shows "1 s" and is erased without reaching "2
  // s".
  constexpr int kDelayMs = 1600;  // past the first second, when the line first shows
  HttpReply slow;
  slow.ThenPause(kDelayMs).ThenSend(OkReply(kTables));
  HttpTestServer server(
      WebApp({{4, HttpReply::Raw(OkReply(kChangedReply + std::string(30, '#')))}, {1, slow}}));
  Scratch s;
  PtyPair tty;  // rjcheck's standard error; its standard output stays a file
  std::string outPath = s.Work() + "/../progress.out";
  // Forks by itself because StartCheck sends standard error to a file, and the progress line is
  // meant for a terminal.
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) _exit(126);
    dup2(out, 1);
    dup2(tty.Slave(), 2);
    std::string url = server.BaseUrl() + "/";
    // The cast matters: execl takes a variable number of arguments, and a bare 0 or NULL need not
    // be passed with the size of a pointer.
    execl(RJCHECK_BINARY, RJCHECK_BINARY, "--url", url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::string screen;
  char buffer[4096];
  // rjcheck has ended, so all it wrote is already waiting in the pty. A poll with a timeout of 0
  // stops the loop once that is read; a plain read would then block, because this process still
  // holds the slave side open.
  for (;;) {
    pollfd p{tty.Master(), POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    ssize_t n = read(tty.Master(), buffer, sizeof buffer);
    if (n <= 0) break;
    screen.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_THAT(screen, HasSubstr("rjcheck: waiting for the tables reply, 1 s"));
  // Erased once the reply is in; the report itself goes to standard output.
  EXPECT_TRUE(screen.ends_with("\r\033[K")) << screen;
  EXPECT_THAT(ReadAll(outPath), HasSubstr("tables reply to"));
}

TEST(RjcheckE2eTest, AFailedChangePollIsNeverHarmlessAndAShortBodyIsShown) {
  struct Row {
    const char* name;
    HttpReply change;
    std::string says;
  };
  // The four replies are ignored for being empty or short, which rjlink reads as "no change". The
  // last one has a body of 13 bytes; it is printed with its tab and line end as \x09 and \x0A.
  for (const Row& r : std::vector<Row>{
           {"a 404 without a body", HttpReply::Raw("HTTP/1.0 404 Not Found\r\n\r\n"),
            "IGNORED: HTTP status 404, an empty reply: rjlink reads it as no change"},
           {"an empty 500", HttpReply::Raw("HTTP/1.0 500 Internal Server Error\r\n\r\n"),
            "IGNORED: HTTP status 500, an empty reply: rjlink reads it as no change"},
           {"an empty 200", HttpReply::Raw(OkReply("")), "IGNORED: an empty reply: rjlink reads"},
           {"a short 404 page", HttpReply::Raw("HTTP/1.0 404 Not Found\r\n\r\nNo such\tpage\n"),
            "  body: \"No such\\x09page\\x0A\"\n"},
       }) {
    SCOPED_TRACE(r.name);
    HttpTestServer server(WebApp({{4, r.change}, {1, HttpReply::Raw(OkReply(kTables))}}));
    Scratch s;
    CheckRun run = RunCheck(s.Work(), {"--url", server.BaseUrl() + "/"});
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_THAT(run.out, HasSubstr(r.says));
    EXPECT_THAT(run.out, HasSubstr("not harmless"));
    // The parentheses are needed in the pattern: the word "harmless" alone also occurs in "not
    // harmless", which the line above requires.
    EXPECT_THAT(run.out, Not(HasSubstr("(harmless)")));
  }
}

TEST(RjcheckE2eTest, AnUnreachableServerIsNeverHarmlessAndExitsThree) {
  std::string url;
  {
    HttpTestServer gone(HttpReply::CloseWithoutAnswer());
    url = gone.BaseUrl() + "/";
  }
  Scratch s;
  CheckRun run = RunCheck(s.Work(), {"--url", url});
  EXPECT_EQ(run.exitCode, 3) << run.out;
  // "No reply" here, as against "an empty reply" in the test above: the report keeps a failed
  // connection apart from an answer without a body.
  EXPECT_THAT(run.out, HasSubstr("IGNORED: no reply: rjlink reads it as no change"));
  EXPECT_THAT(run.out, Not(HasSubstr("(harmless)")));
}

TEST(RjcheckE2eTest, ARedirectNamesItsLocationAndThatRjlinkDoesNotFollowIt) {
  const std::string page = "<html><body>Moved to the login page, please log in.</body></html>\n";
  HttpTestServer server(
      WebApp({{4, HttpReply::Raw("HTTP/1.0 302 Found\r\nLocation: /login.php?next=qzsync\r\n"
                                 "Content-Length: " +
                                 std::to_string(page.size()) + "\r\n\r\n" + page)},
              {1, HttpReply::Raw(OkReply(kTables))}}));
  Scratch s;
  CheckRun run = RunCheck(s.Work(), {"--url", server.BaseUrl() + "/"});
  EXPECT_EQ(run.exitCode, 1) << run.out;
  EXPECT_THAT(run.out,
              HasSubstr("HTTP status 302, a redirect (Location \"/login.php?next=qzsync\"):"
                        " rjlink does not follow it"));
  EXPECT_THAT(run.out, HasSubstr("login"));
}

TEST(RjcheckE2eTest, ADisplayTextNotAskedForIsSaidNotToBeJudged) {
  Scratch s;
  s.Write("reply",
          "---OK---\nP\xC5\x99\xC3\xAD"
          "chod\n<!-- stored, padded past thirty -->\n");
  CheckRun run = RunCheck(s.Work(), {"--reply", "reply", "--as", "event"});
  EXPECT_THAT(run.out, HasSubstr("display text on line 2 not judged"));
  EXPECT_THAT(run.out, HasSubstr("judge it with --want-text"));
  CheckRun json = RunCheck(s.Work(), {"--reply", "reply", "--as", "event", "--json"});
  // The value is the number of the line with the display text, not a count.
  EXPECT_EQ(ParsedJson(json.out)["replies"][0]["text_not_judged"].number, 2);
  CheckRun asked = RunCheck(s.Work(), {"--reply", "reply", "--as", "event", "--want-text"});
  EXPECT_EQ(asked.exitCode, 1);
  EXPECT_THAT(asked.out, HasSubstr("looks like UTF-8"));
}

TEST(RjcheckE2eTest, ASettingsLineNamesTheLineTheValueAndTheCause) {
  Scratch s;
  // The blank after 76 is the only fault. The message quotes the value so that the blank can be
  // seen.
  s.Write("terminal.cfg", "# port\n76 \n# url\nhttp://127.0.0.1:9/\n# host\nlocalhost\n# c\n0\n");
  CheckRun run = RunCheck(s.Work(), {});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_THAT(run.err, HasSubstr("rjcheck: terminal.cfg line 2 (the port number): \"76 \" is not "
                                 "a number rjlink reads: a trailing blank"));
  // rjlink's own report follows.
  EXPECT_THAT(run.err, HasSubstr("'76 ' is not a valid integer value."));
}

TEST(RjcheckE2eTest, TheUneditedExampleIsSaidToBeTheExample) {
  Scratch s;
  // Reads the example from the source tree, so a change to that file which stops rjcheck from
  // recognising it fails here. Were the file missing, ReadAll would give an empty text and the
  // messages below would not match.
  s.Write("terminal.cfg",
          ReadAll(std::string(RJLINK_SOURCE_DIR) + "/packaging/terminal.cfg.example"));
  CheckRun run = RunCheck(s.Work(), {});
  EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
  EXPECT_THAT(run.err, HasSubstr("rjcheck: terminal.cfg is the example settings file, not yet "
                                 "edited: write the serial port number on line 2"));
  EXPECT_THAT(run.err, HasSubstr("' is not a valid integer value."));
  EXPECT_EQ(run.out, "");
}

TEST(RjcheckE2eTest, AUsageErrorIsOneLineNamingTheFix) {
  Scratch s;
  CheckRun run = RunCheck(s.Work(), {"--foo"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "rjcheck: unknown option --foo; see rjcheck --help\n");
  EXPECT_THAT(run.err, Not(HasSubstr("reply corpus")));
}

// The pre-start check as the operator guide writes it (its rjcheck lines, run
// in the instance's directory) against the sample's good replies and against
// the faulty scripts web developers write: a non-zero status exactly where
// rjlink would lose or hold something.
std::vector<std::vector<std::string>> GuidePreStartCommands() {
  std::ifstream guide(std::string(RJLINK_SOURCE_DIR) + "/docs/operator-guide.md");
  std::vector<std::vector<std::string>> commands;
  std::string line;
  while (std::getline(guide, line)) {
    const std::string kIndent = "    rjcheck";
    // Takes a line that begins with four blanks and "rjcheck" and then either ends or goes on with
    // a blank. A longer word that starts the same way is passed over.
    if (line.rfind(kIndent, 0) != 0 ||
        (line.size() > kIndent.size() && line[kIndent.size()] != ' '))
      continue;
    std::istringstream words(line.substr(kIndent.size()));
    std::vector<std::string> args;
    // Splits at blanks and stops at a lone "#", so "    rjcheck --event # posts one" gives the
    // single argument --event. Quotes are not interpreted; a command in the guide that needs them
    // would be split wrongly here.
    for (std::string word; words >> word && word != "#";) args.push_back(word);
    commands.push_back(args);
  }
  return commands;
}

TEST(RjcheckE2eTest, TheGuidesPreStartCheckFailsExactlyWhereRjlinkWouldLoseOrHold) {
  const std::vector<std::vector<std::string>> commands = GuidePreStartCommands();
  // A guide that is missing or laid out differently gives an empty list. Without this check no
  // command would run, and the row with the good replies would pass for nothing.
  ASSERT_GE(commands.size(), 2u) << "the guide's pre-start check was not found";
  const std::string kStored = "---OK---\r\nUlozeno\r\n<!-- stored; padded past 30 bytes -->\r\n";
  // 37 bytes, so the change reply is accepted in every row and a failure comes from the tables or
  // the event reply.
  const std::string kNoChange = "nothing changed since the last poll\r\n";
  const std::string kPage = "<html><body>Please log in.</body></html>\n";
  struct Row {
    const char* name;
    HttpReply tables;
    HttpReply event;
    bool fails;  // rjlink would lose or hold something
  };
  // Except for the first row, each one spoils a single reply and keeps the other good, so that a
  // failure can be traced to the fault the row is named after.
  const std::vector<Row> rows = {
      {"the good replies", HttpReply::Raw(OkReply(kTables)), HttpReply::Raw(OkReply(kStored)),
       false},
      {"a PHP notice before the data",
       HttpReply::Raw(OkReply("<br />\n<b>Notice</b>: Undefined variable: x in "
                              "/var/www/qzsync.php on line 12<br />\n" +
                              kTables)),
       HttpReply::Raw(OkReply(kStored)), true},
      {"a byte-order mark", HttpReply::Raw(OkReply("\xEF\xBB\xBF" + kTables)),
       HttpReply::Raw(OkReply(kStored)), true},
      {"columns in the wrong order",
       HttpReply::Raw(OkReply("1|0102|ABCDEF012345|3|2400\r\n-------\r\n1|0|450|1020|3\r\n")),
       HttpReply::Raw(OkReply(kStored)), true},
      {"no ---OK--- line", HttpReply::Raw(OkReply(kTables)),
       HttpReply::Raw(OkReply("Ulozeno\r\n<!-- stored, but not said so -->\r\n")), true},
      {"a 500", HttpReply::Raw("HTTP/1.0 500 Internal Server Error\r\n\r\n"),
       HttpReply::Raw(OkReply(kStored)), true},
      {"a fatal error after the first line",
       HttpReply::Raw(OkReply("1|ABCDEF012345|0102|3|2400\r\n<br />\n<b>Fatal error</b>: "
                              "Allowed memory size exhausted\r\n")),
       HttpReply::Raw(OkReply(kStored)), true},
      {"a redirect to a login page",
       HttpReply::Raw("HTTP/1.0 302 Found\r\nLocation: /login.php\r\nContent-Length: " +
                      std::to_string(kPage.size()) + "\r\n\r\n" + kPage),
       HttpReply::Raw(OkReply(kStored)), true},
      {"an event reply too short to be read", HttpReply::Raw(OkReply(kTables)),
       HttpReply::Raw(OkReply("---OK---\r\n")), true},
  };
  // One pty serves all rows. Its device exists, so the good replies are not failed by a warning
  // about the port.
  LinkedPty pty;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    HttpTestServer server(
        WebApp({{4, HttpReply::Raw(OkReply(kNoChange))}, {1, r.tables}, {2, r.event}}));
    Scratch s;
    s.Write("terminal.cfg", SettingsFile(pty.PortNumber(), server.BaseUrl() + "/"));
    // The commands of the guide count as one check. A faulty reply needs to be caught by just one
    // of them, since a command that posts no event cannot see a bad event reply; for the good
    // replies each command has to exit 0.
    bool anyFailed = false;
    for (const std::vector<std::string>& args : commands) {
      CheckRun run = RunCheck(s.Work(), args);
      // A crash or a run stopped by the time limit gives -1, which would otherwise pass for a
      // fault that was found.
      EXPECT_GE(run.exitCode, 0) << run.out << run.err;
      if (run.exitCode != 0) anyFailed = true;
      if (!r.fails) {
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
      }
    }
    EXPECT_EQ(anyFailed, r.fails);
  }
}
}  // namespace
}  // namespace rjlink::testing
