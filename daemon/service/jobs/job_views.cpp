#include "daemon/service/jobs/job_views.hpp"

#include <cmath>
#include <unordered_map>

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

namespace detail_job_views {

std::string_view state_word(const JobEntry& job) {
  if (job.cancel.is_cancelled()) return "cancelling";
  if (job.stop_text || job.superseded_by) return "superseded, finishing a job still needed";
  if (job.waiting_until) return "debouncing";
  if (job.adopted) return "running, adopted from the daemon this one replaced";
  if (!job.checks.empty()) return "running";
  return "preparing";
}

}  // namespace detail_job_views

std::string job_state_text(const JobEntry& job) { return std::string(detail_job_views::state_word(job)); }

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

namespace detail_job_views {

// The change number of the job's move among the open moves, or null.
nlohmann::json change_of(const JobEntry& job, const std::vector<MoveView>& moves) {
  for (const MoveView& m : moves)
    if (m.repo == job.repo && m.from == job.move) return m.change ? nlohmann::json(*m.change) : nlohmann::json(nullptr);
  return nullptr;
}

// One object of the jobs view. Its members are put in at the end of the
// object in ascending name order, so each goes in without a search and no
// pair is built on the way (a long table's answer is mostly this).
void run_view(nlohmann::json& out, uint64_t id, const JobEntry& job, std::string_view state, std::string_view tenant,
              nlohmann::json change, const std::map<std::string, std::optional<std::string>>* offer, uint64_t now,
              const JobCheck* run) {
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
  else if (run) {
    const std::string key = core::first_chars(run->check_key, 10);
    why.reserve(run->name.size() + 9 + key.size());
    why.append(run->name).append(" for key ").append(key);
  }
  else why = preparing_commit_text(job, now);
  nlohmann::json row(nlohmann::json::value_t::object);
  auto& members = row.get_ref<nlohmann::json::object_t&>();
  const auto put = [&](std::string_view key, nlohmann::json value) {
    members.emplace_hint(members.end(), std::string(key), std::move(value));
  };
  put("adopted", job.adopted);
  put("as_of", now);
  put("backend", text_or_null(backend));
  put("backend_id", text_or_null(backend));
  put("backend_name", std::move(backend_name));
  put("change", std::move(change));
  put("check", run ? nlohmann::json(run->name) : nlohmann::json(nullptr));
  put("elapsed", elapsed_of(job, run, now));
  put("expected", expected_of(run));
  put("from", job.move);
  put("head", text_or_null(job.spec.head));
  put("job", id);
  put("key", run ? nlohmann::json(run->check_key) : nlohmann::json(nullptr));
  put("move", job.move);
  put("repo", job.repo);
  put("serves", job_serves_word(job));
  put("started", job.created_at);
  put("state", state);
  put("tenant", tenant);
  put("to", job.spec.target);
  put("why", std::move(why));
  out.push_back(std::move(row));
}

}  // namespace detail_job_views

void job_run_view(nlohmann::json& out, uint64_t id, const JobEntry& job, std::string_view state,
                  std::string_view tenant, const std::vector<MoveView>& moves,
                  const std::map<std::string, std::optional<std::string>>* offer, uint64_t now, const JobCheck* run) {
  detail_job_views::run_view(out, id, job, state, tenant, detail_job_views::change_of(job, moves), offer, now, run);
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

namespace detail_job_views {

struct MoveKeyHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& k) const {
    const size_t a = std::hash<std::string_view>()(k.first);
    return a ^ (std::hash<std::string_view>()(k.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

}  // namespace detail_job_views

void job_entries(nlohmann::json& out, const std::map<uint64_t, JobEntry>& table, const JobViewContext& ctx) {
  // The open moves' change numbers by (repo, move), looked up once a job;
  // the first of a repeated move counts, as a walk of the list would find.
  std::unordered_map<std::pair<std::string_view, std::string_view>, const MoveView*, detail_job_views::MoveKeyHash>
      changes;
  changes.reserve(ctx.moves.size());
  for (const MoveView& m : ctx.moves) changes.emplace(std::pair<std::string_view, std::string_view>{m.repo, m.from}, &m);
  if (out.is_null()) out = nlohmann::json::array();
  size_t rows = out.size();
  for (const auto& [id, job] : table) rows += job.checks.empty() ? 1 : job.checks.size();
  out.get_ref<nlohmann::json::array_t&>().reserve(rows);
  for (const auto& [id, job] : table) {
    const std::string_view state = detail_job_views::state_word(job);
    const auto found = changes.find({job.repo, job.move});
    const nlohmann::json change =
        found != changes.end() && found->second->change ? nlohmann::json(*found->second->change) : nullptr;
    if (job.checks.empty())
      detail_job_views::run_view(out, id, job, state, ctx.tenant, change, ctx.offer, ctx.now, nullptr);
    for (const JobCheck& run : job.checks)
      detail_job_views::run_view(out, id, job, state, ctx.tenant, change, ctx.offer, ctx.now, &run);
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
