#pragma once
// Records that follow work handed to an author or an agent, beside the open
// work itself: a dismissed piece of work, a known-issue hold on a change, the
// rechecks asked of a change, an agent host seen at work, a shadow replay
// waiting to run and a comparison of a head's result with the other CI's. The open-work record `Work` and the booked `MoveVerdict`
// live with judging in the daemon.
//
// Every key is always written except where a Shape says omit_empty; absent
// optional values are written as null.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "core/work_item.hpp"

namespace halvorix::core {

// Whose fault a red is: the change's, the install's, or unclear.
enum class Whose : uint8_t { yours, us, grey };

// A piece of work dismissed at one head, by whom and why.
struct Dismissed {
  std::string repo;
  std::string from;
  std::string head;
  WorkKind kind = WorkKind::fix;
  std::string by;
  std::string reason;
  uint64_t at = 0;
  friend bool operator==(const Dismissed&, const Dismissed&) = default;
};

// A known-issue hold on a change: its red comes from a known fault of the
// system itself, and `fix` names what lifts it.
struct Hold {
  std::string repo;
  std::string from;
  std::string head;
  std::optional<uint64_t> change;  // null when the move has no change number
  std::string reason;
  std::string fix;
  std::string by;
  uint64_t at = 0;
  friend bool operator==(const Hold&, const Hold&) = default;
};

// A recheck of a change someone asked for, with its outcome once settled.
struct Recheck {
  std::string repo;
  std::string from;
  std::string head;
  std::string who;
  std::string reason;
  std::vector<std::string> checks;  // red when it was asked
  uint64_t at = 0;
  std::optional<std::string> outcome;  // "green" or "red"; null until settled
  std::optional<uint64_t> settled;
  friend bool operator==(const Recheck&, const Recheck&) = default;
};

// An agent host seen at work.
struct AgentSeen {
  std::string who;
  uint64_t first = 0;
  uint64_t last = 0;
  uint64_t calls = 0;
  std::string last_op;
  uint64_t last_claim = 0;         // its latest claim or report; 0 for none
  std::optional<std::string> via;  // the other name the calls came through
  friend bool operator==(const AgentSeen&, const AgentSeen&) = default;
};

// A merged change to judge again at the head and base it was paired at,
// beside the other CI's result (passed, its red checks).
struct Replay {
  uint64_t number = 0;
  std::string from;
  std::string to;
  std::string head;
  std::string base;
  std::pair<bool, std::vector<std::string>> theirs;
  uint64_t at = 0;
  friend bool operator==(const Replay&, const Replay&) = default;
};

// One comparison of this install's result on a head with the other CI's.
// The two agree when `ours` equals `theirs`. `source` is "replay" for a
// comparison a replay of a merged change made, empty for one made as the
// move was judged.
struct Agreement {
  std::string repo;
  uint64_t number = 0;
  std::string from;
  std::string to;
  std::string head;
  bool ours = false;
  bool theirs = false;
  std::vector<std::string> our_reds;
  std::vector<std::string> their_reds;
  std::vector<std::string> our_blocked;
  uint64_t secs = 0;
  std::string backend;
  std::string engine;
  uint64_t at = 0;
  std::optional<std::string> cause;
  std::string source;
  friend bool operator==(const Agreement&, const Agreement&) = default;
};

}  // namespace halvorix::core

namespace halvorix::base {

template <>
struct Words<core::Whose> {
  using E = core::Whose;
  static constexpr std::string_view name = "Whose";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{
      {{E::yours, "yours"}, {E::us, "us"}, {E::grey, "grey"}}};
};

template <>
struct Shape<core::Dismissed> {
  using R = core::Dismissed;
  static constexpr std::string_view name = "Dismissed";
  static constexpr auto keys = KeyList{
      key("repo", &R::repo, must), key("from", &R::from, must), key("head", &R::head, must),
      key("kind", &R::kind, must), key("by", &R::by, must),     key("reason", &R::reason, must),
      key("at", &R::at, must)};
};

template <>
struct Shape<core::Hold> {
  using R = core::Hold;
  static constexpr std::string_view name = "Hold";
  static constexpr auto keys = KeyList{
      key("repo", &R::repo, must),     key("from", &R::from, must), key("head", &R::head, must),
      key("change", &R::change),       key("reason", &R::reason, must), key("fix", &R::fix, must),
      key("by", &R::by, must),         key("at", &R::at, must)};
};

template <>
struct Shape<core::Recheck> {
  using R = core::Recheck;
  static constexpr std::string_view name = "Recheck";
  static constexpr auto keys = KeyList{
      key("repo", &R::repo, must),     key("from", &R::from, must),     key("head", &R::head, must),
      key("who", &R::who, must),       key("reason", &R::reason, must), key("checks", &R::checks, must),
      key("at", &R::at, must),         key("outcome", &R::outcome),     key("settled", &R::settled)};
};

template <>
struct Shape<core::AgentSeen> {
  using R = core::AgentSeen;
  static constexpr std::string_view name = "AgentSeen";
  static constexpr auto keys = KeyList{
      key("who", &R::who, must),         key("first", &R::first, must), key("last", &R::last, must),
      key("calls", &R::calls, must),     key("last_op", &R::last_op, must),
      key("last_claim", &R::last_claim), key("via", &R::via, omit_empty)};
};

template <>
struct Shape<core::Replay> {
  using R = core::Replay;
  static constexpr std::string_view name = "Replay";
  static constexpr auto keys = KeyList{
      key("number", &R::number, must), key("from", &R::from, must), key("to", &R::to, must),
      key("head", &R::head, must),     key("base", &R::base, must), key("theirs", &R::theirs, must),
      key("at", &R::at, must)};
};

template <>
struct Shape<core::Agreement> {
  using R = core::Agreement;
  static constexpr std::string_view name = "Agreement";
  static constexpr auto keys = KeyList{
      key("repo", &R::repo, must),           key("number", &R::number, must),
      key("from", &R::from, must),           key("to", &R::to, must),
      key("head", &R::head, must),           key("ours", &R::ours, must),
      key("theirs", &R::theirs, must),       key("our_reds", &R::our_reds, must),
      key("their_reds", &R::their_reds, must), key("our_blocked", &R::our_blocked, omit_empty),
      key("secs", &R::secs, must),           key("backend", &R::backend, must),
      key("engine", &R::engine, must),       key("at", &R::at, must),
      key("cause", &R::cause, omit_empty),   key("source", &R::source, omit_empty)};
};

}  // namespace halvorix::base
