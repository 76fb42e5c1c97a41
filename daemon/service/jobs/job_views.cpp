#include "daemon/service/jobs/job_views.hpp"

#include <cmath>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/text_helpers.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/judging/run_keys.hpp"

namespace halvorix::daemon {

namespace detail_job_views {

uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The run's expected seconds, rounded half away from zero; none without a
// run or an expectation.
nlohmann::json expected_of(const JobCheck* run) {
  if (!run || !run->expected_secs || !std::isfinite(*run->expected_secs) || *run->expected_secs < 0)
    return nullptr;
  return static_cast<uint64_t>(std::llround(*run->expected_secs));
}

uint64_t elapsed_of(const JobEntry& job, const JobCheck* run, uint64_t now) {
  return since(now, run ? run->began_secs : job.created_at);
}

// What a superseded job whose result is still needed says of it.
std::string superseded_text(const JobEntry& job) {
  if (job.stop_text) return *job.stop_text;
  const core::SupersededBy& by = *job.superseded_by;
  return by.by ? fmt::format("superseded by {}", *by.by) : std::string("superseded");
}

}  // namespace detail_job_views

std::string job_state_text(const JobEntry& job) {
  if (job.cancel.is_cancelled()) return "cancelling";
  if (job.stop_text || job.superseded_by) return "superseded, finishing a job still needed";
  if (job.waiting_until) return "debouncing";
  if (job.adopted) return "running, adopted from the daemon this one replaced";
  if (!job.checks.empty()) return "running";
  return "preparing";
}

std::string preparing_commit_text(const JobEntry& job, uint64_t now) {
  if (job.blocked_by) return fmt::format("waiting for {} to end, to reuse its result", *job.blocked_by);
  if (job.progress)
    return fmt::format("preparing the commit to test: {} ({} s)", job.progress->first,
                       detail_job_views::since(now, job.progress->second));
  return "preparing the commit to test";
}

std::string_view job_serves_word(const JobEntry& job) {
  switch (job.spec.kind) {
    case kJobKindTrain:
      return "batch";
    case kJobKindReplay:
      return "replay";
    case kJobKindMeasure:
    case kJobKindOnDemand:
    case kJobKindTriggered:
      return "run";
    default:
      return "move";
  }
}

void job_run_view(nlohmann::json& out, uint64_t id, const JobEntry& job, std::string_view state,
                  std::string_view tenant, const std::vector<MoveView>& moves,
                  const std::map<std::string, std::optional<std::string>>* offer, uint64_t now, const JobCheck* run) {
  using namespace detail_job_views;
  nlohmann::json change = nullptr;
  for (const MoveView& m : moves)
    if (m.repo == job.repo && m.from == job.move) {
      if (m.change) change = *m.change;
      break;
    }
  std::optional<std::string> backend;
  if (run) backend = run->backend.empty() ? job.runs_on : std::optional<std::string>(run->backend);
  else backend = job.runs_on;
  if (backend && backend->empty()) backend.reset();
  nlohmann::json backend_name = nullptr;
  if (backend) {
    const std::optional<std::string>* label = nullptr;
    if (offer)
      if (auto it = offer->find(*backend); it != offer->end()) label = &it->second;
    if (!label) backend_name = backend_label(*backend);
    else if (*label && !(*label)->empty()) backend_name = fmt::format("{} ({})", kOwnComputeLabel, **label);
    else backend_name = std::string(kOwnComputeLabel);
  }
  std::string why;
  if ((job.stop_text || job.superseded_by) && !job.cancel.is_cancelled()) why = superseded_text(job);
  else if (job.waiting_until)
    why = fmt::format("starts in {} s (waiting for more pushes to settle)", since(*job.waiting_until, now));
  else if (run) why = fmt::format("{} for key {}", run->name, core::first_chars(run->check_key, 10));
  else why = preparing_commit_text(job, now);
  out.push_back({{"job", id},
                 {"as_of", now},
                 {"state", state},
                 {"tenant", tenant},
                 {"repo", job.repo},
                 {"move", job.move},
                 {"from", job.move},
                 {"change", change},
                 {"started", job.created_at},
                 {"to", job.spec.target},
                 {"serves", job_serves_word(job)},
                 {"head", text_or_null(job.spec.head)},
                 {"check", run ? nlohmann::json(run->name) : nlohmann::json(nullptr)},
                 {"backend", text_or_null(backend)},
                 {"backend_id", text_or_null(backend)},
                 {"backend_name", backend_name},
                 {"elapsed", elapsed_of(job, run, now)},
                 {"expected", expected_of(run)},
                 {"key", run ? nlohmann::json(run->check_key) : nlohmann::json(nullptr)},
                 {"adopted", job.adopted},
                 {"why", why}});
}

void paused_job_view(nlohmann::json& out, std::string_view tenant, uint64_t id, const JobEntry& job, uint64_t now,
                     const JobCheck* run) {
  using namespace detail_job_views;
  out.push_back({{"tenant", tenant},
                 {"job", id},
                 {"repo", job.repo},
                 {"move", job.move},
                 {"check", run ? nlohmann::json(run->name) : nlohmann::json(nullptr)},
                 {"elapsed", elapsed_of(job, run, now)},
                 {"expected", expected_of(run)},
                 {"why", run ? "runs on; the new daemon adopts it and books its result"
                             : "starts nothing new until the new daemon resumes"}});
}

void job_entries(nlohmann::json& out, const std::map<uint64_t, JobEntry>& table, const JobViewContext& ctx) {
  for (const auto& [id, job] : table) {
    const std::string state = job_state_text(job);
    if (job.checks.empty()) job_run_view(out, id, job, state, ctx.tenant, ctx.moves, ctx.offer, ctx.now, nullptr);
    for (const JobCheck& run : job.checks)
      job_run_view(out, id, job, state, ctx.tenant, ctx.moves, ctx.offer, ctx.now, &run);
  }
}

void health_job_entries(nlohmann::json& out, const std::map<uint64_t, JobEntry>& table, std::string_view tenant,
                        uint64_t now) {
  for (const auto& [id, job] : table) {
    if (job.checks.empty()) paused_job_view(out, tenant, id, job, now, nullptr);
    for (const JobCheck& run : job.checks) paused_job_view(out, tenant, id, job, now, &run);
  }
}

std::vector<JobCheck> all_job_runs(const std::map<uint64_t, JobEntry>& table) {
  std::vector<JobCheck> out;
  for (const auto& [id, job] : table) out.insert(out.end(), job.checks.begin(), job.checks.end());
  return out;
}

}  // namespace halvorix::daemon
