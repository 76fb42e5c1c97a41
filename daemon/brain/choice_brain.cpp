// Backend choice's questions answered by the brain: its ranking of a job's
// offers becomes the chooser's own pick, decided again by the brain, and its
// sizing and better-slot questions go through the driver's operations.

#include "daemon/brain/choice_brain.hpp"

#include "daemon/brain/tenant_brain.hpp"

namespace halvorix::daemon {

// The switch has no default, so a compiler can warn when a new size class is added without a case.
brain::Size brain_size(exec::SizeClass s) {
  switch (s) {
    case exec::SizeClass::small: return brain::Size::small;
    case exec::SizeClass::medium: return brain::Size::medium;
    case exec::SizeClass::large: return brain::Size::large;
    case exec::SizeClass::xlarge: return brain::Size::xlarge;
    case exec::SizeClass::gpu: return brain::Size::gpu;
  }
  // Reached only by a value that matches none of the cases above; it counts as large.
  return brain::Size::large;
}

// Copies the request member by member, so a new member of `ChoiceRequest` reaches the models only
// once it is copied here too. Chooser's `background` becomes the brain's `idle`.
brain::DecisionJob decision_request(const exec::ChoiceRequest& r) {
  brain::DecisionJob j;
  j.demand.secs = r.demand.secs;
  j.demand.memory = r.demand.memory;
  j.demand.disk = r.demand.disk;
  j.demand.urgent = r.demand.urgent;
  j.demand.cpus = r.demand.cpus;
  j.demand.steady = r.demand.steady;
  j.demand.p90 = r.demand.p90;
  j.demand.idle = r.demand.background;
  if (r.demand.need) j.demand.need = brain::Need{r.demand.need->vcpus, r.demand.need->memory};
  j.tenant = r.tenant;
  j.project = r.project;
  j.repo = r.repo;
  j.change = r.change;
  j.check = r.check;
  j.script = r.script;
  // The request carries only the lock files' strings, so the second member of each `LockFile` is
  // set to 0.
  for (const std::string& f : r.lockfiles) j.lockfiles.push_back(brain::LockFile{f, 0});
  j.warm_on = r.warm_on;
  j.release = r.release;
  j.put_first = r.put_first;
  j.budget_left = r.budget_left;
  return j;
}

// The result keeps no index of its own. `decide` converts offers one by one in order, and that is
// what lets an index in the brain's order point at the same offer in the caller's span.
brain::Offer brain_offer(const exec::Offer& o) {
  brain::Offer b;
  b.backend = o.backend;
  b.size = brain_size(o.size);
  b.memory = o.memory;
  b.start_latency = o.start_latency;
  b.run_secs = o.run_secs;
  b.cost = o.cost;
  b.vcpus = o.vcpus;
  b.ephemeral = o.ephemeral;
  b.price_per_min = o.price_per_min;
  b.min_billed_secs = o.min_billed_secs;
  b.warm = o.warm;
  // The chooser's market value is tested as true or false: true means spot, false means on demand.
  b.market = o.market ? brain::Market::spot : brain::Market::on_demand;
  b.interruptions_per_hour = o.interruptions_per_hour;
  b.observed_hours = o.observed_hours;
  b.price_unknown = o.price_unknown;
  return b;
}

// Wraps the chooser's own ranking as the baseline pick and hands it to the other `decide`
// overload, then maps the decision back. `subject` travels as `note` and `ask_person` as `flag`,
// in both directions, so the two mappings have to be changed together.
exec::RankAnswer Brain::decide(const exec::ChoiceRequest& request, std::span<const exec::Offer> offers,
                               const exec::RankAnswer& prior) {
  std::vector<brain::Offer> bo;
  bo.reserve(offers.size());
  for (const exec::Offer& o : offers) bo.push_back(brain_offer(o));
  BrainDecision pick;
  pick.order = prior.order;
  pick.why = prior.why;
  pick.note = prior.subject;
  pick.flag = prior.ask_person;
  const BrainDecision d = decide(decision_request(request), bo, pick);
  exec::RankAnswer out;
  out.order = d.order;
  out.why = d.why;
  out.subject = d.note;
  out.ask_person = d.flag;
  return out;
}

// The request is left unnamed because the comparison needs only the present offer and the later
// ones. The optional index given back is whatever `better_offer` answers.
std::optional<size_t> Brain::later_slot(const exec::ChoiceRequest&, const exec::Offer& now,
                                        std::span<const exec::Offer> later) {
  return better_offer(now, later);
}

}  // namespace halvorix::daemon
