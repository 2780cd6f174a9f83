// Base64 of terminal bytes: the published vectors, the accepted forms of incoming text and the
// forms that must be refused whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base64.h"

namespace {

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Vector {
  std::string_view plain;
  std::string_view encoded;
};

// RFC 4648 section 10, and the terminal bytes that the protocol's own examples carry.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"hi\r\n", "aGkNCg=="},
    {"ls\r", "bHMN"},
    {std::string_view("\x00\xff\xfe\x3f", 4), "AP/+Pw=="},
};

TEST(Base64Test, EncodesPublishedVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base::EncodeBase64(Bytes(v.plain)), v.encoded) << v.encoded;
  }
}

TEST(Base64Test, DecodesPublishedVectors) {
  for (const auto& v : kVectors) {
    std::string out = "left over";
    ASSERT_TRUE(base::DecodeBase64(v.encoded, out)) << v.encoded;
    EXPECT_EQ(out, v.plain) << v.encoded;
  }
}

TEST(Base64Test, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 300; ++n) {
    data.push_back(static_cast<std::uint8_t>(n * 7 + 3));
    const std::string text = base::EncodeBase64(data);
    ASSERT_EQ(text.size(), (data.size() + 2) / 3 * 4);
    std::string back;
    ASSERT_TRUE(base::DecodeBase64(text, back)) << text;
    ASSERT_EQ(back, std::string(data.begin(), data.end()));
  }
}

// Six bits at a time, from the definition: the plainest encoder, against which the fast one
// (vector instructions where the processor has them, tables otherwise) is held.
std::string Reference(std::span<const std::uint8_t> in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t bit = 0; bit < in.size() * 8; bit += 6) {
    int v = 0;
    for (std::size_t b = bit; b < bit + 6; ++b) {
      const int set = b < in.size() * 8 ? (in[b / 8] >> (7 - b % 8)) & 1 : 0;
      v = v << 1 | set;
    }
    out += kAlphabet[v];
  }
  while (out.size() % 4 != 0) out += '=';
  return out;
}

// Every length up to several vector groups, at every alignment of the input, with every byte
// value: the vector loop's first group, its later groups and the tail after them.
TEST(Base64Test, EncodesAsTheDefinitionAtEveryLengthAndAlignment) {
  std::vector<std::uint8_t> data(600);
  std::uint32_t x = 12345;
  for (auto& b : data) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 23);
  }
  for (std::size_t offset = 0; offset < 32; ++offset) {
    for (std::size_t n = 0; n + offset <= 300; ++n) {
      const std::span<const std::uint8_t> in(data.data() + offset, n);
      ASSERT_EQ(base::EncodeBase64(in), Reference(in)) << "length " << n << ", offset " << offset;
    }
  }
  std::vector<std::uint8_t> every(256 * 3);
  for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<std::uint8_t>(i * 97);
  EXPECT_EQ(base::EncodeBase64(every), Reference(every));
}

struct Accepted {
  std::string_view text;
  std::string_view plain;
  std::string_view why;
};

TEST(Base64Test, AcceptsLineBreaksAndLooseTrailingBits) {
  const Accepted cases[] = {
      {"Zm9v\nYmFy", "foobar", "line feed between groups"},
      {"Zm9v\r\nYmFy\r\n", "foobar", "CR LF between groups and at the end"},
      {"Zm\n9vYg=\r=", "foob", "line breaks inside a group and inside the padding"},
      {"\r\n\n", "", "only line breaks"},
      {"\nZg==", "f", "leading line feed"},
      {"Zh==", "f", "non-zero bits after the last byte of a 1-byte group"},
      {"Zm9=", "fo", "non-zero bits after the last byte of a 2-byte group"},
      {"Zm9vYh==", "foob", "loose bits in the last of several groups"},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(base::DecodeBase64(c.text, out)) << c.why;
    EXPECT_EQ(out, c.plain) << c.why;
  }
}

TEST(Base64Test, RefusesMalformedText) {
  const std::string_view cases[] = {
      "Zm9",             // length not a multiple of four
      "Zm9vY",           // length not a multiple of four
      "Zg=",             // padding cut short
      "Zg",              // padding missing
      "Zg\n=",           // padding cut short behind a line break
      "Z===",            // too much padding
      "====",            // padding alone
      "=Zm9",            // padding first
      "Zm=v",            // padding inside a group
      "Zg==Zg==",        // two padded texts joined
      "Zg==Zm9v",        // text after a padded group
      "Zm9v Ymfy",       // space
      "Zm9v\tYmFy",      // tab
      "Zm9-",            // URL-safe alphabet
      "Zm9_",            // URL-safe alphabet
      "Zm9v\xc3\xa9Zg",  // non-ASCII
      std::string_view("Zm\0v", 4),
  };
  for (const auto& text : cases) {
    std::string out = "left over";
    EXPECT_FALSE(base::DecodeBase64(text, out)) << text;
    EXPECT_TRUE(out.empty()) << text;
  }
}

}  // namespace
