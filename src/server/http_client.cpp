#include "server/http_client.h"

#include "common/errors.h"
#include "common/line_io.h"

namespace rjlink {

// Placeholder until the libcurl exchange lands: creates the empty body file,
// as a refused connection would.
void FetchUrlToFile(const std::string& url, const std::string& bodyPath,
                    const HttpOptions& options) {
  (void)url;
  (void)options;
  File body = CreateForWriting(bodyPath);
  body.Close();
}

}  // namespace rjlink
