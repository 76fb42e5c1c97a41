#pragma once
// The ranking of offers without a brain (also the prior a brain starts
// from) and the better-slot hold. The ranking weighs money against time at
// a value of waiting, and against the risk of a machine that may be taken
// back; it writes the short explanation that ends up in a choice's `why`.
// The hold lets work wait for a better slot for no longer than running now
// would take. Shared by the job chooser and the run chooser.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "exec/chooser_brain.hpp"
#include "exec/chooser_records.hpp"

namespace halvorix::exec {

inline constexpr double kDefaultWaitValuePerHour = 10;

// The policy's value of an hour of waiting: 10 when it sets none, 0 for a
// negative value or a not-a-number.
double policy_wait_value_per_hour(const PlacementPolicy& policy);
// Millionths of a currency unit a second of waiting is worth.
double wait_value_per_second(double per_hour);

// The chance that an interruptible offer's machine is taken back during its
// start and run; 0 for any other offer.
double interruption_chance(const Offer& offer);

// -1, 0 or 1: `a` ranks before, level with, or after `b` (known price first,
// then the risk-weighted score of cost and time, then the time).
int offer_order(const Offer& a, const Offer& b, double wait_per_second);
// "{backend} ({size}) {secs} s {price}{risk}".
std::string offer_summary(const Offer& offer);

// The ranking without a brain. Interruptible offers that a steady request's
// spot rule (`brain`'s when given) does not pass are left out.
RankAnswer default_rank(double wait_value_per_hour, const ChoiceRequest& request, std::span<const Offer> offers,
                        ChoiceBrain* brain = nullptr);
// The ranking of a choice: the default, then the brain's `decide` over it
// when a brain is given.
RankAnswer rank_offers(ChoiceBrain* brain, double wait_value_per_hour, const ChoiceRequest& request,
                       std::span<const Offer> offers);

// The better-slot hold, process-wide. The first call for a key starts a hold
// of ceil(secs) seconds from `now` (whole seconds since the epoch); each
// call answers whether the key is still held, and the first call at or after
// the end drops it.
bool hold_for_better_slot(std::string_view key, uint64_t now, double secs);
void forget_better_slot(std::string_view key);

}  // namespace halvorix::exec
