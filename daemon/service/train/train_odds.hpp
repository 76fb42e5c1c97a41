#pragma once
// The pass-rate records of a target's merge queue
// (`state/train-odds/{repo}/{target}.json`): how many moves merged (green)
// and how many failed (red), each member text counted once (the last 1,024
// counted are remembered), from which the train estimates how likely a
// batch passes. Written as {"measured": {"green", "red"}, "counted": [...]};
// a record of the older flat form {"merged", "failed", "seen"} still reads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "core/train.hpp"

namespace halvorix::daemon {

struct TenantService;

struct TrainOdds {
  core::Measured measured;
  std::vector<std::string> counted;  // the member texts counted last, oldest first
};

// The flat form the records were first written in.
struct FlatTrainOdds {
  uint64_t merged = 0;
  uint64_t failed = 0;
  std::vector<std::string> seen;
};

// One read of the record: its counts ((0, 0) when it is missing or does not
// read) and why it exists but cannot be read or parsed (none otherwise).
struct OddsLook {
  uint64_t merged = 0;
  uint64_t failed = 0;
  std::optional<std::string> error;
};
OddsLook look_odds(TenantService& service, std::string_view repo, std::string_view target);
// (merged, failed); (0, 0) when the record is missing or does not read.
std::pair<uint64_t, uint64_t> odds_counts(TenantService& service, std::string_view repo, std::string_view target);
// Why the record exists but cannot be read or parsed; none otherwise.
std::optional<std::string> odds_error(TenantService& service, std::string_view repo, std::string_view target);
// Counts each (member text, merged) not among the remembered texts; writes
// the record only when something was counted.
void record_odds(TenantService& service, std::string_view repo, std::string_view target,
                 const std::vector<std::pair<std::string, bool>>& outcomes);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::TrainOdds> {
  using R = daemon::TrainOdds;
  static constexpr std::string_view name = "TrainOdds";
  static constexpr auto keys = KeyList{key("measured", &R::measured, must), key("counted", &R::counted)};
};

template <>
struct Shape<daemon::FlatTrainOdds> {
  using R = daemon::FlatTrainOdds;
  static constexpr std::string_view name = "FlatTrainOdds";
  static constexpr auto keys = KeyList{key("merged", &R::merged, must), key("failed", &R::failed, must),
                                          key("seen", &R::seen)};
};

}  // namespace halvorix::base
