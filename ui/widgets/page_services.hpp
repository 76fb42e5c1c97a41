#pragma once
// Small services the pages of several folders call: where a PR stands in
// the merge queue and what it does next, the opening of a posted form with
// its CSRF field, list builders over JSON answers, and the test of a name
// against the first segments of the page routes. Pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::ui {

// ---- where a PR stands in the merge queue (HTML; the target is escaped) ----------------

std::string queue_place(std::string_view target, std::optional<uint64_t> ahead);
std::string queue_place_sentence(std::string_view target, std::optional<uint64_t> ahead);
std::string queue_place_then_merges(std::string_view target, std::optional<uint64_t> ahead);
std::string turn_text();
std::string free_machine_text();
// "{first}; then {next}", or the first step alone.
std::string then_join(std::string_view first, const std::optional<std::string>& next);
std::string needs_person_note(std::string_view html);
// The object's `position` when it is a non-negative integer.
std::optional<uint64_t> queue_position(const nlohmann::json& object);
// The move view is in the merge queue of the repo's target: its `repo` and
// `to` are theirs and it has a `wait`.`position`.
bool queue_member_test(std::string_view repo, std::string_view target, const nlohmann::json& view);

// ---- a posted form --------------------------------------------------------------------

// The hidden `csrf` input that carries the token, escaped.
std::string csrf_hidden_input(std::string_view token);
// `<form class="form{extra}" method=post action={action}>`, then the hidden
// `csrf` input when a token is given. The action is a fixed path.
std::string csrf_form_open(std::string_view action, const std::optional<std::string>& csrf, std::string_view extra);

// ---- lists over JSON answers (objects walked in key order) -----------------------------

// (the value's non-empty `title`, else the key; escaped, the value).
std::vector<std::pair<std::string, const nlohmann::json*>> title_or_key_labels(const nlohmann::json& object);
std::vector<std::pair<std::string, const nlohmann::json*>> escaped_key_pairs(const nlohmann::json& object);
std::vector<std::pair<std::string, uint64_t>> key_counts(const nlohmann::json& object);
// (`elapsed` or 0, `expected`) of each object whose `expected` is above 0.
std::vector<std::pair<uint64_t, uint64_t>> elapsed_expected_pairs(const nlohmann::json& list);
std::vector<uint64_t> collect_json_u64s(const nlohmann::json& array);
// The non-empty `name`, else the `id` text.
std::string name_or_id(const nlohmann::json& object);

// ---- routes ---------------------------------------------------------------------------

// The path's first segment (leading slashes dropped) is the name.
bool first_segment_is(std::string_view path, std::string_view name);
// Some route's first segment is the (lower-cased) name.
bool route_segment_taken(std::string_view name, std::span<const std::string_view> routes);

}  // namespace halvorix::ui
