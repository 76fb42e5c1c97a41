#pragma once
// The touch of a move: the files and the line ranges of its target's tip
// that landing the move would change, kept per trial landing commit.

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/record.hpp"

namespace halvorix::daemon {

// One file a change touches: its path and the (start, count) line ranges
// of the tip it replaces (a count of 0 inserts after `start`).
struct Span {
  std::string path;
  std::vector<std::pair<uint64_t, uint64_t>> hunks;
  friend bool operator==(const Span&, const Span&) = default;
};
// What one change touches, stored per trial landing commit under "touch/".
struct Touch {
  std::string repo, from, to, tip, head, merge, title;
  std::vector<Span> files;
  uint64_t at = 0;
  friend bool operator==(const Touch&, const Touch&) = default;
};

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::Span> {
  using S = halvorix::daemon::Span;
  static constexpr std::string_view name = "Span";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("path", &S::path, must), key("hunks", &S::hunks, must)};
};

template <>
struct halvorix::base::Shape<halvorix::daemon::Touch> {
  using T = halvorix::daemon::Touch;
  static constexpr std::string_view name = "Touch";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{
      key("repo", &T::repo, must),   key("from", &T::from, must), key("to", &T::to, must),
      key("tip", &T::tip, must),     key("head", &T::head, must), key("merge", &T::merge, must),
      key("title", &T::title),       key("files", &T::files, must), key("at", &T::at, must)};
};
