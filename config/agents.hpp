#pragma once
// Agents and failure ladders of the repo file (`agents:` and `ladder:` of
// `.ci/repo.yaml`): what is tried, in order, before a person is asked about
// a red check, a conflict or a stale change.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/yaml_read.hpp"

namespace halvorix::config {

// How an agent is reached: always the customer's own machine, joined with
// `halvorix host join`, claiming work over MCP.
enum class AgentKind { external };

struct Agent {
  AgentKind kind = AgentKind::external;
  std::optional<std::string> login;  // the forge account it acts as
  friend bool operator==(const Agent&, const Agent&) = default;
};

// A rung written as a map; every key optional, null meaning not given.
struct FullRung {
  std::optional<std::string> name;
  std::optional<std::string> agent;
  std::optional<std::string> prompt;
  std::optional<std::string> file;
  std::optional<double> budget;
  std::optional<std::string> timeout;
  friend bool operator==(const FullRung&, const FullRung&) = default;
};

// One rung as written: a text (a shipped prompt, or `owner`), else a map.
using RawRung = std::variant<std::string, FullRung>;

// `ladder:` as written; an absent or null ladder is not written, which is
// not the same as an empty list. Unknown keys are skipped.
struct RawLadder {
  std::optional<std::vector<RawRung>> red;
  std::optional<std::vector<RawRung>> conflict;
  std::optional<std::vector<RawRung>> stale;
};

// One checked step of a ladder.
struct Rung {
  std::optional<double> budget;         // dollars one attempt may cost
  std::optional<uint64_t> timeout;      // seconds one attempt may take
  std::string name;
  std::optional<std::string> agent;
  std::optional<std::string> prompt;    // inline
  std::optional<std::string> file;      // a file in the repo
  bool owner = false;                   // ends the ladder at a person
  friend bool operator==(const Rung&, const Rung&) = default;
};

enum class LadderKind : uint8_t { red = 0, conflict = 1, stale = 2 };
std::string_view ladder_name(LadderKind kind);

// The three checked ladders; none where the file does not write one.
struct Ladders {
  std::optional<std::vector<Rung>> red;
  std::optional<std::vector<Rung>> conflict;
  std::optional<std::vector<Rung>> stale;
  const std::optional<std::vector<Rung>>& of(LadderKind kind) const;
  friend bool operator==(const Ladders&, const Ladders&) = default;
};

// Checks one ladder as read against the declared agents; rung i of ladder
// `name` is labelled "ladder.<name>[i]" in the messages. None stays none.
Result<std::optional<std::vector<Rung>>> check_ladders(const std::map<std::string, Agent>& agents,
                                                       std::string_view name,
                                                       const std::optional<std::vector<RawRung>>& ladder);

// The rungs of a ladder: a copy of the written one, else the built-in
// default (red: fix, fix, stalled; conflict: rebase, rebase; stale: none).
std::vector<Rung> ladder_rungs(const Ladders& ladders, LadderKind kind);

// A path a rung's `file` may name: not empty, not absolute, no ".." part.
bool is_repo_inner_path(std::string_view path);

}  // namespace halvorix::config

template <>
struct halvorix::base::Words<halvorix::config::AgentKind> {
  using E = halvorix::config::AgentKind;
  static constexpr std::string_view name = "AgentKind";
  static constexpr std::array<std::pair<E, std::string_view>, 1> words{{{E::external, "external"}}};
};

template <>
struct halvorix::base::Shape<halvorix::config::Agent> {
  using T = halvorix::config::Agent;
  static constexpr std::string_view name = "Agent";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("kind", &T::kind, must), key("login", &T::login)};
};

template <>
struct halvorix::base::Shape<halvorix::config::FullRung> {
  using T = halvorix::config::FullRung;
  static constexpr std::string_view name = "Full";
  static constexpr bool strict = true;
  static constexpr auto keys =
      KeyList{key("name", &T::name),     key("agent", &T::agent),     key("prompt", &T::prompt),
                 key("file", &T::file),     key("budget", &T::budget),   key("timeout", &T::timeout)};
};

template <>
struct halvorix::base::Untagged<halvorix::config::RawRung> {
  static constexpr std::string_view name = "RawRung";
};

template <>
struct halvorix::base::Shape<halvorix::config::RawLadder> {
  using T = halvorix::config::RawLadder;
  static constexpr std::string_view name = "RawLadder";
  static constexpr bool strict = false;
  static constexpr auto keys =
      KeyList{key("red", &T::red), key("conflict", &T::conflict), key("stale", &T::stale)};
};
