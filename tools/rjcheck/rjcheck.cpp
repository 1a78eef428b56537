// rjcheck: judges the web application's replies as the service would handle
// them, before the service meets them. See docs/rjcheck.1.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "common/errors.h"
#include "common/parse_integer.h"
#include "instance/settings.h"
#include "server/http_client.h"
#include "server/posix_env.h"
#include "server/reply_files.h"
#include "server/requests.h"
#include "terminal/port_lock.h"
#include "terminal/terminal_port.h"

namespace {

using rjcheck::ReplyKind;
using rjcheck::Verdict;

// Exit statuses.
constexpr int kExitClean = 0;
constexpr int kExitFaults = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;

constexpr char kUsage[] =
    "usage: rjcheck [--json] [--event [--want-text]] [--save-case DIR]\n"
    "         in a service's working directory (reads terminal.cfg)\n"
    "       rjcheck --url URL [--httphost NAME] [--firma N] [--json] [--event [--want-text]]\n"
    "               [--save-case DIR]\n"
    "       rjcheck --reply FILE --as tables|event|change [--want-text] [--json]\n"
    "               [--save-case DIR]\n"
    "\n"
    "Judges the web application's replies with the service's own request code,\n"
    "HTTP client and reply handlers: the frames the terminal would get, the line\n"
    "that would end the service, replies the service ignores, and silent changes\n"
    "of data.\n"
    "\n"
    "  --event      also posts one test event (prikaz=2); the server STORES it\n"
    "  --want-text  the test event asks for a display text (byte 13 = 1)\n"
    "  --json       one JSON object on standard output instead of the report\n"
    "  --save-case DIR  write the reply as a case directory (reply, case,\n"
    "               frames, outcome); live, one DIR/<kind> per reply\n"
    "\n"
    "Exit status: 0 every reply handled with nothing lost; 1 a reply would end\n"
    "the service, be ignored or lose data; 2 usage or settings error; 3 the\n"
    "server cannot be reached.\n";

struct Options {
  bool json = false;
  bool event = false;
  bool wantText = false;
  std::string saveCase;
  std::string replyFile;
  std::optional<ReplyKind> as;
  std::string url;
  bool haveUrl = false;
  std::string httpHost;
  std::string firma;
  bool haveFirma = false;
};

[[noreturn]] void UsageError(const std::string& message) {
  std::fprintf(stderr, "rjcheck: %s\n%s", message.c_str(), kUsage);
  std::exit(kExitUsage);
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
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--event") {
      o.event = true;
    } else if (arg == "--want-text") {
      o.wantText = true;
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
    } else if (arg == "--httphost") {
      o.httpHost = value();
    } else if (arg == "--firma") {
      o.firma = value();
      o.haveFirma = true;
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

std::string RequestLine(const std::string& url) {
  rjlink::HttpTarget target;
  if (!rjlink::ParseHttpUrl(url, &target)) return url;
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

// The serial line as the service would find it, without opening it.
std::string SerialLineReport(const rjlink::Settings& settings) {
  std::string portName = rjlink::kPortNamePrefix + std::to_string(settings.portNumber);
  rjlink::PortFiles files;
  if (!rjlink::LocatePort(portName, rjlink::PortPaths{}, &files)) {
    return "serial line " + portName +
           ": names no device; the service ends at start with error 9993\n";
  }
  std::string out = "serial line " + portName + " = " + files.devicePath + ": ";
  struct stat st {};
  if (stat(files.devicePath.c_str(), &st) != 0) {
    out += "does not exist (" + std::string(std::strerror(errno)) + ")\n";
  } else if (!S_ISCHR(st.st_mode)) {
    out += "is not a character device\n";
  } else {
    out += "a character device\n";
  }
  out += "lock file " + files.lockPath + ": ";
  try {
    int owner = rjlink::LiveLockOwner(files.lockPath);
    if (owner == 0) {
      out += "not held by a live process\n";
    } else {
      std::string command;
      std::ifstream comm("/proc/" + std::to_string(owner) + "/comm");
      std::getline(comm, command);
      out += "held by PID " + std::to_string(owner) + " (" +
             (command.empty() ? "command unknown" : command) +
             "); the service cannot open the line while it runs (error 9991)\n";
    }
  } catch (const rjlink::ServiceError& e) {
    out += "cannot be read: " + e.Message() + "\n";
  }
  return out;
}

int Finish(const Options& o, const std::vector<Verdict>& verdicts, const std::string& preface,
           const std::vector<std::string>& unreachable) {
  if (o.json) {
    if (!preface.empty()) std::fputs(preface.c_str(), stderr);
    std::fputs(rjcheck::VerdictsJson(verdicts).c_str(), stdout);
  } else {
    std::string out = preface;
    for (std::size_t n = 0; n < verdicts.size(); ++n) {
      if (!out.empty()) out += "\n";
      if (!unreachable[n].empty()) out += "SERVER UNREACHABLE: " + unreachable[n] + "\n";
      out += rjcheck::FormatVerdict(verdicts[n]);
    }
    std::fputs(out.c_str(), stdout);
  }
  for (const std::string& failure : unreachable) {
    if (!failure.empty()) return kExitUnreachable;
  }
  for (const Verdict& v : verdicts) {
    if (!rjcheck::Clean(v)) return kExitFaults;
  }
  return kExitClean;
}

int RunOffline(const Options& o, rjlink::Env& env) {
  bool ok = false;
  std::string body = ReadFileBytes(o.replyFile, &ok);
  if (!ok) {
    std::fprintf(stderr, "rjcheck: cannot read %s\n", o.replyFile.c_str());
    return kExitUsage;
  }
  Verdict v = rjcheck::JudgeReply(*o.as, body, o.wantText, env);
  if (!o.saveCase.empty()) rjcheck::SaveCase(v, o.wantText, body, o.saveCase);
  return Finish(o, {v}, "", {""});
}

int RunLive(const Options& o, rjlink::PosixEnv& posix) {
  rjlink::Settings settings;
  std::string preface;
  if (o.haveUrl) {
    settings.serverUrl = o.url;
    settings.httpHost = o.httpHost;
    if (o.haveFirma) {
      std::optional<std::int32_t> firma = rjlink::TryParseInteger(o.firma);
      if (!firma || *firma < 0 || *firma > 0xFFFF) UsageError("--firma takes a number 0-65535");
      settings.companyId = static_cast<std::uint16_t>(*firma);
    }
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
      std::string report = rjlink::FormatReport(e, rjcheck::kServiceModule);
      std::fwrite(report.data(), 1, report.size(), stderr);
      return kExitUsage;
    }
    preface =
        "settings: " + std::string(rjlink::kSettingsFile) + " read\n" + SerialLineReport(settings);
  }
  if (o.event) {
    preface += "--event: posting one test event, which the server stores\n";
  }

  std::vector<ReplyKind> kinds = {ReplyKind::kChange, ReplyKind::kTables};
  if (o.event) kinds.push_back(ReplyKind::kEvent);
  std::vector<Verdict> verdicts;
  std::vector<std::string> unreachable;

  // Resolved before the working directory changes to the scratch directory.
  std::string saveCase = o.saveCase.empty() ? "" : std::filesystem::absolute(o.saveCase).string();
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
      service.frame = rjcheck::TestEventFrame(o.wantText);
    }
    try {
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
    std::string url = rjlink::BuildRequestUrl(request, settings, service.frame);
    unreachable.push_back(env.outcome.requestSent ? "" : url + ": " + env.outcome.error);

    Verdict v = rjcheck::JudgeReplyFile(kind, o.wantText, posix);
    v.request = RequestLine(url);
    if (!saveCase.empty()) {
      bool ok = false;
      std::string body = ReadFileBytes(rjlink::kReplyTxt, &ok);
      rjcheck::SaveCase(v, o.wantText, body, saveCase + "/" + rjcheck::ReplyKindName(kind));
    }
    rjlink::DeleteReplyFiles(env);
    verdicts.push_back(std::move(v));
  }
  return Finish(o, verdicts, preface, unreachable);
}

}  // namespace

int main(int argc, char** argv) {
  Options options = ParseOptions(argc, argv);
  rjlink::PosixEnv posix;
  try {
    return options.replyFile.empty() ? RunLive(options, posix) : RunOffline(options, posix);
  } catch (const rjlink::ServiceError& e) {
    std::fprintf(stderr, "rjcheck: %s\n", e.Message().c_str());
    return kExitUsage;
  }
}
