#pragma once
// The conflict verdict: what the conflict step does next about one change
// that does not merge onto its target (try the mechanical settle, push the
// settled merge, hand the conflict on as work, or hold the settled merge for
// whoever works on the branch), the commit status line and the long text.
// A pure function: it reads nothing and keeps nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/verdict_text.hpp"

namespace halvorix::core {

// The agent the work waits for, and since when it is away (none: it never
// attached).
struct AgentPresence {
  std::string name;
  std::optional<std::string> away_since;
};

struct MechNotTried {};
struct MechRunning {};
struct MechSettled {
  std::string commit;
  std::vector<std::string> files;
};
struct MechUnsettled {
  std::vector<std::string> files;
};
struct MechFailed {
  std::string error;
};
using MechanicalOutcome = std::variant<MechNotTried, MechRunning, MechSettled, MechUnsettled, MechFailed>;

struct AgentNoWork {};
struct AgentOpen {};
struct AgentClaimed {
  std::string agent;
};
struct AgentPushed {};
struct AgentExhausted {
  uint64_t attempts = 0;
};
using AgentState = std::variant<AgentNoWork, AgentOpen, AgentClaimed, AgentPushed, AgentExhausted>;

struct ConflictCase {
  std::optional<AgentPresence> agent;      // set only when `handed` is false
  std::optional<std::string> push_error;   // the forge refused the settled merge
  std::optional<std::string> worker;       // who works on the branch
  std::string branch;
  std::string target;
  std::string head;
  std::string tip;
  std::vector<std::string> files;          // every conflicted file
  std::vector<std::string> source_files;   // those no rule settles
  std::vector<std::string> created;        // those created on both sides: no base to merge from
  // How each file the mechanical attempt settled was settled: (path, how).
  std::vector<std::pair<std::string, std::string>> settled;
  bool push_allowed = true;
  MechanicalOutcome mechanical = MechNotTried{};
  AgentState agent_state = AgentNoWork{};
  bool fork = false;
  bool agents_on = false;
  bool handed = false;
  bool test_off_branch = false;
};

enum class ConflictActionKind : uint8_t { AutoMerge, Push, RaiseWork, Hold };
struct ConflictAction {
  ConflictActionKind kind = ConflictActionKind::AutoMerge;
  std::string commit;  // Push: the full commit id
  friend bool operator==(const ConflictAction&, const ConflictAction&) = default;
};

struct ConflictVerdict {
  std::vector<ConflictAction> actions;
  std::string status;  // at most 140 characters
  std::string detail;
  bool needs_person = false;
  StatusState state = StatusState::pending;
};

ConflictVerdict describe_conflict(const ConflictCase& c);

// The first 7 characters of a commit id (the whole id when shorter).
std::string short_commit(const std::string& id);
// "the agent of `{}` away since {}", or "no agent of `{}` ever attached".
std::string agent_presence_text(const AgentPresence& presence);

}  // namespace halvorix::core
