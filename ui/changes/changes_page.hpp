#pragma once
// The changes page, `/changes`: every open PR of the tenant's repos (of one
// project when one is chosen) with what it does or waits on, its place in
// the merge queue, its results, its cost and its author; the display groups
// with their counts above, a filter form, and superseded PRs folded below.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ui/page_ctx.hpp"
#include "ui/widgets/html.hpp"

namespace halvorix::ui {

// What the rows of one page share, built once per request.
struct ChangeLookups {
  // (repo, target) to the (position, change) pairs of its queue, sorted.
  std::map<std::pair<std::string, std::string>, std::vector<std::pair<uint64_t, uint64_t>>> trains;
  const nlohmann::json* jobs = nullptr;  // null JSON when not run or failed
  // The running jobs of each repo, in the answer's order, when the page
  // indexed them: each row then reads its own repo's jobs alone.
  std::optional<std::map<std::string, nlohmann::json, std::less<>>> running_by_repo;
  std::map<std::pair<std::string, uint64_t>, const nlohmann::json*> by_number;
  std::map<std::pair<std::string, std::string>, uint64_t> costs;  // (repo, "from→to")
  size_t distinct_repos = 0;
  uint64_t now = 0;
};

std::string changes_page(const PageCtx& ctx, const nlohmann::json& query);
// The link with the five query pairs (state, mine, target, q, project).
std::string changes_url(std::string_view state, bool mine, std::string_view target, std::string_view q,
                        std::string_view project);
bool change_needs_jobs(const nlohmann::json& view);
bool change_matches_find(std::string_view find, const nlohmann::json& view);
// (group, queue position, eta, change), each ascending: a change not in a
// queue counts as position 0, a queued one without a position and one
// without an eta as the greatest value, one without a PR number as 0.
std::array<uint64_t, 4> change_sort_key(const nlohmann::json& view);
bool change_key_less(const std::array<uint64_t, 4>& a, const std::array<uint64_t, 4>& b);
bool change_sort_less(const nlohmann::json& a, const nlohmann::json& b);
// The seven cells: PR, State, What it waits on, Place, Results, Cost, Author.
LedgerRow change_row(const nlohmann::json& view, const ChangeLookups& lookups);

}  // namespace halvorix::ui
