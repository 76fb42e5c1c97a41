/*
 * Learns what a minute of waiting is worth from how people and agents act while they wait, and
 * replays placements at that value against the fixed one. minute_learn takes facts in time order:
 * pushes open waits, verdicts and re-pushes turn them into counts in m.tally, and placement
 * decisions park priced arms in m.placed until an outcome moves them into m.replay.
 * minute_hourly_value blends the tallies from coarse to fine; guesses, status rows and new
 * placements all draw on it. Tally keys are plain text built in two places, which must agree.
 */
#include "brain/minute.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "brain/check_end.hpp"
#include "brain/offer_order.hpp"
#include "brain/score.hpp"

namespace halvorix::brain {

namespace detail_minute {

const ModelCard& card() {
  static const ModelCard c{
      "whether a repo's time is worth more than a rated trade-off's even price (its learned value of a minute of "
      "waiting)",
      "a recommendation with its evidence; the place optimiser keeps the fixed value of time, so this never sets "
      "the yardstick",
      {{"brain_decision", "offers", "the trade-offs offered"},
       {"put_first", "project", "a revealed preference"},
       {"push", "branch", "who waits on what"},
       {"verdict", "result", "when a wait ended"},
       {"landed", "repo", "when a wait ended"},
       {"check_end", "seconds", "time spent"},
       {"agent_claimed", "agent", "an agent waiting"}},
      "its minutes-to-act constant set by hand",
      {"its dollar level comes from a hand-set constant, not from the tenant",
       "its replay prices both policies at its own hindsight value: circular"}};
  return c;
}

// The yardstick rate: one act per 30 waited minutes.
constexpr double kYardstickRate = 1.0 / 30;

// Whether `at` plus the horizon is at most now.
bool past_horizon(uint64_t at, uint64_t now) { return at <= now && now - at >= kMinuteHorizon; }

// The guard comes first because the times are unsigned: a fact dated before the wait began would
// otherwise wrap to a huge number. 90 seconds give 1.5 minutes.
double waited_minutes(uint64_t since, uint64_t now) {
  return since > now ? 0.0 : static_cast<double>(now - since) / 60;
}

// The four tally keys of an event, coarsest first.
std::array<std::string, 4> tally_keys(std::string_view repo, Who who, uint8_t band) {
  // minute_hourly_value builds these same texts to read the tallies back, so a change of format
  // here must be made there too, and it orphans counts already stored.
  return {std::string("t"), fmt::format("r:{}", repo), fmt::format("r:{}|{}", repo, who_word(who)),
          fmt::format("r:{}|{}|{}", repo, who_word(who), band)};
}

// Runs f once on each of the four tallies, creating a zero tally where a key is new. Whatever f
// captures must therefore be fit for repeated use, such as minutes worked out beforehand.
template <class F>
void add_to_tallies(Minute& m, std::string_view repo, Who who, uint8_t band, F&& f) {
  for (const std::string& k : tally_keys(repo, who, band)) f(m.tally[k]);
}

// The open-wait key of a push.
std::string push_key(const core::Fact& f) {
  // With a branch, a later push to it gets the same key and replaces the open wait. Without one
  // the change itself is the key, so two different changes never count as a re-push.
  const std::string_view branch = fact_text(f, "branch");
  if (!branch.empty()) return fmt::format("{}|{}", f.repo, branch);
  return fmt::format("{}|#{}", f.repo, f.change);
}

// A data field that is a non-negative integer.
std::optional<double> data_count(const core::Fact& f, std::string_view key) {
  const std::optional<uint64_t> n = base::json_whole(base::json_member(f.data, key));
  if (!n) return std::nullopt;
  return static_cast<double>(*n);
}

// Popping from the front stops at the first entry still within the horizon, so it relies on
// verdicts having been queued in time order. A red verdict still queued when its horizon ends
// counts as abandoned.
void housekeeping(Minute& m, uint64_t now) {
  while (!m.ended.empty() && past_horizon(m.ended.front().at, now)) {
    // Taken out before pop_front destroys the element, since its repo, kind and band are still
    // needed for the tallies.
    const MinuteEnded e = std::move(m.ended.front());
    m.ended.pop_front();
    add_to_tallies(m, e.repo, e.who, e.band, [](MinuteTally& t) { ++t.abandoned; });
  }
  // A wait that never got its verdict is dropped without adding a wait or any minutes to the
  // tallies.
  std::erase_if(m.open, [&](const auto& kv) { return past_horizon(kv.second.since, now); });
  std::erase_if(m.agents, [&](const auto& kv) { return past_horizon(kv.second, now); });
}

void on_push(Minute& m, const core::Fact& f, uint64_t now) {
  if (f.repo.empty() || f.change.empty()) return;
  // A repeated push of a head already waiting changes nothing, so the wait keeps its first start
  // time.
  for (const auto& [k, w] : m.open)
    if (w.repo == f.repo && w.head == f.change) return;
  const std::string key = push_key(f);
  // A new push answers the earlier red verdict on this key, which must then not be counted as
  // abandoned. It is not counted as a re-push either; that needs a wait still open.
  std::erase_if(m.ended, [&](const MinuteEnded& e) { return e.key == key; });
  Who who = Who::human;
  if (auto a = m.agents.find(key); a != m.agents.end()) {
    // Each push renews the claim, so the horizon for forgetting the agent runs from its latest
    // push.
    a->second = now;
    who = Who::agent;
  } else if (f.data.is_object()) {
    auto it = f.data.find("agent");
    if (it != f.data.end() && it->is_boolean() && it->get<bool>()) who = Who::agent;
  }
  // Pushing again before the verdict ends the old wait: one wait, its minutes and one re-push, all
  // booked under the old wait's kind and band rather than the new push's.
  if (auto o = m.open.find(key); o != m.open.end()) {
    const MinuteWait old = std::move(o->second);
    m.open.erase(o);
    const double mins = waited_minutes(old.since, now);
    add_to_tallies(m, old.repo, old.who, old.band, [&](MinuteTally& t) {
      ++t.waits;
      ++t.repushed;
      t.minutes += mins;
    });
  }
  // The band is fixed here, at the push, and stays with the wait however long it lasts.
  m.open[key] = MinuteWait{f.repo, f.change, now, who, minute_band(now)};
}

void on_verdict(Minute& m, const core::Fact& f, uint64_t now) {
  // Searched by repo and head, not by key, because the key may name a branch. A head already
  // replaced by a newer push is not found, and its verdict is ignored.
  auto it = std::find_if(m.open.begin(), m.open.end(),
                         [&](const auto& kv) { return kv.second.repo == f.repo && kv.second.head == f.change; });
  if (it == m.open.end()) return;
  // Key and wait are taken out before the erase, which invalidates the iterator.
  const std::string key = it->first;
  const MinuteWait w = std::move(it->second);
  m.open.erase(it);
  const double mins = waited_minutes(w.since, now);
  add_to_tallies(m, w.repo, w.who, w.band, [&](MinuteTally& t) {
    ++t.waits;
    t.minutes += mins;
  });
  // Only a red result waits for a reaction: a push on the same key or the landing of this head
  // removes the entry, otherwise housekeeping counts it as abandoned.
  if (fact_text(f, "result") == "red") m.ended.push_back(MinuteEnded{key, w.repo, w.head, now, w.who, w.band});
}

// The fact does not say which wait prompted the act, so it is credited to the longest open wait in
// the repo, preferring one of the actor's own kind. That wait stays open.
void on_put_first(Minute& m, const core::Fact& f, uint64_t now) {
  // An actor counts as an agent once it has been seen in an agent_claimed fact.
  const Who kind = m.agent_actors.contains(f.actor) ? Who::agent : Who::human;
  const MinuteWait* same = nullptr;
  const MinuteWait* any = nullptr;
  for (const auto& [k, w] : m.open) {
    if (w.repo != f.repo) continue;
    if (!any || w.since < any->since) any = &w;
    if (w.who == kind && (!same || w.since < same->since)) same = &w;
  }
  const MinuteWait* pick = same ? same : any;
  // The chosen wait's kind wins over the actor's: a human acting where only agents wait adds to
  // the agent tally. With no open wait, the actor's kind and the current band are used.
  const Who who = pick ? pick->who : kind;
  const uint8_t band = pick ? pick->band : minute_band(now);
  add_to_tallies(m, f.repo, who, band, [](MinuteTally& t) { ++t.prioritized; });
}

void on_agent_claimed(Minute& m, const core::Fact& f, uint64_t now) {
  const std::string key = fmt::format("{}|{}", f.repo, fact_text(f, "branch"));
  // A wait opened before the claim changes hands, so its whole length is later booked to the
  // agent. Its band stays.
  if (auto o = m.open.find(key); o != m.open.end()) o->second.who = Who::agent;
  m.agents[key] = now;
  m.agent_actors.insert(f.actor);
}

// Moves a parked placement into the replay sums once its outcome is known. An unknown decision is
// ignored.
void settle(Minute& m, std::string_view decision, std::string_view backend, std::optional<double> secs,
            std::optional<double> cost) {
  if (decision.empty() || m.placed.empty()) return;
  auto it = std::find_if(m.placed.begin(), m.placed.end(),
                         [&](const MinutePlaced& p) { return p.decision == decision; });
  if (it == m.placed.end()) return;
  MinutePlaced p = std::move(*it);
  // Erased before anything else can return, so a placement settles at most once: of two outcome
  // facts for one decision, the first counts.
  m.placed.erase(it);
  // A stored placement whose picks fall outside its arms cannot be priced:
  // it is dropped unsettled.
  if (p.fixed >= p.arms.size() || p.learned >= p.arms.size()) return;
  auto arm = std::find_if(p.arms.begin(), p.arms.end(), [&](const MinuteArm& a) { return a.backend == backend; });
  // Observed numbers replace the estimates only for the arm that ran. The other arms keep their
  // estimates, and a backend not among the arms leaves all estimates in place.
  if (arm != p.arms.end()) {
    if (secs) arm->secs = *secs;
    // A reported cost of zero is not taken as a price; the estimate stays.
    if (cost && *cost != 0) arm->cost = *cost;
  }
  MinuteReplay& r = m.replay[fmt::format("{}|{}", p.repo, who_word(p.who))];
  ++r.decisions;
  if (p.fixed == p.learned) ++r.agreed;
  const MinuteArm& fa = p.arms[p.fixed];
  const MinuteArm& la = p.arms[p.learned];
  // Money and seconds are summed apart so that minute_replay_totals can price the seconds later,
  // at the value learned by then.
  r.fixed.micro += fa.cost;
  r.fixed.secs += fa.start + fa.secs;
  r.learned.micro += la.cost;
  r.learned.secs += la.start + la.secs;
}

// The Bayesian model's logged number for a backend under models.bayes.{field}.
std::optional<double> block_number(const nlohmann::json& block, const char* field, const std::string& backend) {
  if (!block.is_object()) return std::nullopt;
  auto f = block.find(field);
  if (f == block.end() || !f->is_object()) return std::nullopt;
  auto v = f->find(backend);
  if (v == f->end() || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

// The logged estimate goes before the offer's own run time, with a floor of one second.
double arm_secs(const Offer& o, const nlohmann::json& block) {
  return std::max(block_number(block, "secs", o.backend).value_or(o.run_secs), 1.0);
}

double arm_money(const Offer& o, double s) {
  if (o.price_per_min == 0) return static_cast<double>(o.cost);
  // Started minutes are billed in full: 61 seconds with a minimum of 60 at 8000 a minute cost 2 *
  // 8000 = 16000 micro-dollars.
  return std::ceil(std::max(s, static_cast<double>(o.min_billed_secs)) / 60) * static_cast<double>(o.price_per_min);
}

double arm_cost(const Offer& o, const nlohmann::json& block, double per_hour) {
  const double s = arm_secs(o, block);
  double ok = block_number(block, "ok", o.backend).value_or(1.0);
  // std::max returns its first argument when that is NaN, so the floor below would not catch it.
  if (std::isnan(ok)) ok = kJudgeChanceFloor;
  // Money plus waiting, divided by the chance of success, in micro-dollars. At 10 dollars an hour,
  // 16000 of money and 90 seconds give 16000 + 250000 = 266000, and a chance of 0.5 doubles that
  // to 532000.
  return (arm_money(o, s) + per_hour * 1'000'000 / 3'600 * (s + o.start_latency)) / std::max(ok, kJudgeChanceFloor);
}

// Needs at least one offer, which record_placement checks. Among equal costs the earliest offer
// stays.
size_t cheapest(const std::vector<Offer>& offers, const nlohmann::json& block, double per_hour) {
  size_t best = 0;
  double best_cost = arm_cost(offers[0], block, per_hour);
  for (size_t i = 1; i < offers.size(); ++i) {
    const double c = arm_cost(offers[i], block, per_hour);
    if (total_compare(c, best_cost) < 0) best = i, best_cost = c;
  }
  return best;
}

void record_placement(Minute& m, const core::Fact& f) {
  if (!f.data.is_object()) return;
  // A decision without a type is still read as a placement; only a type text other than "place" is
  // turned away.
  if (auto t = f.data.find("type"); t != f.data.end() && t->is_string() && t->get_ref<const std::string&>() != "place")
    return;
  std::vector<Offer> offers;
  if (auto o = f.data.find("offers"); o != f.data.end())
    if (auto r = read_offers(*o)) offers = std::move(*r);
  const std::string_view decision = fact_text(f, "decision");
  if (offers.empty() || decision.empty()) return;
  // With an empty block, arm_secs and arm_cost fall back to the offer's run time and a chance of
  // 1.
  nlohmann::json block = nlohmann::json::object();
  if (auto ms = f.data.find("models"); ms != f.data.end() && ms->is_object())
    if (auto b = ms->find("bayes"); b != ms->end()) block = *b;
  // The change named in the job takes precedence over the fact's own, because it is matched
  // against the heads of the open waits.
  std::string change = f.change;
  if (auto job = f.data.find("job"); job != f.data.end() && job->is_object())
    if (auto c = job->find("change"); c != job->end() && c->is_string()) change = c->get<std::string>();
  auto w = std::find_if(m.open.begin(), m.open.end(),
                        [&](const auto& kv) { return kv.second.repo == f.repo && kv.second.head == change; });
  Who who = Who::human;
  MinuteValue est;
  if (w != m.open.end()) {
    who = w->second.who;
    // The band comes from the start of the wait, the same one its minutes will be booked under.
    est = minute_hourly_value(m, f.repo, who, true, w->second.since);
  } else {
    est = minute_hourly_value(m, f.repo, std::nullopt, false, 0);
  }
  // On thin evidence the learned policy uses the fixed value, so both policies then pick the same
  // arm.
  const double learned_value = est.abstained ? kMinuteFixedPerHour : est.per_hour;
  MinutePlaced p;
  p.decision = std::string(decision);
  p.repo = f.repo;
  p.who = who;
  for (const Offer& o : offers) {
    const double s = arm_secs(o, block);
    p.arms.push_back(MinuteArm{o.backend, o.start_latency, s, arm_money(o, s)});
  }
  // Both picks see the same offers and estimates and differ only in the value of time. They are
  // fixed now, so later learning cannot alter them.
  p.fixed = cheapest(offers, block, kMinuteFixedPerHour);
  p.learned = cheapest(offers, block, learned_value);
  // Beyond the cap the oldest placements are dropped and never reach the replay.
  m.placed.push_back(std::move(p));
  while (m.placed.size() > kMinutePlacedCap) m.placed.pop_front();
}

// The saving is positive when the learned picks came out cheaper, negative when dearer.
nlohmann::json replay_json(const ReplayTotals& r) {
  return {{"decisions", r.decisions},
          {"agreed", r.agreed},
          {"yardstick_per_hour", r.yardstick_per_hour},
          {"fixed_total", r.fixed_total},
          {"learned_total", r.learned_total},
          {"saving", r.fixed_total - r.learned_total}};
}

}  // namespace detail_minute

// Quarter of the UTC day, 0 to 3: second 50000 of a day lies in band 2. The number is part of the
// tally keys, so other bounds would mix old and new counts.
uint8_t minute_band(uint64_t t) { return static_cast<uint8_t>((t % 86'400) / 21'600); }

std::string_view who_word(Who w) { return base::to_word(w); }

// Estimates acts per waited minute as a Gamma-Poisson rate, where each level serves as the prior
// for the next finer one, and scales it to dollars an hour. A kind without a repo, or a band
// without a kind, has no effect.
MinuteValue minute_hourly_value(const Minute& m, std::optional<std::string_view> repo, std::optional<Who> who,
                                bool by_band, uint64_t t) {
  std::vector<std::string> keys{"t"};
  if (repo) {
    keys.push_back(fmt::format("r:{}", *repo));
    if (who) {
      keys.push_back(fmt::format("r:{}|{}", *repo, who_word(*who)));
      if (by_band) keys.push_back(fmt::format("r:{}|{}|{}", *repo, who_word(*who), minute_band(t)));
    }
  }
  // Stands for a missing tally; its address is compared at the end to tell a missing key from a
  // present one.
  const MinuteTally none;
  const MinuteTally* last = &none;
  double g = 0, h = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    auto it = m.tally.find(keys[i]);
    // Overwritten at each level, so after the loop it is the finest tally asked for, even if that
    // one is missing.
    last = it == m.tally.end() ? &none : &it->second;
    const double acts = static_cast<double>(last->repushed + last->prioritized + last->abandoned);
    if (i == 0) {
      g = acts + kMinutePriorActs;
      h = last->minutes + kMinutePriorMinutes;
    } else {
      // The coarser rate g / h enters as kMinutePriorMinutes of imagined waiting, so a level
      // without data keeps its parent's rate. This line must precede the next, which overwrites
      // the h it reads.
      g = kMinutePriorMinutes * g / h + acts;
      h = kMinutePriorMinutes + last->minutes;
    }
  }
  const double r = g / h;
  // Wilson-Hilferty approximation of the gamma quantiles; 1.645 makes it a 90 percent interval.
  // For g = 9 the factors are about 0.52 and 1.60. Small g can make e - c negative, hence the
  // clamp before cubing.
  const double c = 1.645 / (3 * std::sqrt(g));
  const double e = 1 - 1 / (9 * g);
  const double lo = std::pow(std::max(e - c, 0.0), 3);
  const double hi = std::pow(std::max(e + c, 0.0), 3);
  // Ties the scale to the fixed value: one act per 30 minutes gives exactly kMinuteFixedPerHour,
  // and twice that rate gives double.
  const double scale = kMinuteFixedPerHour / detail_minute::kYardstickRate;
  MinuteValue v;
  v.per_hour = r * scale;
  v.low = r * lo * scale;
  v.high = r * hi * scale;
  // The evidence and the abstention describe the finest tally alone, though the rate also borrows
  // from the coarser ones.
  v.waits = last->waits;
  v.waited_minutes = last->minutes;
  v.repushed = last->repushed;
  v.prioritized = last->prioritized;
  v.abandoned = last->abandoned;
  v.abstained = last == &none || last->minutes < kMinuteThinMinutes;
  return v;
}

// Prices the settled placements of both policies at one common value of time per kind of waiter,
// and returns none when the repo has no settled placement.
std::optional<ReplayTotals> minute_replay_totals(const Minute& m, std::string_view repo) {
  ReplayTotals out;
  bool any = false;
  for (Who who : {Who::human, Who::agent}) {
    auto it = m.replay.find(fmt::format("{}|{}", repo, who_word(who)));
    if (it == m.replay.end()) continue;
    const MinuteValue v = minute_hourly_value(m, repo, who, false, 0);
    const double yard = v.abstained ? kMinuteFixedPerHour : v.per_hour;
    // Human is visited first, so its value is the one reported when both kinds have replays; each
    // kind's sums still use its own.
    if (!any) out.yardstick_per_hour = yard;
    any = true;
    const MinuteReplay& r = it->second;
    out.decisions += r.decisions;
    out.agreed += r.agreed;
    // Micro-dollars become dollars before the time is added: 500000 and 1800 seconds at 10 dollars
    // an hour give 0.5 + 5 = 5.5.
    out.fixed_total += r.fixed.micro / 1'000'000 + r.fixed.secs * yard / 3'600;
    out.learned_total += r.learned.micro / 1'000'000 + r.learned.secs * yard / 3'600;
  }
  if (!any) return std::nullopt;
  return out;
}

void minute_learn(Minute& m, const core::Fact& f) {
  using namespace detail_minute;
  // Time is the fact's own, not the clock's, so the same facts in the same order lead to the same
  // state.
  const uint64_t now = f.at;
  // Runs before the fact is applied, so a push or landing that comes after the horizon can no
  // longer save an ended wait from counting as abandoned.
  housekeeping(m, now);
  if (f.kind == "push") {
    on_push(m, f, now);
  } else if (f.kind == "landed") {
    std::erase_if(m.ended, [&](const MinuteEnded& e) { return e.repo == f.repo && e.head == f.change; });
  } else if (f.kind == "verdict") {
    on_verdict(m, f, now);
  } else if (f.kind == "put_first") {
    on_put_first(m, f, now);
  } else if (f.kind == "agent_claimed") {
    on_agent_claimed(m, f, now);
  } else if (f.kind == "check_end") {
    const std::string_view kind = fact_text(f, "kind");
    const std::string_view outcome = fact_text(f, "outcome");
    // These endings do not measure the chosen backend, so the placement stays parked for a later
    // outcome.
    if (kind != "hit" && kind != "agent" && outcome != "superseded" && outcome != "cancelled")
      settle(m, fact_text(f, "decision"), fact_text(f, "backend"), data_count(f, "seconds"),
             data_count(f, "cost_actual"));
  } else if (f.kind == "brain_outcome") {
    std::optional<double> secs;
    if (f.data.is_object())
      if (auto it = f.data.find("secs"); it != f.data.end() && it->is_number()) secs = it->get<double>();
    // This fact passes no cost, so the arm that ran keeps its estimated money.
    settle(m, fact_text(f, "decision"), fact_text(f, "backend"), secs, std::nullopt);
  } else if (f.kind == "brain_decision") {
    record_placement(m, f);
  }
  // Moves on for every fact, including kinds that teach nothing here.
  m.learned = Mark{now, f.id};
}

// The learned rate is reported even when abstained; "uses" holds the value that applies after the
// fallback.
nlohmann::json minute_value_json(const MinuteValue& v) {
  return {{"per_hour", v.per_hour},
          {"per_minute", v.per_hour / 60},
          {"low", v.low},
          {"high", v.high},
          {"abstained", v.abstained},
          {"uses", v.abstained ? kMinuteFixedPerHour : v.per_hour},
          {"evidence",
           {{"waits", v.waits},
            {"waited_minutes", v.waited_minutes},
            {"repushed", v.repushed},
            {"prioritized", v.prioritized},
            {"abandoned", v.abandoned}}}};
}

std::vector<std::string> minute_repos(const Minute& m) {
  std::vector<std::string> out;
  // Each event of a repo also writes its "r:repo" key, so these keys alone list the repos once
  // each. A further "|" marks a finer tally.
  for (const auto& [key, t] : m.tally)
    if (key.starts_with("r:") && key.find('|') == std::string::npos) out.push_back(key.substr(2));
  return out;
}

std::vector<std::pair<std::string, nlohmann::json>> minute_rows(const Minute& m,
                                                                const std::vector<std::string>& repos) {
  std::vector<std::pair<std::string, nlohmann::json>> rows;
  rows.reserve(repos.size());
  for (const std::string& repo : repos) {
    nlohmann::json r = minute_value_json(minute_hourly_value(m, repo, std::nullopt, false, 0));
    r["human"] = minute_value_json(minute_hourly_value(m, repo, Who::human, false, 0));
    r["agent"] = minute_value_json(minute_hourly_value(m, repo, Who::agent, false, 0));
    // The field is absent, not zero, until a placement of this repo has settled.
    if (auto rt = minute_replay_totals(m, repo)) r["replay"] = detail_minute::replay_json(*rt);
    rows.emplace_back(repo, std::move(r));
  }
  return rows;
}

const ModelCard& MinuteModel::card() const { return detail_minute::card(); }

// Answers with the chance that the learned value of time exceeds the asked price, treating the
// value as lognormal. Other questions get no answer.
Result<std::optional<Answer>> MinuteModel::guess(DecisionType type, const DecisionQuestion& q, ModelSeed) const {
  const auto* vq = std::get_if<ValueQuestion>(&q);
  if (type != DecisionType::value || !vq) return std::nullopt;
  std::optional<std::string_view> repo;
  // An empty repo asks about the whole tenant.
  if (!vq->repo.empty()) repo = vq->repo;
  const MinuteValue v = minute_hourly_value(state_, repo, std::nullopt, false, 0);
  // The negated comparisons also turn away NaN, and both logarithms below need positive numbers.
  if (v.abstained || !(v.per_hour > 0) || !(vq->price > 0)) return std::nullopt;
  // The square root of 1 + 0.25, the formula below with s = 1, used when the interval gives no
  // usable width.
  double sigma = 1.118033988749895;
  if (v.low > 0 && v.low < v.high) {
    // The divisor is the width of a 90 percent normal interval in standard deviations, matching
    // low and high. For 5 and 20, s is about 0.42 and sigma about 0.65. The added 0.25 keeps sigma
    // at 0.5 or more, however much evidence there is.
    const double s = (std::log(v.high) - std::log(v.low)) / 3.2897072539029444;
    sigma = std::sqrt(s * s + 0.25);
  }
  // A price equal to the learned value gives z = 0 and a chance of one half; a lower price gives
  // more.
  const double z = (std::log(v.per_hour) - std::log(vq->price)) / sigma;
  const double p = 0.5 * (1 + erf_approx(z / std::sqrt(2.0)));
  return Answer{ChanceAnswer{p}, fmt::format("${:.2f}/h learned", v.per_hour)};
}

nlohmann::json MinuteModel::status() const {
  nlohmann::json s = nlohmann::json::object();
  s["name"] = std::string(kName);
  s["semver"] = kSemver;
  s["role"] = "challenger to the fixed value of time";
  s["kind"] = "Gamma-Poisson rate of acts per waited minute (revealed preference)";
  s["fixed_per_hour"] = kMinuteFixedPerHour;
  // Null until the first fact has been learned.
  s["learned_through"] =
      state_.learned ? nlohmann::json{{"at", state_.learned->at}, {"id", state_.learned->id}} : nlohmann::json();
  s["tenant"] = minute_value_json(minute_hourly_value(state_, std::nullopt, std::nullopt, false, 0));
  nlohmann::json repos = nlohmann::json::object();
  for (auto& [repo, row] : minute_rows(state_, minute_repos(state_))) repos[repo] = std::move(row);
  s["repos"] = std::move(repos);
  return s;
}

Result<nlohmann::json> MinuteModel::save_state() const { return minute_state_to_json(state_); }

Status MinuteModel::load_state(nlohmann::json value) {
  // Parsed into a local first, so state_ is only ever replaced by a complete state.
  HX_ASSIGN(Minute m, minute_state_from_json(std::move(value)));
  state_ = std::move(m);
  return ok();
}

}  // namespace halvorix::brain
