// The check runner on machines: tagging a lanes job's output lines (the
// block reader beside the shell's byte-at-a-time loop, CPU seconds of the
// tagging processes for 100 MB read from a pipe, as a job's output comes), and a shallow pack of a 5,000-file repo
// delivered to a fresh clone beside a full fetch of it (time and bytes).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include "bound/child_process.hpp"
#include "exec/commit_pack.hpp"
#include "exec/lanes_script.hpp"
#include "testing/git_repo.hpp"
#include "testing/temp_home.hpp"

namespace bench_exec_machines {

using namespace halvorix;
namespace fs = std::filesystem;

// Two comparisons run here through child processes: three ways of tagging output lines, and two
// ways of getting one merge commit into an empty clone. This helper reads the user and system time
// of children that have already been waited for, so the difference of two readings around a
// finished command is that command's CPU time, its own reaped children included. The input file
// and the repo are built once on first use and shared, so the variants work on the same data. The
// delivery benchmarks report clone size beside time.
double children_cpu_secs() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// 100 MB of a build's output: lines of 20 to 200 bytes.
const fs::path& hundred_mb() {
  // Declared before file, whose initialiser writes into it; it lives until the process ends, so
  // the path stays valid.
  static halvorix::testing::TempDir dir{"halvorix-bench-tag"};
  static const fs::path file = [] {
    const fs::path f = dir.path() / "out.txt";
    std::ofstream out(f, std::ios::binary);
    // The fixed start value makes the generator give the same bytes on every run, so figures can
    // be compared.
    uint64_t x = 88172645463325252ull, n = 0;
    std::string line;
    // The size is tested before a line is added, so the file ends at most 199 bytes over 100 MB.
    while (n < 100'000'000) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      // 20 to 199 letters, and the newline added next brings the longest line to 200 bytes.
      line.assign(20 + x % 180, char('a' + x % 26));
      line += '\n';
      out << line;
      n += line.size();
    }
    return f;
  }();
  return file;
}

void BM_Tag100MB(benchmark::State& state) {
  const auto form = exec::LineTagger(state.range(0));
  const fs::path& in = hundred_mb();
  for (auto _ : state) {
    const double before = children_cpu_secs();
    // The tagger's shell text goes ahead of the pipeline that calls hvx_tag. The CPU of bash and
    // cat is counted with the tagger's, the same way for each form.
    bound::Command bash("bash", {"-c", exec::lanes_line_tagger(form) + "cat " + in.string() + " | hvx_tag 3 > /dev/null\n"});
    auto done = bound::run_bounded_no_input(bash, std::chrono::hours(2));
    if (!done || done->code() != 0) state.SkipWithError("the tagger failed");
    // Read after the command has returned, since children not yet waited for do not show in the
    // figure.
    state.counters["cpu_s"] = children_cpu_secs() - before;
  }
  state.SetLabel(form == exec::LineTagger::blocks ? "blocks (perl)" : form == exec::LineTagger::awk ? "awk" : "shell loop");
}
BENCHMARK(BM_Tag100MB)
    ->Arg(int(exec::LineTagger::blocks))
    ->Arg(int(exec::LineTagger::awk))
    ->Arg(int(exec::LineTagger::loop))
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// A repo of 5,000 files and 300 commits of 20 files each, a feature branch
// of 3 commits from 10 commits back, and their merge pinned.
struct PackRepo {
  halvorix::testing::GitRepo repo = halvorix::testing::GitRepo::init();
  std::string main_tip, feature_tip, merge;
  PackRepo() {
    for (int i = 0; i < 5000; ++i)
      repo.write(fmt::format("src/d{}/f{}.txt", i % 50, i), fmt::format("file {}\n{}\n", i, std::string(200, 'a' + i % 26)));
    repo.commit("all files");
    for (int c = 0; c < 300; ++c) {
      std::map<std::string, std::optional<std::string>> files;
      for (int k = 0; k < 20; ++k) {
        // Within a commit the 20 files are distinct, since k * 101 reaches 1919 at most, well
        // under 5000. Commit 0 touches 0, 101, 202 and so on; commit 1 touches 37, 138, 239.
        const int i = (c * 37 + k * 101) % 5000;
        // The commit number is in the text, so a file touched again by a later commit really
        // changes.
        files[fmt::format("src/d{}/f{}.txt", i % 50, i)] = fmt::format("file {} change {}\n{}\n", i, c, std::string(200, 'b'));
      }
      repo.commit_files(files, "change");
      // The branch starts after change 289; changes 290 to 299 follow on main, which leaves it 10
      // commits back.
      if (c == 289) repo.branch("feature");
    }
    // Taken before the checkout and the merge, while main still ends at its last change.
    main_tip = repo.rev();
    repo.checkout("feature");
    // These file names do not exist on main, so the merge cannot conflict.
    for (int c = 0; c < 3; ++c) repo.commit_files({{fmt::format("feature{}.txt", c), "f\n"}}, "feature");
    feature_tip = repo.rev();
    repo.checkout("main");
    repo.git({"merge", "-q", "--no-ff", "-m", "merge", "feature"});
    merge = repo.rev();
  }
};
PackRepo& pack_repo() {
  // Building thousands of files and hundreds of commits is slow, so both delivery benchmarks share
  // one repo, which they only read.
  static PackRepo r;
  return r;
}

uint64_t tree_bytes(const fs::path& dir) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

bool run_bash(const std::string& script, const fs::path& cwd, const fs::path& context = {}) {
  bound::Command bash("bash", {"-c", script});
  bash.cwd = cwd.string();
  // Set only when a context directory is given: the pack's script gets one, the plain fetch does
  // not.
  if (!context.empty()) bash.env["HALVORIX_CONTEXT"] = context.string();
  auto done = bound::run_bounded_no_input(bash, std::chrono::minutes(10));
  // A command that could not be run and one that exited non-zero both come back as false.
  return done && done->code() == 0;
}

void BM_ShallowPackDelivered(benchmark::State& state) {
  PackRepo& r = pack_repo();
  for (auto _ : state) {
    // A new directory per iteration, so the clone starts empty and takes nothing from the round
    // before.
    halvorix::testing::TempDir machine{"halvorix-bench-machine"};
    const fs::path work = machine.path() / "work", context = machine.path() / "context";
    fs::create_directories(work);
    fs::create_directories(context);
    // Packing is inside the timed loop, so the figure covers making, copying and unpacking the
    // pack.
    auto pack = exec::pack_shallow(r.repo.dir(), r.merge, {r.main_tip, r.feature_tip}, {});
    if (!pack) {
      state.SkipWithError(pack.error().to_string().c_str());
      return;
    }
    uint64_t sent = 0;
    // The copy plays the part of the transfer: files land under their staged names, and their
    // sizes add up to sent_bytes.
    for (const auto& [name, path] : exec::staged_files(*pack)) {
      fs::copy_file(path, context / name);
      sent += fs::file_size(path);
    }
    if (!run_bash(exec::bundle_prepare_script(*pack, r.merge), work, context)) state.SkipWithError("unpack failed");
    state.counters["sent_bytes"] = double(sent);
    state.counters["clone_bytes"] = double(tree_bytes(work / ".git"));
  }
}
BENCHMARK(BM_ShallowPackDelivered)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_FullFetchDelivered(benchmark::State& state) {
  PackRepo& r = pack_repo();
  for (auto _ : state) {
    halvorix::testing::TempDir machine{"halvorix-bench-machine"};
    const fs::path work = machine.path() / "work";
    fs::create_directories(work);
    // The merge fills two places, as the last commit fetched and as the one checked out. The
    // checkout is detached because a commit id is no branch, and the hooks path keeps git hooks
    // from running during the fetch.
    const std::string script = fmt::format(
        "git init -q . && git -c core.hooksPath=/dev/null fetch -q --no-tags file://{} {} {} {} && git checkout -q "
        "--detach -f {}\n",
        r.repo.dir().string(), r.main_tip, r.feature_tip, r.merge, r.merge);
    // The bytes a fetch sends: the whole history's pack.
    if (!run_bash(script, work)) state.SkipWithError("fetch failed");
    // Measured as in the pack benchmark, so the two clone sizes can be set side by side.
    state.counters["clone_bytes"] = double(tree_bytes(work / ".git"));
  }
}
BENCHMARK(BM_FullFetchDelivered)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace bench_exec_machines
