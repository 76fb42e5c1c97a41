/*
 * Keeps a target's merged and failed counts as a JSON record in the tenant store. Reads go through
 * read_odds, which falls back to the older key and then to the older flat layout, so callers see
 * one form. Writes use the current key and layout, which means an old record moves over the first
 * time something new is counted. The list of counted members travels with the counts, and it is
 * what stops an outcome reported twice from counting twice.
 */
#include "daemon/service/train/train_odds.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/train_keys.hpp"

namespace halvorix::daemon {

namespace detail_train_odds {

// Limits only the remembered member texts; the counts keep growing after old texts are dropped.
inline constexpr size_t kRemembered = 1024;

// The record, none when missing; the error text when it cannot be read or parsed.
std::pair<std::optional<TrainOdds>, std::optional<std::string>> read_odds(TenantService& service,
                                                                          std::string_view repo,
                                                                          std::string_view target) {
  const std::string path = train_odds_path(repo, target);
  auto bytes = seam::store_read(service.tenant_store(), path);
  // A queue counted before its record's key told names apart: its counts
  // stand under the old key until it is written again.
  if (bytes && !*bytes) {
    const std::string old_path = old_train_odds_path(repo, target);
    // When both names clean to the same key, as for "a/b", the paths are equal and a second read
    // would find nothing new.
    if (old_path != path) bytes = seam::store_read(service.tenant_store(), old_path);
  }
  if (!bytes)
    return {std::nullopt, fmt::format("its measured pass rate could not be read ({})", bytes.error().to_string())};
  if (!*bytes) return {std::nullopt, std::nullopt};
  auto odds = base::from_json_bytes<TrainOdds>(**bytes);
  if (!odds) {
    // The flat layout is tried only after the current one fails, which it does for a flat record
    // because "measured" is required. If both fail, the error told is that of the current layout.
    if (auto flat = base::from_json_bytes<FlatTrainOdds>(**bytes))
      return {TrainOdds{{flat->merged, flat->failed}, std::move(flat->seen)}, std::nullopt};
    return {std::nullopt, fmt::format("its measured pass rate could not be parsed ({})", odds.error().to_string())};
  }
  return {std::move(*odds), std::nullopt};
}

}  // namespace detail_train_odds

// An error leaves the counts at 0, so a caller that must tell an unreadable record from an empty
// one has to look at `error`.
OddsLook look_odds(TenantService& service, std::string_view repo, std::string_view target) {
  auto [odds, error] = detail_train_odds::read_odds(service, repo, target);
  OddsLook out;
  if (odds) {
    out.merged = odds->measured.green;
    out.failed = odds->measured.red;
  }
  out.error = std::move(error);
  return out;
}

std::pair<uint64_t, uint64_t> odds_counts(TenantService& service, std::string_view repo, std::string_view target) {
  const OddsLook look = look_odds(service, repo, target);
  return {look.merged, look.failed};
}

std::optional<std::string> odds_error(TenantService& service, std::string_view repo, std::string_view target) {
  return look_odds(service, repo, target).error;
}

void record_odds(TenantService& service, std::string_view repo, std::string_view target,
                 const std::vector<std::pair<std::string, bool>>& outcomes) {
  if (outcomes.empty()) return;
  auto [read, error] = detail_train_odds::read_odds(service, repo, target);
  TrainOdds odds = read.value_or(TrainOdds{});
  bool counted = false;
  for (const auto& [member, merged] : outcomes) {
    // Texts added earlier in this loop are found too, so a member listed twice in one call counts
    // once, with its first outcome.
    if (std::find(odds.counted.begin(), odds.counted.end(), member) != odds.counted.end()) continue;
    (merged ? odds.measured.green : odds.measured.red) += 1;
    odds.counted.push_back(member);
    counted = true;
    // Within one call too: an id dropped here counts again when it comes back.
    if (odds.counted.size() > detail_train_odds::kRemembered)
      odds.counted.erase(odds.counted.begin(),
                         odds.counted.begin() +
                             static_cast<std::ptrdiff_t>(odds.counted.size() - detail_train_odds::kRemembered));
  }
  // When all outcomes were already remembered the record is unchanged, and the store write is
  // spared.
  if (!counted) return;
  (void)seam::store_write(service.tenant_store(), train_odds_path(repo, target), base::to_json(odds));
}

}  // namespace halvorix::daemon
