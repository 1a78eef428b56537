// Runs a command-line tool of the project to its end and keeps what it wrote:
// for black-box tests of the companion tools (rjcheck).
#pragma once

#include <string>
#include <vector>

namespace rjlink::testing {

struct ToolRun {
  std::string failure;  // "" or why it could not be run ("fork: ...", "time-out")
  int exitCode = -1;    // the exit status; -1 when it did not exit normally
  int signal = 0;       // the signal that ended it, if one did
  std::string stdoutText;
  std::string stderrText;
};

// Runs `argv` (argv[0] is the program's path) with the test's environment and
// standard input from /dev/null, in `workDir` when not empty; kills it after
// `timeoutMs`.
ToolRun RunTool(const std::vector<std::string>& argv, int timeoutMs,
                const std::string& workDir = "");

}  // namespace rjlink::testing
