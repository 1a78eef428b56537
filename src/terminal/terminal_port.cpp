#include "terminal/terminal_port.h"

#include "common/errors.h"

namespace rjlink {

std::string SerialErrorDescription(int code) {
  switch (code) {
    case kSerialPortOwned:
      return "Port owned by other process";
    case kSerialWrongParameter:
      return "Wrong paramter at call";
    case kSerialTimeout:
      return "Timeout during operation";
    default:
      return "SynaSer error: " + std::to_string(code);
  }
}

void ThrowSerialError(int code) {
  throw ServiceError(ErrorKind::kSynaSerError,
                     "Communication error " + std::to_string(code) + ": " + SerialErrorDescription(code));
}

}  // namespace rjlink
