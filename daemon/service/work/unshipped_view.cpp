/*
 * Tells where each change that is not live yet stands: in an open move, between two branches of
 * the promotion chain, or waiting for the release. `unshipped_view` gathers the tenant's data once
 * into `Shared`, `repo_record` turns it into one record per repo, and `tenant_unshipped_answer`
 * builds the reply from the records. Landed changes are placed by looking their commit up in sets
 * of commits read from the repo's mirror. Several gaps, such as an absent mirror or branch, become
 * a sentence in `missing` and do not fail the request.
 */
#include "daemon/service/work/unshipped_view.hpp"

#include "daemon/service/booking/seen_marks.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "config/branch_load.hpp"
#include "config/event_checks.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "core/facts_query.hpp"
#include "core/text_helpers.hpp"
#include "daemon/goal/flow_report.hpp"
#include "daemon/goal/goal_series.hpp"
#include "daemon/registry.hpp"
#include "daemon/release/unshipped_model.hpp"
#include "daemon/service/forge/branch_files.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/judging/work_helpers.hpp"
#include "daemon/service/landed/landed_targets.hpp"
#include "daemon/service/landed/landed_to_live.hpp"
#include "daemon/service/landed/landing.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/work/work_filters.hpp"
#include "daemon/service/work/work_state.hpp"
#include "store/record_files.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_unshipped_view {

// How far back landed records are read, whatever `hours` asks for, so a change that landed before
// the window can still be listed as unshipped.
constexpr uint64_t kGoalReach = 5'356'800;  // 62 days
// Looked for as text inside a move's `why`, so the wording here has to match the wording written
// there.
constexpr std::string_view kNoAgentHost = "waiting for an agent: none attached";

// One link of the promotion chain.
struct Link {
  std::string from, to, words;
  std::optional<std::string> stuck;
  // None means the mirror could not tell, which differs from an empty set, where everything has
  // been promoted.
  std::optional<std::set<std::string>> commits;  // of `from` not yet on `to`
};

// Returns the words for a link and copies them to `stuck` when it will not move on by itself;
// otherwise `stuck` is left as it was. A red move from main to prod with the reason "tests failed"
// gives "main → prod is red: tests failed" in both.
std::string link_words(const std::string& from, const std::string& to, const MoveView* entry, bool automatic,
                       std::optional<std::string>& stuck) {
  if (entry) {
    std::string words = entry->why.empty() ? fmt::format("{} → {} is {}", from, to, entry->state)
                                           : fmt::format("{} → {} is {}: {}", from, to, entry->state, entry->why);
    // Only a move blocked on its target counts as stuck; one blocked on something else is
    // described but not marked.
    const bool blocked_on_target = entry->state == "blocked" && entry->wait && entry->wait->on == "target";
    if (entry->state == "red" || entry->state == "paused" || entry->state == "conflict" || blocked_on_target)
      stuck = words;
    return words;
  }
  if (automatic) return fmt::format("{} → {} opens on the next pass (promote: auto)", from, to);
  std::string words = fmt::format(
      "nothing promotes {} to {}: no change is open and its branch file does not say `promote: auto`", from, to);
  stuck = words;
  return words;
}

std::optional<uint64_t> seen_time(const seam::TenantStore& store, const std::string& repo, const std::string& head) {
  return read_first_seen(store, repo, head);
}

bool waits_for_agent_host(std::string_view why) { return why.find(kNoAgentHost) != std::string_view::npos; }

// Every parsed branch file of the repo by its name on the target.
std::map<std::string, config::BranchFile> branch_files_of(TenantService& service, const Repo& repo) {
  std::map<std::string, config::BranchFile> out;
  for (const std::string& path : ci_files_on_target(service, repo)) {
    // The name is the path without its folder and ending: ".ci/main.yaml" becomes "main", and
    // ".ci/team/x.yaml" becomes "team/x".
    std::string_view name = path;
    if (name.starts_with(".ci/")) name.remove_prefix(4);
    if (!name.ends_with(".yaml")) continue;
    name.remove_suffix(5);
    if (name == "repo") continue;
    auto text = read_ci_file_on_target(service, repo, name);
    if (!text) continue;
    auto file = config::parse_branch_file(*text);
    // A file that does not read or parse is left out, so the promotion chain ends at that branch
    // as if it had no file.
    if (!file) continue;
    out.emplace(std::string(name), std::move(*file));
  }
  return out;
}

// The gaps between the advances of a branch: the landed facts onto it.
std::vector<uint64_t> advance_gaps(const std::vector<core::Fact>& facts, const std::string& branch) {
  std::vector<uint64_t> times;
  for (const auto& f : facts)
    if (f.kind == "landed" && core::fact_data_str(f, "branch") == branch) times.push_back(f.at);
  // Sorting keeps the unsigned subtraction below from wrapping. Advances at 100, 400 and 1000 give
  // the gaps 300 and 600; fewer than two give none.
  std::sort(times.begin(), times.end());
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  return gaps;
}

// Filled once per request and then only read, so all repos are measured against the same moment
// and the same moves.
struct Shared {
  uint64_t now = 0;
  uint64_t start = 0;
  std::vector<core::Fact> facts;
  std::shared_ptr<const std::vector<MoveView>> moves;
  std::map<std::pair<std::string, std::string>, Work> work;  // by (repo, from)
  std::vector<LandedGoal> landed;
  std::vector<LiveSample> live;
  std::map<std::tuple<std::string, std::string, std::string>, uint64_t> since;
};

RepoUnshipped repo_record(TenantService& service, const Repo& repo, const Shared& in) {
  RepoUnshipped out;
  out.repo = repo.repo;
  const seam::TenantStore store = service.tenant_store();
  TargetLadders ladders;
  for (const MoveView& move : *in.moves) {
    if (move.repo != repo.repo) continue;
    std::optional<Work> work;
    if (auto it = in.work.find({move.repo, move.from}); it != in.work.end()) work = it->second;
    const std::vector<config::Rung> ladder = work ? ladders.for_item(service, *work) : std::vector<config::Rung>{};
    std::optional<uint64_t> state_time;
    // The key includes the state, so a time noted for an earlier state of the move is not taken
    // for the present one.
    if (auto it = in.since.find({move.repo, move.from, move.state}); it != in.since.end()) state_time = it->second;
    std::optional<uint64_t> head_time;
    if (move.head) head_time = seen_time(store, move.repo, *move.head);
    if (auto item = item_from_move(move, false, work, ladder, waits_for_agent_host(move.why), head_time, state_time, in.now))
      out.items.push_back(std::move(*item));
  }
  std::vector<core::Fact> facts;
  for (const auto& f : in.facts)
    if (f.repo == repo.repo) facts.push_back(f);
  std::vector<std::string> promotion_branches;
  std::vector<Link> links;
  std::vector<std::string> chain;
  std::vector<LiveSample> samples;
  // A sample without a repo or a commit cannot be placed on a branch, so it is of no use here.
  for (const auto& s : in.live)
    if (s.repo && *s.repo == repo.repo && !s.commit.empty()) samples.push_back(s);
  const std::filesystem::path mirror = repo_mirror_path(service, repo.repo);
  std::error_code ec;
  // The `ec` form does not throw: an error while looking counts as a mirror that is not there.
  if (!std::filesystem::exists(mirror / "HEAD", ec)) {
    out.missing.push_back("merged changes: the repo's mirror is not fetched yet, so they are not followed");
  } else {
    const auto files = branch_files_of(service, repo);
    auto def = files.find("default");
    if (def == files.end() || def->second.to.empty()) {
      out.missing.push_back("merged changes: no default CI config file names the first branch, so they are not followed");
    } else {
      chain.push_back(def->second.to);
      std::vector<bool> automatic;
      // Each branch's file names the next branch. With default → main, main → staging and staging
      // → prod, the chain is main, staging, prod and `automatic` has two entries, one per link. A
      // branch that names itself or one already in the chain ends the walk, so a cycle cannot go
      // round.
      for (size_t step = 0; step < files.size(); ++step) {
        auto f = files.find(chain.back());
        if (f == files.end() || f->second.to.empty() || f->second.to == chain.back() ||
            std::find(chain.begin(), chain.end(), f->second.to) != chain.end())
          break;
        automatic.push_back(f->second.promote == config::Promote::auto_);
        chain.push_back(f->second.to);
      }
      promotion_branches.assign(chain.begin() + 1, chain.end());
      for (size_t i = 0; i + 1 < chain.size(); ++i) {
        Link link{chain[i], chain[i + 1], {}, std::nullopt, std::nullopt};
        const MoveView* entry = nullptr;
        // There is no break, so the last matching move counts when several fit. The pointer stays
        // valid because `in.moves` holds the list.
        for (const MoveView& m : *in.moves)
          if (m.repo == repo.repo && m.from == link.from && m.to == link.to) entry = &m;
        link.words = link_words(link.from, link.to, entry, automatic[i], link.stuck);
        link.commits = zazo::branch_commits_since(mirror, link.to, link.from);
        links.push_back(std::move(link));
      }
      // Without promotion the chain has a single branch, which is then both where changes land and
      // where they are released.
      const std::string& release_branch = chain.back();
      bool release_set = false;
      for (const auto& [name, file] : files)
        if (file.on && config::first_release_step(*file.on) && (file.to == release_branch || name == release_branch))
          release_set = true;
      const std::optional<Landing> last = read_landing(service, repo.repo, release_branch);
      // Tells whether the last landing on the release branch got a release step through; the
      // wording for each change below depends on it.
      bool gone = false;
      if (last)
        for (const auto& s : last->steps)
          if (s.step.starts_with("release") && s.state == kStepOk) gone = true;
      const LiveSample* live = nullptr;
      // The latest `live_at` wins, and of equal ones the later in the list.
      for (const auto& s : samples)
        if (!live || s.live_at >= live->live_at) live = &s;
      std::set<std::string> not_live;
      if (release_set) {
        // The starting point is the best known one: the commit that is live, else the tip of the
        // last landing, else nothing, which lists the whole branch. With commits c1 to c5 and c3
        // live, c4 and c5 are not live.
        std::optional<std::set<std::string>> listed;
        if (live) listed = zazo::branch_commits_since(mirror, live->commit, release_branch);
        else if (last) listed = zazo::branch_commits_since(mirror, last->tip, release_branch);
        else listed = zazo::branch_commits(mirror, release_branch);
        if (listed) not_live = std::move(*listed);
        if (!live) {
          out.missing.push_back(fmt::format(
              "live: no install reports running {}'s releases, so a released change counts as shipped", repo.repo));
          if (last && !gone)
            out.missing.push_back(fmt::format(
                "release: the last release on {} did not go; the changes it carried are not told apart from those "
                "released before",
                release_branch));
        }
      }
      // Stays empty when there was no landing; the wording below tests `!last` before it looks
      // here.
      std::set<std::string> not_released;
      if (last)
        if (auto listed = zazo::branch_commits_since(mirror, last->tip, release_branch))
          not_released = std::move(*listed);
      std::set<std::string> heads;
      for (auto it = in.landed.rbegin(); it != in.landed.rend(); ++it) {
        const LandedGoal& g = *it;
        // The head is inserted last in this test, so records of other repos or targets do not use
        // it up. Walking from the end, the last record of each head is kept and earlier ones are
        // skipped.
        if (g.repo != repo.repo || g.to != chain.front() || !heads.insert(g.head).second) continue;
        UnshippedItem item;
        item.repo = repo.repo;
        item.change = g.change;
        item.head = g.head;
        item.branch = chain.front();
        item.state = "landed";
        item.since = g.at;
        item.age_secs = in.now > g.at ? in.now - g.at : 0;
        const Link* at = nullptr;
        // The first link that still holds the commit back is where the change stands. On main →
        // staging → prod, a commit that has reached staging but not prod is missing from the first
        // set and found in the second.
        for (const auto& l : links)
          if (l.commits && l.commits->contains(g.commit)) {
            at = &l;
            break;
          }
        if (at) {
          item.stage = "promoting";
          item.branch = at->from;
          item.to = at->to;
          item.blocks = {"promotion", at->words, std::nullopt};
        } else if (not_live.contains(g.commit)) {
          item.stage = "releasing";
          item.branch = release_branch;
          item.to = "live";
          // The order of the cases matters. With the last landing at c3, a change at c4 is told
          // that the steps have not run at it yet, while one at c2 is told "released at c3" if the
          // release went, or else how far the steps got.
          std::string words;
          if (!last) words = fmt::format("the release steps have not run on {} yet", release_branch);
          else if (not_released.contains(g.commit))
            words = fmt::format("on {}; its release steps have not run at it yet", release_branch);
          else if (gone)
            words = fmt::format("released at {}; not live yet{}", short_commit(last->tip),
                                live ? fmt::format(" (live runs {})", short_commit(live->commit)) : "");
          else words = describe_step_progress(*last, in.now);
          item.blocks = {"release", std::move(words), std::nullopt};
        } else {
          // Held neither between branches nor by the release, so it is not listed. A commit whose
          // link has no set can end here too, which is why the broken link is reported after the
          // loop.
          continue;
        }
        out.items.push_back(std::move(item));
      }
      if (std::any_of(links.begin(), links.end(), [](const Link& l) { return !l.commits; }))
        out.missing.push_back(
            "merged changes: a branch they are promoted through is not in the mirror, so where they are is not told");
      if (release_set) {
        ReleaseTiming timing;
        // Merged at 1000 and live at 4600 gives 3600 seconds; a live time before the merge counts
        // as 0.
        for (const auto& s : samples) timing.samples.push_back(s.live_at > s.merged_at ? s.live_at - s.merged_at : 0);
        // A failed step counts as holding the release only when nothing is waiting or running any
        // more.
        if (last && !last->waiting && !last->running &&
            std::any_of(last->steps.begin(), last->steps.end(), [](const StepRun& s) { return s.state == kStepFailed; }))
          timing.held = describe_step_progress(*last, in.now);
        out.release = std::move(timing);
      }
    }
  }
  // Runs without a mirror as well: `links` and `promotion_branches` are then empty, so there are
  // no hops but the throughput is still measured from the facts.
  for (const auto& l : links) out.hops.push_back({l.from, l.to, advance_gaps(facts, l.to), l.stuck});
  out.throughput = measure_throughput(facts, promotion_branches, in.start, in.now + 1);
  return out;
}

}  // namespace detail_unshipped_view

Result<nlohmann::json> unshipped_view(TenantService& service, const std::optional<std::string>& repo, uint64_t hours) {
  namespace d = detail_unshipped_view;
  d::Shared in;
  in.now = core::now_unix_secs();
  // 24 hours start the window 86400 seconds back; one reaching before time zero starts at 0.
  in.start = in.now > hours * 3600 ? in.now - hours * 3600 : 0;
  const seam::TenantStore store = service.tenant_store();
  HX_ASSIGN(std::vector<Repo> repos, load_repos(store));
  if (repo) {
    repos = repos_matching(std::move(repos), repo);
    // Only a repo asked for by name can be "not found"; a tenant without repos gets an answer with
    // no records.
    if (repos.empty())
      return fail(core::error_from(
          core::api_error(core::ApiErrorKind::NotFound, "not_found", fmt::format("no repo `{}` here", *repo))));
  }
  core::FactQuery q;
  q.from = in.start;
  q.kinds = {"push", "verdict", "landed", "kickback", "conflict"};
  HX_ASSIGN(in.facts, core::query_facts(store, q));
  in.moves = shown_moves(service);
  // Work that cannot be listed counts as none, as do landed records below, so the view still
  // answers with what it has.
  for (auto& [key, w] : work_by_branch(list_open_work(service).value_or(std::vector<Work>{})))
    in.work.insert_or_assign(std::move(key), std::move(w));
  const uint64_t goal_from = in.now > d::kGoalReach ? in.now - d::kGoalReach : 0;
  in.landed = read_landed_records(store, goal_from).value_or(std::vector<LandedGoal>{});
  // Needs `in.landed`, so the landed records have to be read first.
  in.live = tenant_live_samples(service, in.landed);
  {
    auto since = repo_tables(service).move_state_since.lock();
    // Copied so that the lock is not held while `repo_record` reads the store and the mirror.
    in.since = *since;
  }
  std::vector<RepoUnshipped> records;
  for (const Repo& r : repos) records.push_back(d::repo_record(service, r, in));
  return tenant_unshipped_answer(std::move(records), hours, in.now);
}

}  // namespace halvorix::daemon
