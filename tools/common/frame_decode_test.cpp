/*
 * Checks the terminal's side of the serial protocol by comparing exact strings, bytes and records.
 * The fixture tests feed a sample table transfer through a WireReader, then decode its frames one
 * by one or apply them to a TableStore, whose reply lines must equal the sample server's text. The
 * remaining tests build frames by hand with values at the edges: capped balances, unknown
 * commands, preamble bytes inside data, transfers that never end. Frames are indexed from 1, so an
 * index here is the byte number of the protocol.
 */
#include "frame_decode.h"

#include <gtest/gtest.h>

#include "instance/log.h"
#include "test_support.h"

namespace rjtools {
namespace {

// The clock written in place of the fixture's "xx": 07:05:09 on Sunday
// 10 March 2024 (bytes 2-9 = 7, 5, 9, 10, 3, 24, 7, 0).
std::string FixtureWire() {
  return rjlink::testing::FixtureWire(rjlink::testing::MakeFrame({0, 7, 5, 9, 10, 3, 24, 7, 0}));
}

// Drains the reader until Next has no complete frame. A frame cut short stays in the reader, so a
// caller can Feed the rest and call this again.
std::vector<FrameBuffer> ReadAll(WireReader& reader) {
  std::vector<FrameBuffer> frames;
  while (auto frame = reader.Next()) frames.push_back(*frame);
  return frames;
}

// Fills a frame from byte 1 on; bytes not listed stay zero. Give at most sixteen values, each 0 to
// 255, since the cast keeps only the low eight bits.
FrameBuffer Frame(std::initializer_list<int> bytes) {
  FrameBuffer f;
  int i = 1;
  for (int b : bytes) f[i++] = static_cast<std::uint8_t>(b);
  return f;
}

TEST(DecodeFixture, DecodesTheSampleTableTransfer) {
  WireReader reader;
  reader.Feed(FixtureWire());
  std::vector<FrameBuffer> frames = ReadAll(reader);
  EXPECT_EQ(reader.TakeStrayCount(), 0u);
  // Must stop the test on failure: front(), back() and the indexes 1 to 8 below rely on ten
  // frames.
  ASSERT_EQ(frames.size(), 10u);

  std::vector<std::string_view> names;
  names.reserve(frames.size());
  for (const FrameBuffer& f : frames) names.push_back(IncomingName(ClassifyIncoming(f)));
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "TablesBegin", "SubjectRecord", "SubjectRecord", "SubjectRecord",
                       "SubjectRecord", "PermissionRecord", "PermissionRecord", "PermissionRecord",
                       "PermissionRecord", "TablesEnd"}));
  EXPECT_EQ(FormatClock(DecodeClock(frames.front())), "2024-03-10 07:05:09 (Sun)");
  EXPECT_EQ(FormatClock(DecodeClock(frames.back())), "2024-03-10 07:05:09 (Sun)");

  // Fields in the order index, chip, digits12, digits34, number, hours, minutes, negative. The
  // second subject owes 1:30, which is sent as byte 13 = 129 (128 + 1) and byte 14 = 30.
  const Subject subjects[] = {
      {1, {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F}, 12, 34, 1, 0, 0, false},
      {2, {0x00, 0xFF, 0x10, 0xA0, 0xB0, 0xC0}, 0, 42, 1, 1, 30, true},
      {17, {0x12, 0x34, 0x56, 0x78, 0x90, 0xAB}, 0, 7, 2, 2, 5, false},
      {300, {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45}, 98, 76, 3, 40, 0, false},
  };
  // Frame 0 is TablesBegin, so the subjects are frames 1 to 4.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(DecodeSubject(frames[static_cast<std::size_t>(i + 1)]), subjects[i]) << i;
  }
  const Permission permissions[] = {
      {1, 0, 7, 30, 17, 0, 3},
      {1, 1, 0, 0, 24, 0, 0},
      {2, 0, 6, 0, 22, 0, 1},
      {3, 5, 10, 0, 11, 0, 0},
  };
  // One TablesBegin and four subjects come first, so the permissions are frames 5 to 8.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(DecodePermission(frames[static_cast<std::size_t>(i + 5)]), permissions[i]) << i;
  }
}

// The three pieces agree: the records the terminal ends up with, written back
// as reply lines, are the lines the sample server sent.
TEST(DecodeFixture, StoreHoldsTheSampleServerReply) {
  WireReader reader;
  reader.Feed(FixtureWire());
  TableStore store;
  for (const FrameBuffer& f : ReadAll(reader)) store.Apply(f);
  EXPECT_FALSE(store.TransferOpen());
  EXPECT_EQ(store.CompletedTransfers(), 1);

  std::string reply = rjlink::testing::ReadFixture("sample-tables-reply.txt");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < reply.size();) {
    std::size_t end = reply.find("\r\n", at);
    // Without this stop, npos + 2 would wrap round to 1 and the loop would start again near the
    // beginning of the reply.
    ASSERT_NE(end, std::string::npos) << "every line of the reply ends with CR LF";
    lines.push_back(reply.substr(at, end - at));
    at = end + 2;
  }
  // The store lists subjects by index, so this also relies on the sample reply giving them in
  // rising order: 1, 2, 17, 300.
  EXPECT_EQ(store.ReplyLines(), lines);
}

// Byte 1 differs from case to case because the clock is read from bytes 2-9 alone, whatever the
// command. A year byte of 255 gives 2000 + 255 = 2255.
TEST(DecodeDecode, Clock) {
  struct Case {
    FrameBuffer frame;
    const char* text;
  } cases[] = {
      {Frame({11, 7, 5, 9, 10, 3, 24, 7, 0}), "2024-03-10 07:05:09 (Sun)"},
      {Frame({7, 23, 59, 59, 31, 12, 255, 1, 0}), "2255-12-31 23:59:59 (Mon)"},
      {Frame({2, 0, 0, 0, 1, 1, 0, 0, 0}), "2000-01-01 00:00:00 (weekday 0?)"},
      {Frame({5, 12, 0, 0, 1, 1, 0, 6, 9}), "2000-01-01 12:00:00 (Sat) byte9=9"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatClock(DecodeClock(c.frame)), c.text);
}

TEST(DecodeDecode, SubjectBalanceAndLineForm) {
  // Byte 13 carries the sign in its top bit: 129 is 128 + 1, so with 30 minutes the balance is -(1
  // x 60 + 30) = -90, and 227 is 128 + 99, the negative cap.
  struct Case {
    int byte13, byte14;
    const char* balance;
    const char* line;
  } cases[] = {
      {129, 30, "-1:30", "300|0A1B2C3D4E5F|0007|2|-90"},
      {99, 99, "99:99", "300|0A1B2C3D4E5F|0007|2|99:99"},     // capped at 6000 minutes or more
      {227, 99, "-99:99", "300|0A1B2C3D4E5F|0007|2|-99:99"},  // capped, negative
      {0, 0, "0:00", "300|0A1B2C3D4E5F|0007|2|0"},
      {128, 0, "-0:00", "300|0A1B2C3D4E5F|0007|2|-0"},  // the sign of a zero balance shows
  };
  for (const Case& c : cases) {
    // Bytes 2-3 are 1 and 44, giving index 1 x 256 + 44 = 300. The digit bytes 0 and 7 must be
    // padded to two places each, hence "0007".
    Subject s = DecodeSubject(
        Frame({3, 1, 44, 0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0, 7, 2, c.byte13, c.byte14}));
    EXPECT_EQ(FormatBalance(s), c.balance);
    EXPECT_EQ(SubjectLine(s), c.line);
  }
}

TEST(DecodeDecode, EventAckTextOrEcho) {
  FrameBuffer report = EventReportFrame(300, 3, 0, 2, LocalTime{2005, 2, 1, 7, 5, 0, 2}, false);
  // The echo starts as a copy so that bytes 3-16 match the report. Setting byte 2 to 0 marks it as
  // having no text, but also wipes the high byte of index 300 (01 2C), so the full number in the
  // description has to come from the report.
  FrameBuffer echo = report;
  echo[1] = 6;
  echo[2] = 0;
  FrameBuffer text =
      Frame({6, 'P', 'r', 'i', 'c', 'h', 'o', 'd', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '});
  FrameBuffer other = echo;
  // Byte 4 is the event code; changing 3 to 9 is enough to break the match.
  other[4] = 9;

  EXPECT_EQ(DescribeIncoming(text, report), "EventAck text \"Prichod\"");
  EXPECT_EQ(DescribeIncoming(echo, report), "EventAck for event 300 (no text)");
  EXPECT_EQ(DescribeIncoming(other, report),
            "EventAck without text, echo 2C 09 00 02 07 05 00 01 02 05 00 00 00 00 (does not "
            "match the last EventReport)");
  // With no report to compare against, the echo is listed without a verdict on whether it matches.
  EXPECT_EQ(DescribeIncoming(echo, std::nullopt),
            "EventAck without text, echo 2C 03 00 02 07 05 00 01 02 05 00 00 00 00");
  // A byte that is not printable ASCII is shown escaped, not sent raw to the console.
  text[3] = 0xF8;
  // Byte 3 was the "r". The decoded text keeps the raw byte; escaping happens only in the
  // description.
  EXPECT_EQ(DecodeEventAck(text, report).text, "P\xF8ichod");
  EXPECT_EQ(DescribeIncoming(text, report), "EventAck text \"P\\xF8ichod\"");
}

TEST(DecodeDecode, RecordDescriptions) {
  EXPECT_EQ(DescribeIncoming(Frame({3, 0, 2, 0, 0xFF, 0x10, 0xA0, 0xB0, 0xC0, 0, 42, 1, 129, 30}),
                             std::nullopt),
            "SubjectRecord 2|00FF10A0B0C0|0042|1|-90 (index 2, chip 00FF10A0B0C0, digits 00 42, "
            "number 1, balance -1:30)");
  EXPECT_EQ(DescribeIncoming(Frame({4, 1, 2, 7, 30, 17, 0, 3}), std::nullopt),
            "PermissionRecord 1|2|450|1020|3 (category 1, number 2, 7:30, 17:00, number 3)");
  EXPECT_EQ(DescribeIncoming(Frame({9, 1, 2}), std::nullopt),
            "Unknown command 9: 09 01 02 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

TEST(DecodeWire, FramesAcrossReadsAndStrayBytes) {
  std::string preamble = "\xF0\xF0\xA5";
  // Frame bytes may themselves hold F0 F0 A5: they are data, not a new frame.
  std::string first = preamble + std::string("\x07\xF0\xF0\xA5", 4) + std::string(12, '\x01');
  std::string second = preamble + std::string(16, '\x02');
  // The lone F0 makes the reader see F0 F0 F0 A5. It must drop just the first F0 and still find
  // the preamble that starts at the second.
  std::string stream = std::string("ab") + first + "\xF0" + second;

  // Every way of cutting the stream in two gives the same two frames.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    WireReader reader;
    reader.Feed(stream.substr(0, cut));
    std::vector<FrameBuffer> frames = ReadAll(reader);
    // Reading before this second Feed makes the reader hold a partial preamble or frame between
    // calls. At the last cut the remainder is empty, which must do no harm.
    reader.Feed(stream.substr(cut));
    for (const FrameBuffer& f : ReadAll(reader)) frames.push_back(f);
    ASSERT_EQ(frames.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(frames[0][1], 7);
    EXPECT_EQ(frames[0][2], 0xF0);
    EXPECT_EQ(frames[0][4], 0xA5);
    EXPECT_EQ(frames[1][16], 2);
    EXPECT_EQ(reader.TakeStrayCount(), 3u) << "cut at " << cut;  // "ab" and the lone F0
    EXPECT_EQ(reader.TakeStrayCount(), 0u);
  }
}

TEST(DecodeTerminalFrames, Layouts) {
  // Bytes 2-12 = 1, 44, 3, 0, 2, 7, 5, 0, 1, 2, 5: event 300 at 7:05:00 on 1 February 2005.
  FrameBuffer event = EventReportFrame(300, 3, 0, 2, LocalTime{2005, 2, 1, 7, 5, 0, 2}, true);
  // Index 300 is 01 2C, high byte first, and byte 13 is 01 because a text was asked for.
  EXPECT_EQ(HexBytes(event), "02 01 2C 03 00 02 07 05 00 01 02 05 01 00 00 00");
  EXPECT_EQ(TerminalWire(event),
            "Z" + std::string(reinterpret_cast<const char*>(event.bytes.data()), 16));
  EXPECT_EQ(EventReportFrame(1, 0, 0, 0, LocalTime{}, false)[13], 0);
  EXPECT_EQ(HexBytes(TableRequestFrame()), "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");

  FrameBuffer chip =
      ChipReportFrame({0x01, 0xAB, 0x00, 0xFF, 0x10, 0x0A}, 500, 335, 3000, true, 0, 2);
  // Positions also go high byte first: 500 is 01 F4, 335 is 01 4F and 3000 is 0B B8. Byte 14 is
  // 80, that is 128, for 32 kB.
  EXPECT_EQ(HexBytes(chip), "04 01 AB 00 FF 10 0A 01 F4 01 4F 0B B8 80 00 02");
  // The service reads the simulator's ChipReport as intended.
  EXPECT_EQ(rjlink::FormatChipNumber(chip), "01AB00FF100A");
  EXPECT_EQ(rjlink::FormatTerminalStatus(chip),
            "Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 2 LostUD");
  EXPECT_EQ(ChipReportFrame({}, 0, 0, 0, false, 0, 0)[14], 0);
}

TEST(DecodeStore, TransfersReplaceTheStoreOnlyWhenComplete) {
  FrameBuffer begin = Frame({2});
  FrameBuffer end = Frame({5});
  FrameBuffer subjectA = Frame({3, 0, 1});
  FrameBuffer subjectB = Frame({3, 0, 2});
  FrameBuffer permission = Frame({4, 7, 1});

  TableStore store;
  store.Apply(subjectA);  // outside a transfer: ignored
  EXPECT_EQ(store.StrayRecords(), 1);
  EXPECT_TRUE(store.Subjects().empty());

  for (const FrameBuffer& f : {begin, subjectA, permission, end}) store.Apply(f);
  EXPECT_EQ(store.Subjects().size(), 1u);
  EXPECT_EQ(store.Permissions().at(7).size(), 1u);

  // A transfer that gets only its TablesBegin leaves the store as it was.
  store.Apply(begin);
  store.Apply(subjectB);
  EXPECT_TRUE(store.TransferOpen());
  EXPECT_EQ(store.Subjects().count(1), 1u);
  EXPECT_EQ(store.Subjects().count(2), 0u);

  // The next complete transfer replaces everything, permissions included.
  for (const FrameBuffer& f : {begin, subjectB, end}) store.Apply(f);
  EXPECT_EQ(store.Subjects().count(1), 0u);
  EXPECT_EQ(store.Subjects().count(2), 1u);
  // The second transfer carried no permissions, so category 7 from the first one must be gone.
  EXPECT_TRUE(store.Permissions().empty());
  // The transfer left open is not counted, although its TablesBegin was applied.
  EXPECT_EQ(store.CompletedTransfers(), 2);
  // The separator line appears even when no permissions follow it.
  EXPECT_EQ(store.ReplyLines(), (std::vector<std::string>{"2|000000000000|0000|0|0", "-------"}));
}

}  // namespace
}  // namespace rjtools
