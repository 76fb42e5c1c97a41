/*
 * Gathers facts from the backfill sources and appends to the log those it does not hold yet.
 * facts_backfill_step is incremental: it reads a stored marker, looks back one day from it, and
 * moves the marker on after a successful append. facts_import_command uses no marker, reads the
 * stored sources in full and adds the files named in its options. Both collect all candidates
 * before writing, so a source that fails leaves the log untouched, and both pass them through
 * stamp_known_at before the append.
 */
#include "daemon/facts/facts_catch_up.hpp"

#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "core/facts_query.hpp"
#include "daemon/facts/backfill_sources.hpp"
#include "daemon/service/upkeep/retention.hpp"

namespace halvorix::daemon::facts {

namespace detail_facts_catch_up {

using json = nlohmann::json;

void append_all(std::vector<core::Fact>& to, std::vector<core::Fact> more) {
  for (core::Fact& f : more) to.push_back(std::move(f));
}

// The one repo of "config/repos.json" when it registers exactly one.
std::string registered_repo(const seam::TenantStore& store) {
  auto bytes = seam::store_read(store, "config/repos.json");
  if (!bytes || !*bytes) return {};
  json doc = json::parse(base::utf8_lossy(**bytes), nullptr, false);
  // With no repo or several, there is no single name to attach to sampler rows and holds lines, so
  // the result is empty, as it is when the file is missing or unreadable.
  if (!doc.is_array() || doc.size() != 1 || !doc[0].is_object()) return {};
  auto it = doc[0].find("repo");
  return it != doc[0].end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An option not given, a missing file and a failed read all give nullopt, so the import goes on
// without that source and reports no error for it.
std::optional<std::string> named_file_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  auto bytes = base::read_file_if_exists(*path);
  if (!bytes || !*bytes) return std::nullopt;
  return std::move(**bytes);
}

}  // namespace detail_facts_catch_up

using namespace detail_facts_catch_up;

// Marks facts learned after they happened. With now at 1000, a fact at 900 gets known_at 1000,
// while one at 1000 or later has known_at cleared.
std::vector<core::Fact> stamp_known_at(std::vector<core::Fact> facts, uint64_t now) {
  for (core::Fact& f : facts) {
    if (f.at < now) f.known_at = now;
    else f.known_at.reset();
  }
  return facts;
}

std::set<std::string> fact_ids(const std::vector<core::Fact>& facts) {
  std::set<std::string> ids;
  for (const core::Fact& f : facts) ids.insert(f.id);
  return ids;
}

Result<nlohmann::json> facts_backfill_step(const seam::TenantStore& store, const std::optional<std::filesystem::path>& home,
                                           uint64_t now) {
  HX_ASSIGN(std::optional<seam::Bytes> marker_bytes, seam::store_read(store, kCaughtUpKey));
  std::optional<uint64_t> marker;
  if (marker_bytes) marker = read_mark_number(*marker_bytes);
  // The day of overlap picks up records written late; facts seen before are recognised by id. A
  // marker of 200000 gives 113600, and one below 86400 gives 0, since the unsigned subtraction
  // would otherwise wrap to a huge number.
  const uint64_t since = marker ? (*marker < 86400 ? 0 : *marker - 86400) : 0;
  // An empty day makes usage_ledger_facts read all its files, which is what the first run needs.
  const std::string start_day = marker ? core::format_day(since) : std::string();

  std::vector<core::Fact> candidates;
  HX_ASSIGN(auto usage, usage_ledger_facts(store, start_day));
  append_all(candidates, std::move(usage));
  // Verdicts are read in full even with a marker, because a recent green verdict may correct one
  // older than the window.
  HX_ASSIGN(auto verdicts, verdict_facts(store));
  append_all(candidates, std::move(verdicts));
  HX_ASSIGN(auto records, daemon_record_facts(store));
  append_all(candidates, std::move(records));
  HX_ASSIGN(auto goals, goal_series_facts(store, since));
  append_all(candidates, std::move(goals));
  if (home) append_all(candidates, swap_history_facts(*home));

  // Runs after gathering, since some sources ignore the window and a usage file chosen by day can
  // hold records from before since.
  if (marker) std::erase_if(candidates, [&](const core::Fact& f) { return f.at < since; });
  candidates = stamp_known_at(std::move(candidates), now);
  HX_ASSIGN(core::NewFacts done, core::append_new_facts(store, candidates));
  // Written last: if the append fails, the old marker stays and the next run covers the same
  // window again. If this write fails, the repeated facts are skipped by id.
  HX_TRY(seam::store_write(store, kCaughtUpKey, fmt::format("{}", now)));
  return json{{"added", done.appended}, {"since", marker ? json(since) : json(nullptr)}, {"skipped", done.skipped}};
}

Result<std::vector<core::Fact>> gather_import_candidates(const seam::TenantStore& store,
                                                         const FactsImportOptions& options) {
  const std::string tenant = store.tenant.str();
  const std::string repo = registered_repo(store);
  std::vector<core::Fact> candidates;
  HX_ASSIGN(auto usage, usage_ledger_facts(store, ""));
  append_all(candidates, std::move(usage));
  HX_ASSIGN(auto verdicts, verdict_facts(store));
  append_all(candidates, std::move(verdicts));
  HX_ASSIGN(auto records, daemon_record_facts(store));
  append_all(candidates, std::move(records));
  // The stored moves are read only when the caller says when they were taken, as that time dates
  // the samples and is part of their ids.
  if (options.snapshot_at) {
    HX_ASSIGN(auto moves, moves_snapshot_facts(store, *options.snapshot_at));
    append_all(candidates, std::move(moves));
  }
  if (options.home) append_all(candidates, swap_history_facts(*options.home));
  if (auto text = named_file_text(options.sampler)) append_all(candidates, sampler_facts(*text, tenant, options.column, repo));
  if (auto text = named_file_text(options.holds)) {
    // The line arrives lower-cased and the options are compared as given, so they must be
    // lower-case to match letters. When both match, holds_skip wins and the line is left out.
    auto accept = [&](std::string_view line) {
      if (options.holds_only && line.find(*options.holds_only) == std::string_view::npos) return false;
      if (options.holds_skip && line.find(*options.holds_skip) != std::string_view::npos) return false;
      return true;
    };
    HX_ASSIGN(auto holds, holds_log_facts(*text, tenant, options.holds_day, repo, accept));
    append_all(candidates, std::move(holds));
  }
  if (auto text = named_file_text(options.sweep)) append_all(candidates, forge_sweep_facts(*text, repo));
  return candidates;
}

Result<nlohmann::json> facts_import_command(const seam::TenantStore& store, const FactsImportOptions& options) {
  HX_ASSIGN(std::vector<core::Fact> candidates, gather_import_candidates(store, options));
  candidates = stamp_known_at(std::move(candidates), core::now_unix_secs());
  HX_ASSIGN(std::vector<core::Fact> logged, core::query_facts(store, core::FactQuery{}));
  // Taken before the append, because afterwards the candidates' ids would be in the log and the
  // count per source would be empty.
  const std::set<std::string> known = fact_ids(logged);
  std::map<std::string, uint64_t> by_source;
  for (const core::Fact& f : candidates)
    if (!known.contains(f.id)) ++by_source[f.source];
  HX_ASSIGN(core::NewFacts done, core::append_new_facts(store, candidates));
  return json{{"added", done.appended},
              {"added_by_source", by_source},
              {"candidates", candidates.size()},
              {"skipped", done.skipped}};
}

}  // namespace halvorix::daemon::facts
