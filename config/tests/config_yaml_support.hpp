#pragma once
// Helpers of the configuration reader tests: read a record from a small
// YAML text and give the record or the whole error text.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/yaml_read.hpp"

namespace config_test_support {

template <class T>
T read_ok(std::string_view text) {
  auto r = halvorix::base::from_yaml<T>(text);
  EXPECT_TRUE(r) << text << "\n=> " << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : T{};
}

template <class T>
std::string read_err(std::string_view text) {
  auto r = halvorix::base::from_yaml<T>(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string("(read)") : r.error().to_string();
}

}  // namespace config_test_support
