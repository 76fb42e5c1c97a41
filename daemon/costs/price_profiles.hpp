#pragma once
// The price profiles every money figure that is not a real bill is made
// with: an owned machine at its reference price, and the per-minute,
// per-started-hour and monthly offers past jobs can be re-priced on. One
// document compiled in, parsed whenever a report needs it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvorix::daemon {

struct PriceProfile {
  std::string id;
  std::string name;
  std::string billing;                    // per_minute, per_started_hour, monthly
  std::map<std::string, uint64_t> price;  // micro-dollars per billing unit, by size
  std::optional<uint64_t> monthly;
  std::optional<uint64_t> vcpus;
  std::optional<std::string> note;
};

struct PriceProfiles {
  std::string version;
  std::string effective;
  std::map<std::string, uint64_t> sizes;  // size -> vCPUs
  std::string reference;
  std::vector<PriceProfile> profiles;
};

// The document read: "missing field `{}`" and "duplicate field `{}`" for a
// top-level key; unknown keys are passed over.
Result<PriceProfiles> parse_price_profiles(std::string_view text);
// The built-in document, parsed.
PriceProfiles builtin_profiles();
// The reference profile's per-minute price of the size, micro-dollars; 0
// without one.
uint64_t reference_price_micros(const PriceProfiles& profiles, std::string_view size);
// The same in dollars a minute, 0 unless the reference bills per minute.
double reference_price_per_minute(const PriceProfiles& profiles, std::string_view size);

}  // namespace halvorix::daemon
