#pragma once
// Error values with a chain of context messages, and Result<T>.
//
// The chain is kept outermost first. It prints joined by ": ", except that a
// message which already ends in ": " is followed directly by what comes next.

#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quenvara {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Adds an outer context message; the existing chain becomes its cause.
  Error context(std::string message) && {
    chain_.insert(chain_.begin(), std::move(message));
    return std::move(*this);
  }
  Error context(std::string message) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(message));
  }

  // Outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& message() const { return chain_.front(); }
  const std::string& root_cause() const { return chain_.back(); }

  std::string to_string() const;

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::vector<std::string> chain_;
};

// Joins a chain the way Error::to_string does; exposed for messages that are
// built from a quoted text followed by another text.
std::string join_error_chain(const std::vector<std::string>& chain);

struct Unit {
  friend bool operator==(Unit, Unit) = default;
};

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& value) : v_(std::in_place_index<0>, value) {}
  Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Error& error() & { return std::get<1>(v_); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  // Wraps the error, if any, in an outer context message.
  Result context(std::string message) && {
    if (!ok()) return std::move(error()).context(std::move(message));
    return std::move(*this);
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Unit) {}
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {}

  Error& error() & { return *error_; }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

  Result context(std::string message) && {
    if (!ok()) return std::move(*error_).context(std::move(message));
    return {};
  }

 private:
  std::optional<Error> error_;
};

inline Result<void> ok() { return {}; }

// The text a panic carries: what() of a standard exception, the text of a
// thrown string, or "<unknown>".
std::string panic_text(std::exception_ptr exception);

// Thrown for failures that are not returned as values (programming errors,
// the "panics" of the design). Its what() is the panic text.
class Panic : public std::exception {
 public:
  explicit Panic(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void panic(std::string message);

}  // namespace quenvara

// Early return on error: QV_TRY(expr) for Result<void>, QV_TRY_ASSIGN(decl, expr)
// to bind the value, and the _CTX forms to add a context message on the way out.
#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

#define QV_TRY(expr)                                            \
  do {                                                          \
    auto&& qv_try_result_ = (expr);                             \
    if (!qv_try_result_.ok()) return std::move(qv_try_result_).error(); \
  } while (0)

#define QV_TRY_CTX(expr, message)                                         \
  do {                                                                    \
    auto&& qv_try_result_ = (expr);                                       \
    if (!qv_try_result_.ok())                                             \
      return std::move(qv_try_result_).error().context(message);          \
  } while (0)

#define QV_TRY_ASSIGN_IMPL(tmp, decl, expr)            \
  auto tmp = (expr);                                   \
  if (!tmp.ok()) return std::move(tmp).error();        \
  decl = std::move(tmp).value()

#define QV_TRY_ASSIGN(decl, expr) QV_TRY_ASSIGN_IMPL(QV_CONCAT(qv_try_tmp_, __LINE__), decl, expr)

#define QV_TRY_ASSIGN_CTX_IMPL(tmp, decl, expr, message)          \
  auto tmp = (expr);                                              \
  if (!tmp.ok()) return std::move(tmp).error().context(message);  \
  decl = std::move(tmp).value()

#define QV_TRY_ASSIGN_CTX(decl, expr, message) \
  QV_TRY_ASSIGN_CTX_IMPL(QV_CONCAT(qv_try_tmp_, __LINE__), decl, expr, message)
