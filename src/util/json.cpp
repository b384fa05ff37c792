/*
 * Turns JSON text into a value tree and values back into text. parse screens the raw bytes, then
 * lets the nlohmann SAX parser drive StrictSax, which builds the tree in place and stops at the
 * first breach; the read overloads then take fields out of that tree by kind. On the way out,
 * Writer appends to one string, and its stack of member counts and its pending-key flag decide
 * where commas and line breaks go. Writer relies on its caller for balanced begin and end calls
 * and a key before each object member.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "util/text.h"

namespace util::json {

namespace {

// Handlers return false to stop the parse. The pointers in stack_ stay valid although arrays move
// their elements when they grow: an array grows only while it is innermost, when no pointer to one
// of its elements is on the stack.
class StrictSax {
 public:
  StrictSax(Value& root, int max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(std::int64_t n) { return put(Value(n)); }
  bool number_unsigned(std::uint64_t n) { return put(Value(n)); }
  bool number_float(double d, const std::string&) {
    if (!std::isfinite(d)) return fail("number out of range");
    return put(Value(d));
  }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return fail("binary value"); }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The member is created at once, as null, so one lookup both finds a duplicate and gives the
  // place for the value event that follows. In {"a":1,"a":2} the second "a" is not inserted and
  // the parse ends there.
  bool key(std::string& k) {
    Value& obj = *stack_.back();
    auto [it, inserted] = obj.get_ref<Value::object_t&>().try_emplace(std::move(k));
    if (!inserted) {
      error_ = duplicate_key_error(it->first);
      return false;
    }
    pending_key_ = &it->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // A reason set by a handler is more exact than the parser's message, so it is not overwritten.
    if (error_.empty()) error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(const char* why) {
    error_ = why;
    return false;
  }

  // Gives the place for the next value: the root, a fresh element at the end of the open array, or
  // the member that key() just made. Call it once per value, since each call on an array adds an
  // element.
  Value* slot() {
    if (stack_.empty()) return &root_;
    Value& top = *stack_.back();
    if (top.is_array()) {
      top.get_ref<Value::array_t&>().emplace_back();
      return &top.get_ref<Value::array_t&>().back();
    }
    return pending_key_;
  }

  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }

  bool open(Value v) {
    // Tested before anything is stored. With max_depth 2, [[1]] passes, while a third opening
    // bracket finds two entries on the stack and fails.
    if (static_cast<int>(stack_.size()) >= max_depth_) return fail("nesting too deep");
    Value* s = slot();
    *s = std::move(v);
    // The pointer is to the container in its final place, after the move, so children are written
    // straight into the tree.
    stack_.push_back(s);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  int max_depth_;
  std::vector<Value*> stack_;
  // Not cleared after use: the grammar puts a key before each value in an object, so slot() finds
  // a fresh pointer there.
  Value* pending_key_ = nullptr;
  std::string error_;
};

}  // namespace

std::optional<std::string> refused_bytes(std::string_view text) {
  // The parser would skip a leading mark silently, so it has to be caught here.
  if (text.starts_with("\xEF\xBB\xBF")) return "byte order mark";
  // The parser takes a NUL byte for the end of the input, which would let
  // anything after it through as "no trailing text".
  if (text.find('\0') != std::string_view::npos) return "NUL byte in the text";
  return std::nullopt;
}

std::string duplicate_key_error(std::string_view key) {
  return "duplicate key `" + std::string(key) + "`";
}

Result<Value> parse(std::string_view text, int max_depth) {
  if (auto bad = refused_bytes(text)) return Err(*bad);
  Value root;
  StrictSax sax(root, max_depth);
  bool ok = false;
  try {
    // The last argument demands that the input ends after the value, so "1 2" is an error.
    ok = Value::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                          true);
  } catch (const std::exception& e) {
    return Err(e.what());
  }
  if (!ok) return Err(sax.error().empty() ? std::string("invalid JSON") : sax.error());
  return root;
}

// As in the other overloads, `out` is left untouched when the result is false, so a default put
// there beforehand survives.
bool read(const Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get_ref<const std::string&>();
  return true;
}

bool read(const Value& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

bool read(const Value& v, double& out) {
  if (v.is_number_float()) {
    out = v.get<double>();
  } else if (v.is_number_unsigned()) {
    out = static_cast<double>(v.get<std::uint64_t>());
  } else if (v.is_number_integer()) {
    out = static_cast<double>(v.get<std::int64_t>());
  } else {
    return false;
  }
  return true;
}

// Takes only the unsigned kind, so 5.0 and -0 are refused. The range test precedes the narrowing:
// for uint8_t, 255 passes and 256 fails instead of wrapping to 0.
template <class T>
static bool read_unsigned(const Value& v, T& out) {
  if (!v.is_number_unsigned()) return false;
  auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(n);
  return true;
}

bool read(const Value& v, std::uint8_t& out) {
  return read_unsigned(v, out);
}
bool read(const Value& v, std::uint32_t& out) {
  return read_unsigned(v, out);
}
bool read(const Value& v, std::uint64_t& out) {
  return read_unsigned(v, out);
}

bool read(const Value& v, std::int64_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    // 9223372036854775807 is the last value that fits; one more is refused. The signed branch
    // below needs no such test.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<std::int64_t>();
    return true;
  }
  return false;
}

// ---- writing ----

void append_double(std::string& out, double d) {
  if (!std::isfinite(d)) d = 0.0;
  // The shortest form of a double takes at most 24 characters, so the conversions into this buffer
  // cannot run out of room.
  char buf[32];
  if (d != std::trunc(d)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    out.append(buf, end);
    return;
  }
  // A whole number is written out with ".0" (100000.0, never 1e+05): the
  // shortest digits that read back to it, then the zeros the exponent asks
  // for. Below 2^53 those are the integer's own digits.
  if (std::fabs(d) < 9007199254740992.0 && !(d == 0 && std::signbit(d))) {
    auto [iend, iec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(d));
    out.append(buf, iend);
    out.append(".0");
    return;
  }
  // Reached from 2^53 upwards and for negative zero, whose sign the integer cast would lose.
  // 1.5e20 gives "1.5e+20": digits "15", exponent 20, so 20 - 1 = 19 zeros follow. Negative zero
  // gives "-0" with no zeros added, then ".0".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  const auto e = s.find('e');
  int exp = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  const bool negative = !digits.empty() && digits[0] == '-';
  const int count = static_cast<int>(digits.size()) - (negative ? 1 : 0);
  if (exp < count - 1) {  // not expected for a whole number; keep it exact
    char full[400];       // the largest double has 309 digits
    auto [fend, fec] = std::to_chars(full, full + sizeof full, d, std::chars_format::fixed);
    out.append(full, fend);
  } else {
    out.append(digits);
    out.append(static_cast<std::size_t>(exp - (count - 1)), '0');
  }
  out.append(".0");
}

static void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string clean;
  // `clean` must outlive the loop, because `s` points into it after a replacement. Valid text is
  // not copied.
  if (!is_valid_utf8(s)) {
    clean = lossy_utf8(s);
    s = clean;
  }
  out += '"';
  // Plain characters go in runs; only what needs an escape is looked at.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x80 up pass unchanged, so multi-byte characters are written as they are.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

// Indents by the number of open containers, so callers must push or pop counts_ before calling it.
void Writer::newline() {
  out_ += '\n';
  out_.append(counts_.size() * 2, ' ');
}

// Runs once ahead of each key and value. A key has already counted the member and written its
// comma, so the value after it only clears the flag. For a second member, the count goes from 1 to
// 2 and a comma comes first.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_ += ',';
  if (pretty_) newline();
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  counts_.push_back(0);
  return *this;
}

Writer& Writer::end_container(char close) {
  bool had = counts_.back() > 0;
  // Popped before the line break, so the closing bracket lines up with the parent's level. An
  // empty container gets no break and stays {} or [].
  counts_.pop_back();
  if (pretty_ && had) newline();
  out_ += close;
  return *this;
}

Writer& Writer::end_object() {
  return end_container('}');
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  counts_.push_back(0);
  return *this;
}

Writer& Writer::end_array() {
  return end_container(']');
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::value(double d) {
  before_value();
  append_double(out_, d);
  return *this;
}

Writer& Writer::value(std::int64_t n) {
  before_value();
  // The longest int64, with its sign, takes 20 characters.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::value(std::uint64_t n) {
  before_value();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, end);
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

// The text goes in byte for byte as one member, so in pretty mode it keeps its own layout.
Writer& Writer::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

// Recurses through the tree. It does not call before_value() itself, because the method each
// branch calls does so, and a second call would count the member twice.
Writer& Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      return end_object();
    case Value::value_t::array:
      begin_array();
      for (const auto& e : v)
        value(e);
      return end_array();
    case Value::value_t::string:
      return value(std::string_view(v.get_ref<const std::string&>()));
    case Value::value_t::boolean:
      return value(v.get<bool>());
    case Value::value_t::number_integer:
      return value(v.get<std::int64_t>());
    case Value::value_t::number_unsigned:
      return value(v.get<std::uint64_t>());
    case Value::value_t::number_float:
      return value(v.get<double>());
    // Null lands here, and so do kinds that JSON cannot express, such as binary.
    default:
      return null();
  }
}

std::string write(const Value& v, bool pretty) {
  Writer w(pretty);
  w.value(v);
  return w.take();
}

}  // namespace util::json
