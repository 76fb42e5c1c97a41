#pragma once
// A setup checklist, item by item: the cells of an item's row (its state,
// why, and the forms that fix it, leave it off or take that decision back),
// the table of them, a posted checklist form carried out, and the tenant's
// own Setup page at /settings/setup. The install's setup page shows the
// same rows for the install as a whole.
//
// Owns nothing. Calls: the op call (`setup_checklist`, the choose op, an
// item's fix op) and the widgets. Called by the settings router and the
// operator's setup page.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

// Where a checklist's forms post: the path, the HTML every form carries
// first (the sign-in's hidden `csrf` on the operator's pages), and the op
// that records a decision.
struct ChecklistTarget {
  std::string action;
  std::string token_input;
  std::string choose_op;
};

std::vector<std::string> checklist_item_row(const nlohmann::json& item, uint64_t now,
                                            const std::optional<ChecklistTarget>& target);
std::string checklist_form(const ChecklistTarget& target, std::string_view do_word, std::string_view item,
                           std::string_view input_html, std::string_view label, bool primary);
std::string checklist_table(const nlohmann::json& answer, uint64_t now, const std::optional<ChecklistTarget>& target);
std::string checklist_choice(const OpCall& op, const ChecklistTarget& target, const nlohmann::json& form,
                             const nlohmann::json& answer);
std::string choice_result_line(const Result<nlohmann::json>& result, std::string_view message);

// The tenant's Setup page; 403 for a post from someone who is not a
// maintainer.
std::pair<uint16_t, std::string> setup_page(const PageCtx& ctx, const nlohmann::json& form, bool post);

}  // namespace halvorix::ui
