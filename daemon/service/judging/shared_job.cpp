/*
 * Turns the parsed output of one job that ran several checks back into an answer per check. The
 * booking works in passes that need their order: it marks the results spoiled by a check that
 * changed the tree, sums the times of the results that stand, splits the job's length over them,
 * and then records setup and parallelism for the backend. The other functions build the store keys
 * and the texts for checks that have no result.
 */
#include "daemon/service/judging/shared_job.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include <fmt/core.h>

#include "base/digest.hpp"
#include "exec/run_findings.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

std::string rewrites_key(std::string_view repo, std::string_view check) {
  std::string joined(repo);
  // Without a separator, "ab" with "c" and "a" with "bc" would hash to the same key.
  joined += '\0';
  joined += check;
  return fmt::format("runner/rewrites/{}", base::sha256_hex(joined));
}

bool rewrites_tree(const seam::TenantStore& store, std::string_view repo, std::string_view check) {
  auto held = seam::store_exists(store, rewrites_key(repo, check));
  return held && *held;
}

std::string setup_durations_key(std::string_view backend) { return fmt::format("--setup--on--{}", backend); }
std::string lanes_durations_key(std::string_view backend) { return fmt::format("--lanes--on--{}", backend); }

SharedJobBooking book_shared_job(const seam::TenantStore& store, const SharedJob& job, const exec::LanesRun& lanes) {
  const size_t n = job.checks.size();
  SharedJobBooking out;
  out.answers.resize(n);
  auto ended = [&](size_t i) -> const exec::LaneEnd* {
    return i < lanes.steps.size() ? std::get_if<exec::LaneEnd>(&lanes.steps[i]) : nullptr;
  };
  auto started = [&](size_t i) {
    return ended(i) || (i < lanes.steps.size() && std::holds_alternative<exec::LaneNeverEnded>(lanes.steps[i]));
  };

  // A check that ended with the tree changed is one that rewrites it from
  // now on; what ran beside it read a tree it changed.
  std::vector<bool> void_(n, false);
  for (size_t i = 0; i < n; ++i) {
    const exec::LaneEnd* end = ended(i);
    // A dirty check spoils the checks listed beside it, not itself: its own result stands unless a
    // dirty check's list names it too.
    if (!end || !end->dirty) continue;
    (void)seam::store_write(store, rewrites_key(job.repo, job.checks[i]), "1");
    if (i < lanes.beside.size())
      for (uint64_t j : lanes.beside[i])
        if (j < n) void_[j] = true;
  }

  double m = 0;
  size_t k = 0;
  size_t ran = 0;
  bool all_have = true;
  bool side_by_side = false;
  for (size_t i = 0; i < n; ++i) {
    if (!started(i)) continue;
    ++ran;
    if (i < lanes.beside.size() && !lanes.beside[i].empty()) side_by_side = true;
    // Only standing results add to m and k. A check that started but was voided or never ended
    // clears all_have, and the first such index is kept.
    if (ended(i) && !void_[i]) {
      m += std::max(0.0, ended(i)->secs);
      ++k;
    } else {
      all_have = false;
      if (!out.inconclusive) out.inconclusive = i;
    }
  }
  // A length that is not finite counts as 0, and a fraction rounds up: 10.2 seconds is booked as
  // 11.
  const double o = std::isfinite(job.secs) ? std::ceil(std::max(0.0, job.secs)) : 0.0;

  for (size_t i = 0; i < n; ++i) {
    const exec::LaneEnd* end = ended(i);
    if (!end) continue;
    if (void_[i]) {
      out.answers[i].voided = true;
      continue;
    }
    const double own = std::max(0.0, end->secs);
    // When each started check has a standing result, the whole length is split by own time: 100
    // seconds over own times of 30 and 10 gives 75 and 25. If the own times are all 0 it is split
    // evenly. If a result is missing, a check keeps just its own time and the rest becomes
    // unattributed.
    if (all_have && m > 0) out.answers[i].share_secs = o * own / m;
    else if (all_have) out.answers[i].share_secs = o / static_cast<double>(std::max<size_t>(k, 1));
    else out.answers[i].share_secs = own;
  }

  if (ran > 0 && all_have) {
    out.inconclusive.reset();
    if (lanes.took) {
      // Setup is what the job took outside its lanes: a length of 100 with lanes of 60 records 40.
      // The lanes figure is work over wall time, so 40 seconds of checks in 30 gives about 1.33;
      // it is skipped when no check had a neighbour.
      const double wall = *lanes.took;
      (void)store::record_duration(store, setup_durations_key(job.backend), std::max(o - wall, 0.0));
      if (wall > 0 && side_by_side)
        (void)store::record_duration(store, lanes_durations_key(job.backend), std::max(m / wall, 1.0));
    }
  } else if (out.inconclusive) {
    // Checks that ran at once can add up to more than the job's length, hence the floor at 0.
    out.unattributed_secs = std::max(o - m, 0.0);
  }
  return out;
}

std::string never_ended_reason(bool exited, int32_t code, std::string_view output,
                               const std::optional<std::string>& failure) {
  if (!exited)
    if (auto note = exec::stall_note(exited, output)) return fmt::format("never ended: the runner was {}", *note);
  if (failure) return fmt::format("never ended: {}", *failure);
  return fmt::format("never ended: the runner stopped ({})", exited ? fmt::format("exit {}", code) : "kill");
}

core::Waiting shared_job_wait(std::string_view check, std::string_view backend, std::string_view backend_label,
                              std::string_view reason) {
  core::Waiting w;
  w.why = fmt::format("infra: {} in a job shared on {} {}; no check result, nothing stored, booked as infra waste; it "
                      "runs again",
                      check, backend, reason);
  w.shown = fmt::format("{} in a job shared on {} never ended; it runs again", check, backend_label);
  return w;
}

}  // namespace halvorix::daemon
