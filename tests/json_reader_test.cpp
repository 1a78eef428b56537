/*
 * Checks the JSON reader from three sides: a nested document read back through the lookup
 * operators, string escapes compared with their decoded bytes, and a list of malformed texts that
 * must each fail with a message.
 */
#include "json_reader.h"

#include <gtest/gtest.h>

namespace rjlink::testing {
namespace {

TEST(JsonReaderTest, ReadsAToolReport) {
  std::string error;
  JsonValue doc;
  ASSERT_TRUE(ParseJson(
      " {\"ok\": false, \"replies\": [{\"kind\": \"tables\", \"bytes\": 31, \"ignored\": true,"
      " \"ends_service\": null, \"frames\": [\"02xx\", \"05\"], \"n\": -1.5e2}]}\n",
      &doc, &error))
      << error;
  ASSERT_EQ(doc.type, JsonValue::Type::kObject);
  EXPECT_FALSE(doc["ok"].boolean);
  // Find is used here because the index operator would give a null value, which looks the same as
  // a member that is present but null.
  EXPECT_EQ(doc.Find("missing"), nullptr);
  const JsonValue& r = doc["replies"][0];
  EXPECT_EQ(r["kind"].string, "tables");
  EXPECT_EQ(r["bytes"].number, 31);
  EXPECT_EQ(r["ignored"].type, JsonValue::Type::kBool);
  EXPECT_TRUE(r["ignored"].boolean);
  EXPECT_EQ(r["ends_service"].type, JsonValue::Type::kNull);
  ASSERT_EQ(r["frames"].array.size(), 2u);
  EXPECT_EQ(r["frames"][1].string, "05");
  EXPECT_EQ(r["n"].number, -150);
}

TEST(JsonReaderTest, StringEscapesAreDecoded) {
  // Raw string literals keep the backslashes for the reader to decode; the expected side is
  // spelled out in UTF-8 bytes.
  const struct {
    const char* json;
    std::string text;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\n\r\t\b\f")", "\n\r\t\b\f"},
      {R"("\u0041\u00f8")", "A\xC3\xB8"},  // how rjcheck writes the byte F8
      {R"("\u20AC")", "\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"\xEF\xBB\xBF raw\"", "\xEF\xBB\xBF raw"},
  };
  for (const auto& c : cases) {
    std::string error;
    JsonValue v;
    ASSERT_TRUE(ParseJson(c.json, &v, &error)) << c.json << ": " << error;
    EXPECT_EQ(v.string, c.text) << c.json;
  }
}

TEST(JsonReaderTest, RefusesWhatIsNotJson) {
  // Each text breaks one rule, such as a comma with nothing after it, a high surrogate without its
  // partner, or F8, which cannot start a UTF-8 sequence.
  for (const char* bad :
       {"", "{", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "\"open", "tru", "01", "1.", "-", "\"\\x\"",
        "\"\\ud800\"", "\"a\nb\"", "{} {}", "[1 2]", "\"\xF8\""}) {
    std::string error;
    JsonValue v;
    EXPECT_FALSE(ParseJson(bad, &v, &error)) << bad;
    // The string starts empty for each text, so this shows that the parser wrote a reason.
    EXPECT_NE(error, "") << bad;
  }
}

}  // namespace
}  // namespace rjlink::testing
