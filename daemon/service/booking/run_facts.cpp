/*
 * Turns one finished check run into facts for the log and keeps each set of test names from being
 * logged in full again and again. facts_run_of gathers the figures, build_run_facts makes the
 * facts without touching the store, and plan_run_facts compares the test names with what the store
 * remembers. record_run_facts then appends the planned facts and does the writes that depend on
 * them. Two kinds of key carry the memory between runs: a marker for each known set hash, and the
 * last whole set of each repo and check.
 */
#include "daemon/service/booking/run_facts.hpp"

#include <cmath>
#include <type_traits>

#include <fmt/core.h>

#include "base/json_value.hpp"
#include "base/json_write.hpp"
#include "core/check_output.hpp"
#include "core/facts_log.hpp"
#include "core/test_names.hpp"
#include "exec/compute_backend.hpp"
#include "exec/job_reading.hpp"
#include "exec/test_results.hpp"

namespace halvorix::daemon {

namespace detail_run_facts {

using nlohmann::json;

template <class T>
json opt_value(const std::optional<T>& v) {
  return v ? json(*v) : json();
}

// JSON has no number for infinity or NaN, so such a figure becomes null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(); }

// The fact is dated by the end of the usage record, not by the time of the call, so building it
// again gives the same time.
core::Fact engine_fact(std::string_view kind, std::string id, const core::Booking& b, const core::Record& usage,
                       json data) {
  core::Fact f = core::new_fact(kind, usage.ended);
  f.id = std::move(id);
  f = core::fact_with_repo(std::move(f), b.repo);
  f = core::fact_with_actor(std::move(f), "engine");
  f = core::fact_with_provenance(std::move(f), "live", "exact");
  return core::fact_with_data(std::move(f), std::move(data));
}

// The machine the run used: the booking's `ran_on` (or {}), with what the
// booking, the grant and the capability probes tell of it when it is an
// object.
json machine_object(const core::Booking& b, const FactsRun& run, const std::optional<exec::Probed>& caps) {
  json m = b.ran_on ? *b.ran_on : json::object();
  // A `ran_on` of another JSON type is passed on unchanged, since keys cannot be set on it.
  if (!m.is_object()) return m;
  // From here on the booking's own fields replace keys of the same name in `ran_on`.
  m["name"] = b.backend;
  m["owner"] = b.owner == core::BackendOwner::platform ? "platform" : "tenant";
  m["size"] = std::string(base::to_word(b.size));
  m["ephemeral"] = b.ephemeral;
  if (run.grant) {
    m["granted_cpus"] = run.grant->cpus;
    m["granted_weight"] = run.grant->weight;
    m["held"] = run.grant->held;
  }
  // A probe time of 0 counts as not probed, so neither "has" nor the platform is written.
  if (caps && caps->at != 0) {
    m["probed_at"] = caps->at;
    json has = json::object();
    for (const auto& [k, v] : caps->has) has[k] = v;
    m["has"] = std::move(has);
    if (caps->platform) {
      m["os"] = caps->platform->os;
      m["arch"] = caps->platform->arch;
      m["host"] = caps->platform->host;
      m["targets"] = caps->platform->targets;
    }
  }
  return m;
}

json counts_object(const std::map<std::string, uint64_t>& counts) {
  json out = json::object();
  for (const auto& [word, n] : counts) out[word] = n;
  return out;
}

std::vector<std::string> texts_of(const json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const json& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace detail_run_facts

// The key holds only the hash, so equal sets share one marker across the repos and checks of a
// tenant.
std::string test_set_marker_key(std::string_view hash) { return fmt::format("facts-names/{}", hash); }

std::string last_test_set_key(std::string_view repo, std::string_view check) {
  return fmt::format("facts-names/last/{}", core::names_series_key(repo, check));
}

nlohmann::json resource_reading_json(const exec::JobReading& r, std::optional<uint64_t> dir_bytes) {
  using detail_run_facts::finite_or_null;
  nlohmann::json j = nlohmann::json::object();
  // A figure that was not measured is left out; a float that is not finite
  // is written null.
  const auto put = [&j](const char* key, const auto& v) {
    if (!v) return;
    // Chosen by the type inside the optional: floats go through the finite check, while counts and
    // other types are stored as they are.
    if constexpr (std::is_floating_point_v<std::decay_t<decltype(*v)>>) j[key] = finite_or_null(*v);
    else j[key] = *v;
  };
  j["how"] = r.how;
  j["wall_secs"] = finite_or_null(r.wall_secs);
  put("cpu_secs", r.cpu_secs);
  put("user_secs", r.user_secs);
  put("system_secs", r.system_secs);
  put("cpu_avg", r.cpu_avg);
  put("cpu_peak", r.cpu_peak);
  put("rss_peak", r.rss_peak);
  put("rss_avg", r.rss_mean);
  put("procs_peak", r.procs_peak);
  j["samples"] = r.samples;
  put("mem_high", r.memory_high);
  put("mem_max", r.memory_max);
  put("oom_kills", r.oom_kill);
  put("cpu_wait_secs", r.cpu_pressure);
  put("mem_wait_secs", r.memory_pressure);
  put("io_wait_secs", r.io_pressure);
  put("throttled_secs", r.throttled_secs);
  put("read_bytes", r.read_bytes);
  put("write_bytes", r.write_bytes);
  put("vcpus", r.vcpus);
  put("memory_total", r.memory_total);
  put("dir_bytes", dir_bytes);
  return j;
}

FactsRun facts_run_of(const exec::RunResult& result, const core::Record& usage) {
  FactsRun run;
  run.log = result.output;
  // A run that did not exit leaves the code empty, which shows as null in the fact and not as 0.
  if (result.exited) run.code = result.code;
  run.secs = result.elapsed_secs;
  run.job = usage.job;
  run.grant = usage.cpu;
  if (result.usage) {
    // The directory size is passed on only when it was measured, and only together with a usage
    // reading; without one, `res` stays empty.
    std::optional<uint64_t> dir;
    if (result.disk_use && result.disk_use->measured) dir = result.disk_use->bytes;
    run.res = resource_reading_json(*result.usage, dir);
  }
  return run;
}

// Makes the facts in a fixed order: check_run, then test_names and tests when the log has test
// rows, then cache when something is known of it. The test_names fact holds the whole set here;
// plan_run_facts shortens or drops it.
std::vector<core::Fact> build_run_facts(const core::Booking& booking, const FactsRun& run, const core::Record& usage,
                                        const std::optional<exec::Probed>& capabilities,
                                        const std::optional<std::string>& judged_nothing) {
  using namespace detail_run_facts;
  const std::vector<core::TestRow> rows = core::test_rows_of(exec::read_test_results(run.log));
  const json counts = counts_object(core::count_outcomes(rows));

  json booking_json = core::booking_value(booking);
  if (booking_json.is_object()) {
    // "build" goes into the cache fact and "ran_on" into "backend", so they are taken out here and
    // not stored twice.
    booking_json.erase("build");
    booking_json.erase("ran_on");
  }
  const std::string outcome(base::to_word(usage.outcome));

  std::vector<core::Fact> facts;
  json d = json::object();
  d["usage"] = usage.id;
  d["check"] = booking.check;
  d["move"] = booking.move;
  d["key"] = booking.key;
  d["outcome"] = outcome;
  d["waste"] = usage.waste ? json(std::string(base::to_word(*usage.waste))) : json();
  d["code"] = opt_value(run.code);
  d["secs"] = finite_or_null(run.secs);
  d["started"] = booking.started;
  d["ended"] = usage.ended;
  d["job"] = run.job ? base::to_json_value(*run.job) : json();
  d["grant"] = run.grant ? base::to_json_value(*run.grant) : json();
  d["res"] = run.res ? *run.res : json();
  d["tests_run"] = opt_value(core::tests_run_from_summary(run.log));
  d["tests"] = counts;
  d["log_bytes"] = run.log.size();
  d["infra"] = run.job && run.job->infra ? json(*run.job->infra) : json();
  d["judged_nothing"] = opt_value(judged_nothing);
  d["backend"] = machine_object(booking, run, capabilities);
  d["booking"] = std::move(booking_json);
  facts.push_back(engine_fact("check_run", "run:" + usage.id, booking, usage, std::move(d)));

  // The fields that tie the smaller facts to their check_run; "usage" is the id they share.
  auto common = [&] {
    json c = json::object();
    c["usage"] = usage.id;
    c["check"] = booking.check;
    c["move"] = booking.move;
    c["key"] = booking.key;
    c["backend"] = booking.backend;
    return c;
  };

  if (!rows.empty()) {
    const core::TestNames set = core::test_names_snapshot(rows);
    json names = json::object();
    names["hash"] = set.hash;
    names["check"] = booking.check;
    names["n"] = set.names.size();
    // A null base marks a whole set: "add" lists each name and "drop" is empty.
    names["base"] = json();
    names["add"] = set.names;
    names["add_from"] = set.from;
    names["drop"] = json::array();
    facts.push_back(engine_fact("test_names", "test_names:" + set.hash, booking, usage, std::move(names)));

    json summary = core::test_names_json(set);
    // The name lists are left to the test_names fact, so this fact, made for each run with tests,
    // stays small.
    summary.erase("names");
    summary.erase("from");
    json tests = common();
    tests["outcome"] = outcome;
    tests["counts"] = counts;
    tests["n"] = set.names.size();
    tests["tests"] = std::move(summary);
    facts.push_back(engine_fact("tests", "tests:" + usage.id, booking, usage, std::move(tests)));
  }

  const bool provider_known = run.job && run.job->cache_hit;
  if (booking.build || provider_known) {
    json cache = common();
    cache["cache"] = "build";
    const json provider = provider_known ? json(*run.job->cache_hit) : json();
    // The booking's build decides when there is one, and any start word but "miss" is a hit. With
    // start "miss" and a provider that reports a hit, "hit" is false while "provider_hit" still
    // shows the provider's answer.
    cache["hit"] = booking.build ? json(booking.build->start != "miss") : provider;
    cache["provider_hit"] = provider;
    cache["build"] = booking.build ? base::to_json_value(*booking.build) : json();
    facts.push_back(engine_fact("cache", "cache:" + usage.id, booking, usage, std::move(cache)));
  }
  return facts;
}

// Reads the store but writes nothing: the result lists the facts to append and the writes to do,
// each write with the index of the fact it must wait for, or none.
RunFactsPlan plan_run_facts(const seam::TenantStore& store, const core::Booking& booking, const FactsRun& run,
                            const core::Record& usage, const std::optional<std::string>& judged_nothing) {
  using namespace detail_run_facts;
  const std::optional<exec::Probed> caps = exec::read_capabilities(store, booking.backend);
  RunFactsPlan plan;
  for (core::Fact& fact : build_run_facts(booking, run, usage, caps, judged_nothing)) {
    // Only the test_names fact depends on earlier runs; the others pass through as built.
    if (fact.kind != "test_names") {
      plan.facts.push_back(std::move(fact));
      continue;
    }
    const std::string hash = core::fact_data_str(fact, "hash");
    const std::vector<std::string> names = texts_of(fact.data.value("add", json()));
    const std::vector<std::string> from = texts_of(fact.data.value("add_from", json()));
    const std::string set_key = test_set_marker_key(hash);
    const std::string last_key = last_test_set_key(booking.repo, booking.check);
    // The last set is kept whole, not as a difference, so the next run can compare against it
    // without replaying the log.
    json whole = json::object();
    whole["hash"] = hash;
    whole["names"] = names;
    whole["from"] = from;
    std::string last_bytes = base::json_compact(whole);

    auto known = seam::store_read(store, set_key);
    if (known && *known) {
      // Its names are in the log already: only the last set moves on.
      plan.writes.push_back({last_key, std::move(last_bytes), std::nullopt});
      continue;
    }
    auto last = seam::store_read(store, last_key);
    if (last && *last) {
      // If the earlier record does not parse, has no text hash or holds this same hash, the fact
      // keeps the whole set.
      const json prev = json::parse(**last, nullptr, false);
      if (prev.is_object() && prev.contains("hash") && prev["hash"].is_string() &&
          prev["hash"].get<std::string>() != hash) {
        const core::NamesDiff diff =
            core::names_diff(core::NameSet{texts_of(prev.value("names", json())), texts_of(prev.value("from", json()))},
                             core::NameSet{names, from});
        json d = json::object();
        d["hash"] = hash;
        d["check"] = booking.check;
        d["n"] = names.size();
        // The difference counts from the set with this hash. From {a, b} to {b, c}, "n" is 2,
        // "add" holds c and "drop" holds a; a reader needs the base set to rebuild the new one.
        d["base"] = prev["hash"];
        d["add"] = diff.added_names;
        d["add_from"] = diff.added_from;
        d["drop"] = diff.dropped_names;
        d["drop_from"] = diff.dropped_from;
        fact.data = std::move(d);
      }
    }
    // Taken before the push, so it is the index of this very fact; both writes below wait for it.
    const size_t at = plan.facts.size();
    plan.facts.push_back(std::move(fact));
    plan.writes.push_back({set_key, "1", at});
    plan.writes.push_back({last_key, std::move(last_bytes), at});
  }
  return plan;
}

void record_run_facts(const seam::TenantStore& store, const core::Booking& booking, const FactsRun& run,
                      const core::Record& usage, const std::optional<std::string>& judged_nothing) {
  const RunFactsPlan plan = plan_run_facts(store, booking, run, usage, judged_nothing);
  // Runs parallel to plan.facts, so that a write's `after` can be looked up in it directly.
  std::vector<bool> appended;
  for (const core::Fact& fact : plan.facts) appended.push_back(core::append_fact(store, fact).has_value());
  // A write tied to a fact that failed to append is skipped. Otherwise the marker would claim
  // names the log does not hold, and later runs of the same set would leave them out; the last set
  // also stays at its earlier value, so a later difference does not start from the set that
  // failed.
  for (const RunFactsPlan::Write& w : plan.writes)
    if (!w.after || appended[*w.after]) (void)seam::store_write(store, w.key, w.bytes);
}

}  // namespace halvorix::daemon
