/*
 * Finds the commit that broke a check between a known good and a known bad commit, and files the
 * work to repair it. The range is listed along first parents and bisected, each probe being an
 * ordinary judging of one commit limited to the one check. A probe's result is reduced to good,
 * red or nothing; good and red move a bound, and nothing ends the search without a culprit. Once
 * the bounds are neighbours, the culprit is described in the log and filed as open work under a
 * key made from its commit. The small helpers build the probes and read their results.
 */
#include "daemon/service/judging/culprit.hpp"

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "core/work_item.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "zazo/git_runner.hpp"

namespace halvorix::daemon {

namespace detail_culprit {

std::string first_n(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

std::vector<std::string> candidate_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : core::output_lines(text, true))
    if (!line.empty()) out.emplace_back(line);
  return out;
}

// `%P` prints the parent hashes separated by spaces, so two or more words mean a merge. A commit
// git cannot show counts as no merge.
bool is_merge(const std::filesystem::path& mirror, const std::string& commit) {
  auto parents = zazo::run_git(mirror, {"show", "-s", "--format=%P", commit});
  if (!parents) return false;
  size_t words = 0;
  bool in_word = false;
  for (char c : *parents) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words >= 2;
}

}  // namespace detail_culprit

JudgedMove probe_move(const TenantService& service, const Repo& repo, const std::filesystem::path& git_dir,
                      std::string_view from, std::string_view to) {
  JudgedMove probe;
  probe.tenant = service.tenant;
  probe.git_dir = git_dir;
  probe.repo = repo.repo;
  probe.from = std::string(from);
  probe.to = std::string(to);
  probe.identity_name = repo.identity.name;
  probe.identity_email = repo.identity.email;
  return probe;
}

// A budget that cannot be read fails the probe, while a missing forge client only leaves `git_env`
// at its default.
Result<JudgeResources> probe_resources(TenantService& service, const Repo& repo, BackendsInForce backends,
                                       const std::shared_ptr<const JobHandle>& job) {
  JudgeResources r;
  HX_ASSIGN(r.budget, daily_budget_state(service, repo));
  if (auto conn = cached_forge_client(service, repo, repo.shadow)) r.git_env = conn->git_env;
  r.roster = load_install_roster(service);
  r.fair_key = repo_fair_key(service, repo);
  r.boot = boot_handle(service);
  r.backends = std::move(backends);
  r.store = service.tenant_store();
  r.job = job;
  return r;
}

// Only a plain red counts against the commit. Flaky, quarantined and blocked by the target count
// as good here, and a state not listed says nothing, with its word as the reason.
ProbeClass probe_outcome(const Judgement& judgement, std::string_view check) {
  for (const JudgeCheck& c : judgement.checks) {
    if (c.name != check) continue;
    switch (c.state) {
      case CheckState::green:
      case CheckState::reused:
      case CheckState::not_affected:
      case CheckState::standing:
      case CheckState::flaky:
      case CheckState::quarantined:
      case CheckState::blocked_by_target:
      case CheckState::as_on_target:
        return {ProbeClass::Kind::good, {}};
      case CheckState::red:
        return {ProbeClass::Kind::red, {}};
      default:
        return {ProbeClass::Kind::nothing, fmt::format("{} {}", check, check_state_word(c.state))};
    }
  }
  return {ProbeClass::Kind::nothing, fmt::format("{} was not judged", check)};
}

// The first result under the check's name decides; an outcome other than the three named gives no
// reason, meaning the check was judged.
std::optional<NotJudged> check_not_judged_reason(const std::vector<std::pair<std::string, std::string>>& results,
                                                 std::string_view check) {
  for (const auto& [name, outcome] : results) {
    if (name != check) continue;
    if (outcome == "judged nothing") return NotJudged{true, {}};
    if (outcome == "blocked by target" || outcome == "config") return NotJudged{false, fmt::format("{} {}", name, outcome)};
    return std::nullopt;
  }
  return NotJudged{false, fmt::format("{} was not judged", check)};
}

// The smallest power of two that reaches n, plus one spare run: n = 5 gives 3 bits and a cap of 4.
// The bound of 64 keeps the shift within the width of the type.
uint64_t bisect_cap(uint64_t n) {
  uint64_t bits = 0;
  while (bits < 64 && (uint64_t{1} << bits) < n) ++bits;
  return bits + 1;
}

// Only the text between the first and second `#` is tried, and it must start with digits: "Merge
// #42 from x" gives " (#42)", while "fix # and #7" gives nothing.
std::string change_mark(std::string_view subject) {
  const size_t hash = subject.find('#');
  if (hash == std::string_view::npos) return {};
  std::string_view rest = subject.substr(hash + 1);
  rest = rest.substr(0, rest.find('#'));
  size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0) return {};
  return fmt::format(" (#{})", rest.substr(0, digits));
}

Result<std::optional<Culprit>> find_culprit(TenantService& service, const Repo& repo, std::string_view from,
                                            std::string_view to, std::string_view check,
                                            const std::filesystem::path& mirror, std::string_view good,
                                            std::string_view bad, const std::shared_ptr<const JobHandle>& job,
                                            const LogSink& log) {
  using namespace detail_culprit;
  // 1.-2. The candidates, oldest first.
  HX_ASSIGN(std::string listed,
            zazo::run_git(mirror, {"rev-list", "--first-parent", "--reverse", fmt::format("{}..{}", good, bad)}));
  const std::vector<std::string> candidates = candidate_lines(listed);
  if (candidates.empty()) return std::optional<Culprit>{};

  // 3.-4. Only a range into which changes were merged is searched.
  size_t merges = 0;
  for (const std::string& c : candidates)
    if (is_merge(mirror, c)) ++merges;
  // Fewer than two merges in the range ends the search before any run is spent.
  if (merges < 2) return std::optional<Culprit>{};

  // 5.-6. Bisecting.
  const int64_t n = static_cast<int64_t>(candidates.size());
  const uint64_t cap = bisect_cap(static_cast<uint64_t>(n));
  log(fmt::format("bisecting {} over {} commits (at most {} runs)", check, n, cap));
  // `lo` is the last position known good and `hi` the first known red; -1 stands for `good`, which
  // is not in the list. The last candidate is taken as red without a probe, so `bad` must be a
  // commit where the check fails. With 5 candidates and position 3 the culprit, the probes go to
  // 1, 2 and 3 and end with lo = 2, hi = 3.
  int64_t lo = -1, hi = n - 1;
  uint64_t step = 1;
  const LogSink quiet = [](std::string_view) {};
  for (;;) {
    const int64_t mid = (lo + hi) / 2;  // lo + hi >= 0 here
    // Backends and resources are fetched anew for each probe, so a change in the budget or the
    // usable backends during a long search is seen by the next run.
    HX_ASSIGN(BackendsInForce usable, usable_backends(service, repo));
    HX_ASSIGN(JudgeResources resources, probe_resources(service, repo, std::move(usable), job));
    JudgedMove probe = probe_move(service, repo, mirror, from, to);
    // The target is pinned to the good commit, so all probes are judged against the same base.
    probe.to_sha = std::string(good);
    probe.only = std::string(check);
    probe.head = candidates[static_cast<size_t>(mid)];
    probe.judge_kind = 5;
    HX_ASSIGN(Judgement judged, judge_move_on_backend(service, probe, resources, nullptr, quiet));
    const ProbeClass cls = probe_outcome(judged, check);
    const std::string at = first_n(candidates[static_cast<size_t>(mid)], 10);
    // Without a good or a red neither bound may move, and guessing could name the wrong commit.
    if (cls.kind == ProbeClass::Kind::nothing) {
      log(fmt::format("bisect stopped: {} at {}, which says nothing of the commit", cls.text, at));
      return std::optional<Culprit>{};
    }
    const bool red = cls.kind == ProbeClass::Kind::red;
    log(fmt::format("  {} at {}", red ? "red" : "green", at));
    (red ? hi : lo) = mid;
    if (hi - lo < 2) break;
    if (step >= cap) break;
    ++step;
  }
  // Bounds still two or more apart leave several suspects, so none is named and no work is filed.
  if (hi - lo >= 2) {
    log(fmt::format("bisect stopped at its cap: the culprit is one of {} commits", hi - lo));
    return std::optional<Culprit>{};
  }

  // 8.-11. The culprit and its text.
  const std::string& culprit = candidates[static_cast<size_t>(hi)];
  // If no probe was good, the last good commit is the `good` the caller gave.
  const std::string last_good = lo < 0 ? std::string(good) : candidates[static_cast<size_t>(lo)];
  std::string subject;
  if (auto s = zazo::run_git(mirror, {"show", "-s", "--format=%s", culprit})) subject = *s;
  const std::string mark = change_mark(subject);
  const std::string text = fmt::format("{} broke at {}{}: {}", check, first_n(culprit, 10), mark, subject);
  log(fmt::format("culprit: {}", text));

  // 12.-13. The regression work, filed once per culprit.
  const std::string key = fmt::format("regression/{}", first_n(culprit, 8));
  const seam::TenantStore store = service.tenant_store();
  // The lock is taken before the read and held past the write, so two searches cannot both find
  // the key free and file it twice.
  auto held = service.open_work.lock();
  HX_ASSIGN(std::optional<Work> existing, read_open_work(store, repo.repo, key));
  if (!existing) {
    core::WorkItem item;
    item.repo = repo.repo;
    item.branch = std::string(from);
    item.to = std::string(from);
    item.head = culprit;
    item.check = fmt::format("regression: {}", check);
    item.repro = fmt::format("the check `{}` at {}", check, culprit);
    item.excerpt = fmt::format("first bad commit {}{}: {}\nlast good {}", culprit, mark, subject, last_good);
    // The diff is taken against the first parent, so for a merge it shows what the merge brought
    // in. If git fails, the work is filed without it.
    if (auto diff = zazo::run_git(mirror, {"diff", "--stat", "--patch", fmt::format("{}^1", culprit), culprit}))
      item.diff = core::cut_diff(*diff, core::kWorkItemDiffLimit);
    Work work;
    work.whose = core::Whose::us;
    work.kind = core::WorkKind::fix;
    work.repo = repo.repo;
    work.from = key;
    work.to = std::string(from);
    work.items = {std::move(item)};
    work.at = service.now_secs();
    HX_TRY(write_open_work(store, work));
  }
  return std::optional<Culprit>(Culprit{culprit, text});
}

}  // namespace halvorix::daemon
