#pragma once
// Stored check outcomes (results/<key>.json) and recorded uses of a secret.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/record.hpp"
#include "core/stamp.hpp"

namespace halvorix::store {

// What the store remembers of one finished check result.
struct Outcome {
  bool green = false;
  double secs = 0;  // how long the check ran; always finite
  core::Stamp stamp;

  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// One use of a sealed secret by a check.
struct Use {
  uint64_t at = 0;
  std::string check;
  std::string repo;
  std::string branch;
  std::string move;
  std::string run;

  friend bool operator==(const Use&, const Use&) = default;
};

// The bytes of a results file: pretty JSON, no final newline.
std::string encode_outcome(const Outcome& o);
// A results file back; only white space may follow the object.
Result<Outcome> decode_outcome(std::string_view bytes);

std::string encode_use(const Use& u);
Result<Use> decode_use(std::string_view bytes);

}  // namespace halvorix::store

namespace halvorix::base {

template <>
struct Shape<store::Outcome> {
  using O = store::Outcome;
  static constexpr std::string_view name = "Outcome";
  static constexpr auto keys =
      KeyList{key("green", &O::green, must), key("secs", &O::secs, must), key("stamp", &O::stamp, must)};
};

template <>
struct Shape<store::Use> {
  using U = store::Use;
  static constexpr std::string_view name = "Use";
  static constexpr auto keys = KeyList{key("at", &U::at, must),         key("check", &U::check, must),
                                          key("repo", &U::repo, must),     key("branch", &U::branch, must),
                                          key("move", &U::move, must),     key("run", &U::run, must)};
};

}  // namespace halvorix::base
