// The live request as rjcheck judges and shows it: the HTTP status of a
// reply, a server URL without its final "/", and the user information of a
// URL, which is never printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "check.h"

namespace rjcheck {

// Adds the request's own faults to a live verdict that had a reply: an empty
// body ("empty-reply"), a redirect with its Location ("redirect"), any other
// status than 200 ("http-status").
void JudgeHttpStatus(Verdict& verdict);

// `url` with its user information replaced by "***", by the exchange's own
// rule (rjlink::FindAuthority: it may hold "/" and "@"). Unchanged without
// one; works on any text, also a URL the exchange cannot parse.
std::string HideUserInfo(std::string_view url);

// `text` with every appearance of the user name and the password of `url`
// written as "***": for messages (libcurl's) that may echo part of a URL.
std::string HideSecretsOf(std::string_view url, std::string text);

// A warning (code "url-path") when the server URL does not end in "/", with
// the URL the service would then ask for (the script name glued on); nullopt
// when it ends in "/".
std::optional<Warning> UrlPathWarning(const std::string& serverUrl);

}  // namespace rjcheck
