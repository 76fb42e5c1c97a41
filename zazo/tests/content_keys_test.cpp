/*
 * Fixes the exact bytes behind each key by hashing them written out by hand, then checks which
 * input changes alter a key. A change of layout would therefore fail here before it silently
 * changed every key.
 */
#include "zazo/content_keys.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"

namespace halvorix::zazo_content_keys_test {

using namespace halvorix::zazo;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(ContentKeys, TheBytesEachKeyHashes) {
  EXPECT_EQ(content_key("", "", {}, {}), base::sha256_hex(std::string(3, '\0')));
  EXPECT_EQ(env_content_key("", ""), base::sha256_hex(std::string("env\0\0", 5)));
  EXPECT_EQ(env_content_key("in", "env"), base::sha256_hex(std::string("env\0in\0env", 10)));
  // Names are sorted and each ends in a NUL, one more NUL closes the list, and sorted pairs follow
  // as key, NUL, value, line feed. The length is explicit because the literal holds NULs; `\0001`
  // is a NUL and then the digit 1.
  EXPECT_EQ(content_key("check", "make", {"b", "a", "ab"}, {{"K", "2"}, {"K", "1"}, {"A", "z"}}),
            base::sha256_hex(std::string("check\0make\0a\0ab\0b\0\0A\0z\nK\0001\nK\0002\n", 31)));
  // A text holding a separator is hashed unchanged.
  EXPECT_EQ(content_key("a\nb", "", {}, {}), base::sha256_hex(std::string("a\nb\0\0\0", 6)));
}

TEST(ContentKeys, WhatChangesAKeyAndWhatDoesNot) {
  const std::string key = content_key("c", "run", {"x", "y"}, {{"A", "1"}, {"B", "2"}});
  EXPECT_EQ(key, content_key("c", "run", {"y", "x"}, {{"B", "2"}, {"A", "1"}}));
  EXPECT_NE(key, content_key("c", "run", {"x", "x", "y"}, {{"A", "1"}, {"B", "2"}}));
  EXPECT_NE(content_key("ab", "", {}, {}), content_key("a", "b", {}, {}));
  EXPECT_NE(content_key("c", "r", {"A"}, {}), content_key("c", "r", {}, {{"A", ""}}));
  EXPECT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace halvorix::zazo_content_keys_test
