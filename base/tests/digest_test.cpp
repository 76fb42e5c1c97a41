#include "base/digest.hpp"

#include <gtest/gtest.h>

namespace halvorix::base::digest_test {

TEST(Digest, Sha256HexAndLowerHex) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), sha256_hex(std::string("a\0b", 3)));
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));  // bytes after a NUL count
  EXPECT_EQ(lower_hex(std::string("\x00\x0a\xff", 3)), "000aff");
  EXPECT_EQ(lower_hex(""), "");
}

TEST(Digest, Sha256BytesAcrossThePaddingBoundaries) {
  EXPECT_EQ(sha256_bytes("").size(), 32u);
  EXPECT_EQ(lower_hex(sha256_bytes("")), sha256_hex(""));
  // 55 bytes fit the length in one block; 56 and 63 need a second; 64 is a
  // whole block and padding of its own.
  const std::pair<size_t, std::string_view> cases[] = {
      {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
      {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
  };
  for (const auto& [n, hex] : cases) EXPECT_EQ(lower_hex(sha256_bytes(std::string(n, 'a'))), hex) << n;
}

}  // namespace halvorix::base::digest_test
