/*
 * Turns a list of backends into a lease, a waiting text or a failure. Each backend passes the
 * policy, spot and background gates before its fit is asked for; a fit becomes an offer, and a
 * busy answer marks a wait and may become a later offer. The offers are ranked, the best is
 * weighed against the later ones, and then they are tried in rank order until one gives a lease.
 * Offers and their sources are parallel lists, so one index from the ranking reads both. Refusals
 * gathered on the way end up in the waiting text or in the reason of the choice.
 */
#include "exec/chooser.hpp"
#include "exec/runner_text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>

#include <fmt/format.h>

#include "exec/check_fit.hpp"
#include "exec/chooser_numbers.hpp"
#include "exec/machine_backend.hpp"
#include "exec/offers.hpp"
#include "exec/waiting_work.hpp"

namespace halvorix::exec {

namespace detail_chooser {

// What stands beside a now-offer: where it came from and its note.
struct OfferSource {
  ComputeBackend* backend = nullptr;
  // Index into the job parts, so the lease is asked for with the same part whose fit was checked.
  size_t part = 0;
  // The wait key, kept so that a slot lost at the acquire is marked under the same key as a busy
  // backend.
  std::string key;
  std::optional<std::string> note;
};

bool holds_name(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

ChoiceWait waiting_for_a_machine(const std::vector<std::string>& refusals) {
  // The refusals go out twice, joined into the text and as a list; with none, the text falls back
  // to the one for no machine.
  return ChoiceWait{fmt::format("Waiting for a machine: {}",
                                refusals.empty() ? std::string(kNoMachineText) : fmt::format("{}", fmt::join(refusals, "; "))),
                    refusals};
}

// The job parts: one per size the brain names, else the demand itself.
std::vector<JobNeed> job_parts(ChoiceBrain* brain, const ChoiceRequest& request,
                               const std::vector<std::vector<SizePrice>>& sizes) {
  std::vector<Need> needs;
  if (brain) {
    std::vector<SizePrice> all;
    for (const auto& s : sizes) all.insert(all.end(), s.begin(), s.end());
    needs = brain->sizing(request, all);
  }
  // Without a brain, or when it names no size, the demand stands as the single part, so the list
  // is never empty.
  if (needs.empty()) return {request.demand};
  std::vector<JobNeed> parts;
  for (const Need& n : needs) {
    JobNeed part = request.demand;
    part.need = n;
    parts.push_back(std::move(part));
  }
  return parts;
}

// The offer of a backend that is busy now but expected to free a slot.
Offer later_offer(const BackendProfile& p, const JobNeed& part, double expected_wait) {
  Offer o;
  o.backend = p.name;
  o.size = p.size_class;
  o.memory = p.memory_bytes;
  // The wait for the slot comes before the backend's own start latency, so both count towards the
  // finish time.
  o.start_latency = at_least(expected_wait, 0) + p.start_latency_secs;
  o.run_secs = part.secs * at_least(p.slowness, 0.01);
  if (p.billing == config::Billing::per_minute) {
    // The run is billed for at least the minimum seconds and in whole minutes: a 90 s run with a
    // 60 s minimum is 1.5 minutes and costs 2. Other billing kinds leave the cost at its default.
    o.cost = times_capped(ceil_count(at_least(at_least(o.run_secs, double(p.min_billed_secs)), 1) / 60),
                          p.price_per_min_micros);
    o.price_per_min = p.price_per_min_micros;
  }
  o.min_billed_secs = p.min_billed_secs;
  o.ephemeral = p.ephemeral;
  o.price_unknown = p.price_unknown;
  return o;
}

}  // namespace detail_chooser

std::optional<std::string> policy_refusal(const PlacementPolicy& policy, const BackendProfile& profile) {
  using detail_chooser::holds_name;
  const std::string& name = profile.name;
  // An empty allow list lets every backend through. The tests run in a fixed order and the first
  // that hits gives the reason, so a backend that is both unlisted and over the cap is reported as
  // unlisted.
  if (!policy.allowed_backends.empty() && !holds_name(policy.allowed_backends, name))
    return fmt::format("{} is not among the backends the policy allows", name);
  if (holds_name(policy.agent_own_backends, name)) return fmt::format("{} is the agent's own machine", name);
  if (auto it = policy.backend_reasons.find(name); it != policy.backend_reasons.end()) return it->second;
  // A price equal to the cap passes.
  if (policy.price_cap && profile.price_per_min_micros > *policy.price_cap)
    return fmt::format("{} over the price cap", name);
  return std::nullopt;
}

std::string backend_wait_key(const BackendProfile& profile, std::string_view tenant) {
  return qualified_backend_name(profile, tenant);
}

std::optional<std::string> spot_note(std::string_view backend, const Quote& quote, const JobNeed& need,
                                     ChoiceBrain* brain) {
  // None when the work may be interrupted or the offer cannot be; a caller that dereferences the
  // result must have checked both first.
  if (!need.steady || !quote.interruptible) return std::nullopt;
  const SpotFit fit = spot_fit_by(brain, need.p90, quote.interruptions_per_hour, quote.observed_hours);
  if (fit.verdict == SpotVerdict::fits) return fmt::format("{} {}", backend, fit.text);
  return fmt::format("{} may be taken back mid-run, and this work must run to its end: {}", backend, fit.text);
}

std::optional<std::string> error_as_text(const Error& error) {
  // Only a single message with no errno and no payload counts as plain text. The acquire loop
  // relies on this to tell a lost slot from a real failure, so widening it would turn failures
  // into waits.
  if (error.chain().size() != 1 || error.os_errno() != 0 || error.has_payload()) return std::nullopt;
  return error.chain().front();
}

uint64_t size_price_micros(const SizePrice& size) {
  const double v = size.price_per_min * 1e6;
  // Written as a negation so that NaN also gives 0, which a test for v <= 0 would let through. A
  // price of 0.008 a minute becomes 8000.
  if (!(v > 0)) return 0;
  return v >= 1.8e19 ? UINT64_MAX : uint64_t(std::llround(v));
}

std::optional<SizePrice> cheapest_size_for_need(std::span<const SizePrice> sizes, const Need& need) {
  const SizePrice* best = nullptr;
  // Prices are compared in whole millionths, so sizes that differ by less can tie and fall to the
  // fewer vCPUs. The name is only viewed, which is fine while the span's sizes live.
  auto rank = [](const SizePrice& s) { return std::tuple(size_price_micros(s), s.vcpus, s.memory, std::string_view(s.size)); };
  for (const SizePrice& s : sizes) {
    if (s.memory < need.memory || s.vcpus < need.vcpus) continue;
    // Strictly less, so of two sizes equal in every rank field the earlier one stays.
    if (!best || rank(s) < rank(*best)) best = &s;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::vector<ComputeBackend*> backend_handles(std::span<const std::unique_ptr<ComputeBackend>> backends) {
  std::vector<ComputeBackend*> out;
  out.reserve(backends.size());
  // Ownership stays with the unique pointers; the handles are good only as long as those live.
  for (const auto& b : backends) out.push_back(b.get());
  return out;
}

ChoiceOutcome choose_backend(std::span<ComputeBackend* const> backends, const ChoiceRequest& request,
                             const PlacementPolicy& policy, const ChoiceContext& context) {
  // This copy keeps the brain alive for the whole choice, even if another thread installs a new
  // one meanwhile.
  const std::shared_ptr<ChoiceBrain> brain = current_brain();
  return choose_backend_with(brain.get(), backends, request, policy, context, now_secs());
}

ChoiceOutcome choose_backend_with(ChoiceBrain* brain, std::span<ComputeBackend* const> backends,
                                  const ChoiceRequest& request, const PlacementPolicy& policy,
                                  const ChoiceContext& context, uint64_t now) {
  using namespace detail_chooser;
  // Waits are marked and looked up with this one monotonic reading, while fits and the better-slot
  // hold use the epoch seconds in `now`.
  const auto steady_now = std::chrono::steady_clock::now();

  // The question: steady when the request or the policy says so.
  ChoiceRequest req = request;
  // Set before the parts are made, as each part is a copy of this demand.
  req.demand.steady = req.demand.steady || policy.steady;
  const double wait_per_hour = policy_wait_value_per_hour(policy);

  std::vector<std::vector<SizePrice>> sizes;
  sizes.reserve(backends.size());
  // One entry per backend in the same order; the loop below reads it by the backend's index.
  for (ComputeBackend* b : backends) sizes.push_back(b->sizes());
  const std::vector<JobNeed> parts = job_parts(brain, req, sizes);

  std::vector<std::string> refusals;
  std::vector<Offer> offers;
  std::vector<OfferSource> sources;
  std::vector<Offer> later;

  for (size_t i = 0; i < backends.size(); ++i) {
    ComputeBackend& b = *backends[i];
    const BackendProfile profile = b.profile();
    const std::string& name = profile.name;
    // Comes before the quote, so a backend the policy refuses is not asked for one.
    if (auto r = policy_refusal(policy, profile)) {
      refusals.push_back(std::move(*r));
      continue;
    }
    const Quote quote = b.quote(req.demand);
    // Steady work needs a verdict of fits; not_known is refused just like too_long. Both
    // conditions of `spot_note` hold inside this branch, so its result is set when it is
    // dereferenced.
    if (req.demand.steady && quote.interruptible &&
        spot_fit_by(brain, req.demand.p90, quote.interruptions_per_hour, quote.observed_hours).verdict !=
            SpotVerdict::fits) {
      refusals.push_back(*spot_note(name, quote, req.demand, brain));
      continue;
    }
    const std::string key = backend_wait_key(profile, context.tenant);
    if (req.demand.background) {
      if (auto note = background_wait_note(name, key, steady_now)) {
        refusals.push_back(std::move(*note));
        continue;
      }
    }

    // The shapes already tried on this backend, so that parts landing on the same size make one
    // offer. Needs of 2 and 3 vCPUs that both resolve to a 4 vCPU size are asked about once.
    std::vector<std::pair<uint32_t, uint64_t>> offered;
    for (size_t p = 0; p < parts.size(); ++p) {
      const JobNeed& part = parts[p];
      std::optional<SizePrice> size;
      if (part.need) {
        size = cheapest_size_for_need(sizes[i], *part.need);
        // A backend that lists sizes is skipped for a need none of them covers. One that lists no
        // sizes goes on without a size, once, and its fit decides.
        if (!size && (!offered.empty() || !sizes[i].empty())) continue;
      }
      const std::pair<uint32_t, uint64_t> shape = size ? std::pair(size->vcpus, size->memory) : std::pair(0u, uint64_t(0));
      if (size ? std::find(offered.begin(), offered.end(), shape) != offered.end() : !offered.empty()) continue;
      // Recorded before the fit is known, so a shape that turns out busy or refused is not tried
      // again for a later part.
      offered.push_back(shape);

      Fit fit = backend_fit(b, profile, part, now);
      if (auto* f = std::get_if<Fits>(&fit)) {
        if (policy.free_only && f->cost != 0) {
          refusals.push_back(fmt::format("{} costs {}", name, money_text(f->cost)));
          continue;
        }
        Offer o;
        o.backend = name;
        o.size = profile.size_class;
        o.memory = size ? size->memory : profile.memory_bytes;
        o.start_latency = f->start_latency;
        o.run_secs = f->run_secs;
        o.cost = f->cost;
        o.vcpus = size ? size->vcpus : 0;
        o.ephemeral = profile.ephemeral;
        // A chosen size brings its own price; without one, a backend billed by the minute uses the
        // quoted price and any other shows 0.
        o.price_per_min = size                                           ? size_price_micros(*size)
                          : profile.billing == config::Billing::per_minute ? quote.price_per_min_micros
                                                                           : 0;
        o.min_billed_secs = profile.min_billed_secs;
        // An ephemeral backend never counts as warm, even when the request names it.
        o.warm = !profile.ephemeral && holds_name(req.warm_on, name);
        o.market = size ? size->interruptible : quote.interruptible;
        o.interruptions_per_hour = quote.interruptions_per_hour;
        o.observed_hours = quote.observed_hours;
        o.price_unknown = !size && quote.price_per_min_micros == 0 && profile.price_unknown;
        offers.push_back(std::move(o));
        // Must be pushed together with the offer, or the ranking's indexes would point at the
        // wrong source.
        sources.push_back(OfferSource{&b, p, key, spot_note(name, quote, part, brain)});
      } else if (auto* busy = std::get_if<Busy>(&fit)) {
        b.note_machine_status(context.tenant);
        mark_wait(key, part, steady_now);
        // Only a backend with an expected wait in the policy can be held for; the others are
        // merely reported as busy.
        if (auto w = policy.expected_waits.find(name); w != policy.expected_waits.end())
          later.push_back(later_offer(profile, part, w->second));
        refusals.push_back(busy->text);
      } else {
        refusals.push_back(std::get<No>(fit).text);
      }
    }
  }

  // The ranking; indexes that name no offer are skipped.
  RankAnswer rank = rank_offers(brain, wait_per_hour, req, offers);
  // The indexes are used unchecked from here on, so those out of range go before the first is
  // read.
  std::erase_if(rank.order, [&](size_t k) { return k >= offers.size(); });
  if (rank.order.empty()) return waiting_for_a_machine(refusals);

  // A better slot soon may be worth a short wait, never longer than running now would take.
  const Offer& best = offers[rank.order.front()];
  const std::string hold_key = fmt::format("{}/{}@{}#{}", req.tenant, req.repo, req.change, req.check);
  if (auto slot = later_slot_by(brain, req, best, later)) {
    // When the hold is not granted, control falls through and the job takes a slot now.
    if (hold_for_better_slot(hold_key, now, slot->now_finish)) {
      const Offer& l = later[slot->index];
      return ChoiceWait{fmt::format(
          "waiting for a better slot: it can start on {} in ~{:.0f} s and finish there in ~{:.0f} s, sooner than "
          "~{:.0f} s on {} now",
          l.backend, at_least(l.start_latency, 0), slot->later_finish, slot->now_finish, best.backend)};
    }
  } else {
    // No later slot is worth waiting for, so a hold kept under this key is dropped.
    forget_better_slot(hold_key);
  }

  // Take a slot, falling through when another run took it first.
  for (size_t k : rank.order) {
    const OfferSource& src = sources[k];
    const JobNeed& part = parts[src.part];
    Result<Lease> lease = src.backend->acquire_with(context.tenant, context.label, part);
    if (lease) {
      BackendChoice choice;
      choice.backend = choice.pick = offers[k].backend;
      choice.why = rank.why;
      if (src.note) choice.why += "; " + *src.note;
      if (rank.ask_person)
        choice.why += fmt::format("; unknown: a person is asked (rate {} up or down)",
                                  rank.subject ? *rank.subject : std::string("this job"));
      // Includes the slots lost earlier in this loop, so the reason shows why a better-ranked
      // backend was passed over.
      for (const std::string& r : refusals) choice.why += "; " + r;
      choice.subject = rank.subject;
      choice.lease = std::move(*lease);
      return choice;
    }
    std::optional<std::string> taken = error_as_text(lease.error());
    // Anything but a plain text ends the choice at once; the remaining offers are not tried.
    if (!taken) return ChoiceFailed{std::move(lease.error()), offers[k].backend};
    // A lost slot is treated like a busy backend: the wait is marked and the next offer is tried.
    mark_wait(src.key, part, steady_now);
    refusals.push_back(fmt::format("{} taken first ({})", offers[k].backend, *taken));
  }
  return waiting_for_a_machine(refusals);
}

}  // namespace halvorix::exec
