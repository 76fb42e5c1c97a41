/*
 * Finds target branches that have gone longer than their normal gap without advancing while moves
 * wait on them, and describes what holds them. The full `stalled_targets` walks the tips, collects
 * the moves waiting on each, measures the wait, and builds the costlier description only for
 * targets past their threshold. It also tells the thread's clock watches when the answer will
 * change, so a caller that caches the result knows when to ask again. `stall_text` and
 * `stall_json` then render a finished record, which holds its own strings and does not point back
 * into the moves.
 */
#include "daemon/service/train/target_stalls.hpp"

#include "base/json_value.hpp"
#include "daemon/service/answer_records.hpp"

#include <algorithm>
#include <functional>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/landed/landed_to_live.hpp"
#include "daemon/service/moves/promotion_table.hpp"
#include "daemon/service/service.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

namespace detail_target_stalls {

// A running check job of a waiting move, with the backend it runs on (empty
// when not known yet).
struct RunningJob {
  // Holds the move's source branch, which is what `MoveView::from` is matched against.
  std::string move;
  std::string backend;
};

// Picks the repo's running jobs whose move is among `waiting`, in the job table's order.
std::vector<RunningJob> running_jobs(TenantService& service, std::string_view repo,
                                     const std::vector<const MoveView*>& waiting) {
  std::vector<RunningJob> out;
  {
    // The read handle lives only inside this block; backend labels are looked up after it is
    // released, on the copied records.
    auto jobs = service.jobs.read();
    for (const auto& [id, job] : *jobs) {
      if (job.repo != repo || !job.running()) continue;
      if (std::none_of(waiting.begin(), waiting.end(), [&](const MoveView* m) { return m->from == job.move; }))
        continue;
      RunningJob r{job.move, {}};
      // The first check that names a backend speaks for the whole job.
      for (const JobCheck& c : job.checks)
        if (!c.backend.empty()) {
          r.backend = c.backend;
          break;
        }
      // The job's own `runs_on` stands in only when no check named a backend.
      if (r.backend.empty() && job.runs_on) r.backend = *job.runs_on;
      out.push_back(std::move(r));
    }
  }
  for (RunningJob& r : out)
    if (!r.backend.empty()) r.backend = tenant_backend_label(service, r.backend);
  return out;
}

// The leading space is part of the result, so callers can append it directly and an unknown
// backend leaves no gap.
std::string on_backend(const std::string& backend) { return backend.empty() ? std::string() : " on " + backend; }

// What the branch waits on now: a batch being tested or bisected, a held
// promotion, the checks running, or nothing running.
std::string doing_text(const std::vector<const MoveView*>& waiting, const std::vector<RunningJob>& jobs,
                       const std::function<bool(const MoveView&)>& promotes) {
  // The order of the steps is the priority: a batch in the queue hides a held promotion, which in
  // turn hides plain running checks. Within each step the first fitting move wins.
  for (const MoveView* m : waiting) {
    if (!m->wait || (m->wait->phase != "train" && m->wait->phase != "bisect")) continue;
    std::optional<std::pair<uint64_t, uint64_t>> place;
    // The batch's own place is preferred; the wait's numbers serve only when both position and
    // size are there.
    if (m->batch) place = std::pair{m->batch->position, m->batch->size};
    else if (m->wait->position && m->wait->of) place = std::pair{*m->wait->position, *m->wait->of};
    // Without a place there is nothing to print, so a later move may still supply the sentence.
    if (!place) continue;
    std::string backend;
    // The move's own job names the backend, even if that leaves it blank; the first job in the
    // list stands in only when the move has none.
    if (auto own = std::find_if(jobs.begin(), jobs.end(), [&](const RunningJob& j) { return j.move == m->from; });
        own != jobs.end())
      backend = own->backend;
    else if (!jobs.empty())
      backend = jobs.front().backend;
    return fmt::format("the merge queue is {} the batch up to position {} of {}{}",
                       m->wait->phase == "train" ? "testing" : "finding the failing PR in", place->first,
                       place->second, on_backend(backend));
  }
  for (const MoveView* m : waiting)
    if (promotes(*m) && !m->why.empty()) return fmt::format("{} → {} {}: {}", m->from, m->to, m->state, m->why);
  // The number counts jobs, while the backend shown is the first one known, even if the jobs run
  // on several.
  if (!jobs.empty()) {
    std::string backend;
    for (const RunningJob& j : jobs)
      if (!j.backend.empty()) {
        backend = j.backend;
        break;
      }
    return fmt::format("{} running checks{}", jobs.size(), on_backend(backend));
  }
  return "no checks are running for it";
}

std::vector<std::string> count_texts(const std::vector<const MoveView*>& waiting) {
  std::map<std::string, uint64_t> by_state;
  for (const MoveView* m : waiting) ++by_state[m->state];
  std::vector<std::pair<std::string, uint64_t>> counts(by_state.begin(), by_state.end());
  // Largest count first, ties by state name descending. States are unique here, so the order is
  // fully fixed: 2 "conflict" and 2 "queued" give "2 waiting", then "2 waiting are conflicts".
  std::sort(counts.begin(), counts.end(),
            [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first > b.first; });
  std::vector<std::string> out;
  for (const auto& [state, n] : counts) {
    if (state == "queued" || state == "waiting") out.push_back(fmt::format("{} waiting", n));
    else if (state == "conflict") out.push_back(fmt::format("{} waiting are conflicts", n));
    else out.push_back(fmt::format("{} {}", n, state));
  }
  return out;
}

// Merges equal causes across moves. If #7 names check a and #9 names a and b for the same cause,
// one entry results with checks a, b and changes 7, 9.
std::vector<StallCause> cause_entries(const std::vector<const MoveView*>& waiting) {
  std::vector<StallCause> out;
  for (const MoveView* m : waiting)
    for (const Cause& c : m->causes) {
      auto it = std::find_if(out.begin(), out.end(), [&](const StallCause& e) { return e.cause == c.cause; });
      // Taking the iterator from `insert` matters, since growing the vector may invalidate the old
      // one.
      if (it == out.end()) it = out.insert(out.end(), StallCause{c.cause, {}, {}});
      for (const std::string& check : c.checks)
        if (std::find(it->checks.begin(), it->checks.end(), check) == it->checks.end()) it->checks.push_back(check);
      if (m->change && std::find(it->prs.begin(), it->prs.end(), *m->change) == it->prs.end())
        it->prs.push_back(*m->change);
    }
  return out;
}

// Only a count of 1 stays singular: "1 check", "0 checks", "2 checks".
std::string plural(size_t n, std::string_view one) { return fmt::format("{} {}{}", n, one, n == 1 ? "" : "s"); }

}  // namespace detail_target_stalls

namespace detail_target_stalls {

std::vector<Tip> tips_under(TenantService& service, std::string_view prefix) {
  const seam::TenantStore store = service.tenant_store();
  std::vector<Tip> out;
  auto keys = seam::store_list(store, prefix);
  if (!keys) return out;
  for (const std::string& key : *keys) {
    auto bytes = seam::store_read(store, key);
    // A key that fails to read or has no value any more is skipped, so one bad tip does not hide
    // the others.
    if (!bytes || !*bytes) continue;
    if (auto tip = parse_tip(**bytes)) out.push_back(std::move(*tip));
  }
  return out;
}

}  // namespace detail_target_stalls

std::vector<Tip> list_tips(TenantService& service) { return detail_target_stalls::tips_under(service, "flow/tips/"); }

std::vector<Tip> list_repo_tips(TenantService& service, std::string_view repo) {
  return detail_target_stalls::tips_under(service, repo_tips_folder(repo));
}

std::vector<TargetStall> stalled_targets(TenantService& service, std::string_view repo,
                                         const std::vector<MoveView>& moves, const std::vector<Tip>& tips,
                                         uint64_t now) {
  using namespace detail_target_stalls;
  std::vector<TargetStall> out;
  if (moves.empty()) return out;
  const std::function<bool(const MoveView&)> promotes = [&](const MoveView& m) {
    return promotion_has(service, repo, m.from);
  };
  for (const Tip& tip : tips) {
    // `tips` may cover several repos, as the result of `list_tips` does.
    if (tip.repo != repo) continue;
    // These pointers refer into the caller's `moves`, which must stay unchanged during the call.
    std::vector<const MoveView*> waiting;
    for (const MoveView& m : moves)
      if (m.to == tip.branch && move_waits_on(m.state, promotes(m))) waiting.push_back(&m);
    if (waiting.empty()) continue;
    TargetStall stall;
    stall.branch = tip.branch;
    stall.normal_secs = stall_threshold_secs(tip.gaps);
    // The wait counts from the later of the last advance and the first waiting, so a long idle
    // branch does not stall the moment a move arrives. With since 1000, waiting 1600 and now 4000
    // it is 2400 seconds; with no recorded waiting it is 0.
    const uint64_t start = tip.waiting ? std::max(tip.since, *tip.waiting) : now;
    // The values are unsigned, so a start ahead of `now` would wrap to a huge wait without this
    // test.
    stall.for_secs = now > start ? now - start : 0;
    // A target waited on for no longer than its normal gap stalls once that
    // gap is past; a stalled one's time in its texts moves on each second.
    if (stall.for_secs <= stall.normal_secs) {
      // The test above is inclusive, hence the extra second: start 1600 with a normal gap of 1800
      // still passes as normal at 3400 and stalls at 3401.
      core::ClockWatch::note_turn(start + stall.normal_secs + 1);
      continue;
    }
    core::ClockWatch::note_turn(now + 1);
    stall.doing = doing_text(waiting, running_jobs(service, repo, waiting), promotes);
    stall.counts = count_texts(waiting);
    stall.causes = cause_entries(waiting);
    // Without any cause to show, the first waiting move that gives a reason stands in; if none
    // does, `first` stays empty.
    if (stall.causes.empty())
      for (const MoveView* m : waiting)
        if (!m->why.empty()) {
          stall.first = fmt::format("{}{} ({}: {})", m->from, m->change ? fmt::format(" #{}", *m->change) : "",
                                    m->state, m->why);
          break;
        }
    out.push_back(std::move(stall));
  }
  return out;
}

std::vector<TargetStall> stalled_targets(TenantService& service, std::string_view repo,
                                         const std::vector<MoveView>& moves) {
  if (moves.empty()) return {};
  if (moves.empty()) return {};
  // The clock is read once, so all targets of the repo are measured against the same moment.
  return stalled_targets(service, repo, moves, list_repo_tips(service, repo), core::now_unix_secs());
}

std::string stall_text(const TargetStall& stall, std::string_view branch) {
  using detail_target_stalls::plural;
  std::string counts;
  for (const std::string& c : stall.counts) counts += (counts.empty() ? "" : ", ") + c;
  // Minutes are rounded down, so a target just past its limit can show equal numbers: 1801 and
  // 1800 seconds both print 30. The name printed is the `branch` argument, not `stall.branch`.
  std::string out = fmt::format("nothing has merged into {} for {} min (normal: up to {} min): {}; {}", branch,
                                stall.for_secs / 60, stall.normal_secs / 60, stall.doing, counts);
  for (const StallCause& c : stall.causes) {
    std::string blocks;
    if (!c.checks.empty()) blocks = plural(c.checks.size(), "check");
    if (!c.prs.empty()) blocks += (blocks.empty() ? "" : ", ") + plural(c.prs.size(), "PR");
    // One check and two changes give "(blocks 1 check, 2 PRs)"; a cause with neither is printed
    // without brackets.
    out += blocks.empty() ? fmt::format("; {}", c.cause) : fmt::format("; {} (blocks {})", c.cause, blocks);
  }
  if (stall.first) out += fmt::format("; first: {}", *stall.first);
  return out;
}

nlohmann::json stall_json(const TargetStall& stall) { return base::to_json_value(stall); }

}  // namespace halvorix::daemon
