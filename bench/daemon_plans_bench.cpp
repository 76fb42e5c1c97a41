// Figures of the plans of moves, with git out of the measured loop (every
// answer already remembered by the zazo store, the store in memory):
// planning one move whose branch file holds 50 checks, when its zazo stands
// and when it is planned again from remembered answers; and the plans step
// of a repo with 200 open changes (and, for scale, the same step with git).

#include <benchmark/benchmark.h>

#include <map>
#include <mutex>

#include <fmt/core.h>

#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/jobs/planner.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/pass/pass_progress.hpp"
#include "daemon/service/pass/plans_step.hpp"
#include "testing/git_repo.hpp"
#include "testing/temp_home.hpp"
#include "zazo/zazo_store.hpp"

namespace halvorix::daemon::bench_plans {

class MemoryStore final : public seam::Store {
 public:
  Result<std::optional<seam::Bytes>> read(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(std::string(key));
    if (it == values_.end()) return std::optional<seam::Bytes>{};
    return std::optional<seam::Bytes>(it->second);
  }
  Status write(std::string_view key, std::string_view bytes) override {
    std::lock_guard lock(mu_);
    values_[std::string(key)] = std::string(bytes);
    return ok();
  }
  Status append(std::string_view key, std::string_view line) override {
    std::lock_guard lock(mu_);
    auto& v = values_[std::string(key)];
    v.append(line);
    v.push_back('\n');
    return ok();
  }
  Result<std::vector<std::string>> list(std::string_view prefix) override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [k, v] : values_)
      if (k.starts_with(prefix)) out.push_back(k);
    return out;
  }
  Status remove(std::string_view key) override {
    std::lock_guard lock(mu_);
    values_.erase(std::string(key));
    return ok();
  }
  Result<bool> exists(std::string_view key) override {
    std::lock_guard lock(mu_);
    return values_.contains(std::string(key));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

std::string fifty_checks() {
  std::string text = "to: main\nchecks:\n";
  for (int i = 0; i < 50; ++i) {
    text += fmt::format("  c{:02}:\n    run: make c{:02}\n", i, i);
    if (i > 0) text += fmt::format("    needs: [c{:02}]\n", (i - 1) / 2);
  }
  return text;
}

// A repo with a branch file of 50 checks on main, `changes` branches of one
// commit each, and main moved on after them (so each change merges cleanly
// onto it), planned once to warm the zazo store.
struct PlansHome {
  explicit PlansHome(size_t changes) {
    work.commit_files({{".ci/default.yaml", fifty_checks()}, {"README", std::string("r\n")}}, "first");
    for (size_t i = 0; i < changes; ++i) {
      const std::string branch = fmt::format("b{:03}", i);
      work.git({"checkout", "-q", "-b", branch, "main"});
      const std::string head = work.commit_files({{fmt::format("src/f{:03}.txt", i), std::string("x\n")}}, branch);
      forge::ForgeChange c;
      c.number = i + 1;
      c.head = branch;
      c.head_sha = head;
      c.base = "main";
      own.push_back(OpenChange{c, kHeadUnknown});
    }
    work.checkout("main");
    work.commit_files({{"README", std::string("moved\n")}}, "main moves");
    service = std::make_shared<TenantService>(*seam::parse_tenant_id("bench"), home.path(),
                                              std::make_shared<MemoryStore>(), ForgeClientFactory{});
    repo.repo = "acme/app";
    repo.targets = {"main"};
    repo.config = ConfigSource::target;
    auto snap = mirror_refs_snapshot(work.dir());
    (*service->mirror_refs.lock())[repo.repo] = std::make_shared<const MirrorRefs>(*snap);
    plan();
  }
  void plan() { plan_repo_changes(*service, repo, work.dir(), own, {}, {"main"}, progress); }

  testing::TempDir home{"hx-plans-bench"};
  testing::GitRepo work = testing::GitRepo::init();
  std::vector<OpenChange> own;
  std::shared_ptr<TenantService> service;
  Repo repo;
  std::shared_ptr<PassProgress> progress = std::make_shared<PassProgress>();
};

PlannerInput one_move(PlansHome& h) {
  PlannerInput in;
  in.service = h.service.get();
  in.repo = &h.repo;
  in.mirror = h.work.dir();
  in.progress = h.progress;
  in.moves = {PlannerMove{h.own[0].from(), "main", h.own[0].head(), 1}};
  in.bases = {h.work.rev("main")};
  return in;
}

// The zazo stands: the branch file in force, the target's head, the
// remembered zazo, nothing recorded.
void BM_PlanOneMove50ChecksStanding(benchmark::State& state) {
  PlansHome h(1);
  const PlannerInput in = one_move(h);
  const auto runs = zazo::recent_zazo_runs(h.service->plans.zazo_store).size();
  for (auto _ : state) zazo_move(in, 0);
  if (zazo::recent_zazo_runs(h.service->plans.zazo_store).size() != runs) state.SkipWithError("git ran");
}
BENCHMARK(BM_PlanOneMove50ChecksStanding)->Unit(benchmark::kMicrosecond);

// Planned again each time (its zazo made stale first) from the remembered
// trial merge and diffs: the whole road without git.
void BM_PlanOneMove50ChecksAgain(benchmark::State& state) {
  PlansHome h(1);
  const PlannerInput in = one_move(h);
  const zazo::PlansRepo key = plans_repo(h.repo.repo);
  const seam::TenantStore ts = h.service->tenant_store();
  auto fresh = zazo::lookup_zazo(h.service->plans.zazo_store, ts, key, in.mirror, in.moves[0].from);
  if (!fresh) {
    state.SkipWithError("no zazo");
    return;
  }
  zazo::Planned stale = *fresh;
  stale.head = std::string(40, '0');
  const auto runs = zazo::recent_zazo_runs(h.service->plans.zazo_store).size();
  for (auto _ : state) {
    state.PauseTiming();
    zazo::record_zazo(h.service->plans.zazo_store, ts, key, in.mirror, in.moves[0].from, stale);
    state.ResumeTiming();
    zazo_move(in, 0);
  }
  if (zazo::recent_zazo_runs(h.service->plans.zazo_store).size() != runs) state.SkipWithError("git ran");
}
BENCHMARK(BM_PlanOneMove50ChecksAgain)->Unit(benchmark::kMicrosecond);

// The plans step over 200 changes once their answers are remembered: the
// bases, each change's paths and plan, on the process-wide fan-out.
void BM_PlansStep200Changes(benchmark::State& state) {
  PlansHome h(200);
  const auto runs = zazo::recent_zazo_runs(h.service->plans.zazo_store).size();
  for (auto _ : state) h.plan();
  if (zazo::recent_zazo_runs(h.service->plans.zazo_store).size() != runs) state.SkipWithError("git ran");
}
BENCHMARK(BM_PlansStep200Changes)->Unit(benchmark::kMillisecond);

// The same step on a service that remembers nothing yet: every answer from
// git (trial merges, diffs, bases), for scale.
void BM_PlansStep200ChangesCold(benchmark::State& state) {
  PlansHome h(200);
  for (auto _ : state) {
    state.PauseTiming();
    h.service = std::make_shared<TenantService>(*seam::parse_tenant_id("bench"), h.home.path(),
                                                std::make_shared<MemoryStore>(), ForgeClientFactory{});
    auto snap = mirror_refs_snapshot(h.work.dir());
    (*h.service->mirror_refs.lock())[h.repo.repo] = std::make_shared<const MirrorRefs>(*snap);
    state.ResumeTiming();
    h.plan();
  }
}
BENCHMARK(BM_PlansStep200ChangesCold)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace halvorix::daemon::bench_plans
