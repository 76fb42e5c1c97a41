#pragma once
// The operator console's Backends page: the install's own compute, each
// backend with its tested status, breaker, capacity and key state and its
// Test connection, Edit and Remove forms, and one button per kind that can
// be added here, opening that kind's form. A posted action is carried out
// first, so the list drawn after shows its effect. Called by the web
// server's handler of /operator/backends, with a context whose op call runs
// host operations that change things.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "ui/operator/operator_frame.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

// The page's body for the query (`edit`, `add`) under the notice.
std::string operator_backends_page(const OperatorCtx& ctx, const nlohmann::json& query, std::string_view notice);
// The one notice line of a posted form (`do`: add, edit, test, remove).
std::string operator_backend_action(const OperatorCtx& ctx, const nlohmann::json& form);
// The whole document in the console's frame; empty when the frame gives none.
std::string operator_backends_frame(const OperatorCtx& ctx, std::string_view body);

LedgerRow backend_row(const nlohmann::json& backend, const OperatorCtx& ctx);
std::string backend_status_cell(const nlohmann::json& backend, uint64_t now);
std::string backend_breaker_cell(const nlohmann::json& backend);
std::string backend_capacity_cell(const nlohmann::json& backend);
// A kind's labelled inputs, each named "f_<field>"; `current`: the values
// shown when editing (null when adding).
std::string backend_field_inputs(const nlohmann::json& fields, const nlohmann::json& current, bool editing);
std::string csrf_input_html(const OperatorCtx& ctx);

}  // namespace halvorix::ui
