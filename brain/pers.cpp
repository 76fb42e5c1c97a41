/*
 * Predicts that the next run repeats the last one. A push records which head came before the new
 * one on its branch; a check's end records its seconds and colour at three levels of key, and its
 * colour under the head it ran on. For green, guess follows head to previous head to that head's
 * outcome before it falls back to the levels; for duration it uses the levels alone. Facts must be
 * learned in log order, since later ones overwrite what earlier ones left.
 */
#include "brain/pers.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/check_end.hpp"

namespace halvorix::brain {

namespace detail_pers {

// How many heads' predecessors and outcomes on a head are remembered.
constexpr size_t kMemory = 4096;
// Both stay off 1 and 0, where a miss would cost an infinite log score; at 0.99 it costs about
// 4.6.
constexpr double kGreen = 0.99;
constexpr double kRed = 0.01;

const ModelCard& card() {
  static const ModelCard c{
      "a run's seconds as its cell's last run, and its chance of green as the check's outcome on the branch's "
      "previous head (else the cell's last)",
      "the persistence baseline: a model that can't beat it has no skill; it may be champion on duration and "
      "green, never a check result",
      {{"check_end", "check", "which check ran"},
       {"check_end", "backend", "the cell's machine"},
       {"check_end", "seconds", "the last run's seconds"},
       {"check_end", "outcome", "green or red"},
       {"push", "branch", "a head's previous head on its branch"},
       {"push", "change", "the head pushed"}},
      "nothing: it has no constants",
      {"it says 0.99 or 0.01 for green: one flake on the previous head is a confident miss",
       "it does not model censoring: a run killed at its limit counts as its seconds"}};
  return c;
}

// The seconds a run's end gives: its duration, or the time it was stopped
// at, taken as its duration.
std::optional<double> seconds_of(const core::Fact& f) {
  const DurationSeen d = check_duration_seen(f);
  if (const auto* e = std::get_if<DurationExact>(&d)) return e->secs;
  return stopped_run_secs(d);
}

// The pointer leads into the map itself, so it holds only until that entry is erased or the state
// is replaced.
const PersLast* find(const std::map<std::string, PersLast>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// The levels of a run, narrow to wide.
std::array<const PersLast*, 3> levels(const Pers& p, std::string_view repo, std::string_view check,
                                      std::string_view backend) {
  // Map i must belong to level i of for_each_level_key; learn_end lists the same maps in the same
  // order.
  const std::array<const std::map<std::string, PersLast>*, 3> maps{&p.cells, &p.checks, &p.repos};
  std::array<const PersLast*, 3> out;
  for_each_level_key(repo, check, backend, [&](size_t i, const std::string& key) {
    out[i] = find(*maps[i], key);
    return false;
  });
  return out;
}

// Adds a key to a map kept to its newest `kMemory` keys by the ring of
// their first additions.
template <class V>
void remember(std::map<std::string, V>& m, std::deque<std::string>& ring, const std::string& key, V v,
              bool replace) {
  // Passes v as a copy, so it is still whole for the replace branch when the key was already
  // there.
  auto [it, added] = m.try_emplace(key, v);
  if (!added) {
    if (replace) it->second = std::move(v);
    return;
  }
  // Only a new key enters the ring, so each key stands there once and the ring matches the map.
  // Replacing a value does not make its key any younger.
  ring.push_back(key);
  if (ring.size() > kMemory) {
    // Erase comes before pop_front because the key is read from the ring's front.
    m.erase(ring.front());
    ring.pop_front();
  }
}

double chance(bool green) { return green ? kGreen : kRed; }

}  // namespace detail_pers

std::vector<DecisionType> PersModel::answers() const { return {DecisionType::duration, DecisionType::green}; }

const ModelCard& PersModel::card() const { return detail_pers::card(); }

void PersModel::learn(const core::Fact& f) {
  if (f.kind == "push") learn_push(f);
  else if (f.kind == "check_end") learn_end(f);
}

void PersModel::learn_push(const core::Fact& f) {
  const std::string_view branch = fact_text(f, "branch");
  if (f.repo.empty() || branch.empty() || f.change.empty()) return;
  // A branch not seen before gets an empty string here, which the test below takes as no previous
  // head.
  std::string& head = state_.heads[fmt::format("{}|{}", f.repo, branch)];
  // Stores the new head and hands back the old one in one step. After pushes of A and then B,
  // before is A and prev maps B to A.
  const std::string before = std::exchange(head, f.change);
  // Without the second test, a repeated push of one head would make it its own predecessor.
  if (before.empty() || before == f.change) return;
  // The first predecessor a head was seen with stays.
  detail_pers::remember(state_.prev, state_.seen, fmt::format("{}|{}", f.repo, f.change), before, false);
}

void PersModel::learn_end(const core::Fact& f) {
  const std::string_view check = fact_text(f, "check");
  const std::string_view kind = fact_text(f, "kind");
  if (f.repo.empty() || check.empty() || kind == "agent" || kind == "hit") return;
  const std::optional<double> secs = detail_pers::seconds_of(f);
  const std::optional<OutcomeClass> c = check_outcome_class(f);
  const bool judged = c == OutcomeClass::red || c == OutcomeClass::green;
  // Leaves before the loop below, whose operator[] would otherwise create records with nothing in
  // them.
  if (!secs && !judged) return;
  const bool green = c == OutcomeClass::green;
  const std::array<std::map<std::string, PersLast>*, 3> maps{&state_.cells, &state_.checks, &state_.repos};
  for_each_level_key(f.repo, check, fact_text(f, "backend"), [&](size_t i, const std::string& key) {
    PersLast& last = (*maps[i])[key];
    // The two fields are set apart, so a run without a verdict updates the seconds and keeps the
    // older colour. One record can thus join two different runs.
    if (secs) last.secs = *secs;
    if (judged) last.green = green;
    return false;
  });
  // A rerun on the same head replaces its outcome: red and then green leaves green.
  if (judged && !f.change.empty())
    detail_pers::remember(state_.outcomes, state_.order, fmt::format("{}|{}|{}", f.repo, check, f.change), green,
                          true);
}

Result<std::optional<Answer>> PersModel::guess(DecisionType type, const DecisionQuestion& q, ModelSeed) const {
  const auto* r = std::get_if<RunQuestion>(&q);
  // A question that is not about a run has no repo, check or backend to look up, so the model
  // abstains.
  if (!r) return std::nullopt;
  const auto levels = detail_pers::levels(state_, r->repo, r->check, r->backend);
  if (type == DecisionType::duration) {
    // Goes from narrow to wide and skips a level that has only a colour, so a cell without seconds
    // falls back to its check, then to its repo.
    for (const PersLast* l : levels)
      if (l && l->secs) {
        // The answer is in log seconds, so 60 seconds becomes about 4.09. The floor of 0.001 keeps
        // the log finite for a run of zero seconds.
        const double v = std::log(std::max(*l->secs, 0.001));
        // All five quantiles are the same value, as a single last run gives no spread.
        return Answer{SpreadAnswer{Quantiles{v, v, v, v, v}}, "persistence: the last run's seconds"};
      }
    return std::nullopt;
  }
  if (type != DecisionType::green) return std::nullopt;
  const std::string how = "persistence: the previous outcome";
  // The outcome on the previous head goes before any level, because the levels hold the latest run
  // from whichever branch it came.
  if (!r->head.empty()) {
    auto prev = state_.prev.find(fmt::format("{}|{}", r->repo, r->head));
    if (prev != state_.prev.end()) {
      auto o = state_.outcomes.find(fmt::format("{}|{}|{}", r->repo, r->check, prev->second));
      if (o != state_.outcomes.end()) return Answer{ChanceAnswer{detail_pers::chance(o->second)}, how};
    }
  }
  // Reached when the question has no head, its predecessor is unknown, or that predecessor has no
  // remembered outcome for this check.
  for (const PersLast* l : levels)
    if (l && l->green) return Answer{ChanceAnswer{detail_pers::chance(*l->green)}, how};
  return std::nullopt;
}

nlohmann::json PersModel::status() const {
  nlohmann::json s = nlohmann::json::object();
  s["cells"] = static_cast<uint64_t>(state_.cells.size());
  s["kind"] = "persistence (the last run)";
  return s;
}

std::optional<Estimate> PersModel::estimate(std::string_view repo, std::string_view check, ModelSeed) const {
  // The caller names no backend, so only the check level is read. This key must have the form that
  // for_each_level_key builds for that level.
  const PersLast* l = detail_pers::find(state_.checks, fmt::format("{}|{}", repo, check));
  if (!l || !l->secs) return std::nullopt;
  Estimate e;
  e.model = std::string(kName);
  e.why = fmt::format("{} {}: its last run, {}", repo, check, duration_text(*l->secs));
  e.duration_secs = *l->secs;
  // With seconds but no verdict seen yet, the chance is an even 0.5.
  e.p_green = l->green ? detail_pers::chance(*l->green) : 0.5;
  return e;
}

Result<nlohmann::json> PersModel::save_state() const { return pers_state_to_json(state_); }

Status PersModel::load_state(nlohmann::json value) {
  // Reads into a local first, so a failed read returns with state_ untouched.
  HX_ASSIGN(Pers p, pers_state_from_json(std::move(value)));
  state_ = std::move(p);
  return ok();
}

}  // namespace halvorix::brain
