// Error values and Result<T>: every routine failure in qovd is a value, never an exception.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/outcome/result.hpp>
#include <boost/outcome/try.hpp>

namespace qov {

namespace outcome = BOOST_OUTCOME_V2_NAMESPACE;

// What kind of failure an error is, for is() checks across wrapping layers.
enum class ErrorKind {
  kNone,
  kNotFound,
  kCanceled,
  kDeadlineExceeded,
  kEof,
  kStreamReset,
  kClosed,
  kInvalidArgument,
  kProtocol,         // the remote broke a wire protocol
  kNotSupported,     // e.g. no protocol in common
  kLimit,            // a bound was hit
  kIo,
  kPeerIDMismatch,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kNone)
      : message_(std::move(message)), kind_(kind) {}

  // "context: inner message", keeping inner for is() checks (Go's %w).
  static Error Wrap(std::string_view context, Error inner);
  // A message of its own that still answers is() for inner's kinds.
  static Error WithCause(std::string message, Error inner);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* inner() const { return inner_.get(); }

  // True when this error or any error it wraps has the kind.
  bool Is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kNone;
  std::shared_ptr<const Error> inner_;
};

inline Error wrap(std::string_view context, Error inner) {
  return Error::Wrap(context, std::move(inner));
}
inline bool is(const Error& err, ErrorKind kind) { return err.Is(kind); }

template <class T>
using Result = outcome::result<T, Error, outcome::policy::terminate>;

inline Result<void> Ok() { return outcome::success(); }

}  // namespace qov

// Propagate a failed Result from a coroutine / function. Each expands to several statements:
// inside an if or a loop, put it in braces.
#define QOV_TRY BOOST_OUTCOME_TRY
#define QOV_CO_TRY BOOST_OUTCOME_CO_TRY
