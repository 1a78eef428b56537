/*
 * Turns one line of a simulator script into a Command. The line is split into words, the first
 * word picks a branch, and that branch checks its arguments before it fills in the frame, text or
 * time the command needs. Numbers, hex bytes and times go through small parsers that accept a word
 * only as a whole and answer false otherwise. A refused line yields no Command but an error text
 * that begins with its first word. Nothing is kept between lines.
 */
#include "script.h"

#include <charconv>
#include <cstdio>
#include <initializer_list>
#include <vector>

namespace rjsim {

using namespace rjtools;

namespace {

// Years are accepted from here to 255 above it, so that the offset fits one byte: 2024 goes into
// an event frame as 24, hex 18.
constexpr int kYearBase = 2000;

// The parts one after another. Used instead of chains of operator+ that start
// with a literal: g++ 12 at -O2 warns falsely (-Wrestrict) on those once the
// string's replace is inlined.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out.append(part);
  return out;
}

// A decimal number within [low, high].
bool ParseNumber(std::string_view text, long low, long high, long* value) {
  long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so comparing `end` with the end of
  // the word is what refuses "5s". A number too large for a long is reported in `ec`. On refusal
  // *value keeps what it held.
  if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high) return false;
  *value = v;
  return true;
}

// Gives -1 for anything but a hex digit; callers test for that before they compute with the
// result.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ParseHexByte(std::string_view text, std::uint8_t* value) {
  // Exactly two digits: "5" is refused, "5A" gives 5 * 16 + 10 = 90.
  if (text.size() != 2 || HexDigit(text[0]) < 0 || HexDigit(text[1]) < 0) return false;
  *value = static_cast<std::uint8_t>(HexDigit(text[0]) * 16 + HexDigit(text[1]));
  return true;
}

// "2024-03-10T07:05:09"
bool ParseDateTime(std::string_view text, LocalTime* t) {
  int y, mo, d, h, mi, s;
  char tail;
  // sscanf needs a terminating zero, which a view into the middle of a line does not have.
  std::string copy(text);
  // The %c at the end catches a tail: a whole time converts six fields, one with something behind
  // it seven, a cut one fewer than six.
  if (std::sscanf(copy.c_str(), "%d-%d-%dT%d:%d:%d%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) {
    return false;
  }
  if (y < kYearBase || y > kYearBase + 255 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 ||
      h > 23 || mi < 0 || mi > 59 || s < 0 || s > 59) {
    return false;
  }
  *t = LocalTime{y, mo, d, h, mi, s, 1};
  return true;
}

}  // namespace

std::optional<Command> ParseCommand(std::string_view line, std::string* error) {
  std::vector<std::string_view> w = Words(line);
  Command cmd;
  // The default Command is kNone, so blank and comment lines succeed and do nothing. The test for
  // no words comes first because w[0] needs one.
  if (w.empty() || w[0].front() == '#') return cmd;
  std::string_view verb = w[0];
  auto fail = [&](const std::string& why) -> std::optional<Command> {
    *error = std::string(verb) + ": " + why;
    return std::nullopt;
  };
  // The casts to 16 and 8 bits further down lose nothing, because ParseNumber has bounded these
  // values by then.
  long a = 0, b = 0, c = 0, d = 0;
  if (verb == "tables" && w.size() == 1) {
    cmd.kind = Command::Kind::kTables;
    cmd.frame = TableRequestFrame();
  } else if (verb == "event") {
    if (w.size() < 5 || !ParseNumber(w[1], 0, 65535, &a) || !ParseNumber(w[2], 0, 255, &b) ||
        !ParseNumber(w[3], 0, 255, &c) || !ParseNumber(w[4], 0, 255, &d)) {
      return fail(
          "usage: event <index 0-65535> <code> <type> <place> [text] [at YYYY-MM-DDTHH:MM:SS]");
    }
    bool wantText = false;
    LocalTime when;
    // Holds until an "at" with a valid time turns up. Without one the frame is built from a
    // default LocalTime and the sender fills in the time.
    cmd.eventAtNow = true;
    // Options may come in any order. An "at" whose time is absent or malformed ends in the else
    // branch and is reported as unexpected.
    for (std::size_t i = 5; i < w.size(); ++i) {
      if (w[i] == "text") {
        wantText = true;
      } else if (w[i] == "at" && i + 1 < w.size() && ParseDateTime(w[i + 1], &when)) {
        cmd.eventAtNow = false;
        // Steps over the time just read, or the loop would take it for an option.
        ++i;
      } else {
        return fail("unexpected '" + std::string(w[i]) +
                    "' (options: text, at YYYY-MM-DDTHH:MM:SS)");
      }
    }
    cmd.kind = Command::Kind::kEvent;
    cmd.frame = EventReportFrame(static_cast<std::uint16_t>(a), static_cast<std::uint8_t>(b),
                                 static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(d), when,
                                 wantText);
  } else if (verb == "chip") {
    std::array<std::uint8_t, 6> chip{};
    // With exactly twelve characters each substr(2 * k, 2) is a full pair; the last, k = 5, takes
    // characters 10 and 11.
    bool chipOk = w.size() >= 2 && w[1].size() == 12;
    for (std::size_t k = 0; chipOk && k < 6; ++k)
      chipOk = ParseHexByte(w[1].substr(2 * k, 2), &chip[k]);
    if (!chipOk || w.size() < 5 || !ParseNumber(w[2], 0, 65535, &a) ||
        !ParseNumber(w[3], 0, 65535, &b) || !ParseNumber(w[4], 0, 65535, &c)) {
      return fail(
          "usage: chip <12 hex digits> <write> <read> <end> [ram32|ram64] [<neterr> <lostud>]");
    }
    std::size_t i = 5;
    bool ram32 = false;
    // The word is optional, so the counters start at index 5 without it and at 6 with it.
    if (i < w.size() && (w[i] == "ram32" || w[i] == "ram64")) ram32 = w[i++] == "ram32";
    long netErr = 0, lostUd = 0;
    if (i < w.size()) {
      // Both counters or neither. "chip 01AB00FF100A 1 2 3 ram32 5" has 7 words and i = 6, where 8
      // would be needed.
      if (w.size() != i + 2 || !ParseNumber(w[i], 0, 255, &netErr) ||
          !ParseNumber(w[i + 1], 0, 255, &lostUd)) {
        return fail("the counters are two numbers 0-255: <neterr> <lostud>");
      }
    }
    cmd.kind = Command::Kind::kChip;
    cmd.frame =
        ChipReportFrame(chip, static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b),
                        static_cast<std::uint16_t>(c), ram32, static_cast<std::uint8_t>(netErr),
                        static_cast<std::uint8_t>(lostUd));
  } else if (verb == "send") {
    // The verb and sixteen bytes make 17 words; the bound also keeps bytes[i - 1] inside the
    // frame.
    if (w.size() < 2 || w.size() > 17) return fail("usage: send <1 to 16 hex bytes>");
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (!ParseHexByte(w[i], &cmd.frame.bytes[i - 1])) {
        return fail(Join({"'", w[i], "' is not a hex byte"}));
      }
    }
    cmd.kind = Command::Kind::kSend;
  } else if (verb == "raw") {
    if (w.size() < 2 || w.size() > kMaxRawBytes + 1)
      return fail("usage: raw <1 to " + std::to_string(kMaxRawBytes) + " hex bytes>");
    for (std::size_t i = 1; i < w.size(); ++i) {
      std::uint8_t byte = 0;
      if (!ParseHexByte(w[i], &byte)) return fail(Join({"'", w[i], "' is not a hex byte"}));
      // The string's size carries the length, so zero bytes in the middle or at the end survive.
      cmd.text.push_back(static_cast<char>(byte));
    }
    cmd.kind = Command::Kind::kRaw;
  } else if (verb == "wait") {
    if (w.size() != 2 || !ParseNumber(w[1], 0, 3600000, &a)) return fail("usage: wait <ms>");
    cmd.kind = Command::Kind::kWait;
    cmd.ms = static_cast<int>(a);
  } else if (verb == "expect") {
    std::optional<Incoming> kind = w.size() >= 2 ? IncomingFromName(w[1]) : std::nullopt;
    // Set before the check, since ParseNumber overwrites it only when a valid third word is there.
    a = kDefaultExpectMs;
    if (!kind || w.size() > 3 || (w.size() == 3 && !ParseNumber(w[2], 0, 3600000, &a))) {
      return fail(
          "usage: expect <ClockSet|TablesBegin|SubjectRecord|PermissionRecord|TablesEnd|"
          "EventAck|TablesChanged|Unknown> [timeout ms]");
    }
    cmd.kind = Command::Kind::kExpect;
    cmd.expected = *kind;
    cmd.ms = static_cast<int>(a);
  } else if (verb == "store" && w.size() == 1) {
    cmd.kind = Command::Kind::kStore;
  } else if (verb == "touch" && w.size() == 2) {
    cmd.kind = Command::Kind::kTouch;
    cmd.text = std::string(w[1]);
  } else if (verb == "say") {
    cmd.kind = Command::Kind::kSay;
    // The words are views into `line`, so the difference of the two pointers is the verb's offset.
    // The text is cut from the line, not joined from words, which keeps inner blanks: "say  hello
    // world" gives "hello   world".
    std::size_t start = static_cast<std::size_t>(verb.data() - line.data()) + verb.size();
    start = line.find_first_not_of(" \t", start);
    cmd.text = start == std::string_view::npos ? "" : std::string(line.substr(start));
  } else if (verb == "help" && w.size() == 1) {
    cmd.kind = Command::Kind::kHelp;
  } else if (verb == "quit" && w.size() == 1) {
    cmd.kind = Command::Kind::kQuit;
  } else {
    // Known verbs with the wrong number of words, such as "tables now", end here too.
    return fail("unknown command or wrong arguments (try: help)");
  }
  return cmd;
}

// The bounds are written out in this text, so a change of kMaxRawBytes needs a change here.
const char kCommandHelp[] =
    "commands, one per line (# starts a comment):\n"
    "  tables                                   send a TableRequest\n"
    "  event <index> <code> <type> <place> [text] [at YYYY-MM-DDTHH:MM:SS]\n"
    "                                           send an EventReport (now unless 'at'),\n"
    "                                           'text' asks for a display text\n"
    "  chip <hex12> <write> <read> <end> [ram32|ram64] [<neterr> <lostud>]\n"
    "                                           send a ChipReport\n"
    "  send <hex bytes>                         send any frame (bytes 1-16, rest zero)\n"
    "  raw <hex bytes>                          send up to 128 bytes as they are in one\n"
    "                                           write, no 'Z' added (a cut frame: raw\n"
    "                                           5A 02 00; frames back to back: raw 5A\n"
    "                                           <16 bytes> 5A <16 bytes>)\n"
    "  wait <ms>                                listen for a while\n"
    "  expect <FrameName> [timeout ms]          wait for a frame to the terminal that\n"
    "                                           arrived after the last frame sent and\n"
    "                                           after the frame the last expect matched\n"
    "  store                                    show the tables received\n"
    "  touch <path>                             create an empty file (e.g. /zamestnanci)\n"
    "  say <text>                               print the text\n"
    "  help, quit\n";

}  // namespace rjsim
