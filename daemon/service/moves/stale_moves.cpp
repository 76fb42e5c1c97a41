/*
 * Tells when a repo's moves have gone too long without a rebuild, and how far check results have
 * run ahead of them. stale_moves_text gathers the times from the service and leaves both the
 * decision and the wording to stale_moves_rule, which works on plain values alone. It asks the
 * rule twice, first to decide and then to word the answer.
 */
#include "daemon/service/moves/stale_moves.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_stale_moves {

// Whole minutes, rounded up, at least one.
uint64_t minutes_up(uint64_t secs) { return std::max<uint64_t>((secs + 59) / 60, 1); }

}  // namespace detail_stale_moves

std::optional<std::pair<uint64_t, std::string>> stale_moves_rule(std::string_view repo,
                                                                 const std::deque<uint64_t>& pass_secs,
                                                                 uint64_t rebuilt_at, uint64_t newest_result,
                                                                 uint64_t now) {
  using detail_stale_moves::minutes_up;
  if (pass_secs.size() < 3) return std::nullopt;
  const uint64_t longest = std::max<uint64_t>(*std::max_element(pass_secs.begin(), pass_secs.end()), 1);
  const uint64_t age = now > rebuilt_at ? now - rebuilt_at : 0;
  // With a longest pass of 40 seconds, an age of 80 is not yet stale, while 81 is and reads as "2
  // min ago". The floor of one second above keeps passes of zero length from making the limit
  // zero.
  if (age <= 2 * longest) return std::nullopt;
  const uint64_t lead = newest_result > rebuilt_at ? newest_result - rebuilt_at : 0;
  std::string text = fmt::format("moves for {} last rebuilt {} min ago", repo, minutes_up(age));
  if (lead != 0) text += fmt::format("; check results are {} min newer", minutes_up(lead));
  return std::pair{lead, std::move(text)};
}

std::optional<std::pair<uint64_t, std::string>> stale_moves_text(TenantService& service, std::string_view repo) {
  // The durations are copied, so the lock is held for this statement only.
  const std::deque<uint64_t> durations = service.loop_record.lock()->pass_secs;
  if (durations.size() < 3) return std::nullopt;
  uint64_t rebuilt_at = 0;
  {
    auto as_of = service.stored_as_of.lock();
    auto it = as_of->find(std::string(repo));
    if (it == as_of->end()) return std::nullopt;
    rebuilt_at = it->second;
  }
  const uint64_t now = core::now_unix_secs();
  // Only a stale repo reads its verdicts.
  if (!stale_moves_rule(repo, durations, rebuilt_at, 0, now)) return std::nullopt;
  uint64_t newest = 0;
  // If the verdicts cannot be listed or there are none, newest stays 0, the lead comes out as 0
  // and the text leaves out the part about check results.
  if (auto verdicts = list_repo_verdicts(service.tenant_store(), repo); verdicts && !verdicts->empty())
    newest = verdicts->front().at;
  return stale_moves_rule(repo, durations, rebuilt_at, newest, now);
}

}  // namespace halvorix::daemon
