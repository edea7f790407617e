/*
 * Builds chains of errors. Wrap and WithCause leave the outer kind at kNone and store the inner
 * error behind a shared pointer, so Is must walk the chain to find a kind.
 */
#include "pkg/util/error.h"

namespace qov {

Error Error::Wrap(std::string_view context, Error inner) {
  Error e;
  e.message_ = std::string(context) + ": " + inner.message_;
  e.inner_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

Error Error::WithCause(std::string message, Error inner) {
  Error e;
  e.message_ = std::move(message);
  e.inner_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->inner_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace qov
