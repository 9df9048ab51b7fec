// The tool's JSON writer. Strings are escaped as JSON requires (quotes,
// backslashes, control characters), and bytes that are not UTF-8 become
// U+FFFD, so that every output is valid JSON for any parser.
#include "disktool/json.h"

#include <cstddef>
#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence at s[i], or 0 when the byte
// there does not begin one. The ranges of the second byte keep out overlong
// forms (E0, F0), encoded surrogates (ED) and code points above U+10FFFF (F4).
size_t JsonUtf8Length(const std::string& s, size_t i) {
  const auto byte = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const auto cont = [&](size_t k) { return (byte(k) & 0xC0) == 0x80; };
  const unsigned c = byte(0);
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;  // a continuation byte, or the overlong C0 and C1
  const unsigned c1 = byte(1);
  if (c < 0xE0) return cont(1) ? 2 : 0;
  if (c < 0xF0) {
    const bool second = c == 0xE0 ? c1 >= 0xA0 && c1 <= 0xBF : c == 0xED ? c1 >= 0x80 && c1 <= 0x9F : cont(1);
    return second && cont(2) ? 3 : 0;
  }
  if (c < 0xF5) {
    const bool second = c == 0xF0 ? c1 >= 0x90 && c1 <= 0xBF : c == 0xF4 ? c1 >= 0x80 && c1 <= 0x8F : cont(1);
    return second && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// The code point of the well-formed sequence of `length` bytes at s[i].
unsigned JsonCodePoint(const std::string& s, size_t i, size_t length) {
  static constexpr unsigned kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  unsigned cp = static_cast<unsigned char>(s[i]) & kLeadMask[length];
  for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

// Characters written as escapes although JSON would take them as they are:
// DEL, the C1 controls, and the line and paragraph separators, which
// end a line in some readers.
bool JsonEscapedAnyway(unsigned cp) { return cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

void JsonAppendEscape(std::string& out, unsigned cp) {
  char esc[8];
  std::snprintf(esc, sizeof esc, "\\u%04x", cp);
  out += esc;
}

}  // namespace

bool Json_IsUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = JsonUtf8Length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Builds JSON text by appending to one string, with a single flag deciding where commas go. Each
// value or key passes through BeforeValue, which writes a comma if something precedes it at the
// same level. Opening a container or writing a key clears the flag, so what follows gets no comma;
// closing a container sets it, which is why no stack of levels is needed. Nesting is not checked:
// callers must pair Begin with End and write one value after each key.
void JsonWriter::BeforeValue() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

JsonWriter& JsonWriter::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::Close(char bracket) {
  out_ += bracket;
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginObject() { return Open('{'); }
JsonWriter& JsonWriter::EndObject() { return Close('}'); }
JsonWriter& JsonWriter::BeginArray() { return Open('['); }
JsonWriter& JsonWriter::EndArray() { return Close(']'); }

JsonWriter& JsonWriter::Key(const std::string& key) {
  BeforeValue();
  Quote(key);
  out_ += ':';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::String(const std::string& value) {
  BeforeValue();
  Quote(value);
  return *this;
}

JsonWriter& JsonWriter::Number(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Name(const std::string& key, const std::string& name) {
  Key(key).String(name);
  if (Json_IsUtf8(name)) return *this;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : name) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return Key(key + "-hex").String(hex);
}

void JsonWriter::Quote(const std::string& s) {
  out_ += '"';
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = JsonUtf8Length(s, i);
    if (n == 0) {
      JsonAppendEscape(out_, 0xFFFD);  // one for each byte that is not UTF-8
      ++i;
      continue;
    }
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\t': out_ += "\\t"; break;
      case '\r': out_ += "\\r"; break;
      default: {
        const unsigned cp = JsonCodePoint(s, i, n);
        if (cp < 0x20 || JsonEscapedAnyway(cp)) {
          JsonAppendEscape(out_, cp);
        } else {
          out_.append(s, i, n);
        }
      }
    }
    i += n;
  }
  out_ += '"';
}
