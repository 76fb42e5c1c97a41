/*
 * Builds the health answer's view of a pause for an update from the marker files in the home, the
 * cached staged engine, the asked-for runs and the job table. The section copies the cached answer
 * and passes it to the report, which gathers the rest. The locks are taken one after another, so
 * the parts of a report may be moments apart.
 */
#include "daemon/service/jobs/update_pause.hpp"

#include <sys/stat.h>

#include "core/clock.hpp"
#include "daemon/boot/pause_marker.hpp"
#include "daemon/boot/work_in_flight.hpp"
#include "daemon/service/jobs/job_views.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_update_pause {

// `all` leaves the switch for the shared return, so a value outside the enum also reads as "all".
const char* keeps_word(StagedKeeps keeps) {
  switch (keeps) {
    case StagedKeeps::greens:
      return "greens";
    case StagedKeeps::none:
      return "none";
    case StagedKeeps::all:
      break;
  }
  return "all";
}

}  // namespace detail_update_pause

std::optional<uint64_t> pause_marker_age(const std::filesystem::path& home, uint64_t now) {
  // The order matters: when both markers exist, the age is that of `pause`.
  for (const char* name : {"pause", "drain"}) {
    struct stat st {};
    if (::stat((home / name).c_str(), &st) != 0) continue;
    const int64_t touched = st.st_mtim.tv_sec;
    // Touched at 440 and read at 500 gives 60. A time at or after `now`, or not above zero, gives
    // 0, so the subtraction cannot wrap.
    return touched > 0 && uint64_t(touched) < now ? now - uint64_t(touched) : 0;
  }
  return std::nullopt;
}

bool daemon_quiet(TenantService& service) {
  if (!pause_marker_fresh(service.home)) return false;
  // The marker and the work count are tested first, so the run table is locked only when both
  // allow quiet.
  if (work_in_flight() != 0) return false;
  auto runs = service.asked_runs.lock();
  for (const auto& [id, entry] : *runs)
    if (entry.claimed) return false;
  return true;
}

nlohmann::json update_pause_report(TenantService& service, const StagedSnapshot& staged, uint64_t now) {
  using namespace detail_update_pause;
  const bool paused = pause_marker_fresh(service.home);
  if (!staged && !paused) return nullptr;
  // The age does not depend on freshness: with an engine staged and an old marker left behind,
  // `paused` is false while `for_secs` still holds a number.
  const std::optional<uint64_t> age = pause_marker_age(service.home, now);
  // Worked out before the job table is locked below, so the lock `daemon_quiet` takes is never
  // held together with that one.
  const bool quiet = daemon_quiet(service);
  nlohmann::json running = nlohmann::json::array();
  {
    auto jobs = service.jobs.lock();
    health_job_entries(running, *jobs, service.tenant, now);
  }
  return nlohmann::json{{"paused", paused},
                        {"for_secs", age ? nlohmann::json(*age) : nlohmann::json(nullptr)},
                        {"quiet", quiet},
                        {"staged", staged ? nlohmann::json(staged->version) : nlohmann::json(nullptr)},
                        {"keeps", staged ? nlohmann::json(keeps_word(staged->keeps)) : nlohmann::json(nullptr)},
                        {"running", std::move(running)}};
}

nlohmann::json update_pause_section(TenantService& service) {
  StagedSnapshot staged;
  {
    auto cache = service.staged_cache.lock();
    // Only the cache is read here: the health answer neither lists the staging directory nor runs
    // the staged engine. Until a first look has filled the cache, the snapshot stays none.
    if (cache->computed) staged = cache->answer;
  }
  return update_pause_report(service, staged, core::now_unix_secs());
}

}  // namespace halvorix::daemon
