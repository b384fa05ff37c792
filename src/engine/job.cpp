/*
 * Turns download records into JSON and back. One table of fields drives both directions: the
 * writer walks it to print a record, and a SAX reader looks keys or positions up in it to fill
 * records straight from the parser's events. The reader is a state machine whose current mode
 * decides which events may come next; the first one that does not fit stops the parse with an
 * error. The outer reading function starts over when the stop came from an oversized number inside
 * a value that is skipped anyway.
 */
#include "engine/job.h"

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <variant>

namespace engine {

namespace {

// Indexed by the numeric value of Status, so the order has to match the enum: paused has the value
// 3 and finds its name at index 3.
constexpr std::array<std::string_view, 8> kStatusNames{
    "queued", "running", "processing", "paused", "done", "error", "canceled", "scheduled"};

// Stands in the same order as the alternatives of Member, because a field's kind is its variant
// index cast to this type. A double member has index 2, which is `real`.
enum class Kind : std::uint8_t { text, flag, real, u64, i64, u8, status, texts };

using Member = std::variant<std::string Job::*, bool Job::*, double Job::*, std::uint64_t Job::*,
                            std::int64_t Job::*, std::uint8_t Job::*, Status Job::*,
                            std::vector<std::string> Job::*>;

// The one list of the record's fields, in the written key order: the reader,
// the writer and the array form all go by it.
struct Field {
  std::string_view name;
  Member member;
  // False for a key that is accepted when reading but left out when writing.
  bool written = true;

  constexpr Kind kind() const { return static_cast<Kind>(member.index()); }
};

// Must not exceed 64: the reader marks the keys it has seen as bits of one 64-bit word.
constexpr int kFieldCount = 34;

// The order matters beyond the written text: a record in array form is read by position, so moving
// an entry or adding one in the middle would put the values of existing arrays into the wrong
// fields. New fields belong at the end.
constexpr std::array<Field, kFieldCount> kFields{{
    {"id", &Job::id},
    {"url", &Job::url},
    {"title", &Job::title},
    {"thumbnail", &Job::thumbnail},
    {"site", &Job::site},
    {"duration", &Job::duration},
    {"kind", &Job::kind},
    {"quality", &Job::quality},
    {"format", &Job::format},
    {"subs", &Job::subs},
    {"dir", &Job::dir},
    {"playlist", &Job::playlist},
    {"referer", &Job::referer},
    {"status", &Job::status},
    {"stage", &Job::stage},
    {"progress", &Job::progress},
    {"downloaded", &Job::downloaded},
    {"total", &Job::total},
    {"speed", &Job::speed},
    {"eta", &Job::eta},
    {"file", &Job::file},
    {"error", &Job::error},
    {"created", &Job::created},
    {"finished", &Job::finished},
    // Read for older lists, never written: the cookie file is private.
    {"cookieFile", &Job::cookieFile, false},
    {"noTurbo", &Job::noTurbo},
    {"infoFile", &Job::infoFile},
    {"fileName", &Job::fileName},
    {"sourceFile", &Job::sourceFile},
    {"convLevel", &Job::convLevel},
    {"section", &Job::section},
    {"autoDir", &Job::autoDir},
    {"startAt", &Job::startAt},
    // Added later: older lists have no such key, and it is written only
    // when a run produced several files.
    {"files", &Job::files},
}};

// Catches a kind added without its variant alternative, or the reverse. It compares the counts,
// not the order.
static_assert(static_cast<int>(Kind::texts) + 1 == std::variant_size_v<Member>);

// T has to be the type the field was declared with, otherwise std::get throws; the callers check
// kind() first.
template <class T>
T& member(Job& j, int i) {
  return j.*std::get<T Job::*>(kFields[static_cast<std::size_t>(i)].member);
}

// The job list as a SAX consumer: records are filled in place, with no
// intermediate document, so reading stays close to a plain parse.
class ListReader {
 public:
  explicit ListReader(std::vector<Job>& out) : out_(out) {}

  bool null() { return scalar(Tok::null); }
  // The value is parked in a member before scalar() runs, so one function can route scalars of
  // every type; the token tells it which member to read.
  bool boolean(bool b) {
    bool_ = b;
    return scalar(Tok::boolean);
  }
  bool number_integer(std::int64_t n) {
    int_ = n;
    return scalar(Tok::integer);
  }
  bool number_unsigned(std::uint64_t n) {
    uint_ = n;
    return scalar(Tok::unsigned_);
  }
  bool number_float(double d, const std::string&) {
    // Out of range matters only for a value that is kept: one under a key
    // this version does not know is skipped whatever it is.
    if (!std::isfinite(d) && !skipping()) return fail("number out of range");
    real_ = d;
    return scalar(Tok::real);
  }
  // Keeps just a pointer, since the string belongs to the parser; it is used or moved from before
  // this call returns.
  bool string(std::string& s) {
    str_ = &s;
    return scalar(Tok::string);
  }
  bool binary(util::json::Value::binary_t&) { return fail("binary value"); }

  bool start_object(std::size_t) {
    // Objects and arrays both count, the outer list included: level 128 passes, level 129 fails.
    if (++depth_ > 128) return fail("nesting too deep");
    switch (mode_) {
      case Mode::list:
        begin_record(false);
        return true;
      case Mode::record_object:
        if (pending_ < 0) return begin_skip(true);
        // Besides a plain string, a status may come as an object with one key, such as {"paused":
        // null}. The modes status_key, status_null and status_end let its three events through in
        // that order, so an empty object or a second key fails.
        if (kFields[pending_].kind() != Kind::status) return fail("wrong type");
        mode_ = Mode::status_key;
        return true;
      case Mode::record_array:
        if (pos_ >= kFieldCount) return fail("too many values");
        if (kFields[pos_].kind() != Kind::status) return fail("wrong type");
        // The position moves on already here, because closing the status object returns straight
        // to record_array for the next value.
        pending_ = pos_++;
        mode_ = Mode::status_key;
        return true;
      case Mode::skip:
        skip_keys_.emplace_back();
        skip_is_object_.push_back(true);
        return true;
      default:
        return fail("unexpected object");
    }
  }

  bool start_array(std::size_t) {
    if (++depth_ > 128) return fail("nesting too deep");
    switch (mode_) {
      case Mode::top:
        mode_ = Mode::list;
        return true;
      case Mode::list:
        begin_record(true);
        return true;
      case Mode::record_object:
        if (pending_ < 0) return begin_skip(false);
        return begin_texts(pending_);
      case Mode::record_array:
        if (pos_ >= kFieldCount) return fail("too many values");
        return begin_texts(pos_++);
      case Mode::skip:
        // An array has no keys but still gets an entry, so that each closing bracket inside a
        // skipped value can pop exactly one level.
        skip_keys_.emplace_back();
        skip_is_object_.push_back(false);
        return true;
      default:
        return fail("unexpected array");
    }
  }

  bool end_object() {
    --depth_;
    switch (mode_) {
      case Mode::record_object:
        return end_record();
      case Mode::status_end:
        pending_ = -1;
        mode_ = record_is_array_ ? Mode::record_array : Mode::record_object;
        return true;
      case Mode::skip:
        return end_skip();
      default:
        return fail("unexpected end of object");
    }
  }

  bool end_array() {
    --depth_;
    switch (mode_) {
      case Mode::list:
        mode_ = Mode::done;
        return true;
      case Mode::record_array:
        // An array may stop early; the fields it did not reach keep their defaults, as do keys
        // absent from an object record.
        return end_record();
      case Mode::texts:
        pending_ = -1;
        mode_ = record_is_array_ ? Mode::record_array : Mode::record_object;
        return true;
      case Mode::skip:
        return end_skip();
      default:
        return fail("unexpected end of array");
    }
  }

  bool key(std::string& k) {
    switch (mode_) {
      case Mode::record_object: {
        int i = find_field(k);
        if (i < 0) {
          // Unknown keys are remembered for the length of the record, so that a repeated one is
          // refused just like a repeated known key.
          for (const auto& u : unknown_keys_)
            if (u == k) return duplicate(k);
          unknown_keys_.push_back(k);
          pending_ = -1;
          return true;
        }
        // The table index is the bit number: `status`, at index 13, uses bit 13.
        std::uint64_t bit = std::uint64_t{1} << i;
        if (seen_ & bit) return duplicate(k);
        seen_ |= bit;
        pending_ = i;
        hint_ = i + 1;
        return true;
      }
      case Mode::status_key: {
        auto s = status_from_name(k);
        if (!s) return fail("not a status");
        job_.status = *s;
        mode_ = Mode::status_null;
        return true;
      }
      case Mode::skip: {
        // The innermost open level has its own key list, so the same key may appear again at
        // another depth.
        auto& keys = skip_keys_.back();
        for (const auto& u : keys)
          if (u == k) return duplicate(k);
        keys.push_back(k);
        return true;
      }
      default:
        return fail("unexpected key");
    }
  }

  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& e) {
    // The parser itself refuses a number it cannot hold (1e400) before this
    // reader sees it; inside a skipped value that is no error.
    if (e.id == 406 && skipping()) skipped_number_ = {pos, token.size()};
    // A reason recorded earlier by the reader is kept in favour of the parser's own text.
    if (error_.empty()) error_ = e.what();
    return false;
  }

  const std::string& error() const { return error_; }
  // Where the number that stopped the read inside a skipped value ends, and
  // its length.
  std::optional<std::pair<std::size_t, std::size_t>> skipped_number() const {
    return skipped_number_;
  }

 private:
  enum class Mode : std::uint8_t {
    top,
    list,
    record_object,
    record_array,
    status_key,
    status_null,
    status_end,
    texts,
    skip,
    done,
  };
  enum class Tok : std::uint8_t { null, boolean, integer, unsigned_, real, string };

  bool duplicate(const std::string& k) {
    error_ = util::json::duplicate_key_error(k);
    return false;
  }

  // Covers the inside of an unknown object or array, and also the moment after an unknown key when
  // its value has not yet changed the mode.
  bool skipping() const {
    return mode_ == Mode::skip || (mode_ == Mode::record_object && pending_ < 0);
  }

  // Keeps the first reason. The false it returns makes the parser stop, so handlers can return
  // this call directly.
  bool fail(const char* why) {
    if (error_.empty()) error_ = why;
    return false;
  }

  int find_field(std::string_view k) {
    // Keys in written order match here with one comparison. After `finished` the hint points at
    // `cookieFile`, which is not written, so `noTurbo` is found by the scan and the hint fits
    // again from there.
    if (hint_ < kFieldCount && kFields[hint_].name == k) return hint_;
    for (int i = 0; i < kFieldCount; ++i)
      if (kFields[i].name == k) return i;
    return -1;
  }

  void begin_record(bool as_array) {
    // Starts from fresh defaults: end_record() has moved the previous job away, and nothing of it
    // may show up in this record.
    job_ = Job{};
    seen_ = 0;
    unknown_keys_.clear();
    pending_ = -1;
    pos_ = 0;
    hint_ = 0;
    record_is_array_ = as_array;
    mode_ = as_array ? Mode::record_array : Mode::record_object;
  }

  bool end_record() {
    out_.push_back(std::move(job_));
    mode_ = Mode::list;
    return true;
  }

  bool begin_texts(int i) {
    if (kFields[i].kind() != Kind::texts) return fail("wrong type");
    // Names the list that scalar() appends to. The array form needs this as well, since its
    // position has already moved past the field.
    pending_ = i;
    mode_ = Mode::texts;
    return true;
  }

  bool begin_skip(bool object) {
    mode_ = Mode::skip;
    skip_keys_.clear();
    skip_is_object_.clear();
    skip_keys_.emplace_back();
    skip_is_object_.push_back(object);
    return true;
  }

  bool end_skip() {
    skip_keys_.pop_back();
    skip_is_object_.pop_back();
    // Skipping starts only from an object record, so that is the mode to return to once the
    // outermost skipped value has closed.
    if (skip_keys_.empty()) mode_ = Mode::record_object;
    return true;
  }

  bool scalar(Tok t) {
    switch (mode_) {
      case Mode::record_object:
        if (pending_ < 0) return true;  // value of a key we do not know
        return assign(pending_, t);
      case Mode::record_array:
        if (pos_ >= kFieldCount) return fail("too many values");
        return assign(pos_++, t);
      case Mode::skip:
        return true;
      case Mode::texts:
        if (t != Tok::string) return fail("wrong type");
        member<std::vector<std::string>>(job_, pending_).push_back(std::move(*str_));
        return true;
      case Mode::status_null:
        if (t != Tok::null) return fail("wrong type");
        mode_ = Mode::status_end;
        return true;
      default:
        return fail("unexpected value");
    }
  }

  // Stores the parked value in field `i` if its token suits the field's kind. There is no
  // conversion between text, flags and numbers; a mismatch, null included, fails the whole read.
  bool assign(int i, Tok t) {
    switch (kFields[i].kind()) {
      case Kind::text:
        if (t != Tok::string) return fail("wrong type");
        member<std::string>(job_, i) = std::move(*str_);
        return true;
      case Kind::flag:
        if (t != Tok::boolean) return fail("wrong type");
        member<bool>(job_, i) = bool_;
        return true;
      case Kind::real: {
        double* d = &member<double>(job_, i);
        // The parser reports numbers by their form: 12.5 comes as real, 12 as unsigned and -12 as
        // integer, and a real field takes all three.
        if (t == Tok::real)
          *d = real_;
        else if (t == Tok::unsigned_)
          *d = static_cast<double>(uint_);
        else if (t == Tok::integer)
          *d = static_cast<double>(int_);
        else
          return fail("wrong type");
        return true;
      }
      case Kind::u64:
        // Refuses -1, which comes as an integer token, and 1.0, which comes as real.
        if (t != Tok::unsigned_) return fail("wrong type");
        member<std::uint64_t>(job_, i) = uint_;
        return true;
      case Kind::u8:
        // The range is checked before the cast, which would turn 256 into 0.
        if (t != Tok::unsigned_ || uint_ > 255) return fail("wrong type");
        member<std::uint8_t>(job_, i) = static_cast<std::uint8_t>(uint_);
        return true;
      case Kind::i64:
        // Negative numbers take this branch and non-negative ones the next, where a value above
        // the signed maximum is refused because it would not fit.
        if (t == Tok::integer) {
          member<std::int64_t>(job_, i) = int_;
        } else if (t == Tok::unsigned_ &&
                   uint_ <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          member<std::int64_t>(job_, i) = static_cast<std::int64_t>(uint_);
        } else {
          return fail("wrong type");
        }
        return true;
      case Kind::status: {
        if (t != Tok::string) return fail("wrong type");
        auto s = status_from_name(*str_);
        if (!s) return fail("not a status");
        member<Status>(job_, i) = *s;
        return true;
      }
      case Kind::texts:
        // A list is filled through start_array() and the texts mode, so a single value in its
        // place is an error.
        return fail("wrong type");
    }
    return fail("wrong type");
  }

  std::vector<Job>& out_;
  Mode mode_ = Mode::top;
  int depth_ = 0;
  Job job_;
  std::uint64_t seen_ = 0;
  std::vector<std::string> unknown_keys_;
  // Index of the field whose value is expected or being read; -1 stands for an unknown key or no
  // key yet.
  int pending_ = -1;
  // Next table index to fill in an array record.
  int pos_ = 0;
  int hint_ = 0;
  bool record_is_array_ = false;
  std::vector<std::vector<std::string>> skip_keys_;
  std::vector<bool> skip_is_object_;
  std::string error_;
  std::optional<std::pair<std::size_t, std::size_t>> skipped_number_;

  bool bool_ = false;
  std::int64_t int_ = 0;
  std::uint64_t uint_ = 0;
  double real_ = 0;
  std::string* str_ = nullptr;
};

}  // namespace

std::string_view status_name(Status s) {
  return kStatusNames[static_cast<std::size_t>(s)];
}

// The match is exact, including case; an unknown name gives nullopt, which the reader turns into
// an error.
std::optional<Status> status_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i)
    if (kStatusNames[i] == name) return static_cast<Status>(i);
  return std::nullopt;
}

void write_job(util::json::Writer& w, const Job& j) {
  w.begin_object();
  for (const auto& f : kFields) {
    if (!f.written) continue;
    // The visitor receives a pointer to member of the field's own type, so the form to write is
    // chosen at compile time: a status by its name, a list as an array, the rest as plain values.
    std::visit(
        [&](auto m) {
          if constexpr (std::is_same_v<decltype(m), Status Job::*>) {
            w.field(f.name, status_name(j.*m));
          } else if constexpr (std::is_same_v<decltype(m), std::vector<std::string> Job::*>) {
            // Leaves just the lambda: this key is omitted and the loop goes on with the next
            // field.
            if ((j.*m).empty()) return;
            w.key(f.name).begin_array();
            for (const auto& text : j.*m)
              w.value(text);
            w.end_array();
          } else {
            w.field(f.name, j.*m);
          }
        },
        f.member);
  }
  w.end_object();
}

std::string job_to_json(const Job& job) {
  util::json::Writer w;
  write_job(w, job);
  return w.take();
}

util::json::Value job_to_value(const Job& job) {
  // The written text is the single source of the key set and value forms.
  auto v = util::json::parse(job_to_json(job));
  // Gives an empty object if the text does not parse.
  return v ? std::move(v).value() : util::json::Value::object();
}

namespace {

// `deref` turns a list element into a job, so plain records and shared pointers go through the
// same loop and give the same text.
template <class List, class Deref>
std::string list_to_json(const List& jobs, Deref deref) {
  util::json::Writer w;
  w.begin_array();
  for (const auto& j : jobs)
    write_job(w, deref(j));
  w.end_array();
  return w.take();
}

}  // namespace

std::string jobs_to_json(const std::vector<Job>& jobs) {
  return list_to_json(jobs, [](const Job& j) -> const Job& { return j; });
}

std::string snapshot_to_json(const std::vector<std::shared_ptr<const Job>>& jobs) {
  return list_to_json(jobs, [](const auto& p) -> const Job& { return *p; });
}

util::Result<std::vector<Job>> read_jobs(std::string_view text) {
  if (auto bad = util::json::refused_bytes(text)) return util::Err(*bad);
  std::string patched;
  std::string_view input = text;
  // Each round that stops at an out-of-range number inside a skipped value
  // reads again with that number written as 0, which nothing keeps.
  for (int round = 0;; ++round) {
    // A new list and reader for each round, because parsing starts again at the beginning and the
    // records read so far would otherwise appear twice.
    std::vector<Job> jobs;
    ListReader reader(jobs);
    bool ok = false;
    try {
      // The final `true` asks for strict parsing: anything but whitespace after the list is an
      // error.
      ok = util::json::Value::sax_parse(input.begin(), input.end(), &reader,
                                        util::json::Value::input_format_t::json, true);
    } catch (const std::exception& e) {
      return util::Err(e.what());
    }
    if (ok) return jobs;
    auto at = reader.skipped_number();
    // The limit on rounds bounds the repeated work, and the position checks keep the replacement
    // inside the text. For 1e400 ending at offset 20 the length is 5, so the bytes from 15 to 19
    // become a single 0.
    if (at && round < 10'000 && at->second > 0 && at->first >= at->second &&
        at->first <= input.size()) {
      // `input` may already view `patched`, so the copy is completed before the old text is
      // replaced, and the view is set anew afterwards.
      patched = std::string(input);
      patched.replace(at->first - at->second, at->second, "0");
      input = patched;
      continue;
    }
    return util::Err(reader.error().empty() ? "invalid job list" : reader.error());
  }
}

}  // namespace engine
