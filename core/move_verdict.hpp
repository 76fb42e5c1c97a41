#pragma once
// The booked result of judging a move: one record per repo, judged commit
// and configuration, kept as pretty JSON under "verdicts/" and answered by
// the operations that show verdicts. Every field is always written (`culprit`
// as null when there is none); on read, `blocked`, `flakes`, `secs`,
// `culprit`, `seen`, `notes`, `keys`, `on`, `tree`, `saved_secs` and
// `saved_cost` may be missing.
//
// Beside it, the small tests over a verdict that booking, move judging and
// the merge train share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/record_members.hpp"
#include "core/work_item.hpp"

namespace halvorix::core {

struct MoveVerdict {
  HALVORIX_MEMBERS_OUT_OF_LINE(MoveVerdict);

  std::string repo;
  std::string from;
  std::string to;
  std::string head;
  std::string to_sha;
  std::string commit;
  bool green = false;
  std::vector<std::pair<std::string, std::string>> checks;  // (check, outcome word)
  std::vector<std::string> reds;
  std::vector<std::string> blocked;
  std::vector<WorkItem> items;
  std::vector<WorkItem> flakes;
  std::string backend;
  uint64_t secs = 0;
  std::string engine;
  std::string config;
  uint64_t at = 0;
  std::optional<std::string> culprit;
  uint64_t seen = 0;
  std::vector<std::string> notes;
  // One entry per check run; the second text is the key its result is
  // stored under.
  std::vector<std::tuple<std::string, std::string, std::string>> keys;
  std::string on;
  std::string tree;
  uint64_t saved_secs = 0;
  uint64_t saved_cost = 0;
  friend bool operator==(const MoveVerdict&, const MoveVerdict&) = default;
};

// The verdict file's bytes (pretty JSON, no final newline) and back.
std::string write_move_verdict(const MoveVerdict& v);
Result<MoveVerdict> parse_move_verdict(std::string_view text);

// Red only because of its configuration (and checks blocked by it): not
// green, reds and checks not empty, some red's first entry "config" and
// every red's first entry "config" or "blocked".
bool red_only_by_config(const MoveVerdict& v);

// Whether a stored verdict weighs as red: not green, and either some check
// of its own is red or none of its checks was "blocked by target". A
// verdict red only through checks the target's own red blocked is not.
bool counts_as_red_verdict(const MoveVerdict& v);

// Whether the words after the first " with " of an `on` text name the
// change: "main with #12 #40" names 12 and 40.
bool on_names_change(std::string_view on, uint64_t change);

}  // namespace halvorix::core

namespace halvorix::base {

template <>
struct Shape<core::MoveVerdict> {
  using R = core::MoveVerdict;
  static constexpr std::string_view name = "MoveVerdict";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{
      key("repo", &R::repo, must),       key("from", &R::from, must),
      key("to", &R::to, must),           key("head", &R::head, must),
      key("to_sha", &R::to_sha, must),   key("commit", &R::commit, must),
      key("green", &R::green, must),     key("checks", &R::checks, must),
      key("reds", &R::reds, must),       key("blocked", &R::blocked),
      key("items", &R::items, must),     key("flakes", &R::flakes),
      key("backend", &R::backend, must), key("secs", &R::secs),
      key("engine", &R::engine, must),   key("config", &R::config, must),
      key("at", &R::at, must),           key("culprit", &R::culprit),
      key("seen", &R::seen),             key("notes", &R::notes),
      key("keys", &R::keys),             key("on", &R::on),
      key("tree", &R::tree),             key("saved_secs", &R::saved_secs),
      key("saved_cost", &R::saved_cost)};
};

}  // namespace halvorix::base
