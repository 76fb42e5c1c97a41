#pragma once
// Whose problem a failure is: the system's own ("us"), in between, such as a
// tool missing from a runner ("grey"), or the tenant's, its change or its CI
// ("yours"). Signature facts carry the word under "class"; a reader that
// meets any other value keeps the class unknown (an empty optional).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/record.hpp"

namespace halvorix::core {

enum class FailureClass : uint8_t { us, grey, yours };

}  // namespace halvorix::core

template <>
struct halvorix::base::Words<halvorix::core::FailureClass> {
  using E = halvorix::core::FailureClass;
  static constexpr std::string_view name = "FailureClass";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{
      {{E::us, "us"}, {E::grey, "grey"}, {E::yours, "yours"}}};
};
