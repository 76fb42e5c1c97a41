#pragma once
// The pages of the install's operator and of the install's own web UI, as
// the web server draws them until the web UI's own: the updates page, the
// brain pages, the machines page, the console's read pages, its backends and
// setup pages, the "Viewing as" frame and the operator bar. Each page asks
// for its data by running operations by name through its `PageCtx`, whose
// runner decides which operations it may run; every outside value is
// HTML-escaped, and every changing form carries the form token it is given.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

// Runs an operation by name as the signed-in caller: its JSON answer, or an
// error whose text the page shows.
using PageOpRunner = std::function<Result<nlohmann::json>(std::string_view op, const nlohmann::json& args)>;

struct PageCtx {
  PageOpRunner run;
  std::string who;
  std::string area;  // "install", "host"
  std::string version;
  std::vector<std::string> scopes;
  uint64_t now = 0;
  // The operator's pages: the live tenants' names, the sign-in's form token
  // and whether a tenant's sign-in rides along.
  std::vector<std::string> tenants;
  std::string csrf;
  bool tenant_signed_in = false;
};

// The text a page shows for a failed operation: the message and each of its
// causes, joined by ": ".
std::string page_error_text(const Error& error);

// ---- the operator's updates page ----------------------------------------------------
// `quick`: the quick update view (mode, running version, the newest held
// release by its folder's name), which heads the page; null: none.
std::string updates_page(const PageCtx& ctx, std::string_view form_token, std::string_view message,
                         const nlohmann::json& quick);
// Runs the form's action (`action` = now, check or settings); its outcome.
std::string updates_action(const PageCtx& ctx, const nlohmann::json& form);

// ---- brain and machines ---------------------------------------------------------------
std::string install_brain_page(const PageCtx& ctx, const nlohmann::json& form, bool post,
                               std::string_view form_token);
std::string operator_brain_page(const PageCtx& ctx, const nlohmann::json& form, bool post);
std::string machines_action(const PageCtx& ctx, const nlohmann::json& form, bool post, std::string_view form_token);

// ---- the operator's console -------------------------------------------------------------
// The read pages under /operator ("/operator" itself is the health page);
// none for a path without a page.
std::optional<std::pair<uint16_t, std::string>> operator_page_router(const PageCtx& ctx, std::string_view path,
                                                                    const nlohmann::json& query);
std::string operator_view_page(const PageCtx& ctx, std::string_view tenant, std::string_view page_html);
std::string operator_bar_end(std::string_view page_html);
std::string operator_backends_page(const PageCtx& ctx, const nlohmann::json& form,
                                   const std::optional<std::string>& outcome);
std::string operator_backend_action(const PageCtx& ctx, const nlohmann::json& form);
std::string operator_backends_frame(const PageCtx& ctx, std::string_view body);
std::string operator_setup_page(const PageCtx& ctx, const nlohmann::json& form);
std::string tenant_setups_section(const PageCtx& ctx, const std::optional<std::string>& outcome);
std::string operator_setup_frame(const PageCtx& ctx, std::string_view body);

}  // namespace halvorix::daemon
