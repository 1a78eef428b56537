// LoadSettings over arbitrary "terminal.cfg" bytes: it either returns the
// values of lines 2, 4, 6 and 8 as the line rule and TryParseInteger give
// them, or ends with the conversion error of line 2 or line 8.
#include <cstdint>
#include <string>

#include "common/errors.h"
#include "common/parse_integer.h"
#include "fuzz_support.h"
#include "instance/settings.h"

using namespace rjlink;
using rjlink::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::EnterScratchDir();
  const std::string_view file = fuzz::Bytes(data, size);
  fuzz::WriteWhole(kSettingsFile, file);
  const std::vector<std::string> lines = fuzz::ReferenceLines(file);
  const std::optional<std::int32_t> port = TryParseInteger(fuzz::LineAt(lines, 1));
  const std::optional<std::int32_t> company = TryParseInteger(fuzz::LineAt(lines, 7));

  fuzz::QuietEnv env;
  try {
    Settings settings = LoadSettings(env);
    Check(port && company, "settings read although line 2 or 8 is not a number");
    Check(settings.portNumber == *port, "wrong portNumber");
    Check(settings.serverUrl == fuzz::LineAt(lines, 3), "wrong serverUrl");
    Check(settings.httpHost == fuzz::LineAt(lines, 5), "wrong httpHost");
    Check(settings.companyId == static_cast<std::uint16_t>(*company), "wrong companyId");
  } catch (const ServiceError& e) {
    Check(e.Kind() == ErrorKind::kConvertError,
          "settings failed with an error other than EConvertError");
    Check(!port || !company, "conversion error although lines 2 and 8 are numbers");
  }
  Check(env.logBytes == 0, "reading the settings wrote to the console log");
  return 0;
}
