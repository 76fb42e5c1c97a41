#pragma once
// The operators' switches of the brain, kept for the whole install: pins
// (host/brain/pins.json: the baseline decides a decision type in a tenant
// whatever the board's champion) and the evaluation slice's share
// (host/brain/slice.json). Both are read afresh for every decision; each
// change of a pin is also a "brain_swap" fact in every tenant it concerns.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "brain/pins.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// Pins `question` (a decision type's word or "all") in `tenant` (one of
// `tenants` or "all"); gives the pins in force.
Result<std::vector<brain::Pin>> brain_pin(const std::shared_ptr<seam::Store>& store, std::span<const std::string> tenants,
                                          std::string_view question, std::string_view tenant, std::string_view why,
                                          std::string_view who, uint64_t at);
// Lifts the pin set exactly so; gives the pins left.
Result<std::vector<brain::Pin>> brain_unpin(const std::shared_ptr<seam::Store>& store, std::span<const std::string> tenants,
                                            std::string_view question, std::string_view tenant, std::string_view who,
                                            uint64_t at);
// Sets the slice's share (none: back to the default); gives the slice view.
Result<nlohmann::json> brain_slice(const std::shared_ptr<seam::Store>& store, std::optional<double> share, std::string_view why,
                                   std::string_view who, uint64_t at);

}  // namespace halvorix::daemon
