#pragma once
// The notice at the top of the host tenant's pages while a verified release
// waits to be installed, naming it and linking to the Updates page.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

// The notice, or the empty text (also on any failure).
std::string update_notice(const PageCtx& ctx);
// The banner of `updates` of the `update_status` answer: present only when
// it names an available release.
std::optional<std::string> update_banner_text(const nlohmann::json& status);

}  // namespace halvorix::ui
