#pragma once
// Small list operations the pages run on the arrays of their answers:
// selections of entries by one field (input order kept, references to the
// kept entries), the latest entry, the key=value texts of an object, the
// texts of event kinds with their counts, and the fixed orders some lists
// are shown in. All are plain functions; none runs an operation.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/widgets/lists.hpp"

namespace halvorix::ui {

// The legs of a change's estimate after its merge: "release" legs, and
// "promotion" legs unless the change is already releasing.
JsonRefs eta_legs_after_merge(const nlohmann::json& legs, bool releasing);
// Entries whose `shadow` is true.
JsonRefs shadow_entries(const nlohmann::json& entries);
// Jobs whose `state` is "queued".
JsonRefs queued_entries(const nlohmann::json& jobs);
// Tests that are quarantined or whose `flakes` is a whole number other than 0.
JsonRefs flaky_or_quarantined(const nlohmann::json& tests);
// Entries whose `stage` text equals the name (a missing `stage` is "").
JsonRefs entries_in_stage(const nlohmann::json& entries, std::string_view stage);
// The entry with the greatest `at` (absent counts 0), the later one among
// equals; nullptr for no entry.
const nlohmann::json* latest_by_at(const nlohmann::json& entries);
// "key=value" for each member in key order, as plain text (a value that is
// not a text gives the empty text).
std::vector<std::string> label_pairs(const nlohmann::json& object);

// For each of the first `limit` pairs: the escaped sentence of the kind (the
// kind itself without one) and its count, "{} <span class=f-count>{}</span>".
std::vector<std::string> event_kind_counts(const std::vector<std::pair<std::string, uint64_t>>& kinds, size_t limit);

// Stable orders.
// Count, largest first; equal counts by name in byte order.
void order_by_count_then_name(std::vector<std::pair<std::string, uint64_t>>& rows);
// `since`, largest first (not a whole number counts 0).
bool since_later(const nlohmann::json& a, const nlohmann::json& b);
void order_by_since(JsonRefs& entries);
// `wait`.`position`, smallest first; entries without one before all others.
void order_by_wait_position(JsonRefs& entries);
// The first text, then the second, byte order.
void order_by_two_texts(std::vector<std::pair<std::string, std::string>>& rows);
// `at`, largest first (not a whole number counts 0).
void order_by_at(JsonRefs& entries);

}  // namespace halvorix::ui
