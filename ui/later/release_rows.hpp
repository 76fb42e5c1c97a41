#pragma once
// Row and item builders of the releases pages and the brain pages: a
// release's step lines, the form that starts a release series, the rows of
// releases never offered again, a pinned decision, the tenants of the
// install's brain answer, and the next change a changes-page group keeps.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui/changes/change_groups.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

// A chip of the step's state and "step: detail", escaped.
std::string release_step_line(const nlohmann::json& step);
// The inline form that starts the series' next `step_word` version, labelled
// with it; the fallback when there is no label.
std::string series_start_form(const nlohmann::json& series, std::string_view step_word,
                              const std::optional<std::string>& label, std::string_view fallback);
// Appends a row per text of `rejected`.
void rejected_release_rows(std::vector<LedgerRow>& rows, const nlohmann::json& rejected);
std::pair<std::string, std::string> pinned_decision_item(const nlohmann::json& pin, uint64_t now);
std::vector<std::string> tenant_texts(std::span<const nlohmann::json> tenants);
// The next change from `at` on that the chosen group (else the chosen state;
// "all" or empty keeps every one) lets through; `at` moves past it.
const nlohmann::json* change_group_filter_next(std::span<const nlohmann::json> changes, size_t& at,
                                               const ChangeGroup* group, std::string_view state);

}  // namespace halvorix::ui
