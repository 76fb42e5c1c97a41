/*
 * Checks on a map capped at three keys that a new key past the cap pushes out the oldest, and that
 * assign makes a key young again while a refused try_emplace does not.
 */
#include "core/aged_map.hpp"

#include <string>

#include <gtest/gtest.h>

namespace halvorix::core {
namespace {

TEST(AgedMap, PastItsCapItForgetsTheOldestKeysOnly) {
  AgedMap<std::string, int> map(3);
  map.try_emplace("a", 1);
  map.try_emplace("b", 2);
  map.try_emplace("c", 3);
  EXPECT_FALSE(map.try_emplace("a", 9).second) << "a key already there keeps its value";
  EXPECT_EQ(*map.find("a"), 1);
  map.try_emplace("d", 4);
  EXPECT_EQ(map.size(), 3u);
  EXPECT_FALSE(map.contains("a")) << "the oldest goes first";
  EXPECT_TRUE(map.contains("b") && map.contains("c") && map.contains("d"));

  map.assign("b", 20);  // written again: now the youngest
  // From oldest to youngest the keys are now c, d, b, so adding e pushes out c.
  map.assign("e", 5);
  EXPECT_FALSE(map.contains("c"));
  EXPECT_EQ(*map.find("b"), 20);
  map.erase("d");
  map.assign("f", 6);
  EXPECT_EQ(map.size(), 3u) << "an erased key leaves room";
  EXPECT_TRUE(map.contains("b") && map.contains("e") && map.contains("f"));
  EXPECT_EQ(map.find("d"), nullptr);
}

}  // namespace
}  // namespace halvorix::core
