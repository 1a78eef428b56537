// Which line of rjlink's console log a line is, and what it carries: the
// service's own texts (kLog*, kStatus* of src/instance/log.h and kReport* of
// src/common/errors.h), read back. Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rjlink::status {

// The figures of a chip report's terminal status line ("Fronta ..."), and the
// chip number of the line before it.
struct ChipFigures {
  std::int64_t time = 0;
  std::string chip;  // twelve hexadecimal digits, from the line before
  int queue = 0;
  int free = 0;
  int ramKb = 0;
  int netErr = 0;
  int lostUD = 0;
};

enum class LineKind {
  kEmpty,           // the banner's first line, or an empty line
  kBanner,          // "Obsluha terminalu spustena ...", no stamp
  kReportHead,      // "Exception <kind> in module <name> at <address>.", no stamp
  kTableRequest,    // "RJ zada o tabulky zamestnancu a opravneni"
  kSubject,         // "Prenos subjektu do RJ, index=..."
  kPermission,      // "Prenos opravneni do RJ, kategorie=..."
  kEventReport,     // "RJ posila udalost, index=<0-65535>"
  kEventStored,     // "Udalost ulozena - OK"
  kEventRefused,    // "Udalost neulozena - Error"
  kChipReport,      // "Identifikace cipem <12 hexadecimal digits>"
  kTerminalStatus,  // "Fronta Q , Free F , RAM=32 kB, N NetErr, L LostUD"
  kTableSync,       // "Synchrnizace tabulek RJ s dochazkou"
  kClockSetAgain,   // "Hodiny RJ nastaveny znovu: <why>"
  kOther,           // no line of the log (another program's, a cut or changed one)
};

struct RecognizedLine {
  LineKind kind = LineKind::kOther;
  std::optional<std::int64_t> stamp;  // local seconds of the line's stamp, when it has one
  std::string reportKind;             // kReportHead: "EConvertError", ...
  int eventIndex = 0;                 // kEventReport
  std::string chip;                   // kChipReport
  ChipFigures figures;                // kTerminalStatus (time and chip left empty)
  std::string clockWhy;               // kClockSetAgain: the why, as logged
};

// Reads one line (without its line feed). A stamped line must be a message of
// the catalogue with its value in the form the service writes it; the banner
// and a report's head have no stamp. A report's second line (its message) can
// be any text: the caller knows it by its place.
RecognizedLine RecognizeLine(std::string_view text);

}  // namespace rjlink::status
