#pragma once
// The facts a repo's harvest archive stands for, each with source
// "backfill", at the time of its event and with an id from the event's own
// identity, so that deriving again adds nothing: change requests opened,
// updated, closed and landed, reviews, CI outcomes with their durations,
// CI configuration texts, commits with what they touched, first-parent
// landings and merge trains, the hunks of change heads, and the commits
// older than the CI window the forge still keeps. People are pseudonyms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "harvest/archive.hpp"

namespace halvorix::harvest {

struct DeriveCounts {
  uint64_t added = 0;
  uint64_t skipped = 0;
  uint64_t commits = 0;
  uint64_t landings = 0;
  uint64_t prs = 0;
  uint64_t reviews = 0;
  uint64_t runs = 0;
  uint64_t hunks = 0;
  std::string ci = "none";
  std::optional<uint64_t> ci_window_from;
  friend bool operator==(const DeriveCounts&, const DeriveCounts&) = default;
};

nlohmann::json serialize_derive_counts(const DeriveCounts& c);

// A forge login as a fact's actor: a bot keeps its name, a person becomes
// the pseudonym of "login:" and the login.
std::string actor_for_login(std::string_view salt, std::string_view login);

Result<DeriveCounts> derive_history_facts(const HarvestHome& home, std::string_view repo, const HarvestArchive& archive);

}  // namespace halvorix::harvest
