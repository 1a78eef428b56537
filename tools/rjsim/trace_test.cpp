/*
 * Checks, on literal input, the stages between strace's output and the verdict of a replay. Lines
 * of strace become SyscallLines, StraceTracker turns these into TraceRecords, and PinBlanker can
 * zero parts of a record. FormatRecord and ParseRecording carry records to text and back;
 * TraceDecoder describes them, and SessionOf gathers them into the frames and exchanges that a
 * replay needs. The tracker, the blanker and the decoder keep state between calls, so their tests
 * feed one object in order and vary where the bytes are cut. Formatted records and decoded lines
 * are compared whole, parse errors by their beginning.
 */
#include "trace.h"

#include <gtest/gtest.h>

namespace rjsim {
namespace {

// Takes ints so that bytes above 127, such as 0xF0, need no cast at the call. The string is built
// by length, so a zero byte stays part of it, where a plain literal would end at it.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The first value goes to index 1, not 0, so a value's place in the list is its byte number in the
// frame: Frame({6, 0, 1}) sets f[3] to 1. A frame has 16 bytes, so a longer list would write past
// it. The expected texts of SaysWhatDiffers show the bytes left out as 00.
FrameBuffer Frame(std::initializer_list<int> bytes) {
  FrameBuffer f;
  int i = 1;
  for (int b : bytes) f[i++] = static_cast<std::uint8_t>(b);
  return f;
}

// What goes to the terminal is F0 F0 A5 and then the 16 frame bytes, 19 in all. The other
// direction has a different marker, a single 'Z', so the tests build terminal input by hand and
// not with this.
std::string Wire(const FrameBuffer& f) {
  std::string s = Bytes({0xF0, 0xF0, 0xA5});
  for (std::uint8_t b : f.bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The descriptor text strace gives for a connected socket, the same address pair as in the sendto
// and close lines of the first test. The tracker tests pass it as fdPath, where a serial line has
// a device path.
const char kTcp[] = "TCP:[127.0.0.1:32942->127.0.0.1:8765]";

// The descriptor's text is what stands between the angle brackets, and the data comes back
// unescaped, from hex, octal and letter escapes alike. A call without a descriptor argument, such
// as unlink, has fd -1 and an empty path. A failed read has no quoted buffer, so its data is empty
// and its result -1.
TEST(StraceLine, ReadsTheCallsATraceUses) {
  struct Case {
    const char* line;
    const char* name;
    int fd;
    std::string path;
    std::string data;
    long long result;
  };
  const Case cases[] = {
      {"1797490923.313825 read(3</dev/pts/5>, \"\\x5a\\x01\\x00\", 512) = 3", "read", 3,
       "/dev/pts/5", Bytes({0x5A, 0x01, 0x00}), 3},
      {"1797490923.000001 write(3</dev/pts/5>, \"\\xf0\", 1) = 1", "write", 3, "/dev/pts/5",
       Bytes({0xF0}), 1},
      {"1797490923.320539 sendto(5<TCP:[127.0.0.1:32942->127.0.0.1:8765]>, \"\\x47\\x45\", 2, "
       "MSG_NOSIGNAL, NULL, 0) = 2",
       "sendto", 5, kTcp, "GE", 2},
      {"1797490923.321133 close(5<TCP:[127.0.0.1:32942->127.0.0.1:8765]>) = 0", "close", 5, kTcp,
       "", 0},
      {"1797490923.400000 unlink(\"\\x2f\\x6b\") = 0", "unlink", -1, "", "/k", 0},
      {"1797490923.400000 unlinkat(AT_FDCWD, \"/zamestnanci\", 0) = 0", "unlinkat", -1, "",
       "/zamestnanci", 0},
      {"1797490923.500000 read(3</dev/pts/5>, 0x7ffd1234, 512) = -1 EAGAIN (Resource "
       "temporarily unavailable)",
       "read", 3, "/dev/pts/5", "", -1},
      {"1797490923.500000 write(1<pipe:[123]>, \"a\\n\\\"\\\\\\101\", 5) = 5", "write", 1,
       "pipe:[123]", "a\n\"\\A", 5},
      // The report: one writev of several buffers, all of them the data.
      {"1797490923.600000 writev(2</dev/pts/1>, [{iov_base=\"\\x45\\x78\", iov_len=2}, "
       "{iov_base=\"\\x0a\", iov_len=1}], 2) = 3",
       "writev", 2, "/dev/pts/1", "Ex\n", 3},
      // Other calls keep their first string only.
      {"1797490923.700000 sendto(5<TCP:[127.0.0.1:32942->127.0.0.1:8765]>, \"\\x47\", 1, 0, "
       "{sa_family=AF_UNIX, sun_path=\"x\"}, 16) = 1",
       "sendto", 5, kTcp, "G", 1},
  };
  for (const Case& c : cases) {
    std::optional<SyscallLine> call = ParseStraceLine(c.line);
    // ASSERT and not EXPECT: the lines below dereference the optional, which must not happen when
    // the line was refused.
    ASSERT_TRUE(call) << c.line;
    EXPECT_EQ(call->name, c.name) << c.line;
    EXPECT_EQ(call->fd, c.fd) << c.line;
    EXPECT_EQ(call->fdPath, c.path) << c.line;
    EXPECT_EQ(call->data, c.data) << c.line;
    EXPECT_EQ(call->result, c.result) << c.line;
  }
  // The time is whole microseconds, the seconds times 1000000 plus the six digits after the point:
  // 1797490923.313825 gives 1797490923313825. An integer keeps every digit, so times can be
  // compared exactly.
  EXPECT_EQ(ParseStraceLine(cases[0].line)->micros, 1797490923313825);
}

// The address of a connect is its first quoted string and so lands in data, while the port has to
// be found in args. The error name comes from the call's own result. A getsockopt that reports a
// refused connection succeeds itself, so its error is empty and ECONNREFUSED stands in args alone;
// the tracker's test of failed connections depends on that difference.
TEST(StraceLine, ReadsAConnectItsAddressAndItsError) {
  const struct {
    const char* line;
    const char* name;
    std::string data;
    const char* error;
    const char* argsHold;
  } cases[] = {
      {"1797490923.410000 connect(5<TCP:[719180]>, {sa_family=AF_INET, sin_port=htons(8765), "
       "sin_addr=inet_addr(\"127.0.0.1\")}, 16) = -1 EINPROGRESS (Operation now in progress)",
       "connect", "127.0.0.1", "EINPROGRESS", "sin_port=htons(8765)"},
      {"1797490923.411000 getsockopt(5<TCP:[719180]>, SOL_SOCKET, SO_ERROR, [ECONNREFUSED], [4]) "
       "= 0",
       "getsockopt", "", "", "SO_ERROR, [ECONNREFUSED]"},
      {"1797490923.412000 connect(6<TCPv6:[719181]>, {sa_family=AF_INET6, sin6_port=htons(80), "
       "sin6_flowinfo=htonl(0), inet_pton(AF_INET6, \"::1\", &sin6_addr), sin6_scope_id=0}, 28) "
       "= -1 ENETUNREACH (Network is unreachable)",
       "connect", "::1", "ENETUNREACH", "AF_INET6"},
      {"1797490923.413000 read(3</dev/pts/5>, 0x7ffd1234, 512) = -1 EAGAIN (Resource "
       "temporarily unavailable)",
       "read", "", "EAGAIN", "0x7ffd1234"},
      {"1797490923.414000 read(3</dev/pts/5>, \"\\x5a\", 512) = 1", "read", "Z", "", "512"},
  };
  for (const auto& c : cases) {
    std::optional<SyscallLine> call = ParseStraceLine(c.line);
    ASSERT_TRUE(call) << c.line;
    EXPECT_EQ(call->name, c.name) << c.line;
    EXPECT_EQ(call->data, c.data) << c.line;
    EXPECT_EQ(call->error, c.error) << c.line;
    // Looks for a part of args only, so that the exact extent of the kept argument text is not
    // fixed here.
    EXPECT_NE(call->args.find(c.argsHold), std::string::npos) << call->args;
  }
}

TEST(StraceLine, PassesOverWhatIsNoFinishedCall) {
  for (const char* line : {
           "strace: Process 1234 attached",
           "1797490923.313825 --- SIGINT {si_signo=SIGINT, si_code=SI_USER} ---",
           "1797490923.313825 +++ exited with 1 +++",
           "1797490923.313825 read(3</dev/pts/5>,  <unfinished ...>",
           "1797490923.313825 <... read resumed>\"\\x5a\", 512) = 1",
           "1797490923.31382 read(3</dev/pts/5>, \"\\x5a\", 512) = 1",  // five digits
           "read(3</dev/pts/5>, \"\\x5a\", 512) = 1",                   // no time
           "1797490923.313825 read(3</dev/pts/5>, \"\\x5\", 512) = 1",  // a cut escape
           "1797490923.313825 read(3</dev/pts/5>, \"\\x5a, 512) = 1",   // no closing quote
           "1797490923.313825 exit_group(0) = ?",
           "",
       }) {
    EXPECT_FALSE(ParseStraceLine(line)) << line;
  }
}

// The text between the plus signs becomes the bytes of a kEnd record, as it stands. The refused
// lines are near misses: no exit code, a code with a letter, a signal name in lower case or empty,
// a doubled blank, a short closing mark. A detach is no end of the service either.
TEST(StraceLine, ReadsHowTheServiceEnded) {
  const struct {
    const char* line;
    const char* ended;  // nullptr: no end
  } cases[] = {
      {"1797490923.313825 +++ exited with 1 +++", "exited with 1"},
      {"1797490923.313825 +++ exited with 0 +++\n", "exited with 0"},
      {"1797490923.313825 +++ killed by SIGINT +++", "killed by SIGINT"},
      {"1797490923.313825 +++ killed by SIGSEGV (core dumped) +++",
       "killed by SIGSEGV (core dumped)"},
      {"1797490923.313825 +++ killed by SIGRT1 +++", "killed by SIGRT1"},
      {"+++ exited with 1 +++", nullptr},  // no time
      {"1797490923.313825 +++ exited with  +++", nullptr},
      {"1797490923.313825 +++ exited with 1a +++", nullptr},
      {"1797490923.313825 +++ exited with 1 ++", nullptr},
      {"1797490923.313825 +++ killed by SIGint +++", nullptr},
      {"1797490923.313825 +++ killed by SIG +++", nullptr},
      {"1797490923.313825 +++ killed by SIGINT  +++", nullptr},
      {"1797490923.313825 +++ detached +++", nullptr},
      {"1797490923.313825 --- SIGINT {si_signo=SIGINT, si_code=SI_USER} ---", nullptr},
      {"1797490923.313825 read(3</dev/pts/5>, \"\\x5a\", 512) = 1", nullptr},
  };
  for (const auto& c : cases) {
    std::optional<TraceRecord> end = ParseStraceEnd(c.line);
    // Compares presence first, so that a line wrongly taken as an end fails as clearly as an end
    // that was missed; after that, the lines without an end have nothing more to check.
    ASSERT_EQ(end.has_value(), c.ended != nullptr) << c.line;
    if (!end) continue;
    EXPECT_EQ(end->flow, Flow::kEnd) << c.line;
    EXPECT_EQ(end->micros, 1797490923313825) << c.line;
    EXPECT_EQ(end->bytes, c.ended) << c.line;
  }
}

// Each flow goes through FormatRecord and back through ParseRecording and must come out equal,
// time, connection and bytes. A new flow needs a record here, or only one of the two functions may
// learn it. The two kHttpIn records of equal time must stay two records in their order.
TEST(Recording, RoundTripsEveryFlowAndWrapsLongBytes) {
  // 70 bytes at 32 to a line take three lines, 32 + 32 + 6, so a record with more than one
  // continuation line is covered too.
  std::string body(70, 'x');
  const std::vector<TraceRecord> records = {
      {1700000000000001, Flow::kLineIn, 0, Bytes({0x5A, 0x01})},
      {1700000000100000, Flow::kLineOut, 0, Wire(Frame({11, 7, 5}))},
      {1700000000200000, Flow::kHttpOut, 1, std::string(32, 'a')},
      {1700000000300000, Flow::kHttpIn, 1, std::string(33, 'b')},
      {1700000000300000, Flow::kHttpIn, 1, body},
      {1700000000400000, Flow::kHttpClose, 1, ""},
      {1700000000500000, Flow::kHttpOut, 12, "c"},
      {1700000000600000, Flow::kTrigger, 0, "/zamestnanci"},
      {1700000000600001, Flow::kTrigger, 0, "/kategorie"},
      {1700000000700000, Flow::kLog, 0, "2026-3-10 7:5:9 RJ posila udalost, index=1\n"},
      {1700000000800000, Flow::kReport, 0, "Exception EControlC in module rjlink\n"},
      {1700000000900000, Flow::kEnd, 0, "killed by SIGINT"},
      {1700000000950000, Flow::kHttpFail, 2, "127.0.0.1:8765 ECONNREFUSED"},
      {1700000000960000, Flow::kHttpFail, 3, "[::1]:80 ENETUNREACH 127.0.0.1:80 closed"},
      {1700000000970000, Flow::kSettings, 0, "path=/kalvenix/ httphost= firma=0"},
      {1700000000980000, Flow::kSettings, 0, "path=/ httphost=www.firma.cz firma=7"},
  };
  // Comment lines and blank lines are put between the records, as decoded text may stand beside
  // the bytes in a recording. The parser has to skip them without taking them for the end of the
  // recording or for a continuation of the record above.
  std::string text = std::string(kRecordingHeader) + "\n# a comment\n";
  for (const TraceRecord& r : records) text += FormatRecord(r) + "#   decoded\n\n";
  std::string error;
  std::optional<std::vector<TraceRecord>> back = ParseRecording(text, &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(*back, records);

  // 32 bytes fill one line, the 33rd starts a continuation line.
  EXPECT_EQ(FormatRecord(records[2]).find('\n'), FormatRecord(records[2]).size() - 1);
  // The letter 'b' is 0x62. The first pair stands without a blank before it and the loop adds 31
  // more, which makes a full line of 32; the 33rd byte then stands alone on the next line behind
  // two blanks.
  std::string row = "62";
  for (int i = 1; i < 32; ++i) row += " 62";
  EXPECT_EQ(FormatRecord(records[3]), "1700000000.300000 http-in 1 " + row + "\n  62\n");
  // The part after the point is padded to six digits: 1700000000000001 microseconds is written
  // 1700000000.000001. Without the zeros it would read back as another time, or be refused by the
  // parser. Hex digits are written in upper case.
  EXPECT_EQ(FormatRecord(records[0]), "1700000000.000001 line-in 5A 01\n");
  EXPECT_EQ(FormatRecord(records[5]), "1700000000.400000 http-close 1\n");
  // End, http-fail and settings records are written as plain text and not as hex, which is why the
  // parser refuses control bytes in them.
  EXPECT_EQ(FormatRecord(records[11]), "1700000000.900000 end killed by SIGINT\n");
  EXPECT_EQ(FormatRecord(records[12]),
            "1700000000.950000 http-fail 2 127.0.0.1:8765 ECONNREFUSED\n");
  EXPECT_EQ(FormatRecord(records[14]),
            "1700000000.970000 settings path=/kalvenix/ httphost= firma=0\n");
}

// A recording of a rjsim that knew no http-fail and settings records reads as
// before.
TEST(Recording, ReadsARecordingOfTheFirstFlowsOnly) {
  std::string error;
  auto records = ParseRecording(
      "rjlink-trace 1\n1700000000.000001 http-out 1 47\n1700000000.000002 http-close 1\n", &error);
  ASSERT_TRUE(records) << error;
  // Two records, and the close without bytes is one of them: an empty record must be kept, as it
  // marks where an exchange ends.
  EXPECT_EQ(records->size(), 2u);
}

// The carriage return at a line's end must not be taken for part of the bytes, either on the
// record's own line or on the indented line that continues it. The three bytes end up in one
// record, 5A from the first line and 01 02 from the second.
TEST(Recording, AcceptsCrLfLineEnds) {
  std::string error;
  auto records =
      ParseRecording("rjlink-trace 1\r\n1700000000.000001 line-in 5A\r\n  01 02\r\n", &error);
  ASSERT_TRUE(records) << error;
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().bytes, Bytes({0x5A, 0x01, 0x02}));
}

// Refuses a recording at its first bad line and says which line. Besides malformed times and hex,
// the cases hold rules of the format: connections count from 1, http-close takes no bytes, a
// trigger names exactly one of two paths, settings has its three keys in a fixed order, and a
// continuation line is allowed only after a record that holds hex bytes.
TEST(Recording, RefusesWhatIsNoRecording) {
  struct Case {
    std::string text;
    const char* error;
  };
  const std::string h = "rjlink-trace 1\n";
  const Case cases[] = {
      {"", "not a recording: no \"rjlink-trace 1\" line"},
      {"# only a comment\n", "not a recording: no \"rjlink-trace 1\" line"},
      {"rjlink-trace 2\n", "line 1: not a recording"},
      {h + "1700000000.00001 line-in 5A\n", "line 2: a record starts with its time"},
      {h + "1700000000 line-in 5A\n", "line 2: a record starts with its time"},
      {h + "1700000000.000001\n", "line 2: a time without a record"},
      {h + "1700000000.000001 line-sideways 5A\n", "line 2: unknown record 'line-sideways'"},
      {h + "1700000000.000001 line-in\n", "line 2: a record without bytes"},
      {h + "1700000000.000001 line-in 5G\n", "line 2: bytes are two hex digits each"},
      {h + "1700000000.000001 line-in 5A0\n", "line 2: bytes are two hex digits each"},
      {h + "1700000000.000001 http-in 5A\n", "line 2: an http record needs its connection"},
      {h + "1700000000.000001 http-in 0 5A\n", "line 2: an http record needs its connection"},
      {h + "1700000000.000001 http-close\n", "line 2: an http record needs its connection"},
      {h + "1700000000.000001 http-close 1 5A\n", "line 2: http-close takes nothing"},
      {h + "1700000000.000001 trigger zamestnanci\n", "line 2: a trigger record names"},
      {h + "1700000000.000001 trigger /a\r\r\n", "line 2: a trigger record names"},
      // A replay creates the file a trigger record names: only the two of the service.
      {h + "1700000000.000001 trigger /etc/cron.d/rjlink\n", "line 2: a trigger record names"},
      {h + "1700000000.000001 trigger /zamestnanci/../etc/x\n", "line 2: a trigger record names"},
      {h + "1700000000.000001 trigger /zamestnancix\n", "line 2: a trigger record names"},
      {h + "1700000000.000001 trigger //zamestnanci\n", "line 2: a trigger record names"},
      {h + "1700000000.000001 trigger /kategorie /zamestnanci\n", "line 2: a trigger record names"},
      {h + "1700000000.000001 end\n", "line 2: an end record says"},
      {h + "1700000000.000001 end exited\x01with 1\n", "line 2: an end record says"},
      {h + "1700000000.000001 log\n", "line 2: a record without bytes"},
      {h + "1700000000.000001 http-fail 1\n", "line 2: an http-fail record says"},
      {h + "1700000000.000001 http-fail 127.0.0.1:80 ECONNREFUSED\n",
       "line 2: an http record needs its connection"},
      {h + "1700000000.000001 http-fail 1 a\x01b\n", "line 2: an http-fail record says"},
      {h + "1700000000.000001 settings\n", "line 2: a settings record holds"},
      {h + "1700000000.000001 settings path=/ firma=0\n", "line 2: a settings record holds"},
      {h + "1700000000.000001 settings firma=0 httphost= path=/\n", "line 2: a settings record"},
      {h + "1700000000.000001 settings path=/ httphost= firma=0 x=1\n",
       "line 2: a settings record holds"},
      {h + "1700000000.000001 settings path=/\x7F httphost= firma=0\n",
       "line 2: a settings record holds"},
      {h + "1700000000.000001 http-fail 1 a:1 E\n  5A\n", "line 3: hex bytes that continue no"},
      {h + "  5A\n", "line 2: hex bytes that continue no record"},
      {h + "1700000000.000001 http-close 1\n  5A\n", "line 3: hex bytes that continue no record"},
      {h + "1700000000.000001 line-in 5A\n  5A x\n", "line 3: a continuation line holds"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseRecording(c.text, &error)) << c.text;
    // rfind with position 0 finds the text only at the very start, so this asks whether the
    // message begins with c.error. The table can thus hold the first words of a long message, but
    // the line number is always compared where it gives one.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " gave: " << error;
  }
}

// Builds a call without going through the parser. Its args and error stay empty, so it does not do
// for a connect or a getsockopt, whose outcome the tracker has to find there; the test of failed
// connections uses parsed lines for that reason.
SyscallLine Call(std::int64_t micros, const char* name, int fd, std::string path, std::string data,
                 long long result) {
  return SyscallLine{micros, name, fd, std::move(path), std::move(data), result, {}, {}};
}

// One tracker sees a mixed sequence of calls, with 3 as the descriptor of the serial line. What is
// not the line, the console, a TCP socket or a trigger file leaves no record. The order of the
// calls matters, since connection numbers and the joining of writes depend on what came before.
TEST(StraceTracker, MakesRecordsOfTheLineTheSocketsAndTheTriggers) {
  StraceTracker tracker(3);
  std::vector<TraceRecord> all;
  // The records that come back need not be of the call just given: bytes written to the line are
  // held until it is known that no more belong to them. All are gathered in the order they come
  // out, and that order is part of what is checked.
  auto take = [&](const SyscallLine& c) {
    for (TraceRecord& r : tracker.Take(c)) all.push_back(std::move(r));
  };
  // The buffer holds four bytes but the call returned 2, so only 5A 01 may be recorded. The result
  // says how much was read, not the length of the quoted text.
  take(Call(1000, "read", 3, "/dev/pts/5", Bytes({0x5A, 0x01}) + "xx", 2));  // result counts
  const std::string frame = Wire(Frame({2, 7, 5, 9}));
  // The frame goes out as 19 writes of one byte, at 2000 to 2018, and must become one record that
  // carries the time of the first write. Without the joining each byte would be a record of its
  // own.
  for (std::size_t i = 0; i < frame.size(); ++i)
    take(
        Call(2000 + static_cast<std::int64_t>(i), "write", 3, "/dev/pts/5", frame.substr(i, 1), 1));
  take(Call(3000, "write", 1, "pipe:[9]", "log line\n", 9));           // the console log
  take(Call(3050, "read", 0, "/dev/null", "x", 1));                    // other descriptors: not
  take(Call(3060, "write", 4, "/var/lib/rjlink/get.tmp", "body", 4));  // traced
  take(Call(3100, "read", 3, "/dev/pts/5", "", -1));                   // EAGAIN
  take(Call(4000, "sendto", 5, kTcp, "GET / HTTP/1.0\r\n\r\n", 18));
  take(Call(4100, "recvfrom", 5, kTcp, "HTTP/1.0 200 OK\r\n\r\nbody", 23));
  take(Call(4200, "close", 5, kTcp, "", 0));
  // Same descriptor and same addresses as the connection closed just before, yet the number has to
  // be 2. A key of descriptor or addresses alone would join two exchanges into one if the close
  // did not end the first.
  take(Call(4300, "sendto", 5, kTcp, "GET /2", 6));  // the same addresses again: a new exchange
  take(Call(4400, "close", 7, "TCP:[1.2.3.4:1->5.6.7.8:2]", "", 0));  // never seen: nothing
  take(Call(4500, "unlink", -1, "", "get.txt", 0));
  take(Call(4600, "unlink", -1, "", "/zamestnanci", 0));
  take(Call(4700, "unlink", -1, "", "/kategorie", -1));                // failed: not deleted
  take(Call(4710, "unlink", -1, "", "/run/rjlink/a/kategorie", 0));    // an instance's own
  take(Call(4720, "unlink", -1, "", "/run/rjlink/a/kategorie.x", 0));  // no trigger file
  take(Call(4730, "unlink", -1, "", "kategorie", 0));                  // not the service's
  take(Call(4750, "writev", 2, "/dev/pts/1", "Exception\n", 10));      // the report
  take(Call(4800, "write", 3, "/dev/pts/5", Bytes({0xF0}), 1));
  // One microsecond more than the gap allows, so this byte must not be joined to the one before
  // it, and two kLineOut records of one byte each are expected.
  take(Call(4800 + StraceTracker::kWriteGapMicros + 1, "write", 3, "/dev/pts/5", Bytes({0xF0}), 1));
  // The last write is still held, as no later call has shown that it is complete. Without Flush at
  // the end of a trace it would be missing from the recording.
  for (TraceRecord& r : tracker.Flush()) all.push_back(std::move(r));

  const std::vector<TraceRecord> expected = {
      {1000, Flow::kLineIn, 0, Bytes({0x5A, 0x01})},
      {2000, Flow::kLineOut, 0, frame},
      {3000, Flow::kLog, 0, "log line\n"},
      {4000, Flow::kHttpOut, 1, "GET / HTTP/1.0\r\n\r\n"},
      {4100, Flow::kHttpIn, 1, "HTTP/1.0 200 OK\r\n\r\nbody"},
      {4200, Flow::kHttpClose, 1, ""},
      {4300, Flow::kHttpOut, 2, "GET /2"},
      {4600, Flow::kTrigger, 0, "/zamestnanci"},
      {4710, Flow::kTrigger, 0, "/kategorie"},
      {4750, Flow::kReport, 0, "Exception\n"},
      {4800, Flow::kLineOut, 0, Bytes({0xF0})},
      {4800 + StraceTracker::kWriteGapMicros + 1, Flow::kLineOut, 0, Bytes({0xF0})},
  };
  EXPECT_EQ(all, expected);
}

// A connection that cannot be made is an exchange of its own: refused at
// once, refused after a non-blocking connect (libcurl's way: EINPROGRESS,
// then the error in SO_ERROR), or closed while still connecting (libcurl gave
// up). The lines are strace's, as it writes them for rjlink with the web
// server down.
TEST(StraceTracker, RecordsTheConnectionsThatCouldNotBeMade) {
  // The calls of several connections in the order strace gives them; descriptor 5 is used again
  // and again, so a connecting socket has to be forgotten once its outcome is known. The close
  // after the first refusal must not count as a second failure, and an SO_ERROR of 0 is no failure
  // at all.
  const char* lines[] = {
      // libcurl's non-blocking connect, refused.
      "1000.000100 connect(5<TCP:[719180]>, {sa_family=AF_INET, sin_port=htons(8765), "
      "sin_addr=inet_addr(\"127.0.0.1\")}, 16) = -1 EINPROGRESS (Operation now in progress)",
      "1000.000200 getsockopt(5<TCP:[719180]>, SOL_SOCKET, SO_ERROR, [ECONNREFUSED], [4]) = 0",
      "1000.000300 close(5<TCP:[719180]>) = 0",
      // Refused at once, over IPv6.
      "1001.000100 connect(6<TCPv6:[719181]>, {sa_family=AF_INET6, sin6_port=htons(80), "
      "sin6_flowinfo=htonl(0), inet_pton(AF_INET6, \"::1\", &sin6_addr), sin6_scope_id=0}, 28) "
      "= -1 EHOSTUNREACH (No route to host)",
      "1001.000200 close(6<TCPv6:[719181]>) = 0",
      // Still connecting when libcurl closes it.
      "1002.000100 connect(5<TCP:[719182]>, {sa_family=AF_INET, sin_port=htons(80), "
      "sin_addr=inet_addr(\"10.1.2.3\")}, 16) = -1 EINPROGRESS (Operation now in progress)",
      "1002.000200 close(5<TCP:[719182]>) = 0",
      // Timed out.
      "1003.000100 connect(5<TCP:[719183]>, {sa_family=AF_INET, sin_port=htons(80), "
      "sin_addr=inet_addr(\"10.1.2.3\")}, 16) = -1 EINPROGRESS (Operation now in progress)",
      "1003.000200 getsockopt(5<TCP:[719183]>, SOL_SOCKET, SO_ERROR, [ETIMEDOUT], [4]) = 0",
      // A connection that is made: its exchange as ever, with the next number.
      "1004.000100 connect(5<TCP:[719184]>, {sa_family=AF_INET, sin_port=htons(8765), "
      "sin_addr=inet_addr(\"127.0.0.1\")}, 16) = -1 EINPROGRESS (Operation now in progress)",
      "1004.000200 getsockopt(5<TCP:[719184]>, SOL_SOCKET, SO_ERROR, [0], [4]) = 0",
      "1004.000300 sendto(5<TCP:[127.0.0.1:40000->127.0.0.1:8765]>, \"\\x47\", 1, MSG_NOSIGNAL, "
      "NULL, 0) = 1",
      "1004.000400 close(5<TCP:[127.0.0.1:40000->127.0.0.1:8765]>) = 0",
      // Connected at once; then a close of it is no failure.
      "1005.000100 connect(5<TCP:[719185]>, {sa_family=AF_INET, sin_port=htons(8765), "
      "sin_addr=inet_addr(\"127.0.0.1\")}, 16) = 0",
      "1005.000200 close(5<TCP:[719185]>) = 0",
      // Not TCP: the resolver's UDP and a local socket are no connections.
      "1006.000100 connect(7<UDP:[719186]>, {sa_family=AF_INET, sin_port=htons(53), "
      "sin_addr=inet_addr(\"127.0.0.53\")}, 16) = -1 ECONNREFUSED (Connection refused)",
      "1006.000200 connect(8<UNIX-STREAM:[719187]>, {sa_family=AF_UNIX, "
      "sun_path=\"/run/nscd/socket\"}, 110) = -1 ENOENT (No such file or directory)",
  };
  StraceTracker tracker(3);
  std::vector<TraceRecord> all;
  for (const char* line : lines) {
    std::optional<SyscallLine> call = ParseStraceLine(line);
    ASSERT_TRUE(call) << line;
    for (TraceRecord& r : tracker.Take(*call)) all.push_back(std::move(r));
  }
  // A failure has the time of the call that revealed it: for the first, the getsockopt at
  // 1000.000200 and not the connect at 1000.000100. Failures and exchanges share one count, so the
  // connection that is made is number 5 after four failures. An IPv6 address is put in brackets to
  // keep its colons apart from the port's.
  const std::vector<TraceRecord> expected = {
      {1000000200, Flow::kHttpFail, 1, "127.0.0.1:8765 ECONNREFUSED"},
      {1001000100, Flow::kHttpFail, 2, "[::1]:80 EHOSTUNREACH"},
      {1002000200, Flow::kHttpFail, 3, "10.1.2.3:80 closed"},
      {1003000200, Flow::kHttpFail, 4, "10.1.2.3:80 ETIMEDOUT"},
      {1004000300, Flow::kHttpOut, 5, "G"},
      {1004000400, Flow::kHttpClose, 5, ""},
  };
  EXPECT_EQ(all, expected);
}

// The credentials of an Authorization header never reach a record, however
// the request is cut into sends; everything else of the request stays as sent.
TEST(StraceTracker, BlanksTheCredentialsOfTheRequest) {
  const std::string kToken = "dXNlcjpzZWNyZXQ=";  // user:secret
  struct Case {
    const char* name;
    std::vector<std::string> sends;     // on one connection, in order
    bool close;                         // the connection closes after them
    std::vector<std::string> recorded;  // the http-out records' bytes
    std::size_t flushAfter = 0;         // Flush after this many sends (0: only at the end)
  };
  // Complete lines go out at once, while the start of a line that could still become an
  // Authorization header is held. For "cut inside the name", "GET /a HTTP/1.0" is recorded from
  // the first send and "Authori" waits; the second send completes the line, which is recorded
  // blanked. "Host: h" can no longer become that name, so it is not held. When the first bytes
  // seen are no request line, nothing is known of the line they belong to, and everything up to
  // the header's end becomes one "(blanked)".
  const Case cases[] = {
      {"one send",
       {"GET /a HTTP/1.0\r\nHost: h\r\nAuthorization: Basic " + kToken + "\r\n\r\n"},
       true,
       {"GET /a HTTP/1.0\r\nHost: h\r\nAuthorization: Basic (blanked)\r\n\r\n"}},
      {"cut inside the credentials",
       {"GET /a HTTP/1.0\r\nAuthorization: Basic dXNlcjpz", "ZWNyZXQ=\r\nHost: h\r\n\r\n"},
       true,
       {"GET /a HTTP/1.0\r\n", "Authorization: Basic (blanked)\r\nHost: h\r\n\r\n"}},
      {"cut inside the name",
       {"GET /a HTTP/1.0\r\nAuthori", "zation: Basic " + kToken + "\n\n"},
       true,
       {"GET /a HTTP/1.0\r\n", "Authorization: Basic (blanked)\n\n"}},
      {"a byte at a time",
       [&] {
         // The vector needs a loop, so a lambda called on the spot builds it inside the table. The
         // request line is one send, and after it each character is a send of its own. The header
         // line is recorded when its line feed arrives; the carriage return and line feed of the
         // empty line cannot begin a credential and come out singly.
         std::vector<std::string> bytes = {"GET /a HTTP/1.0\r\n"};
         for (char c : "Authorization: Basic " + kToken + "\r\n\r\n") bytes.emplace_back(1, c);
         return bytes;
       }(),
       true,
       {"GET /a HTTP/1.0\r\n", "Authorization: Basic (blanked)\r\n", "\r", "\n"}},
      {"a line that cannot be credentials goes out at once",
       {"GET /a HTTP/1.0\r\nHost: h", "ost\r\nAu", "thorization: Basic " + kToken + "\r\n\r\n"},
       true,
       {"GET /a HTTP/1.0\r\nHost: h", "ost\r\n", "Authorization: Basic (blanked)\r\n\r\n"}},
      {"any case, no blank, no scheme",
       {"GET /a HTTP/1.0\r\nauthorization:" + kToken + "\r\nAUTHORIZATION:\tBasic\t" + kToken +
        "\r\n\r\n"},
       true,
       {"GET /a HTTP/1.0\r\nauthorization: (blanked)\r\nAUTHORIZATION: Basic (blanked)\r\n\r\n"}},
      {"closed before the line's end",
       {"GET /a HTTP/1.0\r\nAuthorization: Basic dXNlcjpz"},
       true,
       {"GET /a HTTP/1.0\r\n", "Authorization: Basic (blanked)"}},
      {"flushed inside the name, then sent on",
       {"GET /a HTTP/1.0\r\nAuthor", "ization: Basic " + kToken + "\r\n\r\n"},
       true,
       {"GET /a HTTP/1.0\r\n", "Author", "\r\n\r\n"},
       1},
      {"flushed inside the credentials, then sent on",
       {"GET /a HTTP/1.0\r\nAuthorization: Basic dXNl", "cjpz", "ZWNyZXQ=\r", "\nHost: h\r\n\r\n"},
       true,
       {"GET /a HTTP/1.0\r\n", "Authorization: Basic (blanked)", "\r\nHost: h\r\n\r\n"},
       1},
      {"a trace attached in the middle of the header",
       {"ion: Basic " + kToken + "\r\nHost: h\r\n", "X-A: 1\r\n\r\n", "GET /b"},
       true,
       {"(blanked)\r\n\r\n", "GET /b"}},
      {"attached in the middle of the header, then the trace ends",
       {"ion: Basic dXNlcjpz", "ZWNyZXQ=\r\n"},
       false,
       {}},
      {"still open at the end of the trace",
       {"GET /a HTTP/1.0\r\nAuthorization: Basic dXNlcjpz"},
       false,
       {"GET /a HTTP/1.0\r\n", "Authorization: Basic (blanked)"}},
      {"other headers, and what follows the header, as they are",
       {"GET /a HTTP/1.0\r\nX-Authorization: 1\r\n\r\n", "Authorization: body\r\n"},
       true,
       {"GET /a HTTP/1.0\r\nX-Authorization: 1\r\n\r\n", "Authorization: body\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StraceTracker tracker(3);
    std::vector<TraceRecord> all;
    std::int64_t t = 1000;
    for (std::size_t i = 0; i < c.sends.size(); ++i) {
      const std::string& send = c.sends[i];
      // Flush comes before the send with this index, so a value of 1 means between the first and
      // the second. It forces out what is held, and the tracker must remember where it stood:
      // after "Author" was let out, the rest of that line, "ization: Basic" and the token, has to
      // be dropped, and recording goes on at the line end.
      if (c.flushAfter > 0 && i == c.flushAfter) {
        for (TraceRecord& r : tracker.Flush()) all.push_back(std::move(r));
      }
      for (TraceRecord& r :
           tracker.Take(Call(t++, "sendto", 5, kTcp, send, static_cast<long long>(send.size()))))
        all.push_back(std::move(r));
    }
    if (c.close) {
      for (TraceRecord& r : tracker.Take(Call(t++, "close", 5, kTcp, "", 0)))
        all.push_back(std::move(r));
    }
    // Also after a close, which must have released what its connection still held. For a
    // connection left open this is the call that brings out the unfinished line, blanked.
    for (TraceRecord& r : tracker.Flush()) all.push_back(std::move(r));
    std::vector<std::string> recorded;
    for (const TraceRecord& r : all) {
      if (r.flow == Flow::kHttpOut) recorded.push_back(r.bytes);
      // The two pieces are the first four characters of each half of the token. The sends cut the
      // token at its middle or after its first four characters, so a search for the whole token
      // would miss a leak of one part. Every record is searched, not only the requests.
      for (const std::string& piece : {std::string("dXNl"), std::string("ZWNy")})
        EXPECT_EQ(r.bytes.find(piece), std::string::npos) << r.bytes;
    }
    EXPECT_EQ(recorded, c.recorded);
    // back() on an empty vector is undefined, so the case without records is taken first. It is
    // right only where none were expected and no close was made, since a close gives a record of
    // its own.
    if (all.empty()) {
      EXPECT_TRUE(c.recorded.empty() && !c.close);
    } else {
      // The close has to be the last record: bytes held for the connection must be recorded before
      // it, or a reader of the recording would count them to a new exchange.
      EXPECT_EQ(all.back().flow, c.close ? Flow::kHttpClose : Flow::kHttpOut);
    }
  }
}

// The PINs of a table transfer become zeros wherever a record cuts the
// reply or the frames: field 3 of every employee line (not of a permission
// line, not in the header), bytes 10-11 of every SubjectRecord (not of any
// other frame); nothing else changes, lengths included.
TEST(PinBlanker, BlanksThePinsOfATableTransferInEveryCut) {
  // The PIN keeps its length, "0815" to "0000" and "12" to "00", so record sizes and
  // Content-Length stay true. The row of dashes ends the employee lines; the "0815" after it is
  // the third field too, but of a permission line, and stays.
  const std::string kBody =
      "300|0123456789AB|0815|5|-90\r\n"
      "7|0123456789AB|12|5|0\n"
      "-------\r\n"
      "1|2|0815|1020|3\r\n";
  const std::string kBlankedBody =
      "300|0123456789AB|0000|5|-90\r\n"
      "7|0123456789AB|00|5|0\n"
      "-------\r\n"
      "1|2|0815|1020|3\r\n";
  // The X-Pin header has the shape of an employee line, four fields with bars, and must come
  // through unchanged: fields are counted only after the empty line that ends the header.
  const std::string kHead = "HTTP/1.0 200 OK\r\nX-Pin: 1|2|3|4\r\nContent-Length: 80\r\n\r\n";
  // The same employee as the first line of the body: 1 and 44 are the index 300 (1 * 256 + 44), 01
  // to AB the twelve hex digits, and 8 and 15 in bytes 10 and 11 the PIN 0815.
  const FrameBuffer kSubject =
      Frame({3, 1, 44, 1, 0x23, 0x45, 0x67, 0x89, 0xAB, 8, 15, 5, 129, 30});
  FrameBuffer blankedSubject = kSubject;
  blankedSubject[10] = 0;
  blankedSubject[11] = 0;
  // Carries the same 8 and 15 in bytes 10 and 11 but begins with 4 and not 3, so blanking by
  // position without a look at the first byte would be noticed.
  const FrameBuffer kPermission = Frame({4, 1, 2, 7, 30, 17, 0, 3, 0xAB, 8, 15, 5, 129, 30});
  // The extra F0 in front makes a run of three before the A5, so the start of a frame must be
  // found even when the marker does not begin at the first F0. The permission frame between two
  // subject frames shows that the state is set anew for each frame.
  const std::string kLine = Bytes({0xF0}) + Wire(kSubject) + Wire(kPermission) + Wire(kSubject);
  const std::string kBlankedLine =
      Bytes({0xF0}) + Wire(blankedSubject) + Wire(kPermission) + Wire(blankedSubject);
  struct Case {
    const char* name;
    std::string reply;
    std::string blanked;
  };
  const Case cases[] = {
      {"with a status line", kHead + kBody, kHead + kBlankedBody},
      {"without one", kBody, kBlankedBody},
  };
  for (const Case& c : cases) {
    // Cuts of 1, 5 and 13 bytes split markers, fields and PINs at many places; 1000 is longer than
    // either stream and gives each as a single record. The result must be the same for all four,
    // so the blanker may rely on nothing that lies within one record.
    for (std::size_t cut : {std::size_t{1}, std::size_t{5}, std::size_t{13}, std::size_t{1000}}) {
      SCOPED_TRACE(std::string(c.name) + ", records of " + std::to_string(cut) + " bytes");
      PinBlanker blanker;
      std::string reply, line;
      // Reply and line take turns on one blanker, so the progress in one must not disturb the
      // other. The loop runs to the end of the longer stream, and the size checks inside are
      // needed because substr throws when it starts beyond the end.
      for (std::size_t at = 0; at < std::max(c.reply.size(), kLine.size()); at += cut) {
        if (at < c.reply.size()) {
          TraceRecord in{1, Flow::kHttpIn, 2, c.reply.substr(at, cut)};
          blanker.Apply(in);
          reply += in.bytes;
        }
        if (at < kLine.size()) {
          TraceRecord out{1, Flow::kLineOut, 0, kLine.substr(at, cut)};
          blanker.Apply(out);
          line += out.bytes;
        }
      }
      EXPECT_EQ(reply, c.blanked);
      EXPECT_EQ(line, kBlankedLine);
    }
  }
  // Each connection's reply is read on its own; what the service sends is never touched.
  PinBlanker blanker;
  // Ends after the row of dashes, so this connection stands among the permission lines. If that
  // carried over to connection 2, its PINs would be taken for permission fields and stay readable.
  TraceRecord first{1, Flow::kHttpIn, 1, kHead + "-------\n"};
  blanker.Apply(first);
  TraceRecord close{1, Flow::kHttpClose, 1, ""};
  blanker.Apply(close);
  TraceRecord second{1, Flow::kHttpIn, 2, kHead + kBody};
  blanker.Apply(second);
  EXPECT_EQ(second.bytes, kHead + kBlankedBody);
  // The query has fields with bars like an employee line. Only replies and frames to the terminal
  // are changed, so this record must remain equal to its copy.
  TraceRecord request{1, Flow::kHttpOut, 3, "GET /k/qzsync.php?prikaz=1|2|0815 HTTP/1.0\r\n\r\n"};
  const TraceRecord sent = request;
  blanker.Apply(request);
  EXPECT_EQ(request, sent);
}

TEST(TraceDecoder, NamesFramesRequestsAndReplies) {
  TraceDecoder decoder;
  // The explicit length of 16 keeps the zero bytes in the frame, at which a C string would end.
  // Bytes 2 and 3 give the index, 1 * 256 + 44 = 300; then come code 3, type 0, place 2, the time
  // 7 5 0 and the date 1 2 5, shown as 1.2.2005.
  std::string event =
      "Z" + std::string(reinterpret_cast<const char*>(
                            Frame({2, 1, 44, 3, 0, 2, 7, 5, 0, 1, 2, 5}).bytes.data()),
                        16);
  // The terminal's frame split over two reads.
  EXPECT_TRUE(decoder.Decode({1, Flow::kLineIn, 0, event.substr(0, 5)}).empty());
  EXPECT_EQ(decoder.Decode({2, Flow::kLineIn, 0, event.substr(5)}),
            std::vector<std::string>{"#   terminal -> EventReport index 300, code 3, type 0, "
                                     "place 2, 07:05:00 1.2.2005, no text"});
  EXPECT_EQ(decoder.Decode({3, Flow::kHttpOut, 1, "GET /a?prikaz=2 HTTP/1.0\r\nHost: x\r\n\r\n"}),
            std::vector<std::string>{"#   request GET /a?prikaz=2 HTTP/1.0"});
  // A reply is gathered until its connection closes, because its size is not known before. Here
  // the header has 17 + 19 + 2 = 38 bytes and the body 9, which gives the 47 of the line printed
  // at the close.
  decoder.Decode({4, Flow::kHttpIn, 1, "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\n"});
  decoder.Decode({5, Flow::kHttpIn, 1, "---OK---\n"});
  EXPECT_EQ(decoder.Decode({6, Flow::kHttpClose, 1, ""}),
            (std::vector<std::string>{"#   reply on connection 1: 47 bytes, body 9 bytes",
                                      "#   | ---OK---"}));
  // The acknowledgement repeats the event from its byte 3 on, so it holds 44 but not the high byte
  // of the index. The 300 in the text can come only from the event decoded before, which means the
  // decoder must see the records in order.
  FrameBuffer ack = Frame({6, 0, 44, 3, 0, 2, 7, 5, 0, 1, 2, 5});
  EXPECT_EQ(decoder.Decode({7, Flow::kLineOut, 0, Wire(ack)}),
            std::vector<std::string>{"#   -> terminal EventAck for event 300 (no text)"});
  // This connection is never closed, as when a trace stops in the middle of a reply. Finish has to
  // show what has arrived so far.
  decoder.Decode({8, Flow::kHttpOut, 2, "GET /b HTTP/1.0\r\n\r\n"});
  decoder.Decode({9, Flow::kHttpIn, 2, "HTTP/1.0 200 OK\r\n\r\nx"});
  EXPECT_EQ(decoder.Finish(), (std::vector<std::string>{
                                  "#   reply on connection 2: 20 bytes, body 1 bytes", "#   | x"}));
}

// Console output is shown by whole lines, so a piece without a line feed is held and joined to the
// next: the first call returns nothing, the second a complete line and an empty one. "next" and
// the escape byte stay held past the report and the end record, until Finish shows them with the
// escape written out. A second Finish has nothing left.
TEST(TraceDecoder, ShowsTheConsoleLineByLineAndTheEnd) {
  TraceDecoder decoder;
  EXPECT_TRUE(decoder.Decode({1, Flow::kLog, 0, "2026-3-10 7:5:9 RJ posila"}).empty());
  EXPECT_EQ(decoder.Decode({2, Flow::kLog, 0, " udalost, index=1\n\nnext\x1B["}),
            (std::vector<std::string>{"#   log | 2026-3-10 7:5:9 RJ posila udalost, index=1",
                                      "#   log | "}));
  EXPECT_EQ(decoder.Decode({3, Flow::kReport, 0, "Exception EControlC\nControl-C hit.\n"}),
            (std::vector<std::string>{"#   report | Exception EControlC",
                                      "#   report | Control-C hit."}));
  EXPECT_EQ(decoder.Decode({4, Flow::kEnd, 0, "killed by SIGINT"}),
            std::vector<std::string>{"#   the service ended: killed by SIGINT"});
  EXPECT_EQ(decoder.Finish(), std::vector<std::string>{"#   log | next\\x1B[ (no line end)"});
  EXPECT_TRUE(decoder.Finish().empty());
}

// Bytes before a marker are passed over, here "ab" and "cd". A marker with fewer than 16 bytes
// behind it goes to rest, from which a caller can continue when more arrives.
TEST(TerminalFrames, TakesEachZAndSixteenBytes) {
  std::string one = "Z";  // appended, not "Z" + string: g++ 12's -Wrestrict false alarm
  one.append(16, '\x01');
  std::string rest;
  std::vector<FrameBuffer> frames = TerminalFrames("ab" + one + "cd" + one + "Z\x02", &rest);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1][16], 1);
  EXPECT_EQ(rest, "Z\x02");
  // A 'Z' inside a frame is a frame byte, not a marker.
  std::string marked = "Z";
  // The marker, 15 more 'Z' and 07 make one whole frame. Starting again at a 'Z' inside it would
  // lose the frame, since too few bytes follow; byte 16 being 7 shows that the count was kept.
  marked.append(15, 'Z');
  frames = TerminalFrames(marked + "\x07" + "Z", &rest);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][16], 7);
  EXPECT_EQ(rest, "Z");
}

// The two halves of a frame make one frame, bytes of interleaved connections go each to their own
// exchange, and exchanges stand in the order they began. Input from the terminal is kept as
// records with their times, because a replay plays it back with that timing.
TEST(Session, GathersFramesExchangesAndTheSettingsOfTheRequests) {
  const std::vector<TraceRecord> records = {
      {10, Flow::kLineOut, 0, Wire(Frame({11, 1})).substr(0, 10)},
      {11, Flow::kLineOut, 0, Wire(Frame({11, 1})).substr(10)},
      {20, Flow::kLineIn, 0, "Z\x01"},
      {30, Flow::kHttpOut, 1,
       "GET /kalvenix/qzsync.php?prikaz=1&httphost=demo-host&firma=7 HTTP/1.0\r\n"},
      {31, Flow::kHttpOut, 2, "GET /other HTTP/1.0\r\n"},
      {32, Flow::kHttpOut, 1, "Host: a\r\n\r\n"},
      {40, Flow::kHttpIn, 1, "reply one"},
      {41, Flow::kHttpIn, 2, "reply two"},
      {42, Flow::kHttpClose, 1, ""},
      {43, Flow::kHttpOut, 1, "GET /third HTTP/1.0\r\n"},
      {50, Flow::kTrigger, 0, "/kategorie"},
      {51, Flow::kLog, 0, "a line\n"},
      {52, Flow::kEnd, 0, "exited with 1"},
  };
  Session s = SessionOf(records);
  EXPECT_EQ(s.firstMicros, 10);
  EXPECT_EQ(s.lastMicros, 52);
  EXPECT_EQ(s.ended, "exited with 1");
  ASSERT_EQ(s.toTerminal.size(), 1u);
  EXPECT_EQ(s.toTerminal[0][1], 11);
  ASSERT_EQ(s.fromTerminal.size(), 1u);
  EXPECT_EQ(s.fromTerminal[0].micros, 20);
  ASSERT_EQ(s.exchanges.size(), 3u);
  EXPECT_EQ(s.exchanges[0].request,
            "GET /kalvenix/qzsync.php?prikaz=1&httphost=demo-host&firma=7 HTTP/1.0\r\nHost: "
            "a\r\n\r\n");
  EXPECT_EQ(s.exchanges[0].reply, "reply one");
  EXPECT_EQ(s.exchanges[1].reply, "reply two");
  EXPECT_EQ(s.exchanges[2].request, "GET /third HTTP/1.0\r\n");  // connection 1 reopened
  ASSERT_EQ(s.triggers.size(), 1u);
  EXPECT_EQ(s.triggers[0].bytes, "/kategorie");

  // The path is what precedes the script name in the request, and the host and the company come
  // from its query. The requests for "/other" and "/third" name no such script and do not disturb
  // this. Parameters that are missing give an empty host and company 0, as the next session shows.
  ReplaySettings settings = SettingsFor(s);
  EXPECT_EQ(settings.urlPath, "/kalvenix/");
  EXPECT_EQ(settings.httpHost, "demo-host");
  EXPECT_EQ(settings.companyId, 7);

  settings = SettingsFor(SessionOf({{1, Flow::kHttpOut, 1, "GET /qzsync.php?prikaz=4 HTTP/1.0"}}));
  EXPECT_EQ(settings.urlPath, "/");
  EXPECT_EQ(settings.httpHost, "");
  EXPECT_EQ(settings.companyId, 0);
}

// With the web server down, each request is an exchange that failed; the
// settings come from the settings record, the requests being unknown.
TEST(Session, CountsTheExchangesThatFailedAndTakesTheRecordedSettings) {
  // Failures close together with nothing on the line between them are attempts of one request at
  // several addresses: the six connections here make four exchanges. The last failure comes 300
  // seconds after the close before it (303000040 - 3000040 microseconds), so time alone must
  // separate it.
  const std::vector<TraceRecord> records = {
      {5, Flow::kSettings, 0, "path=/kalvenix/ httphost=demo-host firma=7"},
      {10, Flow::kLineIn, 0, "Z\x01"},
      {20, Flow::kHttpFail, 1, "127.0.0.1:8765 ECONNREFUSED"},
      {30, Flow::kLineOut, 0, Wire(Frame({2, 1}))},
      {2000000, Flow::kLineIn, 0, "Z\x01"},
      // One request, a name of two addresses: both refused.
      {2000010, Flow::kHttpFail, 2, "[::1]:8765 ECONNREFUSED"},
      {2000020, Flow::kHttpFail, 3, "127.0.0.1:8765 ECONNREFUSED"},
      {3000000, Flow::kLineIn, 0, "Z\x01"},
      // One request whose first address failed and whose second answered.
      {3000010, Flow::kHttpFail, 4, "[::1]:8765 ECONNREFUSED"},
      {3000020, Flow::kHttpOut, 5, "GET /x/qzsync.php?prikaz=1 HTTP/1.0\r\n"},
      {3000030, Flow::kHttpIn, 5, "reply"},
      {3000040, Flow::kHttpClose, 5, ""},
      // A change poll minutes later, with nothing on the line between: a request of its own.
      {303000040, Flow::kHttpFail, 6, "127.0.0.1:8765 ECONNREFUSED"},
  };
  Session s = SessionOf(records);
  ASSERT_EQ(s.exchanges.size(), 4u);
  EXPECT_EQ(s.exchanges[0].failure, "127.0.0.1:8765 ECONNREFUSED");
  EXPECT_EQ(s.exchanges[0].request, "");
  // Both attempts are kept in one text, in the order they were made. In the next exchange an
  // answered attempt follows the failed one, and the failure is dropped, as the request did get
  // its reply.
  EXPECT_EQ(s.exchanges[1].failure, "[::1]:8765 ECONNREFUSED 127.0.0.1:8765 ECONNREFUSED");
  EXPECT_EQ(s.exchanges[2].failure, "");
  EXPECT_EQ(s.exchanges[2].request, "GET /x/qzsync.php?prikaz=1 HTTP/1.0\r\n");
  EXPECT_EQ(s.exchanges[2].reply, "reply");
  EXPECT_EQ(s.exchanges[3].failure, "127.0.0.1:8765 ECONNREFUSED");

  // A request seen gives the settings; without one the settings record does.
  ReplaySettings settings = SettingsFor(s);
  EXPECT_EQ(settings.urlPath, "/x/");
  EXPECT_EQ(settings.httpHost, "");
  EXPECT_EQ(settings.companyId, 0);
  settings = SettingsFor(SessionOf({records[0], records[1], records[2]}));
  EXPECT_EQ(settings.urlPath, "/kalvenix/");
  EXPECT_EQ(settings.httpHost, "demo-host");
  EXPECT_EQ(settings.companyId, 7);
}

// A URL without a path gives "/". A host of "localhost" is left out, as the service does not send
// it, but the comparison is exact and "Localhost" is kept. Blanks and control bytes give no text
// at all, since the record separates its fields by blanks and would not read back.
TEST(SettingsRecordText, TakesThePathAndWhatTheRequestsCarry) {
  const struct {
    const char* url;
    const char* host;
    long company;
    std::optional<std::string> text;
  } cases[] = {
      {"http://www.firma.cz/kalvenix/", "www.firma.cz", 3,
       "path=/kalvenix/ httphost=www.firma.cz firma=3"},
      {"http://127.0.0.1:8765/", "", 0, "path=/ httphost= firma=0"},
      {"http://127.0.0.1:8765", "localhost", 0, "path=/ httphost= firma=0"},  // not sent
      {"http://127.0.0.1/a/", "Localhost", 0, "path=/a/ httphost=Localhost firma=0"},
      {"https://h/x/y/", "", 65535, "path=/x/y/ httphost= firma=65535"},
      {"http://h/with blank/", "", 0, std::nullopt},
      {"http://h/", "two words", 0, std::nullopt},
      {"http://h/\x01/", "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SettingsRecordText(c.url, c.host, c.company), c.text) << c.url;
    if (!c.text) continue;
    // The record reads back as the settings that the replay's service gets.
    std::string error;
    auto records = ParseRecording(
        std::string(kRecordingHeader) + "\n" + FormatRecord({1, Flow::kSettings, 0, *c.text}),
        &error);
    ASSERT_TRUE(records) << error;
    ReplaySettings settings = SettingsFor(SessionOf(*records));
    EXPECT_EQ(settings.companyId, c.company) << c.url;
    // Follows the rule of the table: for "localhost" the record holds an empty host, so the
    // settings read back must have one too, while any other host has to survive the way through
    // the text.
    EXPECT_EQ(settings.httpHost, std::string(c.host) == "localhost" ? "" : c.host) << c.url;
  }
}

// The length is replaced where the header has one, 9 by 8 for "new body", and its name keeps its
// case; a header without one gets none added. Only the header is searched, so a "Content-Length"
// in the old body is dropped with that body. Without an empty line there is no header to keep, and
// the result is the new body alone.
TEST(WithBody, KeepsTheHeaderAndMendsItsLength) {
  const struct {
    const char* reply;
    const char* body;
    const char* expected;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 9\r\nX-A: 1\r\n\r\n---OK---\n", "new body",
       "HTTP/1.0 200 OK\r\nContent-Length: 8\r\nX-A: 1\r\n\r\nnew body"},
      {"HTTP/1.0 500 Oops\ncontent-length:3\n\nabc", "",
       "HTTP/1.0 500 Oops\ncontent-length: 0\n\n"},
      {"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nold", "new\r\nlines\r\n",
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nnew\r\nlines\r\n"},
      {"HTTP/1.0 200 OK\r\n\r\nContent-Length: 1\r\n", "x", "HTTP/1.0 200 OK\r\n\r\nx"},
      {"no header end", "whole", "whole"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithBody(c.reply, c.body), c.expected) << c.reply;
}

// Bytes 2 to 9 hold the clock in frames that begin with 11, 2, 5 or 7, and there a replay made at
// another time must agree with the recording. In other frames these bytes carry data, so a
// difference in any one of them has to be reported.
TEST(CompareSessions, LooksPastTheClockOnly) {
  const FrameBuffer begin = Frame({2, 7, 5, 9, 10, 3, 24, 7, 0, 1, 2, 3, 4, 5, 6, 7});
  FrameBuffer laterBegin = begin;
  for (int i = 2; i <= 9; ++i) laterBegin[i] = static_cast<std::uint8_t>(laterBegin[i] + 1);
  for (int command : {11, 2, 5, 7}) {
    FrameBuffer a = begin, b = laterBegin;
    // The command is the only thing that varies between the passes; the eight clock bytes of the
    // second frame are each one higher. Changing byte 10 then gives exactly one difference, which
    // fixes the end of the clock block at byte 9.
    a[1] = b[1] = static_cast<std::uint8_t>(command);
    EXPECT_TRUE(CompareSessions({a}, {b}, {}, {}).empty()) << command;
    b[10] = 99;  // the byte after the clock block counts
    EXPECT_EQ(CompareSessions({a}, {b}, {}, {}).size(), 1u) << command;
  }
  // The same byte positions in other frames are no clock.
  for (int command : {3, 4, 6}) {
    FrameBuffer a = begin, b = begin;
    a[1] = b[1] = static_cast<std::uint8_t>(command);
    for (int i = 2; i <= 9; ++i) {
      // Starts again from an equal frame in each pass, so that one byte alone differs and a
      // position wrongly ignored cannot hide behind another.
      b = a;
      b[i] = static_cast<std::uint8_t>(b[i] + 1);
      EXPECT_EQ(CompareSessions({a}, {b}, {}, {}).size(), 1u) << command << " byte " << i;
    }
  }
}

// Frames and requests are paired by place and numbered from 1, with the frames reported first. A
// differing frame is shown both as bytes and decoded, as the decoded text need not show every
// byte; one missing on either side is shown decoded only. The echo here has no event before it to
// name, so its 14 bytes are written out.
TEST(CompareSessions, SaysWhatDiffers) {
  const FrameBuffer ack = Frame({6, 0, 1});
  const FrameBuffer other = Frame({6, 0, 2});
  EXPECT_EQ(CompareSessions({ack}, {other}, {}, {}),
            std::vector<std::string>{
                "frame 1 to the terminal: recorded 06 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 "
                "(EventAck without text, echo 01 00 00 00 00 00 00 00 00 00 00 00 00 00), now 06 "
                "00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 (EventAck without text, echo 02 00 "
                "00 00 00 00 00 00 00 00 00 00 00 00)"});
  EXPECT_EQ(CompareSessions({ack, ack}, {ack}, {"GET /a HTTP/1.0"}, {"GET /a HTTP/1.0", "GET /b"}),
            (std::vector<std::string>{
                "frame 2 to the terminal: recorded EventAck without text, echo 01 00 00 00 00 00 "
                "00 00 00 00 00 00 00 00, not sent now",
                "request 2: made now \"GET /b\", not in the recording"}));
  EXPECT_EQ(CompareSessions({}, {ack}, {"GET /a"}, {"GET /c"}),
            (std::vector<std::string>{
                "frame 1 to the terminal: sent now EventAck without text, echo 01 00 00 00 00 00 "
                "00 00 00 00 00 00 00 00, not in the recording",
                "request 1: recorded \"GET /a\", now \"GET /c\""}));
  EXPECT_EQ(CompareSessions({}, {}, {"GET /a"}, {}),
            std::vector<std::string>{"request 1: recorded \"GET /a\", not made now"});
  // A request that could not connect when recorded: any request made in its
  // place agrees; none made is a difference.
  EXPECT_TRUE(CompareSessions({}, {}, {kFailedRequest, "GET /a"}, {"GET /b", "GET /a"}).empty());
  // The wildcard stands for one request of unknown content and not for none, so a replay that
  // makes fewer requests still differs.
  EXPECT_EQ(CompareSessions({}, {}, {"GET /a", kFailedRequest}, {"GET /a"}),
            std::vector<std::string>{
                "request 2: recorded as a connection that could not be made, not made now"});
}

}  // namespace
}  // namespace rjsim
