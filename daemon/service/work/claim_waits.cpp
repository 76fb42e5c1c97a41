/*
 * Books each claim as one line in the file of its day and turns those lines back into waits and a
 * normal wait. book_claim appends, for_each_goal_line walks the day files, claim_wait_samples
 * reduces the lines to one wait per item, and normal_wait_of takes its samples by value so that it
 * can sort them. The window is half-open: since counts and until does not. Lines that do not parse
 * or lack a needed field are passed over, so a bad line costs only itself.
 */
#include "daemon/service/work/claim_waits.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "core/clock.hpp"
#include "daemon/service/boot_calls.hpp"

namespace halvorix::daemon {

namespace detail_claim_waits {

constexpr uint64_t kDaySecs = 86400;

std::string claimed_day_key(uint64_t at) { return fmt::format("goal/claimed-{}.ndjson", core::format_day(at)); }

}  // namespace detail_claim_waits

void for_each_goal_line(const seam::TenantStore& store, std::string_view series, uint64_t since, uint64_t until,
                        const std::function<void(const nlohmann::json&)>& line) {
  using detail_claim_waits::kDaySecs;
  // Steps from the start of the day of since, because a file holds a whole day: since 100000
  // starts at 86400. Lines from before since, or from until onward, can therefore reach the
  // callback, and a caller that needs the exact window filters by time itself.
  for (uint64_t day = since - since % kDaySecs; day < until; day += kDaySecs) {
    auto bytes = seam::store_read(store, fmt::format("goal/{}-{}.ndjson", series, core::format_day(day)));
    if (!bytes || !*bytes) continue;
    std::string_view text = **bytes;
    while (!text.empty()) {
      const size_t nl = text.find('\n');
      const std::string_view row = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
      const auto v = nlohmann::json::parse(row, nullptr, false);
      if (v.is_object()) line(v);
    }
  }
}

void book_claim(TenantService& service, const Work& work, std::string_view by, uint64_t now) {
  using namespace detail_claim_waits;
  nlohmann::ordered_json line;
  line["repo"] = work.repo;
  line["from"] = work.from;
  line["raised"] = work.at;
  line["at"] = now;
  line["by"] = by;
  auto booked = seam::store_append(service.tenant_store(), claimed_day_key(now),
                                   line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!booked)
    service_failed_heal(service, "claim.book", fmt::format("{} {}", work.repo, work.from), booked.error().to_string());
}

std::vector<uint64_t> claim_wait_samples(const seam::TenantStore& store, uint64_t since, uint64_t until) {
  // (repo, branch) -> (earliest claim, its raising).
  std::map<std::pair<std::string, std::string>, std::pair<uint64_t, uint64_t>> first;
  for_each_goal_line(store, "claimed", since, until, [&](const nlohmann::json& v) {
    const nlohmann::json& repo = base::json_member(v, "repo");
    const nlohmann::json& from = base::json_member(v, "from");
    if (!repo.is_string() || !from.is_string()) return;
    const auto at = base::json_whole(base::json_member(v, "at"));
    const auto raised = base::json_whole(base::json_member(v, "raised"));
    if (!at || !raised) return;
    auto [it, fresh] = first.try_emplace({repo.get<std::string>(), from.get<std::string>()}, *at, *raised);
    // Keeps the raising that belongs to the earliest claim, whatever order the lines come in; on
    // equal times the first line read stays.
    if (!fresh && *at < it->second.first) it->second = {*at, *raised};
  });
  std::vector<uint64_t> out;
  // The window is applied only once the earliest claim is known: an item claimed shortly before
  // since on the first day and again later is left out, not counted by its later claim.
  for (const auto& [item, claim] : first)
    if (claim.first >= since && claim.first < until)
      out.push_back(claim.first > claim.second ? claim.first - claim.second : 0);
  return out;
}

uint64_t normal_wait_of(std::vector<uint64_t> samples) {
  if (samples.size() < 3) return 1800;
  std::sort(samples.begin(), samples.end());
  const size_t n = samples.size();
  // Integer form of the rounding up: 10 samples give 99 / 10 = 9, so index 8; 3 samples give 36 /
  // 10 = 3, so index 2, the largest.
  size_t rank = (9 * n + 9) / 10;  // ceil(0.9 n)
  size_t at = std::min(rank == 0 ? 0 : rank - 1, n - 1);
  return std::max<uint64_t>(60, samples[at] * 2);
}

}  // namespace halvorix::daemon
