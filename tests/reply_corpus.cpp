/*
 * Parses a case directory into a ReplyCase and brings frames and reports into a text form that can
 * be compared between runs. LoadReplyCase resets the ReplyCase and then hands the same object from
 * one file's loader to the next, so a later loader can check its file against fields set by an
 * earlier one. Every step answers with an empty string or the first fault it meets, and a fault
 * ends the load. ClockCommands is the one place that decides which frames carry a clock, both for
 * checking frame lines here and for callers that mask frames they have received.
 */
#include "reply_corpus.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>

#include "test_support.h"

namespace rjlink::testing {

namespace {

// Two digits for each of 16 bytes. Bytes count from 1, so byte n starts at offset 2 * (n - 1), and
// the clock, bytes 2 to 9, is the half-open range 2 to 18.
constexpr std::size_t kFrameDigits = 32;
constexpr std::size_t kClockFrom = 2;  // hex digit offset of byte 2
constexpr std::size_t kClockTo = 18;   // ... and of byte 10

// The lines of `text` (LF ends a line; a last line without LF counts).
std::vector<std::string> Lines(const std::string& text) {
  // "a\n\nb\n" gives "a", "" and "b": inner empty lines are kept, and the final LF adds none. A CR
  // stays on its line for the caller to trim.
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

std::string Trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  std::size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// A line that carries nothing: blank, or a comment from its first non-blank "#".
bool Skipped(const std::string& line) {
  std::string t = Trim(line);
  return t.empty() || t[0] == '#';
}

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// "" or why `frame` is not a frame line of the format.
std::string CheckFrameLine(const std::string& frame, const std::string& kind) {
  // The length comes first because the fixed offsets used below rely on it.
  if (frame.size() != kFrameDigits) return "not 32 digits: " + frame;
  // The mask is all or nothing: with a single digit among the x's this is false, and the loop then
  // refuses the frame at its first x.
  bool masked = frame.substr(kClockFrom, kClockTo - kClockFrom) == std::string(16, 'x');
  for (std::size_t i = 0; i < frame.size(); ++i) {
    bool inClock = i >= kClockFrom && i < kClockTo;
    if (inClock && masked) continue;
    if (!IsUpperHex(frame[i])) return "not upper-case hex digits (or xx in bytes 2-9): " + frame;
  }
  // The loop has already shown both command digits to be hex, since they lie outside the clock
  // range, so stoi has a number to read.
  int command = std::stoi(frame.substr(0, 2), nullptr, 16);
  std::vector<int> clock = ClockCommands(kind);
  bool clockFrame = std::find(clock.begin(), clock.end(), command) != clock.end();
  // Both directions are refused: a mask would hide bytes that ought to be compared, and a literal
  // clock could not match a later run.
  if (masked != clockFrame)
    return masked ? "xx in a frame without a clock: " + frame
                  : "the clock of this frame must be written as xx: " + frame;
  return "";
}

std::string LoadCaseFile(const std::string& text, ReplyCase* out) {
  bool haveKind = false, haveWant = false, haveNote = false;
  for (const std::string& line : Lines(text)) {
    if (Skipped(line)) continue;
    // Only the first colon separates, so a note may contain colons itself.
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return "case: not \"key: value\": " + line;
    std::string key = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    if (key == "kind") {
      if (value != "tables" && value != "event" && value != "change")
        return "case: kind must be tables, event or change: " + value;
      out->kind = value;
      haveKind = true;
    } else if (key == "want-text") {
      if (value != "0" && value != "1") return "case: want-text must be 0 or 1: " + value;
      out->wantText = value == "1";
      haveWant = true;
    } else if (key == "note") {
      out->note = value;
      // A repeated key overrides the earlier one, so an empty note after a filled one counts as no
      // note.
      haveNote = !value.empty();
    } else {
      return "case: unknown key " + key;
    }
  }
  if (!haveKind) return "case: no kind";
  if (!haveNote) return "case: no note (say what the case shows)";
  // Checked after the loop so that kind and want-text may come in either order.
  if (haveWant != (out->kind == "event"))
    return haveWant ? "case: want-text belongs to event cases only"
                    : "case: event without want-text";
  return "";
}

std::string LoadOutcomeFile(const std::string& text, ReplyCase* out) {
  std::vector<std::string> lines = Lines(text);
  std::size_t i = 0;
  // Steps over blank and comment lines and leaves i just past the line it returns, or returns null
  // at the end. The pointer goes into `lines`, which must not change while it is in use.
  auto next = [&]() -> const std::string* {
    while (i < lines.size() && Skipped(lines[i])) ++i;
    return i < lines.size() ? &lines[i++] : nullptr;
  };
  const std::string* verdict = next();
  if (!verdict) return "outcome: empty";
  out->outcome = Trim(*verdict);
  if (out->outcome == "ends") {
    // The report's two lines follow as they are, no comment between.
    if (i + 2 > lines.size()) return "outcome: ends without the two lines of the report";
    static const std::regex kFirstLine("Exception E[A-Za-z]+ in module rjlink at XXXXXXXX\\.");
    // The raw line has to match as a whole, so stray blanks or a CR at its end are refused. The
    // second line of the report is taken unchecked.
    if (!std::regex_match(lines[i], kFirstLine))
      return "outcome: not a report's first line (address as XXXXXXXX): " + lines[i];
    out->report = lines[i] + "\n" + lines[i + 1] + "\n";
    i += 2;
  } else if (out->outcome != "handled" && out->outcome != "ignored") {
    return "outcome: handled, ignored or ends expected: " + out->outcome;
  }
  // Only a change case may have a further line, which is why the kind must be loaded before this
  // file.
  if (const std::string* line = next()) {
    static const std::regex kTabsyncLine("tabsync: *([01])");
    std::smatch m;
    std::string t = Trim(*line);
    if (out->kind != "change" || !std::regex_match(t, m, kTabsyncLine))
      return "outcome: unexpected line: " + *line;
    out->tabsync = m[1] == "1";
  }
  if (next()) return "outcome: lines after the end";
  // tabsync is still -1 here if no line set it. This holds for a change case that ends the service
  // too.
  if (out->kind == "change" && out->tabsync < 0) return "outcome: a change case needs tabsync: 0|1";
  return "";
}

std::string LoadJudgementFile(const std::string& text, ReplyCase* out) {
  static const std::regex kVerdict(
      "verdict: *(clean|warnings|not-acknowledged|change-lost|ignored|ends-service)");
  static const std::regex kEnds("ends: *line ([0-9]+) field ([0-5])(?: cause ([a-z0-9-]+))?");
  static const std::regex kWarning("warning: *line ([0-9]+) ([a-z0-9-]+)");
  bool haveEnds = false;
  for (const std::string& line : Lines(text)) {
    if (Skipped(line)) continue;
    std::string t = Trim(line);
    std::smatch m;
    if (std::regex_match(t, m, kVerdict)) {
      // An empty verdict means none was read yet, which relies on LoadReplyCase having reset the
      // ReplyCase.
      if (!out->verdict.empty()) return "judgement: a second verdict: " + t;
      out->verdict = m[1];
    } else if (std::regex_match(t, m, kEnds)) {
      if (haveEnds) return "judgement: a second ends line: " + t;
      haveEnds = true;
      out->endsLine = std::stoi(m[1]);
      out->endsField = std::stoi(m[2]);
      // The cause is optional, and an unmatched group gives an empty string.
      out->endsCause = m[3];
    } else if (std::regex_match(t, m, kWarning)) {
      out->warnings.emplace_back(std::stoi(m[1]), m[2]);
    } else {
      return "judgement: not a verdict, ends or warning line: " + t;
    }
  }
  if (out->verdict.empty()) return "judgement: no verdict";
  // The verdict must fit what the service does with the reply.
  if (haveEnds != (out->verdict == "ends-service"))
    return "judgement: an ends line goes with the verdict ends-service, and only with it";
  if ((out->outcome == "ends") != (out->verdict == "ends-service"))
    return "judgement: verdict " + out->verdict + " for a reply whose outcome is " + out->outcome;
  // With the check above, an ignored reply can only be judged ignored or change-lost.
  if (out->outcome == "ignored" && out->verdict != "ignored" && out->verdict != "change-lost")
    return "judgement: verdict " + out->verdict + " for an ignored reply";
  if (out->outcome == "handled" && (out->verdict == "ignored" || out->verdict == "ends-service"))
    return "judgement: verdict " + out->verdict + " for a handled reply";
  if (out->verdict == "clean" && !out->warnings.empty())
    return "judgement: warnings with the verdict clean";
  // Warnings are tied to the verdict only for clean and warnings; beside another verdict, such as
  // ends-service, they are accepted but not required.
  if (out->verdict == "warnings" && out->warnings.empty())
    return "judgement: the verdict warnings without a warning";
  return "";
}

}  // namespace

std::string ReplyCorpusDir() { return std::string(RJLINK_SOURCE_DIR) + "/tests/fixtures/replies"; }

std::vector<std::string> ListReplyCases(const std::string& dir) {
  std::vector<std::string> names;
  // With an error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
    if (entry.is_directory()) names.push_back(entry.path().filename().string());
  // Directory iteration has no specified order; sorting keeps the order of the cases stable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string LoadReplyCase(const std::string& dir, const std::string& name, ReplyCase* out) {
  *out = ReplyCase{};
  out->name = name;
  out->dir = dir + "/" + name;
  // Looking for all five files first reports an absent one by name, not as a format fault of empty
  // content.
  for (const char* file : {"reply", "case", "frames", "outcome", "judgement"})
    if (!Exists(out->dir + "/" + file)) return std::string("missing file: ") + file;
  out->reply = ReadFile(out->dir + "/reply");
  if (std::string why = LoadCaseFile(ReadFile(out->dir + "/case"), out); !why.empty()) return why;
  for (const std::string& line : Lines(ReadFile(out->dir + "/frames"))) {
    // Without a "#", find gives npos and substr keeps the whole line.
    std::string frame = Trim(line.substr(0, line.find('#')));
    if (frame.empty()) continue;
    if (std::string why = CheckFrameLine(frame, out->kind); !why.empty()) return "frames: " + why;
    out->frames.push_back(frame);
  }
  // The outcome has to be in place before the judgement, which is checked against it.
  if (std::string why = LoadOutcomeFile(ReadFile(out->dir + "/outcome"), out); !why.empty())
    return why;
  return LoadJudgementFile(ReadFile(out->dir + "/judgement"), out);
}

std::string FrameText(const FrameBuffer& frame, bool maskClock) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (int n = 1; n <= 16; ++n) {
    bool clock = maskClock && n >= 2 && n <= 9;
    // High digit first: 0xAB is 171, 171 / 16 = 10 gives "A" and 171 % 16 = 11 gives "B".
    text += clock ? 'x' : kDigits[frame[n] / 16];
    text += clock ? 'x' : kDigits[frame[n] % 16];
  }
  return text;
}

std::string CanonicalFrameText(const std::string& text, const std::vector<int>& clockCommands) {
  if (text.size() != kFrameDigits) return text;
  std::string upper = text;
  // This also turns a mask's x into X, so the checks below look for X, and a frame with a clock
  // gets its lower-case x back at the end.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::size_t i = 0; i < upper.size(); ++i) {
    bool inClock = i >= kClockFrom && i < kClockTo;
    if (!IsUpperHex(upper[i]) && !(inClock && upper[i] == 'X')) return text;
  }
  int command = std::stoi(upper.substr(0, 2), nullptr, 16);
  bool clock =
      std::find(clockCommands.begin(), clockCommands.end(), command) != clockCommands.end();
  for (std::size_t i = kClockFrom; i < kClockTo; ++i) {
    // A clock frame is masked whatever it held, digits, x or a mix, so both spellings compare
    // equal.
    if (clock) {
      upper[i] = 'x';
    } else if (upper[i] == 'X') {
      return text;  // a masked clock where the frame has none
    }
  }
  return upper;
}

std::vector<int> ClockCommands(const std::string& kind) {
  if (kind == "tables") return {kTablesBegin, kTablesEnd};
  if (kind == "change") return {kTablesChanged};
  // Event, like any other kind, has no clock frames, so its frames are compared in full.
  return {};
}

std::string MaskReportAddress(const std::string& report) {
  // The lookahead leaves the line end in place, so " at 004A1B2C." becomes " at XXXXXXXX." with
  // its LF kept. A report already masked has no hex digits there and passes through unchanged.
  static const std::regex kAddress(" at [0-9A-Fa-f]{8}\\.(?=\n|$)");
  return std::regex_replace(report, kAddress, " at XXXXXXXX.",
                            std::regex_constants::format_first_only);
}

}  // namespace rjlink::testing
