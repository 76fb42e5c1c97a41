#pragma once
// Every address under /settings: the router that picks the settings page by
// the path and the viewer's role (or refuses the viewer with a page that
// names a maintainer as the one to ask), and the project page at /settings
// itself: the tenant's name, its repos with where their changes go and
// where their check configuration is read from, who a red check and a
// conflict are handed to, and its hooks.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

std::pair<uint16_t, std::string> settings_page(const PageCtx& ctx, std::string_view path, const nlohmann::json& fields,
                                               bool post);
std::string project_settings(const PageCtx& ctx, const nlohmann::json& fields, bool post);
std::string ladder_text(const nlohmann::json& steps);

// The secrets page: each secret by name with where it may be used, when it
// was last given to a check and when it was set; never a value.
std::string secrets_page(const PageCtx& ctx);
std::vector<std::string> secret_row(const nlohmann::json& secret, uint64_t now);
std::string secret_last_used_text(const nlohmann::json& secret, uint64_t now);

// The members page: the people who sign in with a password, the tokens
// that reach the project (people's first, the operator's last) and join
// tokens for agent hosts; a minted token is shown once, in the answer.
std::string members_page(const PageCtx& ctx, const nlohmann::json& fields, bool post);
// 0 a person's, 1 a plain token, 2 a machine's, 3 the operator's.
int token_holder_group(const nlohmann::json& token, const std::vector<std::string>& account_names);
std::vector<std::string> account_row(const nlohmann::json& account, uint64_t now);
std::vector<std::string> token_row(const nlohmann::json& token, int group, uint64_t now);

// The budget and compute page: each project's and each repo's daily cap
// (a repo's set here), the project's own backends and the install's compute
// offered to it by size class.
std::string budget_settings(const PageCtx& ctx, const nlohmann::json& fields, bool post);
std::vector<std::string> project_budget_row(const nlohmann::json& project);
std::vector<std::string> repo_cap_row(const nlohmann::json& repo);
std::vector<std::string> own_backend_row(std::string_view name, const nlohmann::json& backend);
std::vector<std::string> compute_offer_row(const nlohmann::json& offer, bool compute_on);
std::string budget_dollars_text(const nlohmann::json& budget);
std::string budget_minutes_text(const nlohmann::json& budget);
std::string price_per_minute_text(double price);

}  // namespace halvorix::ui
