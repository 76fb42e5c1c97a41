#pragma once
// The brain page, "/brain": what the tenant's predictive models do. Which
// model holds each decision type's seat and on what evidence, how every
// model scores, the challengers, the placement policies measured off-policy,
// the model cards, the champion changes and who placed the checks week by
// week; all read from one answer of `brain`. The body is shared with the
// operator's brain page, which draws it once per tenant.
//
// Owns nothing. Calls: the page context's op call (`brain`), the widgets and
// the page shell. Called by the page router.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"

namespace halvorix::ui {

// The decision types, in the order every brain section walks them.
inline constexpr std::string_view kDecisionTypes[] = {"place", "duration", "green", "class", "value"};

// The lead of the brain pages, the tenant's and the operator's.
inline constexpr std::string_view kBrainLead =
    "Every model predicts every decision on the same inputs; one optimiser per decision type turns the champion's "
    "predictions into the action. Every prediction is scored by a proper score on the outcome that happened, a run "
    "stopped early by its censored likelihood. Champions change on evidence alone (a family-wise e-detector per PR, "
    "a placebo beside it), history screens and live confirms, and placement stays the baseline's until decisions "
    "themselves are measured.";

std::string brain_page(const PageCtx& ctx);
// The operator's brain page, every tenant's brain with the kill switch and
// the evaluation slice, its forms posting to `action` with the form token
// `csrf` (none when empty); a post (already checked) is carried out first.
std::string operator_brain_page(const PageCtx& ctx, const nlohmann::json& form, bool post, std::string_view action,
                                std::string_view csrf);
// The page on the host's "/brain", its forms without a form token.
std::string operator_brain_at_brain(const PageCtx& ctx, const nlohmann::json& form, bool post);
// The page on the install's "/install/brain", the session's form token in
// every form (the web server checked it on a post).
std::string operator_brain_at_install(const PageCtx& ctx, const nlohmann::json& form, bool post,
                                      std::string_view csrf);
// The `tenant` text of each element of `tenants` that has one, in order.
std::vector<std::string> tenant_names(const nlohmann::json& tenants);
// The share of the slice form: the percentage read as a decimal number, as
// a fraction clamped to 0..1; none when it is not a number.
std::optional<double> slice_share(std::string_view percent);
std::string brain_body(uint64_t now, const nlohmann::json& answer);

// A number with three decimals, "—" for anything else; the same as dollars.
std::string mean_loss_text(const nlohmann::json& value);
std::string dollars3_text(const nlohmann::json& value);
// How far the learning has read: the age of `at`, "nothing yet" without one.
std::string learned_through_text(const nlohmann::json& value, uint64_t now);

// The seat's why, its evidence and its placebo (HTML but for the placebo's
// plain text), a repo's champion, and the rows of the decision types and of
// the swaps.
std::string champion_why_cell(const nlohmann::json& seat, uint64_t now);
std::string e_detector_text(const nlohmann::json& evidence);
std::string placebo_text(const nlohmann::json& seat);
std::string repo_champion_entry(std::string_view repo, const nlohmann::json& entry);
std::vector<std::vector<std::string>> decision_type_rows(std::span<const std::string_view> types,
                                                         const nlohmann::json& questions, uint64_t now);
std::vector<std::string> brain_swap_row(const nlohmann::json& swap, uint64_t now);

// The rows of the placement policies, the models, the cards and the weeks.
std::vector<std::string> policy_row(std::string_view name, const nlohmann::json& policy);
std::vector<std::string> model_row(const nlohmann::json& model, const nlohmann::json& questions, uint64_t now);
std::string card_data_line(const nlohmann::json& data);
std::string card_score_entry(std::string_view type, const nlohmann::json& score);
std::vector<std::string> week_row(const nlohmann::json& week);
std::string decided_by_entry(std::string_view who, const nlohmann::json& count);

}  // namespace halvorix::ui
