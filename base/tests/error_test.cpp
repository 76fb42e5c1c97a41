/*
 * Checks that context added to an error goes in front of the older text while the first message
 * stays reachable, and that an errno and a typed payload travel along.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace halvorix {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("{} is not positive", v);
  return v;
}

Result<int> doubled(int v) {
  // A failure returns from here unchanged, so -1 never reaches the doubling below.
  HX_ASSIGN(int x, parse_positive(v));
  return 2 * x;
}

TEST(Error, ChainsContextOutermostFirst) {
  auto r = doubled(-1);
  ASSERT_FALSE(r);
  Error e = std::move(r.error()).context("reading {}", "a.json");
  EXPECT_EQ(e.to_string(), "reading a.json: -1 is not positive");
  EXPECT_EQ(e.root(), "-1 is not positive");
  EXPECT_EQ(doubled(4).value(), 8);
}

TEST(Error, CarriesErrnoAndPayload) {
  Error e = Error::from_errno(2, "open x");
  EXPECT_EQ(e.os_errno(), 2);
  EXPECT_EQ(e.to_string(), "open x: No such file or directory");
  e.set_payload(std::string("held"));
  ASSERT_NE(e.payload_as<std::string>(), nullptr);
  EXPECT_EQ(*e.payload_as<std::string>(), "held");
  EXPECT_EQ(e.payload_as<int>(), nullptr);
}

}  // namespace
}  // namespace halvorix
