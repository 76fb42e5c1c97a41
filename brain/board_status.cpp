/*
 * Renders the board as JSON without changing it. board_status walks the decision types and, for
 * each seat, joins the champion tests of scope_status, the model scores, the off-policy sums and
 * the ledger. The evidence bars are computed afresh here from the present number of challengers,
 * repos and units a day, so they move as the board grows. A mean over nothing or a number that is
 * not finite shows as null rather than as zero.
 */
#include "brain/board_status.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/board_text.hpp"
#include "brain/laws.hpp"

namespace halvorix::brain {

namespace detail_board_status {

using json = nlohmann::json;

constexpr double kPi2 = 9.869604401089358;

// JSON has no form for NaN or infinity.
json num(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }
json quotient(double a, double b) { return b == 0 ? json(nullptr) : num(a / b); }

struct Texts {
  std::string_view kind, unit, loss;
};

Texts question_texts(DecisionType q) {
  switch (q) {
    case DecisionType::place:
      return {"counterfactual", "placed run",
              "each model's own picks measured off-policy (SNIPS and doubly robust) on the logged decisions and "
              "their evaluation slice; the chance it judges by log loss on runs another model decided"};
    case DecisionType::duration:
      return {"prediction", "move",
              "log score of the seconds at ±5%; a run stopped before it finished by the censored log-likelihood"};
    case DecisionType::green: return {"prediction", "move", "log loss (Brier and its decomposition beside it)"};
    case DecisionType::class_: return {"prediction", "classification judged", "log loss"};
    case DecisionType::value: return {"prediction", "rated trade-off", "log loss"};
  }
  return {};
}

// A span under a day counts as a full day, so 6 units within two hours are 6 a day, not 72; 30
// units over three days are 10. The comparison also keeps the unsigned subtraction from wrapping.
double units_a_day(const Scope& s) {
  const double span = s.last > s.first ? static_cast<double>(s.last - s.first) : 0.0;
  return static_cast<double>(s.units) / std::fmax(span / 86400.0, 1.0);
}

// The set is sorted, so the versions of a name stand together from lower_bound on. The '@' in the
// prefix keeps "tree" from counting "tree2@1". At least 1, as the result scales a bar whose
// logarithm is taken.
uint64_t versions_seen(const std::set<std::string>& installed, const std::string& name) {
  const std::string prefix = name + "@";
  uint64_t m = 0;
  for (auto it = installed.lower_bound(prefix); it != installed.end() && it->starts_with(prefix); ++it) ++m;
  return std::max<uint64_t>(m, 1);
}

// Shows the live detector as soon as it holds a unit and the replay one until then. The bar
// switches with it, x for live and y for replay, so log_e and log_threshold must be read as a
// pair.
json pair_status(const std::string& name, const Pair& p, double x, double y) {
  const bool live = p.live.n != 0;
  const double r = detector_value(live ? p.live : p.replay);
  json e = json::object();
  e["model"] = name;
  e["units"] = p.n;
  e["runs"] = p.runs;
  // The floor keeps the logarithm of a zero detector finite, at about -691.
  e["log_e"] = num(std::log(std::fmax(r, 1e-300)));
  e["log_threshold"] = num(std::log(live ? x : y));
  e["screened"] = p.screened ? json(*p.screened) : json(nullptr);
  e["live_units"] = p.live_units;
  e["replayed"] = p.replayed;
  e["mean_loss"] = quotient(p.sum_challenger, static_cast<double>(p.n));
  e["mean_loss_champion"] = quotient(p.sum_champion, static_cast<double>(p.n));
  e["live"] = live;
  return e;
}

// Stands in for scope_status when a type has no seat. It carries fewer keys, with no "units" or
// "placebo", so a reader must not count on them.
json empty_tenant() {
  json t = json::object();
  t["champion"] = "baseline";
  t["own"] = false;
  t["since"] = nullptr;
  t["evidence"] = nullptr;
  t["challengers"] = json::array();
  return t;
}

}  // namespace detail_board_status

// The champion is passed in because the scope may inherit it; "own" tells whether the scope has
// one itself. The factor is the number of sibling scopes that share the bar.
nlohmann::json scope_status(const Board& b, const Scope& s, std::string_view champion, uint64_t factor) {
  using namespace detail_board_status;
  const double u = units_a_day(s);
  const double k = static_cast<double>(std::max<size_t>(s.pairs.size(), 1));
  const double f = static_cast<double>(std::max<uint64_t>(factor, 1));
  // The bar grows with every test that could raise a false alarm in a year: 2 challengers, factor
  // 1 and 10 units a day give 7300, whose logarithm is about 8.9.
  const double x = k * f * std::fmax(u, 1.0) * 365;
  json out = json::object();
  out["champion"] = std::string(champion);
  out["own"] = s.champion.has_value();
  out["since"] = s.since ? json(*s.since) : json(nullptr);
  out["evidence"] = s.evidence ? evidence_to_value(*s.evidence) : json(nullptr);
  out["units"] = s.units;
  out["diverged"] = s.diverged ? json(*s.diverged) : json(nullptr);
  out["units_a_day"] = num(u);
  json challengers = json::array();
  for (const auto& [name, p] : s.pairs) {
    const double v = static_cast<double>(versions_seen(b.installed, name));
    // The replay bar also pays for each installed version. The shares 6 / (pi² v²) add up to 1
    // over all v, so endless new versions do not use up more than one allowance. From 7300,
    // version 1 needs about 12008 and version 2 about 48032.
    challengers.push_back(pair_status(name, p, x, x * kPi2 * v * v / 6));
  }
  out["challengers"] = std::move(challengers);
  json placebo = json::object();
  placebo["alarms"] = s.placebo_alarms;
  placebo["pair_units"] = s.placebo_units;
  // Despite its name, this is the number of units in a year at the present rate. At 10 a day it is
  // 3650, so 7300 placebo units are 2 pair years, and 1 alarm gives 0.5.
  const double years = u * 365;
  placebo["per_pair_year"] =
      years == 0 || s.placebo_units == 0
          ? json(nullptr)
          : num(static_cast<double>(s.placebo_alarms) / (static_cast<double>(s.placebo_units) / years));
  out["placebo"] = std::move(placebo);
  return out;
}

nlohmann::json score_status(const Score& s) {
  using namespace detail_board_status;
  json out = json::object();
  out["units"] = s.n;
  out["mean_loss"] = quotient(s.sum, static_cast<double>(s.n));
  out["replayed"] = s.replayed;
  out["live"] = s.live;
  out["fallback"] = s.fallback;
  out["finished"] = s.finished;
  out["quantile_score"] = quotient(s.quantile, static_cast<double>(s.finished));
  out["ln_err"] = quotient(s.ln_err, static_cast<double>(s.finished));
  out["censored"] = s.censored;
  // Divided by the censored count alone; these losses are also part of mean_loss above.
  out["censored_loss"] = quotient(s.censored_sum, static_cast<double>(s.censored));
  out["calibration"] = calib_summary(s.calib);
  out["distribution"] = dist_calib_summary(s.dist);
  return out;
}

nlohmann::json ope_status(const Ope& o) {
  using namespace detail_board_status;
  json out = json::object();
  out["decisions"] = o.n;
  out["slice"] = o.slice;
  out["matched"] = o.matched;
  // Self-normalised: weighted costs over the sum of weights, then millionths to dollars. Weights 4
  // and 2 with costs of 1 and 4 dollars give 12 / 6 = 2. A policy that never matched has no weight
  // and shows null.
  out["snips"] = o.w <= 0 ? json(nullptr) : num(o.wr / o.w / 1'000'000);
  out["dr"] = o.n == 0 ? json(nullptr) : num(o.dr / static_cast<double>(o.n) / 1'000'000);
  // Effective sample size: two matches of weight 4 give 64 / 32 = 2, while one heavy weight among
  // light ones pulls it towards 1.
  out["ess"] = o.w2 <= 0 ? json(nullptr) : num(o.w * o.w / o.w2);
  return out;
}

nlohmann::json ledger_view(const Ledger& l) {
  using namespace detail_board_status;
  json backends = json::object();
  for (const auto& [name, e] : l.backends) {
    // The 1 only guards the division; a row with no decisions shows zeros.
    const double m = static_cast<double>(std::max<uint64_t>(e.n, 1));
    json row = json::object();
    row["decisions"] = e.n;
    row["judged"] = e.judged;
    row["dollars_each"] = num(e.cost / m / 1'000'000);
    row["wait_secs_each"] = num(e.wait / m);
    row["run_secs_each"] = num(e.run / m);
    row["dollars"] = num(e.cost / 1'000'000);
    backends[name] = std::move(row);
  }
  std::optional<std::pair<double, double>> yardstick;
  // Worked out before the loop, since the map is in name order and policies sorted before
  // "baseline" need it too.
  if (auto it = l.policies.find("baseline"); it != l.policies.end()) {
    const double m = static_cast<double>(std::max<uint64_t>(it->second.n, 1));
    yardstick = std::pair{it->second.cost / m / 1'000'000, it->second.secs / m / 60};
  }
  json policies = json::object();
  for (const auto& [name, p] : l.policies) {
    const double m = static_cast<double>(std::max<uint64_t>(p.n, 1));
    const double dollars = p.cost / m / 1'000'000, minutes = p.secs / m / 60;
    json row = json::object();
    row["decisions"] = p.n;
    row["dollars_each"] = num(dollars);
    row["minutes_each"] = num(minutes);
    if (!yardstick || name == "baseline") {
      row["saved_vs_baseline"] = nullptr;
    } else {
      json saved = json::object();
      // Positive when the policy is cheaper than the baseline, negative when it costs more.
      saved["dollars_each"] = num(yardstick->first - dollars);
      saved["minutes_each"] = num(yardstick->second - minutes);
      row["saved_vs_baseline"] = std::move(saved);
    }
    policies[name] = std::move(row);
  }
  json out = json::object();
  out["backends"] = std::move(backends);
  out["policies"] = std::move(policies);
  return out;
}

nlohmann::json board_status(const Board& b) {
  using namespace detail_board_status;
  json out = json::object();
  for (DecisionType q : kDecisionTypes) {
    const Texts t = question_texts(q);
    json e = json::object();
    e["kind"] = std::string(t.kind);
    e["unit"] = std::string(t.unit);
    e["loss"] = std::string(t.loss);
    e["contested"] = true;
    const Seat* seat = seat_of(b, q);
    // Every decision type gets an entry, but without a seat it lacks "gathering", "repos",
    // "models" and the other parts added below.
    if (!seat) {
      e["units"] = 0;
      e["runs"] = 0;
      e["censored"] = 0;
      e["champion"] = "baseline";
      e["tenant"] = empty_tenant();
      out[std::string(decision_type_word(q))] = std::move(e);
      continue;
    }
    e["units"] = seat->units;
    e["runs"] = seat->runs;
    e["censored"] = seat->censored;
    uint64_t gathering = 0;
    // b.gathering is shared by all types, so each type counts its own units.
    for (const auto& [key, g] : b.gathering)
      if (g.question == q) ++gathering;
    e["gathering"] = gathering;
    // The empty repo asks for the tenant-wide champion, which repo scopes without their own then
    // show.
    const std::string champion = champion_of(b, q, "");
    e["champion"] = champion;
    e["tenant"] = scope_status(b, seat->tenant, champion, 1);
    json repos = json::object();
    // Each repo's bar is multiplied by the number of repos, because every one of them is another
    // chance of a false swap.
    for (const auto& [repo, scope] : seat->repos)
      repos[repo] = scope_status(b, scope, scope.champion.value_or(champion),
                                 std::max<uint64_t>(seat->repos.size(), 1));
    e["repos"] = std::move(repos);
    json models = json::object();
    for (const auto& [name, s] : seat->scores) models[name] = score_status(s);
    e["models"] = std::move(models);
    json policies = json::object();
    for (const auto& [key, o] : seat->ope) policies[key] = ope_status(o);
    e["policies"] = std::move(policies);
    e["logged"] = ope_status(seat->logged);
    e["money"] = ledger_view(seat->ledger);
    json versus = json::object();
    for (const auto& [name, v] : seat->versus) versus[name] = versus_summary(v);
    e["versus_baseline"] = std::move(versus);
    out[std::string(decision_type_word(q))] = std::move(e);
  }
  return out;
}

nlohmann::json swaps_status(const Board& b) {
  using detail_board_status::json;
  json out = json::array();
  // Walks backwards, so the swap stored last comes first.
  for (auto it = b.swaps.rbegin(); it != b.swaps.rend(); ++it) out.push_back(swap_to_value(*it));
  return out;
}

nlohmann::json weeks_status(const Board& b) {
  using detail_board_status::json;
  json out = json::array();
  for (const auto& [week, counts] : b.weeks) {
    json row = json::object();
    // The key is a count of weeks; times 604800 it becomes the second at which that week starts.
    row["week"] = day_text(week * 604800);
    json by = json::object();
    for (const auto& [who, n] : counts) by[who] = n;
    row["decided_by"] = std::move(by);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace halvorix::brain
