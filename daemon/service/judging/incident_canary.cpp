/*
 * Judges a commit that ought to be green on one backend, so that a red there speaks against the
 * backend and not a change. `run_incident_canary` gets the commit from `known_green_tip`, or takes
 * the branch's present tip if the ask allows it, judges it as a probe move and reduces the
 * judgement to green or a red with its signature. Where a step cannot go on the answer is none,
 * which says nothing of the backend either way.
 */
#include "daemon/service/judging/incident_canary.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/text_helpers.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/judging/culprit.hpp"
#include "daemon/service/judging/job_judging.hpp"
#include "daemon/service/landed/landing.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_incident_canary {

// How far back the target's history is looked through for a green tree.
constexpr int kGreenLookBack = 50;

// The full-id test comes first, so no option or ref name reaches git through `commit`. The
// `^{commit}` suffix makes the check fail for an id that names a tree or blob.
bool holds_commit(const std::filesystem::path& mirror, std::string_view commit) {
  return base::is_full_hex_id(commit) && zazo::run_git(mirror, {"cat-file", "-e", fmt::format("{}^{{commit}}", commit)});
}

std::optional<std::string> target_tip(const std::filesystem::path& mirror, std::string_view to) {
  if (!is_safe_ref_name(to)) return std::nullopt;
  auto tip = zazo::run_git(mirror, {"rev-parse", "--verify", "-q", fmt::format("refs/heads/{}^{{commit}}", to)});
  if (!tip) return std::nullopt;
  std::string id(base::trim_unicode_space(*tip));
  if (!base::is_full_hex_id(id)) return std::nullopt;
  return id;
}

}  // namespace detail_incident_canary

std::optional<std::string> known_green_tip(TenantService& service, const Repo& repo, std::string_view to,
                                           const std::optional<std::string>& config) {
  using namespace detail_incident_canary;
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  // The last landing: a tree the queue tested green before it went in.
  if (auto landing = read_landing(service, repo.repo, to); landing && holds_commit(mirror, landing->tip))
    return landing->tip;
  // Verdicts are looked up by tree and config together, so without a config the history cannot be
  // searched.
  if (!config || !is_safe_ref_name(to)) return std::nullopt;
  // `--first-parent` stays on the commits the branch itself went through and skips those merged in
  // from the side. They come newest first, so the first green one found is the most recent.
  auto listed = zazo::run_git(mirror, {"log", "--first-parent", fmt::format("--max-count={}", kGreenLookBack),
                                       "--format=%H %T", fmt::format("refs/heads/{}", to)});
  if (!listed) return std::nullopt;
  const seam::TenantStore store = service.tenant_store();
  for (std::string_view line : core::output_lines(*listed, true)) {
    const size_t space = line.find(' ');
    if (space == std::string_view::npos) continue;
    auto verdict = verdict_for_tree(store, repo.repo, line.substr(space + 1), *config);
    // A failed lookup is treated like a missing verdict: the search moves on to the next older
    // commit.
    if (verdict && *verdict && (*verdict)->green) return std::string(line.substr(0, space));
  }
  return std::nullopt;
}

std::optional<CanaryRun> run_incident_canary(TenantService& service, const Repo& repo, const CanaryAsk& ask,
                                             const LogSink& log) {
  using namespace detail_incident_canary;
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  std::optional<std::string> tip = known_green_tip(service, repo, ask.to, ask.config);
  // This tip may itself be red, so a red canary on it is weaker evidence than one on a known green
  // tree.
  if (!tip && ask.tip_when_unknown) tip = target_tip(mirror, ask.to);
  if (!tip) {
    log(fmt::format("canary: no tree of {} is known to be green, so no canary runs", ask.to));
    return std::nullopt;
  }
  auto backends = repo_backends(service, repo);
  if (!backends) {
    log(fmt::format("canary: {}", backends.error().to_string()));
    return std::nullopt;
  }
  auto entry = backends->find(ask.backend);
  if (entry == backends->end()) return std::nullopt;
  // Only the asked backend is put in force, so the result speaks of that one.
  auto resources = probe_resources(service, repo, BackendsInForce{{entry->first, entry->second}}, nullptr);
  if (!resources) {
    log(fmt::format("canary: {}", resources.error().to_string()));
    return std::nullopt;
  }
  JudgedMove canary = probe_move(service, repo, mirror, ask.from, ask.to);
  // Target and head are the same commit, so the move carries no change that could be blamed for a
  // red.
  canary.to_sha = *tip;
  canary.head = *tip;
  canary.only = ask.only;
  canary.judge_kind = 6;
  canary.fresh = true;
  log(fmt::format("canary: {} at {} on {}", ask.to, core::first_chars(*tip, 10), ask.backend));
  auto judged = judge_move_on_backend(service, canary, *resources, nullptr, [](std::string_view) {});
  if (!judged) {
    log(fmt::format("canary: no result: {}", judged.error().to_string()));
    return std::nullopt;
  }
  std::vector<const JudgeCheck*> ran;
  for (const JudgeCheck& c : judged->checks)
    if (c.state != CheckState::not_affected) ran.push_back(&c);
  CanaryRun out;
  out.commit = *tip;
  // The emptiness test matters because `all_of` is true of an empty list: a judgement in which
  // every check was `not_affected` would otherwise pass as green.
  out.green = judged->commit && !ran.empty() &&
              std::all_of(ran.begin(), ran.end(), [](const JudgeCheck* c) { return c->state == CheckState::green; });
  if (!out.green) out.signature = judgement_failure_signature(*judged);
  // A red without a signature is dropped here, so a returned run that is not green always has one,
  // and the log line below may dereference it.
  if (!out.green && !out.signature) {
    log("canary: it judged nothing that tells a red of the backend's from a change's");
    return std::nullopt;
  }
  log(out.green ? std::string("canary: green") : fmt::format("canary: red: {}", *out.signature));
  return out;
}

}  // namespace halvorix::daemon
