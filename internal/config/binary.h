// Base64 for the !!binary form, the only way the file can hold a value that is not UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace config::detail {

// Standard alphabet with padding, on one line.
std::string EncodeBase64(std::string_view bytes);

// Decodes padded standard base64, skipping spaces, tabs and line breaks (YAML may fold the
// text); nullopt if the text is not base64.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace config::detail
