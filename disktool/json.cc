// The tool's JSON writer. Strings are escaped as JSON requires: quotes,
// backslashes and control characters; other bytes pass as they are.
#include "disktool/json.h"

#include <cstdio>

// Builds JSON text by appending to one string, with a single flag deciding where commas go. Each
// value or key passes through BeforeValue, which writes a comma if something precedes it at the
// same level. Opening a container or writing a key clears the flag, so what follows gets no comma;
// closing a container sets it, which is why no stack of levels is needed. Nesting is not checked:
// callers must pair Begin with End and write one value after each key.
void JsonWriter::BeforeValue() {
  if (needComma_) out_ += ',';
  needComma_ = true;
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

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

void JsonWriter::Quote(const std::string& s) {
  out_ += '"';
  // Taken as unsigned so that bytes from 0x80 up, parts of UTF-8 sequences among them, do not turn
  // negative where char is signed and fall into the control-character branch below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\n': out_ += "\\n"; break;
      case '\t': out_ += "\\t"; break;
      case '\r': out_ += "\\r"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out_ += esc;
        } else {
          out_ += static_cast<char>(c);
        }
    }
  }
  out_ += '"';
}
