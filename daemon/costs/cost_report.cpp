/*
 * Works out cost figures from usage records. load_usage_rows reads a window of days, folds the
 * records and turns them into rows through usage_row_from_record, which settles the cost basis,
 * cache and superseded marks that the later sums rely on. cost_report narrows the rows to its
 * window, folds them into totals by day, backend, check, change, picker and waste, and adds
 * superseded_work_report and savings_report over the same rows; cost_series spreads rows over
 * hours or days instead. Nothing is kept between calls, and costs are whole micro-dollars.
 */
#include "daemon/costs/cost_report.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <tuple>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "core/clock.hpp"
#include "core/stamp.hpp"
#include "core/usage_ledger.hpp"
#include "core/usage_words.hpp"

namespace halvorix::daemon {

namespace detail_cost_report {

using json = nlohmann::json;
using core::UsageRow;

using KindTotals = CostTotals;

void add(KindTotals& t, const UsageRow& row, const PriceProfiles& profiles) { fold_cost_row(t, row, profiles); }

json totals_json(const KindTotals& t) { return kind_totals_json(t); }

template <class Map, class KeyFields>
json group_rows(Map&& totals, KeyFields&& key_fields) {
  // Gives one object per map entry, in the map's key order. The key's parts are written first and
  // the totals after them, so a key field named like one of the totals would be overwritten.
  json out = json::array();
  for (auto& [key, t] : totals) {
    json row = json::object();
    key_fields(row, key);
    json sums = kind_totals_json(t);
    for (auto& [k, v] : sums.items()) row[k] = std::move(v);
    out.push_back(std::move(row));
  }
  return out;
}

// The days of the window, when both ends read as days.
std::vector<std::string> window_days(const std::string& from, const std::string& to) {
  std::vector<std::string> out;
  const auto a = core::day_start_secs(from), b = core::day_start_secs(to);
  if (!a || !b) return out;
  // Both ends are included, and an end before the start gives no days.
  for (uint64_t t = *a; t <= *b; t += 86400) out.push_back(core::format_day(t));
  return out;
}

// Days are compared as text, which agrees with the calendar as long as both sides are written
// YYYY-MM-DD.
bool in_window(const UsageRow& row, const std::string& from, const std::string& to) {
  return row.day >= from && row.day <= to;
}

// The nearest-rank place in a sorted list, counted from 0: n = 4 and p = 0.5 give ceil(2) - 1 = 1,
// the lower of the two middle values; n = 10 and p = 0.9 give 8. The max keeps n = 0 from
// wrapping, but index 0 names nothing in an empty list, so callers must have at least one element.
size_t rank_index(size_t n, double p) {
  return std::max<size_t>(static_cast<size_t>(std::ceil(static_cast<double>(n) * p)), 1) - 1;
}

// A charged row gives its real price, cut to whole micros: 100 over 3 minutes is 33. An uncharged
// row on a tenant's own backend takes the reference price of its size, and an uncharged one
// elsewhere is worth 0 a minute.
uint64_t minute_price(const UsageRow& row, const PriceProfiles& profiles) {
  if (row.cost != 0 && row.minutes != 0) return row.cost / row.minutes;
  if (row.backend_owner == "tenant") return reference_price_micros(profiles, row.size);
  return 0;
}

// A row without recorded seconds counts its minutes as full ones, so 2 minutes give 120.
uint64_t row_seconds(const UsageRow& row) { return row.seconds.value_or(row.minutes * 60); }

// A report's grouped rows, most costly first, then most minutes; the rows
// come in key order, which a stable sort keeps for the rest.
json most_costly_first(json rows) {
  // The reference reaches the array inside the JSON value, so the sort moves the rows in place;
  // get_ref throws when the value is not an array.
  auto& list = rows.get_ref<json::array_t&>();
  std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
    const uint64_t ca = a["cost"].get<uint64_t>(), cb = b["cost"].get<uint64_t>();
    if (ca != cb) return ca > cb;
    return a["minutes"].get<uint64_t>() > b["minutes"].get<uint64_t>();
  });
  return rows;
}

}  // namespace detail_cost_report

// Hits and agent attempts have counters of their own, and every other kind counts as a run,
// "skipped" included. savings_report leaves skipped rows out of its runs per repo, so the two
// counts can differ.
void fold_cost_row(CostTotals& t, const core::UsageRow& row, const PriceProfiles& profiles) {
  if (row.kind == "hit") ++t.hits;
  else if (row.kind == "agent") ++t.agent_attempts;
  else ++t.runs;
  t.minutes += row.minutes;
  t.cost_actual += row.cost;
  t.cost_reference += row_reference_cost(row, profiles);
}

nlohmann::json kind_totals_json(const CostTotals& t) {
  return nlohmann::json{{"runs", t.runs},       {"hits", t.hits},
                        {"agent_attempts", t.agent_attempts}, {"minutes", t.minutes},
                        {"cost_actual", t.cost_actual},       {"cost_reference", t.cost_reference},
                        {"cost", t.cost()}};
}

nlohmann::json reason_rows(TotalsByKey totals) {
  return detail_cost_report::group_rows(totals, [](nlohmann::json& r, const std::string& k) { r["reason"] = k; });
}
nlohmann::json class_rows(TotalsByKey totals) {
  return detail_cost_report::group_rows(totals, [](nlohmann::json& r, const std::string& k) { r["class"] = k; });
}
nlohmann::json backend_rows(TotalsByBackend totals) {
  return detail_cost_report::group_rows(totals, [](nlohmann::json& r, const auto& k) {
    // The places in the tuple must match the order in which cost_report fills it: backend, owner,
    // size. All three are read as text, so a swap would still compile.
    r["backend"] = std::get<0>(k), r["owner"] = std::get<1>(k), r["size"] = std::get<2>(k);
  });
}
nlohmann::json check_rows(TotalsByPair totals) {
  return detail_cost_report::group_rows(totals, [](nlohmann::json& r, const auto& k) {
    r["repo"] = k.first, r["check"] = k.second;
  });
}
nlohmann::json move_rows(TotalsByPair totals) {
  return detail_cost_report::group_rows(totals, [](nlohmann::json& r, const auto& k) {
    r["repo"] = k.first, r["move"] = k.second;
  });
}

// Keeps the given order. `before` is exclusive and compares ids as they sort; `since` is inclusive
// and looks at the end time, or at the start time when the end is 0.
std::vector<core::Record> usage_window(std::vector<core::Record> records, const std::optional<std::string>& before,
                                       std::optional<uint64_t> since) {
  std::vector<core::Record> out;
  for (auto& r : records) {
    if (before && !(r.id < *before)) continue;
    if (since && (r.ended != 0 ? r.ended : r.started) < *since) continue;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> day_labels(uint64_t first, uint64_t last) {
  std::vector<std::string> out;
  if (last < first) return out;
  out.reserve(last - first + 1);
  // `first` and `last` are day numbers since the epoch, both included. The last label is added
  // after the loop because a test with <= would stay true for ever at the greatest uint64_t.
  for (uint64_t d = first; d < last; ++d) out.push_back(core::format_day(d * 86400));
  out.push_back(core::format_day(last * 86400));
  return out;
}

// Writes hours in the same form as series_bucket_key, hour 9 as "T09", so labels and bucket keys
// can be matched as text.
std::vector<std::string> hour_labels(const std::string& day, uint64_t first, uint64_t last) {
  std::vector<std::string> out;
  if (last < first) return out;
  out.reserve(last - first + 1);
  for (uint64_t h = first; h < last; ++h) out.push_back(fmt::format("{}T{:02}", day, h));
  out.push_back(fmt::format("{}T{:02}", day, last));
  return out;
}

// cost_series finds a row's bucket by this text, so it has to agree with the keys filled in there.
// A time 3661 seconds into a day gives "T01" when hourly. The two digits also make text order the
// order of time.
std::string series_bucket_key(uint64_t secs, bool hourly) {
  std::string key = core::format_day(secs);
  if (hourly) key += fmt::format("T{:02}", (secs % 86400) / 3600);
  return key;
}

// Copies the record's fields, with enums as words, and then derives the cost basis, vCPU seconds,
// cache and superseded marks. The derived part reads the words already set in the row, such as
// kind, outcome and waste, so it has to stay below the copying.
core::UsageRow usage_row_from_record(const core::Record& r, const PriceProfiles& profiles) {
  core::UsageRow row;
  row.id = r.id;
  row.tenant = r.tenant.str();
  row.repo = r.repo;
  row.move = r.move;
  row.check = r.check;
  row.kind = std::string(base::to_word(r.kind));
  row.backend = r.backend;
  row.backend_owner = r.backend_owner == core::BackendOwner::platform ? "platform" : "tenant";
  row.size = std::string(base::to_word(r.size));
  row.started = r.started;
  row.ended = r.ended;
  // A row belongs to the day it started on, even when it ended after midnight.
  row.day = core::format_day(r.started);
  row.minutes = r.minutes;
  row.seconds = r.seconds;
  row.saved_minutes = r.saved_minutes;
  row.cost = r.cost_actual;
  row.outcome = std::string(base::to_word(r.outcome));
  if (r.waste) row.waste = std::string(base::to_word(*r.waste));
  row.key = r.key;
  row.picker = r.picker;
  row.speculative = r.speculative;
  row.engine = r.engine;
  row.corrects = r.corrects;
  row.price_ceiling = r.price_ceiling;
  row.rekeyed = r.rekeyed;
  row.commit = r.commit;
  row.head = r.head;
  if (r.tree) row.tree = std::string(base::to_word(*r.tree));
  if (r.superseded_by) row.superseded_by = core::RowSupersededBy{r.superseded_by->cause, r.superseded_by->by};
  row.source = r.source;
  // "actual" means money was charged; "reference" means an uncharged row on the tenant's own
  // backend, which row_reference_cost prices later. Hits and agent attempts are settled first and
  // stay "none", so they add no reference cost.
  if (row.kind == "hit" || row.kind == "agent") row.cost_basis = "none";
  else if (r.cost_actual != 0) row.cost_basis = "actual";
  else if (row.backend_owner == "tenant") row.cost_basis = "reference";
  else row.cost_basis = "none";
  if (r.seconds)
    if (auto it = profiles.sizes.find(row.size); it != profiles.sizes.end()) {
      const uint64_t v = it->second;
      // The product is held at UINT64_MAX instead of wrapping, which it would do exactly when the
      // seconds exceed UINT64_MAX / v. Asking for v != 0 first keeps that division valid.
      row.vcpu_seconds = (v != 0 && *r.seconds > UINT64_MAX / v) ? UINT64_MAX : v * *r.seconds;
    }
  // Other kinds leave the cache mark unset, and so count as neither hit nor miss in the hit rate.
  if (row.kind == "run") row.cache = "miss";
  else if (row.kind == "hit") row.cache = "hit";
  // Either the outcome or the waste class is enough. savings_report and the superseded totals go
  // by this flag, while superseded_work_report looks at the waste class alone.
  row.superseded = row.outcome == "superseded" || (row.waste && *row.waste == "superseded");
  return row;
}

Result<std::vector<core::UsageRow>> load_usage_rows(const seam::TenantStore& store, const std::string& from,
                                                    const std::string& to, const PriceProfiles& profiles) {
  HX_ASSIGN(std::vector<core::Record> records, core::read_usage_records(store, from, to));
  std::vector<core::UsageRow> out;
  for (const auto& r : core::fold_usage_records(std::move(records))) out.push_back(usage_row_from_record(r, profiles));
  return out;
}

// Today is one of the days: 7 goes back 6 * 86400 seconds. 0 days count as 1, and a window that
// would reach past the epoch starts at it.
std::pair<std::string, std::string> cost_window(uint64_t days, uint64_t now) {
  const uint64_t n = std::max<uint64_t>(days, 1);
  const uint64_t back = (n - 1) * 86400;
  return {core::format_day(now > back ? now - back : 0), core::format_day(now)};
}

// usage_row_from_record gives the basis "reference" only where the cost is 0, so adding this to a
// row's own cost does not count such a row twice.
uint64_t row_reference_cost(const core::UsageRow& row, const PriceProfiles& profiles) {
  if (row.cost_basis != "reference") return 0;
  return row.minutes * reference_price_micros(profiles, row.size);
}

// Splits superseded work in three: hits that were rekeyed are reused work, superseded rows that
// took time are lost, and those without any time never ran. lost_rerun is a part of lost, not an
// amount beside it.
nlohmann::json superseded_work_report(const std::vector<const core::UsageRow*>& rows, const PriceProfiles& profiles) {
  namespace d = detail_cost_report;
  std::map<std::string, std::vector<uint64_t>> started_by_key;
  // Rows with a waste class are left out, so a lost row cannot be found below as its own rerun.
  for (const auto* r : rows)
    if (r->key && (r->kind == "run" || r->kind == "hit") && !r->waste) started_by_key[*r->key].push_back(r->started);
  uint64_t reused_runs = 0, reused_minutes = 0, reused_cost = 0, lost_seconds = 0;
  uint64_t rerun_runs = 0, rerun_minutes = 0, rerun_seconds = 0, never_checks = 0, never_saved = 0;
  d::KindTotals lost;
  std::map<std::string, std::array<uint64_t, 3>> by_cause;
  for (const auto* r : rows) {
    if (r->kind == "hit" && r->rekeyed) {
      ++reused_runs;
      reused_minutes += r->saved_minutes;
      reused_cost += r->saved_minutes * d::minute_price(*r, profiles);
    } else if (r->waste && *r->waste == "superseded" && r->kind != "hit") {
      // Either figure is enough to show that the row ran; a run of a few seconds may have no
      // minutes.
      if (r->minutes != 0 || r->seconds.value_or(0) != 0) {
        d::add(lost, *r, profiles);
        const uint64_t s = d::row_seconds(*r);
        lost_seconds += s;
        // A row that does not say what superseded it is gathered under "unknown", so the causes
        // still add up to all the lost runs.
        auto& c = by_cause[r->superseded_by ? std::string(base::to_word(r->superseded_by->cause)) : "unknown"];
        c[0] += 1, c[1] += r->minutes, c[2] += s;
        // The work counts as done again when an unwasted run or hit of the same key started at or
        // after this row's start; an earlier start does not count.
        if (r->key)
          if (auto it = started_by_key.find(*r->key); it != started_by_key.end() &&
                                                      std::any_of(it->second.begin(), it->second.end(),
                                                                  [&](uint64_t t) { return t >= r->started; })) {
            ++rerun_runs;
            rerun_minutes += r->minutes;
            rerun_seconds += s;
          }
      } else {
        ++never_checks;
        never_saved += r->saved_minutes;
      }
    }
  }
  nlohmann::json causes = nlohmann::json::object();
  for (const auto& [cause, c] : by_cause) causes[cause] = {{"runs", c[0]}, {"minutes", c[1]}, {"seconds", c[2]}};
  return nlohmann::json{
      {"reused", {{"runs", reused_runs}, {"minutes", reused_minutes}, {"cost", reused_cost}}},
      {"lost", {{"runs", lost.runs}, {"minutes", lost.minutes}, {"seconds", lost_seconds}, {"cost", lost.cost()}}},
      {"lost_rerun", {{"runs", rerun_runs}, {"minutes", rerun_minutes}, {"seconds", rerun_seconds}}},
      {"never_ran", {{"checks", never_checks}, {"saved_minutes", never_saved}}},
      {"lost_by_cause", std::move(causes)}};
}

// Prices what was not spent. Medians per check are built first, because superseded rows are
// measured against them; then one pass gathers each row's savings in `saving` and adds that to
// both its day and its repo. The saved amounts by day and by repo therefore each add up to
// `total`, which a new kind of saving must keep true by also entering `saving`.
nlohmann::json savings_report(const std::vector<const core::UsageRow*>& rows, const std::string& from,
                              const std::string& to, const PriceProfiles& profiles) {
  namespace d = detail_cost_report;
  std::map<std::pair<std::string, std::string>, std::vector<uint64_t>> check_minutes;
  // Only runs that ended green or red, with no waste class, say how long a check takes; a run that
  // was cut off would pull the median down.
  for (const auto* r : rows)
    if (r->kind == "run" && (r->outcome == "green" || r->outcome == "red") && !r->waste)
      check_minutes[{r->repo, r->check}].push_back(r->minutes);
  std::map<std::pair<std::string, std::string>, uint64_t> median;
  for (auto& [key, list] : check_minutes) {
    std::sort(list.begin(), list.end());
    // Lists are made by adding a value, so none is empty here. Minutes 4, 6, 10 and 20 give index
    // 1, a median of 6.
    median[key] = list[d::rank_index(list.size(), 0.5)];
  }
  struct Day {
    uint64_t spend = 0, saved = 0, superseded = 0;
  };
  struct RepoSum {
    uint64_t spend = 0, saved = 0, superseded = 0, runs = 0, hits = 0, minutes = 0;
  };
  std::map<std::string, Day> by_day;
  // Naming the key makes an empty entry, so a day without rows still shows up, with zeros.
  for (const auto& day : d::window_days(from, to)) by_day[day];
  std::map<std::string, RepoSum> by_repo;
  uint64_t sup_runs = 0, sup_unknown = 0, sup_minutes = 0, sup_cost = 0;
  uint64_t hits = 0, hit_minutes = 0, hit_cost = 0, own_hits = 0, own_minutes = 0, own_cost = 0;
  uint64_t picker_runs = 0, picker_cost = 0, build_runs = 0, build_minutes = 0, build_cost = 0;
  bool skipped_seen = false;
  uint64_t skipped_checks = 0, skipped_minutes = 0, skipped_cost = 0;
  for (const auto* r : rows) {
    const uint64_t p = d::minute_price(*r, profiles);
    // The same amount that fold_cost_row adds for the row: what was charged, plus the reference
    // price where the basis says so.
    const uint64_t spend = r->cost + (r->cost_basis == "reference" ? r->minutes * reference_price_micros(profiles, r->size) : 0);
    uint64_t saving = 0;
    if (r->superseded && r->kind != "hit") {
      ++sup_runs;
      // With a median of 10 minutes, a run superseded after 4 saves 6, worth 300 at 50 a minute.
      // One that already ran longer than the median saves nothing, and a check without a median is
      // counted as unknown rather than guessed at.
      if (auto m = median.find({r->repo, r->check}); m != median.end()) {
        if (m->second >= r->minutes) {
          const uint64_t diff = m->second - r->minutes;
          sup_minutes += diff;
          saving = p * diff;
          sup_cost += saving;
        }
      } else {
        ++sup_unknown;
      }
    }
    if (r->kind == "hit") {
      // Hits take the reference price directly, because minute_price gives 0 for an uncharged row
      // on a platform backend.
      const uint64_t c = r->saved_minutes * reference_price_micros(profiles, r->size);
      ++hits, hit_minutes += r->saved_minutes, hit_cost += c, saving += c;
      // The tenant's own hits are a share of the reused figures above and do not enter `saving`
      // again.
      if (r->backend_owner == "tenant") ++own_hits, own_minutes += r->saved_minutes, own_cost += c;
    } else if (r->kind == "run") {
      if (r->saved_minutes != 0) {
        const uint64_t c = p * r->saved_minutes;
        ++build_runs, build_minutes += r->saved_minutes, build_cost += c, saving += c;
      }
      // The ceiling is a price per minute: 80 against 50 paid, over 10 minutes, saves 300. Asking
      // for strictly more also keeps the unsigned difference from wrapping.
      if (r->price_ceiling && *r->price_ceiling > p) {
        const uint64_t c = (*r->price_ceiling - p) * r->minutes;
        ++picker_runs, picker_cost += c, saving += c;
      }
    } else if (r->kind == "skipped") {
      // Lets the report tell "no skipped rows in the window", given as null, from skipped rows
      // that were worth 0.
      skipped_seen = true;
      const uint64_t c = p * r->saved_minutes;
      ++skipped_checks, skipped_minutes += r->saved_minutes, skipped_cost += c, saving += c;
    }
    Day& day = by_day[r->day];
    // `superseded` is a flag here and adds 1 or 0.
    day.spend += spend, day.saved += saving, day.superseded += r->superseded;
    RepoSum& repo = by_repo[r->repo];
    repo.spend += spend, repo.saved += saving, repo.superseded += r->superseded, repo.minutes += r->minutes;
    if (r->kind == "hit") ++repo.hits;
    else if (r->kind != "skipped" && r->kind != "agent") ++repo.runs;
  }
  nlohmann::json days = nlohmann::json::array(), repos = nlohmann::json::array();
  for (const auto& [day, v] : by_day)
    days.push_back({{"day", day}, {"spent", v.spend}, {"saved", v.saved}, {"superseded", v.superseded}});
  for (const auto& [repo, v] : by_repo)
    repos.push_back({{"repo", repo},
                     {"spent", v.spend},
                     {"saved", v.saved},
                     {"superseded", v.superseded},
                     {"runs", v.runs},
                     {"hits", v.hits},
                     {"minutes", v.minutes}});
  return nlohmann::json{
      {"superseded", {{"runs", sup_runs}, {"unknown", sup_unknown}, {"minutes", sup_minutes}, {"cost", sup_cost}}},
      {"reused",
       {{"hits", hits}, {"minutes", hit_minutes}, {"cost", hit_cost},
        {"own", {{"hits", own_hits}, {"minutes", own_minutes}, {"cost", own_cost}}}}},
      {"picker", {{"runs", picker_runs}, {"cost", picker_cost}}},
      {"build", {{"runs", build_runs}, {"minutes", build_minutes}, {"cost", build_cost}}},
      {"skipped", skipped_seen ? nlohmann::json{{"checks", skipped_checks}, {"minutes", skipped_minutes},
                                                {"cost", skipped_cost}}
                               : nlohmann::json(nullptr)},
      {"total", build_cost + sup_cost + skipped_cost + hit_cost + picker_cost},
      {"by_day", std::move(days)},
      {"by_repo", std::move(repos)}};
}

// One pass over the window's rows fills all the groupings. A row stands in several of them at
// once, so the tables are views of the same cost and must not be added together.
nlohmann::json cost_report(const std::vector<core::UsageRow>& all, const std::string& from, const std::string& to,
                           const PriceProfiles& profiles) {
  namespace d = detail_cost_report;
  // These point into `all`, so `all` must not change while they are used; both nested reports read
  // the same list.
  std::vector<const core::UsageRow*> rows;
  for (const auto& r : all)
    if (d::in_window(r, from, to)) rows.push_back(&r);
  d::KindTotals grand, superseded;
  std::map<std::string, d::KindTotals> by_day;
  TotalsByKey by_picker, by_waste;
  for (const auto& day : d::window_days(from, to)) by_day[day];
  TotalsByBackend by_backend;
  TotalsByPair by_check, by_change;
  struct Rollup {
    uint64_t minutes = 0, saved_minutes = 0, runs = 0, hits = 0, waste_minutes = 0, agent_attempts = 0, cost_actual = 0;
  };
  std::map<std::tuple<std::string, std::string, std::string>, Rollup> spend;
  uint64_t waste_minutes = 0, seconds = 0, cache_hits = 0, cache_misses = 0, saved_minutes = 0, saved_cost = 0;
  for (const auto* r : rows) {
    d::add(grand, *r, profiles);
    d::add(by_day[r->day], *r, profiles);
    d::add(by_backend[{r->backend, r->backend_owner, r->size}], *r, profiles);
    // Agent attempts are kept out of the checks table, but still count in the totals, the day, the
    // backend and the change.
    if (r->kind != "agent") d::add(by_check[{r->repo, r->check}], *r, profiles);
    d::add(by_change[{r->repo, r->move}], *r, profiles);
    // The picker table covers runs alone, and a run without a recorded picker goes under
    // "unrecorded".
    if (r->kind == "run") d::add(by_picker[r->picker.value_or("unrecorded")], *r, profiles);
    if (r->waste) {
      d::add(by_waste[*r->waste], *r, profiles);
      waste_minutes += r->minutes;
    }
    if (r->superseded) d::add(superseded, *r, profiles);
    if (r->cache && *r->cache == "hit") {
      ++cache_hits;
      saved_minutes += r->saved_minutes;
      saved_cost += r->saved_minutes * reference_price_micros(profiles, r->size);
    } else if (r->cache && *r->cache == "miss") {
      ++cache_misses;
    }
    seconds += d::row_seconds(*r);
    // This rollup holds charged cost only; reference prices for tenants' own backends are not in
    // it, unlike the other tables' `cost_reference`.
    Rollup& s = spend[{r->repo, r->backend_owner, r->size}];
    s.minutes += r->minutes;
    s.saved_minutes += r->saved_minutes;
    if (r->kind == "agent") ++s.agent_attempts;
    else if (r->kind == "hit") ++s.hits;
    else ++s.runs;
    // Wasted minutes are a share of the `minutes` already counted above, not an addition to them.
    if (r->waste) s.waste_minutes += r->minutes;
    s.cost_actual += r->cost;
  }
  nlohmann::json totals = d::totals_json(grand);
  totals["records"] = rows.size();
  totals["seconds"] = seconds;
  totals["waste_minutes"] = waste_minutes;
  nlohmann::json days = nlohmann::json::array();
  for (const auto& [day, t] : by_day) {
    auto e = d::totals_json(t);
    e["day"] = day;
    days.push_back(std::move(e));
  }
  std::vector<uint64_t> per;
  for (const auto& [k, t] : by_change) per.push_back(t.cost());
  std::sort(per.begin(), per.end());
  // The three figures stay null when no change is in the window, which tells that case from
  // changes that cost 0.
  nlohmann::json per_change{{"changes", per.size()}, {"mean", nullptr}, {"median", nullptr}, {"p90", nullptr}};
  if (!per.empty()) {
    uint64_t sum = 0;
    for (uint64_t v : per) sum += v;
    // Whole division drops the rest: 100 and 101 give a mean of 100.
    per_change["mean"] = sum / per.size();
    per_change["median"] = per[d::rank_index(per.size(), 0.5)];
    // With ten changes this is the ninth lowest cost.
    per_change["p90"] = per[d::rank_index(per.size(), 0.9)];
  }
  // Hits per thousand lookups: 3 hits and 1 miss give 3000 / 4 = 750. With no lookups the rate is
  // given as 0, so nothing is divided by zero.
  const uint64_t looked = cache_hits + cache_misses;
  nlohmann::json spend_rows = nlohmann::json::array();
  for (const auto& [k, s] : spend)
    spend_rows.push_back({{"repo", std::get<0>(k)},
                          {"owner", std::get<1>(k)},
                          {"size", std::get<2>(k)},
                          {"rollup",
                           {{"minutes", s.minutes},
                            {"saved_minutes", s.saved_minutes},
                            {"runs", s.runs},
                            {"hits", s.hits},
                            {"waste_minutes", s.waste_minutes},
                            {"agent_attempts", s.agent_attempts},
                            {"cost_actual", s.cost_actual}}}});
  return nlohmann::json{
      {"from", from},
      {"to", to},
      {"reference", profiles.reference},
      {"prices", {{"version", profiles.version}, {"effective", profiles.effective}}},
      {"totals", std::move(totals)},
      {"by_day", std::move(days)},
      {"by_backend", d::most_costly_first(backend_rows(std::move(by_backend)))},
      {"by_check", d::most_costly_first(check_rows(std::move(by_check)))},
      {"by_change", d::most_costly_first(move_rows(std::move(by_change)))},
      {"per_change", std::move(per_change)},
      {"cache",
       {{"hits", cache_hits},
        {"misses", cache_misses},
        {"hit_rate_permille", looked ? cache_hits * 1000 / looked : 0},
        {"saved_minutes", saved_minutes},
        {"saved_cost", saved_cost}}},
      {"picker", d::most_costly_first(reason_rows(std::move(by_picker)))},
      {"waste", d::most_costly_first(class_rows(std::move(by_waste)))},
      {"superseded", d::totals_json(superseded)},
      {"superseded_work", superseded_work_report(rows, profiles)},
      {"saved", savings_report(rows, from, to, profiles)},
      {"spend", {{"from", from}, {"rows", std::move(spend_rows)}}}};
}

// The buckets are all laid out first; rows and landings are then only added to buckets that exist,
// so the points follow the window and not the data. A window of a single day goes by hour, a
// longer one by day.
nlohmann::json cost_series(const std::vector<core::UsageRow>& rows, const std::vector<uint64_t>& landed_at,
                           const std::string& from, const std::string& to, uint64_t now,
                           const PriceProfiles& profiles) {
  namespace d = detail_cost_report;
  const bool hourly = from == to;
  struct Bucket {
    uint64_t cost = 0, minutes = 0, hits = 0, misses = 0, merged = 0;
    std::map<std::string, uint64_t> waste;
  };
  std::map<std::string, Bucket> buckets;
  if (hourly) {
    // A `from` that does not read as a day leaves no buckets, and the points come back empty.
    if (core::day_start_secs(from)) {
      // Today ends at the hour of `now`, so hours still to come give no empty points; another day
      // gets all 24.
      const uint64_t last = core::format_day(now) == from ? (now % 86400) / 3600 : 23;
      for (uint64_t h = 0; h <= last; ++h) buckets[fmt::format("{}T{:02}", from, h)];
    }
  } else {
    for (const auto& day : d::window_days(from, to)) buckets[day];
  }
  for (const auto& r : rows) {
    if (!d::in_window(r, from, to)) continue;
    // Looked up with find, as [] would add a point for a row beyond the last hour laid out.
    auto it = buckets.find(series_bucket_key(r.started, hourly));
    if (it == buckets.end()) continue;
    Bucket& b = it->second;
    b.cost += r.cost + row_reference_cost(r, profiles);
    b.minutes += r.minutes;
    if (r.waste) b.waste[*r.waste] += r.minutes;
    if (r.cache && *r.cache == "hit") ++b.hits;
    else if (r.cache && *r.cache == "miss") ++b.misses;
  }
  // Landing times are not tested against the window; having no bucket is what leaves one out.
  for (uint64_t at : landed_at)
    if (auto it = buckets.find(series_bucket_key(at, hourly)); it != buckets.end()) ++it->second.merged;
  nlohmann::json points = nlohmann::json::array();
  // The map's text order is the order of time here, so the points need no sort.
  for (const auto& [key, b] : buckets)
    points.push_back({{"at", key},
                      {"cost", b.cost},
                      {"minutes", b.minutes},
                      {"waste", b.waste.empty() ? nlohmann::json::object() : nlohmann::json(b.waste)},
                      {"hits", b.hits},
                      {"misses", b.misses},
                      {"merged", b.merged}});
  return nlohmann::json{{"step", hourly ? "hour" : "day"}, {"points", std::move(points)}};
}

}  // namespace halvorix::daemon
