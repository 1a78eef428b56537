// The HTTP exchange of one request: an HTTP/1.0 GET whose reply body is
// streamed into a file.
#pragma once

#include <string>

namespace rjlink {

struct HttpOptions {
  // A wait for data longer than this ends the exchange with what has arrived.
  // Five minutes in the product; tests shorten it.
  long idleLimitMs = 300000;
};

// One GET of `url` (http or https). The body is written to `bodyPath` as it
// arrives; the file is created (emptied) in every case. A failed exchange is
// not an error: the file then holds what arrived (nothing, or CR LF when the
// connection ended before the first reply line). Throws EFCreateError
// "Cannot create file <bodyPath>" when the file cannot be created, EWriteError
// "Stream write error" when a write stops short, EControlC/EQuit when a signal
// arrives during the exchange.
void FetchUrlToFile(const std::string& url, const std::string& bodyPath, const HttpOptions& options);

}  // namespace rjlink
