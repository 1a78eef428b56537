// The console log: time-stamped lines on standard output, each piece written
// through Env::WriteOut before the service goes on. A failed write throws
// EInOutError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/env.h"
#include "terminal/frames.h"

namespace rjlink {

// The fixed texts of the console log, exactly as written (readers of the log,
// such as rjstatus, match them from here). Lines that carry a value have it
// directly after the text.
inline constexpr std::string_view kLogBannerText = "Obsluha terminalu spustena ...";
inline constexpr std::string_view kLogTableRequest = "RJ zada o tabulky zamestnancu a opravneni";
inline constexpr std::string_view kLogEventReport = "RJ posila udalost, index=";
inline constexpr std::string_view kLogChipReport = "Identifikace cipem ";
inline constexpr std::string_view kLogSubjectTransfer = "Prenos subjektu do RJ, index=";
inline constexpr std::string_view kLogPermissionTransfer = "Prenos opravneni do RJ, kategorie=";
inline constexpr std::string_view kLogEventStored = "Udalost ulozena - OK";
inline constexpr std::string_view kLogEventNotStored = "Udalost neulozena - Error";
inline constexpr std::string_view kLogTableSync = "Synchrnizace tabulek RJ s dochazkou";
// The terminal's clock set again while the service runs, then why.
inline constexpr std::string_view kLogClockSetAgain = "Hodiny RJ nastaveny znovu: ";
inline constexpr std::string_view kClockWhyOffset = "zmena posunu od UTC (letni/zimni cas)";
inline constexpr std::string_view kClockWhyStep = "skok hodin pocitace";
inline constexpr std::string_view kClockWhyDaily = "denni nastaveni";
// A table reply refused for more records of one kind than the terminal can
// address: the text, the kind, the count, the most allowed.
inline constexpr std::string_view kLogTablesRefused =
    "Tabulky RJ neodeslany, prilis mnoho zaznamu: ";
inline constexpr std::string_view kLogTablesTooManySubjects = "zamestnanci ";
inline constexpr std::string_view kLogTablesTooManyPermissions = "opravneni ";
inline constexpr std::string_view kLogTablesMost = ", nejvyse ";
// The pieces of the terminal status line, in order:
// "Fronta " Q " , Free " F " , RAM=" ("32 kB"|"64 kB") ", " N " NetErr, " L " LostUD".
inline constexpr std::string_view kStatusQueue = "Fronta ";
inline constexpr std::string_view kStatusFree = " , Free ";
inline constexpr std::string_view kStatusRam = " , RAM=";
inline constexpr std::string_view kStatusRam32k = "32 kB";
inline constexpr std::string_view kStatusRam64k = "64 kB";
inline constexpr std::string_view kStatusAfterRam = ", ";
inline constexpr std::string_view kStatusNetErr = " NetErr, ";
inline constexpr std::string_view kStatusLostUD = " LostUD";

// "2024-3-5 " and "7:4:9 ": no leading zeros, each followed by one blank.
std::string FormatStampDate(const LocalTime& t);
std::string FormatStampTime(const LocalTime& t);

// Reads the clock once and writes the date and the time pieces.
void LogStamp(Env& env);

// The empty line and "Obsluha terminalu spustena ..." (no stamp).
void LogBanner(Env& env);
// "RJ zada o tabulky zamestnancu a opravneni"
void LogTableRequest(Env& env);
// "RJ posila udalost, index=<index>"
void LogEventReport(Env& env, std::uint16_t index);
// "Identifikace cipem <12 hex digits>" then "Fronta ..." from a ChipReport.
void LogChipReport(Env& env, const FrameBuffer& frame);
// Text from outside (a field of a server's reply) as the log shows it:
// PrintableText (common/printable_text.h): C0 controls, DEL, the C1 controls
// raw (0x80-0x9F) and in UTF-8 (C2 80-9F), every byte of 0x80 and above
// outside a well-formed UTF-8 sequence (so a Windows-1250 letter too) and the
// byte-order mark as "\xHH" (two upper-case hex digits), a backslash as
// "\\", well-formed UTF-8 and printable ASCII as they are. So a reply cannot
// put control sequences into an operator's terminal, nor a NUL or a line end
// that would split or forge a line of the log. Pure.
std::string EscapeLogText(std::string_view text);

// "Prenos subjektu do RJ, index=<field1>", field 1 escaped (EscapeLogText)
void LogSubjectTransfer(Env& env, std::string_view field1);
// "Prenos opravneni do RJ, kategorie=<field1>", field 1 escaped
void LogPermissionTransfer(Env& env, std::string_view field1);
// "Udalost ulozena - OK"
void LogEventStored(Env& env);
// "Udalost neulozena - Error"
void LogEventNotStored(Env& env);
// "Synchrnizace tabulek RJ s dochazkou"
void LogTableSync(Env& env);
// "Hodiny RJ nastaveny znovu: <why>", `why` one of the kClockWhy texts.
void LogClockSetAgain(Env& env, std::string_view why);
// "Tabulky RJ neodeslany, prilis mnoho zaznamu: <kind><count>, nejvyse <most>",
// `kind` kLogTablesTooManySubjects or kLogTablesTooManyPermissions; e.g.
// "... zamestnanci 70000, nejvyse 65536".
void LogTablesRefused(Env& env, std::string_view kind, std::size_t count, std::size_t most);

// The chip number of a ChipReport: bytes 2-7 as twelve hex digits.
std::string FormatChipNumber(const FrameBuffer& frame);
// "Fronta <queue> , Free <free> , RAM=<32|64> kB, <n> NetErr, <n> LostUD"
std::string FormatTerminalStatus(const FrameBuffer& frame);

}  // namespace rjlink
