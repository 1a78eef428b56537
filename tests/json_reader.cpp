/*
 * Parses JSON text by recursive descent into a JsonValue tree, in one pass and without backing up.
 * Value looks at one byte and hands over to the method for that type; Array and Object call Value
 * again for what they hold. These methods share the read position and the first error, and a false
 * return passes straight up to Document, which adds the byte offset. The caller then walks the
 * tree with Find and the index operators.
 */
#include "json_reader.h"

#include <cstdlib>

namespace rjlink::testing {

namespace {

// The position stands on the first unread byte, and a method that succeeds leaves it just past
// what it read. The text is only viewed, so it must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool Document(JsonValue* out, std::string* error) {
    SkipSpace();
    // White space is skipped on both sides, then the text must be used up. "{} {}" stops at its
    // second brace and reports "at byte 3: text after the value".
    bool ok = Value(out, 0) && (SkipSpace(), pos_ == text_.size() || Fail("text after the value"));
    if (!ok) *error = "at byte " + std::to_string(pos_) + ": " + error_;
    return ok;
  }

 private:
  // Bounds the recursion, so that deep nesting gives an error and does not exhaust the stack. The
  // outermost value has depth 0, so a value inside 64 arrays still passes and one inside 65 is
  // refused.
  static constexpr int kMaxDepth = 64;

  bool Fail(const char* what) {
    // The first message wins, being the closest to the cause: a bad hex digit in a low surrogate
    // stays "hex digit expected", though the caller then reports a lone surrogate.
    if (error_.empty()) error_ = what;
    return false;
  }
  void SkipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool Literal(std::string_view word) {
    // substr is cut off at the end of the text, so a short "tru" simply compares unequal.
    if (text_.substr(pos_, word.size()) != word) return Fail("unknown literal");
    pos_ += word.size();
    return true;
  }

  bool Value(JsonValue* out, int depth) {
    if (depth > kMaxDepth) return Fail("nested too deep");
    if (pos_ >= text_.size()) return Fail("value expected");
    char c = text_[pos_];
    switch (c) {
      case 'n':
        out->type = JsonValue::Type::kNull;
        return Literal("null");
      case 't':
        out->type = JsonValue::Type::kBool;
        out->boolean = true;
        return Literal("true");
      case 'f':
        out->type = JsonValue::Type::kBool;
        // The flag needs no setting: each caller passes a fresh value, where it is already false.
        return Literal("false");
      case '"':
        out->type = JsonValue::Type::kString;
        return String(&out->string);
      case '[':
        out->type = JsonValue::Type::kArray;
        return Array(out, depth);
      case '{':
        out->type = JsonValue::Type::kObject;
        return Object(out, depth);
      // Any other byte is tried as a number, so a stray letter or the ']' in "[1,]" ends as
      // "number expected".
      default:
        out->type = JsonValue::Type::kNumber;
        return Number(&out->number);
    }
  }

  bool Number(double* out) {
    std::size_t start = pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    // A leading zero stands alone. In "01" the number ends after the 0, and the 1 is then refused
    // as text after the value.
    if (pos_ < text_.size() && text_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return Fail("number expected");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!digits()) return Fail("digits expected after '.'");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!digits()) return Fail("digits expected in the exponent");
    }
    *out = std::strtod(std::string(text_.substr(start, pos_ - start)).c_str(), nullptr);
    return true;
  }

  // Expects a code point that is not a surrogate; String sees to that. For example 20AC takes the
  // three-byte branch: E0|2, 80|02 and 80|2C give E2 82 AC.
  static void AppendUtf8(unsigned code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  bool Hex4(unsigned* out) {
    if (pos_ + 4 > text_.size()) return Fail("four hex digits expected");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text_[pos_++];
      v *= 16;
      if (c >= '0' && c <= '9') {
        v += static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v += static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v += static_cast<unsigned>(c - 'A' + 10);
      } else {
        return Fail("hex digit expected");
      }
    }
    *out = v;
    return true;
  }

  // One UTF-8 sequence as it stands in the text, checked.
  bool Utf8(std::string* out) {
    auto c = static_cast<unsigned char>(text_[pos_]);
    // The lead byte tells how many bytes follow. 80 to BF only continue a sequence, C0 and C1
    // could only start overlong forms, and F5 upwards would pass U+10FFFF, so all these give 0 and
    // are refused.
    std::size_t follow = (c >= 0xC2 && c <= 0xDF)   ? 1
                         : (c >= 0xE0 && c <= 0xEF) ? 2
                         : (c >= 0xF0 && c <= 0xF4) ? 3
                                                    : 0;
    if (follow == 0 || pos_ + follow >= text_.size()) return Fail("invalid UTF-8");
    for (std::size_t k = 1; k <= follow; ++k) {
      if ((static_cast<unsigned char>(text_[pos_ + k]) & 0xC0) != 0x80)
        return Fail("invalid UTF-8");
    }
    auto second = static_cast<unsigned char>(text_[pos_ + 1]);
    // The second byte is narrower after four leads: E0 and F0 would otherwise allow overlong
    // forms, ED the surrogates, and F4 code points above U+10FFFF.
    if ((c == 0xE0 && second < 0xA0) || (c == 0xED && second >= 0xA0) ||
        (c == 0xF0 && second < 0x90) || (c == 0xF4 && second >= 0x90))
      return Fail("invalid UTF-8");
    out->append(text_.substr(pos_, follow + 1));
    pos_ += follow + 1;
    return true;
  }

  bool String(std::string* out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= text_.size()) return Fail("unterminated string");
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("raw control byte in a string");
      if (c >= 0x80) {
        if (!Utf8(out)) return false;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= text_.size()) return Fail("unterminated escape");
      char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out->push_back(e);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          unsigned code = 0;
          if (!Hex4(&code)) return false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned low = 0;
            if (text_.substr(pos_, 2) != "\\u") return Fail("lone surrogate");
            pos_ += 2;
            if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return Fail("lone surrogate");
            // Each half carries ten bits: D83D and DE00 give 10000 + (3D << 10) + 200 = 1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return Fail("lone surrogate");
          }
          AppendUtf8(code, out);
          break;
        }
        default:
          return Fail("unknown escape");
      }
    }
  }

  bool Array(JsonValue* out, int depth) {
    ++pos_;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // The element is parsed in place. The pointer holds, as nested calls grow only the element's
      // own vectors.
      out->array.emplace_back();
      if (!Value(&out->array.back(), depth + 1)) return false;
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      return Fail("',' or ']' expected");
    }
  }

  bool Object(JsonValue* out, int depth) {
    ++pos_;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("member name expected");
      std::string key;
      if (!String(&key)) return false;
      SkipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return Fail("':' expected");
      ++pos_;
      SkipSpace();
      JsonValue value;
      if (!Value(&value, depth + 1)) return false;
      if (out->Find(key)) return Fail("member repeated");
      // Both lists grow together, after all checks, so names[k] keeps matching values[k].
      out->names.push_back(std::move(key));
      out->values.push_back(std::move(value));
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      return Fail("',' or '}' expected");
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// The pointer leads into this value's own list and holds only while that list is unchanged. A
// value that is not an object has no names and gives nullptr.
const JsonValue* JsonValue::Find(std::string_view key) const {
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (names[k] == key) return &values[k];
  }
  return nullptr;
}

const JsonValue& JsonValue::operator[](std::string_view key) const {
  // Static, so the returned reference stays valid and lookups can be chained: with "a" missing,
  // doc["a"]["b"] is again a null value.
  static const JsonValue kNone;
  const JsonValue* found = Find(key);
  return found ? *found : kNone;
}

bool ParseJson(std::string_view text, JsonValue* out, std::string* error) {
  *out = JsonValue();
  // After a failure the output may hold the part read so far; after a success the error string is
  // left as it was.
  return Reader(text).Document(out, error);
}

}  // namespace rjlink::testing
