#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tavlo {

// A failure as a value: a message for people, the system's error number where the system gave
// one, and a kind for code that must tell failures apart. The number says nothing of the kind: 1
// is EPERM from a system call, and something else again from another library.
struct Error {
  enum class Kind {
    kFailed,        // nothing more is known than the message
    kSystem,        // a system call failed; `code` holds its errno
    kBodyTooLarge,  // a body was longer than its reader's limit
    kEndOfStream,   // the peer closed the connection
    kTimedOut,      // the operation's time limit ran out
  };

  std::string message;
  int code = 0;
  Kind kind = Kind::kFailed;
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

// The errno-based failure of a system call, as "<what>: <strerror>", of kind kSystem.
Error system_error(const std::string& what, int errno_value);

}  // namespace tavlo
