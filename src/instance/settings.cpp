#include "instance/settings.h"

#include "common/line_io.h"
#include "common/parse_integer.h"

namespace rjlink {

const char kSettingsTemplate[] =
    "[Port]  - Seriovy port 1-4  (1=COM1, 2=COM2 ...)\n"
    "2\n"
    "[WWWserver]   - webova adresa dochazky\n"
    "http://localhost/kalvenix/\n"
    "[HTTPhost]  - napr. localhost nebo 127.0.0.1 - jak server kontaktuje sam sebe\n"
    "localhost\n"
    "[Firma]  - Udava ID cislo firmy v doch. systemu\n"
    "0\n";

Settings LoadSettings(Env& env) {
  if (!env.PathExists(kSettingsFile)) {
    // Written only where nothing is, not even a link: a link planted in
    // the working directory must not lead the template elsewhere.
    File out = env.CreateFile(kSettingsFile, FileCreation::kNew);
    WriteAll(out.Fd(), kSettingsTemplate);
    out.Close();
  }
  File in = env.OpenFile(kSettingsFile, LinkRule::kFollow);
  LineReader reader(in.Fd());
  Settings settings;
  reader.ReadLine();
  settings.portNumber = ParseInteger(reader.ReadLine());
  reader.ReadLine();
  settings.serverUrl = reader.ReadLine();
  reader.ReadLine();
  settings.httpHost = reader.ReadLine();
  reader.ReadLine();
  settings.companyId = static_cast<std::uint16_t>(ParseInteger(reader.ReadLine()) & 0xFFFF);
  in.Close();
  return settings;
}

}  // namespace rjlink
