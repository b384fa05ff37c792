/*
 * Carries either a value or a failure text out of a call. The general template keeps both in one
 * variant whose index is the state, so ok() must be checked before value(); the void
 * specialization has no value and keeps a flag beside the text.
 */
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace util {

// A user-facing failure text. Constructing a Result from it marks failure.
struct Err {
  std::string message;
  explicit Err(std::string m) : message(std::move(m)) {}
};

template <class T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The caller builds the fallback even when it goes unused.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }
  // Throws std::bad_variant_access on a success, while Result<void> answers an empty string there.
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Err> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : err_(std::move(e.message)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return err_; }

 private:
  std::string err_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace util
