/*
 * Turns the end of a train round into one `train_round` fact. The round is booked under its unit's
 * commit first, so repeated calls stop early; then the verdicts of the other prefixes and of the
 * changes run alone are gathered, the start of the round is worked out from them, and the fact is
 * noted. The helpers turn entries and verdicts into its JSON parts. The entry indexes in
 * `RoundContext` must be valid for `entries`.
 */
#include "daemon/service/train/train_rounds.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/digest.hpp"
#include "core/clock.hpp"
#include "core/fact.hpp"
#include "daemon/service/boot_calls.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/judging/check_keys.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/train_entry.hpp"
#include "daemon/service/train/train_routines.hpp"

namespace halvorix::daemon {

namespace detail_train_rounds {

std::optional<core::MoveVerdict> verdict_at(const seam::TenantStore& store, std::string_view repo,
                                            std::string_view commit, std::string_view key) {
  auto v = read_verdict(store, repo, commit, key);
  if (!v || !*v) return std::nullopt;
  return std::move(**v);
}

// A verdict at 1000 that took 40 starts at 960; one whose length is not below its time gives 0
// instead of wrapping round.
uint64_t start_of(const core::MoveVerdict& v) { return v.at > v.secs ? v.at - v.secs : 0; }

}  // namespace detail_train_rounds

nlohmann::json round_members(const RoundContext& ctx, uint64_t size) {
  nlohmann::json out = nlohmann::json::array();
  for (size_t e : ctx.order) {
    // The first prefix the entry made gives its place; an entry that made
    // none has the number recorded for it, counted from 1.
    std::optional<uint64_t> place;
    // With prefixes made by entries 4, 2, 4, entry 4 has place 0 and entry 2 has place 1, so size
    // 1 keeps entry 4 alone. A recorded number of 3 means place 2, which needs a size of at least
    // 3.
    for (size_t j = 0; j < ctx.prefixes.size() && !place; ++j)
      if (ctx.prefixes[j].entry == e) place = j;
    if (!place)
      if (auto it = ctx.prefix_numbers.find(e); it != ctx.prefix_numbers.end() && it->second > 0)
        place = it->second - 1;
    if (place && *place < size) out.push_back(member_json(*ctx.entries, e));
  }
  return out;
}

// Weighs each check's outcome against whether its name is in `reds`. Reds of `config` and
// `blocked` together give "config", but `blocked` alone gives "red", and so does `config` beside a
// red of another outcome. When all checks passed and the verdict is still not green, the answer is
// "infra".
std::string verdict_word(const core::MoveVerdict& v) {
  if (v.green) return "green";
  if (v.checks.empty()) return "red";
  bool any_config = false;
  bool reds_config_or_blocked = true;
  bool all_passed = true;
  for (const auto& [name, outcome] : v.checks) {
    const bool passed = outcome == "green" || outcome == "reused" || outcome == "standing" ||
                        outcome == "not affected" || outcome == "judged nothing";
    if (!passed) all_passed = false;
    const bool red = std::find(v.reds.begin(), v.reds.end(), name) != v.reds.end();
    if (red) {
      if (outcome == "config") any_config = true;
      else if (outcome != "blocked") reds_config_or_blocked = false;
    }
  }
  if (any_config && reds_config_or_blocked) return "config";
  if (all_passed) return "infra";
  return "red";
}

nlohmann::json member_json(const std::vector<TrainEntry>& entries, size_t entry) {
  const TrainEntry& e = entries.at(entry);
  return nlohmann::json{{"branch", e.from}, {"change", e.change.number}, {"head", e.head}};
}

void train_round(TenantService& service, const RoundContext& ctx, const RoundOutcome& outcome) {
  using namespace detail_train_rounds;
  // `unit` counts from 1, so 0 and numbers past the last prefix are turned away before `unit - 1`
  // becomes an index.
  if (outcome.unit == 0 || outcome.unit > ctx.prefixes.size() || !ctx.entries) return;
  const RoundPrefix& unit = ctx.prefixes[outcome.unit - 1];
  const seam::TenantStore store = service.tenant_store();
  auto booked = book_once(store, {"train_round", ctx.repo, unit.commit, ctx.target});
  if (!booked || !*booked) return;

  const std::optional<core::MoveVerdict> unit_verdict = verdict_at(store, ctx.repo, unit.commit, ctx.train_key);
  const std::optional<uint64_t> unit_start =
      unit_verdict ? std::optional<uint64_t>(start_of(*unit_verdict)) : std::nullopt;
  std::optional<uint64_t> earliest = unit_start;
  const auto take = [&](const core::MoveVerdict& v) {
    // A verdict given before the unit's run began is not counted in this round. With the unit at
    // 1000 taking 60, its start is 940: a verdict at 900 is left out, while one at 950 that took
    // 50 is kept and moves the round's start back to 900.
    if (unit_start && v.at < *unit_start) return false;
    const uint64_t s = start_of(v);
    earliest = earliest ? std::min(*earliest, s) : s;
    return true;
  };
  std::vector<nlohmann::json> runs;
  if (!outcome.landed) {
    for (size_t j = 0; j < ctx.prefixes.size(); ++j) {
      if (j + 1 == outcome.unit) continue;
      auto v = verdict_at(store, ctx.repo, ctx.prefixes[j].commit, ctx.train_key);
      if (!v || !take(*v)) continue;
      runs.push_back(nlohmann::json{{"at", v->at},
                                    {"commit", ctx.prefixes[j].commit},
                                    {"members", round_members(ctx, j + 1)},
                                    {"prefix", j + 1},
                                    {"result", verdict_word(*v)}});
    }
    for (const auto& [e, commit] : ctx.alone_runs) {
      auto v = verdict_at(store, ctx.repo, commit, ctx.train_key);
      if (!v || !take(*v)) continue;
      runs.push_back(nlohmann::json{{"alone", true},
                                    {"at", v->at},
                                    {"commit", commit},
                                    {"members", nlohmann::json::array({ctx.entries->at(e).change.number})},
                                    {"prefix", nullptr},
                                    {"result", verdict_word(*v)}});
    }
    // Runs with the same time are ordered by their JSON text, so the result does not depend on the
    // order they were gathered in.
    std::stable_sort(runs.begin(), runs.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
      const uint64_t ta = a["at"].get<uint64_t>();
      const uint64_t tb = b["at"].get<uint64_t>();
      if (ta != tb) return ta < tb;
      return a.dump() < b.dump();
    });
  }
  const uint64_t now = service.now_secs();
  // With no verdict to start from, or a start later than `now`, the length is 0 and the
  // subtraction cannot wrap.
  const uint64_t secs = earliest && *earliest <= now ? now - *earliest : 0;

  std::vector<std::pair<nlohmann::json, std::string>> named;
  named.reserve(outcome.culprits.size());
  for (const auto& [e, how] : outcome.culprits) named.emplace_back(member_json(*ctx.entries, e), how);
  const nlohmann::json culprits = round_entries(named);
  // `prefix` is null for a unit of 1. A landed round is "green" whatever its verdict says;
  // otherwise a unit without a readable verdict counts as "red".
  nlohmann::json data{
      {"bisect", runs},
      {"culprit", culprits.empty() ? nlohmann::json(nullptr) : culprits.front()},
      {"culprits", culprits},
      {"landed", outcome.landed},
      {"members", round_members(ctx, outcome.unit)},
      {"prefix", outcome.unit == 1 ? nlohmann::json(nullptr) : nlohmann::json(outcome.unit)},
      {"result", outcome.landed ? std::string("green")
                                : (unit_verdict ? verdict_word(*unit_verdict) : std::string("red"))},
      {"secs", secs},
      {"target", ctx.target},
      {"unit", unit.commit},
  };
  core::Fact fact = core::new_fact("train_round", now);
  // Built from the same repo, target and commit that were booked, so the id is the same however
  // often it is made.
  fact.id = fmt::format("train_round:{}:{}:{}", ctx.repo, ctx.target, unit.commit);
  fact = core::fact_with_repo(std::move(fact), ctx.repo);
  fact = core::fact_with_change(std::move(fact), unit.commit);
  fact = core::fact_with_actor(std::move(fact), "engine");
  fact = core::fact_with_data(std::move(fact), std::move(data));
  service_note_fact(service, std::move(fact));
}

}  // namespace halvorix::daemon
