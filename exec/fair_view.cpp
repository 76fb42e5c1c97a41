/*
 * Builds a JSON picture of how the configured backends are shared right now. For each backend that
 * has a compute id, the view builder copies the fair-share entry into rows, works out even shares
 * from them, and adds the backend's own profile, busy count and answer to a default job. The same
 * rows feed running totals by fair key, which are read only after the backend loop has ended. The
 * load controller's figures come last. Nothing here grants, reserves or records work; it only
 * reads and formats.
 */
#include "exec/fair_view.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include "base/record.hpp"
#include "core/clock.hpp"
#include "exec/compute_ids.hpp"
#include "exec/decision_watch.hpp"
#include "exec/fair_share.hpp"

namespace halvorix::exec {

// Rows are filtered before the shares are computed, because the divisors count the rows that
// remain. With no entry the result is empty and has no reset time.
FairRows fair_backend_rows(const std::filesystem::path& home, std::string_view backend, bool slots_known,
                           uint32_t slots, uint32_t limit, uint64_t now) {
  FairRows out;
  const std::optional<FairEntry> entry = fair_entry_snapshot(home.string(), backend);
  if (!entry) return out;
  // A time later than `now` gives age 0 instead of wrapping around the unsigned subtraction, so it
  // counts as just happened.
  const auto age = [now](uint64_t at) { return now > at ? now - at : 0; };
  std::set<std::string> keys;
  for (const auto& [k, v] : entry->running) keys.insert(k);
  for (const auto& [k, v] : entry->made) keys.insert(k);
  for (const auto& [k, v] : entry->slot_waiting) keys.insert(k);
  for (const std::string& key : keys) {
    FairRow row;
    row.tenant = key;
    if (auto it = entry->running.find(key); it != entry->running.end()) row.running = it->second;
    // Waiting notes are judged by age: one noted 59 s ago still counts, one at 60 s does not.
    if (auto it = entry->slot_waiting.find(key); it != entry->slot_waiting.end()) row.waiting = age(it->second) < 60;
    // Until the first budget check there is no window to count in, so `made` stays 0. Afterwards
    // it includes live reservations, not only machines already created.
    row.made = entry->window_secs != 0 ? fair_used(*entry, key, now) : 0;
    // Keys can stay in the maps after their work is over; this drops those with nothing current to
    // show.
    if (row.running != 0 || row.made != 0 || row.waiting) out.rows.push_back(std::move(row));
  }
  // A waiting key counts toward both divisors, since it needs a slot and budget alike. With 4
  // slots, A running 2, B waiting and C having only made 5, A and B get 2.0 slots each; with a
  // limit of 10, B and C get 5 creations each.
  const auto takes_slots = [](const FairRow& r) { return r.running != 0 || r.waiting; };
  const auto takes_budget = [](const FairRow& r) { return r.made != 0 || r.waiting; };
  const auto n_slots = static_cast<uint32_t>(std::count_if(out.rows.begin(), out.rows.end(), takes_slots));
  const auto n_budget = static_cast<uint32_t>(std::count_if(out.rows.begin(), out.rows.end(), takes_budget));
  for (FairRow& r : out.rows) {
    // Neither division can be by zero: a row that passes the test was itself counted in the
    // divisor.
    if (takes_slots(r) && slots_known) r.fair_slots = static_cast<double>(slots) / static_cast<double>(n_slots);
    // Integer division rounds down and is then raised to 1, so a limit of 3 over 5 keys shows 1
    // each and the shares can add up to more than the limit.
    if (takes_budget(r) && limit != 0) r.fair_made = std::max<uint32_t>(1, limit / n_budget);
  }
  if (entry->window_secs != 0) {
    std::optional<uint64_t> first;
    // Times are kept per key, so the earliest creation still inside the window has to be sought
    // across all of them.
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
  // A missing share is written as null, so every row carries the same fields.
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
    // The sum stays unset until some backend gives a share, which keeps "unknown" apart from 0.
    if (r.fair_slots) t.fair_slots = t.fair_slots.value_or(0) + *r.fair_slots;
    if (r.waiting) t.waiting_for.emplace_back(backend);
  }
}

nlohmann::ordered_json accept_to_json(const Fit& fit) {
  nlohmann::ordered_json j;
  if (const auto* fits = std::get_if<Fits>(&fit)) {
    // Keys in byte order, as every JSON object value of the daemon keeps them.
    j["accept"] = "now";
    // JSON has no infinity or NaN, so such estimates become null.
    const auto secs = [](double v) { return std::isfinite(v) ? nlohmann::ordered_json(v) : nlohmann::ordered_json(); };
    j["cost"] = fits->cost;
    j["run_secs"] = secs(fits->run_secs);
    j["start_latency"] = secs(fits->start_latency);
  } else {
    // Any answer other than a fit or busy is reported as "never".
    j["accept"] = std::holds_alternative<Busy>(fit) ? "later" : "never";
    j["why"] = fit_text(fit);
  }
  return j;
}

uint64_t idle_cost_per_hour(const BackendProfile& profile, uint32_t idle_slots) {
  uint64_t price = 0;
  switch (profile.billing) {
    case config::Billing::per_minute: price = 0; break;
    case config::Billing::per_hour_min: price = profile.price_per_min_micros; break;
    case config::Billing::sunk:
      price = profile.reference_price_micros != 0 ? profile.reference_price_micros : profile.price_per_min_micros;
      break;
  }
  // Widening `idle_slots` first keeps the product in 64 bits. For example, 3 idle slots at 5000
  // per minute give 3 * 5000 * 60 = 900000 per hour.
  return uint64_t{idle_slots} * price * 60;
}

Result<nlohmann::ordered_json> fair_view(const std::filesystem::path& home,
                                         const std::map<std::string, config::Backend>& backends,
                                         const std::vector<std::string>& tenants,
                                         const std::function<bool(std::string_view tenant)>& compute_on) {
  using Json = nlohmann::ordered_json;
  // Read once, so every backend's ages and windows are measured against the same moment.
  const uint64_t now = core::now_unix_secs();
  HX_ASSIGN(Ids ids, assign_compute_ids(home, backends));
  std::map<std::string, FairTotals> totals;
  uint64_t idle_total = 0;
  Json shown = Json::array();
  for (const auto& [name, entry] : backends) {  // in name order
    const auto id = ids.ids.find(name);
    // A backend skipped here is also left out of the totals and the idle cost.
    if (id == ids.ids.end()) continue;
    const BackendProfile profile = backend_profile(name, entry);
    // The concurrency limit wins over the capacity; when both are 0 the slot count is unknown, and
    // the fields that depend on it are null.
    const uint32_t slots = profile.limits.concurrency != 0 ? profile.limits.concurrency : profile.capacity;
    const bool slots_known = slots != 0;
    const uint32_t busy = backend_busy_count(name, entry);
    const std::unique_ptr<ComputeBackend> backend = open_backend(name, entry);
    // A disabled backend is not asked, and its `accept` is null.
    Json accept = entry.enabled ? accept_to_json(backend_fit(*backend, JobNeed{})) : Json();
    const uint32_t limit = profile.limits.creations_per_hour;
    const FairRows rows = fair_backend_rows(home, name, slots_known, slots, limit, now);
    Json quota;
    if (limit != 0) {
      uint64_t used = 0;
      for (const FairRow& r : rows.rows) used += r.made;
      Json unread;
      const RunningCount count = backend->running_count();
      // The larger count wins: with 4 in the rows and 6 reported by the backend, a limit of 10
      // leaves 4. If the backend's count fails, the rows' sum stands and the error goes into
      // `unread`.
      if (count.status == 0) used = std::max<uint64_t>(used, count.created);
      else unread = count.error;
      quota["limit"] = limit;
      quota["used"] = used;
      quota["left"] = used < limit ? limit - used : 0;
      quota["period_secs"] = 3600;
      quota["resets_at"] = rows.resets_at ? Json(*rows.resets_at) : Json();
      quota["unread"] = std::move(unread);
    }
    Json idle_slots;
    Json idle_cost;
    if (slots_known) {
      // More work may be running than there are slots, so idle is held at 0 rather than wrapping.
      const uint32_t idle = slots > busy ? slots - busy : 0;
      const uint64_t cost = idle_cost_per_hour(profile, idle);
      idle_slots = idle;
      idle_cost = cost;
      idle_total += cost;
    }
    add_fair_rows(totals, name, rows.rows);
    Json keys = Json::array();
    for (const FairRow& r : rows.rows) keys.push_back(fair_row_json(r));
    Json b;
    b["name"] = name;
    b["id"] = id->second;
    b["kind"] = config::kind_word(entry.kind);
    b["enabled"] = entry.enabled;
    b["size"] = config::backend_size(entry);
    b["price_per_min"] = config::backend_price_per_min(entry);
    b["billing"] = base::to_word(entry.billing);
    b["capacity"] = uint32_t(entry.capacity);
    b["slots"] = slots_known ? Json(slots) : Json();
    b["running"] = busy;
    b["accept"] = std::move(accept);
    b["quota"] = std::move(quota);
    b["idle_slots"] = std::move(idle_slots);
    b["idle_cost_per_hour"] = std::move(idle_cost);
    b["tenants"] = std::move(keys);
    shown.push_back(std::move(b));
  }
  Json listed = Json::array();
  for (const std::string& tenant : tenants) {
    const auto it = totals.find(tenant);
    const FairTotals t = it == totals.end() ? FairTotals{} : it->second;
    Json row;
    row["tenant"] = tenant;
    // Calling an empty `std::function` would throw, so a missing test reads as false.
    row["compute_on"] = compute_on ? compute_on(tenant) : false;
    row["running"] = t.running;
    row["made"] = t.made;
    row["fair_slots"] = t.fair_slots ? Json(*t.fair_slots) : Json();
    row["waiting_for"] = t.waiting_for;
    listed.push_back(std::move(row));
  }
  // One snapshot serves all the fields, so the sentence in `why` agrees with the numbers beside
  // it.
  const MachineLoad load = machine_load_snapshot();
  const double out = load.p + load.i + load.d + load.ff;
  Json machine;
  machine["takes"] = load.takes;
  machine["pressure"] = load.pressure;
  machine["pressure_setpoint"] = load.pressure_setpoint;
  machine["p"] = load.p;
  machine["i"] = load.i;
  machine["d"] = load.d;
  machine["ff"] = load.ff;
  machine["out"] = out;
  machine["why"] = fmt::format(
      "CPU pressure {:.0f}% against {:.0f}%: P {:.2f} + I {:.2f} + D {:.2f} + memory pressure {:.2f} = {:.2f}, so {} "
      "CPUs of checks at once",
      load.pressure, load.pressure_setpoint, load.p, load.i, load.d, load.ff, out, load.takes);
  machine["decision_secs"] = load.decision_secs ? Json(*load.decision_secs) : Json();
  machine["decision_setpoint_secs"] = load.decision_setpoint_secs;
  machine["decisions_slow"] = load.decisions_slow ? Json(*load.decisions_slow) : Json();
  Json view;
  view["at"] = now;
  view["backends"] = std::move(shown);
  view["tenants"] = std::move(listed);
  view["idle_cost_per_hour"] = idle_total;
  view["machine"] = std::move(machine);
  return view;
}

}  // namespace halvorix::exec
