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

}  // namespace halvorix::base::digest_test
