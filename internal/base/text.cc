// UTF-8 validation and lower-casing for the text helpers.
#include "internal/base/text.h"

#include <cctype>

namespace base {

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const std::size_t len = DecodeUtf8(s).len;
    if (len == 0) return false;
    s.remove_prefix(len);
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

std::string LowerFirst(std::string_view s) {
  std::string r(s);
  const auto upper = [&](std::size_t i) {
    return i < r.size() && std::isupper(static_cast<unsigned char>(r[i]));
  };
  if (upper(0) && !upper(1)) {
    r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
  }
  return r;
}

}  // namespace base
