// rjcheck's judging of a saved reply (JudgeReplyFile, as --reply runs it) over
// arbitrary bodies. The first input byte picks the kind (its value mod 3:
// tables, event, change) and, for an event, the want-text flag (bit 2); the
// rest is the body. Checked:
// - the verdict agrees with the service's own handler run directly on the
//   same body: the same frames, the same end of the service, the same change
//   signal;
// - ignored exactly when the body has 30 bytes or fewer;
// - every warning, frame and end-of-service line number lies within 0..the
//   number of lines of the body;
// - tables: TablesBegin first, and TablesEnd last exactly when the reply is
//   neither ignored nor ends the service; each record frame names its line;
// - the outcome follows from the verdict (ends, ignored, a lost change only
//   without the change signal, no acknowledgment only without an EventAck),
//   every warning and cause is one of the documented codes, a display text is
//   judged only when the terminal asked for one, and where the service ends
//   names a field with its meaning and an escaped, shortened line;
// - VerdictsJson is one strict JSON value that gives back the verdict.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "common/errors.h"
#include "frame_decode.h"
#include "fuzz_support.h"
#include "json_reader.h"
#include "report.h"
#include "server/reply_handlers.h"

using namespace rjlink;
using rjlink::fuzz::Check;

namespace {

constexpr std::size_t kIgnoredUpTo = 30;  // a reply of this many bytes or fewer is ignored
constexpr int kKinds = 3;
constexpr std::uint8_t kWantTextBit = 4;
constexpr int kFields = 5;
// An escaped line: at most 60 bytes, each at most four characters, and "...".
constexpr std::size_t kLongestQuote = 60 * 4 + 3;

// The codes docs/rjcheck.1 lists.
const std::vector<std::string> kWarningCodes = {"index-16-bits",
                                                "byte-range",
                                                "chip-not-hex",
                                                "chip-length",
                                                "digits-long",
                                                "digits-not-plain",
                                                "minutes-16-bits",
                                                "minutes-capped",
                                                "minutes-sign",
                                                "minutes-not-plain",
                                                "permission-minutes",
                                                "line-cut",
                                                "field5-cut",
                                                "permission-skipped",
                                                "separator-repeated",
                                                "text-long",
                                                "text-utf8",
                                                "text-unshown",
                                                "no-ok",
                                                "ok-misplaced",
                                                "tabsync-misplaced"};
const std::vector<std::string> kCauses = {"bom",           "php-message",     "html",
                                          "blank-line",    "short-separator", "line-cut",
                                          "missing-field", "extra-bar",       "empty-field",
                                          "leading-blank", "trailing-blank",  "not-a-number",
                                          "outside-php",   "columns-swapped"};

bool Listed(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

rjcheck::ReplyKind KindOf(std::uint8_t selector) {
  switch (selector % kKinds) {
    case 0:
      return rjcheck::ReplyKind::kTables;
    case 1:
      return rjcheck::ReplyKind::kEvent;
    default:
      return rjcheck::ReplyKind::kChange;
  }
}

// What the handler does when it runs on its own, as the service runs it.
struct Direct {
  std::vector<FrameBuffer> frames;
  std::optional<std::string> report;
  bool tabsync = false;
};

Direct RunDirect(rjcheck::ReplyKind kind, bool wantText, std::string_view body) {
  fuzz::ReplyBench bench(body);
  Direct out;
  try {
    switch (kind) {
      case rjcheck::ReplyKind::kTables:
        bench.service.frame = rjtools::TableRequestFrame();
        HandleTablesReply(bench.service);
        break;
      case rjcheck::ReplyKind::kEvent:
        bench.service.frame = rjcheck::TestEventFrame(wantText);
        bench.service.state.wantText = wantText ? 1 : 0;
        HandleEventReply(bench.service);
        break;
      case rjcheck::ReplyKind::kChange:
        HandleChangeReply(bench.service);
        out.tabsync = bench.service.state.changeNotice == 1;
        break;
    }
  } catch (const ServiceError& e) {
    out.report = FormatReport(e, rjcheck::kServiceModule);
  }
  out.frames = bench.port->Frames();
  return out;
}

// The text a JSON reader gets back from rjcheck's JSON string of `bytes`:
// well-formed UTF-8 kept, every other byte b read as the character U+00b.
// Written from the UTF-8 rule: the shortest form only, no surrogates, nothing
// past U+10FFFF.
std::string ReadBack(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = lead < 0x80       ? 1
                         : lead >> 5 == 6  ? 2
                         : lead >> 4 == 14 ? 3
                         : lead >> 3 == 30 ? 4
                                           : 0;
    std::uint32_t code = length == 1   ? lead
                         : length == 2 ? lead & 0x1F
                         : length == 3 ? lead & 0x0F
                                       : lead & 0x07;
    bool ok = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; ok && k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      ok = next >> 6 == 2;
      code = code << 6 | (next & 0x3F);
    }
    constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && code >= kShortest[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
    if (ok) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.push_back(static_cast<char>(0xC0 | lead >> 6));
      out.push_back(static_cast<char>(0x80 | (lead & 0x3F)));
      ++i;
    }
  }
  return out;
}

void CheckJson(const rjcheck::Verdict& v) {
  const std::string json = rjcheck::VerdictsJson({v});
  rjlink::testing::JsonValue root;
  std::string error;
  Check(rjlink::testing::ParseJson(json, &root, &error), "VerdictsJson is not valid JSON");
  using Type = rjlink::testing::JsonValue::Type;
  Check(root.type == Type::kObject, "VerdictsJson is not an object");
  Check(root["ok"].type == Type::kBool && root["ok"].boolean == rjcheck::Clean(v),
        "JSON ok differs from the verdict");
  const auto& replies = root["replies"];
  Check(replies.type == Type::kArray && replies.array.size() == 1, "JSON replies is not one reply");
  const auto& r = replies[0];
  Check(r["kind"].type == Type::kString && r["kind"].string == rjcheck::ReplyKindName(v.kind),
        "JSON kind differs");
  Check(r["bytes"].type == Type::kNumber && r["bytes"].number == static_cast<double>(v.bytes),
        "JSON bytes differ");
  Check(r["ignored"].type == Type::kBool && r["ignored"].boolean == v.ignored,
        "JSON ignored differs");
  if (v.endsService)
    Check(r["ends_service"].type == Type::kString &&
              r["ends_service"].string == ReadBack(*v.endsService),
          "JSON ends_service differs from the report");
  else
    Check(r.Find("ends_service") && r["ends_service"].type == Type::kNull,
          "JSON ends_service is not null");
  const auto& frames = r["frames"];
  Check(frames.type == Type::kArray && frames.array.size() == v.frames.size(),
        "JSON frames differ in number");
  for (std::size_t k = 0; k < v.frames.size(); ++k)
    Check(frames[k].string == rjcheck::FrameHex(v.frames[k].frame), "JSON frame differs");
  const auto& warnings = r["warnings"];
  Check(warnings.type == Type::kArray && warnings.array.size() == v.warnings.size(),
        "JSON warnings differ in number");
  for (std::size_t k = 0; k < v.warnings.size(); ++k) {
    Check(warnings[k]["line"].number == v.warnings[k].line, "JSON warning line differs");
    Check(warnings[k]["code"].string == v.warnings[k].code, "JSON warning code differs");
    Check(warnings[k]["message"].type == Type::kString &&
              warnings[k]["message"].string == ReadBack(v.warnings[k].message),
          "JSON warning message differs");
  }
  if (v.kind == rjcheck::ReplyKind::kChange)
    Check(r["tabsync"].type == Type::kBool && r["tabsync"].boolean == v.tabsync,
          "JSON tabsync differs");
  else
    Check(r.Find("tabsync") == nullptr, "JSON tabsync on a reply that is not a change");
  Check(r["verdict"].type == Type::kString &&
            r["verdict"].string == rjcheck::OutcomeName(rjcheck::OutcomeOf(v)),
        "JSON verdict differs");
  const auto* at = r.Find("ends_at");
  Check(at != nullptr, "JSON has no ends_at");
  if (v.endsService) {
    Check(at->type == Type::kObject && (*at)["line"].number == v.endsAt.line &&
              (*at)["field"].number == v.endsAt.field &&
              (*at)["field_name"].string == v.endsAt.fieldName &&
              (*at)["text"].string == v.endsAt.text && (*at)["cause"].string == v.endsAt.cause &&
              (*at)["hint"].string == ReadBack(v.endsAt.hint),
          "JSON ends_at differs");
  } else {
    Check(at->type == Type::kNull, "JSON ends_at is not null");
  }
  if (v.kind == rjcheck::ReplyKind::kEvent)
    Check(r["event"]["index"].number == v.event.Word(2) &&
              r["event"]["want_text"].boolean == v.wantText,
          "JSON event differs");
}

// What the outcome, the codes and the place of an end must be, whatever the body.
void CheckJudgement(const rjcheck::Verdict& v, std::size_t lines) {
  using rjcheck::Outcome;
  const Outcome outcome = rjcheck::OutcomeOf(v);
  Check((outcome == Outcome::kEndsService) == v.endsService.has_value(),
        "ends-service without an end, or an end without it");
  if (v.ignored && !v.endsService)
    Check(outcome == Outcome::kIgnored || outcome == Outcome::kChangeLost,
          "an ignored reply judged as read");
  if (outcome == Outcome::kChangeLost)
    Check(v.kind == rjcheck::ReplyKind::kChange && !v.tabsync, "a change lost that was signalled");
  if (v.kind == rjcheck::ReplyKind::kChange && v.tabsync)
    Check(v.warnings.empty(), "a near miss warned beside the change signal");
  if (outcome == Outcome::kNotAcknowledged)
    Check(v.kind == rjcheck::ReplyKind::kEvent && v.frames.empty(),
          "not acknowledged, but an EventAck goes out");
  if (v.kind == rjcheck::ReplyKind::kEvent && !v.ignored && v.frames.empty())
    Check(outcome == Outcome::kNotAcknowledged, "no EventAck, yet not 'not acknowledged'");
  Check(rjcheck::Clean(v) == (outcome == Outcome::kClean), "Clean differs from the outcome");
  Check((outcome == Outcome::kWarnings) ==
            (!v.warnings.empty() && !v.endsService && !v.ignored &&
             outcome != Outcome::kChangeLost && outcome != Outcome::kNotAcknowledged),
        "warnings without the verdict 'warnings'");
  for (const rjcheck::Warning& w : v.warnings) {
    Check(Listed(kWarningCodes, w.code), "a warning code that is not documented");
    if (!v.wantText) Check(!w.code.starts_with("text-"), "a display text judged unasked");
  }
  if (v.endsService && v.endsAt.line > 0) {
    Check(static_cast<std::size_t>(v.endsAt.line) <= lines, "the end names a line past the body");
    Check(v.endsAt.field >= 0 && v.endsAt.field <= kFields, "the end names no field 0-5");
    Check((v.endsAt.field > 0) == !v.endsAt.fieldName.empty(), "a field without its meaning");
    Check(v.endsAt.field == 0 || Listed(kCauses, v.endsAt.cause),
          "a field that ends the service without a documented cause");
    Check(v.endsAt.text.size() <= kLongestQuote, "the quoted line is not shortened");
    for (char c : v.endsAt.text)
      Check(c >= 0x20 && c < 0x7F, "the quoted line holds a byte that is not escaped");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const rjcheck::ReplyKind kind = KindOf(data[0]);
  const bool wantText = kind == rjcheck::ReplyKind::kEvent && (data[0] & kWantTextBit) != 0;
  const std::string_view body = fuzz::Bytes(data + 1, size - 1);

  // The service's handler alone first: it leaves "get.txt" as the judge needs it.
  const Direct direct = RunDirect(kind, wantText, body);
  fuzz::QuietEnv env;
  const rjcheck::Verdict v = rjcheck::JudgeReplyFile(kind, wantText, env);

  Check(v.kind == kind && v.wantText == wantText, "the verdict names another kind");
  Check(v.bytes == body.size(), "the verdict's byte count is not the body's");
  Check(v.ignored == (body.size() <= kIgnoredUpTo), "ignored is not '30 bytes or fewer'");

  // Agreement with the handler run directly.
  Check(v.frames.size() == direct.frames.size(), "rjcheck's frames differ in number");
  for (std::size_t k = 0; k < v.frames.size(); ++k)
    Check(v.frames[k].frame.bytes == direct.frames[k].bytes, "rjcheck's frame differs");
  Check(v.endsService.has_value() == direct.report.has_value(),
        "rjcheck and the service disagree on ending the service");
  if (v.endsService)
    Check(rjcheck::MaskReportAddress(*v.endsService) == rjcheck::MaskReportAddress(*direct.report),
          "rjcheck's report differs from the service's");
  Check(v.tabsync == direct.tabsync, "rjcheck's change signal differs");
  if (kind != rjcheck::ReplyKind::kTables)
    Check(!v.endsService, "an event or change reply ended the service");

  // Line numbers point into the body.
  const std::size_t lines = fuzz::ReferenceLines(body).size();
  auto inBody = [&](int line) { return line >= 0 && static_cast<std::size_t>(line) <= lines; };
  for (const rjcheck::Warning& w : v.warnings)
    Check(inBody(w.line), "a warning names a line outside the body");
  for (const rjcheck::SentFrame& f : v.frames)
    Check(inBody(f.line), "a frame names a line outside the body");
  Check(inBody(v.endsAt.line), "the end of the service names a line outside the body");
  if (v.ignored) Check(v.warnings.empty(), "warnings on an ignored reply");

  if (kind == rjcheck::ReplyKind::kTables) {
    Check(!v.frames.empty() && v.frames.front().frame[1] == kTablesBegin, "no TablesBegin first");
    Check(v.frames.front().line == 0, "TablesBegin names a line");
    const bool whole = !v.ignored && !v.endsService;
    Check((v.frames.size() > 1 && v.frames.back().frame[1] == kTablesEnd) == whole,
          "TablesEnd last unlike a whole reply");
    if (v.ignored) Check(v.frames.size() == 1, "frames after TablesBegin on an ignored reply");
    if (whole) Check(v.frames.back().line == 0, "TablesEnd names a line");
    const std::size_t records = v.frames.size() - 1 - (whole ? 1 : 0);
    int previous = 0;
    for (std::size_t k = 1; k <= records && !v.ignored; ++k) {
      const int line = v.frames[k].line;
      Check(line > previous, "record frames do not name rising lines");
      previous = line;
    }
    if (v.endsService && v.endsAt.line > 0)
      Check(v.endsAt.line > previous, "the failing line is not after the records sent");
  }

  CheckJudgement(v, lines);
  CheckJson(v);
  const std::string report = rjcheck::FormatVerdict(v);
  Check(report.find("  verdict: ") != std::string::npos, "the report has no verdict line");
  return 0;
}
