/*
 * Turns tenant figures into the JSON rows and text lines of the install-wide views. For the
 * overview, `tenant_overview_row` condenses a live service into a summary and `jobs_view_of` lists
 * its jobs; `tenants_overview` then counts the jobs on shared compute and passes each summary,
 * with its own count and the total, to `overview_row`, which also judges whether the tenant is
 * starved. The remaining functions are independent helpers that shape values they are given, or
 * read file times. No state is kept here; the service's queue and job table are read under their
 * own locks.
 */
#include "daemon/api/host_views.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/fact_metrics.hpp"
#include "core/facts_query.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/boot/host_alarms.hpp"
#include "daemon/release/download_site.hpp"
#include "daemon/service/jobs/jobs_state.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_host_views {

// The install's compute: a backend named "halvorix-" and at least one more byte.
bool on_shared_compute(std::string_view backend) { return backend.size() > 8 && backend.starts_with("halvorix-"); }

// A missing key and a value that is not text both read as empty, so callers can compare the result
// without checking the record's shape first.
std::string json_text_or_empty(const nlohmann::json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The value is dumped as JSON whatever its type, so 12 gives `12` and a missing key gives `null`,
// which keeps an unknown count apart from a real 0.
std::string json_count(const nlohmann::json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end()) return "null";
  return it->dump();
}

}  // namespace detail_host_views

// `fair` is taken by value because its entries are moved out while the rows are built; the
// caller's own map is left alone unless it was moved in.
nlohmann::json compute_share_rows(const std::vector<std::string>& tenants, std::map<std::string, FairFigures> fair,
                                  const ComputeSwitchRead& compute_switch) {
  nlohmann::json rows = nlohmann::json::array();
  for (const std::string& tenant : tenants) {
    // Off is the starting point, so a switch that could not be read leaves compute shown as off.
    bool on = false;
    if (compute_switch) {
      const auto& served = *compute_switch;
      // No list means on for everyone, whereas an empty list serves nobody: the two must not be
      // merged into one case.
      on = !served || std::find(served->begin(), served->end(), tenant) != served->end();
    }
    FairFigures figures;
    // Extracting removes the entry, so a tenant listed twice gets its figures on the first row and
    // zeros on the second. A tenant without an entry also shows zeros.
    if (auto node = fair.extract(tenant)) figures = std::move(node.mapped());
    nlohmann::json row = nlohmann::json::object();
    row["tenant"] = tenant;
    row["compute_on"] = on;
    row["running"] = figures.running;
    row["made"] = figures.made;
    // A figure that is not finite has no JSON number: it is shown as null.
    row["fair_slots"] = figures.fair_slots && std::isfinite(*figures.fair_slots) ? nlohmann::json(*figures.fair_slots)
                                                                                  : nlohmann::json(nullptr);
    row["waiting_for"] = figures.waiting_for;
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<TenantSummary> tenant_overview_row(TenantService& service, uint64_t now) {
  TenantSummary out;
  // The subtraction is guarded because the times are unsigned: a `now` below one day would
  // otherwise wrap to a huge start.
  const uint64_t day_start = now > 86'400 ? now - 86'400 : 0;
  const seam::TenantStore store{service.tenant_id, service.store};
  HX_ASSIGN(std::vector<core::Record> records,
            core::read_usage_records(store, core::format_day(day_start), core::format_day(now)));
  // A later entry of a record replaces an earlier one; what ended before the
  // window (on its first day) counts nothing.
  for (const core::Record& r : core::fold_usage_records(std::move(records)))
    if (r.ended >= day_start) out.spend_24h += r.cost_actual;
  core::FactQuery week;
  week.from = now > 604'800 ? now - 604'800 : 0;
  week.to = now + 1;
  HX_ASSIGN(std::vector<core::Fact> facts, core::query_facts(store, week));
  const nlohmann::json metrics = core::fact_metrics(facts);
  const nlohmann::json* p90 = nullptr;
  // Indexing a const JSON object with a missing key is undefined in nlohmann::json, so each level
  // is proved present before it is entered. `p90` then points into `metrics`, which must stay
  // alive until it has been read.
  if (metrics.contains("total") && metrics["total"].is_object() && metrics["total"].contains("queued") &&
      metrics["total"]["queued"].is_object() && metrics["total"]["queued"].contains("p90"))
    p90 = &metrics["total"]["queued"]["p90"];
  // Unsigned values are read first so that large ones do not pass through a signed type. A
  // negative, fractional or null p90 leaves `wait_p90` empty, which `overview_row` takes as no
  // history.
  if (p90 && p90->is_number_unsigned()) out.wait_p90 = p90->get<uint64_t>();
  else if (p90 && p90->is_number_integer() && p90->get<int64_t>() >= 0) out.wait_p90 = uint64_t(p90->get<int64_t>());
  out.tenant = std::string(service.tenant_id.str());
  // Holding the shared pointer keeps this list of moves alive for the whole loop.
  const std::shared_ptr<const std::vector<MoveView>> shown = shown_moves(service);
  for (const MoveView& move : *shown) out.move_states.push_back(move.state);
  {
    // The enclosing block releases the queue's lock before `tenant_alarm_notes` is given the same
    // service.
    auto queue = service.waiting_queue.lock();
    // An entry stamped later than `now`, for instance queued after `now` was read, counts as a
    // wait of 0 instead of wrapping.
    for (const WaitEntry& entry : *queue) out.waits.push_back(now > entry.since ? now - entry.since : 0);
  }
  out.alarms = tenant_alarm_notes(service).size();
  return out;
}

// Failed tenants are left out of `summaries`, so it can be shorter than `services` and must be
// matched by tenant name, not by index. The service pointers must not be null.
OverviewSummaries overview_summaries(const std::vector<std::pair<std::string, TenantService*>>& services, uint64_t now,
                                     const TenantSummaryFn& summarize) {
  OverviewSummaries out;
  for (const auto& [name, service] : services) {
    auto summary = summarize(*service, now);
    if (summary) {
      out.summaries.push_back(std::move(*summary));
      continue;
    }
    // Figures that could not be read are not shown as zeros: the tenant is
    // named in the errors only.
    out.errors[name] = summary.error().to_string();
  }
  return out;
}

// Each view yields exactly one count, 0 for a shape it does not know, because `tenants_overview`
// pairs counts with entries by index.
std::vector<uint64_t> running_shared_counts(const std::vector<nlohmann::json>& jobs_views) {
  std::vector<uint64_t> counts;
  for (const nlohmann::json& view : jobs_views) {
    uint64_t n = 0;
    const nlohmann::json* jobs = &view;
    // Both a bare array, as `jobs_view_of` returns, and an object holding the array under `jobs`
    // are accepted.
    if (view.is_object() && view.contains("jobs")) jobs = &view["jobs"];
    if (jobs->is_array())
      for (const auto& job : *jobs) {
        if (!job.is_object()) continue;
        // Everything but "queued" goes on to the backend test, so a stopping job that still has a
        // shared backend counts as using it.
        if (detail_host_views::json_text_or_empty(job, "state") == "queued") continue;
        if (detail_host_views::on_shared_compute(detail_host_views::json_text_or_empty(job, "backend"))) ++n;
      }
    counts.push_back(n);
  }
  return counts;
}

nlohmann::json jobs_view_of(TenantService& service) {
  nlohmann::json jobs = nlohmann::json::array();
  // The table stays locked until the function returns, so all rows come from one moment.
  auto table = service.jobs.lock();
  for (const auto& [id, job] : *table) {
    nlohmann::json row = nlohmann::json::object();
    row["id"] = id;
    row["repo"] = job.repo;
    row["move"] = job.move;
    // Stopping is tested first: a job that is no longer running shows as "stopping" whether or not
    // it had been given a backend. Of the others, one without a backend is "queued".
    row["state"] = !job.running() ? "stopping" : job.runs_on ? "running" : "queued";
    row["backend"] = job.runs_on ? nlohmann::json(*job.runs_on) : nlohmann::json(nullptr);
    jobs.push_back(std::move(row));
  }
  return jobs;
}

nlohmann::json tenants_overview(const std::vector<OverviewEntry>& entries) {
  std::vector<nlohmann::json> jobs;
  jobs.reserve(entries.size());
  for (const OverviewEntry& e : entries) jobs.push_back(e.jobs);
  // Counting comes before any row is built, since every row needs the total over all tenants. With
  // counts of 2, 0 and 3, each row is made against a total of 5.
  const std::vector<uint64_t> shared = running_shared_counts(jobs);
  uint64_t total = 0;
  for (uint64_t n : shared) total += n;
  nlohmann::json rows = nlohmann::json::array();
  for (size_t i = 0; i < entries.size(); ++i) rows.push_back(overview_row(entries[i].summary, shared[i], total));
  nlohmann::json out = nlohmann::json::object();
  out["tenants"] = std::move(rows);
  out["running_shared"] = total;
  return out;
}

nlohmann::json overview_row(const TenantSummary& s, uint64_t running_shared, uint64_t total_shared) {
  uint64_t open = 0, testing = 0, reds = 0;
  for (const auto& state : s.move_states) {
    // A move without a readable state counts as open. "judging" and "red" moves are open too, so
    // `testing` and `reds` are parts of `open`, not additions to it.
    if (!state || (*state != "landed" && *state != "merged")) ++open;
    if (state && *state == "judging") ++testing;
    if (state && *state == "red") ++reds;
  }
  std::optional<uint64_t> oldest;
  if (!s.waits.empty()) oldest = *std::max_element(s.waits.begin(), s.waits.end());
  // The guard keeps the unsigned result at 0 if a caller passes a total smaller than the tenant's
  // own count.
  const uint64_t others = total_shared > running_shared ? total_shared - running_shared : 0;

  nlohmann::json starved;
  std::string why;
  // The order of these cases matters, as the later ones read `oldest` and `wait_p90` without
  // checking them. Example: an oldest wait of 120 s against a p90 of 60 s, with 2 of 5 shared jobs
  // its own, leaves 3 for others, so the tenant is starved. At exactly 60 s it would still be
  // within its p90.
  if (!oldest) {
    starved = false;
    why = "nothing of its waits for compute";
  } else if (!s.wait_p90) {
    // Null means undecided, as distinct from false: something waits, but there is no p90 to
    // measure it against.
    starved = nullptr;
    why = "no wait history yet to judge by";
  } else if (*oldest <= *s.wait_p90) {
    starved = false;
    why = fmt::format("waited {} s, within its p90 of {} s", *oldest, *s.wait_p90);
  } else if (others == 0) {
    starved = false;
    why = fmt::format("waited {} s, past its p90 of {} s, but no other tenant held the shared compute", *oldest,
                      *s.wait_p90);
  } else {
    starved = true;
    why = fmt::format("waited {} s, past its p90 of {} s, while other tenants ran {} checks on the shared compute",
                      *oldest, *s.wait_p90, others);
  }

  nlohmann::json row = nlohmann::json::object();
  row["tenant"] = s.tenant;
  row["open_prs"] = open;
  row["testing"] = testing;
  row["waiting_on_compute"] = s.waits.size();
  row["reds"] = reds;
  row["alarms"] = s.alarms;
  row["spend_24h"] = s.spend_24h;
  row["running_shared"] = running_shared;
  // Integer division rounds down: 2 of 5 gives 400, but 1 of 3 gives 333, so the shares of all
  // tenants may add up to less than 1000. A total of 0 is handled first to avoid dividing by it.
  row["share_permille"] = total_shared == 0 ? 0 : running_shared * 1000 / total_shared;
  row["oldest_wait_secs"] = oldest ? nlohmann::json(*oldest) : nlohmann::json(nullptr);
  row["wait_p90_secs"] = s.wait_p90 ? nlohmann::json(*s.wait_p90) : nlohmann::json(nullptr);
  row["starved"] = std::move(starved);
  row["starved_why"] = std::move(why);
  return row;
}

// Two lookups complete the row: the test's name finds its earlier runs within this run, and the
// run's log key finds the verdicts. A missing history becomes null, while missing verdicts, or
// ones that are not an array, become an empty array.
nlohmann::json test_run_row(const TestRunSeen& run, const TestResultSeen& test, const VerdictsByLog& verdicts) {
  const auto prior = run.prior.find(test.name);
  const auto used = verdicts.find(run.log);
  nlohmann::json row = nlohmann::json::object();
  row["test"] = test.name;
  row["outcome"] = test.outcome;
  row["secs"] = test.secs && std::isfinite(*test.secs) ? nlohmann::json(*test.secs) : nlohmann::json(nullptr);
  row["at"] = run.at;
  row["check"] = run.check;
  row["move"] = run.move;
  row["commit"] = run.commit;
  row["own"] = run.own;
  row["target"] = run.target;
  row["backend"] = run.backend;
  row["log"] = run.log;
  row["prior"] =
      prior != run.prior.end() ? nlohmann::json(core::describe_prior_runs(prior->second)) : nlohmann::json(nullptr);
  row["verdicts"] = used != verdicts.end() && used->second.is_array() ? used->second : nlohmann::json::array();
  return row;
}

// The list of pairs keeps the given order, and a key that occurs twice gives two entries.
nlohmann::json repo_move_fates(const std::vector<std::pair<std::string, std::string>>& fates) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [key, fate] : fates) out.push_back(nlohmann::json{{"key", key}, {"fate", fate}});
  return out;
}

std::vector<std::string> backup_lines(const std::vector<nlohmann::json>& snapshots) {
  std::vector<std::string> lines;
  const nlohmann::json empty = nlohmann::json::object();
  for (const auto& given : snapshots) {
    // A snapshot that is not an object still gets its line, with empty texts and `null` counts, so
    // lines and snapshots match one to one. A full one reads like "host: snapshot a1 of 12 files
    // (3 new, 4096 bytes)".
    const nlohmann::json& s = given.is_object() ? given : empty;
    lines.push_back(fmt::format("{}: snapshot {} of {} files ({} new, {} bytes)",
                                detail_host_views::json_text_or_empty(s, "scope"),
                                detail_host_views::json_text_or_empty(s, "id"), detail_host_views::json_count(s, "files"),
                                detail_host_views::json_count(s, "uploaded"), detail_host_views::json_count(s, "bytes")));
  }
  return lines;
}

std::optional<std::string> newest_version(const std::vector<std::string>& versions) {
  std::optional<std::string> best;
  std::vector<uint64_t> best_parts;
  for (const std::string& text : versions) {
    auto parts = parse_version_numbers(text);
    if (!parts) continue;
    // Parts compare as numbers from left to right, so 1.10.0 beats 1.9.2. Testing for "not
    // smaller" rather than "greater" lets the later of two equal versions win. Texts that do not
    // parse were skipped above, so the result is empty if none does.
    if (!best || !(*parts < best_parts)) {
      best = text;
      best_parts = std::move(*parts);
    }
  }
  return best;
}

std::vector<std::string> inventory_paths(const fs::path& base, const std::vector<std::optional<std::string>>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  // Joining follows std::filesystem: an absolute path replaces the base instead of being appended
  // to it.
  for (const auto& p : paths) out.push_back(p ? (base / *p).string() : base.string());
  return out;
}

std::vector<std::optional<std::pair<int64_t, uint32_t>>> file_times(const fs::path& dir,
                                                                    const std::vector<std::string>& names) {
  std::vector<std::optional<std::pair<int64_t, uint32_t>>> out;
  for (const std::string& name : names) {
    std::error_code ec;
    // The error-code form does not throw for a missing file; the failure becomes an empty entry,
    // which keeps the results in step with `names`.
    const auto t = fs::last_write_time(dir / name, ec);
    if (ec) {
      out.emplace_back(std::nullopt);
      continue;
    }
    // The file clock's epoch is up to the standard library, so the time is moved to the system
    // clock before it is counted from 1970.
    const auto since_epoch = std::chrono::file_clock::to_sys(t).time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    int64_t secs = ns / 1'000'000'000;
    int64_t rest = ns % 1'000'000'000;
    // Division truncates towards zero, so a time before 1970 can leave a negative remainder, which
    // the unsigned field cannot hold. For -1.5 s the division gives -1 and -500000000; borrowing
    // one second makes it -2 and 500000000.
    if (rest < 0) {
      rest += 1'000'000'000;
      --secs;
    }
    out.emplace_back(std::pair<int64_t, uint32_t>{secs, static_cast<uint32_t>(rest)});
  }
  return out;
}

}  // namespace halvorix::daemon
