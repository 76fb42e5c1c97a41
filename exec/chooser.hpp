#pragma once
// The backend chooser of check jobs, regeneration jobs and tasks: from the
// backends in force and the caller's rules it builds offers (one way to run
// the job on one backend, now or later), ranks them (with the brain when one
// is installed), may wait a little for a better slot, and takes the first
// slot it can get, falling through the ranking when someone else takes a
// slot first. Its answer is a backend with a lease, a waiting text, or an
// error. It keeps no state of its own besides the better-slot hold
// (offers.hpp) and the waiting-work registry (waiting_work.hpp).
// Calls backends only through `ComputeBackend`; called by the job workers,
// regeneration jobs and operator tasks.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exec/chooser_brain.hpp"
#include "exec/chooser_records.hpp"

namespace halvorix::exec {

// The waiting text with no backend at all.
inline constexpr std::string_view kNoMachineText =
    "no machine is set up to run checks: add your own (`set_own_backends`), or ask the operator to turn on Halvorix "
    "compute";

// Places one job. `backends` in the caller's order, the final tie-break
// everywhere. Asks the installed brain, else ranks without one.
ChoiceOutcome choose_backend(std::span<ComputeBackend* const> backends, const ChoiceRequest& request,
                             const PlacementPolicy& policy, const ChoiceContext& context);
// The same with the brain (none: the ranking without one) and the clock
// (seconds since the epoch) given.
ChoiceOutcome choose_backend_with(ChoiceBrain* brain, std::span<ComputeBackend* const> backends,
                                  const ChoiceRequest& request, const PlacementPolicy& policy,
                                  const ChoiceContext& context, uint64_t now);

// The policy's refusal of a backend, or none: not among the allowed ones,
// the agent's own machine, a reason given for it, over the price cap.
std::optional<std::string> policy_refusal(const PlacementPolicy& policy, const BackendProfile& profile);

// The key under which work waits for a backend: its name for the install's
// own backends, else "{tenant}/{name}".
std::string backend_wait_key(const BackendProfile& profile, std::string_view tenant);

// The note on an interruptible offer for steady work: the backend and the
// spot rule's text when it fits, else why it may not take the work.
std::optional<std::string> spot_note(std::string_view backend, const Quote& quote, const JobNeed& need,
                                     ChoiceBrain* brain = nullptr);

// The text of an error made from a plain text, else none. An `acquire_with`
// error with a text is a slot someone else took; any other is a failure.
std::optional<std::string> error_as_text(const Error& error);

// The cheapest size at least as large as the need (price, then fewest
// vCPUs, then least memory, then name), or none.
std::optional<SizePrice> cheapest_size_for_need(std::span<const SizePrice> sizes, const Need& need);

// Whole millionths a minute of a size's price.
uint64_t size_price_micros(const SizePrice& size);

// The handles of owned backends, for the choosers.
std::vector<ComputeBackend*> backend_handles(std::span<const std::unique_ptr<ComputeBackend>> backends);

}  // namespace halvorix::exec
