// rjcheck: judges the web application's replies as the service would handle
// them, before the service meets them. See docs/rjcheck.1.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "case_dir.h"
#include "check.h"
#include "common/errors.h"
#include "common/parse_integer.h"
#include "credentials.h"
#include "exit_status.h"
#include "instance/settings.h"
#include "reply_time.h"
#include "report.h"
#include "request.h"
#include "serial_line.h"
#include "server/http_client.h"
#include "server/posix_env.h"
#include "server/reply_files.h"
#include "server/requests.h"
#include "settings_check.h"
#include "terminal/port_lock.h"
#include "terminal/terminal_port.h"
#include "text.h"

namespace {

using rjcheck::ReplyKind;
using rjcheck::Verdict;

using rjcheck::kExitClean;
using rjcheck::kExitUnreachable;
using rjcheck::kExitUsage;

constexpr std::int32_t kMaxIndex = 0xFFFF;  // indexza: two frame bytes
constexpr std::int32_t kMaxByte = 0xFF;     // kod, typpr, misto: one byte each
constexpr std::int32_t kMaxFirma = 0xFFFF;  // the company number: 16 bits
constexpr char kLocalhost[] = "localhost";  // an httphost the service does not send
constexpr long long kMsPerSecond = 1000;
constexpr std::int32_t kMaxSlowSeconds = 3600;  // --slow: up to an hour

constexpr char kUsage[] =
    "usage: rjcheck [--json] [--event [EVENT]] [--save-case DIR]\n"
    "         in a service's working directory (reads terminal.cfg)\n"
    "       rjcheck --url URL [--credentials-file FILE] [--httphost NAME] [--firma N]\n"
    "               [--json] [--event [EVENT]] [--save-case DIR]\n"
    "       rjcheck --reply FILE --as tables|event|change [EVENT] [--json] [--save-case DIR]\n"
    "       rjcheck --version\n"
    "\n"
    "Judges the web application's replies with the service's own request code,\n"
    "HTTP client and reply handlers: the frames the terminal would get, the line\n"
    "that would end the service and why, replies the service ignores, a lost\n"
    "acknowledgment or change signal, and what the terminal gets other than the\n"
    "reply says.\n"
    "\n"
    "  --event      also posts one test event (prikaz=2); the server STORES it\n"
    "  EVENT        the test event's values (default: index 1, code 1, type 1,\n"
    "               place 1, time 2026-12-17 08:15:30, no text):\n"
    "               --index N (0-65535)  --code N  --type N  --place N (0-255)\n"
    "               --time 'YYYY-MM-DD HH:MM:SS'  --want-text\n"
    "  --credentials-file FILE  the user information for --url, \"user:password\"\n"
    "               on the file's first line (or set RJCHECK_CREDENTIALS): a password\n"
    "               in --url shows to every user of the machine until rjcheck hides it\n"
    "  --slow SECONDS  a reply slower than this is a warning (default 5)\n"
    "  --json       one JSON object on standard output instead of the report\n"
    "  --save-case DIR  write the reply as a new case directory (reply, case,\n"
    "               frames, outcome, judgement); live, one DIR/<kind> per reply\n"
    "\n"
    "Exit status: 0 every reply handled with nothing lost; 1 a reply would end\n"
    "the service, be ignored, lose an acknowledgment or a change, or differ from\n"
    "what the terminal gets, a request failed or was slow, or rjlink could not\n"
    "open the serial line; 2 usage or settings error; 3 the server cannot be\n"
    "reached.\n";

struct Options {
  bool json = false;
  bool event = false;
  bool wantText = false;
  rjcheck::TestEvent values;
  bool haveValues = false;  // any of --index, --code, --type, --place, --time
  std::string saveCase;
  std::string replyFile;
  std::optional<ReplyKind> as;
  std::string url;
  bool haveUrl = false;
  bool urlPasswordScrubbed = false;  // the password of --url was on the command line
  std::string credentialsFile;
  std::string httpHost;
  std::string firma;
  bool haveFirma = false;
  long long slowMs = rjcheck::kDefaultSlowMs;
};

// One line that names the fault; the usage is for --help.
[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "rjcheck: %s; see rjcheck --help\n", message.c_str());
  std::exit(kExitUsage);
}

// A value that rjcheck puts into a request target: a blank or a control byte
// (0x00-0x20) or DEL would go out as it is, ending the request line or adding
// a header, so it is refused, named by its option and its byte, never by the
// value (which may hold a password). `blankAllowed` for --time, whose blank
// separates date and time and never goes out (the request carries "%20").
void CheckRequestValue(const std::string& option, const std::string& text,
                       bool blankAllowed = false) {
  constexpr unsigned char kBlank = 0x20;
  constexpr unsigned char kDelete = 0x7F;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < kBlank || byte == kDelete) || (byte == kBlank && !blankAllowed)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", byte);
      UsageError(option + " holds the byte " + hex + " (at byte " + std::to_string(i + 1) +
                 "), which would go into the request as it is: no blank, control byte or DEL "
                 "in a request");
    }
  }
}

// A whole-number option value from 0 to `max`.
std::int32_t NumberOption(const std::string& option, const std::string& text, std::int32_t max) {
  CheckRequestValue(option, text);
  bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
  std::optional<std::int32_t> value = digits ? rjlink::TryParseInteger(text) : std::nullopt;
  if (!value || *value > max) {
    UsageError(option + " takes a number 0-" + std::to_string(max) + ", not \"" + text + "\"");
  }
  return *value;
}

// The user information of --url from --credentials-file or the environment,
// put into the URL; a password given in --url itself is warned of.
void AddCredentials(Options& o) {
  const char* variable = std::getenv(rjcheck::kCredentialsVariable);
  bool fromEnvironment = variable != nullptr && *variable != '\0';
  bool fromFile = !o.credentialsFile.empty();
  std::string source = fromFile ? "--credentials-file" : std::string(rjcheck::kCredentialsVariable);
  if (fromFile && fromEnvironment) {
    UsageError("--credentials-file and " + std::string(rjcheck::kCredentialsVariable) +
               " both give the credentials: give them once");
  }
  if ((fromFile || fromEnvironment) && !o.haveUrl) {
    UsageError(source +
               " goes with --url (the URL of terminal.cfg carries the service's own user "
               "information)");
  }
  if ((fromFile || fromEnvironment) && rjcheck::HasUserInfo(o.url)) {
    UsageError("--url carries user information and " + source +
               " gives it too: give it once, not in --url");
  }
  if (fromFile || fromEnvironment) {
    std::string credentials;
    if (fromFile) {
      try {
        credentials = rjcheck::ReadCredentialsFile(o.credentialsFile);
      } catch (const std::runtime_error& e) {
        UsageError("--credentials-file " + rjtools::PrintableText(o.credentialsFile) +
                   " cannot be read: " + e.what());
      }
    } else {
      credentials = variable;
    }
    std::string fault = rjcheck::CredentialsFault(credentials);
    if (!fault.empty())
      UsageError("the credentials of " + source + " cannot go into a URL: " + fault);
    o.url = rjcheck::WithCredentials(o.url, credentials);
  }
  if (o.urlPasswordScrubbed) {
    std::fprintf(stderr,
                 "rjcheck: warning: the password in --url was visible to every user of this "
                 "machine (ps, /proc/%d/cmdline) until rjcheck overwrote it just now; give it "
                 "in a file (--credentials-file FILE, \"user:password\" on its first line) or "
                 "in the environment (%s=user:password) instead\n",
                 static_cast<int>(getpid()), rjcheck::kCredentialsVariable);
  }
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) UsageError(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(kExitClean);
    } else if (arg == "--version") {
      std::printf("rjcheck %s\n", RJLINK_VERSION);
      std::exit(kExitClean);
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--event") {
      o.event = true;
    } else if (arg == "--want-text") {
      o.wantText = true;
    } else if (arg == "--index") {
      o.values.index = static_cast<std::uint16_t>(NumberOption(arg, value(), kMaxIndex));
      o.haveValues = true;
    } else if (arg == "--code" || arg == "--type" || arg == "--place") {
      auto byte = static_cast<std::uint8_t>(NumberOption(arg, value(), kMaxByte));
      (arg == "--code" ? o.values.code : arg == "--type" ? o.values.type : o.values.place) = byte;
      o.haveValues = true;
    } else if (arg == "--time") {
      std::string text = value();
      CheckRequestValue(arg, text, true);
      if (!rjcheck::ParseEventTime(text, &o.values)) {
        UsageError(
            "--time takes \"YYYY-MM-DD HH:MM:SS\" (year 2000-2255, each other part "
            "0-255), not \"" +
            text + "\"");
      }
      o.haveValues = true;
    } else if (arg == "--save-case") {
      o.saveCase = value();
    } else if (arg == "--reply") {
      o.replyFile = value();
    } else if (arg == "--as") {
      std::string name = value();
      o.as = rjcheck::ReplyKindFromName(name);
      if (!o.as) UsageError("--as takes tables, event or change, not \"" + name + "\"");
    } else if (arg == "--url") {
      o.url = value();
      o.haveUrl = true;
      // Copied above; hidden from the process's argument list at once.
      o.urlPasswordScrubbed = rjcheck::ScrubPassword(argv[i]);
      CheckRequestValue(arg, o.url);
    } else if (arg == "--credentials-file") {
      o.credentialsFile = value();
    } else if (arg == "--httphost") {
      o.httpHost = value();
      CheckRequestValue(arg, o.httpHost);
    } else if (arg == "--slow") {
      o.slowMs = NumberOption(arg, value(), kMaxSlowSeconds) * kMsPerSecond;
    } else if (arg == "--firma") {
      o.firma = value();
      o.haveFirma = true;
      CheckRequestValue(arg, o.firma);
    } else {
      UsageError("unknown option " + arg);
    }
  }
  bool offline = !o.replyFile.empty();
  if (offline != o.as.has_value()) UsageError("--reply and --as go together");
  if (offline && (o.haveUrl || o.event || !o.httpHost.empty() || o.haveFirma)) {
    UsageError("--reply judges a saved reply: no --url, --httphost, --firma or --event");
  }
  if (!o.haveUrl && (!o.httpHost.empty() || o.haveFirma)) {
    UsageError("--httphost and --firma go with --url");
  }
  bool eventCheck = o.event || o.as == ReplyKind::kEvent;
  if ((o.haveValues || o.wantText) && !eventCheck) {
    UsageError(
        "--index, --code, --type, --place, --time and --want-text go with --event or "
        "--as event");
  }
  if (o.haveValues && !o.saveCase.empty()) {
    UsageError(
        "--save-case saves replies to the default test event: no --index, --code, "
        "--type, --place or --time with it");
  }
  if (o.haveFirma) NumberOption("--firma", o.firma, kMaxFirma);
  AddCredentials(o);
  return o;
}

// Everything the service's HTTP exchange leaves behind, and whether the
// request went out at all.
class LiveEnv : public rjlink::EnvWrapper {
 public:
  using EnvWrapper::EnvWrapper;
  void HttpGet(const std::string& url, rjlink::File& body, rjlink::LineWatch*) override {
    rjlink::FetchUrl(url, body.Fd(), rjlink::HttpOptions{}, nullptr, &outcome);
  }
  rjlink::HttpOutcome outcome;
};

// "GET <target> HTTP/1.0", or "" for a URL the exchange cannot parse.
std::string RequestLine(const std::string& url) {
  rjlink::HttpTarget target;
  if (!rjlink::ParseHttpUrl(url, &target)) return "";
  return "GET " + target.target + " HTTP/1.0";
}

std::string ReadFileBytes(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  *ok = in.good() || in.eof();
  if (!in.is_open()) *ok = false;
  return bytes.str();
}

// `text` as an SQL string literal.
std::string SqlText(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// What --event stores, and how to delete it from the sample's database.
std::string EventNotice(const rjcheck::TestEvent& e, bool wantText,
                        const rjlink::Settings& settings) {
  // "datum" as the server reads it: the query's "%20" is a blank there.
  char datum[64];
  std::snprintf(datum, sizeof datum, "%d-%d-%d %d:%d:%d", e.year, e.month, e.day, e.hour, e.minute,
                e.second);
  std::string values = "indexza=" + std::to_string(e.index) + " kod=" + std::to_string(e.code) +
                       " typpr=" + std::to_string(e.type) + " misto=" + std::to_string(e.place) +
                       " datum=" + datum;
  bool hostSent = !settings.httpHost.empty() && settings.httpHost != kLocalhost;
  std::string sql =
      "DELETE FROM events WHERE indexza = " + std::to_string(e.index) +
      " AND kod = " + std::to_string(e.code) + " AND typpr = " + std::to_string(e.type) +
      " AND misto = " + std::to_string(e.place) + " AND datum = " + SqlText(datum) + " AND firma " +
      (settings.companyId > 0 ? "= " + std::to_string(settings.companyId)
                              : std::string("IS NULL")) +
      " AND httphost " +
      (hostSent ? "= " + rjtools::PrintableText(SqlText(settings.httpHost))
                : std::string("IS NULL")) +
      ";";
  return "--event: posting one test event, which the server stores like any other:\n  " + values +
         (wantText ? ", with a display text asked for\n" : ", no display text asked for\n") +
         "  Delete it afterwards; from the sample's database (docs/protocol.md, \"Check your "
         "script\"):\n  " +
         sql + "\n";
}

std::string WarningLines(const std::vector<rjcheck::Warning>& warnings) {
  std::string out;
  for (const rjcheck::Warning& w : warnings) out += "warning: " + w.message + "\n";
  return out;
}

// Text for people goes out as soon as it is known.
void PrintNow(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

std::string VerdictText(const Verdict& v) {
  std::string out = "\n";
  if (!v.unreachable.empty()) {
    out += "SERVER UNREACHABLE: " + rjtools::PrintableText(v.unreachable) + "\n";
  }
  return out + rjcheck::FormatVerdict(v);
}

// While a request runs and standard error is a terminal, a line that says
// what rjcheck waits for and for how long, rewritten once a second and
// erased when the reply is in; nothing otherwise.
class ProgressLine {
 public:
  explicit ProgressLine(std::string what) {
    if (!isatty(STDERR_FILENO)) return;
    thread_ = std::thread([this, what = std::move(what)] {
      auto start = std::chrono::steady_clock::now();
      std::unique_lock<std::mutex> lock(mutex_);
      bool shown = false;
      while (!cv_.wait_for(lock, std::chrono::seconds(1), [this] { return done_; })) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        std::fprintf(stderr, "\r\033[Krjcheck: waiting for the %s reply, %lld s", what.c_str(),
                     static_cast<long long>(seconds));
        shown = true;
      }
      if (shown) std::fputs("\r\033[K", stderr);
    });
  }
  ~ProgressLine() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

int RunOffline(const Options& o, rjlink::Env& env) {
  bool ok = false;
  std::string body = ReadFileBytes(o.replyFile, &ok);
  if (!ok) {
    std::fprintf(stderr, "rjcheck: cannot read %s\n", o.replyFile.c_str());
    return kExitUsage;
  }
  // Made before anything is judged, so that a refused directory costs nothing.
  std::unique_ptr<rjcheck::CaseDir> saveTo;
  if (!o.saveCase.empty()) saveTo = std::make_unique<rjcheck::CaseDir>(o.saveCase);
  Verdict v = rjcheck::JudgeReply(*o.as, body, o.wantText, env, o.values);
  if (saveTo) rjcheck::SaveCase(v, body, *saveTo);
  PrintNow(o.json ? rjcheck::VerdictsJson({v}) : rjcheck::FormatVerdict(v));
  return rjcheck::ExitStatus({v}, {});
}

int RunLive(const Options& o, rjlink::PosixEnv& posix) {
  rjlink::Settings settings;
  std::string preface;
  rjcheck::SerialLineCheck line;
  if (o.haveUrl) {
    settings.serverUrl = o.url;
    settings.httpHost = o.httpHost;
    if (o.haveFirma) settings.companyId = static_cast<std::uint16_t>(std::stoi(o.firma));
  } else {
    if (access(rjlink::kSettingsFile, F_OK) != 0) {
      std::fprintf(stderr,
                   "rjcheck: no %s here: run it in the service's working directory, "
                   "or give --url\n",
                   rjlink::kSettingsFile);
      return kExitUsage;
    }
    try {
      settings = rjlink::LoadSettings(posix);
    } catch (const rjlink::ServiceError& e) {
      // What rjlink would print, after what it means.
      if (e.Kind() == rjlink::ErrorKind::kConvertError) {
        if (std::optional<rjcheck::NumberLineFault> fault =
                rjcheck::FindNumberLineFault(rjlink::kSettingsFile)) {
          if (rjcheck::IsUneditedExample(*fault)) {
            std::fprintf(stderr,
                         "rjcheck: %s is the example settings file, not yet edited: write the "
                         "serial port number on line 2 (1 = /dev/ttyS0, 2 = /dev/ttyS1, ...) and "
                         "check lines 4, 6 and 8 (terminal.cfg(5)). rjlink ends at start with:\n",
                         rjlink::kSettingsFile);
          } else {
            std::fprintf(stderr, "rjcheck: %s. rjlink ends at start with:\n",
                         rjcheck::DescribeNumberLineFault(*fault).c_str());
          }
        }
      }
      std::string report = rjlink::FormatReport(e, rjcheck::kServiceModule);
      std::fwrite(report.data(), 1, report.size(), stderr);
      return kExitUsage;
    }
    line = rjcheck::CheckSerialLine(settings);
    preface = "settings: " + std::string(rjlink::kSettingsFile) + " read\n" + line.report;
  }
  // Made before any request, so that a refused directory stores no test event.
  std::unique_ptr<rjcheck::CaseDir> saveTo;
  if (!o.saveCase.empty()) saveTo = std::make_unique<rjcheck::CaseDir>(o.saveCase);

  std::vector<rjcheck::Warning> general;
  if (line.fault) general.push_back(*line.fault);
  if (std::optional<rjcheck::Warning> w = rjcheck::UrlPathWarning(settings.serverUrl)) {
    general.push_back(*w);
  }
  preface +=
      "note: the change poll is a real one: a \"tabsync\" the server holds for this terminal "
      "goes to rjcheck, and the terminal misses that change until the next one (or a trigger "
      "file)\n";
  if (o.event) preface += EventNotice(o.values, o.wantText, settings);

  std::vector<ReplyKind> kinds = {ReplyKind::kChange, ReplyKind::kTables};
  if (o.event) kinds.push_back(ReplyKind::kEvent);
  std::vector<Verdict> verdicts;
  if (o.json) {
    std::fputs(preface.c_str(), stderr);
  } else {
    PrintNow(preface + WarningLines(general));
  }

  LiveEnv env(&posix);
  rjcheck::ScratchDir scratch;  // the reply files never land in the site's directory
  for (ReplyKind kind : kinds) {
    rjlink::Service service;
    service.env = &env;
    service.settings = settings;
    rjlink::RequestKind request = rjlink::RequestKind::kChangePoll;
    if (kind == ReplyKind::kTables) request = rjlink::RequestKind::kTablesQuery;
    if (kind == ReplyKind::kEvent) {
      request = rjlink::RequestKind::kEventPost;
      service.frame = rjcheck::TestEventFrame(o.values, o.wantText);
    }
    auto start = std::chrono::steady_clock::now();
    try {
      ProgressLine progress(rjcheck::ReplyKindName(kind));
      switch (request) {
        case rjlink::RequestKind::kChangePoll:
          rjlink::ChangePoll(service);
          break;
        case rjlink::RequestKind::kTablesQuery:
          rjlink::TablesQuery(service);
          break;
        case rjlink::RequestKind::kEventPost:
          rjlink::EventPost(service);
          break;
      }
      rjlink::PromoteReply(env);
    } catch (const rjlink::ServiceError& e) {
      std::string report = rjlink::FormatReport(e, rjcheck::kServiceModule);
      std::fprintf(stderr, "rjcheck: the exchange failed:\n%s", report.c_str());
      return kExitUnreachable;
    }
    long long elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    std::string url = rjlink::BuildRequestUrl(request, settings, service.frame);

    Verdict v = rjcheck::JudgeReplyFile(kind, o.wantText, posix, o.values);
    v.url = rjcheck::HideUserInfo(url);
    v.request = RequestLine(v.url);
    v.replied = env.outcome.requestSent;
    v.httpStatus = env.outcome.httpStatus;
    v.location = env.outcome.location;
    v.elapsedMs = elapsedMs;
    if (!v.replied) {
      v.unreachable = v.url + ": " + rjcheck::HideSecretsOf(url, env.outcome.error);
    }
    rjcheck::JudgeHttpStatus(v);
    if (std::optional<rjcheck::Warning> slow =
            rjcheck::SlowReplyWarning(kind, elapsedMs, o.slowMs)) {
      v.warnings.push_back(*slow);
    }
    if (saveTo) {
      bool ok = false;
      std::string body = ReadFileBytes(rjlink::kReplyTxt, &ok);
      rjcheck::SaveCase(v, body, rjcheck::CaseDir(*saveTo, rjcheck::ReplyKindName(kind)));
    }
    rjlink::DeleteReplyFiles(env);
    if (!o.json) PrintNow(VerdictText(v));
    verdicts.push_back(std::move(v));
  }
  if (o.json) PrintNow(rjcheck::VerdictsJson(verdicts, general));
  return rjcheck::ExitStatus(verdicts, general);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  rjlink::PosixEnv posix;
  try {
    return options.replyFile.empty() ? RunLive(options, posix) : RunOffline(options, posix);
  } catch (const rjcheck::CaseError& e) {
    std::fprintf(stderr, "rjcheck: --save-case: %s\n", e.what());
    return kExitUsage;
  } catch (const rjlink::ServiceError& e) {
    std::fprintf(stderr, "rjcheck: %s\n", e.Message().c_str());
    return kExitUsage;
  }
}
