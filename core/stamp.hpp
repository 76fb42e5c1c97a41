#pragma once
// What a check result was judged under (Stamp), and the kind of tree it was
// judged on (TreeKind). Stored outcomes and usage records carry both.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/record.hpp"

namespace halvorix::core {

enum class TreeKind : uint8_t { target, change, prefix, overlay, parent, bisect };

struct Stamp {
  std::string engine;   // the engine stamp of the program that judged it
  std::string config;   // the configuration that made the result
  std::string inputs;   // the inputs the check declares, as judged
  std::string target;   // the target branch
  std::string backend;  // the backend that ran the check
  uint64_t at = 0;      // when it was judged, Unix seconds
  std::optional<std::string> env;
  std::optional<std::string> commit;
  std::optional<std::string> head;
  std::optional<TreeKind> tree;

  friend bool operator==(const Stamp&, const Stamp&) = default;
};

}  // namespace halvorix::core

namespace halvorix::base {

template <>
struct Words<core::TreeKind> {
  using E = core::TreeKind;
  static constexpr std::string_view name = "TreeKind";
  static constexpr std::array<std::pair<E, std::string_view>, 6> words{{
      {E::target, "target"}, {E::change, "change"}, {E::prefix, "prefix"},
      {E::overlay, "overlay"}, {E::parent, "parent"}, {E::bisect, "bisect"}}};
};

template <>
struct Shape<core::Stamp> {
  using S = core::Stamp;
  static constexpr std::string_view name = "Stamp";
  static constexpr auto keys = KeyList{
      key("engine", &S::engine, must),   key("config", &S::config, must),
      key("inputs", &S::inputs, must),   key("target", &S::target, must),
      key("backend", &S::backend, must), key("at", &S::at, must),
      key("env", &S::env, omit_empty),   key("commit", &S::commit, omit_empty),
      key("head", &S::head, omit_empty), key("tree", &S::tree, omit_empty)};
};

}  // namespace halvorix::base
