// A strict JSON reader for tests that check a program's JSON output: the
// whole text must be one value as RFC 8259 has it (no raw control bytes in
// strings, only the defined escapes, valid UTF-8, nothing after the value).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rjlink::testing {

struct JsonValue {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  double number = 0;
  std::string string;  // UTF-8, escapes decoded
  std::vector<JsonValue> array;
  // An object's members in order of appearance: names[k] names values[k].
  std::vector<std::string> names;
  std::vector<JsonValue> values;

  // The member `key` of an object, or nullptr.
  const JsonValue* Find(std::string_view key) const;
  // The member `key`; a null value when there is none.
  const JsonValue& operator[](std::string_view key) const;
  const JsonValue& operator[](std::size_t index) const { return array.at(index); }
};

// False, with the byte offset and what was wrong in `error`, for any text that
// is not exactly one JSON value (surrounding white space allowed).
bool ParseJson(std::string_view text, JsonValue* out, std::string* error);

}  // namespace rjlink::testing
