/*
 * Runs a program in a forked child with both output streams on pipes, and gathers what it writes
 * until the two pipes close or the deadline passes. A failure to set up returns early with a
 * reason in the result; otherwise the child is reaped and its exit status or ending signal filled
 * in. The child reports its own setup trouble through exit statuses 126 and 127.
 */
#include "tool_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace rjlink::testing {

ToolRun RunTool(const std::vector<std::string>& argv, int timeoutMs, const std::string& workDir) {
  ToolRun run;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  if (pipe2(err, O_CLOEXEC) != 0) {
    run.failure = std::string("pipe: ") + std::strerror(errno);
    close(out[0]);
    close(out[1]);
    return run;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    int in = open("/dev/null", O_RDONLY);
    // The copies made by dup2 lack the close-on-exec flag, so they survive execv while the pipes'
    // own descriptors close.
    if (in < 0 || dup2(in, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
    if (!workDir.empty() && chdir(workDir.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent must give up its write ends: while it held them, read would not return 0 at the
  // child's end and the loop would run into the time-out.
  close(out[1]);
  close(err[1]);
  if (child < 0) {
    run.failure = std::string("fork: ") + std::strerror(errno);
    close(out[0]);
    close(err[0]);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.stdoutText, &run.stderrText};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      run.failure = "time-out";
      kill(child, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    // Draining both pipes in one loop keeps a tool that fills one of them from blocking while the
    // other is awaited.
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) close(p.fd);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  if (run.failure.empty() && run.exitCode == 127) run.failure = "exec failed: " + argv[0];
  return run;
}

}  // namespace rjlink::testing
