#include "json_reader.h"

#include <gtest/gtest.h>

namespace rjlink::testing {
namespace {

TEST(JsonReaderTest, ReadsAToolReport) {
  std::string error;
  auto doc = ParseJson(
      " {\"ok\": false, \"replies\": [{\"kind\": \"tables\", \"bytes\": 31, \"ignored\": true,"
      " \"ends_service\": null, \"frames\": [\"02xx\", \"05\"], \"n\": -1.5e2}]}\n",
      &error);
  ASSERT_TRUE(doc.has_value()) << error;
  ASSERT_TRUE(doc->IsObject());
  EXPECT_FALSE(doc->Find("ok")->boolean);
  EXPECT_EQ(doc->Find("missing"), nullptr);
  const JsonValue& r = doc->Find("replies")->items.at(0);
  EXPECT_EQ(r.Find("kind")->text, "tables");
  EXPECT_EQ(r.Find("bytes")->number, 31);
  EXPECT_TRUE(r.Find("ignored")->IsBool() && r.Find("ignored")->boolean);
  EXPECT_TRUE(r.Find("ends_service")->IsNull());
  ASSERT_EQ(r.Find("frames")->items.size(), 2u);
  EXPECT_EQ(r.Find("frames")->items[1].text, "05");
  EXPECT_EQ(r.Find("n")->number, -150);
}

TEST(JsonReaderTest, StringEscapesBecomeBytes) {
  const struct {
    const char* json;
    std::string text;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},          {R"("\n\r\t\b\f")", "\n\r\t\b\f"},
      {R"("\u0041\u00e9")", "A\xC3\xA9"},        {R"("\u20AC")", "\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"}, {"\"\xEF\xBB\xBF raw\"", "\xEF\xBB\xBF raw"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto v = ParseJson(c.json, &error);
    ASSERT_TRUE(v.has_value()) << c.json << ": " << error;
    EXPECT_EQ(v->text, c.text) << c.json;
  }
}

TEST(JsonReaderTest, ByteEscapesStandForBytes) {
  std::string error;
  auto v = ParseJson(R"("'P\u00f8\u00edjmen\u00ed' \u0041\u20ac")", &error, JsonEscapes::kBytes);
  ASSERT_TRUE(v.has_value()) << error;
  EXPECT_EQ(v->text, "'P\xF8\xEDjmen\xED' A\xE2\x82\xAC");
}

TEST(JsonReaderTest, RefusesWhatIsNotJson) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "{\"a\":1,}", "\"open", "tru", "01", "1.",
                          "-", "\"\\x\"", "\"\\ud800\"", "\"a\nb\"", "{} {}", "[1 2]"}) {
    std::string error;
    EXPECT_FALSE(ParseJson(bad, &error).has_value()) << bad;
    EXPECT_NE(error, "") << bad;
  }
}

}  // namespace
}  // namespace rjlink::testing
