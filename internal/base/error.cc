// Error values: wrapping with context, and the operating system's errors in its own words.
#include "internal/base/error.h"

#include <cstring>

#include "internal/base/text.h"

namespace base {

Error Error::Wrap(std::string_view context, Error inner) {
  std::string msg;
  msg.reserve(context.size() + 2 + inner.message_.size());
  msg.append(context).append(": ").append(inner.message_);
  Error e(std::move(msg));
  e.cause_ = std::make_shared<const Error>(std::move(inner));
  return e;
}

std::string Reason(int errnum) {
  char buf[256];
  return ToLower(strerror_r(errnum, buf, sizeof buf));
}

Error Error::Os(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(Reason(errnum));
  return Error(std::move(msg));
}

}  // namespace base
