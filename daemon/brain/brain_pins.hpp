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
#include "brain/board.hpp"
#include "brain/pins.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// The pins of the install; none when the file is missing or does not read.
std::vector<brain::Pin> read_pins_file(seam::Store& store);
// The first pin, in file order, of a decision type's word and a tenant.
std::optional<brain::Pin> find_pin(std::span<const brain::Pin> pins, std::string_view question,
                                   std::string_view tenant);
// The slice, none when missing, unreadable or its share outside 0..1.
std::optional<brain::Slice> read_slice_file(seam::Store& store);
// The share in force: the stored one, else 0.02.
double slice_share(seam::Store& store);
// {share, default, set}.
nlohmann::json slice_view(seam::Store& store);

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
