#pragma once
// JSON helpers of the brain's tests: a value from text, and the error a
// record reader gives for a text.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "brain/record_form.hpp"

namespace halvorix::brain::testing {

inline nlohmann::json J(std::string_view text) {
  auto v = base::json_value_from_str(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : nlohmann::json();
}

template <class T>
std::string error_of(std::string_view text) {
  auto r = form::read_value<T>(J(text));
  return r ? "(read)" : r.error().message();
}

}  // namespace halvorix::brain::testing
