// JSON text written by the development gateway for its web page and its API answers.
#pragma once

#include <string>
#include <string_view>

namespace devgw {

// Appends s as a JSON string. Bytes that are not valid UTF-8 become U+FFFD, so the text
// is always fit for a WebSocket text message.
void AppendQuoted(std::string& out, std::string_view s);

inline std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

}  // namespace devgw
