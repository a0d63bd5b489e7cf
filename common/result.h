#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tavlo {

// A failure as a value: a message for people and, where the system gave one, its errno.
struct Error {
  std::string message;
  int code = 0;
};

// The value of an operation that can fail. Exceptions never cross module boundaries; failures
// travel as Result instead.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

// The errno-based failure of a system call, as "<what>: <strerror>".
Error system_error(const std::string& what, int errno_value);

}  // namespace tavlo
