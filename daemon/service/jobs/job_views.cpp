/*
 * Turns entries of the job table into rows for display, either as JSON objects or as a flat set of
 * values that another writer can format. The jobs view goes through job_entries, which walks the
 * table, has job_run_fields refill one shared JobRunFields for each row, and then copies that into
 * a JSON object with run_view. job_run_view does the same for a single row, looking up the change
 * number itself. The rows for an update's pause are built separately and more simply by
 * paused_job_view. Nothing here alters a job; the state word and the reason text are both derived
 * from the same fields of the entry, so their conditions must be kept in step.
 */
#include "daemon/service/jobs/job_views.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/text_helpers.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/judging/run_keys.hpp"

namespace halvorix::daemon {

namespace detail_job_views {

// Clamped at 0, because the unsigned difference would wrap to a huge number when `then` lies ahead
// of `now`: since(100, 130) is 0, not 2^64 - 30.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

constexpr std::string_view kPreparing = "preparing the commit to test";

// The run's expected seconds, rounded half away from zero; none without a
// run or an expectation.
nlohmann::json expected_of(const JobCheck* run) {
  // NaN, infinite and negative expectations count as none: llround has no usable result for the
  // first two, and a negative one would wrap in the cast.
  if (!run || !run->expected_secs || !std::isfinite(*run->expected_secs) || *run->expected_secs < 0)
    return nullptr;
  return static_cast<uint64_t>(std::llround(*run->expected_secs));
}

// Counts from the start of the run when there is one, otherwise from the creation of the job, so a
// job still preparing shows its own age.
uint64_t elapsed_of(const JobEntry& job, const JobCheck* run, uint64_t now) {
  return since(now, run ? run->began_secs : job.created_at);
}

}  // namespace detail_job_views

namespace detail_job_views {

// The tests overlap, so their order decides: a cancelled job that was also superseded reads
// "cancelling", and an adopted job with runs reads as adopted, not plainly "running". Each result
// is a string literal, so the view stays valid after the job is gone.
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

std::string_view job_state_word(const JobEntry& job) { return detail_job_views::state_word(job); }

std::string preparing_commit_text(const JobEntry& job, uint64_t now) {
  // Waiting on another job wins over any progress noted. Otherwise progress {"merge", 90} at now =
  // 100 gives "preparing the commit to test: merge (10 s)".
  if (job.blocked_by) return fmt::format("waiting for {} to end, to reuse its result", *job.blocked_by);
  if (job.progress)
    return fmt::format("preparing the commit to test: {} ({} s)", job.progress->first,
                       detail_job_views::since(now, job.progress->second));
  return std::string(detail_job_views::kPreparing);
}

std::string_view job_serves_word(const JobEntry& job) {
  switch (job.spec.kind) {
    case kJobKindTrain:
      return "batch";
    case kJobKindReplay:
      return "replay";
    case kJobKindTriggered:
      return "event";
    case kJobKindMeasure:
    case kJobKindOnDemand:
      return "run";
    // Takes in kJobKindMove, kJobKindOne and any kind without a case above.
    default:
      return "move";
  }
}

namespace detail_job_views {

// The run's expected seconds as a number; none without a run or an
// expectation.
std::optional<uint64_t> expected_secs_of(const JobCheck* run) {
  if (!run || !run->expected_secs || !std::isfinite(*run->expected_secs) || *run->expected_secs < 0)
    return std::nullopt;
  return static_cast<uint64_t>(std::llround(*run->expected_secs));
}

// The view points into the optional's own string, so that string must outlive it and stay
// unchanged.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

nlohmann::json text_or_null(std::optional<std::string_view> text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// One object of the jobs view. Its members are put in at the end of the
// object in ascending name order, so each goes in without a search and no
// pair is built on the way (a long table's answer is mostly this).
void run_view(nlohmann::json& out, const JobRunFields& f) {
  nlohmann::json row(nlohmann::json::value_t::object);
  auto& members = row.get_ref<nlohmann::json::object_t&>();
  const auto put = [&](std::string_view key, nlohmann::json value) {
    // The end hint is only right while the keys below stay in ascending order. A key out of place
    // still lands correctly, but costs a search.
    members.emplace_hint(members.end(), std::string(key), std::move(value));
  };
  put("adopted", f.adopted);
  put("as_of", f.as_of);
  put("backend", text_or_null(f.backend));
  put("backend_id", text_or_null(f.backend));
  put("backend_name", f.has_backend_name ? nlohmann::json(f.backend_name) : nlohmann::json(nullptr));
  put("change", f.change ? nlohmann::json(*f.change) : nlohmann::json(nullptr));
  put("check", text_or_null(f.check));
  put("elapsed", f.elapsed);
  put("expected", f.expected ? nlohmann::json(*f.expected) : nlohmann::json(nullptr));
  put("from", f.move);
  put("head", text_or_null(f.head));
  put("job", f.job);
  put("key", text_or_null(f.key));
  put("move", f.move);
  put("repo", f.repo);
  put("serves", f.serves);
  put("started", f.started);
  put("state", f.state);
  put("tenant", f.tenant);
  put("to", f.to);
  put("why", f.why);
  out.push_back(std::move(row));
}

}  // namespace detail_job_views

// `out` is reused from row to row, so every value must be set or cleared on each call, or the
// previous row's would show through; only names_seen is meant to carry over. The views set here
// hold only while the job, the run and the caller's texts live.
void job_run_fields(JobRunFields& out, uint64_t id, const JobEntry& job, std::string_view state,
                    std::string_view tenant, std::optional<uint64_t> change,
                    const std::map<std::string, std::optional<std::string>>* offer, uint64_t now, const JobCheck* run) {
  using namespace detail_job_views;
  out.job = id;
  out.as_of = now;
  out.adopted = job.adopted;
  // The run's own backend comes first, and the job's runs_on stands in when the run names none. An
  // empty name left after that becomes no backend at all.
  if (run) out.backend = run->backend.empty() ? view_of(job.runs_on) : std::optional<std::string_view>(run->backend);
  else out.backend = view_of(job.runs_on);
  if (out.backend && out.backend->empty()) out.backend.reset();
  out.has_backend_name = false;
  out.backend_name.clear();
  if (out.backend) {
    out.has_backend_name = true;
    // The cache is keyed by backend alone, so one JobRunFields must not be used with two different
    // offers.
    const auto seen = std::find_if(out.names_seen.begin(), out.names_seen.end(),
                                   [&](const auto& n) { return n.first == *out.backend; });
    if (seen != out.names_seen.end()) {
      out.backend_name = seen->second;
    } else {
      // Three cases: null means the backend is not in the offer and backend_label names it; an
      // offered backend with a label gets that label in brackets after kOwnComputeLabel; one
      // without a label, or with an empty one, gets kOwnComputeLabel alone.
      const std::optional<std::string>* label = nullptr;
      if (offer)
        if (auto it = offer->find(std::string(*out.backend)); it != offer->end()) label = &it->second;
      if (!label) out.backend_name = backend_label(*out.backend);
      else if (*label && !(*label)->empty())
        fmt::format_to(std::back_inserter(out.backend_name), "{} ({})", kOwnComputeLabel, **label);
      else out.backend_name = kOwnComputeLabel;
      // The cap keeps the linear search short. Past 16 names, a new one is simply worked out again
      // for each row.
      if (out.names_seen.size() < 16) out.names_seen.emplace_back(std::string(*out.backend), out.backend_name);
    }
  }
  out.change = change;
  out.check = run ? std::optional<std::string_view>(run->name) : std::nullopt;
  out.elapsed = elapsed_of(job, run, now);
  out.expected = expected_secs_of(run);
  out.move = job.move;
  out.head = view_of(job.spec.head);
  out.key = run ? std::optional<std::string_view>(run->check_key) : std::nullopt;
  out.repo = job.repo;
  out.serves = job_serves_word(job);
  out.started = job.created_at;
  out.state = state;
  out.tenant = tenant;
  out.to = job.spec.target;
  out.why.clear();
  // Cancellation is ruled out here to match state_word, which tests it first. A cancelled job
  // falls through to the reasons below.
  if ((job.stop_text || job.superseded_by) && !job.cancel.is_cancelled()) {
    if (job.stop_text) out.why = *job.stop_text;
    else if (job.superseded_by->by) fmt::format_to(std::back_inserter(out.why), "superseded by {}", *job.superseded_by->by);
    else out.why = "superseded";
  } else if (job.waiting_until) {
    // The arguments are swapped on purpose to give the time left: waiting until 130 at now = 100
    // reads 30 s, and a moment already past reads 0 s.
    fmt::format_to(std::back_inserter(out.why), "starts in {} s (waiting for more pushes to settle)",
                   since(*job.waiting_until, now));
  } else if (run) {
    out.why.append(run->name).append(" for key ").append(core::first_chars(run->check_key, 10));
  } else if (!job.blocked_by && !job.progress) {
    // The same text preparing_commit_text would return, assigned straight into the reused string
    // without a temporary.
    out.why = kPreparing;
  } else {
    out.why = preparing_commit_text(job, now);
  }
}

void job_run_view(nlohmann::json& out, uint64_t id, const JobEntry& job, std::string_view state,
                  std::string_view tenant, const std::vector<MoveView>& moves,
                  const std::map<std::string, std::optional<std::string>>* offer, uint64_t now, const JobCheck* run) {
  std::optional<uint64_t> change;
  for (const MoveView& m : moves)
    if (m.repo == job.repo && m.from == job.move) {
      // The first match ends the search even if it has no change number, which agrees with
      // MoveChanges.
      change = m.change;
      break;
    }
  JobRunFields fields;
  job_run_fields(fields, id, job, state, tenant, change, offer, now, run);
  detail_job_views::run_view(out, fields);
}

void paused_job_view(nlohmann::json& out, std::string_view tenant, uint64_t id, const JobEntry& job, uint64_t now,
                     const JobCheck* run) {
  using namespace detail_job_views;
  // Each inner pair starts with a string, so the JSON library reads the whole list as one object
  // and appends it as a single element.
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

// Mixing shifted copies of the first hash into the second makes the order of the pair count. A
// plain xor would give (a, b) and (b, a) the same hash, and 0 whenever both halves are equal.
size_t MoveChanges::Hash::operator()(const std::pair<std::string_view, std::string_view>& k) const {
  const size_t a = std::hash<std::string_view>()(k.first);
  return a ^ (std::hash<std::string_view>()(k.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

MoveChanges::MoveChanges(const std::vector<MoveView>& moves) {
  changes_.reserve(moves.size());
  // emplace leaves an existing key alone, which is what makes the first of a repeated move count.
  // The keys are views into `moves`, so that list must outlive this object unchanged.
  for (const MoveView& m : moves) changes_.emplace(std::pair<std::string_view, std::string_view>{m.repo, m.from}, m.change);
}

std::optional<uint64_t> MoveChanges::of(const JobEntry& job) const {
  const auto found = changes_.find({job.repo, job.move});
  // A move that is not listed and a listed move without a change number both give none.
  return found != changes_.end() ? found->second : std::nullopt;
}

void job_entries(nlohmann::json& out, const std::map<uint64_t, JobEntry>& table, const JobViewContext& ctx) {
  // get_ref below throws unless `out` is an array, and this also makes an empty table answer []
  // instead of null.
  if (out.is_null()) out = nlohmann::json::array();
  size_t rows = out.size();
  // A job without runs still takes one row: jobs with 0, 2 and 3 runs add 1 + 2 + 3 = 6 to the
  // rows already there.
  for (const auto& [id, job] : table) rows += job.checks.empty() ? 1 : job.checks.size();
  out.get_ref<nlohmann::json::array_t&>().reserve(rows);
  job_entry_fields(table, ctx, [&out](const JobRunFields& fields) { detail_job_views::run_view(out, fields); });
}

void health_job_entries(nlohmann::json& out, const std::map<uint64_t, JobEntry>& table, std::string_view tenant,
                        uint64_t now) {
  for (const auto& [id, job] : table) {
    // With no runs the loop below does nothing, so such a job gets exactly this one row. An empty
    // table leaves `out` as it came, null included.
    if (job.checks.empty()) paused_job_view(out, tenant, id, job, now, nullptr);
    for (const JobCheck& run : job.checks) paused_job_view(out, tenant, id, job, now, &run);
  }
}

// The runs are copied, so the result stays usable after the table changes.
std::vector<JobCheck> all_job_runs(const std::map<uint64_t, JobEntry>& table) {
  std::vector<JobCheck> out;
  for (const auto& [id, job] : table) out.insert(out.end(), job.checks.begin(), job.checks.end());
  return out;
}

}  // namespace halvorix::daemon
