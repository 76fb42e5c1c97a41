// The decision host: every model that answers `place` gives its guess, the
// champion (or the baseline: pinned, before the first swap, or when the
// champion breaks a law) decides, the laws of offers trim the order, and a
// seeded slice of ordinary decisions is explored so that every policy can be
// measured off-policy.

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "brain/answer_check.hpp"
#include "brain/board.hpp"
#include "brain/describe.hpp"
#include "brain/laws.hpp"
#include "base/json_write.hpp"
#include "brain/seed.hpp"
#include "daemon/brain/tenant_brain.hpp"

namespace halvorix::daemon {

namespace detail_decision_host {

using json = nlohmann::json;

// Mixed into the hash of the decision id so that the slice's draw gets a seed of its own, apart
// from those of `guess_seed`. Another value would change which decision ids are explored.
constexpr uint64_t kSliceConstant = 0xb4fe870860494a5dULL;

// JSON has no way to write NaN or infinity, so such numbers are recorded as null.
json num(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json rows_json(std::span<const brain::Guess> rows) {
  json out = json::array();
  for (const brain::Guess& g : rows) {
    json r = json::object();
    r["secs"] = num(g.secs);
    r["cost"] = num(g.cost);
    r["p_judges"] = num(g.p_judges);
    out.push_back(std::move(r));
  }
  return out;
}

json mark_json(const std::optional<brain::Mark>& m) {
  if (!m) return json(nullptr);
  json o = json::object();
  o["at"] = m->at;
  o["id"] = m->id;
  return o;
}

// Measured on the steady clock, which never runs backwards, so the difference cannot be negative
// before the cast to unsigned.
uint64_t elapsed_micros(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// The outcome of one call to a model. `answer` is filled only for `guess` and `error` only for
// `error`; `none` is the default and stays when the model returns without an answer. `micros` is
// set in every case.
struct Ran {
  enum class Kind { none, panicked, error, guess } kind = Kind::none;
  brain::Answer answer;
  std::string error;
  uint64_t micros = 0;
};

// Asks one model for a `place` guess and turns each way it can end into a `Ran`, so one failing
// model cannot stop the decision for the others.
Ran run_guess(const brain::BrainModel& m, const brain::DecisionQuestion& q, uint64_t seed) {
  Ran r;
  const auto start = std::chrono::steady_clock::now();
  try {
    // The model gets the seed xored with `kGolden`, not the seed itself. Repeating a recorded
    // guess from its `seed` member has to apply the same step.
    Result<std::optional<brain::Answer>> g = m.guess(brain::DecisionType::place, q, seed ^ brain::kGolden);
    if (!g) {
      r.kind = Ran::Kind::error;
      r.error = g.error().to_string();
    } else if (*g) {
      r.kind = Ran::Kind::guess;
      r.answer = std::move(**g);
    }
  } catch (...) {
    // Whatever was thrown is dropped; only the kind tells the caller, which lists the model under
    // `panicked`.
    r.kind = Ran::Kind::panicked;
  }
  r.micros = elapsed_micros(start);
  return r;
}

const brain::OffersAnswer* offers_of(const brain::Answer& a) { return std::get_if<brain::OffersAnswer>(&a.kind); }

// How often a model puts each offer first when its draw is repeated.
std::vector<double> propensities(const brain::BrainModel& m, const brain::Answer& answer,
                                 std::span<const size_t> order, const brain::DecisionQuestion& asked,
                                 std::string_view id, uint64_t& micros) {
  // `std::get` throws when the question holds another alternative, so this may be called only with
  // a `PlaceQuestion`.
  const brain::PlaceQuestion& q = std::get<brain::PlaceQuestion>(asked);
  const size_t n = q.offers.size();
  std::vector<double> p(n, 0.0);
  const brain::OffersAnswer* a = offers_of(answer);
  // Without a draw the model's choice does not vary, and a job that is never explored is decided
  // from the plain guesses. In both cases the first offer of the order gets probability 1 and no
  // redraw is run; an empty order leaves all zeros.
  if (!a || !a->drawn || never_explored(q.job)) {
    if (!order.empty()) p[order.front()] = 1.0;
    return p;
  }
  const auto start = std::chrono::steady_clock::now();
  size_t valid = 0;
  // Each redraw has its own id made of the decision id, a zero byte, "redraw", a zero byte and the
  // counter. The draws thus differ from the first guess and from each other, yet come out the same
  // whenever the decision is repeated.
  std::string key(id);
  key.push_back('\0');
  key += "redraw";
  key.push_back('\0');
  const size_t stem = key.size();
  for (size_t i = 0; i < kRedraws; ++i) {
    // Cuts the last counter off and keeps the stem, so the string is not built anew on every turn.
    key.resize(stem);
    key += std::to_string(i);
    Ran r = run_guess(m, asked, guess_seed(key, m.name(), m.semver()));
    // Failed, empty, undrawn or refused redraws are skipped and not counted in `valid`, so the
    // shares are taken over usable draws only.
    if (r.kind != Ran::Kind::guess) continue;
    const brain::OffersAnswer* d = offers_of(r.answer);
    if (!d || !d->drawn || brain::check_place_guesses(q.offers, *d->drawn)) continue;
    if (const std::optional<size_t> first = brain::place_pick(q.job, q.offers, *d->drawn)) p[*first] += 1;
    // Counted even when `place_pick` chose nothing, so the shares can add up to less than 1. With
    // 20 valid redraws of which 18 picked an offer they sum to 0.9, and `brain_decide` then does
    // not use them.
    ++valid;
  }
  // With no valid redraw the division is skipped and the vector stays all zeros.
  if (valid > 0)
    for (double& x : p) x /= static_cast<double>(valid);
  // Adds the redraws' time to the caller's count, so the model's recorded time covers its first
  // guess and its redraws.
  micros += elapsed_micros(start);
  return p;
}

// An offer as its value in a fact writes it: members in name order, the
// floats null when not finite, `price_unknown` only when set.
void write_offer_text(std::string& b, const brain::Offer& o) {
  using base::json_write_f64;
  using base::json_write_str;
  using base::json_write_u64;
  b += "{\"backend\":";
  json_write_str(b, o.backend);
  b += ",\"cost\":";
  json_write_u64(b, o.cost);
  // From the second member on, the comma is part of the member's own text. That lets
  // `price_unknown` drop out further down without leaving a stray comma.
  b += o.ephemeral ? ",\"ephemeral\":true" : ",\"ephemeral\":false";
  b += ",\"interruptions_per_hour\":";
  json_write_f64(b, o.interruptions_per_hour);
  b += o.market == brain::Market::spot ? ",\"market\":\"spot\"" : ",\"market\":\"on_demand\"";
  b += ",\"memory\":";
  json_write_u64(b, o.memory);
  b += ",\"min_billed_secs\":";
  json_write_u64(b, o.min_billed_secs);
  b += ",\"observed_hours\":";
  json_write_f64(b, o.observed_hours);
  b += ",\"price_per_min\":";
  json_write_u64(b, o.price_per_min);
  if (o.price_unknown) b += ",\"price_unknown\":true";
  b += ",\"run_secs\":";
  json_write_f64(b, o.run_secs);
  b += ",\"size\":";
  json_write_str(b, brain::size_word(o.size));
  b += ",\"start_latency\":";
  json_write_f64(b, o.start_latency);
  b += ",\"vcpus\":";
  json_write_u64(b, o.vcpus);
  b += o.warm ? ",\"warm\":true}" : ",\"warm\":false}";
}

// Amounts are in millionths of a dollar and are shown with three decimals: 1500000 gives "$1.500"
// and 1234 gives "$0.001".
std::string dollars(uint64_t micro) { return fmt::format("${:.3f}", static_cast<double>(micro) / 1'000'000); }

}  // namespace detail_decision_host

// Depends on nothing but the decision id, the model's name and its semver, so the same three give
// the same seed on every run, while a new semver of a model draws differently.
uint64_t guess_seed(std::string_view id, std::string_view name, uint64_t semver) {
  return brain::splitmix_mix((brain::fnv1a64(id) ^ semver ^ brain::fnv1a64(name)) + brain::kGolden);
}

// Used in two places that must agree: `propensities` then skips the redraws, and `brain_decide`
// acts on the plain guesses and stays out of the evaluation slice.
bool never_explored(const brain::DecisionJob& r) { return r.release || r.put_first || r.demand.urgent; }

// Runs in four steps: gather each model's guess, choose who decides, trim that order by the laws,
// then perhaps put a random allowed offer first. `pick` is the baseline's ready order. The random
// parts are seeded from `id`, so a given id makes the same draws again.
DecisionResult brain_decide(const brain::BrainState& host, const brain::DecisionJob& request,
                            std::span<const brain::Offer> offers, const BrainDecision& pick,
                            const std::optional<std::string>& pin_why, std::string_view id, uint64_t now) {
  using namespace detail_decision_host;
  using brain::DecisionType;
  DecisionResult res;
  res.models = json::object();
  // Asked once as a question of any type, so that the guesses and their
  // redraws do not copy it.
  const brain::DecisionQuestion asked{
      brain::PlaceQuestion{request, now, std::vector<brain::Offer>(offers.begin(), offers.end())}};
  const brain::PlaceQuestion& q = std::get<brain::PlaceQuestion>(asked);
  const bool caught_up = host.head.progress.caught_up;
  const std::string progress = brain::progress_text(host.head.progress);
  // Set for a release, work put first or urgent work. It keeps the drawn guesses, the redraws and
  // the slice out of the decision.
  const bool marks = never_explored(request);
  // The picks: a model's guess, or the text why it has none to act on.
  std::map<std::string, std::variant<brain::Answer, std::string>> picks;
  for (const auto& m : host.models) {
    if (!brain::answers_type(*m, DecisionType::place)) continue;
    const std::string name(m->name());
    json entry = json::object();
    // Until the tenant has caught up only the baseline may guess, and a broken model not at all.
    // The skipped model gets no entry in `picks`, so if it is the champion the decision falls to
    // the baseline as a breach with "gave no prediction".
    if (host.broken.contains(name) || (!caught_up && name != "baseline")) {
      entry["abstained"] = host.broken.contains(name) ? std::string("broken") : progress;
      res.models[name] = std::move(entry);
      continue;
    }
    const uint64_t seed = guess_seed(id, name, m->semver());
    Ran r = run_guess(*m, asked, seed);
    // Having nothing to say counts as abstaining: the entry says so, but `picks` gets nothing, and
    // neither a time nor a seed is recorded.
    if (r.kind == Ran::Kind::none) {
      entry["abstained"] = "nothing to say";
      res.models[name] = std::move(entry);
      continue;
    }
    if (r.kind == Ran::Kind::panicked) {
      res.panicked.push_back(name);
      entry["panicked"] = true;
      res.models[name] = std::move(entry);
      // A text in `picks` marks a model that has no usable guess. Should this model be the
      // champion, the text becomes the reason of the breach.
      picks[name] = std::string("it panicked");
      continue;
    }
    // Recorded for errors and refused answers too, since the call took its time either way.
    res.micros[name] = r.micros;
    // A model's own error is taken as the breach as it is; `check_answer` looks only at answers
    // that arrived.
    std::optional<std::string> breach =
        r.kind == Ran::Kind::error ? std::optional<std::string>(r.error) : brain::check_answer(DecisionType::place, q, r.answer);
    entry["semver"] = m->semver();
    entry["seed"] = seed;
    entry["why"] = r.answer.how;
    // The mark of the tenant's learned state at the time of the guess, which places the entry in
    // the history the models had seen.
    entry["learned"] = mark_json(host.head.learned);
    if (breach) {
      entry["breach"] = *breach;
      res.models[name] = std::move(entry);
      picks[name] = *breach;
      continue;
    }
    // Dereferenced without a test, so an answer may get here only if it holds an `OffersAnswer`.
    const brain::OffersAnswer& a = *offers_of(r.answer);
    // The baseline's order is taken from the caller's `pick` and not recomputed from its guesses,
    // so the recorded order is the one that is carried out when the baseline decides.
    const std::vector<size_t> order =
        name == "baseline" ? pick.order : brain::place_order(request, offers, a.guesses);
    entry["guesses"] = rows_json(a.guesses);
    entry["draw"] = a.drawn ? rows_json(*a.drawn) : json(nullptr);
    entry["pick"] = order.empty() ? json(nullptr) : json(offers[order.front()].backend);
    // A reference into the map, so that `propensities` can add the redraws' time to the entry made
    // above.
    uint64_t& micros = res.micros[name];
    json props = json::array();
    for (double p : propensities(*m, r.answer, order, asked, id, micros)) props.push_back(num(p));
    entry["propensities"] = std::move(props);
    entry["order"] = order;
    res.models[name] = std::move(entry);
    // The move has to come last: `a` points into `r.answer` and is read up to here.
    picks[name] = std::move(r.answer);
  }

  // Asked with the request's repo, so the champion can differ between repos of one tenant.
  res.champion = brain::champion_of(host.board, DecisionType::place, request.repo);
  auto champion_pick = picks.find(res.champion);
  // The cases are tried in this order: a pin beats any champion, a baseline champion needs no
  // lookup in `picks`, and a champion without a usable guess gives way to the baseline with the
  // cause kept in `breach`. Only the last branch lets a model decide.
  if (pin_why) {
    res.decided_by = "baseline", res.reason = "pinned";
  } else if (res.champion == "baseline") {
    res.decided_by = "baseline";
    // Both cases run the baseline; the reason tells a baseline that holds the seat from a seat
    // nobody has taken yet.
    res.reason = brain::seat_has_holder(host.board, DecisionType::place) ? "champion" : "before_first_swap";
  } else if (champion_pick == picks.end()) {
    res.decided_by = "baseline", res.reason = "breach";
    res.breach = fmt::format("{} gave no prediction", res.champion);
  } else if (const auto* err = std::get_if<std::string>(&champion_pick->second)) {
    res.decided_by = "baseline", res.reason = "breach";
    res.breach = fmt::format("{}: {}", res.champion, *err);
  } else {
    res.decided_by = res.champion, res.reason = "champion";
  }

  BrainDecision& d = res.decision;
  if (res.decided_by != "baseline") {
    // `std::get` holds here because the branches above sent a missing pick and a text to the
    // baseline.
    const brain::Answer& answer = std::get<brain::Answer>(champion_pick->second);
    const brain::OffersAnswer& a = *offers_of(answer);
    // The drawn guesses bring the model's own random variation into the order. Marked jobs use the
    // plain guesses instead, and their text then says "not explored".
    const std::vector<brain::Guess>& rows = a.drawn && !marks ? *a.drawn : a.guesses;
    d.order = brain::place_order(request, offers, rows);
    d.why = d.order.empty() ? fmt::format("{} decided: no offer under the budget", res.decided_by)
                            : fmt::format("{} decided: {} ({}){}", res.decided_by, offers[d.order.front()].backend,
                                          answer.how, marks ? "; not explored" : "");
  } else {
    d = pick;
  }
  // Looked for before the order is trimmed, since the spot offers may be gone afterwards. It
  // affects only the wording of the reason, not which offers stay.
  bool spot_seen = false;
  if (!d.order.empty() && request.release)
    for (size_t i : d.order)
      if (i < offers.size() && offers[i].market == brain::Market::spot) spot_seen = true;
  // The laws trim whichever order was chosen, the baseline's included. An order that loses all its
  // offers stays empty and the decision places nothing.
  const std::vector<size_t> lawful = brain::laws_of_offers(request, offers, d.order);
  if (lawful.size() < d.order.size())
    d.why += spot_seen ? "; spot left out: a release or promotion never runs there"
                       : "; left out what the laws forbid (over the budget left, or named twice)";
  d.order = lawful;
  if (pin_why) d.why += fmt::format("; baseline pinned ({})", *pin_why);
  else if (res.reason == "breach" && res.breach) d.why += fmt::format("; breach, baseline decides ({})", *res.breach);
  // Names what the other models would have done, or why they abstained. A model that panicked or
  // broke a law has neither member in its entry, so it is passed over here.
  for (const auto& [name, entry] : res.models.items()) {
    if (name == res.decided_by) continue;
    if (auto p = entry.find("pick"); p != entry.end() && p->is_string())
      d.why += fmt::format("; shadow {}: {}", name, p->get<std::string>());
    else if (auto a = entry.find("abstained"); a != entry.end() && a->is_string())
      d.why += fmt::format("; {} {}", name, a->get<std::string>());
  }

  // The evaluation slice.
  std::vector<size_t> within = brain::offers_within_budget(offers, 0, offers.size(), request.budget_left);
  // The slice draws from all offers within the budget that the laws allow, not just from those the
  // policy ranked.
  const std::vector<size_t> allowed = brain::laws_of_offers(request, offers, within);
  // The first reason that applies is kept, and any reason rules out exploring. Fewer than two
  // allowed offers would leave nothing to choose between.
  std::optional<std::string> out;
  if (marks) out = "a release, promotion, hotfix or work put first is never explored (I8)";
  else if (pin_why) out = "the operator pinned the baseline";
  else if (d.order.empty()) out = "the policy placed nothing";
  else if (allowed.size() < 2) out = "fewer than two allowed offers";
  // A share of 0 when the decision is kept out also makes the mixture below collapse to the
  // policy's own probabilities.
  const double s = out ? 0.0 : host.share;
  // Seeded from the decision id alone, not from the time or the models, so repeating an id gives
  // the same two numbers.
  brain::SplitMix gen(brain::splitmix_mix((brain::fnv1a64(id) ^ kSliceConstant) + brain::kGolden) ^ brain::kGolden);
  const double u1 = gen.uniform();
  const bool explored = !out && u1 < s;
  // The policy's pick, the order's first offer; none when it placed nothing.
  const size_t policy = d.order.empty() ? offers.size() : d.order.front();
  const bool has_policy = policy < offers.size();
  std::optional<size_t> drawn;
  // Explored only with an order: its first offer is the policy's pick.
  if (explored && !d.order.empty()) {
    const size_t was = d.order.front();
    const double u2 = gen.uniform();
    // Scales the draw to a position in `allowed` and caps it at the last one. With three allowed
    // offers at 0, 2 and 3, a draw of 0.7 gives floor(2.1) = 2, so offer 3. The policy's own pick
    // can be drawn as well.
    const size_t k = std::min(static_cast<size_t>(std::floor(u2 * static_cast<double>(allowed.size()))),
                              allowed.size() - 1);
    drawn = allowed[k];
    // The drawn offer moves to the front and the rest keep their order as fallbacks: drawing 3 in
    // the order 2, 0, 3 gives 3, 2, 0. An offer the policy had not ranked is simply added.
    std::erase(d.order, *drawn);
    d.order.insert(d.order.begin(), *drawn);
    // The old text is appended at the end, so the reason still tells what the policy had decided.
    d.why = fmt::format(
        "explored: {} (the {:.0f}% evaluation slice, drawn at random among {} allowed offers so every placement "
        "policy can be measured; it quotes {}, the policy's {} quotes {}); {}",
        offers[*drawn].backend, s * 100, allowed.size(), dollars(offers[*drawn].cost), offers[was].backend,
        dollars(offers[was].cost), d.why);
  }
  const size_t n = offers.size();
  // The chance of each offer being the policy's first choice, by position in `offers`. The
  // redraws' shares are used when a model decided; otherwise the policy's pick gets it all.
  std::vector<double> pi(n, 0.0);
  bool trusted = false;
  if (res.decided_by != "baseline" && !marks) {
    auto e = res.models.find(res.decided_by);
    if (e != res.models.end())
      if (auto p = e->find("propensities"); p != e->end() && p->is_array() && p->size() == n) {
        double sum = 0;
        std::vector<double> v(n, 0.0);
        for (size_t i = 0; i < n; ++i) v[i] = (*p)[i].is_number() ? (*p)[i].get<double>() : 0.0, sum += v[i];
        // Shares that do not add up to 1 are not a full distribution, for instance when some
        // redraws picked nothing. They are dropped in favour of probability 1 on the policy's
        // pick.
        if (std::fabs(sum - 1) <= 1e-9) pi = std::move(v), trusted = true;
      }
  }
  if (!trusted && has_policy) pi[policy] = 1.0;
  std::vector<double> final(n, 0.0);
  std::vector<bool> in_allowed(n, false);
  for (size_t i : allowed) in_allowed[i] = true;
  // The chance that each offer is acted on: the policy's chance in the part outside the slice plus
  // an equal part of the slice for each allowed offer. With a share of 0.02, four allowed offers
  // and a policy chance of 0.75, that is 0.98 * 0.75 + 0.02 / 4 = 0.74.
  for (size_t i = 0; i < n; ++i)
    final[i] = (1 - s) * pi[i] + (in_allowed[i] ? s / static_cast<double>(std::max<size_t>(allowed.size(), 1)) : 0.0);
  // Read after any exploring, so it belongs to the offer that is really acted on. An empty order
  // has no propensity at all, rather than 0.
  if (!d.order.empty()) d.propensity = final[d.order.front()];
  else d.propensity.reset();
  json ex = json::object();
  ex["explored"] = explored;
  ex["share"] = s;
  ex["out"] = out ? json(*out) : json(nullptr);
  ex["offer"] = drawn ? json(offers[*drawn].backend) : json(nullptr);
  json names = json::array();
  for (size_t i : allowed) names.push_back(offers[i].backend);
  ex["allowed"] = std::move(names);
  // Positions beside the names, since two offers can come from the same backend and the name alone
  // would not tell them apart.
  ex["allowed_at"] = allowed;
  ex["policy"] = has_policy ? json(offers[policy].backend) : json(nullptr);
  json props = json::array();
  for (double p : final) props.push_back(num(p));
  ex["propensities"] = std::move(props);
  res.explore = std::move(ex);
  return res;
}

// Builds the fact as a JSON value. `decision_fact_line` writes the same members straight to text,
// so a member added, renamed or dropped here has to change there too.
core::Fact decision_fact(const brain::DecisionJob& request, std::span<const brain::Offer> offers, std::string_view id,
                         uint64_t now, const DecisionResult& r) {
  using detail_decision_host::json;
  using detail_decision_host::num;
  core::Fact f = decision_fact_envelope(request, now);
  json data = json::object();
  data["decision"] = std::string(id);
  data["type"] = "place";
  data["at"] = now;
  data["job"] = brain::decision_job_to_value(request);
  data["check"] = request.check;
  data["project"] = request.project;
  data["release"] = request.release;
  data["champion"] = r.champion;
  data["decided_by"] = r.decided_by;
  data["reason"] = r.reason;
  data["breach"] = r.breach ? json(*r.breach) : json(nullptr);
  data["description"] =
      brain::description_to_value(brain::describe_job(request.script, request.lockfiles, request.demand.secs));
  json list = json::array();
  // Reaches the array inside the JSON value to reserve its room once, before the offers are
  // appended.
  list.get_ref<json::array_t&>().reserve(offers.size());
  for (const brain::Offer& o : offers) list.push_back(brain::offer_to_value(o));
  data["offers"] = std::move(list);
  data["models"] = r.models;
  data["order"] = r.decision.order;
  // The first offer of the final order, so the drawn one when the decision was explored. `order`
  // beside it holds positions in `offers`.
  data["acted"] = r.decision.order.empty() ? json(nullptr) : json(offers[r.decision.order.front()].backend);
  data["propensity"] = r.decision.propensity ? num(*r.decision.propensity) : json(nullptr);
  // Kept in the fact because the models' propensities are shares of at most this many redraws,
  // which bounds how fine they can be.
  data["redraws"] = kRedraws;
  data["explore"] = r.explore;
  f.data = std::move(data);
  return f;
}

// For callers without buffers of their own; both strings are made for this one call.
std::string decision_fact_line(const brain::DecisionJob& request, std::span<const brain::Offer> offers,
                               std::string_view id, uint64_t now, const DecisionResult& r, const core::Fact& envelope) {
  std::string data, line;
  decision_fact_line(request, offers, id, now, r, envelope, data, line);
  return line;
}

// Writes the data object by hand into `b`, then joins it with the envelope into `line`. The caller
// owns both strings and can pass them again for the next decision to reuse their memory; `b` is
// emptied first.
void decision_fact_line(const brain::DecisionJob& request, std::span<const brain::Offer> offers, std::string_view id,
                        uint64_t now, const DecisionResult& r, const core::Fact& envelope, std::string& b,
                        std::string& line) {
  using base::json_write_str;
  using base::json_write_u64;
  using base::json_write_value;
  b.clear();
  // Reserves about 1 KB for each offer on top of a fixed 4 KB, to spare most regrowth. It is only
  // an estimate, and a longer text still fits.
  b.reserve(4096 + offers.size() * 1024);
  // The members in name order, as the fact's value writes them.
  b += "{\"acted\":";
  if (r.decision.order.empty()) b += "null";
  else json_write_str(b, offers[r.decision.order.front()].backend);
  b += ",\"at\":";
  json_write_u64(b, now);
  b += ",\"breach\":";
  if (r.breach) json_write_str(b, *r.breach);
  else b += "null";
  b += ",\"champion\":";
  json_write_str(b, r.champion);
  b += ",\"check\":";
  json_write_str(b, request.check);
  b += ",\"decided_by\":";
  json_write_str(b, r.decided_by);
  b += ",\"decision\":";
  json_write_str(b, id);
  b += ",\"description\":";
  // The larger nested parts still go through their JSON values; the plain members and the offers
  // are written directly.
  json_write_value(
      b, brain::description_to_value(brain::describe_job(request.script, request.lockfiles, request.demand.secs)));
  b += ",\"explore\":";
  json_write_value(b, r.explore);
  b += ",\"job\":";
  json_write_value(b, brain::decision_job_to_value(request));
  b += ",\"models\":";
  json_write_value(b, r.models);
  b += ",\"offers\":[";
  // Written in the caller's order, because `order` and `allowed_at` refer to offers by position.
  for (size_t i = 0; i < offers.size(); ++i) {
    if (i > 0) b.push_back(',');
    detail_decision_host::write_offer_text(b, offers[i]);
  }
  b += "],\"order\":[";
  for (size_t i = 0; i < r.decision.order.size(); ++i) {
    if (i > 0) b.push_back(',');
    json_write_u64(b, r.decision.order[i]);
  }
  b += "],\"project\":";
  json_write_str(b, request.project);
  b += ",\"propensity\":";
  // `decision_fact` turns a propensity that is not finite into null through `num`; here that is
  // left to `json_write_f64`.
  if (r.decision.propensity) base::json_write_f64(b, *r.decision.propensity);
  else b += "null";
  b += ",\"reason\":";
  json_write_str(b, r.reason);
  b += ",\"redraws\":";
  json_write_u64(b, kRedraws);
  b += request.release ? ",\"release\":true" : ",\"release\":false";
  b += ",\"type\":\"place\"}";
  // `b` must be a complete JSON object by now, as it goes in as the data of the envelope's line.
  core::write_fact_line_with_data(envelope, b, line);
}

// Holds what the fact carries outside its data. `decision_fact` starts from it, and callers of
// `decision_fact_line` pass one in, so both forms can share the same repo and actor.
core::Fact decision_fact_envelope(const brain::DecisionJob& request, uint64_t now) {
  core::Fact f = core::new_fact("brain_decision", now);
  f.repo = request.repo;
  f.actor = "brain";
  return f;
}

}  // namespace halvorix::daemon
