/*
 * Compares saved cases with literal file contents, then checks that a case directory refuses
 * whatever is already in its way. The first test judges a reply of each kind and saves it; the
 * second plants files, directories and links and looks at their targets afterwards. Both use
 * relative names, which keep working after a judgement because JudgeReply's ScratchDir restores
 * the working directory.
 */
#include "case_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "test_support.h"

namespace rjcheck {
namespace {

using ::testing::HasSubstr;

// Filler that lifts a reply past the 30 bytes the service ignores.
const std::string kPad = "# padding line for the thirty bytes\n";

Verdict Judge(ReplyKind kind, const std::string& body, bool wantText = false) {
  rjlink::testing::FakeEnv env;
  return JudgeReply(kind, body, wantText, env);
}

// Binary mode keeps a "\r\n" in a saved reply as it is. A file that cannot be opened reads as an
// empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(RjcheckCaseTest, WritesTheFiveFilesWithTheClockMasked) {
  rjlink::testing::TempDir dir;
  // The space after \x1A also ends the escape, which would otherwise take in the 2 as a hex digit.
  // At 40 bytes the reply is long enough to be handled without kPad.
  std::string body = "1|ABCDEF012345|0102|3|2400\r\n\x1A 2|x|0|0|0\n";
  Verdict v = Judge(ReplyKind::kTables, body);
  ASSERT_TRUE(v.endsService);
  SaveCase(v, body, CaseDir("case1"));
  EXPECT_EQ(ReadFile("case1/reply"), body);
  EXPECT_THAT(ReadFile("case1/case"), HasSubstr("\nkind: tables\n"));
  EXPECT_EQ(ReadFile("case1/frames"),
            "02xxxxxxxxxxxxxxxx00000000000000\n030001ABCDEF0123450102032800"
            "0000\n");
  EXPECT_EQ(ReadFile("case1/outcome"),
            "ends\nException EConvertError in module rjlink at XXXXXXXX.\n"
            "'\\x1A 2' is not a valid integer value.\n");
  EXPECT_EQ(ReadFile("case1/judgement"),
            "# what rjcheck says of the reply\nverdict: ends-service\n"
            "ends: line 2 field 1 cause not-a-number\n");

  Verdict change = Judge(ReplyKind::kChange, kPad + "TABSYNC\n");
  // CaseDir makes only the last part of a path, so the parent has to be there.
  ASSERT_EQ(mkdir("sub", 0700), 0);
  SaveCase(change, kPad + "TABSYNC\n", CaseDir("sub/case2"));
  EXPECT_EQ(ReadFile("sub/case2/frames"), "");
  EXPECT_EQ(ReadFile("sub/case2/outcome"), "handled\ntabsync: 0\n");
  EXPECT_EQ(ReadFile("sub/case2/judgement"),
            "# what rjcheck says of the reply\nverdict: change-lost\n"
            "warning: line 2 tabsync-misplaced\n");

  // One byte is below the service's minimum, so the outcome is "ignored", yet want-text is still
  // saved.
  Verdict event = Judge(ReplyKind::kEvent, "x", true);
  SaveCase(event, "x", CaseDir("case3"));
  EXPECT_EQ(ReadFile("case3/outcome"), "ignored\n");
  EXPECT_THAT(ReadFile("case3/case"), HasSubstr("\nwant-text: 1\n"));
}

TEST(RjcheckCaseTest, ACaseDirectoryIsMadeNewAndPrivate) {
  rjlink::testing::TempDir dir;
  {
    CaseDir made("fresh");
    made.WriteFile("reply", "x");
    CaseDir inner(made, "tables");
    inner.WriteFile("reply", "y");
  }
  struct stat st {};
  ASSERT_EQ(stat("fresh", &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat("fresh/reply", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile("fresh/tables/reply"), "y");

  // Anything already there, a link included, is refused and left alone.
  std::ofstream("victim") << "root's own";
  ASSERT_EQ(symlink("victim", "planted-file"), 0);
  ASSERT_EQ(mkdir("victim-dir", 0700), 0);
  ASSERT_EQ(symlink("victim-dir", "planted-dir"), 0);
  for (const char* path : {"fresh", "victim", "planted-file", "planted-dir", "missing/case"}) {
    SCOPED_TRACE(path);
    // Braces are needed: CaseDir(path) as a statement would declare a variable named path.
    EXPECT_THROW(CaseDir{path}, CaseError);
  }
  EXPECT_EQ(ReadFile("victim"), "root's own");
  EXPECT_FALSE(std::filesystem::exists("victim-dir/reply"));

  // A link planted inside is never followed: neither a file nor a directory.
  CaseDir made("second");
  // A link's target is resolved from the directory that holds it, so "../victim" does reach the
  // real file, and a write through it would show below.
  ASSERT_EQ(symlink("../victim", "second/reply"), 0);
  EXPECT_THROW(made.WriteFile("reply", "overwritten"), CaseError);
  ASSERT_EQ(symlink("../victim-dir", "second/tables"), 0);
  EXPECT_THROW(CaseDir(made, "tables"), CaseError);
  EXPECT_EQ(ReadFile("victim"), "root's own");
  EXPECT_FALSE(std::filesystem::exists("victim-dir/reply"));
  // And a file is never written twice.
  made.WriteFile("case", "once");
  EXPECT_THROW(made.WriteFile("case", "twice"), CaseError);
  EXPECT_EQ(ReadFile("second/case"), "once");
}

}  // namespace
}  // namespace rjcheck
