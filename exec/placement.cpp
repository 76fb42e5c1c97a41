/*
 * Chooses a backend for a whole run and takes a slot there. The entry point fetches the installed
 * brain and starts a loop of rounds. In each round the backends still in play are priced, sorted
 * into usable, busy and ruled out, and a winner or a reason to wait comes back. A brain may then
 * reorder the usable offers, and the names are tried in turn until one gives a lease. A backend
 * whose slot was lost leaves the loop, and when a round's names are used up the rest are priced
 * again under their new load.
 */
#include "exec/placement.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "exec/check_fit.hpp"
#include "exec/choice_request.hpp"
#include "exec/chooser.hpp"
#include "exec/chooser_numbers.hpp"
#include "exec/list_builders.hpp"
#include "exec/offers.hpp"
#include "exec/waiting_work.hpp"

namespace halvorix::exec {

namespace detail_placement {

// A backend the policy lets through, with its figures for this run. It may still be unusable (busy
// or unreachable): such a one stays a candidate so that its later slot can be weighed and its cost
// shown.
struct Candidate {
  ComputeBackend* backend = nullptr;
  BackendProfile profile;
  RunEvaluation evaluation;
  double chance = 0;  // of an interruption during the run
  std::optional<std::string> note;
  // The weight of the risk, from 1 with no chance of interruption to 2.5 at certainty. At a chance
  // of 0.2 it is 1.3, so a run of 1000 s is compared as 1300 s, and its cost is weighed 1.3 times
  // as well.
  double factor() const { return 1 + 1.5 * chance; }
  double adjusted_secs() const { return evaluation.machine_secs * factor(); }
};

// Without reasons the text stays as it is, so no colon is left hanging at its end.
std::string with_reasons(std::string text, const std::vector<std::string>& reasons) {
  if (reasons.empty()) return text;
  return fmt::format("{}: {}", text, fmt::format("{}", fmt::join(reasons, "; ")));
}

// The whole text must match: a refusal with anything added to the policy's reason is not
// recognised, and no_candidate then falls through to a more general answer.
bool is_reason_text(const PlacementPolicy& policy, const std::string& text) {
  for (const auto& [_, reason] : policy.backend_reasons)
    if (reason == text) return true;
  return false;
}

// Why no backend is even a candidate.
ChoiceWait no_candidate(const PlacementPolicy& policy, const std::vector<std::string>& refusals) {
  // The order of the cases decides which cause is named. The budget comes first: under free_only a
  // backend may have been refused for its cost alone, whatever ruled out the others.
  if (policy.free_only) {
    const std::string why = policy.free_only_why.empty() ? "daily budget spent; resets 00:00 UTC" : policy.free_only_why;
    return {with_reasons(fmt::format("{}, and no backend that costs nothing more is free", why), refusals)};
  }
  // One refusal from another cause is enough to fall through, since "down" would then be untrue of
  // that backend.
  if (!policy.backend_reasons.empty() &&
      std::all_of(refusals.begin(), refusals.end(), [&](const std::string& r) { return is_reason_text(policy, r); }))
    return {with_reasons("every allowed backend is down", refusals)};
  // This case is recognised by the wording of the refusals, so the phrase here must stay in step
  // with the text that policy_refusal gives.
  if (!policy.agent_own_backends.empty() &&
      std::all_of(refusals.begin(), refusals.end(), [](const std::string& r) { return r.contains("agent's own"); }))
    return {"no backend but the agent's own machine: a fix is tested on another"};
  return {with_reasons("no backend can take this move: each is ruled out", refusals)};
}

// The usable candidate that wins: the least adjusted time when speed comes
// first; else the cheapest (risk-weighted) within the deadline; else the fastest.
const Candidate& winner(const std::vector<const Candidate*>& usable, const RunShape& run, const PlacementPolicy& policy) {
  // Needs at least one usable candidate, as front() is read at once. Only a strictly smaller time
  // replaces the best, so a tie goes to the backend listed first.
  auto fastest = [&]() -> const Candidate& {
    const Candidate* best = usable.front();
    for (const Candidate* c : usable)
      if (total_compare(c->adjusted_secs(), best->adjusted_secs()) < 0) best = c;
    return *best;
  };
  if (policy.prefer_speed) return fastest();
  const Candidate* best = nullptr;
  for (const Candidate* c : usable) {
    // Written as a negated comparison so that a time that is not a number fails it too and is
    // never taken to meet the deadline.
    if (!(c->adjusted_secs() <= run.deadline)) continue;
    if (!best) {
      best = c;
      continue;
    }
    // Cost is weighed by risk as time is: a cost of 100 at a chance of 0.4 counts as 160 and loses
    // to a steady backend at 150. Equal weighted costs, such as two of zero, are settled by the
    // adjusted time.
    const double mine = double(c->evaluation.cost) * c->factor();
    const double theirs = double(best->evaluation.cost) * best->factor();
    const int by_cost = total_compare(mine, theirs);
    if (by_cost < 0 || (by_cost == 0 && total_compare(c->adjusted_secs(), best->adjusted_secs()) < 0)) best = c;
  }
  return best ? *best : fastest();
}

// The caller gives the start latency, which for a busy backend includes the expected wait. Only
// one machine's latency is taken out of the run's seconds: three checks of 100 s on an ephemeral
// backend with 30 s latency have machine_secs 390 and run_secs 360.
Offer run_offer(const BackendProfile& p, const RunEvaluation& e, double start_latency) {
  Offer o;
  o.backend = p.name;
  o.size = p.size_class;
  o.memory = p.memory_bytes;
  o.start_latency = start_latency;
  o.run_secs = e.machine_secs - p.start_latency_secs;
  o.cost = e.cost;
  // A price per minute is given only where minutes are billed; for the other kinds of billing the
  // offer's cost alone carries the price.
  o.price_per_min = p.billing == config::Billing::per_minute ? p.price_per_min_micros : 0;
  o.min_billed_secs = p.min_billed_secs;
  o.ephemeral = p.ephemeral;
  o.price_unknown = p.price_unknown;
  return o;
}

std::string check_names(const RunShape& run, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < run.checks.size(); ++i) {
    if (i) out += sep;
    out += run.checks[i].name;
  }
  return out;
}

}  // namespace detail_placement

std::optional<double> run_p90(const std::vector<RunCheck>& checks) {
  if (checks.empty()) return std::nullopt;
  std::optional<double> top;
  for (const RunCheck& c : checks) {
    if (!c.p90) return std::nullopt;
    // A NaN must not become the top value: every comparison with it is false, so no later p90
    // could replace it. If all are NaN the result is none.
    if (std::isnan(*c.p90)) continue;
    if (!top || *c.p90 > *top) top = *c.p90;
  }
  return top;
}

JobNeed run_demand(const RunShape& run, const PlacementPolicy& policy) {
  JobNeed d;
  d.cpus = run.cpus;
  d.p90 = run_p90(run.checks);
  // The longest single check, not the sum: checks of 60 s and 200 s give 200. The sum is worked
  // out for each backend in evaluate_backend.
  for (const RunCheck& c : run.checks) d.secs = std::max(d.secs, c.expected_secs);
  // An unstated memory or disk need goes on as 0.
  d.memory = run.memory.value_or(0);
  d.disk = run.disk.value_or(0);
  d.urgent = run.priority == RunPriority::high;
  d.steady = policy.steady;
  d.background = false;
  return d;
}

// A time measured on this backend is used as it stands, with no slowing on top. Without one, 100 s
// expected at slowness 1.2 on an ephemeral backend become 100 * 1.2 * 1.5 = 180 s. The floor of
// 0.01 keeps a slowness of zero from making every check take no time.
double check_secs_on(const BackendProfile& profile, const RunCheck& check) {
  if (auto it = check.measured.find(profile.name); it != check.measured.end()) return it->second;
  return check.expected_secs * at_least(profile.slowness, 0.01) * (profile.ephemeral ? 1.5 : 1.0);
}

// The figures are worked out even when the backend is refused, because pick_by_deadline uses those
// of busy backends for later offers and for the costs it shows.
RunEvaluation evaluate_backend(const BackendProfile& p, const RunningCount& load, const RunShape& run) {
  RunEvaluation e;
  std::vector<double> secs;
  secs.reserve(run.checks.size());
  double sum = 0, longest = 0;
  for (const RunCheck& c : run.checks) {
    secs.push_back(check_secs_on(p, c));
    sum += secs.back();
    longest = std::max(longest, secs.back());
  }
  // An ephemeral backend takes one machine for each check, any other runs all checks on one. A run
  // without checks still counts as one machine.
  const uint64_t machines = p.ephemeral ? std::max<uint64_t>(run.checks.size(), 1) : 1;
  const bool unreachable = load.status != 0;
  // The configured concurrency goes before the capacity; when both are 0 there is no limit on
  // running jobs.
  const uint32_t limit = p.limits.concurrency != 0 ? p.limits.concurrency : p.capacity;
  const uint32_t per_hour = p.limits.creations_per_hour;
  // What the job time limit is held against: on an ephemeral backend each check is a job of its
  // own, so the longest counts; elsewhere the checks are one job and their sum counts.
  const double job_secs = p.ephemeral ? longest : sum;

  // The first reason that holds is the one given. The hourly test includes the machines this run
  // would add: with 98 created, a limit of 100 and three checks on an ephemeral backend, 101 is
  // over the limit.
  if (unreachable)
    e.refusal = fmt::format("{} unreachable ({})", p.name,
                            load.error.empty() ? fmt::format("status {}", load.status) : load.error);
  else if (limit != 0 && load.running >= limit)
    e.refusal = fmt::format("{} full ({} running of {})", p.name, load.running, limit);
  else if (per_hour != 0 && uint64_t(load.created) + machines > per_hour)
    e.refusal = fmt::format("{} at its job limit ({} created in the last hour of {})", p.name, load.created, per_hour);
  else if (p.max_job_secs != 0 && job_secs > double(p.max_job_secs))
    e.refusal = fmt::format("a job there would take {:.0f}s, over {}'s {}s limit", job_secs, p.name, p.max_job_secs);

  // Time summed over all machines, with a start latency for each: checks of 60 s and 90 s at 20 s
  // latency make 190 on an ephemeral backend and 170 on a single machine.
  e.machine_secs = sum + p.start_latency_secs * double(machines);
  const double min_billed = double(p.min_billed_secs);
  switch (p.billing) {
    case config::Billing::per_minute:
      // Minutes are rounded up for each machine on its own. Checks of 61 s and 30 s with a 60 s
      // minimum cost 2 + 1 = 3 minutes here, but 91 s on one machine cost 2. The start latency is
      // not in the billed time.
      if (p.ephemeral) {
        for (double s : secs)
          e.cost = plus_capped(e.cost, times_capped(ceil_count(at_least(s, min_billed) / 60), p.price_per_min_micros));
      } else {
        e.cost = times_capped(ceil_count(at_least(sum, min_billed) / 60), p.price_per_min_micros);
      }
      e.reference_cost = e.cost;
      break;
    case config::Billing::per_hour_min: {
      const uint64_t block = std::max<uint64_t>(p.min_billed_secs, 3600);
      // Time already paid for is free: only what runs past billed_until needs new blocks. With now
      // 10000, billed_until 12000 and 5000 machine seconds, the run ends at 15000, 3000 s past the
      // paid time, which is one block of 3600. A run that ends before billed_until costs 0. An
      // unreachable backend's load is not used.
      const uint64_t from = unreachable ? run.now : std::max(run.now, load.billed_until);
      const uint64_t end = plus_capped(run.now, ceil_count(e.machine_secs));
      const uint64_t blocks = end > from ? (end - from + block - 1) / block : 0;
      // The product of price, blocks and seconds may not fit 64 bits, so it is made in 128 and
      // capped afterwards. The price is per minute and the block in seconds, hence the division by
      // 60, rounded up: 100 a minute for one 3600 s block is 6000.
      const unsigned __int128 micros = (unsigned __int128)p.price_per_min_micros * blocks * block;
      const unsigned __int128 c = (micros + 59) / 60;
      e.cost = c > UINT64_MAX ? UINT64_MAX : uint64_t(c);
      e.reference_cost = e.cost;
      break;
    }
    // The run costs nothing more here, so such a backend passes free_only and has the lowest
    // weighted cost. The reference cost is only for show: 90 s at 600 a minute gives 900.
    case config::Billing::sunk:
      e.cost = 0;
      e.reference_cost = ceil_count(sum * double(p.reference_price_micros) / 60);
      break;
  }
  e.usable = e.refusal.empty();
  return e;
}

std::string cost_text(const BackendProfile& profile, const RunEvaluation& e) {
  if (profile.billing == config::Billing::sunk) return fmt::format("{} (ref)", money_text(e.reference_cost));
  return money_text(e.cost);
}

namespace detail_placement {

// The candidates whose run may take a slot now, in order.
std::vector<const Candidate*> marked_candidates(const std::vector<Candidate>& cands) {
  // The pointers lead into `cands`, so that vector must not grow or be moved from while they are
  // in use.
  std::vector<const Candidate*> out;
  for (const Candidate& c : cands)
    if (c.evaluation.usable) keep_element(out, &c);
  return out;
}

// "{name} {cost}" of every candidate other than the named one, in order.
std::vector<std::string> candidate_notes(const std::vector<Candidate>& cands, std::string_view other_than) {
  // Busy candidates are listed too, with the cost they would have had.
  std::vector<std::string> out;
  for (const Candidate& c : cands)
    if (c.profile.name != other_than)
      keep_element(out, fmt::format("{} {}", c.profile.name, cost_text(c.profile, c.evaluation)));
  return out;
}

}  // namespace detail_placement

// Two lists are kept apart: `refusals` for backends ruled out, which take no further part, and
// `cands` for those that could take the run now or later. The winner comes from the usable
// candidates; the busy ones can only turn the pick into a wait.
PickOutcome pick_by_deadline(ChoiceBrain* brain, std::span<ComputeBackend* const> backends, const RunShape& run,
                             const PlacementPolicy& policy) {
  using namespace detail_placement;
  const JobNeed demand = run_demand(run, policy);
  std::vector<std::string> refusals;
  std::vector<Candidate> cands;

  for (ComputeBackend* b : backends) {
    Candidate c;
    c.backend = b;
    c.profile = b->profile();
    const std::string& name = c.profile.name;
    if (auto r = policy_refusal(policy, c.profile)) {
      refusals.push_back(std::move(*r));
      continue;
    }
    const Quote quote = b->quote(demand);
    // An interruptible backend takes a steady run only if its interruption record fits the run's
    // p90. The note is kept either way: it is the refusal here, or part of the explanation if this
    // backend wins.
    if (demand.steady && quote.interruptible) {
      c.note = spot_note(name, quote, demand, brain);
      if (spot_fit_by(brain, demand.p90, quote.interruptions_per_hour, quote.observed_hours).verdict !=
          SpotVerdict::fits) {
        refusals.push_back(*c.note);
        continue;
      }
    }
    c.evaluation = evaluate_backend(c.profile, b->running_count(), run);
    // The fit is asked only of a backend still usable, so a refusal already found for its load is
    // not overwritten.
    if (c.evaluation.usable) {
      const Fit fit = backend_fit(*b, c.profile, demand, run.now);
      if (!std::holds_alternative<Fits>(fit)) {
        c.evaluation.usable = false;
        c.evaluation.refusal = fit_text(fit);
      }
    }
    // Judged on the cost of this run, not on the kind of billing: an hourly machine with enough
    // paid time left costs 0 and stays. A busy backend that would cost something is ruled out here
    // too, so nobody waits for it.
    if (policy.free_only && c.evaluation.cost != 0) {
      refusals.push_back(fmt::format("{} costs {}", name, money_text(c.evaluation.cost)));
      continue;
    }
    // The chance of at least one interruption at a constant hourly rate: 0.1 an hour over 7200 s
    // gives 1 - e^-0.2, about 0.18. The floors at 0 keep the result between 0 and 1.
    if (quote.interruptible)
      c.chance = 1 - std::exp(-at_least(quote.interruptions_per_hour, 0) * at_least(c.evaluation.machine_secs, 0) / 3600);
    // `name` refers into c.profile, so it must not be used after this move.
    cands.push_back(std::move(c));
  }

  if (cands.empty()) return no_candidate(policy, refusals);
  const std::vector<const Candidate*> usable = marked_candidates(cands);
  std::vector<std::string> unusable;
  for (const Candidate& c : cands)
    if (!c.evaluation.usable) unusable.push_back(c.evaluation.refusal);
  if (usable.empty()) {
    std::vector<std::string> texts = unusable;
    texts.insert(texts.end(), refusals.begin(), refusals.end());
    return ChoiceWait{fmt::format("every allowed backend is busy{}: {}", refusals.empty() ? "" : " or ruled out",
                                  fmt::format("{}", fmt::join(texts, "; "))),
                      texts};
  }
  const Candidate& pick = winner(usable, run, policy);

  // A better slot: a busy backend expected to free up soon may finish the run sooner.
  std::vector<Offer> later;
  // Only a busy backend with an expected wait is worth holding for; that wait is added to its
  // start latency. Without an estimate it is left out.
  for (const Candidate& c : cands) {
    if (c.evaluation.usable) continue;
    auto w = policy.expected_waits.find(c.profile.name);
    if (w == policy.expected_waits.end()) continue;
    later.push_back(run_offer(c.profile, c.evaluation, c.profile.start_latency_secs + at_least(w->second, 0)));
  }
  // The key must be the same each time this run is asked about, since the hold is kept under it
  // between calls. The names of the checks serve when the policy gives none.
  const std::string hold_key = policy.hold_key.empty() ? check_names(run, ",") : policy.hold_key;
  std::optional<LaterSlot> slot;
  Offer now_offer;
  if (!later.empty()) {
    now_offer = run_offer(pick.profile, pick.evaluation, pick.profile.start_latency_secs);
    slot = later_slot_by(brain, record_with_self(demand), now_offer, later);
  }
  // A later slot alone does not make the run wait: hold_for_better_slot must agree as well, and it
  // is asked only when such a slot was found. `now_offer` is filled whenever `slot` is.
  if (slot && hold_for_better_slot(hold_key, run.now, now_offer.start_latency + now_offer.run_secs)) {
    const Offer& l = later[slot->index];
    return ChoiceWait{fmt::format(
        "waiting for a better slot: it can start on {} in ~{:.0f} s and finish there in ~{:.0f} s, sooner than "
        "~{:.0f} s on {} now",
        l.backend, at_least(l.start_latency, 0), slot->later_finish, slot->now_finish, now_offer.backend)};
  }
  // The run goes ahead now, so a hold kept under this key no longer applies.
  forget_better_slot(hold_key);

  RunPick out;
  out.backend = pick.profile.name;
  out.why = fmt::format("cost {}", cost_text(pick.profile, pick.evaluation));
  const std::vector<std::string> others = candidate_notes(cands, pick.profile.name);
  if (!others.empty()) out.why += " vs " + fmt::format("{}", fmt::join(others, ", "));
  if (pick.note) out.why += "; " + *pick.note;
  if (pick.evaluation.machine_secs > run.deadline) out.why += "; nothing fits the deadline, so the fastest";
  for (const std::string& t : unusable) out.why += "; " + t;
  for (const std::string& r : refusals) out.why += "; " + r;
  for (const Candidate& c : cands) out.quotes.push_back(BackendQuote{c.profile.name, c.evaluation});
  // Sorted by name, so the quotes do not depend on the order in which the backends were passed.
  std::stable_sort(out.quotes.begin(), out.quotes.end(),
                   [](const BackendQuote& a, const BackendQuote& b) { return a.backend < b.backend; });
  return out;
}

ChoiceOutcome place_run(ChoiceBrain* brain, std::span<ComputeBackend* const> backends, const RunShape& run,
                        const PlacementPolicy& policy, const ChoiceRequest& request, const ChoiceContext& context) {
  using namespace detail_placement;
  const JobNeed demand = run_demand(run, policy);
  std::vector<ComputeBackend*> remaining(backends.begin(), backends.end());
  std::vector<std::string> taken;

  // Every round returns or removes at least one backend from `remaining`, so the loop ends.
  while (!remaining.empty()) {
    PickOutcome picked = pick_by_deadline(brain, remaining, run, policy);
    if (auto* f = std::get_if<ChoiceFailed>(&picked)) return std::move(*f);
    if (auto* w = std::get_if<ChoiceWait>(&picked)) {
      const auto now = std::chrono::steady_clock::now();
      // Goes over `backends`, not `remaining`, so that those whose slot was lost in an earlier
      // round are looked at too. A backend that is ruled out by policy, or that would fit the run
      // now, gets no wait mark.
      for (ComputeBackend* b : backends) {
        const BackendProfile profile = b->profile();
        if (policy_refusal(policy, profile)) continue;
        if (std::holds_alternative<Fits>(backend_fit(*b, profile, demand, run.now))) continue;
        b->note_machine_status(context.tenant);
        mark_wait(backend_wait_key(profile, context.tenant), demand, now);
      }
      if (taken.empty()) return std::move(*w);
      std::vector<std::string> reasons = w->reasons;
      reasons.insert(reasons.end(), taken.begin(), taken.end());
      return ChoiceWait{fmt::format("{}; {}", w->text, fmt::format("{}", fmt::join(taken, "; "))), std::move(reasons)};
    }
    RunPick& pick = std::get<RunPick>(picked);

    std::vector<std::string> names;
    std::string why = pick.why;
    std::optional<std::string> subject;
    // Without a brain only the pick is tried in a round; if its slot is lost, the next round picks
    // again among the rest.
    if (!brain) {
      names.push_back(pick.backend);
    } else {
      // The brain may reorder the pick over the same quotes.
      std::vector<Offer> offers;
      std::optional<size_t> picked_at;
      // Only usable backends are offered. From here on the brain's order speaks in indexes into
      // `offers`, not into `remaining` or the quotes.
      for (ComputeBackend* b : remaining) {
        const BackendProfile p = b->profile();
        auto q = std::find_if(pick.quotes.begin(), pick.quotes.end(),
                              [&](const BackendQuote& x) { return x.backend == p.name; });
        if (q == pick.quotes.end() || !q->evaluation.usable) continue;
        Offer o = run_offer(p, q->evaluation, p.start_latency_secs);
        o.run_secs = at_least(o.run_secs, 0);
        o.warm = !p.ephemeral && std::find(request.warm_on.begin(), request.warm_on.end(), p.name) != request.warm_on.end();
        if (p.name == pick.backend && !picked_at) picked_at = offers.size();
        offers.push_back(std::move(o));
      }
      // What stands without the brain's say: the pick first, then the others as listed. With four
      // offers and the pick at index 2 the order is 2, 0, 1, 3.
      RankAnswer prior;
      prior.why = pick.why;
      if (picked_at) prior.order.push_back(*picked_at);
      for (size_t i = 0; i < offers.size(); ++i)
        if (!picked_at || i != *picked_at) prior.order.push_back(i);
      RankAnswer answer = brain->decide(request, offers, prior);
      why = answer.why;
      subject = answer.subject;
      // Indexes past the end are ignored. An answer that leaves no name makes the run wait, with
      // the brain's own words as the reason.
      for (size_t i : answer.order)
        if (i < offers.size()) names.push_back(offers[i].backend);
      if (names.empty()) return ChoiceWait{why};
    }

    for (const std::string& name : names) {
      auto it = std::find_if(remaining.begin(), remaining.end(),
                             [&](ComputeBackend* b) { return b->profile().name == name; });
      // A name the brain gave twice is no longer here once its slot was lost, and is passed over.
      if (it == remaining.end()) continue;
      ComputeBackend* b = *it;
      Result<Lease> lease = b->acquire_with(context.tenant, context.label, demand);
      if (lease) {
        BackendChoice choice;
        // `backend` is where the run goes and `pick` what the rules chose; they differ when the
        // brain put another first or an earlier name lost its slot.
        choice.backend = name;
        choice.pick = pick.backend;
        choice.why = why;
        for (const std::string& t : taken) choice.why += "; " + t;
        choice.subject = std::move(subject);
        choice.quotes = std::move(pick.quotes);
        choice.lease = std::move(*lease);
        return choice;
      }
      // Only an error that can be put as a text counts as a lost slot and lets the next name be
      // tried. Any other ends the placement at once.
      std::optional<std::string> text = error_as_text(lease.error());
      if (!text) return ChoiceFailed{std::move(lease.error()), name};
      mark_wait(backend_wait_key(b->profile(), context.tenant), demand, std::chrono::steady_clock::now());
      taken.push_back(fmt::format("{} taken first ({})", name, *text));
      remaining.erase(it);
    }
  }
  return ChoiceWait{fmt::format("every allowed backend is taken: {}", fmt::format("{}", fmt::join(taken, "; "))), taken};
}

ChoiceOutcome choose_backend_for_run(std::span<ComputeBackend* const> backends, const RunShape& run,
                                     const PlacementPolicy& policy, const ChoiceContext& context,
                                     const ChoiceRequest& request) {
  // Holding the shared pointer here keeps the brain alive for the whole placement, which works
  // with a plain pointer, even if another is installed meanwhile.
  const std::shared_ptr<ChoiceBrain> brain = current_brain();
  return place_run(brain.get(), backends, run, policy, request, context);
}

}  // namespace halvorix::exec
