// The user information of a server URL given to rjcheck: where it may come
// from without showing on the command line (a file, the environment), how
// it joins the URL, and the scrubbing of a password that was given on the
// command line anyway. Every other user of the machine reads a process's
// arguments (ps, /proc/<pid>/cmdline) but not its environment or its files.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace rjcheck {

// The environment variable that may hold "user:password" for --url.
inline constexpr char kCredentialsVariable[] = "RJCHECK_CREDENTIALS";

// Where the password of `url` lies: its offset and length, by the HTTP
// exchange's own rule (rjlink::FindAuthority: the user information may hold
// "/" and "@"; the password follows its first ":"). nullopt when the URL carries no password, an
// empty one included.
struct TextSpan {
  std::size_t offset = 0;
  std::size_t length = 0;
};
std::optional<TextSpan> PasswordSpan(std::string_view url);

// Overwrites the password of the NUL-terminated URL `arg` in place with "*",
// byte for byte, so that the process's argument list no longer shows it.
// Returns whether there was a password to overwrite.
bool ScrubPassword(char* arg);

// True when `url` carries user information ("user@" or "user:password@").
bool HasUserInfo(std::string_view url);

// `url` with `credentials` ("user" or "user:password") put in front of its
// host, where the service takes them from. `url` must carry no user
// information of its own.
std::string WithCredentials(std::string_view url, std::string_view credentials);

// Why `credentials` cannot join a URL, or "" when they can: a "?" would begin
// the query, a control byte or DEL would reach the request, an empty user
// name sends nothing.
std::string CredentialsFault(std::string_view credentials);

// The first line of the file at `path` (LF, CR LF or the end of the file
// ends it). Throws std::runtime_error with the reason when it cannot be read.
std::string ReadCredentialsFile(const std::string& path);

}  // namespace rjcheck
