/*
 * Turns JSON journal entries into export text and has an external program store that as a journal
 * file. The text goes through a temporary file beside the target, and a forked child runs the
 * program with its error output caught in a second one. Both are removed at the end.
 */
#include "journal_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>

#include "test_support.h"

namespace rjlink::testing {

namespace {

constexpr int kBytesOfLength = 8;  // the binary form's little-endian 64-bit length

bool IsPlainLine(const std::string& value) {
  // The cast keeps UTF-8 bytes, negative where char is signed, from counting as control bytes. A
  // tab does count as one.
  for (char c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

void AppendField(const std::string& name, const std::string& value, std::string* out) {
  if (IsPlainLine(value)) {
    *out += name + "=" + value + "\n";
    return;
  }
  *out += name + "\n";
  std::uint64_t length = value.size();
  // Lowest byte first: a length of 300 goes out as 2C 01 and six zero bytes.
  for (int i = 0; i < kBytesOfLength; ++i) {
    out->push_back(static_cast<char>(length & 0xFF));
    length >>= 8;
  }
  *out += value + "\n";
}

}  // namespace

std::string ExportFormatOf(const std::string& jsonLines) {
  std::string out;
  std::istringstream in(jsonLines);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const nlohmann::ordered_json entry = nlohmann::ordered_json::parse(line);
    for (const auto& [name, value] : entry.items()) {
      if (name.rfind("__", 0) == 0 && name != "__REALTIME_TIMESTAMP" &&
          name != "__MONOTONIC_TIMESTAMP")
        continue;
      std::string text;
      if (value.is_string()) {
        text = value.get<std::string>();
      } else {
        // A value that is not a string is taken as an array of byte numbers.
        for (const auto& b : value) text.push_back(static_cast<char>(b.get<int>()));
      }
      AppendField(name, text, &out);
    }
    out += "\n";
  }
  return out;
}

void WriteJournalFile(const std::string& jsonLines, const std::string& path) {
  const std::string exportPath = path + ".export";
  WriteFile(exportPath, ExportFormatOf(jsonLines));
  const std::string errPath = path + ".err";
  const std::string output = "--output=" + path;
  pid_t pid = fork();
  if (pid == 0) {
    FILE* err = freopen(errPath.c_str(), "w", stderr);
    if (err == nullptr) _exit(126);
    execl(kJournalRemote, kJournalRemote, output.c_str(), exportPath.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit keeps the child from running the test process's exit
    // handlers.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << kJournalRemote << " (package systemd-journal-remote) failed: " << ReadFile(errPath);
  // Removed only now, because the failure message above reads the error file.
  unlink(exportPath.c_str());
  unlink(errPath.c_str());
}

}  // namespace rjlink::testing
