/*
 * Holds the shared rules for reading an item's state: where open work is listed, which ladder
 * applies, how far it is spent and whether a claim still stands. The ladder comes from the repo
 * file at the item's target and is chosen by the item's kind; steps_spent then gives the index of
 * the next rung in it. A claim is judged by the silence since claim_heard, set against
 * claim_window. Times are in seconds, and differences are guarded because the types are unsigned.
 */
#include "daemon/service/work/work_state.hpp"

#include <set>

#include "daemon/service/booking/agent_records.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "config/repo_file.hpp"
#include "core/clock.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/state_readers.hpp"
#include "store/record_files.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_work_state {

// The ladders at a repo's target branch: the repo file's there, else the
// defaults (also for a repo no longer registered, or a registry that cannot
// be read).
config::Ladders ladders_at_target(TenantService& service, std::string_view repo, std::string_view to) {
  config::Ladders ladders;  // the defaults unless the repo file sets one
  auto found = find_repo(service.tenant_store(), repo);
  if (found && *found) {
    ladders = repo_file_at_target(service, **found, to).ladders;
  }
  return ladders;
}

// The item's rungs from the ladders at its target: none for advice, the
// conflict ladder for a rebase, the red one for a fix.
std::vector<config::Rung> item_rungs(const config::Ladders& ladders, core::WorkKind kind) {
  // With no rungs, zero steps spent already reach the ladder's size, so the refund step never
  // moves advice up.
  if (kind == core::WorkKind::advice) return {};
  return config::ladder_rungs(ladders, kind == core::WorkKind::rebase ? config::LadderKind::conflict
                                                                        : config::LadderKind::red);
}

}  // namespace detail_work_state

}  // namespace halvorix::daemon


namespace halvorix::daemon {

uint64_t work_now(TenantService& service) {
  // The function is copied out, so the call below runs on its own copy and not on the shared one.
  std::function<uint64_t()> clock = *service.work_clock.read();
  if (!clock) return service.now_secs();
  // A test's own clock cannot say when what it decided turns.
  core::ClockWatch::note_unwatched_read();
  return clock();
}

Result<std::vector<Work>> list_open_work(TenantService& service) {
  const seam::TenantStore store = service.tenant_store();
  // Either folder failing to read fails the whole listing; a partial list is not passed off as
  // complete.
  HX_ASSIGN(std::vector<Work> out, read_work_dir(store, "open-work/"));
  // Records not yet moved to their escaped keys follow, unless the change
  // has a newer one.
  HX_ASSIGN(std::vector<Work> legacy, read_work_dir(store, "work/"));
  std::set<std::pair<std::string, std::string>> listed;
  for (const Work& w : out) listed.emplace(w.repo, w.from);
  // The insert fails for a key already listed, which drops the older record. With fix-1 in the
  // first folder and fix-1 and fix-2 in the second, the answer is the new fix-1 and the old fix-2.
  for (Work& w : legacy)
    if (listed.emplace(w.repo, w.from).second) out.push_back(std::move(w));
  return out;
}

Result<std::vector<core::AgentSeen>> list_agents_at_work(TenantService& service) {
  return list_agent_hosts(service.tenant_store());
}

std::map<std::string, uint64_t> agents_last_calls(TenantService& service) {
  std::map<std::string, uint64_t> out;
  auto agents = list_agents_at_work(service);
  // An unreadable list gives an empty map, and claims are then judged by their claim time alone.
  if (!agents) return out;
  for (const auto& a : *agents) out[a.who] = a.last;
  return out;
}

Result<std::vector<std::string>> agent_repo_names(TenantService& service) {
  HX_ASSIGN(auto repos, load_repos(service.tenant_store()));
  std::vector<std::string> out;
  for (const auto& r : repos)
    if (r.agents && !r.shadow) out.push_back(r.repo);
  return out;
}

Result<std::optional<std::string>> ladder_prompt(TenantService& service, const Repo& repo, std::string_view target,
                                                 const config::Rung& rung) {
  // A prompt written in the rung wins over a file. A rung with neither gives an empty option,
  // which is not an error.
  if (rung.prompt) return rung.prompt;
  if (!rung.file) return std::optional<std::string>{};
  // The file is read from the mirror at the branch that holds the config for this target, so no
  // checkout is needed; a failed git call is returned as the error.
  HX_ASSIGN(std::string text, zazo::run_git(repo_mirror_path(service, repo.repo),
                                            {"show", fmt::format("refs/heads/{}:{}", config_source_branch(repo, target),
                                                                 *rung.file)}));
  return std::optional<std::string>(std::move(text));
}

uint64_t steps_spent(const Work& work) {
  const uint64_t tried = work.attempts.size();
  // Steps handed back do not count: three attempts with one handed back leave two spent, so
  // ladder[2] is next. More handed back than tried gives zero instead of wrapping round.
  return tried > work.handed_back ? tried - work.handed_back : 0;
}

// Looks the ladders up at every call; a loop over many items does better with TargetLadders.
std::vector<config::Rung> ladder_for_item(TenantService& service, const Work& work) {
  if (work.kind == core::WorkKind::advice) return {};
  return detail_work_state::item_rungs(detail_work_state::ladders_at_target(service, work.repo, work.to), work.kind);
}

std::vector<config::Rung> TargetLadders::for_item(TenantService& service, const Work& work) {
  if (work.kind == core::WorkKind::advice) return {};
  auto key = std::make_pair(work.repo, work.to);
  // Both ladders of a target are kept under one key, so a rebase and a fix for it share one
  // lookup. An entry is not refreshed while the object lives, so a repo file changed meanwhile
  // shows only through a new one.
  auto found = read_.find(key);
  if (found == read_.end()) found = read_.emplace(key, detail_work_state::ladders_at_target(service, work.repo, work.to)).first;
  return detail_work_state::item_rungs(found->second, work.kind);
}

std::vector<core::LadderAttempt> ladder_attempts(const std::vector<config::Rung>& ladder) {
  std::vector<core::LadderAttempt> out;
  out.reserve(ladder.size());
  for (const auto& r : ladder) out.push_back(core::LadderAttempt{r.name, r.agent});
  return out;
}

nlohmann::json rung_view(uint64_t attempts, uint64_t handed_back, uint64_t rungs, const config::Rung& rung) {
  // Counts from one: two attempts with none handed back show as rung 3. It is not capped at
  // `rungs`, so the caller has to pass a rung that exists.
  const uint64_t n = attempts > handed_back ? attempts - handed_back + 1 : 1;
  return nlohmann::json{{"name", rung.name},
                        {"n", n},
                        {"of", rungs},
                        {"agent", rung.agent ? nlohmann::json(*rung.agent) : nlohmann::json(nullptr)}};
}

// The later of the claim and its agent's last call, so a call made before the claim does not
// shorten it. Without a claim time or a known call the answer is 0, which claim_live sees as a
// very long silence.
uint64_t claim_heard(const Work& work, const std::map<std::string, uint64_t>& last_calls) {
  uint64_t heard = work.claimed_at.value_or(0);
  if (work.claimed_by)
    if (auto it = last_calls.find(*work.claimed_by); it != last_calls.end()) heard = std::max(heard, it->second);
  return heard;
}

uint64_t claim_window(const Work& work, uint64_t claim_lease) {
  // An item's own lease can only widen the window: with a claim lease of 900, a lease of 3600
  // gives 4200, while a lease of 100 gives 700 and the 900 stands.
  return work.lease ? std::max(claim_lease, *work.lease + 600) : claim_lease;
}

bool claim_live(const Work& work, uint64_t now, uint64_t claim_lease,
                const std::map<std::string, uint64_t>& last_calls) {
  if (!work.claimed_by) return false;
  const uint64_t heard = claim_heard(work, last_calls);
  // A call stamped later than `now` counts as no silence. A silence exactly as long as the window
  // still leaves the claim live.
  const uint64_t silence = now > heard ? now - heard : 0;
  return silence <= claim_window(work, claim_lease);
}

Result<std::optional<std::string>> read_branch_owner(const seam::TenantStore& store, std::string_view repo,
                                                     std::string_view branch) {
  return read_move_author(store, repo, branch);
}

}  // namespace halvorix::daemon
