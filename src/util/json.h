#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

// One strict reader and one ordered writer for every file and message the
// program reads or writes as JSON.
namespace util::json {

// Parsed values keep number kinds apart: a literal written with a minus sign
// (also "-0") is number_integer, any other integer literal number_unsigned,
// anything with a fraction or exponent (or beyond 64 bits) number_float.
using Value = nlohmann::json;

// Strict reading: one value with only JSON white space around it, no byte
// order mark, no key twice in one object, no nesting deeper than max_depth,
// valid UTF-8, finite numbers.
Result<Value> parse(std::string_view text, int max_depth = 128);

// What every strict reader refuses before parsing: a byte order mark, a NUL
// byte anywhere. None when the bytes may be parsed.
std::optional<std::string> refused_bytes(std::string_view text);
// The strict readers' error for a key given twice; it names the key.
std::string duplicate_key_error(std::string_view key);

// Field readers for records: false on a type breach (null is never accepted).
bool read(const Value& v, std::string& out);
bool read(const Value& v, bool& out);
bool read(const Value& v, double& out);
bool read(const Value& v, std::uint8_t& out);
bool read(const Value& v, std::uint32_t& out);
bool read(const Value& v, std::uint64_t& out);
bool read(const Value& v, std::int64_t& out);

// Streaming writer. Keys come out in the order they are written; pretty mode
// indents by two spaces with ": " after keys and no final line break.
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& value(std::string_view s);
  Writer& value(const char* s) { return value(std::string_view(s)); }
  Writer& value(const std::string& s) { return value(std::string_view(s)); }
  Writer& value(bool b);
  Writer& value(double d);
  Writer& value(std::int64_t n);
  Writer& value(std::uint64_t n);
  Writer& value(int n) { return value(static_cast<std::int64_t>(n)); }
  Writer& value(std::uint32_t n) { return value(static_cast<std::uint64_t>(n)); }
  Writer& value(std::uint8_t n) { return value(static_cast<std::uint64_t>(n)); }
  Writer& null();
  Writer& value(const Value& v);
  // Inserts already serialised JSON text as the next value.
  Writer& raw(std::string_view json);

  template <class T>
  Writer& field(std::string_view k, const T& v) {
    key(k);
    return value(v);
  }

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  Writer& end_container(char close);
  void newline();

  std::string out_;
  bool pretty_;
  // Members written so far in each open container.
  std::vector<std::size_t> counts_;
  bool after_key_ = false;
};

// Serialises a parsed value (object keys in the value's own order, which is
// sorted for Value).
std::string write(const Value& v, bool pretty = false);
// A JSON string literal for the text (invalid UTF-8 replaced).
std::string quote(std::string_view s);
// Shortest round-trip form, ".0" after whole numbers; non-finite gives 0.0.
void append_double(std::string& out, double d);

}  // namespace util::json
