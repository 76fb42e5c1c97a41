#include "exec/fair_view.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "exec/fair_share.hpp"

namespace halvorix::exec {

FairRows fair_backend_rows(const std::filesystem::path& home, std::string_view backend, bool slots_known,
                           uint32_t slots, uint32_t limit, uint64_t now) {
  FairRows out;
  const std::optional<FairEntry> entry = fair_entry_snapshot(home.string(), backend);
  if (!entry) return out;
  const auto age = [now](uint64_t at) { return now > at ? now - at : 0; };
  std::set<std::string> keys;
  for (const auto& [k, v] : entry->running) keys.insert(k);
  for (const auto& [k, v] : entry->made) keys.insert(k);
  for (const auto& [k, v] : entry->slot_waiting) keys.insert(k);
  for (const std::string& key : keys) {
    FairRow row;
    row.tenant = key;
    if (auto it = entry->running.find(key); it != entry->running.end()) row.running = it->second;
    if (auto it = entry->slot_waiting.find(key); it != entry->slot_waiting.end()) row.waiting = age(it->second) < 60;
    row.made = entry->window_secs != 0 ? fair_used(*entry, key, now) : 0;
    if (row.running != 0 || row.made != 0 || row.waiting) out.rows.push_back(std::move(row));
  }
  const auto takes_slots = [](const FairRow& r) { return r.running != 0 || r.waiting; };
  const auto takes_budget = [](const FairRow& r) { return r.made != 0 || r.waiting; };
  const auto n_slots = static_cast<uint32_t>(std::count_if(out.rows.begin(), out.rows.end(), takes_slots));
  const auto n_budget = static_cast<uint32_t>(std::count_if(out.rows.begin(), out.rows.end(), takes_budget));
  for (FairRow& r : out.rows) {
    if (takes_slots(r) && slots_known) r.fair_slots = static_cast<double>(slots) / static_cast<double>(n_slots);
    if (takes_budget(r) && limit != 0) r.fair_made = std::max<uint32_t>(1, limit / n_budget);
  }
  if (entry->window_secs != 0) {
    std::optional<uint64_t> first;
    for (const auto& [key, times] : entry->made)
      for (uint64_t t : times)
        if (age(t) < entry->window_secs && (!first || t < *first)) first = t;
    if (first) out.resets_at = *first + entry->window_secs;
  }
  return out;
}

nlohmann::ordered_json fair_row_json(const FairRow& row) {
  nlohmann::ordered_json j;
  j["tenant"] = row.tenant;
  j["running"] = row.running;
  j["waiting"] = row.waiting;
  j["made"] = row.made;
  j["fair_slots"] = row.fair_slots ? nlohmann::ordered_json(*row.fair_slots) : nlohmann::ordered_json();
  j["fair_made"] = row.fair_made ? nlohmann::ordered_json(*row.fair_made) : nlohmann::ordered_json();
  return j;
}

void add_fair_rows(std::map<std::string, FairTotals>& totals, std::string_view backend,
                   const std::vector<FairRow>& rows) {
  for (const FairRow& r : rows) {
    FairTotals& t = totals[r.tenant];
    t.running += r.running;
    t.made += r.made;
    if (r.fair_slots) t.fair_slots = t.fair_slots.value_or(0) + *r.fair_slots;
    if (r.waiting) t.waiting_for.emplace_back(backend);
  }
}

}  // namespace halvorix::exec
