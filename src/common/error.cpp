/*
 * Builds errors as shared state: copies of an Error point to the same State, which is filled in
 * only while the error is being created. Wrapping, replacing text and joining create a new state
 * with the old errors as causes. The kind and errno lookups then search that tree depth first, so
 * added context does not hide what originally failed.
 */
#include "common/error.h"

#include <cstring>

namespace nbr::common {

Error Error::make(std::string text) {
  Error e;
  e.state_ = std::make_shared<State>();
  e.state_->text = std::move(text);
  return e;
}

Error Error::canceled() {
  Error e = make("context canceled");
  e.state_->kind = ErrorKind::Canceled;
  return e;
}

Error Error::deadlineExceeded() {
  Error e = make("context deadline exceeded");
  e.state_->kind = ErrorKind::DeadlineExceeded;
  return e;
}

Error Error::fromErrno(int err, std::string_view what) {
  Error e = make(std::string(what) + ": " + std::strerror(err));
  e.state_->kind = ErrorKind::System;
  e.state_->err = err;
  // A timed-out system call counts as a passed deadline, yet keeps its errno value.
  if (err == ETIMEDOUT) e.state_->kind = ErrorKind::DeadlineExceeded;
  return e;
}

Error Error::join(std::vector<Error> errors) {
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.text();
  }
  Error joined = make(std::move(text));
  joined.state_->causes = std::move(errors);
  return joined;
}

// The new error's own kind is Generic and its errno 0; is and errnoValue find the originals
// through the cause.
Error Error::wrap(std::string_view prefix, std::string_view separator) const {
  Error e = make(std::string(prefix) + std::string(separator) + text());
  e.state_->causes.push_back(*this);
  return e;
}

Error Error::replaceText(std::string text) const {
  Error e = make(std::move(text));
  e.state_->causes.push_back(*this);
  return e;
}

const std::string& Error::text() const {
  static const std::string empty;
  return state_ ? state_->text : empty;
}

ErrorKind Error::kind() const { return state_ ? state_->kind : ErrorKind::Generic; }

// The first nonzero value wins: a join of EACCES and ENOENT yields EACCES, so isNotExist is false
// for it.
int Error::errnoValue() const {
  if (!state_) return 0;
  if (state_->err != 0) return state_->err;
  for (const Error& c : state_->causes) {
    if (int v = c.errnoValue()) return v;
  }
  return 0;
}

const std::vector<Error>& Error::causes() const {
  static const std::vector<Error> none;
  return state_ ? state_->causes : none;
}

bool Error::is(ErrorKind kind) const {
  if (!state_) return false;
  if (state_->kind == kind) return true;
  for (const Error& c : state_->causes) {
    if (c.is(kind)) return true;
  }
  return false;
}

bool isCanceled(const Error& e) { return e.is(ErrorKind::Canceled); }
bool isDeadlineExceeded(const Error& e) { return e.is(ErrorKind::DeadlineExceeded); }
bool isNotExist(const Error& e) { return e.errnoValue() == ENOENT; }

}  // namespace nbr::common
