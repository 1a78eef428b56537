// The failure model: every error of the service is a ServiceError carrying one
// of the error kinds below and its message. Nothing inside the service catches
// it; main() hands it to EndService(), which writes the report and ends the
// process. A failed allocation (std::bad_alloc) takes the same way as
// EOutOfMemory.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace rjlink {

enum class ErrorKind {
  kInOutError,       // a file or standard output failed; message chosen by the code
  kConvertError,     // ParseInteger rejected a text
  kSynaSerError,     // a serial-port operation failed
  kFCreateError,     // "get.tmp" could not be created for the reply body
  kWriteError,       // writing the reply body stopped short
  kControlC,         // SIGINT
  kQuit,             // SIGQUIT
  kOutOfMemory,      // an allocation failed (std::bad_alloc)
  kUnsafeDirectory,  // the working directory may be written by other users
};

// "EInOutError", "EConvertError", ... as the report names them.
const char* ErrorKindName(ErrorKind kind);

// The message is kept whole, NUL bytes included: Message() is the raw text,
// which the report shows through PrintableText; what() is the same text as a
// C string, so it ends at a first NUL.
class ServiceError : public std::exception {
 public:
  // Remembers the address of the code that raised the error for the report.
  // A message of up to 15 bytes ("Out of memory") needs no allocation.
  ServiceError(ErrorKind kind, std::string message);
  ErrorKind Kind() const { return kind_; }
  const std::string& Message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  std::uintptr_t Address() const { return address_; }

 private:
  ErrorKind kind_;
  std::string message_;
  std::uintptr_t address_;
};

// The message of ErrorKind::kOutOfMemory.
constexpr char kOutOfMemoryMessage[] = "Out of memory";

// File error codes of the service's own, beside the system's errno values.
constexpr int kErrReadBeyondEnd = 100;
constexpr int kErrDiskFull = 101;
constexpr int kErrFileNotOpen = 103;

// "File not found" (2), "Read beyond end of file" (100), "Disk full" (101),
// otherwise "I/O error <code>".
std::string FileErrorMessage(int code);

// Throws EInOutError with FileErrorMessage(code).
[[noreturn]] void ThrowFileError(int code);

// The fixed pieces of the report's first line (readers of the report, such as
// rjstatus, match them from here).
inline constexpr std::string_view kReportException = "Exception ";
inline constexpr std::string_view kReportInModule = " in module ";
inline constexpr std::string_view kReportAt = " at ";
// Every kind, for readers that look a name up.
inline constexpr ErrorKind kAllErrorKinds[] = {
    ErrorKind::kInOutError,   ErrorKind::kConvertError, ErrorKind::kSynaSerError,
    ErrorKind::kFCreateError, ErrorKind::kWriteError,   ErrorKind::kControlC,
    ErrorKind::kQuit,         ErrorKind::kOutOfMemory,  ErrorKind::kUnsafeDirectory};

// The two-line report: "Exception <kind> in module <module> at <8 hex digits>."
// then the whole message as PrintableText shows it (common/printable_text.h:
// C0 and C1 controls, DEL, bytes outside UTF-8 as "\xHH", a backslash as
// "\\"; so text a reply put into a message cannot drive the terminal that
// shows the report), with "." appended unless empty or already ending in ".".
// A message whose shown form passes 1 MiB is cut after its last whole escape
// that fits (no message of the service comes near it).
std::string FormatReport(const ServiceError& error, std::string_view module);

// Installs the handlers that turn SIGINT and SIGQUIT into EControlC and EQuit,
// remembering the dispositions they had before. The handlers only record the
// signal and are installed without SA_RESTART, so a blocking system call
// returns EINTR and the caller can raise the error at once.
void InstallSignalHandlers();

// True when SIGINT or SIGQUIT has arrived and not yet been raised.
bool InterruptPending();

// Throws EControlC or EQuit when a signal has arrived. Every blocking wait of
// the service calls it before and after the wait (and on EINTR).
void CheckInterrupt();

// The orderly end: writes the report to standard error in one write; for
// EControlC/EQuit puts the original disposition back and re-raises the signal;
// otherwise (or when that does not end the process) exits with status 1. It
// allocates nothing, so it serves after a failed allocation as well.
[[noreturn]] void EndService(const ServiceError& error, std::string_view module);

}  // namespace rjlink
