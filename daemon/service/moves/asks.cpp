/*
 * Records requests for a branch's checks and works through them on later passes. ask_branch_checks
 * writes the branch to the stored wanted list and gives the ask a number; asks_step reads that
 * list, opens a change where one is needed, and returns rows telling what became of the requests.
 * mark_change_wanted takes a branch off the list unless its ask is newer than the pass, which it
 * judges by the mark from note_ask_mark, so the mark must be noted in the pass before wants are
 * served. The numbers, marks and failures live in the service's shared ask tables, each behind its
 * own lock.
 */
#include "daemon/service/moves/asks.hpp"
#include "core/context_texts.hpp"

#include <atomic>
#include <map>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "bound/guarded.hpp"
#include "daemon/service/moves/shown_view.hpp"
#include "daemon/service/moves/wanted.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/forge/open_change.hpp"
#include "forge/forge.hpp"
#include "config/branch_load.hpp"
#include "core/clock.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/work/issue_store.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_asks {

AskTables& ask_tables(TenantService& service) { return service.asks; }

}  // namespace detail_asks

Status ask_branch_checks(TenantService& service, std::string_view repo, std::string_view branch) {
  using namespace detail_asks;
  HX_ASSIGN(std::optional<Repo> found, find_repo(service.tenant_store(), repo));
  if (!found) return fail("{} is not registered", repo);
  auto conn = cached_forge_client(service, *found, found->shadow);
  if (!conn || !conn->forge)
    return fail((conn ? Error("no forge client") : std::move(conn.error()))
                    .context(fmt::format("could not check that `{}` is on {}", branch, repo)));
  auto tip = conn->forge->branch_tip(repo, branch);
  if (!tip) return fail(std::move(tip.error()).context(fmt::format("could not check that `{}` is on {}", branch, repo)));
  // The answer has two layers: an error means the forge could not be asked, an empty value means
  // that it has no such branch. The wanted list is touched only once a tip is known.
  if (!*tip)
    return fail("branch `{}` is not on {}: nothing was asked. Push it (`git push -u origin {}`), then run `halvorix "
                "done` again",
                branch, repo, branch);
  AskTables& tables = ask_tables(service);
  {
    // The lock covers both the list write and the numbering. mark_change_wanted holds the same
    // lock while it compares and removes, so a removal cannot slip in between and drop a fresh
    // ask. If the list write fails, no number is taken.
    auto asked = tables.asked_branches.lock();
    HX_TRY(set_wanted(service.tenant_store(), repo, branch, true));
    const uint64_t number = tables.next_ask_number.fetch_add(1);
    (*asked)[{std::string(repo), std::string(branch)}] = number;
  }
  // Marked due only after the list is written and the lock released, so a pass that follows finds
  // the branch on the list.
  events::mark_repo_due(service, repo, "mark");
  return ok();
}

void note_ask_mark(TenantService& service, std::string_view repo) {
  using namespace detail_asks;
  AskTables& tables = ask_tables(service);
  // The counter is read, not advanced. With the counter at 7 the mark is 7: an earlier ask has at
  // most 6 and counts as old, while the next one takes 7 and counts as new.
  const uint64_t mark = tables.next_ask_number.load();
  {
    auto marks = tables.ask_mark_at_step.read();
    // When no ask was made since the last step the mark is unchanged, and the write below is
    // skipped.
    if (auto it = marks->find(std::string(repo)); it != marks->end() && it->second == mark) return;
  }
  (*tables.ask_mark_at_step.lock())[std::string(repo)] = mark;
}

std::optional<uint64_t> ask_mark_of(TenantService& service, std::string_view repo) {
  auto marks = detail_asks::ask_tables(service).ask_mark_at_step.lock();
  auto it = marks->find(std::string(repo));
  if (it == marks->end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> ask_number_of(TenantService& service, std::string_view repo, std::string_view branch) {
  auto asked = detail_asks::ask_tables(service).asked_branches.lock();
  auto it = asked->find({std::string(repo), std::string(branch)});
  if (it == asked->end()) return std::nullopt;
  return it->second;
}

Result<bool> mark_change_wanted(TenantService& service, std::string_view repo, std::string_view branch) {
  using namespace detail_asks;
  // The mark is copied out and its lock released before asked_branches is locked, so the two locks
  // are not held together here.
  const std::optional<uint64_t> mark = ask_mark_of(service, repo);
  AskTables& tables = ask_tables(service);
  auto asked = tables.asked_branches.lock();
  const std::pair<std::string, std::string> key{std::string(repo), std::string(branch)};
  auto it = asked->find(key);
  // The mark is the number the next ask was to take when the step read the
  // forge, so an ask numbered at the mark or above came after that read.
  if (it != asked->end() && (!mark || it->second >= *mark)) return true;
  // A listed branch without a kept number also gets here and is taken off as old. Should the list
  // write fail after the erase, the branch is still listed and the next call tries the removal
  // again.
  if (it != asked->end()) asked->erase(it);
  HX_TRY(set_wanted(service.tenant_store(), repo, branch, false));
  return false;
}

}  // namespace halvorix::daemon

namespace halvorix::daemon {

namespace detail_asks {

// The target is left empty because most rows are made before it is known; the landed row fills it
// in afterwards.
MoveView asked_row(const Repo& repo, std::string_view branch, std::string_view state, std::string why) {
  MoveView v;
  v.repo = repo.repo;
  v.from = std::string(branch);
  v.state = std::string(state);
  v.why = std::move(why);
  return v;
}

// Dropping the entry also resets the count, so a later failure of the same branch starts again at
// the shortest pause.
void forget_failure(AskTables& tables, std::string_view repo, std::string_view branch) {
  tables.ask_failures.lock()->erase({std::string(repo), std::string(branch)});
}

// The branch's tip in the mirror: as every step reads it (the stored refs
// first), or, for a name git is not handed as an argument, through git's
// name lookup; none when the mirror has no such branch.
std::optional<std::string> asked_tip(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                     std::string_view branch) {
  if (!is_safe_ref_name(branch)) {
    auto named = zazo::resolve_name(mirror, fmt::format("refs/heads/{}", branch));
    return named ? std::optional<std::string>(std::move(*named)) : std::nullopt;
  }
  auto head = branch_head_sha(service, repo.repo, mirror, branch);
  return head ? std::move(*head) : std::nullopt;
}

// The target the branch's own branch file at the mirror's default branch
// (its commit, or the error of reading it) names.
Result<std::string> asked_target(const std::filesystem::path& mirror, const Result<std::string>& default_commit,
                                 std::string_view branch) {
  // The steps sit in a lambda so that whichever of them fails, the error gets the same outer
  // context below.
  auto attempt = [&]() -> Result<std::string> {
    if (!default_commit) return std::unexpected(default_commit.error());
    const std::string& base = *default_commit;
    HX_ASSIGN(auto found, branch_file_text_at(mirror, base, branch));
    if (!found) return fail("{} has no .ci/{}.yaml and no .ci/default.yaml", base, branch);
    auto file = config::parse_branch_file(found->second);
    if (!file) return fail(std::move(file.error()).context(found->first));
    return file->to;
  };
  auto target = attempt();
  if (!target)
    return fail(std::move(target.error()).context(fmt::format("{} was asked for: its branch file on the default branch",
                                                              branch)));
  return target;
}

}  // namespace detail_asks

uint64_t ask_retry_pause(uint32_t attempts) {
  // One failure gives 30 s, two give 60 s and seven give 1,920 s. From the eighth on the shift
  // stays at 7, which makes 3,840 s and is capped to 3,600, so a large count cannot overflow the
  // shift.
  const uint32_t exponent = std::min<uint32_t>(attempts == 0 ? 0 : attempts - 1, 7);
  return std::min<uint64_t>(30ull << exponent, 3600);
}

// A branch takes the first case that fits: open change or shadow mode, still in its retry pause,
// no tip in the mirror, and last the attempt to land or open it. A failed attempt becomes a row
// and the loop goes on, whereas a failure to update the wanted list ends the step with an error.
Result<std::vector<MoveView>> asks_step(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                        const seam::TenantStore& store,
                                        const std::set<std::string>& open_change_branches) {
  using namespace detail_asks;
  HX_ASSIGN(const std::vector<std::string> wanted, read_wanted(store, repo.repo));
  AskTables& tables = ask_tables(service);
  std::vector<MoveView> rows;
  // The default branch's commit, read once when a branch first needs it.
  std::optional<Result<std::string>> default_commit;
  for (const std::string& branch : wanted) {
    const std::pair<std::string, std::string> key{repo.repo, branch};
    if (open_change_branches.contains(branch) || repo.shadow) {
      forget_failure(tables, repo.repo, branch);
      HX_TRY(mark_change_wanted(service, repo.repo, branch));
      continue;
    }
    {
      auto failures = tables.ask_failures.lock();
      // During the pause the stored message is shown again without touching the mirror or the
      // forge, and the branch stays on the wanted list.
      if (auto it = failures->find(key); it != failures->end() && !service.clock->reached(it->second.retry_at)) {
        // "{}; tried again in {} s": the seconds are filled when the row is
        // shown.
        CountDown retry;
        retry.slot = CountDown::Slot::retry;
        // This text names no seconds, so the row's own reason stays the same while the pause runs;
        // the pieces carry the retry time for the countdown.
        retry.neutral = fmt::format("{}; tried again soon", it->second.message);
        retry.pieces = {text_piece(fmt::format("{}; tried again in ", it->second.message)),
                        clock_piece(CountDown::Piece::Kind::secs_until, it->second.retry_at), text_piece(" s")};
        MoveView row = asked_row(repo, branch, "error", retry.neutral);
        keep_count_down(row, std::move(retry));
        rows.push_back(std::move(row));
        continue;
      }
    }
    const std::optional<std::string> commit = asked_tip(service, repo, mirror, branch);
    if (!commit) {
      forget_failure(tables, repo.repo, branch);
      // A kept ask came after the forge was read, so the mirror may simply not have the branch
      // yet. Otherwise the branch was taken off the list and its "gone" row is the news of that.
      HX_ASSIGN(const bool kept, mark_change_wanted(service, repo.repo, branch));
      if (kept)
        rows.push_back(asked_row(repo, branch, "waiting",
                                 "asked for after this pass read the forge: its branch is read next"));
      else
        rows.push_back(asked_row(repo, branch, "gone",
                                 fmt::format("{} was asked for and is not on the forge: push it, then ask again", branch)));
      continue;
    }
    // Early returns on error leave only this lambda, so one branch's failure does not stop the
    // others. The bool carries nothing, as both successful ends return true.
    auto attempt = [&]() -> Result<bool> {
      // The result is kept even when it is an error, so the remaining branches of this pass report
      // the same failure without another read.
      if (!default_commit) default_commit = origin_default_branch(mirror, "");
      HX_ASSIGN(const std::string target, asked_target(mirror, *default_commit, branch));
      // A branch whose commit is already in the target has nothing left to merge, so no change is
      // opened. If the target has no tip in the mirror, this test is skipped and open_change
      // decides.
      if (auto tip = asked_tip(service, repo, mirror, target))
        if (is_ancestor_cached(service, repo.repo, mirror, *commit, *tip)) {
          forget_failure(tables, repo.repo, branch);
          MoveView landed = asked_row(repo, branch, "landed", fmt::format("{} is already in {}", branch, target));
          landed.to = target;
          rows.push_back(std::move(landed));
          return true;
        }
      // The words `done` left, else the default ones.
      HX_ASSIGN(const std::optional<AskText> words, read_ask_text(store, repo.repo, branch));
      auto opened = open_change(service, repo, branch, target, fmt::format("{} is done", branch),
                                words ? ChangeTexts{words->title, words->body} : ChangeTexts{});
      if (!opened) return fail(std::move(opened.error()).context(core::opening_context(branch, target)));
      forget_failure(tables, repo.repo, branch);
      events::mark_repo_due(service, repo.repo, "mark");
      return true;
    };
    auto settled = attempt();
    if (settled) {
      // An ask made during the attempt has a number at or above the mark, so the branch stays
      // listed and is looked at again in the next pass.
      HX_TRY(mark_change_wanted(service, repo.repo, branch));
      continue;
    }
    const std::string message = settled.error().to_string();
    {
      auto failures = tables.ask_failures.lock();
      auto it = failures->find(key);
      // The count goes up by one per failure in a row. A first failure at second 1000 may be
      // retried at 1030, and a second one at 1030 waits until 1090.
      const uint32_t attempts = it == failures->end() ? 1 : it->second.attempts + 1;
      // By the service's clock, which says when it is tried again.
      (*failures)[key] = AskTables::AskFailure{service.now_secs() + ask_retry_pause(attempts), attempts, message};
    }
    rows.push_back(asked_row(repo, branch, "error", message));
  }
  return rows;
}

}  // namespace halvorix::daemon
