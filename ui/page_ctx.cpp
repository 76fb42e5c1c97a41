/*
 * Gives the pages their one way to run operations, and the checks on scopes that decide what a
 * viewer is offered. Both forms of call end in the context's `op`, and its absence is an ordinary
 * error result.
 */
#include "ui/page_ctx.hpp"

#include <nlohmann/json.hpp>

#include "daemon/api/op_call.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/tokens.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

Result<nlohmann::json> PageCtx::call(std::string_view name, const nlohmann::json& args) const {
  // Calling an empty std::function would throw, so this is tested first.
  if (!op) return fail("no operation can be run here");
  return op(name, args);
}

Result<nlohmann::json> PageCtx::call(std::string_view name) const { return call(name, nlohmann::json::object()); }

std::string op_error_text(const Error& error) { return error.to_string(); }

bool op_answered(std::string_view op) {
  const daemon::OpSpec* row = daemon::lookup_op(op);
  return row && daemon::op_wired(*row);
}

bool session_may(const PageCtx& ctx, std::string_view op) {
  if (!op_answered(op)) return false;
  daemon::TokenHolder holder;
  // Scope words that name no known token scope are skipped and add no rights.
  for (const auto& word : ctx.scopes)
    if (auto scope = base::from_word<daemon::TokenScope>(word)) holder.scopes.add(*scope);
  if (daemon::op_for_people_only(op) && !daemon::is_person_token(holder)) return false;
  return daemon::check_op_scope(holder, op).has_value();
}

bool op_not_in_build(const Error& error) {
  return error.to_string().find("not available in this build") != std::string::npos;
}

std::string later_line(std::string_view text) { return "<p class=\"dim later\">" + html_escape(text) + "</p>"; }

// The highest scope wins whatever the order: "agent" with "manage" gives 2.
uint8_t role_level(const std::vector<std::string>& scopes) {
  const auto has = [&](std::string_view s) {
    for (const auto& x : scopes)
      if (x == s) return true;
    return false;
  };
  if (has("admin")) return 3;
  if (has("manage")) return 2;
  if (has("operate") || has("agent")) return 1;
  return 0;
}

std::string_view role_word(uint8_t level) {
  switch (level) {
    case 3: return "Operator";
    case 2: return "Maintainer";
    case 1: return "Developer";
    default: return "Viewer";
  }
}

}  // namespace halvorix::ui
