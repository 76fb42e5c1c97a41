#pragma once
// The git identity under which the program commits.

#include <string>
#include <tuple>

#include "base/record.hpp"

namespace halvorix::zazo {

struct Identity {
  std::string name;
  std::string email;
  bool operator==(const Identity&) const = default;
};

// The program's own identity: the same on every install.
Identity own_git_identity();

}  // namespace halvorix::zazo

template <>
struct halvorix::base::Shape<halvorix::zazo::Identity> {
  static constexpr std::string_view name = "Identity";
  static constexpr auto keys = KeyList{key("name", &halvorix::zazo::Identity::name, must),
                                          key("email", &halvorix::zazo::Identity::email, must)};
};
