// Error values and Result<T>: how every fallible operation reports failure.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vexlo {

// The body of an error. Subclasses add typed fields (VPNError); the message is what the
// default text form prints.
class Error;
class ErrorBody {
 public:
  virtual ~ErrorBody() = default;
  virtual std::string Message() const = 0;
  // The error this one adds context to (Wrap), or null.
  virtual const Error* Cause() const { return nullptr; }
};

// A shared, immutable error. A default-constructed Error means "no error". Copies share the
// same body, so a predefined error can be recognised by identity (Is).
class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorBody> body) : body_(std::move(body)) {}

  // A plain error with the given text.
  static Error New(std::string message);

  explicit operator bool() const { return body_ != nullptr; }
  // The message, or "<nil>" for no error.
  std::string Message() const { return body_ ? body_->Message() : "<nil>"; }
  // True when both refer to the very same error (or both are empty), or when this error
  // wraps other, at any depth: Wrap keeps its cause's identity.
  bool Is(const Error& other) const;
  // The body as T when it is one, else null. A wrapped error is not its cause's type: its
  // message is not the cause's.
  template <typename T>
  const T* As() const {
    return dynamic_cast<const T*>(body_.get());
  }

 private:
  std::shared_ptr<const ErrorBody> body_;
};

// Prepends context: Wrap("read profile: ", err) has message "read profile: " + err's message,
// and Is(err) holds for it.
Error Wrap(std::string_view prefix, const Error& cause);

// A value or an error. Construct from either; check with ok() or operator bool.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(std::get<1>(state_) && "Result made from an empty Error");
  }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; empty when ok().
  Error error() const { return ok() ? Error() : std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  Error error() const { return error_; }

 private:
  Error error_;
};

}  // namespace vexlo
