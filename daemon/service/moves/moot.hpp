#pragma once
// The moot record of a change: another open change already does its work
// (its head contains this change's head, or it carries every change of this
// one), or a landed commit contains its head. Kept per (repo, head branch)
// in the moves' state and in the `moots` kept tally.

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.hpp"

namespace halvorix::daemon {

struct Moot {
  std::string repo;
  uint64_t number = 0;  // the moot change's number
  std::string from;     // its head branch
  std::string head;     // the head commit found moot
  uint64_t by = 0;      // the superseder's number; 0 when a landed change is not open
  std::string by_from;  // the superseder's head branch
  std::string how;      // "contains", "carries" or "landed"
  uint64_t at = 0;      // when the verdict was taken (UNIX seconds)
  std::vector<std::string> killed;  // the check jobs stopped for it
  bool dropped = false;             // whether its queued work was dropped
  uint64_t latency_ms = 0;          // from the start of the repo step to the verdict
  uint64_t saved_minutes = 0;       // the check minutes the verdict saves
  friend bool operator==(const Moot&, const Moot&) = default;
};

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::Moot> {
  using R = daemon::Moot;
  static constexpr std::string_view name = "Moot";
  static constexpr auto keys = KeyList{key("repo", &R::repo, must),
                                          key("number", &R::number, must),
                                          key("from", &R::from, must),
                                          key("head", &R::head, must),
                                          key("by", &R::by, must),
                                          key("by_from", &R::by_from, must),
                                          key("how", &R::how, must),
                                          key("at", &R::at, must),
                                          key("killed", &R::killed),
                                          key("dropped", &R::dropped),
                                          key("latency_ms", &R::latency_ms),
                                          key("saved_minutes", &R::saved_minutes)};
};

}  // namespace halvorix::base
