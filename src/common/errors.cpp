#include "common/errors.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace rjlink {

namespace {

volatile sig_atomic_t g_pending_signal = 0;
struct sigaction g_saved_int;
struct sigaction g_saved_quit;
bool g_handlers_installed = false;

void RecordSignal(int signo) { g_pending_signal = signo; }

}  // namespace

const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kInOutError:
      return "EInOutError";
    case ErrorKind::kConvertError:
      return "EConvertError";
    case ErrorKind::kSynaSerError:
      return "ESynaSerError";
    case ErrorKind::kFCreateError:
      return "EFCreateError";
    case ErrorKind::kWriteError:
      return "EWriteError";
    case ErrorKind::kControlC:
      return "EControlC";
    case ErrorKind::kQuit:
      return "EQuit";
  }
  return "Exception";
}

__attribute__((noinline)) ServiceError::ServiceError(ErrorKind kind, const std::string& message)
    : std::runtime_error(message),
      kind_(kind),
      address_(reinterpret_cast<std::uintptr_t>(__builtin_return_address(0))) {}

std::string FileErrorMessage(int code) {
  switch (code) {
    case ENOENT:
      return "File not found";
    case kErrReadBeyondEnd:
      return "Read beyond end of file";
    case kErrDiskFull:
      return "Disk full";
    default:
      return "I/O error " + std::to_string(code);
  }
}

void ThrowFileError(int code) {
  throw ServiceError(ErrorKind::kInOutError, FileErrorMessage(code));
}

std::string FormatReport(const ServiceError& error, const std::string& module) {
  char address[16];
  std::snprintf(address, sizeof address, "%08X",
                static_cast<unsigned>(error.address() & 0xFFFFFFFFu));
  std::string message = error.what();
  if (!message.empty() && message.back() != '.') message += '.';
  return std::string("Exception ") + ErrorKindName(error.kind()) + " in module " + module + " at " +
         address + ".\n" + message + "\n";
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = RecordSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls must return EINTR
  sigaction(SIGINT, &action, &g_saved_int);
  sigaction(SIGQUIT, &action, &g_saved_quit);
  g_handlers_installed = true;
}

bool InterruptPending() { return g_pending_signal != 0; }

void CheckInterrupt() {
  int signo = g_pending_signal;
  if (signo == SIGINT) throw ServiceError(ErrorKind::kControlC, "Control-C hit");
  if (signo == SIGQUIT) throw ServiceError(ErrorKind::kQuit, "Quit key hit");
}

void EndService(const ServiceError& error, const std::string& module) {
  std::string report = FormatReport(error, module);
  ssize_t ignored = write(STDERR_FILENO, report.data(), report.size());
  (void)ignored;
  int signo = 0;
  if (error.kind() == ErrorKind::kControlC) signo = SIGINT;
  if (error.kind() == ErrorKind::kQuit) signo = SIGQUIT;
  if (signo != 0) {
    if (g_handlers_installed)
      sigaction(signo, signo == SIGINT ? &g_saved_int : &g_saved_quit, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signo);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signo);
  }
  _exit(1);
}

}  // namespace rjlink
