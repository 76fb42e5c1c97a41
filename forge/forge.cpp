/*
 * Holds the fallback answers of the forge interface for operations an implementation need not
 * override, and two helpers. The defaults send no request.
 */
#include "forge/forge.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace halvorix::forge {

double Forge::pace_factor() { return 1.0; }

std::optional<nlohmann::json> Forge::budget_report() { return std::nullopt; }

std::optional<ForgeDuration> Forge::history_wait(const HistoryAsk&) { return std::nullopt; }

Result<PushMerge> Forge::push_merge(std::string_view) { return PushMerge::detected; }

// An implementation whose `push_merge` answers `marked` must override this too, or the marking
// step fails.
Status Forge::mark_merged(std::string_view, uint64_t, std::string_view) {
  return fail(not_available(describe().kind, "mark_merged"));
}

// Sorts copies of both lists and compares them whole, so order does not matter but a repeated
// event does.
bool Forge::hook_events_match(const std::vector<std::string>& listed) const {
  std::vector<std::string> want = hook_events();
  std::vector<std::string> have = listed;
  std::ranges::sort(want);
  std::ranges::sort(have);
  return want == have;
}

Error not_available(std::string_view forge, std::string_view operation) {
  return Error::make("{}: {} is not available in this build", forge, operation);
}

Result<std::pair<std::string, std::string>> split_repo(std::string_view repo) {
  const size_t slash = repo.find('/');
  // Only the first slash splits: "a/b/c" gives "a" and "b/c". Empty halves are passed on, not
  // refused.
  if (slash == std::string_view::npos) return fail("repo is owner/name");
  return std::pair{std::string(repo.substr(0, slash)), std::string(repo.substr(slash + 1))};
}

}  // namespace halvorix::forge
