#include "daemon/service/moves/moves_shown.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/service/jobs/backends.hpp"

namespace halvorix::daemon {

std::string wait_estimate_text(uint64_t secs) {
  if (secs < 90) return fmt::format("{} s", secs);
  if (secs < 5400) return fmt::format("{} min", (secs + 59) / 60);
  return fmt::format("{} h", (secs + 3599) / 3600);
}

std::vector<MoveView> open_work_items(TenantService& service) {
  std::vector<MoveView> items;
  {
    auto moves = service.moves.lock();
    for (const auto& [repo, list] : *moves) items.insert(items.end(), list.begin(), list.end());
  }
  // Agents for red moves and the agent budget's note come with the work-item
  // modules.
  const std::map<std::string, uint64_t> as_of = *service.stored_as_of.lock();
  for (MoveView& m : items) {
    auto it = as_of.find(m.repo);
    m.as_of = it == as_of.end() ? 0 : it->second;
  }
  const std::optional<std::string> paused = why_nothing_runs(service);
  const uint64_t now = core::now_unix_secs();
  for (MoveView& m : items) {
    const bool lined_up = m.state == "queued" || m.state == "waiting";
    if (paused && lined_up) {
      m.why = fmt::format("judging is paused: {}", *paused);
      Wait w = m.wait.value_or(Wait{});
      w.on = "paused";
      w.eta.reset();
      w.eta_secs.reset();
      w.with.clear();
      w.sizes.clear();
      w.failing.clear();
      w.failed.clear();
      w.standing.clear();
      w.suspects.clear();
      m.wait = std::move(w);
      continue;
    }
    if (!m.wait) continue;
    if (m.wait->eta) m.wait->eta_secs = *m.wait->eta > now ? *m.wait->eta - now : 0;
    else m.wait->eta_secs.reset();
    if ((lined_up || m.state == "judging") && m.wait->eta_secs && m.why.find(" of ~") == std::string::npos)
      m.why = fmt::format("{} (about {})", m.why, wait_estimate_text(*m.wait->eta_secs));
  }
  return items;
}

}  // namespace halvorix::daemon
