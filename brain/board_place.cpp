/*
 * Settles what a placed run cost and credits it to the models that wanted it there. place_outcome
 * looks up the open decision a fact names, matches the backend to one of its offers and prices
 * money and time together. A brain_outcome fact only marks the decision scored and gives back its
 * context. A check_end fact closes the decision, then moves the off-policy sums, the backend
 * ledger and, for a slice decision, the policy ledger and one evidence unit.
 */
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "brain/board_fold.hpp"
#include "brain/check_end.hpp"
#include "brain/offer_order.hpp"

namespace halvorix::brain {

namespace detail_board_place {

// Adds x to a sum only while the sum stays finite: a state text holds no
// float it could not read back.
void add(double& sum, double x) {
  const double r = sum + x;
  if (std::isfinite(r)) sum = r;
}

double expected_cost(const Offer& o) {
  return (o.start_latency + o.run_secs) * kValueOfTimePerSec + static_cast<double>(o.cost);
}

// Expected cost when a run that does not judge counts double, as in place_outcome: p + 2(1 - p) =
// 2 - p, so a chance of 0.75 multiplies by 1.25.
double guessed_cost(const Offer& o, const Guess& g) {
  return (g.cost + kValueOfTimePerSec * (g.secs + o.start_latency)) * (2 - g.p_judges);
}

std::string model_part(std::string_view key) { return std::string(key.substr(0, key.find('@'))); }

// None unless digits alone follow the first '@', so a malformed key never equals a current
// version.
std::optional<uint64_t> version_part(std::string_view key) {
  const size_t at = key.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  uint64_t v = 0;
  const std::string_view digits = key.substr(at + 1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

// The guesses of the duration champion for the decision's repo, else the
// baseline's.
const std::vector<Guess>* cost_guesses(const Board& b, const Open& open) {
  // The champion's name is tried over all keys before the baseline's. The pointer leads into
  // open.guesses, so it must not outlive the caller's Open.
  const std::string champion = champion_of(b, DecisionType::duration, open.repo);
  for (const std::string& name : {champion, std::string("baseline")})
    for (const auto& [key, guesses] : open.guesses)
      if (model_part(key) == name) return &guesses;
  return nullptr;
}

void ope_add(Ope& o, bool slice, bool matched, double w, double c, double dr) {
  o.n += 1;
  if (slice) o.slice += 1;
  if (matched) o.matched += 1;
  add(o.w, w);
  add(o.w2, w * w);
  add(o.wr, w * c);
  add(o.dr, dr);
}

}  // namespace detail_board_place

void add_backend_outcome(Ledger& l, std::string_view backend, double cost, double wait, double run, bool judged) {
  using detail_board_place::add;
  LedgerBackend& e = l.backends[std::string(backend)];
  e.n += 1;
  if (judged) e.judged += 1;
  add(e.cost, cost);
  add(e.wait, wait);
  add(e.run, run);
}

void add_policy_outcome(Ledger& l, double cost, double wait, double run, double weight,
                        std::span<const std::pair<std::string, bool>> policies) {
  using detail_board_place::add;
  std::vector<std::pair<std::string, bool>> sorted(policies.begin(), policies.end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, flag] : sorted) {
    Policy& p = l.policies[name];
    p.n += 1;
    // A policy that picked another offer still counts in n. The weight makes up for it: with 4
    // allowed offers, one match in four decisions adds 4 times its cost, and dividing by n = 4
    // gives that cost back.
    if (!flag) continue;
    add(p.cost, weight * cost);
    add(p.secs, weight * (wait + run));
  }
}

std::vector<size_t> admissible_offers(std::span<const size_t> order, std::span<const Offer> offers, bool no_spot,
                                      std::optional<uint64_t> ceiling) {
  std::vector<size_t> out;
  std::vector<bool> seen(offers.size(), false);
  for (size_t i : order) {
    if (i >= offers.size() || seen[i]) continue;
    seen[i] = true;
    if (no_spot && offers[i].market == Market::spot) continue;
    // An offer with cost 0 passes any ceiling, and one exactly at the ceiling stays.
    if (ceiling && offers[i].cost != 0 && offers[i].cost > *ceiling) continue;
    out.push_back(i);
  }
  return out;
}

PlaceResult place_outcome(Board& b, const core::Fact& f, const std::map<std::string, uint64_t>& versions) {
  using namespace detail_board_place;
  PlaceResult out;
  const bool end = f.kind == "check_end";
  if (!end && f.kind != "brain_outcome") return out;
  const std::string id(fact_text(f, "decision"));
  auto it = b.open.find(id);
  if (id.empty() || it == b.open.end()) return out;
  // A copy, because the entry is erased next while its offers, picks and guesses are still needed.
  Open open = it->second;
  if (end) {
    // Erased before the outcome is looked at, so a cancelled or superseded run also closes its
    // decision, and a repeated check_end finds nothing to count.
    b.open.erase(it);
    if (auto o = std::find(b.open_order.begin(), b.open_order.end(), id); o != b.open_order.end())
      b.open_order.erase(o);
  }
  const std::string_view outcome = fact_text(f, "outcome");
  if (outcome == "superseded" || outcome == "cancelled" || fact_text(f, "stop") == "superseded") return out;
  const std::string_view backend = fact_text(f, "backend");
  size_t y = open.offers.size();
  for (size_t i = 0; i < open.offers.size(); ++i)
    if (open.offers[i].backend == backend) {
      y = i;
      break;
    }
  if (y == open.offers.size()) return out;
  const Offer& realized = open.offers[y];
  double secs = 0;
  bool judged = true;
  if (!end) {
    secs = fact_data_number(f, "secs").value_or(0);
    if (f.data.is_object())
      if (auto j = f.data.find("judged"); j != f.data.end() && j->is_boolean()) judged = j->get<bool>();
  } else {
    secs = fact_data_number(f, "seconds").value_or(0);
    const std::optional<OutcomeClass> g = check_outcome_class(f);
    // Without an outcome class, anything but "error" counts as judged.
    judged = g ? (*g == OutcomeClass::red || *g == OutcomeClass::green) : outcome != "error";
  }
  const std::optional<double> cost_actual = fact_data_number(f, "cost_actual");
  const double wait = fact_data_number(f, "wait").value_or(realized.start_latency);
  double money = 0;
  // The reported cost wins, then the price per started minute, then the offer's flat cost. With a
  // 60 second minimum, 61 seconds bill 2 minutes.
  if (cost_actual) money = *cost_actual;
  else if (realized.price_per_min != 0)
    money = static_cast<double>(realized.price_per_min) *
            std::ceil(std::fmax(secs, static_cast<double>(realized.min_billed_secs)) / 60);
  else money = static_cast<double>(realized.cost);
  double c = money + (secs + wait) * kValueOfTimePerSec;
  if (!judged) c *= 2;

  PlaceContext ctx;
  ctx.offers = open.offers;
  ctx.guesses = open.guesses;
  ctx.outcome = PlaceOutcome{y, secs, judged, cost_actual};
  ctx.scored = open.scored;
  if (!end) {
    // The entry is still open here, as only a check_end erases it; ctx.scored keeps the value from
    // before this fact.
    b.open[id].scored = true;
    out.context = std::move(ctx);
    return out;
  }
  Seat& seat = seat_mut(b, DecisionType::place);
  // The propensity belongs to the offer acted on, so a run that landed on another one says nothing
  // about the policies.
  const bool acted_here = open.acted && open.acted->n == y;
  if (open.propensity && *open.propensity > 0 && acted_here) {
    const double p = *open.propensity;
    // The logged policy is its own yardstick: weight 1 and the plain cost.
    ope_add(seat.logged, open.slice, false, 1, c, c);
    const std::vector<Guess>* guessed = cost_guesses(b, open);
    for (const auto& [key, pick] : open.picks) {
      const bool matched = pick.n == y;
      const double w = matched ? 1 / p : 0;
      double dr = w * c;
      // Doubly robust: the guess for the pick, corrected by the weighted miss on a match. With p =
      // 0.25, c = 100 and gy = 80, a matching pick gives 80 + 4 * 20 = 160, and another pick
      // guessed at 90 gives 90. The guess list may be shorter than the offers, hence the bounds.
      if (guessed && pick.n < guessed->size() && y < guessed->size() && pick.n < open.offers.size()) {
        const double gp = guessed_cost(open.offers[pick.n], (*guessed)[pick.n]);
        const double gy = guessed_cost(open.offers[y], (*guessed)[y]);
        dr = gp + w * (c - gy);
      }
      ope_add(seat.ope[key], open.slice, matched, w, c, dr);
    }
  }
  add_backend_outcome(seat.ledger, backend, money, wait, secs, judged);
  if (open.slice && acted_here && open.allowed.size() >= 2) {
    const double m = static_cast<double>(open.allowed.size());
    std::vector<double> costs;
    for (Usize a : open.allowed)
      if (a.n < open.offers.size()) costs.push_back(expected_cost(open.offers[a.n]));
    std::sort(costs.begin(), costs.end(), [](double l, double r) { return total_compare(l, r) < 0; });
    // The median expected cost (the upper one of an even count), at least 1 so that a + cc cannot
    // be zero.
    const double a = costs.empty() ? 1 : std::fmax(costs[costs.size() / 2], 1);
    const double cc = std::fmax(c, 0);
    std::map<std::string, double> losses;
    std::vector<std::pair<std::string, bool>> picked;
    std::map<std::string, uint64_t> unit_versions;
    for (const auto& [key, pick] : open.picks) {
      const std::string name = model_part(key);
      auto current = versions.find(name);
      // A guess by a version that is no longer current must not count for the one that is.
      if (current == versions.end() || version_part(key) != current->second) continue;
      if (std::find(open.allowed.begin(), open.allowed.end(), pick) == open.allowed.end()) continue;
      // Stays below m, the scale given to observe_unit. With m = 2 and a = 100, a cost of 100
      // loses 1 and a cost of 300 loses 1.5.
      losses[name] = pick.n == y ? m * cc / (a + cc) : 0;
      picked.emplace_back(name, pick.n == y);
      unit_versions[name] = current->second;
    }
    // One model alone has nobody to be compared with, so neither the policy ledger nor the
    // evidence moves.
    if (losses.size() >= 2) {
      add_policy_outcome(seat.ledger, money, wait, secs, m, picked);
      Gathered unit;
      unit.question = DecisionType::place;
      unit.repo = open.repo;
      unit.runs.push_back(std::move(losses));
      unit.versions = std::move(unit_versions);
      unit.last = f.at;
      unit.trigger = f.id;
      out.swaps = observe_unit(b, f.id, unit, m);
    }
  }
  out.context = std::move(ctx);
  return out;
}

}  // namespace halvorix::brain
