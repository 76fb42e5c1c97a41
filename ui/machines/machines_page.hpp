#pragma once
// The machines page: the compute hosts that joined as backends, their
// status and what each reported, with the forms that pause, drain, resume,
// approve or remove them; the form that mints a join token and the table of
// tokens minted. One function draws both modes: a tenant's own machines at
// /machines, and the install's every machine at /install/machines (its forms
// carry the sign-in's CSRF token and its ops end in "_host").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

// Where the page's forms post; a CSRF token makes the install mode.
struct FormTarget {
  std::string action;
  std::optional<std::string> csrf;
  bool install() const { return csrf.has_value(); }
};

// `<form class="form{suffix}" method=post action="{action}">` and, with a
// token, its hidden `csrf` field.
std::string form_open_html(const FormTarget& target, std::string_view class_suffix);

std::string machines_page(const PageCtx& ctx, const nlohmann::json& query, bool posted, const FormTarget& target);
// The install's every machine, its forms carrying the token.
std::string machines_action(const PageCtx& ctx, const nlohmann::json& query, bool posted, std::string_view csrf);

LedgerRow machine_row(const nlohmann::json& machine, bool install, uint64_t now, const FormTarget& target);
std::string machine_size_text(const nlohmann::json& machine);
std::string labels_text(const nlohmann::json& labels);
// One row of the join tokens table; the Owner cell in install mode only.
LedgerRow join_token_row(const nlohmann::json& token, bool install, uint64_t now, const FormTarget& target);
std::string machines_post_action(const PageCtx& ctx, const nlohmann::json& form, const FormTarget& target);

}  // namespace halvorix::ui
