// A small JSON reader for tests that check a tool's --json output: objects,
// arrays, strings, numbers, true, false and null, as RFC 8259 writes them.
// Strings come back as bytes: UTF-8 text as it stands, a \u escape as the
// UTF-8 form of its code point (surrogate pairs joined), or, with
// JsonEscapes::kBytes, \u0080 to \u00FF as the one byte of that value: the
// form in which rjcheck writes bytes of a reply that are not UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rjlink::testing {

struct JsonValue {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;   // an array's elements, or an object's member values
  std::vector<std::string> keys;  // an object's member names, beside their values

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsBool() const { return kind == Kind::kBool; }
  bool IsNumber() const { return kind == Kind::kNumber; }
  bool IsString() const { return kind == Kind::kString; }
  bool IsArray() const { return kind == Kind::kArray; }
  bool IsObject() const { return kind == Kind::kObject; }
  // The member `key` of an object; nullptr when absent or not an object.
  const JsonValue* Find(std::string_view key) const;
};

enum class JsonEscapes { kUnicode, kBytes };

// The one value that `text` holds (blanks around it allowed); nothing, with
// the reason and the offset in `*error`, when it is not valid JSON.
std::optional<JsonValue> ParseJson(std::string_view text, std::string* error,
                                   JsonEscapes escapes = JsonEscapes::kUnicode);

}  // namespace rjlink::testing
