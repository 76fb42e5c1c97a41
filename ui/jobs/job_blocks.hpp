#pragma once
// Small pieces the backends and jobs pages take: the checks running now by
// backend, the options of the own-backends remove form, the operator's
// per-backend buttons, the finished runs of a task and the hidden fields of
// the small action forms. Pure functions of the answers they are given.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvorix::ui {

using NamedValue = std::pair<std::string, std::string>;  // name, value

// The jobs whose `state` is not exactly "queued", in answer order.
nlohmann::json unqueued_jobs(const nlohmann::json& jobs);
// By `backend`, byte-wise, a missing one first; stable.
void backend_order(nlohmann::json& jobs);
std::string running_checks_section(const nlohmann::json& jobs);
std::string operator_backend_button(std::string_view csrf, std::string_view action, std::string_view name,
                                    std::string_view label);
// The task runs whose `state` is exactly "done", in answer order.
nlohmann::json done_runs(const nlohmann::json& runs);
// Names are the pages' own and written as they are; values are escaped.
std::string hidden_inputs(const std::vector<NamedValue>& fields);

}  // namespace halvorix::ui
