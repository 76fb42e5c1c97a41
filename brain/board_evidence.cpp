/*
 * Weighs a gathered unit of runs for and against the champions and changes a champion when a
 * challenger's pair gets a winning verdict. observe_unit tries the tenant scope first and then the
 * unit's repo scope, both through detect_swap, which keeps one running pair per challenger in the
 * scope. unseat_missing takes the seat from champions whose model is not in the caller's list.
 * Both return the swaps they made and also append them to the board's bounded history; swap_fact
 * gives a swap its form as a fact.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/board_fold.hpp"
#include "brain/board_text.hpp"
#include "brain/seed.hpp"

namespace halvorix::brain {

namespace detail_board_evidence {

constexpr double kPi2 = 9.869604401089358;

struct Detected {
  std::string from;
  std::string to;
  Evidence evidence;
};

// Units a day of a scope: its units over the days between its first and
// last unit, at least one day.
double units_a_day(const Scope& s) {
  // The comparison keeps the unsigned subtraction from wrapping when last is not after first. Ten
  // units over five days give 2 a day; ten within an hour give 10, as the span then counts as one
  // day.
  const double span = s.last > s.first ? static_cast<double>(s.last - s.first) : 0.0;
  return static_cast<double>(s.units) / std::fmax(span / 86400.0, 1.0);
}

// How many versions of a model the board has seen installed, counting the
// unit's version once.
uint64_t version_looks(const std::set<std::string>& installed, const std::string& name, uint64_t version) {
  const std::string prefix = name + "@";
  uint64_t m = 0;
  // The set is sorted, so keys with this prefix stand together, and the "@" keeps "ab" from
  // counting "abc@1". With m@1 and m@2 installed, a unit at version 2 gives 2 and one at version 3
  // gives 3.
  for (auto it = installed.lower_bound(prefix); it != installed.end() && it->starts_with(prefix); ++it) ++m;
  if (installed.contains(model_identity(name, version))) return std::max<uint64_t>(m, 1);
  return m + 1;
}

// The sign is the top bit of a hash, so folding the same unit again gives the same sign. The zero
// byte keeps key "ab" with name "c" apart from "a" with "bc".
double placebo_sign(std::string_view key, std::string_view name) {
  std::string bytes(key);
  bytes.push_back('\0');
  bytes.append(name);
  return (fnv1a64(bytes) >> 63) ? -1.0 : 1.0;
}

// Seats the winning challenger in the scope itself and returns the change. The fallback is the
// champion assumed when the scope names none; b multiplies the thresholds, so a larger b asks for
// stronger evidence.
std::optional<Detected> detect_swap(Scope& s, const std::string& fallback, uint64_t b, const Gathered& unit,
                                    std::string_view key, const std::set<std::string>& installed, double scale) {
  if (s.units == 0) s.first = unit.last;
  s.units += 1;
  s.last = unit.last;
  const std::string champion = s.champion.value_or(fallback);
  std::set<std::string> models;
  for (const auto& run : unit.runs)
    for (const auto& [name, loss] : run) models.insert(name);
  // The unit is already counted in the scope's daily rate here, even though no pair can be
  // compared without the champion.
  if (!models.contains(champion)) return std::nullopt;
  const double u = units_a_day(s);
  const double k = static_cast<double>(std::max<size_t>(models.size() - 1, 1));
  const double bb = static_cast<double>(std::max<uint64_t>(b, 1));
  // With three models, b = 1 and 2 units a day, k is 2, so x = 1460 and z, which leaves out k, is
  // 730.
  const double x = k * bb * std::fmax(u, 1.0) * 365;
  const double z = bb * std::fmax(u, 1.0) * 365;
  std::optional<std::string> winner;
  double best = 0;
  double winner_r = 0, winner_threshold = 0;
  std::string winner_phase;
  for (const std::string& c : models) {
    if (c == champion) continue;
    double sd = 0, se = 0;
    uint64_t n = 0;
    for (const auto& run : unit.runs) {
      auto a = run.find(champion);
      auto bc = run.find(c);
      // Only runs holding both losses count, so the two means cover the same runs: 0.4 and 0.6
      // against 0.2 and 0.4 give d = 0.5 and e = 0.3.
      if (a == run.end() || bc == run.end()) continue;
      sd += a->second;
      se += bc->second;
      ++n;
    }
    if (n == 0) continue;
    const double d = sd / static_cast<double>(n), e = se / static_cast<double>(n);
    auto ver = unit.versions.find(c);
    const double v = static_cast<double>(version_looks(installed, c, ver == unit.versions.end() ? 0 : ver->second));
    // The sum of 1/v² over all versions is pi²/6, so the shares 1/y of successive versions add up
    // to no more than 1/x. At x = 1460 the first version needs about 2402, the second four times
    // that.
    const double y = x * kPi2 * v * v / 6;
    const bool replayed = unit.replayed.contains(c) || unit.replayed.contains(champion);
    Pair& p = s.pairs[c];
    const PairObservation o =
        pair_observe(p, n, replayed, unit.last, Thresholds{x, y, z}, d, e, scale, placebo_sign(key, c));
    s.placebo_units += 1;
    if (o.placebo_fired) s.placebo_alarms += 1;
    double r = 0, threshold = 0;
    Phase phase = Phase::live;
    switch (o.verdict) {
      case PairVerdict::live: r = detector_value(p.live), threshold = x, phase = Phase::live; break;
      case PairVerdict::replay: r = detector_value(p.replay), threshold = y, phase = Phase::replay; break;
      case PairVerdict::screened_week: r = detector_value(p.live), threshold = z, phase = Phase::confirmed; break;
      case PairVerdict::nothing: continue;
    }
    // Thresholds differ by phase, so winners are ranked by log value over log threshold: 1000
    // against 100 scores 1.5 and beats 10000 against 1000 at 1.33. The floors keep log(0) and a
    // division by zero out. On a tie the first name in order stays.
    const double progress = std::log(std::fmax(r, 1e-300)) / std::fmax(std::log(threshold), 1e-9);
    if (!winner || progress > best) {
      winner = c;
      best = progress;
      winner_r = r;
      winner_threshold = threshold;
      winner_phase = phase_value(phase).get<std::string>();
    }
  }
  if (!winner) return std::nullopt;
  const Pair& p = s.pairs[*winner];
  // The evidence is copied out of p before the pairs are cleared below, since p refers into that
  // map.
  Evidence ev;
  ev.phase = winner_phase;
  ev.units = p.n;
  ev.runs = p.runs;
  ev.log_e = std::log(std::fmax(winner_r, 1e-300));
  ev.log_threshold = std::log(winner_threshold);
  ev.mean_loss_from = p.n == 0 ? 0 : p.sum_champion / static_cast<double>(p.n);
  ev.mean_loss_to = p.n == 0 ? 0 : p.sum_challenger / static_cast<double>(p.n);
  ev.since = p.since;
  ev.replayed = p.replayed;
  ev.live = p.live_units;
  s.champion = *winner;
  s.since = unit.last;
  s.evidence = ev;
  // The pairs measured challengers against the old champion and say nothing about the new one.
  s.pairs.clear();
  return Detected{champion, *winner, std::move(ev)};
}

Swap swap_event(DecisionType q, Detected d, std::optional<std::string> repo, const Gathered& unit) {
  Swap s;
  s.question = q;
  s.repo = std::move(repo);
  s.from = std::move(d.from);
  s.to = std::move(d.to);
  s.reason = fmt::format("e-detector ({})", d.evidence.phase);
  s.at = unit.last;
  s.trigger = unit.trigger;
  s.evidence = std::move(d.evidence);
  return s;
}

void keep_swaps(Board& b, const std::vector<Swap>& made) {
  for (const Swap& s : made) b.swaps.push_back(s);
  while (b.swaps.size() > kBoardSwaps) b.swaps.pop_front();
}

Swap unseated(DecisionType q, std::optional<std::string> repo, std::string from, std::string to, uint64_t now) {
  Swap s;
  s.question = q;
  s.repo = std::move(repo);
  s.from = std::move(from);
  s.to = std::move(to);
  s.reason = "unseated";
  s.trigger = "unseated";
  s.at = now;
  return s;
}

// The unit count and the first and last times stay, so the scope's daily rate carries on across
// the reset.
void reset_scope(Scope& s, uint64_t now) {
  s.since = now;
  s.evidence.reset();
  s.pairs.clear();
}

}  // namespace detail_board_evidence

std::vector<Swap> observe_unit(Board& b, std::string_view key, const Gathered& unit, double scale) {
  using namespace detail_board_evidence;
  std::vector<Swap> made;
  if (!unit.question) return made;
  const DecisionType q = *unit.question;
  // Counted before this unit can add its own repo below. The count widens the repo thresholds:
  // with four repos known, x and z are four times those of one.
  const size_t repos_before = seat_of(b, q) ? seat_of(b, q)->repos.size() : 0;
  Seat& seat = seat_mut(b, q);
  if (q != DecisionType::place) {
    seat.units += 1;
    seat.runs += unit.runs.size();
  }
  versus_add_unit(seat.versus, unit.runs);
  if (auto d = detect_swap(seat.tenant, "baseline", 1, unit, key, b.installed, scale)) {
    // Repos without their own champion were being compared with the tenant's old one, so their
    // pairs are stale.
    for (auto& [repo, scope] : seat.repos)
      if (!scope.champion) scope.pairs.clear();
    made.push_back(swap_event(q, std::move(*d), std::nullopt, unit));
  }
  if (!unit.repo.empty()) {
    // Read after the tenant step, so a repo is compared with the champion the tenant has now.
    const std::string inherited = seat.tenant.champion.value_or("baseline");
    Scope& scope = seat.repos[unit.repo];
    if (auto d = detect_swap(scope, inherited, std::max<size_t>(repos_before, 1), unit, key, b.installed, scale)) {
      // detect_swap has written the winner into the scope; when that is the tenant's champion the
      // repo goes back to inheriting, and so follows later tenant swaps.
      if (d->to == inherited) scope.champion.reset();
      made.push_back(swap_event(q, std::move(*d), unit.repo, unit));
    }
  }
  keep_swaps(b, made);
  return made;
}

std::vector<Swap> unseat_missing(Board& b, std::span<const std::string> names, uint64_t now) {
  using namespace detail_board_evidence;
  auto run = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) != names.end(); };
  std::vector<Swap> made;
  for (auto& [q, seat] : b.seats.by_type) {
    std::erase_if(seat.scores, [&](const auto& kv) { return !run(kv.first); });
    if (seat.tenant.champion && !run(*seat.tenant.champion)) {
      const std::string from = *seat.tenant.champion;
      seat.tenant.champion = "baseline";
      reset_scope(seat.tenant, now);
      for (auto& [repo, scope] : seat.repos)
        if (!scope.champion) scope.pairs.clear();
      made.push_back(unseated(q, std::nullopt, from, "baseline", now));
    }
    // Runs after the tenant step, so the swap names the tenant's new champion as the one the repo
    // falls back to.
    for (auto& [repo, scope] : seat.repos) {
      if (!scope.champion || run(*scope.champion)) continue;
      const std::string from = *scope.champion;
      scope.champion.reset();
      reset_scope(scope, now);
      made.push_back(unseated(q, repo, from, seat.tenant.champion.value_or("baseline"), now));
    }
    // Champions that stay may still hold pairs with challengers that are gone; only those pairs
    // are dropped.
    auto drop_gone = [&](Scope& s) { std::erase_if(s.pairs, [&](const auto& kv) { return !run(kv.first); }); };
    drop_gone(seat.tenant);
    for (auto& [repo, scope] : seat.repos) drop_gone(scope);
  }
  keep_swaps(b, made);
  return made;
}

core::Fact swap_fact(const Swap& s, std::string_view tenant) {
  const std::string_view q = decision_type_word(s.question);
  core::Fact f = core::new_fact("brain_swap", s.at);
  // The id is built from the swap's content without its time, so the same swap always gets the
  // same id. A tenant-wide swap has "-" here, an empty f.repo and a null repo in its scope.
  f.id = fmt::format("swap:{}:{}:{}:{}:{}:{}", tenant, q, s.repo.value_or("-"), s.from, s.to, s.trigger);
  f.repo = s.repo.value_or("");
  f.actor = "brain";
  nlohmann::json scope = {{"tenant", std::string(tenant)},
                          {"repo", s.repo ? nlohmann::json(*s.repo) : nlohmann::json(nullptr)}};
  f.data = nlohmann::json{{"question", std::string(q)}, {"scope", std::move(scope)}, {"from", s.from},
                          {"to", s.to},                 {"reason", s.reason},        {"trigger", s.trigger},
                          {"evidence", evidence_to_value(s.evidence)}};
  return f;
}

}  // namespace halvorix::brain
