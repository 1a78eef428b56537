#include "common/errors.h"

#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/printable_text.h"

namespace rjlink {

namespace {

volatile sig_atomic_t gPendingSignal = 0;
struct sigaction gSavedInt;
struct sigaction gSavedQuit;
bool gHandlersInstalled = false;

void RecordSignal(int signo) { gPendingSignal = signo; }

// The report's first line is built in a fixed buffer: "Exception ", the kind
// (at most 14 characters), " in module ", the file name (at most 255 bytes on
// Linux), " at ", eight digits and ".\n" fit with room to spare.
constexpr std::size_t kHeadCapacity = 512;
constexpr int kAddressDigits = 8;

// The message as the report shows it (PrintableText) holds at most this many
// bytes: a field of a reply line (at most 64 KiB are read of one) shows as at
// most four times its size, with room to spare. A longer one (a settings line
// of megabytes) is cut after the last whole escape that fits.
constexpr std::size_t kShownMessageCapacity = 1 << 20;
// Each byte of a message shows as at most four ("\xHH").
constexpr std::size_t kMostBytesPerByte = 4;
// EndService's message buffer: static, so the report needs no allocation (it
// also serves after a failed one); its pages are touched only when used.
char gShownMessage[kShownMessageCapacity];

// The report in three pieces, put together without allocating: the first
// line, the message as shown, and its end ("." unless the message is empty or
// already ends in one, then the LF).
struct ReportPieces {
  char head[kHeadCapacity];
  std::size_t headSize = 0;
  std::string_view message;
  std::string_view tail;

  void Append(std::string_view text) {
    std::size_t n = std::min(text.size(), kHeadCapacity - headSize);
    std::memcpy(head + headSize, text.data(), n);
    headSize += n;
  }
};

// `shown` is the message as the report shows it.
void BuildReport(const ServiceError& error, std::string_view module, std::string_view shown,
                 ReportPieces* out) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  char address[kAddressDigits];
  auto low = static_cast<std::uint32_t>(error.Address() & 0xFFFFFFFFu);
  for (int i = kAddressDigits - 1; i >= 0; --i, low >>= 4) address[i] = kHexDigits[low & 0xF];
  out->Append(kReportException);
  out->Append(ErrorKindName(error.Kind()));
  out->Append(kReportInModule);
  out->Append(module);
  out->Append(kReportAt);
  out->Append(std::string_view(address, kAddressDigits));
  out->Append(".\n");
  out->message = shown;
  const bool addDot = !out->message.empty() && out->message.back() != '.';
  out->tail = addDot ? ".\n" : "\n";
}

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
    case ErrorKind::kOutOfMemory:
      return "EOutOfMemory";
    case ErrorKind::kUnsafeDirectory:
      return "EUnsafeDirectory";
  }
  return "Exception";
}

__attribute__((noinline)) ServiceError::ServiceError(ErrorKind kind, std::string message)
    : kind_(kind),
      message_(std::move(message)),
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

std::string FormatReport(const ServiceError& error, std::string_view module) {
  const std::string& message = error.Message();
  std::string shown(std::min(message.size() * kMostBytesPerByte, kShownMessageCapacity), '\0');
  shown.resize(PrintableTextInto(message, shown.data(), shown.size()));
  ReportPieces pieces;
  BuildReport(error, module, shown, &pieces);
  std::string report(pieces.head, pieces.headSize);
  report += pieces.message;
  report += pieces.tail;
  return report;
}

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = RecordSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls must return EINTR
  sigaction(SIGINT, &action, &gSavedInt);
  sigaction(SIGQUIT, &action, &gSavedQuit);
  gHandlersInstalled = true;
}

bool InterruptPending() { return gPendingSignal != 0; }

void CheckInterrupt() {
  int signo = gPendingSignal;
  if (signo == SIGINT) throw ServiceError(ErrorKind::kControlC, "Control-C hit");
  if (signo == SIGQUIT) throw ServiceError(ErrorKind::kQuit, "Quit key hit");
}

void EndService(const ServiceError& error, std::string_view module) {
  const std::size_t shown = PrintableTextInto(error.Message(), gShownMessage, sizeof gShownMessage);
  ReportPieces pieces;
  BuildReport(error, module, std::string_view(gShownMessage, shown), &pieces);
  struct iovec parts[] = {
      {pieces.head, pieces.headSize},
      {const_cast<char*>(pieces.message.data()), pieces.message.size()},
      {const_cast<char*>(pieces.tail.data()), pieces.tail.size()},
  };
  ssize_t ignored = writev(STDERR_FILENO, parts, sizeof parts / sizeof parts[0]);
  (void)ignored;
  int signo = 0;
  if (error.Kind() == ErrorKind::kControlC) signo = SIGINT;
  if (error.Kind() == ErrorKind::kQuit) signo = SIGQUIT;
  if (signo != 0) {
    if (gHandlersInstalled) sigaction(signo, signo == SIGINT ? &gSavedInt : &gSavedQuit, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signo);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signo);
  }
  _exit(1);
}

}  // namespace rjlink
