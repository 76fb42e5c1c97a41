/*
 * Stores usage records as lines in per-day files and reads them back for accounting. A write goes
 * to the day's file first and then, as derived facts, to the facts log. Reads build up from one
 * day to a span to an id-sorted list, setting unreadable lines aside as messages instead of
 * failing. Corrections and repeats are still in what the readers return; fold_usage_records
 * settles them, and should run before usage_totals, which counts every record it is given.
 */
#include "core/usage_ledger.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "core/usage_facts.hpp"

namespace halvorix::core {

namespace detail_usage_ledger {

// The skip messages printed so far, for the life of the process.
struct Reported {
  // Guards `seen`; read_usage_records holds it across its whole print loop, so two threads can't
  // both print the same message.
  std::mutex mu;
  std::set<std::string, std::less<>> seen;
};
Reported& reported() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static Reported* r = new Reported();
  return *r;
}

// Adds but stops at the largest value instead of wrapping; the test subtracts, so it can't
// overflow itself.
uint64_t add_sat(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace detail_usage_ledger

std::string usage_day_key(std::string_view day) { return fmt::format("usage/{}.ndjson", day); }

Status append_usage_record(const seam::TenantStore& meter, const Record& record) {
  using namespace detail_usage_ledger;
  if (record.tenant != meter.tenant)
    return fail("a record of tenant {} in {}'s meter", record.tenant, meter.tenant);
  // The day comes from the start, so a job that runs past midnight stays in the file of the day it
  // began.
  const std::string key = usage_day_key(format_day(record.started));
  // The store's append starts the line on a line of its own after a cut one.
  HX_TRY(seam::store_append(meter, key, write_usage_record(record)));

  // Reached only once the record is stored. A fact appended more than 60 seconds after its known
  // time is marked as known now: with a known time of 1000 it is left alone at 1060 and gets 1061
  // at 1061.
  const uint64_t now = now_unix_secs();
  std::vector<Fact> facts = usage_record_facts(record);
  for (Fact& f : facts)
    if (now > add_sat(fact_known_time(f), 60)) f.known_at = now;
  // The facts of one day go in one append; a failure is dropped.
  (void)append_facts(meter, facts);
  return ok();
}

Result<UsageDay> read_usage_day(const seam::TenantStore& store, std::string_view day) {
  const std::string key = usage_day_key(day);
  HX_ASSIGN(auto bytes, seam::store_read(store, key));
  UsageDay out;
  // A day without a file reads as an empty day, not as an error.
  if (!bytes) return out;
  // `rest` and `line` are views into this string, so it must outlive the loop.
  const std::string text = base::utf8_lossy(*bytes);
  std::string_view rest = text;
  out.records.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  // Blank lines are counted though not parsed, so the number in a skip message matches the line in
  // the file. A final newline leaves one last empty line, which the blank test drops.
  for (uint64_t number = 1;; ++number) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_blank_text(line)) {
      if (auto r = usage_record_from_json(line)) {
        out.records.push_back(std::move(*r));
      } else {
        out.skipped.push_back(
            fmt::format("t/{}/{}:{}: {}", store.tenant, key, number, r.error().to_string()));
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

Result<std::vector<Record>> read_usage_day_records(const seam::TenantStore& store, std::string_view day) {
  HX_ASSIGN(UsageDay d, read_usage_day(store, day));
  return std::move(d.records);
}

Result<std::vector<std::string>> list_usage_days(const seam::TenantStore& store) {
  HX_ASSIGN(auto keys, seam::store_list(store, "usage"));
  constexpr std::string_view prefix = "usage/";
  constexpr std::string_view suffix = ".ndjson";
  std::vector<std::string> days;
  for (const auto& k : keys) {
    if (k.size() < prefix.size() + suffix.size() || !k.starts_with(prefix) || !k.ends_with(suffix)) continue;
    days.push_back(k.substr(prefix.size(), k.size() - prefix.size() - suffix.size()));
  }
  // read_usage_span relies on this order; for zero-padded year-month-day names, byte order is also
  // calendar order.
  std::sort(days.begin(), days.end());
  return days;
}

Result<UsageDay> read_usage_span(const seam::TenantStore& store, std::string_view from, std::string_view to) {
  HX_ASSIGN(auto days, list_usage_days(store));
  UsageDay out;
  for (const auto& day : days) {
    if (day < from || day > to) continue;
    HX_ASSIGN(UsageDay d, read_usage_day(store, day));
    // The first records found are taken over as a whole vector; those of later days are moved in
    // one by one.
    if (out.records.empty()) out.records = std::move(d.records);
    else std::move(d.records.begin(), d.records.end(), std::back_inserter(out.records));
    std::move(d.skipped.begin(), d.skipped.end(), std::back_inserter(out.skipped));
  }
  return out;
}

Result<std::vector<Record>> read_usage_records(const seam::TenantStore& store, std::string_view from,
                                               std::string_view to) {
  using namespace detail_usage_ledger;
  HX_ASSIGN(UsageDay span, read_usage_span(store, from, to));
  if (!span.skipped.empty()) {
    Reported& rep = reported();
    std::lock_guard g(rep.mu);
    for (auto& msg : span.skipped) {
      // insert reports false for a message already in the set, so repeated reads of the same bad
      // line stay quiet.
      if (!rep.seen.insert(msg).second) continue;
      std::fputs(fmt::format("halvorix: usage: skipped an unreadable record at {}\n", msg).c_str(), stderr);
    }
  }
  // Records are large: sort their places, then move each record once.
  std::vector<Record>& in = span.records;
  // Compares through `in`, so no record may be moved out before the sorting is done. Ids c, a, b
  // give the order 1, 2, 0.
  auto by_id = [&](size_t a, size_t b) { return in[a].id < in[b].id; };
  std::vector<size_t> order(in.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (std::is_sorted(order.begin(), order.end(), by_id)) return std::move(in);
  // Stability keeps records with equal ids in day and file order.
  std::stable_sort(order.begin(), order.end(), by_id);
  std::vector<Record> out;
  out.reserve(in.size());
  for (size_t i : order) out.push_back(std::move(in[i]));
  return out;
}

std::vector<Record> fold_usage_records(std::vector<Record> records) {
  // Gathered in a pass of its own, because a correction may stand before the record it names. The
  // last in list order wins, one without a waste changes nothing, and one naming an absent id has
  // no effect.
  std::map<std::string, Waste, std::less<>> corrected;
  for (const auto& r : records)
    if (r.corrects && r.waste) corrected.insert_or_assign(*r.corrects, *r.waste);

  // (repo, move, check, "hit" or "moot", key or head)
  using RepeatKey = std::tuple<std::string, std::string, std::string, std::string_view, std::string>;
  std::set<RepeatKey> seen;
  std::vector<Record> kept;
  kept.reserve(records.size());
  for (auto& r : records) {
    if (r.corrects) continue;
    if (auto it = corrected.find(r.id); it != corrected.end()) r.waste = it->second;
    // Stays empty for records that can't be repeats, which are then all kept, such as a hit
    // without a key. The "hit" and "moot" words keep a key and a head with the same text apart.
    std::optional<RepeatKey> repeat;
    if (r.kind == RunKind::hit && r.key) {
      repeat = RepeatKey{r.repo, r.move, r.check, "hit", *r.key};
    } else if (r.outcome == RunOutcome::superseded && r.backend.empty() && r.agent && r.agent->is_object()) {
      auto head = r.agent->find("head");
      if (head != r.agent->end() && head->is_string())
        repeat = RepeatKey{r.repo, r.move, r.check, "moot", head->get<std::string>()};
    }
    // The first of a repeat group stays: two hits on one key in the same repo, move and check
    // count once, even if their ids differ.
    if (repeat && !seen.insert(std::move(*repeat)).second) continue;
    kept.push_back(std::move(r));
  }
  return kept;
}

// Later facts overwrite earlier ones, so the list's order decides. Facts lacking a non-empty
// string for the id or the waste are passed over and do not undo an earlier correction.
std::map<std::string, std::string> usage_corrections_from_facts(const std::vector<Fact>& facts) {
  std::map<std::string, std::string> out;
  for (const auto& f : facts) {
    if (f.kind != "usage_correction" || !f.data.is_object()) continue;
    auto corrects = f.data.find("corrects");
    auto waste = f.data.find("waste");
    if (corrects == f.data.end() || waste == f.data.end()) continue;
    if (!corrects->is_string() || !waste->is_string()) continue;
    const auto& c = corrects->get_ref<const std::string&>();
    const auto& w = waste->get_ref<const std::string&>();
    if (c.empty() || w.empty()) continue;
    out.insert_or_assign(c, w);
  }
  return out;
}

std::map<UsageTotalsKey, UsageTotals> usage_totals(const std::vector<Record>& records) {
  using detail_usage_ledger::add_sat;
  std::map<UsageTotalsKey, UsageTotals> out;
  for (const auto& r : records) {
    UsageTotals& t = out[UsageTotalsKey{r.repo, r.backend_owner == BackendOwner::platform ? "platform" : "tenant",
                                        std::string(base::to_word(r.size))}];
    t.minutes = add_sat(t.minutes, r.minutes);
    t.saved_minutes = add_sat(t.saved_minutes, r.saved_minutes);
    t.cost = add_sat(t.cost, r.cost_actual);
    // Wasted minutes are also part of `minutes`: a wasted record of 5 minutes adds 5 to both.
    if (r.waste) t.wasted_minutes = add_sat(t.wasted_minutes, r.minutes);
    switch (r.kind) {
      case RunKind::hit: ++t.hits; break;
      case RunKind::agent: ++t.agent_runs; break;
      case RunKind::run:
      case RunKind::bisect:
      case RunKind::flake_rerun:
      case RunKind::shadow: ++t.runs; break;
      // A skipped record raises no counter, but its minutes and cost were already added above.
      case RunKind::skipped: break;
    }
  }
  return out;
}

}  // namespace halvorix::core
