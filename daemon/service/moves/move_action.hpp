#pragma once
// One action decided for a move (open its change request, judge a commit,
// say a status, land it, hand a work item out), as the move's view keeps it
// and the stored moves file holds it: the variant's name outside, its fields
// inside, the small enumerations by their names:
//
//   "Open"
//   {"Judge":{"commit":"…"}}
//   {"Status":{"sha":"…","description":"…","status":"Pending"}}
//   {"Land":{"head":"…","how":"FastForward"}}
//   {"Dispatch":{"item":"Fix","head":"…"}}
//   "held Status { sha: \"…\", description: \"…\", status: Pending }"
//
// The last is an action not carried out while the move's forge writes back
// off: "held " and its debug text.
//
// Files written by an earlier daemon hold each action as its debug text
// (`Judge { commit: "…" }`, `Status { sha: "…", description: "…", status:
// Pending }`); the reader takes that form too, so a home keeps its moves.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"
#include "core/verdict_text.hpp"

namespace halvorix::base {
class JsonIn;
class JsonOut;
}  // namespace halvorix::base

namespace halvorix::daemon {

// A commit status a move's action says.
struct MoveStatus {
  std::string sha;
  core::StatusState state = core::StatusState::pending;
  std::string description;
  friend bool operator==(const MoveStatus&, const MoveStatus&) = default;
};

// The words of a landing's `how` and of a handed-out item's kind.
inline constexpr std::array<std::string_view, 4> kLandHows{"FastForward", "Merge", "Squash", "Rebase"};
inline constexpr std::array<std::string_view, 3> kDispatchItems{"Fix", "Rebase", "Advice"};

// One action decided for a move.
struct MoveAction {
  enum class Kind : uint8_t { Open, Judge, Status, Land, Dispatch };
  Kind kind = Kind::Open;
  std::string commit;               // Judge
  MoveStatus status;                // Status
  std::string head;                 // Land, Dispatch
  std::string how = "FastForward";  // Land: one of kLandHows
  std::string item = "Fix";         // Dispatch: one of kDispatchItems
  bool held = false;                // not carried out: the move's forge writes back off
  friend bool operator==(const MoveAction&, const MoveAction&) = default;
};

// "Open", "Judge", "Status", "Land" or "Dispatch".
std::string_view move_action_name(MoveAction::Kind kind);

// An action's debug text, as earlier daemons stored it, read back; an error
// names the text when it is no such form.
Result<MoveAction> read_move_action_text(std::string_view text);
// The action's debug text, as `read_move_action_text` reads it.
std::string move_action_text(const MoveAction& action);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Codec<daemon::MoveAction> {
  static Result<daemon::MoveAction> read_json(JsonIn& in);
  static void write_json(JsonOut& out, const daemon::MoveAction& v);
};

}  // namespace halvorix::base
