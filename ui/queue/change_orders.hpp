#pragma once
// The orders and small list tests the change, queue, tests and backends
// pages share: which change is listed first by what blocks it, the change a
// change waits on by its number, the order of the queues, of the tests that
// failed most, of records by time and of backends by name, and the (repo,
// branch) keys moves are looked up by. Every order is the less-than of a
// stable sort.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace halvorix::ui {

// The first change's blocker (as the queue page names it for `target`)
// ranks before the second's: failing first, drafts last.
bool blocker_rank_order(const nlohmann::json& a, const nlohmann::json& b, std::string_view target);
// `candidate` is the change numbered `number` in the repo of `record`.
bool same_repo_change(const nlohmann::json& record, uint64_t number, const nlohmann::json& candidate);

// (times failed on PRs, the second number the page keeps), greater first.
bool frequent_failures_order(std::pair<uint64_t, uint64_t> a, std::pair<uint64_t, uint64_t> b);
// By `at`, newest first; records without one last.
bool newest_at_order(const nlohmann::json& a, const nlohmann::json& b);
// By (repo, target), ascending.
bool queue_parts_order(std::pair<std::string_view, std::string_view> a, std::pair<std::string_view, std::string_view> b);
// By `backend`, ascending; entries without one first.
bool backend_name_order(const nlohmann::json& a, const nlohmann::json& b);
// The (`repo`, `from`) of each object, in order.
std::vector<std::pair<std::string, std::string>> repo_from_pairs(const std::vector<nlohmann::json>& objects);

}  // namespace halvorix::ui
