// A small JSON writer for the tool's --json outputs: objects and arrays
// written in order, strings escaped, numbers and booleans as they are.
//
// Every string is written as strict JSON text, whatever its bytes: file
// names on Linux are bytes, not necessarily UTF-8. Well-formed UTF-8 passes
// (control characters escaped); each byte that is not part of a well-formed
// UTF-8 sequence (a stray continuation byte, an overlong form, an encoded
// surrogate, a code point above U+10FFFF, a cut-off sequence) is written as
// \ufffd, the replacement character. A file name is also written whole, as
// hexadecimal bytes, beside such a string (JsonWriter::Name), so that no
// name is lost.
#pragma once

#include <cstdint>
#include <string>

// True when `s` is well-formed UTF-8 throughout.
bool Json_IsUtf8(const std::string& s);

class JsonWriter {
 public:
  // Output so far.
  const std::string& str() const { return out_; }

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // The key of the next value inside an object.
  JsonWriter& Key(const std::string& key);
  JsonWriter& String(const std::string& value);
  // A file name under `key`; when it is not UTF-8, its bytes follow under
  // `key` + "-hex" as lower-case hexadecimal digits, two a byte.
  JsonWriter& Name(const std::string& key, const std::string& name);
  JsonWriter& Number(uint64_t value);
  JsonWriter& Bool(bool value);

 private:
  void BeforeValue();
  // An object's or an array's first and last character.
  JsonWriter& Open(char bracket);
  JsonWriter& Close(char bracket);
  void Quote(const std::string& s);

  std::string out_;
  bool needComma_ = false;
};
