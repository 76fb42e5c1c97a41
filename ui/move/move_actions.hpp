#pragma once
// What a person may do to a change from its move page: approve or reject
// its head, run its checks again, put it first (or back in the automatic
// order), hold it. One table of actions, each with the op it posts and the
// words of its outcome; a page offers an action only when the session may
// call its op and this build answers it. A posted action is answered with a
// redirect to the page, which names the outcome by its action's word, so a
// reload never posts it again.
//
// Owns: the action table and the Actions panel. Calls: the ops through the
// page context. Called by the move page and its approval panel.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

struct MoveActionDone {
  std::string word;   // the action's word on success
  std::string error;  // the op's error text on failure
};

// Runs the posted action named by the form's `do`; none when `do` names no
// action of the table.
std::optional<MoveActionDone> run_move_action(const PageCtx& ctx, const nlohmann::json& fields);
// The notice of an action that was done, for the page the redirect shows:
// "<p class="note ok" role=status>…</p>", or for `section` "approval" only
// the approval actions' (and "actions" the others'); empty for any other word.
std::string move_done_notice(std::string_view word, std::string_view section);
// The notice of a failed action, the op's words escaped.
std::string move_failed_notice(std::string_view error);
// Which panel an action's outcome shows in: "approval" or "actions".
std::string_view move_action_section(std::string_view word);
// The Actions panel: the actions on this change the session may take, each
// with the scope it needs; empty when it may take none.
std::string move_actions_panel(const PageCtx& ctx, const nlohmann::json& view, std::string_view notice);

}  // namespace halvorix::ui
