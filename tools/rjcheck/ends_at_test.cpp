#include "ends_at.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "judge_test_support.h"
#include "report.h"

namespace rjcheck {
namespace {

using ::testing::HasSubstr;
using testing::Judge;
using testing::kPad;

// ---- Where and why a reply ends the service -------------------------------

TEST(RjcheckEndsAtTest, NamesTheLineTheFieldAndTheLikelyCause) {
  const std::string emp = "1|ABCDEF012345|0102|3|2400\n";
  struct Row {
    const char* name;
    std::string body;
    int line;
    int field;
    std::string fieldName;
    std::string cause;
    std::string hint;  // part of it
  };
  for (const Row& r : std::vector<Row>{
           {"a PHP warning in HTML before the data",
            "<br />\n<b>Warning</b>:  Undefined variable $x in <b>/var/www/qzsync.php</b> on "
            "line <b>5</b><br />\n" +
                emp,
            1, 1, "index", "php-message",
            "PHP printed a message into the reply (line 2: \"<b>Warning</b>:  Undefined"},
           {"a PHP notice in plain text",
            "\nNotice: Undefined index: x in /q.php on line 3\n" + emp, 1, 1, "index",
            "php-message", "(line 2: \"Notice: Undefined index"},
           {"an HTML error page",
            "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n", 1, 1, "index",
            "html", "HTML in the reply"},
           {"a blank line among the employees", emp + "\n" + emp, 2, 1, "index", "blank-line",
            "a blank line: before the separator every line is an employee line"},
           {"a line of blanks among the permissions", emp + "-------\n      \n", 3, 1, "category",
            "blank-line", "among the permissions only lines shorter than six characters"},
           {"a missing field 5", emp + "5|0A1B2C3D4E5F|1234|1\n", 2, 4, "number", "missing-field",
            "the line has 4 fields; an employee line has five"},
           {"a permission line of three fields", emp + "-------\n1|2|34\n", 3, 3, "minutes",
            "missing-field", "the line has 3 fields; a permission line has five"},
           {"a bar after field 5", emp + "2|0A1B2C3D4E5F|1234|1|0|extra\n", 2, 5, "signed minutes",
            "extra-bar", "a \"|\" after field 5"},
           {"an empty field 5", emp + "5|0A1B2C3D4E5F|1234|1|\n", 2, 5, "signed minutes",
            "empty-field", "the field is empty"},
           {"a blank after negative minutes", emp + "2|0A1B2C3D4E5F|1234|1|-90 \n", 2, 5,
            "signed minutes", "trailing-blank", "a blank after the number"},
           {"a blank after a permission number", emp + "-------\n2|0|-30|0 |0\n", 3, 4, "minutes",
            "trailing-blank", "a blank after the number"},
           {"a byte-order mark before the first line", "\xEF\xBB\xBF" + emp + emp, 1, 1, "index",
            "bom", "a UTF-8 byte-order mark (EF BB BF) before the data"},
           {"a byte-order mark inside field 4",
            emp + "2|0A1B2C3D4E5F|1234|\xEF\xBB\xBF"
                  "1|0\n",
            2, 4, "number", "bom", "a UTF-8 byte-order mark (EF BB BF)"},
           {"a blank line after \"?>\" of an included file", "\n" + emp + emp, 1, 1, "index",
            "blank-line", "a line break after the closing \"?>\""},
           {"text outside <?php ... ?>", "Employees of the day\n" + emp + emp, 1, 1, "index",
            "outside-php", "PHP sends everything outside \"<?php ... ?>\""},
           {"chip and four digits swapped", emp + "2|0102|ABCDEF012345|3|60\n", 2, 3, "four digits",
            "columns-swapped",
            "holds \"ABCDEF012345\", 12 hexadecimal digits like a chip number: are the columns "
            "in the wrong order?"},
           {"a byte-order mark before the separator", emp + "\xEF\xBB\xBF-------\n1|2|3|4|5\n", 2,
            1, "index", "bom", "without BOM"},
           {"a separator of six dashes", emp + "------\n1|2|450|1020|3\n", 2, 1, "index",
            "short-separator", "starts with seven dashes, this one has 6"},
           {"field 3 with a blank in front", emp + "2|0A1B2C3D4E5F| 12|1|0\n", 2, 3, "four digits",
            "leading-blank", "\" 12\" is read as \"0 \" and \"12\""},
           {"a chip field past the 200 kept", emp + "2|" + std::string(201, 'A') + "|1234|1|0\n", 2,
            4, "number", "line-cut", "only 200 characters after a \"|\" are kept"},
           {"a name in the index field", emp + "Novak|0A1B2C3D4E5F|1234|1|0\n", 2, 1, "index",
            "not-a-number", "not a number"},
           // The log line of a record holds field 1: lines are counted, not
           // the words in them.
           {"the log's own words in the index field",
            "Prenos subjektu do RJ, index=7|0A1B2C3D4E5F|1234|1|0\n" + emp + emp, 1, 1, "index",
            "not-a-number", "not a number"},
       }) {
    SCOPED_TRACE(r.name);
    Verdict v = Judge(ReplyKind::kTables, r.body);
    if (!v.endsService) {
      ADD_FAILURE() << "the service runs on\n" << FormatVerdict(v);
      continue;
    }
    EXPECT_EQ(v.endsAt.line, r.line);
    EXPECT_EQ(v.endsAt.field, r.field);
    EXPECT_EQ(v.endsAt.fieldName, r.fieldName);
    EXPECT_EQ(v.endsAt.cause, r.cause) << v.endsAt.hint;
    EXPECT_THAT(v.endsAt.hint, HasSubstr(r.hint));
  }
}

TEST(RjcheckEndsAtTest, QuotesTheLineEscapedAndShortened) {
  std::string longLine = "7|\x01\x7F" + std::string(70, 'A') + "|1|1|1 ";
  Verdict v = Judge(ReplyKind::kTables, longLine + "\n" + kPad);
  ASSERT_TRUE(v.endsService);
  EXPECT_EQ(v.endsAt.text, "7|\\x01\\x7F" + std::string(56, 'A') + "...");
  Verdict shortOne = Judge(ReplyKind::kTables, "1|ABCDEF012345|0102|3|2400\n1|2|3|4|5\\x\n");
  EXPECT_EQ(shortOne.endsAt.text, "1|2|3|4|5\\x5Cx");
  EXPECT_EQ(shortOne.endsAt.line, 2);
}

}  // namespace
}  // namespace rjcheck
