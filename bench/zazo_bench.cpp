// Figures of zazo/: a clean merge of two branches of a 10,000-file repo, as a
// plain "git merge-tree", as a merge without a work tree (merge-base,
// merge-tree, show, commit-tree) and as a whole trial merge in a scratch
// clone (clone, checkout, merge, write-tree, commit-tree, push).
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include "testing/git_repo.hpp"
#include "zazo/git_process.hpp"
#include "zazo/merge.hpp"
#include "zazo/resolve/registry.hpp"
#include "zazo/trial_merge.hpp"

namespace zazo_bench {

namespace hz = halvorix::zazo;
using halvorix::testing::GitRepo;
using halvorix::testing::GitTempDir;

// A repo of 100 folders of 100 files, a target that edits one file and a
// change that edits another.
struct BigRepo {
  GitRepo repo = GitRepo::init();
  GitTempDir scratch;
  std::string target, change;
  hz::MergeDrivers drivers = hz::builtin_merge_drivers();

  BigRepo() {
    for (int d = 0; d < 100; ++d)
      for (int f = 0; f < 100; ++f)
        repo.write(fmt::format("d{:02}/f{:02}.txt", d, f), fmt::format("folder {} file {}\nsecond line\n", d, f));
    repo.commit("base");
    repo.branch("feature");
    target = repo.commit_files({{"d00/f00.txt", "edited on the target\n"}}, "target");
    repo.checkout("feature");
    change = repo.commit_files({{"d99/f99.txt", "edited by the change\n"}}, "change");
  }

  static BigRepo& get() {
    static BigRepo big;
    return big;
  }
};

void BM_PlainMergeTree(benchmark::State& state) {
  auto& big = BigRepo::get();
  for (auto _ : state) {
    auto run = hz::spawn_git(big.repo.dir(), {"merge-tree", "--write-tree", big.target, big.change});
    if (!run || !run->success()) state.SkipWithError("git merge-tree failed");
  }
}
BENCHMARK(BM_PlainMergeTree)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_MergeWithoutCheckout(benchmark::State& state) {
  auto& big = BigRepo::get();
  for (auto _ : state) {
    auto r = hz::merge_with_own_identity(big.repo.dir(), big.target, big.change);
    if (!r || !std::holds_alternative<hz::MergeMerged>(*r)) state.SkipWithError("merge failed");
  }
}
BENCHMARK(BM_MergeWithoutCheckout)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_TrialMerge(benchmark::State& state) {
  auto& big = BigRepo::get();
  hz::TrialInputs in{big.repo.dir(), big.scratch.path() / "trial", "feature", "main", big.change, big.target,
                     hz::own_git_identity()};
  auto classify = [](const std::string&) { return hz::SettleClass::Unruled; };
  for (auto _ : state) {
    auto r = hz::trial_merge_settle(in, big.drivers, classify);
    if (!r || !std::holds_alternative<hz::TrialResolved>(*r)) state.SkipWithError("trial merge failed");
  }
}
BENCHMARK(BM_TrialMerge)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace zazo_bench
