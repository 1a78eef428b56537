// A finding of rjcheck about a reply or a request, with the reply line it
// concerns.
#pragma once

#include <string>

namespace rjcheck {

// Something the terminal gets other than the reply plainly says, or a fault
// of the request. `code` names the kind of fault for programs ("minutes-sign",
// "http-status", ...; docs/rjcheck.1 lists them); line 0 speaks of the reply
// or the request as a whole.
struct Warning {
  int line = 0;
  std::string code;
  std::string message;
  bool operator==(const Warning&) const = default;
};

}  // namespace rjcheck
