/*
 * Comparison functions and small lookups over JSON records, without state of their own. The
 * blocker order leans on queue_places for kinds and ranks, while queue_places calls back here to
 * match a change by its number.
 */
#include "ui/queue/change_orders.hpp"

#include <nlohmann/json.hpp>

#include "ui/queue/queue_places.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

// Only the kind counts, and `target` affects just the sentence. Red (0) precedes draft (7); paused
// and green tie at 6.
bool blocker_rank_order(const nlohmann::json& a, const nlohmann::json& b, std::string_view target) {
  return blocker_order(wait_reason(a, target).kind) < blocker_order(wait_reason(b, target).kind);
}

bool same_repo_change(const nlohmann::json& record, uint64_t number, const nlohmann::json& candidate) {
  return text_of(candidate, "repo") == text_of(record, "repo") && count_of(candidate, "change") == number;
}

// Pairs compare by first number, then second: (5, 1) precedes (4, 9).
bool frequent_failures_order(std::pair<uint64_t, uint64_t> a, std::pair<uint64_t, uint64_t> b) { return a > b; }

bool newest_at_order(const nlohmann::json& a, const nlohmann::json& b) {
  const auto at = count_of(a, "at"), bt = count_of(b, "at");
  // This test must come first: two records without `at` then tie instead of each preceding the
  // other.
  if (!at) return false;
  if (!bt) return true;
  return *at > *bt;
}

bool queue_parts_order(std::pair<std::string_view, std::string_view> a, std::pair<std::string_view, std::string_view> b) {
  return a < b;
}

bool backend_name_order(const nlohmann::json& a, const nlohmann::json& b) {
  return text_of(a, "backend") < text_of(b, "backend");
}

std::vector<std::pair<std::string, std::string>> repo_from_pairs(const std::vector<nlohmann::json>& objects) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(objects.size());
  for (const auto& o : objects) out.emplace_back(text_of(o, "repo"), text_of(o, "from"));
  return out;
}

}  // namespace halvorix::ui
