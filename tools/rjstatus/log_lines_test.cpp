/*
 * Feeds literal lines to RecognizeLine and checks the kind and the values that come back. The
 * first test has a row for each LineKind, with near misses beside them, and then checks the
 * carried values on a few lines. The second covers the terminal status line alone, with its five
 * figures and the limits of each. Both are tables walked by one loop, so a new case is a new row.
 */
#include "log_lines.h"

#include <gtest/gtest.h>

#include "calendar.h"

namespace rjlink::status {
namespace {

// Each line of the catalogue as the service writes it, and the near misses
// that are no line of the log: a changed letter, a value in another form.
TEST(StatusLogLines, EveryLineOfTheCatalogueAndItsNearMisses) {
  // The text goes to RecognizeLine as it stands, so a row for a stamped message has to bring its
  // own stamp.
  struct Case {
    const char* text;
    LineKind kind;
  };
  // Many near misses differ from a good row in one detail. Index 65535 is the largest accepted and
  // 65536 is one too many; "07" fails for its leading zero, and "-1" because an index is read
  // without a sign. "Synchrnizace" is the spelling that counts here: the row with "Synchronizace"
  // expects kOther.
  const Case cases[] = {
      {"", LineKind::kEmpty},
      {"Obsluha terminalu spustena ...", LineKind::kBanner},
      {"Obsluha terminalu spustena ... ", LineKind::kOther},
      {"Exception EConvertError in module rjlink at 0040A1F3.", LineKind::kReportHead},
      {"Exception EControlC in module rjlink at 38B936D4.", LineKind::kReportHead},
      {"Exception EMadeUpError in module rjlink at 0040A1F3.", LineKind::kOther},
      {"Exception EConvertError in module rjlink at 0040a1f3.", LineKind::kOther},
      {"Exception EConvertError in module rjlink at 0040A1F3", LineKind::kOther},
      {"Exception EConvertError in module rjlink at 0040A1F.", LineKind::kOther},
      {"2026-3-2 9:0:0 RJ zada o tabulky zamestnancu a opravneni", LineKind::kTableRequest},
      {"2026-3-2 9:0:0 RJ zada o tabulky zamestnancu a opravneni ", LineKind::kOther},
      {"2026-3-2 9:0:0 Prenos subjektu do RJ, index=", LineKind::kSubject},
      {"2026-3-2 9:0:0 Prenos subjektu do RJ, index=\\x1B[2J", LineKind::kSubject},
      {"2026-3-2 9:0:0 Prenos opravneni do RJ, kategorie=12", LineKind::kPermission},
      {"2026-3-2 9:0:0 RJ posila udalost, index=0", LineKind::kEventReport},
      {"2026-3-2 9:0:0 RJ posila udalost, index=65535", LineKind::kEventReport},
      {"2026-3-2 9:0:0 RJ posila udalost, index=65536", LineKind::kOther},
      {"2026-3-2 9:0:0 RJ posila udalost, index=07", LineKind::kOther},
      {"2026-3-2 9:0:0 RJ posila udalost, index=", LineKind::kOther},
      {"2026-3-2 9:0:0 RJ posila udalost, index=-1", LineKind::kOther},
      {"2026-3-2 9:0:0 Udalost ulozena - OK", LineKind::kEventStored},
      {"2026-3-2 9:0:0 Udalost ulozena - OK.", LineKind::kOther},
      {"2026-3-2 9:0:0 Udalost neulozena - Error", LineKind::kEventRefused},
      {"2026-3-2 9:0:0 Identifikace cipem 0A1B2C3D4E5F", LineKind::kChipReport},
      {"2026-3-2 9:0:0 Identifikace cipem 0a1b2c3d4e5f", LineKind::kOther},
      {"2026-3-2 9:0:0 Identifikace cipem 0A1B2C3D4E5", LineKind::kOther},
      {"2026-3-2 9:0:0 Fronta 1 , Free 2 , RAM=64 kB, 0 NetErr, 0 LostUD",
       LineKind::kTerminalStatus},
      {"2026-3-2 9:0:0 Synchrnizace tabulek RJ s dochazkou", LineKind::kTableSync},
      {"2026-3-29 3:0:1 Hodiny RJ nastaveny znovu: zmena posunu od UTC (letni/zimni cas)",
       LineKind::kClockSetAgain},
      {"2026-3-29 3:0:1 Hodiny RJ nastaveny znovu: skok hodin pocitace", LineKind::kClockSetAgain},
      {"2026-3-29 3:0:1 Hodiny RJ nastaveny znovu: denni nastaveni", LineKind::kClockSetAgain},
      {"2026-3-29 3:0:1 Hodiny RJ nastaveny znovu: ", LineKind::kOther},
      {"2026-3-2 9:0:0 Synchronizace tabulek RJ s dochazkou", LineKind::kOther},
      {"RJ posila udalost, index=1", LineKind::kOther},  // no stamp
      {"2026-3-2 9:0:0 free text", LineKind::kOther},
  };
  // EXPECT lets the loop go on after a failure, so one run shows every row that is wrong, each
  // with its text.
  for (const Case& c : cases) EXPECT_EQ(RecognizeLine(c.text).kind, c.kind) << c.text;
  RecognizedLine line = RecognizeLine("2026-3-2 9:0:0 RJ posila udalost, index=65535");
  EXPECT_EQ(line.eventIndex, 65535);
  // ASSERT ends the test here if there is no stamp, because the next check dereferences it.
  ASSERT_TRUE(line.stamp);
  // The line's stamp has no padding ("2026-3-2 9:0:0") while the formatted time has, so this
  // compares the fields as they were read, not a copy of the text.
  EXPECT_EQ(FormatLocalSeconds(*line.stamp), "2026-03-02 09:00:00");
  EXPECT_EQ(RecognizeLine("2026-3-2 9:0:0 Identifikace cipem 01AB00FF100A").chip, "01AB00FF100A");
  EXPECT_EQ(RecognizeLine("Exception EQuit in module rjlink at 0040A1F3.").reportKind, "EQuit");
  EXPECT_FALSE(RecognizeLine("Obsluha terminalu spustena ...").stamp);
}

TEST(StatusLogLines, TerminalStatusFigures) {
  // The figures have defaults so that a refused row can stop after `read`; they are compared only
  // in rows that are accepted.
  struct Case {
    const char* line;
    bool read;
    int queue = 0, free = 0, ram = 0, netErr = 0, lost = 0;
  };
  // 255 is the top of both byte figures, and 256 is refused although it has three digits. Queue
  // and Free take a minus sign, NetErr does not. 1234567 has seven digits, one more than a signed
  // figure may have. The first refused row only lacks the blank before a comma.
  const Case cases[] = {
      {"Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 2 LostUD", true, 15, 227, 32, 0, 2},
      {"Fronta -2 , Free -5957 , RAM=64 kB, 255 NetErr, 255 LostUD", true, -2, -5957, 64, 255, 255},
      {"Fronta 0 , Free 0 , RAM=64 kB, 7 NetErr, 0 LostUD", true, 0, 0, 64, 7, 0},
      {"Fronta 15, Free 227 , RAM=32 kB, 0 NetErr, 2 LostUD", false},
      {"Fronta 15 , Free 227 , RAM=16 kB, 0 NetErr, 2 LostUD", false},
      {"Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 256 LostUD", false},
      {"Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 02 LostUD", false},
      {"Fronta 15 , Free 227 , RAM=32 kB, 0 NetErr, 2 LostUD ", false},
      {"Fronta 15 , Free 227 , RAM=32 kB, -1 NetErr, 2 LostUD", false},
      {"Fronta 1234567 , Free 227 , RAM=32 kB, 0 NetErr, 2 LostUD", false},
  };
  for (const Case& c : cases) {
    // The stamp is added here because a line without one never reaches the status parser.
    RecognizedLine line = RecognizeLine(std::string("2026-3-2 9:0:0 ") + c.line);
    // Both sides are booleans, so a refused row passes with any kind other than kTerminalStatus.
    EXPECT_EQ(line.kind == LineKind::kTerminalStatus, c.read) << c.line;
    if (!c.read) continue;
    EXPECT_EQ(line.figures.queue, c.queue) << c.line;
    EXPECT_EQ(line.figures.free, c.free) << c.line;
    EXPECT_EQ(line.figures.ramKb, c.ram) << c.line;
    EXPECT_EQ(line.figures.netErr, c.netErr) << c.line;
    EXPECT_EQ(line.figures.lostUD, c.lost) << c.line;
  }
}

}  // namespace
}  // namespace rjlink::status
