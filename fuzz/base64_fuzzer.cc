// Terminal bytes in base64. The table-driven decoder must agree with a plain reading of the rules
// on every text, encoding then decoding must give the bytes back, and the one-buffer session.data
// message must equal the envelope built the ordinary way.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fuzz/check.h"
#include "internal/base/base64.h"
#include "proto/proto.h"

namespace {

using fuzz::Check;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The rules as stated: line breaks skipped, groups of four, padding only at the very end.
std::optional<std::string> ReferenceDecode(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s += c;
  }
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t g = 0; g < s.size(); g += 4) {
    const bool last = g + 4 == s.size();
    int pad = 0;
    if (last && s[g + 3] == '=') pad = s[g + 2] == '=' ? 2 : 1;
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint32_t v = 0;
      if (k >= 4 - static_cast<std::size_t>(pad)) {
        v = 0;  // padding
      } else {
        const auto at = kAlphabet.find(s[g + k]);
        if (at == std::string_view::npos) return std::nullopt;
        v = static_cast<std::uint32_t>(at);
      }
      bits = bits << 6 | v;
    }
    out += static_cast<char>(bits >> 16);
    if (pad < 2) out += static_cast<char>(bits >> 8 & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
  }
  return out;
}

std::string ReferenceEncode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      bits = bits << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? kAlphabet[bits >> (18 - 6 * k) & 63] : '=';
    }
  }
  return out;
}

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::Text(data, size);

  // Decoding untrusted text, against the plain reading.
  std::string decoded = "left over";
  const bool ok = base::DecodeBase64(text, decoded);
  const auto expected = ReferenceDecode(text);
  Check(ok == expected.has_value(), "the decoder's verdict differs from the rules");
  if (ok) Check(decoded == *expected, "the decoder's bytes differ from the rules");

  // Encoding arbitrary bytes, and back.
  const std::string encoded = base::EncodeBase64(Bytes(text));
  Check(encoded == ReferenceEncode(text), "the encoder's text differs from the rules");
  std::string back;
  Check(base::DecodeBase64(encoded, back), "encoded text does not decode");
  Check(back == text, "decoding the encoded text does not give the bytes back");

  // The output message: the first byte says how much of the rest is the session identifier.
  if (size > 0) {
    const std::string_view rest = text.substr(1);
    const std::size_t idLen = std::min<std::size_t>(data[0], rest.size());
    const std::string_view id = rest.substr(0, idLen), chunk = rest.substr(idLen);
    const std::string fast = proto::SessionDataMessage(id, Bytes(chunk));
    auto slow =
        proto::NewEnvelope("session.data",
                           proto::SessionData{std::string(id), base::EncodeBase64(Bytes(chunk))})
            .Bytes();
    Check(slow.ok() && fast == *slow, "the session.data message differs from its envelope");
  }
  return 0;
}
