/*
 * Turns strace output of a service into timed records, writes and reads them as text, and
 * describes, summarizes and compares what they hold. ParseStraceLine takes a line apart,
 * StraceTracker sorts the calls by descriptor into records, and FormatRecord and ParseRecording
 * are the two sides of the text form. TraceDecoder explains records to people, while SessionOf
 * gathers them into a Session. Bytes arrive cut at any place, so tracker, blanker and decoder keep
 * unfinished frames, lines and exchanges between calls and must see each record once, in order.
 */
#include "trace.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <map>

namespace rjsim {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1000000;
// The fraction must have exactly this many digits; ".5" read as a plain number would mean 5
// microseconds instead of half a second.
constexpr std::size_t kMicroDigits = 6;
// Twelve digits of seconds times a million stay below 10^18, so the sum in ParseMicros fits 64
// bits.
constexpr std::size_t kMaxSecondDigits = 12;
constexpr std::size_t kFrameSize = 16;
constexpr std::size_t kClockFirst = 2;  // the clock block: bytes 2-9
constexpr std::size_t kClockLast = 9;
constexpr std::size_t kMaxBodyLines = 200;  // a reply body shown to people, at most
constexpr char kScriptName[] = "qzsync.php";
// Failed connections this close to the one before, with nothing on the line
// between them, are one request trying a name's next address.
constexpr std::int64_t kAddressTryMicros = 1000000;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether `text` starts with `lowerPrefix` (lower case), in any case.
bool StartsWithAnyCase(std::string_view text, std::string_view lowerPrefix) {
  // The size test must come first, since std::equal reads as many characters of `text` as the
  // prefix has.
  return text.size() >= lowerPrefix.size() &&
         std::equal(lowerPrefix.begin(), lowerPrefix.end(), text.begin(), [](char a, char b) {
           // tolower is defined only for values of unsigned char and EOF, so a byte from hex 80 up
           // must not reach it as a negative char.
           return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b)));
         });
}

// An empty text is not a number. Callers use this, with a bound on the length, in front of
// from_chars, which then cannot fail and is not checked.
bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "1797490923.313825" -> microseconds.
bool ParseMicros(std::string_view text, std::int64_t* micros) {
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view seconds = text.substr(0, dot);
  std::string_view fraction = text.substr(dot + 1);
  if (!AllDigits(seconds) || seconds.size() > kMaxSecondDigits || !AllDigits(fraction) ||
      fraction.size() != kMicroDigits) {
    return false;
  }
  // "1797490923.313825" gives s = 1797490923 and f = 313825, together 1797490923313825.
  std::int64_t s = 0, f = 0;
  std::from_chars(seconds.data(), seconds.data() + seconds.size(), s);
  std::from_chars(fraction.data(), fraction.data() + fraction.size(), f);
  *micros = s * kMicrosPerSecond + f;
  return true;
}

// The padding to six digits matters: 5000042 becomes "5.000042", while "5.42" would be refused by
// ParseMicros.
std::string FormatMicros(std::int64_t micros) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%lld.%06lld", static_cast<long long>(micros / kMicrosPerSecond),
                static_cast<long long>(micros % kMicrosPerSecond));
  return buf;
}

// A C-style quoted string as strace writes it, from the opening quote at
// `text[at]`. Sets `end` past the closing quote. False when it does not close.
bool Unquote(std::string_view text, std::size_t at, std::string* out, std::size_t* end) {
  // `out` is emptied even when the string later turns out not to close, so its content counts only
  // on success.
  out->clear();
  std::size_t i = at + 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      *end = i + 1;
      return true;
    }
    if (c != '\\') {
      out->push_back(c);
      ++i;
      continue;
    }
    // A backslash as the last character has nothing to escape: the string was cut.
    if (i + 1 >= text.size()) return false;
    char e = text[i + 1];
    if (e == 'x') {
      // Two hex digits are required: \x5A gives 5 * 16 + 10 = 90, the letter Z.
      if (i + 3 >= text.size() || HexValue(text[i + 2]) < 0 || HexValue(text[i + 3]) < 0)
        return false;
      out->push_back(static_cast<char>(HexValue(text[i + 2]) * 16 + HexValue(text[i + 3])));
      i += 4;
      continue;
    }
    if (e >= '0' && e <= '7') {  // up to three octal digits
      // \132 gives 1 * 64 + 3 * 8 + 2 = 90. A shorter escape ends at the first character that is
      // no octal digit.
      int value = 0;
      std::size_t k = i + 1;
      for (int n = 0; n < 3 && k < text.size() && text[k] >= '0' && text[k] <= '7'; ++n, ++k)
        value = value * 8 + (text[k] - '0');
      // Three octal digits reach 511, more than a byte holds; only the low eight bits are kept.
      out->push_back(static_cast<char>(value & 0xFF));
      i = k;
      continue;
    }
    // The two strings run in parallel: the place of the letter in kPlain picks the byte from
    // kMeant. An addition to one needs its partner at the same place in the other.
    static const std::string_view kPlain = "nrtvf\\\"";
    static const std::string_view kMeant = "\n\r\t\v\f\\\"";
    std::size_t p = kPlain.find(e);
    // An escape not in the list fails the whole string, so no wrong byte gets into the data.
    if (p == std::string_view::npos) return false;
    out->push_back(kMeant[p]);
    i += 2;
  }
  return false;
}

std::string HexText(std::string_view bytes, std::size_t from, std::size_t count) {
  std::string text;
  // The second condition lets the last group be shorter than `count`.
  for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) {
    char two[4];
    std::snprintf(two, sizeof two, "%s%02X", text.empty() ? "" : " ",
                  static_cast<unsigned char>(bytes[i]));
    text += two;
  }
  return text;
}

// Lists the flows without bytes, so a new Flow counts as one with hex bytes until it is named
// here. kHttpClose is in neither this group nor HasWords, as it carries nothing but its
// connection.
bool HasBytes(Flow flow) {
  return flow != Flow::kHttpClose && flow != Flow::kTrigger && flow != Flow::kEnd &&
         flow != Flow::kHttpFail && flow != Flow::kSettings;
}

// Records that carry words, not hex bytes.
bool HasWords(Flow flow) {
  return flow == Flow::kTrigger || flow == Flow::kEnd || flow == Flow::kHttpFail ||
         flow == Flow::kSettings;
}

// ParseRecording looks names up through this list: a Flow not entered here could be written but
// not read back.
constexpr Flow kAllFlows[] = {Flow::kLineIn,    Flow::kLineOut,  Flow::kHttpOut, Flow::kHttpIn,
                              Flow::kHttpClose, Flow::kTrigger,  Flow::kLog,     Flow::kReport,
                              Flow::kEnd,       Flow::kHttpFail, Flow::kSettings};

// The keys of a settings record, in their order.
constexpr std::string_view kSettingsKeys[] = {"path=", "httphost=", "firma="};

// The words of an end record: printable ASCII without blanks.
bool PlainWord(std::string_view word) {
  // An empty word passes, because all_of over nothing is true; callers that need text test for it
  // themselves. Bytes from hex 80 up fail whether char is signed or not.
  return std::all_of(word.begin(), word.end(), [](char c) { return c > 0x20 && c < 0x7F; });
}
// These records have a connection number after their name, and FormatRecord and ParseRecording
// must agree on which ones do.
bool IsHttp(Flow flow) {
  return flow == Flow::kHttpOut || flow == Flow::kHttpIn || flow == Flow::kHttpClose ||
         flow == Flow::kHttpFail;
}

// The words of a settings record: exactly the keys of kSettingsKeys in their
// order, each with a plain value (httphost's may be empty).
bool SettingsWords(const std::vector<std::string_view>& words, std::size_t from) {
  // `from` must not be beyond the end of `words`, or the unsigned difference wraps. The exact
  // count is what makes words[from + i] valid below.
  if (words.size() - from != std::size(kSettingsKeys)) return false;
  for (std::size_t i = 0; i < std::size(kSettingsKeys); ++i) {
    std::string_view w = words[from + i];
    if (!w.starts_with(kSettingsKeys[i]) || !PlainWord(w)) return false;
  }
  return true;
}

bool AppendHexWords(const std::vector<std::string_view>& words, std::size_t from,
                    std::string* bytes) {
  for (std::size_t i = from; i < words.size(); ++i) {
    std::string_view w = words[i];
    // When this fails, the bytes before the bad word have already been appended. Both callers then
    // give up the whole recording.
    if (w.size() != 2 || HexValue(w[0]) < 0 || HexValue(w[1]) < 0) return false;
    bytes->push_back(static_cast<char>(HexValue(w[0]) * 16 + HexValue(w[1])));
  }
  return true;
}

// The value of `key` ("firma") in the query of `target`, or nothing.
std::optional<std::string> QueryValue(std::string_view target, std::string_view key) {
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key)
      return std::string(pair.substr(eq + 1));
    // The last pair has no '&' behind it; amp + 1 would wrap to 0 and the loop would not end.
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<SyscallLine> ParseStraceLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  SyscallLine call;
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || !ParseMicros(line.substr(0, space), &call.micros))
    return std::nullopt;
  std::size_t open = line.find('(', space + 1);
  if (open == std::string_view::npos || open == space + 1) return std::nullopt;
  call.name = std::string(line.substr(space + 1, open - space - 1));
  // "+++ killed by SIGSEGV (core dumped) +++" has a parenthesis too; its would-be name fails here
  // because of the plus signs and blanks. Such lines are for ParseStraceEnd.
  for (char c : call.name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  }
  std::size_t at = open + 1;
  // A descriptor, with what -yy says of it in angle brackets.
  std::size_t digits = at;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // Nine digits fit 32 bits. A call whose first argument is no number keeps the default fd, and
  // its arguments are searched from the parenthesis on.
  if (digits > at && digits - at <= 9) {
    std::from_chars(line.data() + at, line.data() + digits, call.fd);
    at = digits;
    if (at < line.size() && line[at] == '<') {
      std::size_t close = at + 1;
      // The text can hold a '>' of its own, as the arrow in "TCP:[a:1->b:2]" does, so only one
      // followed by ',' or ')' closes it.
      while (close < line.size() && !(line[close] == '>' && close + 1 < line.size() &&
                                      (line[close + 1] == ',' || line[close + 1] == ')'))) {
        ++close;
      }
      if (close >= line.size()) return std::nullopt;
      call.fdPath = std::string(line.substr(at + 1, close - at - 1));
      at = close + 1;
    }
  }
  std::size_t quote = line.find('"', at);
  // The last occurrence counts, because data that was read or written may contain ") = " itself.
  std::size_t resultAt = line.rfind(") = ");
  if (resultAt == std::string_view::npos || resultAt < at) return std::nullopt;
  // writev's buffers are one string each in its vector; the data is all of them.
  const bool vector = call.name == "writev";
  while (quote != std::string_view::npos && quote < resultAt) {
    std::size_t end = 0;
    std::string piece;
    if (!Unquote(line, quote, &piece, &end) || end > resultAt + 1) return std::nullopt;
    call.data += piece;
    // Other calls stop at their first string: in sendto a later one is the peer's address, not
    // data.
    if (!vector) break;
    quote = line.find('"', end);
  }
  // The arguments behind the descriptor stay as strace wrote them, escapes included. The connect
  // and getsockopt handling searches this text.
  call.args = std::string(line.substr(at, resultAt - at));
  std::string_view result = line.substr(resultAt + 4);
  // A failure reads "-1 ECONNREFUSED (Connection refused)", so the error is the second word. The
  // test for capitals starting with E keeps out notes in parentheses.
  if (std::size_t blank = result.find(' '); blank != std::string_view::npos) {
    std::string_view error = result.substr(blank + 1);
    error = error.substr(0, error.find(' '));
    if (error.size() > 1 && error.front() == 'E' &&
        std::all_of(error.begin(), error.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      call.error = std::string(error);
    }
  }
  result = result.substr(0, result.find(' '));
  // The sign is taken off since AllDigits knows no minus. A result of "?" fails the digit check,
  // and the line is refused.
  bool negative = !result.empty() && result.front() == '-';
  if (negative) result.remove_prefix(1);
  if (!AllDigits(result) || result.size() > 18) return std::nullopt;
  std::from_chars(result.data(), result.data() + result.size(), call.result);
  if (negative) call.result = -call.result;
  return call;
}

// Matches the whole path. A file in some directory must go through TriggerFileOf first, which cuts
// the path down to its last part.
bool IsTriggerPath(std::string_view path) { return path == "/zamestnanci" || path == "/kategorie"; }

std::string TriggerFileOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (path.empty() || path.front() != '/' || slash == std::string_view::npos) return {};
  // The slash stays with the name: "/tmp/x/zamestnanci" gives "/zamestnanci". A relative path or
  // any other name gives an empty string.
  const std::string_view name = path.substr(slash);
  return IsTriggerPath(name) ? std::string(name) : std::string();
}

// "1797490923.313825 +++ exited with 0 +++" gives an end record with the text "exited with 0";
// lines of calls give nothing.
std::optional<TraceRecord> ParseStraceEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::size_t space = line.find(' ');
  TraceRecord end;
  end.flow = Flow::kEnd;
  if (space == std::string_view::npos || !ParseMicros(line.substr(0, space), &end.micros))
    return std::nullopt;
  std::string_view what = line.substr(space + 1);
  constexpr std::string_view kOpen = "+++ ", kClose = " +++";
  // Adding both lengths keeps the two marks from sharing a blank: "+++ +++" starts and ends as
  // asked but has 7 characters, not the 8 needed.
  if (what.size() < kOpen.size() + kClose.size() || what.substr(0, kOpen.size()) != kOpen ||
      what.substr(what.size() - kClose.size()) != kClose) {
    return std::nullopt;
  }
  what = what.substr(kOpen.size(), what.size() - kOpen.size() - kClose.size());
  constexpr std::string_view kExited = "exited with ", kKilled = "killed by SIG",
                             kCore = " (core dumped)";
  if (what.substr(0, kExited.size()) == kExited) {
    if (!AllDigits(what.substr(kExited.size())) || what.size() - kExited.size() > 3)
      return std::nullopt;
  } else if (what.substr(0, kKilled.size()) == kKilled) {
    std::string_view name = what.substr(kKilled.size());
    // Only `name` is shortened for the check below. `what` keeps the note about the core, so the
    // record still has it.
    if (name.size() > kCore.size() && name.substr(name.size() - kCore.size()) == kCore)
      name.remove_suffix(kCore.size());
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-';
        })) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  end.bytes = std::string(what);
  return end;
}

// These words are part of the recording format: ParseRecording compares with them, so changing one
// makes recordings already written unreadable.
std::string_view FlowName(Flow flow) {
  switch (flow) {
    case Flow::kLineIn:
      return "line-in";
    case Flow::kLineOut:
      return "line-out";
    case Flow::kHttpOut:
      return "http-out";
    case Flow::kHttpIn:
      return "http-in";
    case Flow::kHttpClose:
      return "http-close";
    case Flow::kTrigger:
      return "trigger";
    case Flow::kLog:
      return "log";
    case Flow::kReport:
      return "report";
    case Flow::kEnd:
      return "end";
    case Flow::kHttpFail:
      return "http-fail";
    case Flow::kSettings:
      return "settings";
  }
  return "?";
}

const char kRecordingHeader[] = "rjlink-trace 1";

std::string FormatRecord(const TraceRecord& r) {
  std::string text = FormatMicros(r.micros) + " " + std::string(FlowName(r.flow));
  if (IsHttp(r.flow)) {
    // Appended in two steps: g++ 12 at -O3 warns (-Wrestrict, falsely) on
    // "literal" + std::string.
    text += ' ';
    text += std::to_string(r.connection);
  }
  // Records with words return before the hex part. They stay on one line however long, while bytes
  // are broken into groups.
  if (HasWords(r.flow)) return text + " " + r.bytes + "\n";
  if (!HasBytes(r.flow)) return text + "\n";
  for (std::size_t at = 0; at < r.bytes.size(); at += kHexPerLine) {
    // The two blanks at the start mark a continuation line, which ParseRecording adds to the
    // record above. Empty bytes would leave only the name, and ParseRecording refuses that.
    text += at == 0 ? " " : "\n  ";
    text += HexText(r.bytes, at, kHexPerLine);
  }
  return text + "\n";
}

// The first bad line ends the reading, and the records before it are not returned either.
std::optional<std::vector<TraceRecord>> ParseRecording(std::string_view text, std::string* error) {
  std::vector<TraceRecord> records;
  bool headerSeen = false;
  int number = 0;
  auto fail = [&](const std::string& why) -> std::optional<std::vector<TraceRecord>> {
    *error = "line " + std::to_string(number) + ": " + why;
    return std::nullopt;
  };
  while (!text.empty()) {
    // Blank lines and comments count too, so the number in an error is the one an editor shows.
    ++number;
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The line is cut off before anything else, so that each `continue` below still moves on.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> words = Words(line);
    // A comment may be indented and may stand between a record and its continuation, since
    // records.back() stays the same.
    if (words.empty() || words[0].front() == '#') continue;
    if (!headerSeen) {
      if (line != kRecordingHeader)
        return fail(std::string("not a recording: the first line must be \"") + kRecordingHeader +
                    "\"");
      headerSeen = true;
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {  // more bytes of the record above
      // Only a record with hex bytes can be continued; a trigger or http-close above makes the
      // line an error.
      if (records.empty() || !HasBytes(records.back().flow))
        return fail("hex bytes that continue no record");
      if (!AppendHexWords(words, 0, &records.back().bytes))
        return fail("a continuation line holds something other than hex bytes");
      continue;
    }
    TraceRecord r;
    if (!ParseMicros(words[0], &r.micros))
      return fail("a record starts with its time, seconds.microseconds");
    if (words.size() < 2) return fail("a time without a record");
    std::optional<Flow> flow;
    for (Flow f : kAllFlows) {
      if (words[1] == FlowName(f)) flow = f;
    }
    if (!flow) return fail("unknown record '" + std::string(words[1]) + "'");
    r.flow = *flow;
    std::size_t next = 2;
    if (IsHttp(r.flow)) {
      long connection = 0;
      // The comma expression runs from_chars only once the word is known to be one to nine digits,
      // which also fits an int, and then tests the value. Connection 0 is refused.
      if (words.size() < 3 || !AllDigits(words[2]) || words[2].size() > 9 ||
          (std::from_chars(words[2].data(), words[2].data() + words[2].size(), connection),
           connection < 1)) {
        return fail("an http record needs its connection number, from 1");
      }
      r.connection = static_cast<int>(connection);
      next = 3;
    }
    if (r.flow == Flow::kTrigger) {
      if (words.size() != 3 || !IsTriggerPath(words[2]))
        return fail("a trigger record names /zamestnanci or /kategorie, nothing else");
      r.bytes = std::string(words[2]);
    } else if (r.flow == Flow::kEnd) {
      if (words.size() < 3 || !std::all_of(words.begin() + 2, words.end(), PlainWord))
        return fail("an end record says in words how the service ended");
      // The words are joined with one blank each, so longer runs of blanks shrink to one, just as
      // FormatRecord would write them.
      for (std::size_t i = 2; i < words.size(); ++i) {
        if (i > 2) r.bytes += ' ';
        r.bytes += words[i];
      }
    } else if (r.flow == Flow::kHttpFail) {
      // `next` is 3 here, behind the connection number, so an equal size means that no word
      // follows.
      if (words.size() == next ||
          !std::all_of(words.begin() + static_cast<std::ptrdiff_t>(next), words.end(), PlainWord))
        return fail("an http-fail record says in words where it connected to and why it failed");
      for (std::size_t i = next; i < words.size(); ++i) {
        if (i > next) r.bytes += ' ';
        r.bytes += words[i];
      }
    } else if (r.flow == Flow::kSettings) {
      if (!SettingsWords(words, next))
        return fail("a settings record holds path=, httphost= and firma=, in this order");
      for (std::size_t i = next; i < words.size(); ++i) {
        if (i > next) r.bytes += ' ';
        r.bytes += words[i];
      }
    } else if (r.flow == Flow::kHttpClose) {
      if (words.size() != next) return fail("http-close takes nothing after its connection");
    } else {
      if (words.size() == next) return fail("a record without bytes");
      if (!AppendHexWords(words, next, &r.bytes)) return fail("bytes are two hex digits each");
    }
    records.push_back(std::move(r));
  }
  // Reached with an empty text or nothing but comments. There is no line to blame, so the message
  // has no number.
  if (!headerSeen) {
    *error = std::string("not a recording: no \"") + kRecordingHeader + "\" line";
    return std::nullopt;
  }
  return records;
}

// Bytes in front of a marker are skipped. `rest` is what the caller must put before the next
// bytes: either nothing or an unfinished frame from its marker on.
std::vector<FrameBuffer> TerminalFrames(std::string_view bytes, std::string* rest) {
  std::vector<FrameBuffer> frames;
  std::size_t at = 0;
  for (;;) {
    std::size_t z = bytes.find(rjlink::kFrameMarker, at);
    if (z == std::string_view::npos) {
      if (rest) rest->clear();
      break;
    }
    // A marker with ten bytes behind it is unfinished, and `rest` becomes those eleven bytes.
    if (bytes.size() - z - 1 < kFrameSize) {
      if (rest) *rest = std::string(bytes.substr(z));
      break;
    }
    FrameBuffer frame;
    for (std::size_t i = 0; i < kFrameSize; ++i)
      frame.bytes[i] = static_cast<std::uint8_t>(bytes[z + 1 + i]);
    frames.push_back(frame);
    // The search goes on behind the whole frame, so a byte inside it that equals the marker starts
    // no other frame.
    at = z + 1 + kFrameSize;
  }
  return frames;
}

// The result is a view into `reply` and must not outlive it. A reply without an empty line counts
// as body from its first byte.
std::string_view ReplyBody(std::string_view reply) {
  std::size_t end = reply.find("\r\n\r\n");
  if (end != std::string_view::npos) return reply.substr(end + 4);
  end = reply.find("\n\n");
  if (end != std::string_view::npos) return reply.substr(end + 2);
  return reply;
}

// Keeps the header of `reply` and puts `body` behind it, with the length line corrected:
// "Content-Length: 12" becomes "Content-Length: 340" for a body of 340 bytes. Without a header the
// body comes back alone.
std::string WithBody(std::string_view reply, std::string_view body) {
  std::size_t headerEnd = reply.find("\r\n\r\n");
  std::size_t endLength = 4;
  if (headerEnd == std::string_view::npos) {
    headerEnd = reply.find("\n\n");
    endLength = 2;
  }
  if (headerEnd == std::string_view::npos) return std::string(body);
  std::string out;
  // The empty line at the end belongs to this part, so the loop copies it and the body can follow
  // directly.
  std::string_view header = reply.substr(0, headerEnd + endLength);
  while (!header.empty()) {
    std::size_t nl = header.find('\n');
    std::string_view line = header.substr(0, nl == std::string_view::npos ? header.size() : nl + 1);
    header.remove_prefix(line.size());
    constexpr std::string_view kLength = "content-length:";
    if (StartsWithAnyCase(line, kLength)) {
      // The name is copied from the reply, which keeps its upper and lower case.
      out += line.substr(0, kLength.size());
      out += ' ';
      out += std::to_string(body.size());
      out += line.ends_with("\r\n") ? "\r\n" : "\n";
    } else {
      out += line;
    }
  }
  out += body;
  return out;
}

std::string_view RequestLine(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Starts with '#', so ParseRecording skips such lines when they stand among the records.
const char kDecodedPrefix[] = "#   ";

namespace {

// The complete lines of console output: appended to `partial`, each line that
// ends in LF comes back as "<label> | <line>", the rest stays in `partial`.
std::vector<std::string> ConsoleLines(const char* label, std::string* partial,
                                      std::string_view bytes) {
  std::vector<std::string> lines;
  *partial += bytes;
  std::size_t nl;
  while ((nl = partial->find('\n')) != std::string::npos) {
    lines.push_back(std::string(kDecodedPrefix) + label + " | " +
                    Printable(partial->substr(0, nl)));
    partial->erase(0, nl + 1);
  }
  return lines;
}

}  // namespace

// Finds the exchange of a connection or begins an empty one. The reference points into open_, so
// it must not be kept across another call or an erase.
TraceDecoder::Exchange& TraceDecoder::Open(int connection) {
  for (Exchange& x : open_) {
    if (x.connection == connection) return x;
  }
  open_.push_back(Exchange{connection, {}, {}});
  return open_.back();
}

std::vector<std::string> TraceDecoder::DescribeReply(const Exchange& x) {
  std::vector<std::string> lines;
  std::string_view body = ReplyBody(x.reply);
  lines.push_back("#   reply on connection " + std::to_string(x.connection) + ": " +
                  std::to_string(x.reply.size()) + " bytes, body " + std::to_string(body.size()) +
                  " bytes");
  std::size_t shown = 0;
  while (!body.empty() && shown < kMaxBodyLines) {
    std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back("#   | " + Printable(line));
    ++shown;
    body.remove_prefix(nl == std::string_view::npos ? body.size() : nl + 1);
  }
  // Something is left only when the limit was reached: of 201 lines, 200 are shown and then the
  // dots.
  if (!body.empty()) lines.push_back("#   | ...");
  return lines;
}

std::vector<std::string> TraceDecoder::Decode(const TraceRecord& r) {
  std::vector<std::string> lines;
  switch (r.flow) {
    case Flow::kLineIn: {
      // One read may end inside a frame, so new bytes go behind what was left over, and the
      // remainder is stored again after the loop.
      terminalBytes_ += r.bytes;
      std::string rest;
      for (const FrameBuffer& f : TerminalFrames(terminalBytes_, &rest)) {
        // Kept beyond this call, because frames to the terminal are described with the last event
        // at hand.
        if (f[1] == rjlink::kEventReport) lastEvent_ = f;
        lines.push_back("#   terminal -> " + DescribeOutgoing(f));
      }
      terminalBytes_ = rest;
      break;
    }
    case Flow::kLineOut:
      toTerminal_.Feed(r.bytes);
      while (std::optional<FrameBuffer> f = toTerminal_.Next())
        lines.push_back("#   -> terminal " + DescribeIncoming(*f, lastEvent_));
      toTerminal_.TakeStrayCount();
      break;
    case Flow::kHttpOut: {
      Exchange& x = Open(r.connection);
      // Asked before the bytes are appended; afterwards the request would not be empty and its
      // line would not be shown.
      bool first = x.request.empty();
      x.request += r.bytes;
      if (first) lines.push_back("#   request " + Printable(RequestLine(x.request)));
      break;
    }
    case Flow::kHttpIn:
      Open(r.connection).reply += r.bytes;
      break;
    case Flow::kHttpClose:
      for (auto it = open_.begin(); it != open_.end(); ++it) {
        if (it->connection != r.connection) continue;
        // The reply is described before the exchange is erased. The loop must then end at once,
        // since the erase has made `it` invalid. A close for an unknown connection gives no lines.
        lines = DescribeReply(*it);
        open_.erase(it);
        break;
      }
      break;
    case Flow::kTrigger:
      lines.push_back("#   the service found and deleted the trigger file " + Printable(r.bytes));
      break;
    case Flow::kLog:
      lines = ConsoleLines("log", &logLine_, r.bytes);
      break;
    case Flow::kReport:
      lines = ConsoleLines("report", &reportLine_, r.bytes);
      break;
    case Flow::kEnd:
      lines.push_back("#   the service ended: " + Printable(r.bytes));
      break;
    case Flow::kHttpFail:
      lines.push_back("#   connection " + std::to_string(r.connection) +
                      " could not be made: " + Printable(r.bytes) + "; no reply");
      break;
    case Flow::kSettings:
      lines.push_back("#   the service's settings: " + Printable(r.bytes));
      break;
  }
  return lines;
}

// To be called after the last record: it describes replies whose close was not recorded and
// console text without a line end. What it reports is cleared, so a second call adds nothing.
std::vector<std::string> TraceDecoder::Finish() {
  std::vector<std::string> lines;
  for (const Exchange& x : open_) {
    for (std::string& line : DescribeReply(x)) lines.push_back(std::move(line));
  }
  open_.clear();
  // The pairs hold pointers, so that clear() below empties the members themselves.
  for (auto [label, partial] : {std::pair{"log", &logLine_}, std::pair{"report", &reportLine_}}) {
    if (partial->empty()) continue;
    lines.push_back(std::string(kDecodedPrefix) + label + " | " + Printable(*partial) +
                    " (no line end)");
    partial->clear();
  }
  return lines;
}

// One pass over the records in time order. Line and trigger records are copied with their times,
// frames to the terminal are put together by a reader, and HTTP records are collected into
// exchanges by connection number.
Session SessionOf(const std::vector<TraceRecord>& records) {
  Session s;
  if (!records.empty()) {
    s.firstMicros = records.front().micros;
    s.lastMicros = records.back().micros;
  }
  WireReader reader;
  std::map<int, std::size_t> exchangeOf;  // open connection -> index in s.exchanges
  // The last exchange that failed, while no record of the line came after it:
  // libcurl tries a name's addresses one after the other, each a connection.
  bool afterFailure = false;
  std::size_t lastFailed = 0;
  std::int64_t lastFailedMicros = 0;
  for (const TraceRecord& r : records) {
    // Traffic on the line or a trigger after a failure means that the next connection belongs to a
    // new request.
    if (r.flow == Flow::kLineIn || r.flow == Flow::kLineOut || r.flow == Flow::kTrigger)
      afterFailure = false;
    switch (r.flow) {
      case Flow::kLineIn:
        s.fromTerminal.push_back({r.micros, r.bytes});
        break;
      case Flow::kTrigger:
        s.triggers.push_back({r.micros, r.bytes});
        break;
      case Flow::kLineOut:
        reader.Feed(r.bytes);
        while (std::optional<FrameBuffer> f = reader.Next()) s.toTerminal.push_back(*f);
        break;
      case Flow::kHttpOut:
      case Flow::kHttpIn: {
        auto it = exchangeOf.find(r.connection);
        // After a failure at 10.0 s, a new connection with data at 10.4 s fills the failed
        // exchange; at 11.5 s it begins one of its own.
        if (it == exchangeOf.end() && afterFailure &&
            r.micros - lastFailedMicros <= kAddressTryMicros) {
          // The request's first addresses failed, this one answered.
          it = exchangeOf.emplace(r.connection, lastFailed).first;
          s.exchanges[lastFailed].failure.clear();
        } else if (it == exchangeOf.end()) {
          it = exchangeOf.emplace(r.connection, s.exchanges.size()).first;
          s.exchanges.emplace_back();
        }
        afterFailure = false;
        // Taken only now, because emplace_back above may have moved the exchanges.
        RecordedExchange& x = s.exchanges[it->second];
        (r.flow == Flow::kHttpOut ? x.request : x.reply) += r.bytes;
        break;
      }
      case Flow::kHttpClose:
        // Only the number is forgotten; the exchange stays in the session. Later records with the
        // same number would begin another.
        exchangeOf.erase(r.connection);
        break;
      case Flow::kHttpFail:
        exchangeOf.erase(r.connection);
        if (afterFailure && r.micros - lastFailedMicros <= kAddressTryMicros) {
          s.exchanges[lastFailed].failure += " " + r.bytes;  // the same request's next address
        } else {
          // The index is noted before the push, when the size is still the place the new exchange
          // will get.
          lastFailed = s.exchanges.size();
          s.exchanges.push_back({{}, {}, r.bytes});
        }
        afterFailure = true;
        // The time allowed runs from the latest failure, not the first, so a row of failures may
        // last longer than the limit in total.
        lastFailedMicros = r.micros;
        break;
      case Flow::kSettings:
        s.settings = r.bytes;
        break;
      case Flow::kEnd:
        s.ended = r.bytes;
        break;
      case Flow::kLog:
      case Flow::kReport:
        break;
    }
  }
  return s;
}

// Starts from the settings record, if there is a valid one, and then lets the first request that
// names kScriptName replace all three values. With neither, the defaults of ReplaySettings come
// back.
ReplaySettings SettingsFor(const Session& session) {
  ReplaySettings settings;
  const std::vector<std::string_view> words = Words(session.settings);
  if (SettingsWords(words, 0)) {
    settings.urlPath = std::string(words[0].substr(kSettingsKeys[0].size()));
    // The path begins with a slash in either case, also when the record had it empty.
    if (settings.urlPath.empty() || settings.urlPath.front() != '/')
      settings.urlPath = "/" + settings.urlPath;
    settings.httpHost = std::string(words[1].substr(kSettingsKeys[1].size()));
    std::string_view firma = words[2].substr(kSettingsKeys[2].size());
    long value = 0;
    // Text that is no number, or has more than nine digits, leaves the value at 0.
    if (AllDigits(firma) && firma.size() <= 9)
      std::from_chars(firma.data(), firma.data() + firma.size(), value);
    settings.companyId = value;
  }
  for (const RecordedExchange& x : session.exchanges) {
    std::string_view line = RequestLine(x.request);
    std::vector<std::string_view> words = Words(line);
    if (words.size() < 2) continue;
    std::string_view target = words[1];
    std::size_t script = target.find(kScriptName);
    if (script == std::string_view::npos) continue;
    // A target of "/rj/qzsync.php?firma=3&httphost=abc" gives path "/rj/", company 3 and host
    // "abc". A key absent from the query gives an empty host or 0, even if the settings record had
    // a value.
    settings.urlPath = std::string(target.substr(0, script));
    if (settings.urlPath.empty() || settings.urlPath.front() != '/')
      settings.urlPath = "/" + settings.urlPath;
    settings.httpHost = QueryValue(target, "httphost").value_or("");
    std::string firma = QueryValue(target, "firma").value_or("0");
    long value = 0;
    if (AllDigits(firma) && firma.size() <= 9)
      std::from_chars(firma.data(), firma.data() + firma.size(), value);
    settings.companyId = value;
    break;
  }
  return settings;
}

std::optional<std::string> SettingsRecordText(std::string_view serverUrl, std::string_view httpHost,
                                              long companyId) {
  std::size_t scheme = serverUrl.find("://");
  // Steps over "://", or its slashes would be taken for the start of the path.
  std::size_t hostFrom = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::size_t slash = serverUrl.find('/', hostFrom);
  std::string path = slash == std::string_view::npos ? "/" : std::string(serverUrl.substr(slash));
  std::string host = httpHost == "localhost" ? "" : std::string(httpHost);
  std::string text = std::string(kSettingsKeys[0]) + path + " " + std::string(kSettingsKeys[1]) +
                     host + " " + std::string(kSettingsKeys[2]) +
                     std::to_string(std::max(companyId, 0L));
  // A blank in the path or host would split into more words than there are keys. Checking with the
  // same function as ParseRecording means that no record is made which could not be read back.
  if (!SettingsWords(Words(text), 0)) return std::nullopt;
  return text;
}

// Stands in a list of recorded requests for one that got no connection. CompareSessions accepts
// whatever request the replay made in its place.
const char kFailedRequest[] = "(no connection)";

// Blanks the clock block in a copy, and only for the four commands listed; other frames are
// compared with all their bytes.
FrameBuffer WithoutClock(const FrameBuffer& frame) {
  FrameBuffer out = frame;
  switch (frame[1]) {
    case rjlink::kClockSet:
    case rjlink::kTablesBegin:
    case rjlink::kTablesEnd:
    case rjlink::kTablesChanged:
      for (std::size_t i = kClockFirst; i <= kClockLast; ++i) out[static_cast<int>(i)] = 0;
      break;
    default:
      break;
  }
  return out;
}

// Compares by position, so one extra frame or request shifts the ones after it and can make them
// differ as well. An empty result means that no difference was found.
std::vector<std::string> CompareSessions(const std::vector<FrameBuffer>& recordedFrames,
                                         const std::vector<FrameBuffer>& replayedFrames,
                                         const std::vector<std::string>& recordedRequests,
                                         const std::vector<std::string>& replayedRequests) {
  std::vector<std::string> out;
  const std::optional<FrameBuffer> noEvent;
  std::size_t frames = std::max(recordedFrames.size(), replayedFrames.size());
  for (std::size_t i = 0; i < frames; ++i) {
    std::string n = "frame " + std::to_string(i + 1) + " to the terminal: ";
    // The two size checks come first, so that both lists have an entry i when the bytes are
    // compared.
    if (i >= replayedFrames.size()) {
      out.push_back(n + "recorded " + DescribeIncoming(recordedFrames[i], noEvent) +
                    ", not sent now");
    } else if (i >= recordedFrames.size()) {
      out.push_back(n + "sent now " + DescribeIncoming(replayedFrames[i], noEvent) +
                    ", not in the recording");
    } else if (WithoutClock(recordedFrames[i]).bytes != WithoutClock(replayedFrames[i]).bytes) {
      // Prints the frames with their clock bytes, although these did not count in the comparison.
      out.push_back(n + "recorded " + HexBytes(recordedFrames[i]) + " (" +
                    DescribeIncoming(recordedFrames[i], noEvent) + "), now " +
                    HexBytes(replayedFrames[i]) + " (" +
                    DescribeIncoming(replayedFrames[i], noEvent) + ")");
    }
  }
  std::size_t requests = std::max(recordedRequests.size(), replayedRequests.size());
  for (std::size_t i = 0; i < requests; ++i) {
    std::string n = "request " + std::to_string(i + 1) + ": ";
    if (i >= replayedRequests.size() && recordedRequests[i] == kFailedRequest) {
      out.push_back(n + "recorded as a connection that could not be made, not made now");
    } else if (i >= replayedRequests.size()) {
      out.push_back(n + "recorded \"" + Printable(recordedRequests[i]) + "\", not made now");
    } else if (i >= recordedRequests.size()) {
      out.push_back(n + "made now \"" + Printable(replayedRequests[i]) +
                    "\", not in the recording");
    } else if (recordedRequests[i] != replayedRequests[i] &&
               recordedRequests[i] != kFailedRequest) {
      out.push_back(n + "recorded \"" + Printable(recordedRequests[i]) + "\", now \"" +
                    Printable(replayedRequests[i]) + "\"");
    }
  }
  return out;
}

// Replaces credentials behind their scheme, and also stands on a line of its own for header lines
// that RecordableRequest left out.
const char kBlankedCredentials[] = "(blanked)";

namespace {
// One character replaces one character, so the length of the body stays what its header says.
constexpr char kPinBlank = '0';
constexpr int kPinField = 2;  // the "|" before field 3 of an employee line
// The number of dashes BlankBody compares with; the two must change together.
constexpr std::size_t kSeparatorLength = 7;
constexpr unsigned char kPreamble[] = {0xF0, 0xF0, 0xA5};
constexpr int kFrameBytes = 16;
constexpr unsigned char kSubjectCommand = 3;
// Counted from 1 for the first byte after the preamble, like framePos_.
constexpr int kPinBytes[] = {10, 11};
constexpr std::string_view kStatusStart = "HTTP/";  // a reply's status line, in any case
}  // namespace

PinBlanker::Reply& PinBlanker::ReplyOf(int connection) {
  for (Reply& r : replies_) {
    if (r.connection == connection) return r;
  }
  replies_.push_back(Reply{});
  replies_.back().connection = connection;
  return replies_.back();
}

// Works in place and keeps its position in `r`, so a reply may be cut anywhere between two
// records. In "7|abc|1234|5" two bars have been seen when the digits 1234 come, and the line
// becomes "7|abc|0000|5". Only bytes from `from` on are touched.
void PinBlanker::BlankBody(Reply& r, std::string& bytes, std::size_t from) {
  for (std::size_t i = from; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\n') {
      r.lineStart.clear();
      r.bars = 0;
      continue;
    }
    // Left as it is, so that line ends are not overwritten even where the field is the last of its
    // line.
    if (c == '\r') continue;
    if (r.lineStart.size() < kSeparatorLength) {
      r.lineStart.push_back(c);
      // Set at the seventh dash at the start of a line and not taken back, so nothing in the rest
      // of this reply is overwritten.
      if (r.lineStart == "-------") r.permissions = true;
    }
    if (c == '|') {
      ++r.bars;
    } else if (!r.permissions && r.bars == kPinField) {
      bytes[i] = kPinBlank;
    }
  }
}

// Changes the record itself. Replies and frames can be spread over several records, so all of them
// have to pass through the same object in order.
void PinBlanker::Apply(TraceRecord& record) {
  if (record.flow == Flow::kHttpIn) {
    Reply& r = ReplyOf(record.connection);
    std::size_t from = 0;
    if (!r.inBody) {
      // The head is gathered over several records, but only the current one can be changed; this
      // is where it begins within the head.
      const std::size_t before = r.head.size();
      r.head += record.bytes;
      // Undecided only while what came so far may still begin "HTTP/": a
      // table line begins with a digit, so its bytes are never held back.
      const std::size_t known = std::min(r.head.size(), kStatusStart.size());
      const bool status = std::equal(
          r.head.begin(), r.head.begin() + static_cast<long>(known), kStatusStart.begin(),
          [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
      if (!status) {
        r.inBody = true;                                 // no status line: all of it is body
        // Run through BlankBody only to bring the count of bars and the start of the line up to
        // date; the changed copy is dropped.
        std::string earlier = r.head.substr(0, before);  // recorded already: read only
        BlankBody(r, earlier, 0);
      } else if (std::size_t end = r.head.find("\r\n\r\n"); end != std::string::npos) {
        r.inBody = true;
        // Turns a place in the whole head into one in this record: with 100 bytes from before and
        // the mark at 118, the body starts at 118 + 4 - 100 = 22.
        from = end + 4 - before;
      } else if (std::size_t lfEnd = r.head.find("\n\n"); lfEnd != std::string::npos) {
        r.inBody = true;
        from = lfEnd + 2 - before;
      } else {
        // Still inside the header, so the record stays as it is and the search goes on with the
        // next one.
        return;
      }
      r.head.clear();
    }
    BlankBody(r, record.bytes, from);
  } else if (record.flow == Flow::kHttpClose) {
    // Forgets the state of the reply; the next one under this number would start at its header
    // again.
    std::erase_if(replies_, [&](const Reply& r) { return r.connection == record.connection; });
  } else if (record.flow == Flow::kLineOut) {
    for (char& c : record.bytes) {
      const auto byte = static_cast<unsigned char>(c);
      // From 1 to 16 framePos_ is the place inside a frame; below that, the preamble is being
      // looked for.
      if (framePos_ >= 1) {
        // The first byte decides for the whole frame; frames with another command pass unchanged.
        if (framePos_ == 1) subject_ = byte == kSubjectCommand;
        if (subject_ && (framePos_ == kPinBytes[0] || framePos_ == kPinBytes[1])) c = 0;
        framePos_ = framePos_ == kFrameBytes ? -1 : framePos_ + 1;
        continue;
      }
      if (preamble_ == 2 && byte == kPreamble[2]) {
        preamble_ = 0;
        framePos_ = 1;
      } else if (byte == kPreamble[0]) {
        // Counts at most two, so a longer run of this byte still leads into a frame when the third
        // preamble byte follows.
        preamble_ = std::min(preamble_ + 1, 2);
      } else {
        preamble_ = 0;
      }
    }
  }
}

namespace {

// rfind from position 0 tests only the start of the text.
bool IsTcpSocket(const std::string& fdPath) {
  return fdPath.rfind("TCP:[", 0) == 0 || fdPath.rfind("TCPv6:[", 0) == 0;
}

// The arrow between two addresses appears only once the socket has a peer.
bool IsTcpConnection(const std::string& fdPath) {
  return IsTcpSocket(fdPath) && fdPath.find("->") != std::string::npos;
}

// What a connect call's address argument names: "127.0.0.1:8765" for
// {sa_family=AF_INET, sin_port=htons(8765), sin_addr=inet_addr("127.0.0.1")},
// "[::1]:80" for AF_INET6; "?" for parts strace does not show.
std::string ConnectAddress(const SyscallLine& call) {
  // "AF_INET" is also the beginning of "AF_INET6", so the longer name is the one to look for.
  const bool v6 = call.args.find("AF_INET6") != std::string::npos;
  std::string host = call.data.empty() || !PlainWord(call.data) ? "?" : call.data;
  std::string port = "?";
  // Matches both sin_port and sin6_port.
  constexpr std::string_view kPort = "port=htons(";
  if (std::size_t at = call.args.find(kPort); at != std::string::npos) {
    std::size_t end = call.args.find(')', at);
    std::string_view digits =
        std::string_view(call.args).substr(at + kPort.size(), end - at - kPort.size());
    if (end != std::string::npos && AllDigits(digits) && digits.size() <= 5) port = digits;
  }
  return (v6 ? "[" + host + "]" : host) + ":" + port;
}

// A connect's error that leaves the socket still connecting, not failed.
bool StillConnecting(std::string_view error) {
  return error == "EINPROGRESS" || error == "EALREADY" || error == "EINTR" || error == "EAGAIN";
}

// The error a getsockopt(..., SO_ERROR, [E...], ...) reports: "ECONNREFUSED";
// "" for none ([0]) or another call.
std::string SocketError(const SyscallLine& call) {
  constexpr std::string_view kSoError = "SO_ERROR, [";
  std::size_t at = call.args.find(kSoError);
  if (at == std::string::npos || call.result != 0) return "";
  std::string_view rest = std::string_view(call.args).substr(at + kSoError.size());
  std::string_view error = rest.substr(0, rest.find(']'));
  // "[0]" leaves a single character and is no error.
  if (error.size() < 2 || error.front() != 'E' || !PlainWord(error)) return "";
  return std::string(error);
}

// A header line with an Authorization header's credentials replaced: the
// scheme stays ("Basic"), what follows it becomes kBlankedCredentials. Other
// lines come back as they are.
constexpr std::string_view kAuthorizationName = "authorization:";

// Whether a header line begun is, or may still become, an Authorization header.
bool MayBeAuthorization(std::string_view line) {
  // Compares only as far as both texts reach: "Au" may still become the header, "Ac" may not.
  return StartsWithAnyCase(
      line, kAuthorizationName.substr(0, std::min(line.size(), kAuthorizationName.size())));
}

// "Authorization: Basic abc" becomes "Authorization: Basic (blanked)", with the line end kept.
std::string BlankCredentials(std::string_view line) {
  constexpr std::string_view kName = kAuthorizationName;
  if (!StartsWithAnyCase(line, kName)) return std::string(line);
  std::string_view end = line.ends_with("\r\n") ? "\r\n" : line.ends_with("\n") ? "\n" : "";
  std::string_view value = line.substr(kName.size(), line.size() - kName.size() - end.size());
  value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
  std::size_t schemeEnd = value.find_first_of(" \t");
  std::string out(line.substr(0, kName.size()));
  out += ' ';
  // Without a blank nothing tells a scheme from the credentials, so the whole value is replaced.
  if (schemeEnd != std::string_view::npos) {
    out += value.substr(0, schemeEnd);
    out += ' ';
  }
  out += kBlankedCredentials;
  out += end;
  return out;
}

}  // namespace

// The swap leaves pendingOut_ empty. Other records are added after this call, which keeps the
// writes to the line in front of what followed them.
std::vector<TraceRecord> StraceTracker::FlushLineOut() {
  std::vector<TraceRecord> out;
  out.swap(pendingOut_);
  return out;
}

// Gives out the unfinished header line a connection still holds, at its close or at a flush. If
// its start went out earlier, there is nothing to add.
std::vector<TraceRecord> StraceTracker::ReleaseHeld(Connection& c) {
  std::vector<TraceRecord> out;
  if (c.joinedMidRequest && !c.headerSent) {  // a part of a header line: left out
    c.line.clear();
    return out;
  }
  if (c.line.empty() || c.released > 0) return out;
  out.push_back({c.heldMicros, Flow::kHttpOut, c.number, BlankCredentials(c.line)});
  c.released = c.line.size();
  // "Authoriz" goes out as it stands, since it is not yet the full name. The mark makes
  // RecordableRequest drop the rest of that line, except for its end.
  c.withholding = true;  // only a line that may hold credentials is held
  return out;
}

// Writes to the line come first, then the held header lines. The connections stay known, so
// further calls may follow.
std::vector<TraceRecord> StraceTracker::Flush() {
  std::vector<TraceRecord> out = FlushLineOut();
  for (Connection& c : connections_) {
    for (TraceRecord& r : ReleaseHeld(c)) out.push_back(std::move(r));
  }
  return out;
}

// Returns the part of `data` that may be recorded now. Header lines are judged one by one; a piece
// that could be the start of an Authorization header waits in c.line for more. The result can be
// empty though data came.
std::string StraceTracker::RecordableRequest(Connection& c, std::string_view data,
                                             std::int64_t micros) {
  std::string out;
  // The first line seen may be the tail of a header whose name was missed, so everything up to the
  // empty line is left out.
  while (c.joinedMidRequest && !c.headerSent && !data.empty()) {
    std::size_t nl = data.find('\n');
    std::string_view piece = data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1);
    data.remove_prefix(piece.size());
    c.line += piece;
    if (nl == std::string_view::npos) break;
    const std::string_view end = c.line.ends_with("\r\n") ? "\r\n" : "\n";
    if (c.line == end) {  // the header's end: the mark for what was left out, then it
      out += std::string(kBlankedCredentials) + std::string(end) + std::string(end);
      c.headerSent = true;
    }
    c.line.clear();
  }
  while (!c.headerSent && !data.empty()) {
    std::size_t nl = data.find('\n');
    const bool complete = nl != std::string_view::npos;
    std::string_view piece = data.substr(0, complete ? nl + 1 : data.size());
    data.remove_prefix(piece.size());
    c.line += piece;
    c.heldMicros = micros;
    if (c.released > 0 && c.withholding) {  // the rest of a line released unfinished
      if (complete) out += c.line.ends_with("\r\n") ? "\r\n" : "\n";
      c.released += piece.size();
    } else if (c.released > 0) {  // the line's start went out: it holds no credentials
      // These bytes follow what was already recorded, so only the new piece is added, not all of
      // c.line.
      out += piece;
      c.released += piece.size();
    } else if (complete) {
      out += BlankCredentials(c.line);
    } else if (!MayBeAuthorization(c.line)) {
      out += c.line;  // no Authorization header: nothing to wait for
      c.released = c.line.size();
    }  // else held: it may be credentials still to come
    if (complete) {
      // The empty line ends the header; from then on data passes through unchanged.
      c.headerSent = c.line == "\r\n" || c.line == "\n";
      c.line.clear();
      c.released = 0;
      c.withholding = false;
    }
  }
  out += data;  // after the header: a body, if a request ever had one
  return out;
}

std::vector<TraceRecord> StraceTracker::Failed(std::int64_t micros, const std::string& address,
                                               const std::string& why) {
  std::vector<TraceRecord> out = FlushLineOut();
  // A failed attempt takes its number from the same counter as the connections, so the two do not
  // collide.
  out.push_back({micros, Flow::kHttpFail, ++lastConnection_, address + " " + why});
  return out;
}

// Follows a connect until its outcome is known. An error that leaves it in progress parks the
// address in connecting_ under the descriptor; a later getsockopt with SO_ERROR or a close settles
// it. Only failures give records, as a connection that works shows by its data.
std::vector<TraceRecord> StraceTracker::TakeConnectCall(const SyscallLine& call) {
  auto pending = std::find_if(connecting_.begin(), connecting_.end(),
                              [&](const Connecting& c) { return c.fd == call.fd; });
  if (call.name == "connect") {
    // A new connect on the same descriptor replaces what was waiting there.
    if (pending != connecting_.end()) connecting_.erase(pending);
    if (call.result == 0 || (call.args.find("AF_INET,") == std::string::npos &&
                             call.args.find("AF_INET6,") == std::string::npos)) {
      return {};
    }
    std::string address = ConnectAddress(call);
    if (StillConnecting(call.error)) {
      connecting_.push_back({call.fd, std::move(address)});
      return {};
    }
    return Failed(call.micros, address, call.error.empty() ? "failed" : call.error);
  }
  if (pending == connecting_.end()) return {};
  // A copy, because the erase below destroys the entry it comes from.
  const std::string address = pending->address;
  if (call.name == "getsockopt") {
    if (call.args.find("SO_ERROR") == std::string::npos || call.result != 0) return {};
    std::string error = SocketError(call);
    connecting_.erase(pending);
    if (error.empty()) return {};  // connected
    return Failed(call.micros, address, error);
  }
  // close: still connecting, so it never connected.
  connecting_.erase(pending);
  return Failed(call.micros, address, "closed");
}

// Sorts one call by its descriptor: connection attempts, the serial line, the console, TCP data
// and closes, and last the deletion of a trigger file. A call that fits none gives no record.
std::vector<TraceRecord> StraceTracker::Take(const SyscallLine& call) {
  std::vector<TraceRecord> out;
  if (IsTcpSocket(call.fdPath) && (call.name == "connect" || call.name == "getsockopt" ||
                                   (call.name == "close" && !IsTcpConnection(call.fdPath)))) {
    return TakeConnectCall(call);
  }
  const bool reads = call.name == "read" || call.name == "recvfrom" || call.name == "recv";
  const bool writes =
      call.name == "write" || call.name == "writev" || call.name == "sendto" || call.name == "send";
  // The result says how many bytes really moved: a write of 20 bytes with result 5 counts as its
  // first 5. An error leaves nothing.
  std::string data =
      call.data.substr(0, call.result > 0 ? static_cast<std::size_t>(call.result) : std::size_t{0});
  if (call.fd == serialFd_ && call.fd >= 0 && (reads || writes) && !data.empty()) {
    if (writes) {
      // A pause longer than kWriteGapMicros ends the record, so that the next write gets a time of
      // its own.
      if (!pendingOut_.empty() && call.micros - pendingOut_.back().micros > kWriteGapMicros) {
        out = FlushLineOut();
      }
      if (pendingOut_.empty()) pendingOut_.push_back({call.micros, Flow::kLineOut, 0, {}});
      TraceRecord& r = pendingOut_.back();
      r.bytes += data;
      constexpr std::size_t kWireFrame = sizeof rjlink::kPreamble + 16;
      const std::string_view preamble(reinterpret_cast<const char*>(rjlink::kPreamble),
                                      sizeof rjlink::kPreamble);
      // A preamble with sixteen bytes behind it is a whole frame and goes out at once. Anything
      // else waits for more bytes, a pause or another record.
      if (r.bytes.size() >= kWireFrame && r.bytes.compare(0, preamble.size(), preamble) == 0) {
        for (TraceRecord& done : FlushLineOut()) out.push_back(std::move(done));
      }
      return out;
    }
    // Pending writes go out before the read, so the recording keeps the order of question and
    // answer.
    out = FlushLineOut();
    out.push_back({call.micros, Flow::kLineIn, 0, data});
    return out;
  }
  if (writes && (call.fd == STDOUT_FILENO || call.fd == STDERR_FILENO) && !data.empty()) {
    out = FlushLineOut();
    out.push_back(
        {call.micros, call.fd == STDOUT_FILENO ? Flow::kLog : Flow::kReport, 0, std::move(data)});
    return out;
  }
  if (IsTcpConnection(call.fdPath)) {
    // Connections are told apart by their address text, not by the descriptor, whose number may be
    // used again.
    auto known = std::find_if(connections_.begin(), connections_.end(),
                              [&](const Connection& c) { return c.fdPath == call.fdPath; });
    if (call.name == "close") {
      if (known == connections_.end()) return out;
      out = FlushLineOut();
      // The held line must come before the close record, and the erase comes last because `known`
      // is still needed for both.
      for (TraceRecord& r : ReleaseHeld(*known)) out.push_back(std::move(r));
      out.push_back({call.micros, Flow::kHttpClose, known->number, {}});
      connections_.erase(known);
      return out;
    }
    if ((!reads && !writes) || data.empty()) return out;
    // Data on the descriptor proves that its connect succeeded, so a later close is no failure.
    std::erase_if(connecting_, [&](const Connecting& c) { return c.fd == call.fd; });
    if (known == connections_.end()) {
      Connection c;
      c.fdPath = call.fdPath;
      c.number = ++lastConnection_;
      // The service sends only GET: anything else begins in the middle.
      constexpr std::string_view kRequestStart = "GET ";
      // A first piece as short as "GE" still counts as a beginning. When the first data seen is a
      // read, the flag stays false.
      c.joinedMidRequest =
          writes && !data.starts_with(kRequestStart) && !kRequestStart.starts_with(data);
      connections_.push_back(std::move(c));
      // push_back may have moved the elements, so the iterator is taken anew.
      known = connections_.end() - 1;
    }
    out = FlushLineOut();
    if (writes) {
      std::string recordable = RecordableRequest(*known, data, call.micros);
      // Empty when the whole piece is held back or left out; an http-out record without bytes
      // could not be read back.
      if (!recordable.empty())
        out.push_back({call.micros, Flow::kHttpOut, known->number, std::move(recordable)});
    } else {
      out.push_back({call.micros, Flow::kHttpIn, known->number, std::move(data)});
    }
    return out;
  }
  // Only a deletion that succeeded counts; a failed one means that the file was still there or did
  // not exist.
  if ((call.name == "unlink" || call.name == "unlinkat") && call.result == 0 &&
      !TriggerFileOf(call.data).empty()) {
    out = FlushLineOut();
    out.push_back({call.micros, Flow::kTrigger, 0, TriggerFileOf(call.data)});
  }
  return out;
}

}  // namespace rjsim
