/*
 * Keeps the installed brain behind a lock and holds the spot and later-slot rules that apply
 * without one; the brain's base methods answer with the same rules. The chooser takes a copy of
 * the brain and passes it to the `_by` functions, which ask it when there is one and use the plain
 * rule otherwise.
 */
#include "exec/chooser_brain.hpp"

#include <cmath>

#include "bound/guarded.hpp"
#include "exec/chooser_numbers.hpp"

namespace halvorix::exec {

namespace detail_chooser_brain {

bound::Guarded<std::shared_ptr<ChoiceBrain>>& brain_slot() {
  // Never deleted, so the slot stays usable while other static objects are being destroyed.
  static auto* slot = new bound::Guarded<std::shared_ptr<ChoiceBrain>>(bound::leaf_lock_level);
  return *slot;
}

double finish(const Offer& o) { return o.start_latency + o.run_secs; }

}  // namespace detail_chooser_brain

std::optional<size_t> ChoiceBrain::later_slot(const ChoiceRequest&, const Offer& now, std::span<const Offer> later) {
  if (auto slot = better_later_slot(now, later)) return slot->index;
  return std::nullopt;
}

SpotFit ChoiceBrain::spot_fit(std::optional<double> p90, std::optional<double> interruptions_per_hour,
                              double observed_hours) {
  return default_spot_fit(p90, interruptions_per_hour, observed_hours);
}

// The pointer is copied under the lock, and the copy keeps the brain alive after the lock is
// released.
std::shared_ptr<ChoiceBrain> current_brain() { return *detail_chooser_brain::brain_slot().lock(); }

void install_brain(std::shared_ptr<ChoiceBrain> brain) {
  // The old brain goes when its last holder drops it, never under the lock.
  std::shared_ptr<ChoiceBrain> old;
  {
    auto slot = detail_chooser_brain::brain_slot().lock();
    old = std::exchange(*slot, std::move(brain));
  }
}

std::string spot_duration_text(double secs) {
  if (secs < 90) return fmt::format("{:.0f} s", secs);
  if (secs < 5400) return fmt::format("{:.0f} min", secs / 60);
  const double h = secs / 3600;
  // Within 0.05 of a whole hour the decimal is dropped: 7300 s reads "2 h", 9000 s "2.5 h".
  if (h >= 5 || std::fabs(h - std::round(h)) <= 0.05) return fmt::format("{:.0f} h", h);
  return fmt::format("{:.1f} h", h);
}

SpotFit default_spot_fit(std::optional<double> p90, std::optional<double> rate, double hours) {
  if (!p90 || !std::isfinite(*p90) || *p90 < 0) return {SpotVerdict::not_known, "its run time is not measured yet"};
  if (!rate || !std::isfinite(*rate) || *rate < 0 || !(hours > 0))
    return {SpotVerdict::not_known, "the pool's interruptions are not observed yet"};
  const std::string pool = *rate > 0
                               ? fmt::format("~1 interruption per {}", spot_duration_text(3600 / *rate))
                               : fmt::format("no interruption in {} observed", spot_duration_text(hours * 3600));
  // The chance of at least one interruption within the p90 at a constant hourly rate. For 1800 s,
  // a rate of 0.1 gives 4.9% and fits, while 0.2 gives 9.5% and is too long.
  const double p = 1 - std::exp(-*p90 * *rate / 3600);
  if (p <= 0.05) return {SpotVerdict::fits, fmt::format("fits spot: p90 {} vs {}", spot_duration_text(*p90), pool)};
  return {SpotVerdict::too_long,
          fmt::format("too long for spot: p90 {} vs {} ({:.0f}% chance of an interruption, over {:.0f}%)",
                      spot_duration_text(*p90), pool, p * 100, 5.0)};
}

SpotFit spot_fit_by(ChoiceBrain* brain, std::optional<double> p90, double rate, double hours) {
  if (brain) return brain->spot_fit(p90, rate, hours);
  return default_spot_fit(p90, rate, hours);
}

std::optional<LaterSlot> better_later_slot(const Offer& now, std::span<const Offer> later) {
  using detail_chooser_brain::finish;
  const double c = finish(now);
  // With a finish in 600 s the margin is 30 s, so a later slot must finish before 570 s; under 300
  // s the 15 s floor applies.
  const double margin = at_least(0.05 * c, 15);
  std::optional<size_t> best;
  for (size_t i = 0; i < later.size(); ++i) {
    // A dearer slot is never worth the wait, however soon it finishes.
    if (later[i].cost > now.cost) continue;
    if (!best || total_compare(finish(later[i]), finish(later[*best])) < 0) best = i;
  }
  if (!best) return std::nullopt;
  const double f = finish(later[*best]);
  if (!(c > f + margin)) return std::nullopt;
  return LaterSlot{*best, f, c};
}

std::optional<LaterSlot> later_slot_by(ChoiceBrain* brain, const ChoiceRequest& request, const Offer& now,
                                       std::span<const Offer> later) {
  if (!brain) return better_later_slot(now, later);
  const std::optional<size_t> i = brain->later_slot(request, now, later);
  // Only the index is checked; the cost and margin rules are not applied to the brain's pick.
  if (!i || *i >= later.size()) return std::nullopt;
  return LaterSlot{*i, detail_chooser_brain::finish(later[*i]), detail_chooser_brain::finish(now)};
}

}  // namespace halvorix::exec
