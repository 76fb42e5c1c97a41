/*
 * Filters, summarises and orders the entries of JSON arrays without changing the documents. The
 * selections share one template and collect pointers to the kept entries, which the ordering
 * functions then rearrange in place. Those pointers lead into the caller's document, so it must
 * stay alive and unmodified while a result is in use. Fields of the wrong type read as absent, so
 * malformed entries are sorted or skipped rather than raising errors.
 */
#include "ui/widgets/list_ops.hpp"

#include <algorithm>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/widgets/event_kinds.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/json_view.hpp"

namespace halvorix::ui {

namespace detail_list_ops {

// Asks `keep` about the entries in array order and stores the address of each one accepted.
// Anything but an array gives an empty result, because items then yields nothing.
template <class Keep>
JsonRefs select(const nlohmann::json& entries, Keep keep) {
  JsonRefs out;
  for (const auto& e : items(entries))
    if (keep(e)) out.push_back(&e);
  return out;
}

uint64_t count_or_zero(const nlohmann::json& e, std::string_view key) { return count_of(e, key).value_or(0); }

}  // namespace detail_list_ops

JsonRefs eta_legs_after_merge(const nlohmann::json& legs, bool releasing) {
  return detail_list_ops::select(legs, [&](const nlohmann::json& leg) {
    const std::string_view stage = text_of(leg, "stage");
    return stage == "release" || (stage == "promotion" && !releasing);
  });
}

JsonRefs shadow_entries(const nlohmann::json& entries) {
  return detail_list_ops::select(entries, [](const nlohmann::json& e) { return flag_of(e, "shadow"); });
}

JsonRefs queued_entries(const nlohmann::json& jobs) {
  return detail_list_ops::select(jobs, [](const nlohmann::json& e) { return text_of(e, "state") == "queued"; });
}

JsonRefs flaky_or_quarantined(const nlohmann::json& tests) {
  return detail_list_ops::select(tests, [](const nlohmann::json& t) {
    return flag_of(t, "quarantined") || count_of(t, "flakes").value_or(0) != 0;
  });
}

JsonRefs entries_in_stage(const nlohmann::json& entries, std::string_view stage) {
  return detail_list_ops::select(entries, [&](const nlohmann::json& e) { return text_of(e, "stage") == stage; });
}

// The >= lets a later entry replace an equal one: with `at` values 5, 9 and 9 the third is
// returned. Entries without a usable `at` count as 0, so they can still win when nothing better
// exists.
const nlohmann::json* latest_by_at(const nlohmann::json& entries) {
  const nlohmann::json* best = nullptr;
  uint64_t best_at = 0;
  for (const auto& e : items(entries)) {
    const uint64_t at = detail_list_ops::count_or_zero(e, "at");
    if (!best || at >= best_at) {
      best = &e;
      best_at = at;
    }
  }
  return best;
}

std::vector<std::string> label_pairs(const nlohmann::json& object) {
  std::vector<std::string> out;
  // Needed because the library's items() also walks arrays, with indexes as keys, which would
  // produce pairs such as "0=".
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) out.push_back(fmt::format("{}={}", key, as_text(value)));
  return out;
}

// Takes the pairs in the order given, so sort them first, for instance with
// order_by_count_then_name, if the limit should keep the largest. The results are HTML and must
// not be escaped again.
std::vector<std::string> event_kind_counts(const std::vector<std::pair<std::string, uint64_t>>& kinds, size_t limit) {
  std::vector<std::string> out;
  for (size_t i = 0; i < kinds.size() && i < limit; ++i) {
    const auto& [kind, count] = kinds[i];
    out.push_back(fmt::format("{} <span class=f-count>{}</span>", html_escape(event_kind_text(kind).value_or(kind)), count));
  }
  return out;
}

// Pairs a:2, b:5, c:2 come out as b, a, c. Both comparisons are strict, as std::stable_sort
// requires; with >= equal rows would each claim to precede the other.
void order_by_count_then_name(std::vector<std::pair<std::string, uint64_t>>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
}

bool since_later(const nlohmann::json& a, const nlohmann::json& b) {
  return detail_list_ops::count_or_zero(a, "since") > detail_list_ops::count_or_zero(b, "since");
}

void order_by_since(JsonRefs& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const nlohmann::json* a, const nlohmann::json* b) { return since_later(*a, *b); });
}

void order_by_wait_position(JsonRefs& entries) {
  // No position sorts before every position.
  const auto key = [](const nlohmann::json* e) -> std::optional<uint64_t> { return count_in(*e, "wait", "position"); };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const nlohmann::json* a, const nlohmann::json* b) { return key(a) < key(b); });
}

void order_by_two_texts(std::vector<std::pair<std::string, std::string>>& rows) {
  std::stable_sort(rows.begin(), rows.end());
}

// Entries with equal `at` keep their incoming order, unlike in latest_by_at, where the last of the
// equals wins.
void order_by_at(JsonRefs& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const nlohmann::json* a, const nlohmann::json* b) {
    return detail_list_ops::count_or_zero(*a, "at") > detail_list_ops::count_or_zero(*b, "at");
  });
}

}  // namespace halvorix::ui
