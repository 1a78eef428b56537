#include "server/reply_handlers.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/errors.h"
#include "server/reply_files.h"
#include "test_support.h"

namespace rjlink {
namespace {

using testing::FakeEnv;
using testing::FakePort;
using testing::MakeFrame;
using testing::TempDir;
using testing::WriteFile;

constexpr char kStamp[] = "2024-3-10 7:5:9 ";  // FakeEnv's clock
// FakeEnv's clock in bytes 2-9: 7:05:09, 10 March 2024, a Sunday.
#define CLOCK 7, 5, 9, 10, 3, 24, 7, 0

std::vector<int> Bytes(const FrameBuffer& frame) {
  return {frame.bytes.begin(), frame.bytes.end()};
}
std::vector<int> Bytes(std::initializer_list<int> values) { return Bytes(MakeFrame(values)); }

// Writes "[frame <command>]" into the log transcript as each frame is completed, so
// that the order of log lines and frames can be checked.
class TranscriptPort : public FakePort {
 public:
  explicit TranscriptPort(std::string* transcript) {
    line.afterWrite = [this, transcript] {
      const std::string& written = line.written;
      if (written.size() % 19 == 0)
        *transcript += "[frame " + std::to_string(written[written.size() - 16]) + "]\n";
    };
  }
};

class ReplyHandlerTest : public ::testing::Test {
 protected:
  ReplyHandlerTest() {
    auto port = std::make_unique<TranscriptPort>(&env_.out);
    port_ = port.get();
    service_.env = &env_;
    service_.port = std::move(port);
  }

  // The promoted reply, as the pass leaves it before handling.
  void Reply(const std::string& body) {
    WriteFile(kReplyTxt, body);
    service_.state.replyInHand = true;
  }

  std::vector<std::vector<int>> Frames() const {
    std::vector<std::vector<int>> frames;
    for (const FrameBuffer& f : port_->SentFrames()) frames.push_back(Bytes(f));
    return frames;
  }

  // Runs the handler and returns the conversion error's message.
  std::string ConversionError(void (*handler)(Service&)) {
    try {
      handler(service_);
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.Kind(), ErrorKind::kConvertError);
      return e.what();
    }
    ADD_FAILURE() << "no error";
    return "";
  }

  TempDir dir_;
  FakeEnv env_;
  Service service_;
  TranscriptPort* port_;
};

// ---- NextField -----------------------------------------------------------------

TEST(NextField, CutsAtTheFirstBarAndKeeps200CharactersOfTheRest) {
  std::string rest = "12|AB||x";
  EXPECT_EQ(NextField(rest), "12");
  EXPECT_EQ(rest, "AB||x");
  EXPECT_EQ(NextField(rest), "AB");
  EXPECT_EQ(NextField(rest), "");
  EXPECT_EQ(rest, "x");
  EXPECT_EQ(NextField(rest), "");  // no bar: empty field, rest kept
  EXPECT_EQ(rest, "x");

  std::string longRest = std::string(300, 'a') + "|" + std::string(250, 'b') + "|c";
  EXPECT_EQ(NextField(longRest), std::string(300, 'a'));  // the field itself is not cut
  EXPECT_EQ(longRest, std::string(200, 'b'));             // the rest is

  std::string noBar(250, 'z');
  EXPECT_EQ(NextField(noBar), "");
  EXPECT_EQ(noBar, std::string(200, 'z'));
}

// ---- Table transfer ------------------------------------------------------------

TEST_F(ReplyHandlerTest, TablesReplyBecomesFramesBetweenBeginAndEnd) {
  // The TableRequest that caused it, with something in bytes 10-16.
  service_.frame = MakeFrame({1, 0, 0, 0, 0, 0, 0, 0, 0, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 0x10});
  service_.state.changeNotice = 9;
  Reply(
      "300|0123456789AB|0815|5|-90\n"
      "65536|a1b2|7|300|6000\n"
      "-------\n"
      "1|2|450|1020|3\n"
      "12|3\n"
      "1|2|-30|0|65535\n");
  HandleTablesReply(service_);

  EXPECT_EQ(Frames(),
            (std::vector<std::vector<int>>{
                Bytes({2, CLOCK, 0xA, 0xB, 0xC, 0xD, 0xE, 0xF, 0x10}),
                Bytes({3, 1, 44, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 8, 15, 5, 129, 30, 0xF, 0x10}),
                Bytes({3, 0, 0, 0xA1, 0xB2, 0, 0, 0, 0, 0, 7, 44, 99, 99, 0xF, 0x10}),
                // Bytes 9-16 repeat the last SubjectRecord.
                Bytes({4, 1, 2, 7, 30, 17, 0, 3, 0, 0, 7, 44, 99, 99, 0xF, 0x10}),
                Bytes({4, 1, 2, 67, 46, 0, 0, 255, 0, 0, 7, 44, 99, 99, 0xF, 0x10}),
                Bytes({5, CLOCK, 0, 7, 44, 99, 99, 0xF, 0x10}),
            }));
  // Each log line is complete before the frame it announces.
  EXPECT_EQ(env_.out, std::string("[frame 2]\n") + kStamp +
                          "Prenos subjektu do RJ, index=300\n[frame 3]\n" + kStamp +
                          "Prenos subjektu do RJ, index=65536\n[frame 3]\n" + kStamp +
                          "Prenos opravneni do RJ, kategorie=1\n[frame 4]\n" + kStamp +
                          "Prenos opravneni do RJ, kategorie=1\n[frame 4]\n[frame 5]\n");
  EXPECT_EQ(service_.state.changeNotice, 0);
}

TEST_F(ReplyHandlerTest, EmployeeLineFields) {
  struct Case {
    std::string line;
    std::vector<int> bytes2to14;
  };
  const Case cases[] = {
      {"300|0123456789AB|0815|5|-90",
       {1, 44, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 8, 15, 5, 129, 30}},
      // Index: 16 bits, negative as two's complement, hexadecimal accepted.
      {"65536|000000000000|0000|0|0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"-1|000000000000|0000|0|0", {255, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"$1FF|000000000000|0000|0|0", {1, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Chip: pairs left to right, a short field pads, a long one is cut.
      {"1|a1|0000|0|0", {0, 1, 0xA1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"1|0123456|0000|0|0", {0, 1, 0x01, 0x23, 0x45, 0x06, 0, 0, 0, 0, 0, 0, 0}},
      {"1|0123456789ABCDEF|0000|0|0", {0, 1, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0, 0, 0, 0, 0}},
      {"1||0000|0|0", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      // Field 3: "0" in front up to four characters, the first four used.
      {"1||7|0|0", {0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0}},
      {"1||123456|0|0", {0, 1, 0, 0, 0, 0, 0, 0, 12, 34, 0, 0, 0}},
      {"1|||0|0", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"1||999|0|0", {0, 1, 0, 0, 0, 0, 0, 0, 9, 99, 0, 0, 0}},
      // Field 4: low 8 bits.
      {"1||0000|300|0", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 44, 0, 0}},
      // Field 5: hours and minutes, capped at 99/99, +128 when negative.
      {"1||0000|0|6000", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99, 99}},
      {"1||0000|0|-6000", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 227, 99}},
      {"1||0000|0|5999", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 99, 59}},
      {"1||0000|0|-0", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 128, 0}},
      {"1||0000|0|65596", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},  // 16 bits: 60
      {"1||0000|0|+61", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
      {"1||0000|0|x3C", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
      {"1||0000|0| 61", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}},
      // Line ends do not matter.
      {"300|0123456789AB|0815|5|-90\r",
       {1, 44, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 8, 15, 5, 129, 30}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    service_.frame = MakeFrame({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xEE, 0xFF});
    port_->line.written.clear();
    // Repeated so that every reply is longer than 30 bytes.
    std::string body;
    std::size_t lines = 0;
    for (; body.size() <= 30; ++lines) body += c.line + "\n";
    Reply(body);
    HandleTablesReply(service_);
    auto frames = Frames();
    ASSERT_EQ(frames.size(), lines + 2);
    std::vector<int> expected = {3};
    expected.insert(expected.end(), c.bytes2to14.begin(), c.bytes2to14.end());
    expected.insert(expected.end(), {0xEE, 0xFF});
    EXPECT_EQ(frames[1], expected);
  }
}

TEST_F(ReplyHandlerTest, PermissionLineFields) {
  struct Case {
    std::string line;
    std::vector<int> bytes2to8;
  };
  const Case cases[] = {
      {"1|2|450|1020|3", {1, 2, 7, 30, 17, 0, 3}},
      // Low 16 bits, then low 8 bits of the hours; no sign and no cap.
      {"1|2|-30|0|3", {1, 2, 67, 46, 0, 0, 3}},
      {"-1|300|6000|65536|256", {255, 44, 100, 0, 0, 0, 0}},
      {"1|2|450|1020|3\r", {1, 2, 7, 30, 17, 0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    service_.frame = MakeFrame({1, 0, 0, 0, 0, 0, 0, 0, 0x99, 0, 0, 0, 0, 0, 0, 0x16});
    port_->line.written.clear();
    Reply("-------\n" + c.line + "\n" + c.line + "\n");
    HandleTablesReply(service_);
    auto frames = Frames();
    ASSERT_EQ(frames.size(), 4u);
    std::vector<int> expected = {4};
    expected.insert(expected.end(), c.bytes2to8.begin(), c.bytes2to8.end());
    // Bytes 9-16 as TablesBegin left them: its byte 9 and the request's 10-16.
    expected.insert(expected.end(), {0, 0, 0, 0, 0, 0, 0, 0x16});
    EXPECT_EQ(frames[1], expected);
  }
}

TEST_F(ReplyHandlerTest, SeparatorAndShortPermissionLinesSendNothing) {
  Reply(
      "-------\n"
      "1|2|3\n"          // 5 characters: skipped
      "--------extra\n"  // a separator again: still permissions
      "-------\n"
      "\n"
      "1|2|3|4|5\n");
  HandleTablesReply(service_);
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0][0], 2);
  EXPECT_EQ(frames[1], Bytes({4, 1, 2, 0, 3, 0, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(frames[2][0], 5);
  EXPECT_EQ(env_.out, std::string("[frame 2]\n") + kStamp +
                          "Prenos opravneni do RJ, kategorie=1\n[frame 4]\n[frame 5]\n");
}

TEST_F(ReplyHandlerTest, CrLfReplyReadsLikeLfReply) {
  const std::string lf = "300|0123456789AB|0815|5|-90\n-------\n1|2|450|1020|3\n";
  std::string crlf = "300|0123456789AB|0815|5|-90\r\n-------\r\n1|2|450|1020|3\r\n";
  Reply(lf);
  HandleTablesReply(service_);
  auto lfFrames = Frames();
  std::string lfLog = env_.out;
  port_->line.written.clear();
  env_.out.clear();
  service_.frame = FrameBuffer{};
  Reply(crlf);
  HandleTablesReply(service_);
  EXPECT_EQ(Frames(), lfFrames);
  EXPECT_EQ(env_.out, lfLog);
  EXPECT_EQ(lfFrames.size(), 4u);
}

TEST_F(ReplyHandlerTest, ShortTablesReplySendsOnlyTablesBegin) {
  const std::string thirty = "300|0123456789AB|0815|5|-9000\n";
  const std::string thirtyOne = "300|0123456789AB|0815|5|-90000\n";
  ASSERT_EQ(thirty.size(), 30u);
  ASSERT_EQ(thirtyOne.size(), 31u);

  service_.state.changeNotice = 3;
  Reply(thirty);
  HandleTablesReply(service_);
  EXPECT_EQ(Frames().size(), 1u);
  EXPECT_EQ(Frames()[0][0], 2);
  EXPECT_EQ(service_.state.changeNotice, 3);
  EXPECT_EQ(env_.out, "[frame 2]\n");

  port_->line.written.clear();
  Reply(thirtyOne);
  HandleTablesReply(service_);
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1][12], 227);  // -90000: 16 bits of 90000 are 24464 minutes, capped
  EXPECT_EQ(frames[1][13], 99);
  EXPECT_EQ(service_.state.changeNotice, 0);
}

// TablesBegin goes out before anything is known about the reply.
TEST_F(ReplyHandlerTest, TablesBeginPrecedesTheCopy) {
  service_.state.replyInHand = true;
  EXPECT_THROW(HandleTablesReply(service_), ServiceError);  // no get.txt
  ASSERT_EQ(Frames().size(), 1u);
  EXPECT_EQ(Frames()[0][0], 2);
}

TEST_F(ReplyHandlerTest, BadNumberEndsTheTransferWithNothingSentForItsLine) {
  struct Case {
    std::string badLine;
    std::string message;
    std::string logged;  // the log line that precedes the error, if any
  };
  const Case cases[] = {
      {"300|0123456789AB|0815|5|-90|x", "'90|x' is not a valid integer value",
       "Prenos subjektu do RJ, index=300\n"},
      {"abc|0123456789AB|0815|5|1", "'abc' is not a valid integer value",
       "Prenos subjektu do RJ, index=abc\n"},
      {"", "'' is not a valid integer value", "Prenos subjektu do RJ, index=\n"},
      {"no bars at all", "'' is not a valid integer value", "Prenos subjektu do RJ, index=\n"},
      {"300|0123456789AB|0815|5|", "'' is not a valid integer value",
       "Prenos subjektu do RJ, index=300\n"},
      {"300|0123456789AB|0815|5 |1", "'5 ' is not a valid integer value",
       "Prenos subjektu do RJ, index=300\n"},
      {"300|0123456789AB|08g5|5|1", "'g5' is not a valid integer value",
       "Prenos subjektu do RJ, index=300\n"},
      {"-------\n1|2|450|1020|3|", "'3|' is not a valid integer value",
       "Prenos opravneni do RJ, kategorie=1\n"},
      {"-------\n1|2|34", "'' is not a valid integer value",  // 6 characters: read
       "Prenos opravneni do RJ, kategorie=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.badLine);
    port_->line.written.clear();
    env_.out.clear();
    service_.state.changeNotice = 4;
    Reply("1|000000000000|0000|0|0\n" + c.badLine + "\n1|000000000000|0000|0|0\n");
    EXPECT_EQ(ConversionError(HandleTablesReply), c.message);
    auto frames = Frames();
    ASSERT_EQ(frames.size(), 2u);  // TablesBegin and the good first line; no TablesEnd
    EXPECT_EQ(frames[0][0], 2);
    EXPECT_EQ(frames[1][0], 3);
    EXPECT_EQ(env_.out, std::string("[frame 2]\n") + kStamp +
                            "Prenos subjektu do RJ, index=1\n[frame 3]\n" + kStamp + c.logged);
    EXPECT_EQ(service_.state.changeNotice, 4);
  }
}

// A table line is read as far as the line reader's bound: a "|" beyond it is
// not seen, so field 1 is empty (logged so, and the conversion error names
// the empty text, not 70,000 bytes); the bytes past the bound of a separator
// line are dropped and the line after it is read as a permission line.
TEST_F(ReplyHandlerTest, ATableLineIsReadUpToTheLineBound) {
  const std::string digits(kMaxReplyLineBytes, '7');
  Reply("1|000000000000|0000|0|0\n" + digits + "7|0123456789AB|0815|5|1\n");
  EXPECT_EQ(ConversionError(HandleTablesReply), "'' is not a valid integer value");
  EXPECT_EQ(env_.out, std::string("[frame 2]\n") + kStamp +
                          "Prenos subjektu do RJ, index=1\n[frame 3]\n" + kStamp +
                          "Prenos subjektu do RJ, index=\n");

  port_->line.written.clear();
  env_.out.clear();
  Reply("-------" + std::string(kMaxReplyLineBytes, '-') + "1|2|450|1020|3\n" + "1|2|450|1020|3\n");
  HandleTablesReply(service_);
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 3u) << "the part past the bound read as a line of its own";
  EXPECT_EQ(std::vector<int>(frames[1].begin(), frames[1].begin() + 8),
            (std::vector<int>{4, 1, 2, 7, 30, 17, 0, 3}));
}

// The bound by its value: 64 KiB of a line are read. A "|" as the line's
// 65,536th byte is read, and field 1 is all before it; one byte further on
// it is not, and field 1 is empty. Field 1 shows in the log line and in the
// conversion error.
TEST_F(ReplyHandlerTest, SixtyFourKiBOfATableLineAreRead) {
  constexpr std::size_t k64KiB = std::size_t{64} * 1024;
  const struct {
    std::size_t barAt;  // the "|"'s place in the line, from 1
    std::size_t field1;
  } cases[] = {
      {k64KiB, k64KiB - 1},
      {k64KiB + 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.barAt);
    env_.out.clear();
    const std::string field1(c.field1, 'q');
    Reply(std::string(c.barAt - 1, 'q') + "|0123456789AB|0815|5|1\n");
    EXPECT_EQ(ConversionError(HandleTablesReply), "'" + field1 + "' is not a valid integer value");
    EXPECT_EQ(env_.out, std::string("[frame 2]\n") + kStamp +
                            "Prenos subjektu do RJ, index=" + field1 + "\n");
  }
}

// A terminal addresses at most 65,536 records of a kind: a reply with more
// is counted before its first record and refused, TablesBegin alone and the
// log line, however its lines would have read (the first employee line of a
// refused reply is not a number: read, it would have ended the service).
// At the bound everything goes out; short permission lines and the separator
// are not counted, and lines below the separator count as permissions.
TEST_F(ReplyHandlerTest, MoreRecordsOfAKindThanTheTerminalAddressesAreRefused) {
  auto lines = [](const std::string& line, std::size_t n) {
    std::string text;
    text.reserve(line.size() * n);
    for (std::size_t i = 0; i < n; ++i) text += line;
    return text;
  };
  const std::string kEmployee = "1|000000000000|0000|0|0\n";
  const std::string kPermission = "1|2|450|1020|3\n";
  const std::string kShort = "1|2|3\n";  // 5 characters: no record
  const std::size_t kBound = 65536;
  ASSERT_EQ(kMaxRecordsOfAKind, kBound);
  const std::string kRefused = "Tabulky RJ neodeslany, prilis mnoho zaznamu: ";
  struct Case {
    const char* name;
    std::string reply;
    std::size_t records;  // frames between TablesBegin and TablesEnd when sent
    std::string refusal;  // the log line's value when refused
  };
  const Case cases[] = {
      {"employees at the bound", lines(kEmployee, kBound), kBound, ""},
      {"employees one past", "abc|000000000000|0000|0|0\n" + lines(kEmployee, kBound), 0,
       "zamestnanci 65537, nejvyse 65536"},
      {"both kinds at the bound",
       lines(kEmployee, kBound) + "-------\n" + lines(kPermission, kBound) + lines(kShort, 5) +
           "--------\n",
       2 * kBound, ""},
      {"permissions one past",
       "abc|000000000000|0000|0|0\n-------\n" + lines(kPermission, kBound + 1), 0,
       "opravneni 65537, nejvyse 65536"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    port_->line.written.clear();
    env_.out.clear();
    service_.state.changeNotice = 4;
    Reply(c.reply);
    HandleTablesReply(service_);
    auto frames = Frames();
    if (c.refusal.empty()) {
      ASSERT_EQ(frames.size(), c.records + 2);
      EXPECT_EQ(frames.back()[0], 5);
      EXPECT_EQ(frames[kBound][0], 3);
      EXPECT_EQ(frames[kBound + 1][0], c.records > kBound ? 4 : 5);
      EXPECT_EQ(service_.state.changeNotice, 0);
      EXPECT_EQ(env_.out.find(kRefused), std::string::npos);
    } else {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0][0], 2);
      EXPECT_EQ(env_.out, std::string("[frame 2]\n") + kStamp + kRefused + c.refusal + "\n");
      EXPECT_EQ(service_.state.changeNotice, 4);
    }
  }
}

// ---- Event acknowledgment ------------------------------------------------------

class EventReplyTest : public ReplyHandlerTest {
 protected:
  EventReplyTest() { service_.frame = kReport_; }
  // The EventReport being acknowledged (index 300, ..., text flag 1).
  const FrameBuffer kReport_ = MakeFrame({2, 1, 44, 3, 0, 2, 7, 5, 0, 1, 2, 5, 1, 14, 15, 16});
  // Lines before the answer, so that the reply is longer than 30 bytes.
  const std::string kPreamble_ = "<!-- qzsync.php, event stored -->\n";
};

TEST_F(EventReplyTest, OkWithTextWantedSendsTheFoldedText) {
  service_.state.wantText = 1;
  Reply(kPreamble_ + "---OK---\nABC\n");
  HandleEventReply(service_);
  EXPECT_EQ(Frames(),
            (std::vector<std::vector<int>>{Bytes(
                {6, 'A', 'B', 'C', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '})}));
  EXPECT_EQ(service_.state.displayText, "ABC");
  EXPECT_EQ(env_.out, std::string(kStamp) + "Udalost ulozena - OK\n[frame 6]\n");

  port_->line.written.clear();
  service_.frame = kReport_;
  // "Příchod do práce dnes" in Windows-1250.
  Reply(kPreamble_ +
        "---OK---\r\nP\xF8\xED"
        "chod do pr\xE1"
        "ce dnes\r\n");
  HandleEventReply(service_);
  EXPECT_EQ(Frames(),
            (std::vector<std::vector<int>>{Bytes(
                {6, 'P', 'r', 'i', 'c', 'h', 'o', 'd', ' ', 'd', 'o', ' ', 'p', 'r', 'a', 'c'})}));
}

TEST_F(EventReplyTest, OkWithoutTextWantedEchoesTheReport) {
  for (int want : {0, 2, 255}) {
    SCOPED_TRACE(want);
    port_->line.written.clear();
    service_.frame = kReport_;
    service_.state.wantText = static_cast<std::uint8_t>(want);
    Reply(kPreamble_ + "---OK---\nABC\n");
    HandleEventReply(service_);
    EXPECT_EQ(Frames(), (std::vector<std::vector<int>>{
                            Bytes({6, 0, 44, 3, 0, 2, 7, 5, 0, 1, 2, 5, 1, 14, 15, 16})}));
  }
}

TEST_F(EventReplyTest, NoAcknowledgmentWithoutOk) {
  struct Case {
    std::string reply;
    std::string log;
    std::string displayText;
  };
  const Case cases[] = {
      {kPreamble_ + "---Err--\nDuplicate\n", std::string(kStamp) + "Udalost neulozena - Error\n",
       "Duplicate"},
      {kPreamble_ + "--OK---\nnot quite\n", "", "before"},
      {kPreamble_ + "---ok---\nlower case\n", "", "before"},
      {"---OK---\nABC\n", "", "before"},  // 13 bytes: not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    port_->line.written.clear();
    env_.out.clear();
    service_.frame = kReport_;
    service_.state.wantText = 1;
    service_.state.displayText = "before";
    Reply(c.reply);
    HandleEventReply(service_);
    EXPECT_TRUE(Frames().empty());
    EXPECT_EQ(env_.out, c.log);
    EXPECT_EQ(service_.state.displayText, c.displayText);
    EXPECT_EQ(service_.frame[1], 6);  // bytes 1-2 are set before the reply is read
    EXPECT_EQ(service_.frame[2], 0);
  }
}

TEST_F(EventReplyTest, LastHeaderGivesTheTextAndOkCounts) {
  struct Case {
    std::string reply;
    std::string log;
    char first;  // byte 2 of the acknowledgment
  };
  const Case cases[] = {
      {kPreamble_ + "---OK---\nOKTEXT\n---Err--\nERRTEXT\n",
       std::string(kStamp) + "Udalost ulozena - OK\n" + kStamp + "Udalost neulozena - Error\n",
       'E'},
      {kPreamble_ + "---Err--\nERRTEXT\n---OK---extra\nOKTEXT\n",
       std::string(kStamp) + "Udalost neulozena - Error\n" + kStamp + "Udalost ulozena - OK\n",
       'O'},
      // The text line is taken whatever it says, even another header.
      {kPreamble_ + "---OK---\n---Err--\n", std::string(kStamp) + "Udalost ulozena - OK\n", '-'},
      // A header as the last line: the text is empty, fifteen spaces.
      {kPreamble_ + "---OK---", std::string(kStamp) + "Udalost ulozena - OK\n", ' '},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    port_->line.written.clear();
    env_.out.clear();
    service_.frame = kReport_;
    service_.state.wantText = 1;
    Reply(c.reply);
    HandleEventReply(service_);
    auto frames = Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0][1], c.first);
    EXPECT_EQ(env_.out, c.log + "[frame 6]\n");
  }
}

// A reply is read only from 31 bytes on: the same OK reply at 30 bytes sends
// nothing, logs nothing and leaves displayText alone.
TEST_F(EventReplyTest, ThirtyBytesAreIgnoredThirtyOneRead) {
  const std::string thirty = "---OK---\nStored at the gate 3\n";
  const std::string thirtyOne = "---OK---\nStored at the gate 12\n";
  ASSERT_EQ(thirty.size(), 30u);
  ASSERT_EQ(thirtyOne.size(), 31u);
  service_.state.wantText = 1;

  service_.state.displayText = "before";
  Reply(thirty);
  HandleEventReply(service_);
  EXPECT_TRUE(Frames().empty());
  EXPECT_EQ(env_.out, "");
  EXPECT_EQ(service_.state.displayText, "before");

  service_.frame = kReport_;
  Reply(thirtyOne);
  HandleEventReply(service_);
  EXPECT_EQ(Frames(),
            (std::vector<std::vector<int>>{Bytes(
                {6, 'S', 't', 'o', 'r', 'e', 'd', ' ', 'a', 't', ' ', 't', 'h', 'e', ' ', 'g'})}));
  EXPECT_EQ(env_.out, std::string(kStamp) + "Udalost ulozena - OK\n[frame 6]\n");
}

// displayText keeps only the fifteen bytes that FoldDisplayText reads (one
// frame byte each, accented letters included), after either header: a long
// text line is not held until the next event.
TEST_F(EventReplyTest, DisplayTextKeepsTheFifteenBytesTheFoldUses) {
  // "Příchod do práce dnes ráno" in Windows-1250, then a long tail.
  const std::string text =
      "P\xF8\xED"
      "chod do pr\xE1"
      "ce dnes r\xE1"
      "no" +
      std::string(100000, 'x');
  for (const char* header : {"---OK---", "---Err--"}) {
    SCOPED_TRACE(header);
    port_->line.written.clear();
    service_.frame = kReport_;
    service_.state.wantText = 1;
    Reply(kPreamble_ + header + "\r\n" + text + "\r\n");
    HandleEventReply(service_);
    EXPECT_EQ(service_.state.displayText, text.substr(0, 15));
    EXPECT_LT(service_.state.displayText.capacity(), 1000u) << "the whole line is still held";
  }
  // The acknowledgment is what the whole line would have given.
  Reply(kPreamble_ + "---OK---\n" + text + "\n");
  HandleEventReply(service_);
  EXPECT_EQ(Frames(),
            (std::vector<std::vector<int>>{Bytes(
                {6, 'P', 'r', 'i', 'c', 'h', 'o', 'd', ' ', 'd', 'o', ' ', 'p', 'r', 'a', 'c'})}));
}

// ---- Change signal -------------------------------------------------------------

// A "tabsync" reply is read only from 31 bytes on.
TEST_F(ReplyHandlerTest, ChangeReplyOfThirtyBytesIsIgnoredThirtyOneRead) {
  const std::string thirty = std::string(21, '#') + "\ntabsync\n";
  const std::string thirtyOne = std::string(22, '#') + "\ntabsync\n";
  ASSERT_EQ(thirty.size(), 30u);
  ASSERT_EQ(thirtyOne.size(), 31u);

  service_.state.changeNotice = 5;
  Reply(thirty);
  HandleChangeReply(service_);
  EXPECT_EQ(service_.state.changeNotice, 5);
  EXPECT_EQ(env_.out, "");

  Reply(thirtyOne);
  HandleChangeReply(service_);
  EXPECT_EQ(service_.state.changeNotice, 1);
  EXPECT_EQ(env_.out, std::string(kStamp) + "Synchrnizace tabulek RJ s dochazkou\n");
  EXPECT_TRUE(port_->line.written.empty());
}

TEST_F(ReplyHandlerTest, TabsyncLineArmsTheChangeNotice) {
  struct Case {
    std::string reply;
    int changeNotice;
    int logLines;
  };
  const std::string padding = "<!-- tables of the attendance -->\n";
  const Case cases[] = {
      {padding + "tabsync\nnext line\n", 1, 1},
      {padding + "tabsync\r\n", 1, 1},
      {padding + "tabsync", 1, 1},
      // The line after "tabsync" is discarded, even when it is "tabsync".
      {padding + "tabsync\ntabsync\n", 1, 1},
      {padding + "tabsync\nx\ntabsync\n", 1, 2},
      {padding + "tabsync \n", 7, 0},
      {padding + "tabsyncx\n", 7, 0},
      {padding + " tabsync\n", 7, 0},
      {padding + "TABSYNC\n", 7, 0},
      {"tabsync\n", 7, 0},  // 8 bytes: not read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    env_.out.clear();
    service_.state.changeNotice = 7;
    Reply(c.reply);
    HandleChangeReply(service_);
    EXPECT_EQ(service_.state.changeNotice, c.changeNotice);
    std::string log;
    for (int i = 0; i < c.logLines; ++i)
      log += std::string(kStamp) + "Synchrnizace tabulek RJ s dochazkou\n";
    EXPECT_EQ(env_.out, log);
  }
  EXPECT_TRUE(port_->line.written.empty());
}

}  // namespace
}  // namespace rjlink
