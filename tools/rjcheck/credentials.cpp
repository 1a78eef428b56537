#include "credentials.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "server/http_client.h"

namespace rjcheck {

namespace {

constexpr char kScrubbed = '*';

// The user information of `url` (rjlink::FindAuthority): its offset and
// length, or nullopt without one.
std::optional<TextSpan> UserInfoSpan(std::string_view url) {
  const rjlink::UrlAuthority parts = rjlink::FindAuthority(url);
  if (parts.userInfoEnd == std::string_view::npos) return std::nullopt;
  return TextSpan{parts.start, parts.userInfoEnd - parts.start};
}

}  // namespace

std::optional<TextSpan> PasswordSpan(std::string_view url) {
  std::optional<TextSpan> info = UserInfoSpan(url);
  if (!info) return std::nullopt;
  std::size_t colon = url.substr(info->offset, info->length).find(':');
  if (colon == std::string_view::npos || colon + 1 == info->length) return std::nullopt;
  return TextSpan{info->offset + colon + 1, info->length - colon - 1};
}

bool ScrubPassword(char* arg) {
  std::optional<TextSpan> password = PasswordSpan(arg);
  if (!password) return false;
  std::memset(arg + password->offset, kScrubbed, password->length);
  return true;
}

bool HasUserInfo(std::string_view url) { return UserInfoSpan(url).has_value(); }

std::string WithCredentials(std::string_view url, std::string_view credentials) {
  std::size_t scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  std::string out(url.substr(0, start));
  out += credentials;
  out += '@';
  out += url.substr(start);
  return out;
}

std::string CredentialsFault(std::string_view credentials) {
  if (std::optional<unsigned char> byte = rjlink::UnsendableByte(credentials)) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", *byte);
    return std::string("they hold the control byte ") + hex;
  }
  if (credentials.find('?') != std::string_view::npos) {
    return "they hold a \"?\", which would begin the URL's query";
  }
  if (credentials.empty() || credentials[0] == ':') return "the user name is empty";
  return "";
}

std::string ReadCredentialsFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) throw std::runtime_error(std::strerror(errno));
  std::string line;
  std::getline(in, line);
  if (in.bad()) throw std::runtime_error("cannot be read");
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace rjcheck
