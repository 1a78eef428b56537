#include "request.h"

#include "frame_decode.h"
#include "server/http_client.h"

namespace rjcheck {

namespace {

constexpr long kHttpOk = 200;
// The status codes of a redirect: 300-308.
constexpr long kFirstRedirect = 300;
constexpr long kLastRedirect = 308;
constexpr char kScriptName[] = "qzsync.php";

std::string Quoted(std::string_view text) {
  // Built step by step: g++ 12 at -O3 warns (-Wrestrict, falsely) on a
  // literal joined to a temporary string.
  std::string out(1, '"');
  out += rjtools::Printable(text);
  out += '"';
  return out;
}

}  // namespace

void JudgeHttpStatus(Verdict& v) {
  if (!v.replied) return;
  if (v.bytes == 0) {
    v.warnings.push_back({0, "empty-reply",
                          "the reply is empty: rjlink reads nothing from it; the script printed "
                          "nothing (a fatal PHP error with display_errors off?)"});
  }
  if (v.httpStatus == kHttpOk) return;
  if (v.httpStatus >= kFirstRedirect && v.httpStatus <= kLastRedirect) {
    std::string to = v.location.empty() ? std::string("no Location given")
                                        : "Location " + Quoted(HideUserInfo(v.location));
    v.warnings.push_back(
        {0, "redirect",
         "HTTP status " + std::to_string(v.httpStatus) + ", a redirect (" + to +
             "): rjlink does not follow it and reads the redirect's own body as the reply. "
             "A redirect to a login page means the script asks for a login; qzsync.php must "
             "answer rjlink's requests itself"});
  } else if (v.httpStatus == 0) {
    v.warnings.push_back({0, "http-status",
                          "the reply has no HTTP status line: it is not HTTP, and rjlink reads "
                          "all of it as the body"});
  } else {
    v.warnings.push_back({0, "http-status",
                          "HTTP status " + std::to_string(v.httpStatus) +
                              ", not 200: rjlink never looks at the status and reads the page "
                              "as the reply"});
  }
}

std::string HideUserInfo(std::string_view url) {
  // The exchange's own rule (ParseHttpUrl through FindAuthority).
  const rjlink::UrlAuthority parts = rjlink::FindAuthority(url);
  if (parts.userInfoEnd == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, parts.start)) + "***" +
         std::string(url.substr(parts.userInfoEnd));
}

std::string HideSecretsOf(std::string_view url, std::string text) {
  const rjlink::UrlAuthority parts = rjlink::FindAuthority(url);
  if (parts.userInfoEnd == std::string_view::npos) return text;
  std::string_view info = url.substr(parts.start, parts.userInfoEnd - parts.start);
  std::size_t colon = info.find(':');
  std::vector<std::string_view> secrets = {info};
  if (colon != std::string_view::npos) {
    secrets.push_back(info.substr(colon + 1));
    secrets.push_back(info.substr(0, colon));
  }
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t found = text.find(secret); found != std::string::npos;
         found = text.find(secret, found + 3)) {
      text.replace(found, secret.size(), "***");
    }
  }
  return text;
}

std::optional<Warning> UrlPathWarning(const std::string& serverUrl) {
  if (serverUrl.ends_with('/')) return std::nullopt;
  // The service puts the script name right after the URL, without a "/".
  std::string glued = HideUserInfo(serverUrl + kScriptName);
  return Warning{0, "url-path",
                 "the server URL " + Quoted(HideUserInfo(serverUrl)) +
                     " does not end in \"/\": rjlink glues the script name onto it and asks for " +
                     Quoted(glued) + "; end the URL with \"/\""};
}

}  // namespace rjcheck
