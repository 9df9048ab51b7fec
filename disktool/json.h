// A small JSON writer for the tool's --json outputs: objects and arrays
// written in order, strings escaped, numbers and booleans as they are.
#pragma once

#include <cstdint>
#include <string>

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
  JsonWriter& Number(uint64_t value);
  JsonWriter& Bool(bool value);

 private:
  void BeforeValue();
  void Quote(const std::string& s);

  std::string out_;
  bool needComma_ = false;
};
