/*
 * Checks ParseCommand with two tables of script lines: good ones must give the expected kind and,
 * where a frame is sent, its exact sixteen bytes, and bad ones must be refused with an error text.
 * Single checks between the tables cover defaults, texts and the size bound of raw.
 */
#include "script.h"

#include <gtest/gtest.h>

namespace rjsim {
namespace {

using namespace rjtools;

TEST(RjsimCommands, Parse) {
  struct Case {
    const char* line;
    Command::Kind kind;
    const char* frameHex;  // nullptr when the command sends no frame
  } good[] = {
      {"", Command::Kind::kNone, nullptr},
      {"   # a comment", Command::Kind::kNone, nullptr},
      {"tables", Command::Kind::kTables, "01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"event 300 3 0 2 text at 2005-02-01T07:05:00", Command::Kind::kEvent,
       "02 01 2C 03 00 02 07 05 00 01 02 05 01 00 00 00"},
      {"event 65535 255 1 9 at 2024-03-10T07:05:09", Command::Kind::kEvent,
       "02 FF FF FF 01 09 07 05 09 0A 03 18 00 00 00 00"},
      {"chip 01ab00ff100a 500 335 3000 ram32 0 2", Command::Kind::kChip,
       "04 01 AB 00 FF 10 0A 01 F4 01 4F 0B B8 80 00 02"},
      {"chip 01AB00FF100A 1 2 3", Command::Kind::kChip,
       "04 01 AB 00 FF 10 0A 00 01 00 02 00 03 00 00 00"},
      {"send 09 01 02", Command::Kind::kSend, "09 01 02 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"raw 5A 02 00", Command::Kind::kRaw, nullptr},
      {"wait 250", Command::Kind::kWait, nullptr},
      {"expect EventAck 8000", Command::Kind::kExpect, nullptr},
      {"store", Command::Kind::kStore, nullptr},
      {"touch /zamestnanci", Command::Kind::kTouch, nullptr},
      {"say  hello   world", Command::Kind::kSay, nullptr},
      {"quit", Command::Kind::kQuit, nullptr},
  };
  for (const Case& c : good) {
    std::string error;
    std::optional<Command> cmd = ParseCommand(c.line, &error);
    // Stops the test on failure, because the lines below dereference cmd.
    ASSERT_TRUE(cmd) << c.line << ": " << error;
    EXPECT_EQ(cmd->kind, c.kind) << c.line;
    if (c.frameHex) {
      // Numbers go out high byte first: index 300 is 01 2C, and 500, 335 and 3000 in the chip line
      // are 01 F4, 01 4F and 0B B8.
      EXPECT_EQ(HexBytes(cmd->frame), c.frameHex) << c.line;
    }
  }
  std::string error;
  EXPECT_TRUE(ParseCommand("event 1 2 3 4", &error)->eventAtNow);
  EXPECT_EQ(ParseCommand("expect TablesEnd", &error)->ms, kDefaultExpectMs);
  EXPECT_EQ(ParseCommand("expect TablesEnd", &error)->expected, Incoming::kTablesEnd);
  EXPECT_EQ(ParseCommand("say  hello   world", &error)->text, "hello   world");
  EXPECT_EQ(ParseCommand("touch /kategorie", &error)->text, "/kategorie");
  // The length 3 is given because the text ends in a zero byte, which a plain literal would drop.
  EXPECT_EQ(ParseCommand("raw 5a 02 00", &error)->text, std::string("Z\x02\0", 3));
  // Frames back to back go in one raw command: four frames of seventeen
  // bytes fit, one byte more than the bound does not.
  constexpr std::size_t kWireFrame = 17;  // 'Z' and sixteen bytes
  // Builds a raw line of n bytes with 5A at the start of every group of seventeen.
  auto rawOf = [&](std::size_t n) {
    std::string line = "raw";
    for (std::size_t i = 0; i < n; ++i) line += i % kWireFrame == 0 ? " 5A" : " 02";
    return line;
  };
  // Four frames are 68 bytes, well under the bound of 128.
  ASSERT_TRUE(ParseCommand(rawOf(4 * kWireFrame), &error)) << error;
  EXPECT_EQ(ParseCommand(rawOf(kMaxRawBytes), &error)->text.size(), kMaxRawBytes);
  EXPECT_FALSE(ParseCommand(rawOf(kMaxRawBytes + 1), &error));

  // Lines at the edge of a rule: 65536 is one above the index range, month 13 does not exist,
  // "ram32 5" has one counter of two, and "5s" has a tail.
  const char* bad[] = {
      "event 65536 0 0 0",
      "event 1 2 3",
      "event 1 2 3 4 txt",
      "event 1 2 3 4 at 2024-13-01T00:00:00",
      "chip 01AB00FF10 1 2 3",
      "chip 01AB00FF10GG 1 2 3",
      "chip 01AB00FF100A 1 2",
      "chip 01AB00FF100A 1 2 3 ram32 5",
      "send",
      "send 1",
      "raw",
      "raw 5A 2",
      "wait",
      "wait soon",
      "expect Nothing",
      "expect EventAck 5s",
      "tables now",
      "dance",
  };
  for (const char* line : bad) {
    // Cleared for each line, so that a message left by the one before cannot satisfy the check
    // below.
    error.clear();
    EXPECT_FALSE(ParseCommand(line, &error)) << line;
    EXPECT_FALSE(error.empty()) << line;
  }
}

}  // namespace
}  // namespace rjsim
