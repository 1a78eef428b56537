// The failure model: every error of the service is a ServiceError carrying one
// of the error kinds below and its message. Nothing inside the service catches
// it; main() hands it to EndService(), which writes the report and ends the
// process.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace rjlink {

enum class ErrorKind {
  kInOutError,    // a file or standard output failed; message chosen by the code
  kConvertError,  // ParseInteger rejected a text
  kSynaSerError,  // a serial-port operation failed
  kFCreateError,  // "get.tmp" could not be created for the reply body
  kWriteError,    // writing the reply body stopped short
  kControlC,      // SIGINT
  kQuit,          // SIGQUIT
};

// "EInOutError", "EConvertError", ... as the report names them.
const char* ErrorKindName(ErrorKind kind);

class ServiceError : public std::runtime_error {
 public:
  // Remembers the address of the code that raised the error for the report.
  ServiceError(ErrorKind kind, const std::string& message);
  ErrorKind kind() const { return kind_; }
  std::uintptr_t address() const { return address_; }

 private:
  ErrorKind kind_;
  std::uintptr_t address_;
};

// File error codes of the service's own, beside the system's errno values.
constexpr int kErrReadBeyondEnd = 100;
constexpr int kErrDiskFull = 101;
constexpr int kErrFileNotOpen = 103;

// "File not found" (2), "Read beyond end of file" (100), "Disk full" (101),
// otherwise "I/O error <code>".
std::string FileErrorMessage(int code);

// Throws EInOutError with FileErrorMessage(code).
[[noreturn]] void ThrowFileError(int code);

// The two-line report: "Exception <kind> in module <module> at <8 hex digits>."
// then the message, with "." appended unless empty or already ending in ".".
std::string FormatReport(const ServiceError& error, const std::string& module);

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
// otherwise (or when that does not end the process) exits with status 1.
[[noreturn]] void EndService(const ServiceError& error, const std::string& module);

}  // namespace rjlink
