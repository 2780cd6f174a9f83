#include "internal/base/error.h"

#include <cctype>
#include <cstring>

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
  std::string r = strerror_r(errnum, buf, sizeof buf);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

Error Error::Os(std::string_view op, std::string_view path, int errnum) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(Reason(errnum));
  return Error(std::move(msg));
}

}  // namespace base
