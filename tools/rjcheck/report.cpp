/*
 * Writes finished verdicts out in two forms, JSON for programs and indented text for people.
 * VerdictsJson and FormatVerdict each walk a Verdict and take the overall result from OutcomeOf,
 * so both report the same outcome; the helpers before them word failures, refusals and event
 * times. Both branch on the same flags: a reply that was ignored or refused, or that ended the
 * service, gets no table sum. The verdicts are only read here, never changed.
 */
#include "report.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "frame_decode.h"
#include "reply_time.h"
#include "server/reply_handlers.h"
#include "table_summary.h"
#include "text.h"

namespace rjcheck {

using rjlink::FrameBuffer;

namespace {

constexpr long kHttpOk = 200;

// "no reply", "HTTP status 404, an empty reply", ...: what failed.
std::string FailureName(const Verdict& v) {
  // Without a url the replied flag and the status are not consulted; only the byte count can name
  // a failure then.
  if (!v.url.empty() && !v.replied) return "no reply";
  std::string name;
  // Both parts can apply: an empty 500 gives "HTTP status 500, an empty reply", an empty 200 just
  // "an empty reply".
  if (!v.url.empty() && v.httpStatus != kHttpOk)
    name = "HTTP status " + std::to_string(v.httpStatus);
  if (v.bytes == 0) name += std::string(name.empty() ? "" : ", ") + "an empty reply";
  return name;
}

// "70000 employee lines" (or permission lines): the kind past the bound,
// employees judged first as the service does.
std::string RefusedCount(const Verdict& v) {
  // Expects one of the two counts to be past the bound; otherwise the permission count is named
  // although it is not too large. When both are past it, the employees are named.
  return v.employeeLines > rjlink::kMaxRecordsOfAKind
             ? std::to_string(v.employeeLines) + " employee lines"
             : std::to_string(v.permissionLines) + " permission lines";
}

// A short reply costs a table request its tables and an event its acknowledgment, but a change
// request possibly nothing. For changes a failed request is therefore told apart before
// lostTabsync is looked at, so that an error page is not called harmless.
std::string IgnoredMeaning(const Verdict& v) {
  // What failed comes first: an error is never just a short reply.
  std::string failed = RequestFailed(v) ? FailureName(v) + ", " : std::string();
  switch (v.kind) {
    case ReplyKind::kTables:
      return failed +
             "30 bytes or fewer: the terminal gets TablesBegin only, no tables and no TablesEnd";
    case ReplyKind::kEvent:
      return failed +
             "30 bytes or fewer: no EventAck, the terminal keeps the event and sends it again";
    case ReplyKind::kChange:
      if (RequestFailed(v)) {
        return FailureName(v) +
               ": rjlink reads it as no change, so a change the server holds for this terminal "
               "does not reach it while the requests fail; not harmless";
      }
      return v.lostTabsync
                 ? "30 bytes or fewer, so the \"tabsync\" in it is never read: the change is "
                   "lost. Send \"tabsync\" in a reply longer than 30 bytes"
                 : "30 bytes or fewer: read as no change, which is what it says (harmless); the "
                   "one right \"no change\" is a line longer than 30 bytes, e.g. \"tables "
                   "unchanged since the last poll\"";
  }
  return {};
}

using Json = nlohmann::ordered_json;

Json WarningsJson(const std::vector<Warning>& warnings) {
  Json list = Json::array();
  for (const Warning& w : warnings) {
    // The message may quote reply bytes, and nlohmann's dump throws by default on a string that is
    // not valid UTF-8, so it is converted first.
    list.push_back({{"line", w.line}, {"code", w.code}, {"message", rjtools::AsUtf8(w.message)}});
  }
  return list;
}

// The frame's bytes count from 1: the time of day stands in 7 to 9, then day, month and year in 10
// to 12. The year is one byte, an offset from kEventYearBase.
std::string EventTime(const FrameBuffer& e) {
  char text[64];
  std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", e[12] + kEventYearBase, e[11],
                e[10], e[7], e[8], e[9]);
  return text;
}

}  // namespace

std::string VerdictsJson(const std::vector<Verdict>& verdicts,
                         const std::vector<Warning>& general) {
  // A warning about the whole run makes `ok` false even when each reply is clean.
  bool ok = general.empty();
  for (const Verdict& v : verdicts) ok &= Clean(v);
  Json replies = Json::array();
  for (const Verdict& v : verdicts) {
    Json r;
    // ordered_json keeps the keys in the order they are first set, and the tests compare that
    // order, so moving one of these assignments changes the output.
    r["kind"] = ReplyKindName(v.kind);
    if (!v.url.empty()) {
      r["url"] = rjtools::AsUtf8(v.url);
      r["request"] = rjtools::AsUtf8(v.request);
      // null says that no reply came; 0 says that one came without an HTTP status line.
      r["status"] = v.replied ? Json(v.httpStatus) : Json(nullptr);
      if (!v.unreachable.empty()) r["unreachable"] = rjtools::AsUtf8(v.unreachable);
    }
    if (!v.location.empty()) r["location"] = rjtools::AsUtf8(v.location);
    r["elapsed_ms"] = v.elapsedMs ? Json(*v.elapsedMs) : Json(nullptr);
    r["bytes"] = v.bytes;
    if (v.ignored) r["body"] = rjtools::AsUtf8(v.shortBody);
    if (v.tablesRefused) {
      r["refused"] = {{"employees", v.employeeLines},
                      {"permissions", v.permissionLines},
                      {"most", rjlink::kMaxRecordsOfAKind}};
    }
    // A sum describes tables that went out whole, from TablesBegin to TablesEnd, so each way of
    // breaking off is ruled out first.
    if (v.kind == ReplyKind::kTables && !v.ignored && !v.endsService && !v.tablesRefused) {
      TableSummary sum = SumUpTables(v);
      r["sum"] = {{"employees", sum.employees},
                  {"permissions", sum.permissions},
                  {"frames", sum.frames},
                  {"line_bytes", sum.bytes},
                  {"line_seconds", sum.lineSeconds}};
    }
    r["ignored"] = v.ignored;
    r["verdict"] = OutcomeName(OutcomeOf(v));
    r["ends_service"] = v.endsService ? Json(rjtools::AsUtf8(*v.endsService)) : Json(nullptr);
    if (v.endsService) {
      r["ends_at"] = {{"line", v.endsAt.line},
                      {"field", v.endsAt.field},
                      {"field_name", v.endsAt.fieldName},
                      {"text", rjtools::AsUtf8(v.endsAt.text)},
                      {"cause", v.endsAt.cause},
                      {"hint", rjtools::AsUtf8(v.endsAt.hint)}};
    } else {
      r["ends_at"] = nullptr;
    }
    Json frames = Json::array();
    for (const SentFrame& sent : v.frames) frames.push_back(FrameHex(sent.frame));
    r["frames"] = frames;
    r["warnings"] = WarningsJson(v.warnings);
    if (v.kind == ReplyKind::kChange) r["tabsync"] = v.tabsync;
    if (v.kind == ReplyKind::kEvent) {
      const FrameBuffer& e = v.event;
      r["event"] = {{"index", e.Word(2)}, {"code", e[4]},         {"type", e[5]},
                    {"place", e[6]},      {"time", EventTime(e)}, {"want_text", v.wantText}};
      r["text_not_judged"] = v.unjudgedTextLine > 0 ? Json(v.unjudgedTextLine) : Json(nullptr);
    }
    replies.push_back(std::move(r));
  }
  Json root;
  root["ok"] = ok;
  root["warnings"] = WarningsJson(general);
  root["replies"] = std::move(replies);
  return root.dump(2) + "\n";
}

std::string FormatVerdict(const Verdict& v) {
  std::string out = std::string(ReplyKindName(v.kind)) + " reply";
  if (!v.url.empty()) {
    out += " to " + rjtools::PrintableText(v.url) + ": ";
    if (!v.replied) {
      out += "no reply, ";
    } else if (v.httpStatus == 0) {
      out += "no HTTP status line, ";
    } else {
      out += "HTTP status " + std::to_string(v.httpStatus) + ", ";
    }
  } else {
    out += ": ";
  }
  out += std::to_string(v.bytes) + " bytes";
  if (v.elapsedMs) out += ", " + FormatDuration(*v.elapsedMs);
  out += "\n";
  if (v.ignored) out += "  body: \"" + rjtools::PrintableText(v.shortBody) + "\"\n";
  // DescribeIncoming is given the event being answered for an event reply only; for the other
  // kinds it gets an empty optional.
  std::optional<FrameBuffer> lastEvent;
  if (v.kind == ReplyKind::kEvent) lastEvent = v.event;
  if (v.frames.empty()) {
    out += "  no frames to the terminal\n";
  } else {
    out += "  frames to the terminal:\n";
    for (const SentFrame& sent : v.frames) {
      std::string where = sent.line > 0 ? "line " + std::to_string(sent.line) : "";
      char prefix[24];
      std::snprintf(prefix, sizeof prefix, "    %-10s ", where.c_str());
      out += prefix + rjtools::DescribeIncoming(sent.frame, lastEvent) + "\n";
    }
  }
  if (v.kind == ReplyKind::kTables && !v.ignored && !v.endsService && !v.tablesRefused) {
    out += "  sum: " + FormatTableSummary(SumUpTables(v)) + "\n";
  }
  if (v.unjudgedTextLine > 0) {
    out += "  display text on line " + std::to_string(v.unjudgedTextLine) +
           " not judged: the test event asked for no text, so the EventAck carries none; a "
           "terminal that asks for one shows it: judge it with --want-text\n";
  }
  Outcome outcome = OutcomeOf(v);
  // Two frames alone do not prove empty tables: a reply that ends the service at its second line
  // may also have sent two, TablesBegin and one record. A refused reply sends TablesBegin only, so
  // it needs no test here.
  if (v.kind == ReplyKind::kTables && !v.ignored && !v.endsService && v.frames.size() == 2) {
    out += "  empty tables: TablesBegin and TablesEnd with no record between\n";
  }
  if (v.kind == ReplyKind::kChange) {
    out += v.tabsync ? "  change signal: yes (\"tabsync\")\n" : "  change signal: no\n";
  }
  for (const Warning& w : v.warnings) {
    out += "  warning" + (w.line > 0 ? ", line " + std::to_string(w.line) : "") + ": " + w.message +
           "\n";
  }
  if (v.endsService) {
    const EndsAt& at = v.endsAt;
    out += "  ENDS THE SERVICE";
    if (at.line > 0) out += " at line " + std::to_string(at.line);
    if (at.field > 0) out += ", field " + std::to_string(at.field) + " (" + at.fieldName + ")";
    out += "; nothing after it counts.\n";
    if (at.line > 0) out += "    line " + std::to_string(at.line) + ": \"" + at.text + "\"\n";
    if (!at.hint.empty()) out += "    likely cause: " + at.hint + "\n";
    out += "  The service prints:\n";
    std::string report = *v.endsService;
    std::size_t from = 0;
    // Prints the service's own report line by line, escaped and indented. A final newline adds no
    // empty line: for "a\n" the first turn sets `from` to 2, the size, and the loop ends. Without
    // a newline, `end` falls back to the size.
    while (from < report.size()) {
      std::size_t end = report.find('\n', from);
      if (end == std::string::npos) end = report.size();
      out += "    " + rjtools::Printable(std::string_view(report).substr(from, end - from)) + "\n";
      from = end + 1;
    }
  } else if (v.ignored) {
    out += "  IGNORED: " + IgnoredMeaning(v) + "\n";
  } else if (v.tablesRefused) {
    out += "  REFUSED: " + std::to_string(v.employeeLines) + " employee line(s), " +
           std::to_string(v.permissionLines) +
           " permission line(s); the terminal addresses at "
           "most " +
           std::to_string(rjlink::kMaxRecordsOfAKind) +
           " records of a kind (more would overwrite earlier ones): rjlink sends TablesBegin "
           "only, no record and no TablesEnd, and logs why\n";
  }
  std::string verdict;
  // There is no default, so an Outcome added without a case here would print an empty verdict.
  switch (outcome) {
    case Outcome::kEndsService:
      verdict = "ends the service";
      break;
    case Outcome::kTablesRefused:
      verdict = "TABLES REFUSED: " + RefusedCount(v) + ", at most " +
                std::to_string(rjlink::kMaxRecordsOfAKind) + " of a kind";
      break;
    case Outcome::kIgnored:
      verdict = "ignored";
      break;
    case Outcome::kChangeLost:
      verdict = "CHANGE LOST: no change signal, the terminal keeps its old tables";
      break;
    case Outcome::kNotAcknowledged:
      verdict = "NOT ACKNOWLEDGED: no EventAck, the terminal sends the event again";
      break;
    case Outcome::kWarnings:
      verdict = "handled, with warnings";
      break;
    case Outcome::kClean:
      verdict = "handled, nothing lost";
      if (v.kind == ReplyKind::kTables && v.frames.size() == 2) verdict += " (empty tables)";
      break;
  }
  out += "  verdict: " + verdict + "\n";
  return out;
}

std::string MaskReportAddress(const std::string& report) {
  std::string masked = report;
  std::size_t lineEnd = masked.find('\n');
  // Searches backwards from the end of the first line, so an " at " in a later line, where reply
  // text may be quoted, is left alone. 4 is the length of " at " and 8 that of the address; a
  // report without room for them comes back unchanged.
  std::size_t at = masked.rfind(" at ", lineEnd);
  if (at != std::string::npos && at + 4 + 8 <= masked.size()) masked.replace(at + 4, 8, "XXXXXXXX");
  return masked;
}

}  // namespace rjcheck
