#pragma once
// A value or an error: how failures travel between the player's parts.
//
// Result<T> carries an Error (a kind and a text); Result<T, E> carries a part's
// own error record instead (the cloud client's ApiError: bx_player::api::ApiResult).
// error() gives the text of an Error, or the whole record of any other E;
// error_record() gives the error record itself.

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace core_wasm {

// What went wrong, for callers that act on the kind rather than the text.
enum class ErrorKind {
  failed,         // any other failure (a file, a setting, an operation's own refusal)
  invalid_input,  // an input that does not read as the operation's record
  unknown_op,     // no operation of that name
  not_built,      // an operation the player does not have yet
  internal,       // a fault inside an operation
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::failed;
  // Errors are equal when their texts are: the text names the kind.
  bool operator==(const Error& o) const { return text == o.text; }
};

// A result is always looked at: a dropped one is a failure nobody hears of.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  static Result failure(std::string text) requires std::is_same_v<E, Error> {
    return Result(Error{std::move(text)});
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The text of an Error; the record of any other error type.
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Error>) {
      return static_cast<const std::string&>(std::get<1>(v_).text);
    } else {
      return static_cast<const E&>(std::get<1>(v_));
    }
  }
  E& error() requires(!std::is_same_v<E, Error>) { return std::get<1>(v_); }
  const E& error_record() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Success without a value, or an error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  static Result failure(std::string text) requires std::is_same_v<E, Error> {
    return Result(Error{std::move(text)});
  }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  decltype(auto) error() const {
    if constexpr (std::is_same_v<E, Error>) {
      return static_cast<const std::string&>(error_->text);
    } else {
      return static_cast<const E&>(*error_);
    }
  }
  const E& error_record() const { return *error_; }

 private:
  std::optional<E> error_;
};

}  // namespace core_wasm
