#pragma once

// One error value for the whole program: a text, an optional chain of causes kept for
// inspection, and an optional typed payload (a daemon APIError, for instance).

#include <any>
#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace nbr::common {

enum class ErrorKind {
  Generic,
  Canceled,          // the caller's context was cancelled
  DeadlineExceeded,  // a deadline (the caller's or a request's own) passed
  System,            // carries an errno value
};

class Error {
 public:
  Error() = default;

  static Error make(std::string text);
  static Error canceled();
  static Error deadlineExceeded();
  // An operating-system failure: text is "<what>: <strerror(err)>".
  static Error fromErrno(int err, std::string_view what);
  // Several simultaneous failures, one text per line; each stays inspectable.
  static Error join(std::vector<Error> errors);

  // A payload is a typed value the error carries (found again with `find<T>`).
  template <typename T>
  static Error withPayload(std::string text, T value) {
    Error e = make(std::move(text));
    e.state_->payload = std::make_shared<const std::any>(std::move(value));
    return e;
  }

  // "prefix" + separator + this error's text, keeping this error as the cause.
  [[nodiscard]] Error wrap(std::string_view prefix, std::string_view separator = ": ") const;
  // A new text that hides the cause's text but keeps it inspectable.
  [[nodiscard]] Error replaceText(std::string text) const;

  const std::string& text() const;
  ErrorKind kind() const;
  int errnoValue() const;
  const std::vector<Error>& causes() const;

  // The first payload of type T in this error or any of its causes.
  template <typename T>
  const T* find() const {
    if (!state_) return nullptr;
    if (state_->payload) {
      if (const T* v = std::any_cast<T>(state_->payload.get())) return v;
    }
    for (const Error& c : state_->causes) {
      if (const T* v = c.find<T>()) return v;
    }
    return nullptr;
  }

  // True when this error or any cause has the kind.
  bool is(ErrorKind kind) const;

 private:
  struct State {
    std::string text;
    ErrorKind kind = ErrorKind::Generic;
    int err = 0;
    std::vector<Error> causes;
    std::shared_ptr<const std::any> payload;
  };
  std::shared_ptr<State> state_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error::make(std::move(text))); }

bool isCanceled(const Error& e);
bool isDeadlineExceeded(const Error& e);
// The error (or a cause) is an operating-system "no such file or directory".
bool isNotExist(const Error& e);

}  // namespace nbr::common

// Evaluates a Result or Status expression; on error returns it from the enclosing function,
// otherwise yields the value.
#define TRY(expr)                                                         \
  ({                                                                      \
    auto&& _nbr_try = (expr);                                             \
    if (!_nbr_try) return ::std::unexpected(std::move(_nbr_try).error()); \
    std::move(_nbr_try).value();                                          \
  })
