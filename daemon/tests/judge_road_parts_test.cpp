// The parts of the judging of a move on a backend, each on its own: run keys
// and backend labels, the texts of a move that waits on compute, the note
// sink and the preparation of a backend, the units of a judging on their own
// threads, the branch file at a commit (real git), the judged commit's small
// rules and the overlay commit, and the judging entry's notes and waits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "exec/capability_probe.hpp"
#include "exec/compute_backend.hpp"
#include "exec/fair_share.hpp"
#include "store/series.hpp"
#include "daemon/service/alarms/alarm_sources.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/check_run_end.hpp"
#include "daemon/service/judging/ci_status.hpp"
#include "core/failure_signature.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/service/judging/job_judging.hpp"
#include "daemon/service/judging/job_result.hpp"
#include "daemon/service/judging/judged_commit.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "daemon/service/judging/environment_failure.hpp"
#include "daemon/service/judging/move_placement.hpp"
#include "daemon/service/judging/note_sink.hpp"
#include "daemon/service/judging/run_keys.hpp"
#include "daemon/service/judging/unit_set.hpp"
#include "daemon/service/judging/wait_texts.hpp"
#include "daemon/service/landed/landing.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "daemon/tests/idle_backend.hpp"
#include "testing/git_repo.hpp"
#include "testing/stub_forge.hpp"
#include "zazo/merge.hpp"
#include "testing/set_clock.hpp"

namespace halvorix::daemon {
namespace {

using namespace std::chrono_literals;

TEST(JudgeRoadTexts, BackendLabelsListsAndOwnChecks) {
  config::Backend sized;
  sized.size = "large";
  const struct {
    std::string name;
    const config::Backend* entry;
    std::string label;
  } cases[] = {{"", nullptr, ""},
               {"halvorix-", nullptr, "Halvorix compute"},
               {"halvorix", nullptr, "halvorix"},
               {"halvorix-ci", &sized, "Halvorix compute (large)"},
               {"here", &sized, "here"}};
  for (const auto& c : cases) EXPECT_EQ(backend_label(c.name, c.entry), c.label) << c.name;

  std::vector<std::string> names;
  for (int i = 1; i <= 21; ++i) names.push_back("n" + std::to_string(i));
  EXPECT_TRUE(list_summary(names).ends_with("n20 … and 1 more"));
  names.pop_back();
  EXPECT_TRUE(list_summary(names).ends_with("n19, n20"));
  EXPECT_EQ(backend_run_key("unit--abc", "here"), "unit--abc--on--here");
  EXPECT_EQ(start_wait_key("here"), "--start--on--here");
  EXPECT_EQ(own_check_fails_text("lint", "main", false),
            "the check this change adds fails on its own change; main does not have it yet, and once merged it would "
            "turn every later change red");
  EXPECT_EQ(life_undecided("named for this change", {}, false).undecided, "named");
  EXPECT_EQ(life_undecided("cheapest", {}, false).undecided, "no_brain");
  EXPECT_FALSE(life_undecided("cheapest", {}, true).undecided);

  exec::RunResult run;
  run.exited = true;
  run.oom_killed = true;
  fail_for_oversized_outputs(run, 300000000);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.oom_killed, false);
  EXPECT_NE(run.output.find("halvorix: its outputs are 300000000 bytes packed, over the 268435456 a check keeps"),
            std::string::npos);
}

TEST(JudgeRoadTexts, WaitsOnComputeShowTheLabelOnlyForTheInstallsOwnCompute) {
  EXPECT_EQ(names_text(std::set<std::string>{}), "nothing named");
  EXPECT_EQ(names_text(std::set<std::string>{"b", "a"}), "a, b");

  CapabilityView view;
  view.needed["build"] = {"docker"};
  view.probed["small"] = {};
  view.probed["big"] = {"docker"};
  auto one = lacking_capabilities_wait(view, "build", "small", std::string_view("waiting on compute: busy"));
  EXPECT_EQ(one.first, "waiting on compute: build needs docker, which small lacks; big has it: busy");
  EXPECT_EQ(one.second, "a backend with docker");
  view.probed["huge"] = {"docker"};
  EXPECT_EQ(lacking_capabilities_wait(view, "build", "small", std::nullopt).first,
            "waiting on compute: build needs docker, which small lacks; big and huge have it");
  view.probed = {{"small", {}}};
  EXPECT_EQ(lacking_capabilities_wait(view, "build", "small", std::nullopt).first,
            "placement: no backend provides docker (check build)");

  const core::Waiting own = backend_unavailable_wait("halvorix-ci", "the pool is down");
  EXPECT_EQ(own.why, "the pool is down");
  EXPECT_EQ(own.shown, "Halvorix compute is unavailable now; it waits (the operator is told)");
  EXPECT_EQ(backend_unavailable_wait("here", "the pool is down").shown, "the pool is down");

  Error plain("here has no free slot");
  const Error busy = backend_busy_wait("halvorix-ci", plain);
  ASSERT_NE(busy.payload_as<core::Waiting>(), nullptr);
  EXPECT_EQ(busy.payload_as<core::Waiting>()->shown, "Halvorix compute is busy now; it waits");
  const Error typed = backend_busy_wait("here", core::error_from(core::Denied{"no"}));
  EXPECT_EQ(typed.payload_as<core::Waiting>(), nullptr);
  ASSERT_NE(typed.payload_as<core::Denied>(), nullptr);

  BusyView busy_view;
  busy_view.backends = {"halvorix-ci", "here", "gone"};
  busy_view.deny = {"gone"};
  busy_view.details = {"here: all 2 slots busy"};
  std::vector<std::string> fair;
  busy_view.fair_usage = [&](std::string_view b) { fair.emplace_back(b); };
  const core::Waiting all = all_backends_busy(busy_view);
  EXPECT_EQ(all.why, "here: all 2 slots busy");
  EXPECT_EQ(all.shown, "every backend it can run on is busy now (halvorix-ci, here); it starts as room frees");
  EXPECT_EQ(fair, (std::vector<std::string>{"halvorix-ci", "here"}));
}

// Lines sent from several threads reach the watcher, each once; once it
// stops watching, sending is dropped without a word.
TEST(JudgeRoadNotes, LinesGoOntoAChannelUntilItCloses) {
  auto [inner, watcher] = note_channel();
  // The channel takes lines from many judgements at once; each judgement's
  // sink keeps its own lines.
  std::vector<NoteSink> sinks(3);
  for (NoteSink& sink : sinks) sink.inner = inner;
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t)
    senders.emplace_back([&sinks, t] {
      for (int i = 0; i < 20; ++i) note_line(sinks[t], fmt::format("~ {}-{}", t, i));
    });
  for (auto& s : senders) s.join();
  std::set<std::string> got;
  while (auto line = watcher.receive(100ms)) got.insert(*line);
  EXPECT_EQ(got.size(), 60u);
  EXPECT_TRUE(got.contains("~ 2-19"));
  for (const NoteSink& sink : sinks) EXPECT_EQ(sink.kept->size(), 20u);
  NoteSink& sink = sinks.front();

  watcher.close();
  note_line(sink, "✗ late");
  EXPECT_FALSE(watcher.receive(10ms));
  EXPECT_EQ(sink.kept->back(), "✗ late") << "the judgement keeps its own lines all the same";
}

TEST(JudgeRoadNotes, KeptLinesAndAPreparationThatRunsOnce) {
  std::vector<std::string> said;
  NoteSink sink;
  sink.inner = [&](std::string_view l) { said.emplace_back(l); };
  for (const char* l : {"✗ lint: exit 1", "✓ unit (2 s)", "~ slow", "~x", "… preparing: x"}) note_line(sink, l);
  EXPECT_EQ(said.size(), 5u);
  EXPECT_EQ(*sink.kept, (std::vector<std::string>{"✗ lint: exit 1", "~ slow"}));

  said.clear();
  int prunes = 0, stages = 0, fails = 1;
  std::vector<std::string> phases;
  BackendPreparation prep;
  prep.backend = "here";
  prep.prune_disk = [&]() -> Result<std::optional<std::string>> {
    ++prunes;
    return std::nullopt;
  };
  prep.prepare_workspace = [&]() -> Status {
    if (fails-- > 0) return fail("the clone failed");
    return ok();
  };
  prep.stage_more = [&](const std::vector<std::string>&) -> Status {
    ++stages;
    return ok();
  };
  prep.phase = [&](std::string_view p) { phases.emplace_back(p); };
  bool prepared = false;
  EXPECT_FALSE(prepare_backend_once(prep, prepared, sink));
  EXPECT_FALSE(prepared);
  ASSERT_TRUE(prepare_backend_once(prep, prepared, sink));
  EXPECT_TRUE(prepared);
  EXPECT_EQ(prunes, 2) << "a failed phase starts again from the first";
  EXPECT_EQ(stages, 0) << "no tools: nothing staged";
  EXPECT_EQ(said.back(), "… preparing: staging the tools");
  EXPECT_EQ(phases.back(), "staging the tools");
  const size_t before = said.size();
  ASSERT_TRUE(prepare_backend_once(prep, prepared, sink));
  EXPECT_EQ(said.size(), before) << "a second call says nothing";
  EXPECT_TRUE(sink.kept->size() == 2u);

  prep.backend = "halvorix-ci";
  prep.prune_disk = []() -> Result<std::optional<std::string>> { return std::optional<std::string>("disk full"); };
  bool again = false;
  auto wait = prepare_backend_once(prep, again, sink);
  ASSERT_FALSE(wait);
  ASSERT_NE(wait.error().payload_as<core::Waiting>(), nullptr);
  EXPECT_EQ(wait.error().payload_as<core::Waiting>()->shown, "Halvorix compute: making room for it");
}

// A backend that only counts its releases.
class CountingBackend final : public testing_backends::IdleBackend {
 public:
  std::atomic<int> released{0};
  Result<exec::Lease> acquire_with(std::string_view, std::string_view, const exec::JobNeed&) override {
    return exec::Lease{};
  }
  void release(const exec::Lease&) override { ++released; }
};

Unit unit_of(std::string main, std::vector<std::string> further, std::atomic<int>* runs) {
  Unit u;
  u.main = main;
  u.further = further;
  u.body = [main, further, runs](const seam::Cancel&) {
    if (runs) ++*runs;
    UnitResults out;
    UnitCheckResult r;
    r.code = 0;
    out.emplace(main, r);
    for (const auto& f : further) out.emplace(f, r);
    return out;
  };
  return u;
}

TEST(JudgeRoadUnits, ResultsAreTakenOnceAndQueuedUnitsWait) {
  std::atomic<int> runs{0};
  UnitSet set(std::nullopt);
  set.queue_unit(unit_of("a", {"b"}, &runs));
  EXPECT_TRUE(set.has_unit("b"));
  EXPECT_FALSE(set.take_check_result("a")) << "queued: nothing yet";
  set.start_pending_units();
  auto a = set.take_check_result("a");
  ASSERT_TRUE(a && *a);
  auto b = set.take_check_result("b");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(runs.load(), 1) << "one thread for the unit";
  auto again = set.take_check_result("a");
  ASSERT_TRUE(again && !*again);
  EXPECT_EQ(again->error().to_string(), "a: its job said nothing of it");

  Unit boom;
  boom.main = "c";
  boom.further = {"d"};
  boom.body = [](const seam::Cancel&) -> UnitResults { throw std::runtime_error("boom"); };
  set.start_unit(std::move(boom));
  auto d = set.take_check_result("d");
  ASSERT_TRUE(d && !*d);
  EXPECT_EQ(d->error().to_string(), "d: its unit panicked");
  auto c = set.take_check_result("c");
  ASSERT_TRUE(c && !*c);
  EXPECT_EQ(c->error().to_string(), "c: its unit panicked");
}

TEST(JudgeRoadUnits, CancellationReachesEveryUnitAndDroppedUnitsRunNothing) {
  seam::Cancel judging;
  auto machine = std::make_shared<CountingBackend>();
  std::atomic<int> runs{0};
  {
    UnitSet set(judging);
    Unit waiting;
    waiting.main = "slow";
    waiting.body = [](const seam::Cancel& flag) {
      while (!flag.is_cancelled()) std::this_thread::sleep_for(10ms);
      UnitResults out;
      out.emplace("slow", fail("stopped: {}", flag.reason().value_or("")));
      return out;
    };
    set.start_unit(std::move(waiting));
    judging.cancel("a new head");
    auto slow = set.take_check_result("slow");
    ASSERT_TRUE(slow && !*slow);
    EXPECT_EQ(slow->error().to_string(), "stopped: a new head");

    // A unit started after the judging was cancelled sees its flag set first.
    std::this_thread::sleep_for(250ms);
    Unit late;
    late.main = "late";
    late.body = [](const seam::Cancel& flag) {
      UnitResults out;
      UnitCheckResult r;
      r.code = flag.is_cancelled() ? 1 : 0;
      out.emplace("late", r);
      return out;
    };
    set.start_unit(std::move(late));
    auto l = set.take_check_result("late");
    ASSERT_TRUE(l && *l);
    EXPECT_EQ((*l)->code, 1);

    Unit dropped = unit_of("x", {"y"}, &runs);
    dropped.machine = machine;
    set.queue_unit(std::move(dropped));
    Unit dropped2 = unit_of("z", {}, &runs);
    dropped2.machine = machine;
    set.queue_unit(std::move(dropped2));
    set.drop_pending_units();
    EXPECT_FALSE(set.has_unit("x"));
  }
  EXPECT_EQ(machine->released.load(), 2);
  EXPECT_EQ(runs.load(), 0);
}

// Units are handed over in the order they end, not the order they started:
// the judging can take up a later unit's red while an earlier one still runs.
TEST(JudgeRoadUnits, UnitsAreHandedOverInTheOrderTheyEnd) {
  UnitSet set(std::nullopt);
  Unit slow;
  slow.main = "slow";
  slow.body = [](const seam::Cancel& flag) {
    while (!flag.is_cancelled()) std::this_thread::sleep_for(5ms);
    UnitResults out;
    out.emplace("slow", Result<UnitCheckResult>(std::unexpected(core::error_from(core::Cancelled{*flag.reason()}))));
    return out;
  };
  std::atomic<int> runs{0};
  set.start_unit(std::move(slow));
  set.start_unit(unit_of("quick", {"beside"}, &runs));
  EXPECT_EQ(set.next_ended_unit(), "quick");
  ASSERT_TRUE(set.take_check_result("quick"));
  ASSERT_TRUE(set.take_check_result("beside"));
  set.cancel_started_units("stopped by a red");
  EXPECT_EQ(set.next_ended_unit(), "slow");
  auto stopped = set.take_check_result("slow");
  ASSERT_TRUE(stopped && !*stopped);
  EXPECT_EQ(stopped->error().to_string(), "cancelled: stopped by a red");
  EXPECT_EQ(set.next_ended_unit(), std::nullopt) << "every unit handed over";
}

// Ending the set stops only what nobody read, and says why.
TEST(JudgeRoadUnits, TheEndCancelsUnitsNotYetRead) {
  auto flag_of = [](std::string name, std::shared_ptr<std::optional<seam::Cancel>> seen, bool wait) {
    Unit u;
    u.main = name;
    u.body = [name, seen, wait](const seam::Cancel& flag) {
      *seen = flag;
      while (wait && !flag.is_cancelled()) std::this_thread::sleep_for(5ms);
      UnitResults out;
      out.emplace(name, UnitCheckResult{});
      return out;
    };
    return u;
  };
  auto read = std::make_shared<std::optional<seam::Cancel>>();
  {
    UnitSet set(std::nullopt);
    set.start_unit(flag_of("read", read, false));
    ASSERT_TRUE(set.take_check_result("read"));
  }
  ASSERT_TRUE(*read);
  EXPECT_FALSE((*read)->is_cancelled()) << "every result was read: nothing is cancelled";

  auto first = std::make_shared<std::optional<seam::Cancel>>();
  auto second = std::make_shared<std::optional<seam::Cancel>>();
  {
    UnitSet set(std::nullopt);
    set.start_unit(flag_of("first", first, false));
    set.start_unit(flag_of("second", second, true));
    ASSERT_TRUE(set.take_check_result("first"));
  }
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->reason(), std::optional<std::string>(std::string(kRunEndedUnread)));
}

class JudgeRoadGit : public ::testing::Test {
 protected:
  testing::GitRepo repo = testing::GitRepo::init();
};

// A kept merge base answers whether one commit is in another's history as
// git's own test does, and nothing is answered for a pair never asked.
TEST_F(JudgeRoadGit, AncestryFromAKeptMergeBase) {
  const std::string root = repo.commit_files({{"a", std::string("1\n")}}, "root");
  const std::string tip = repo.commit_files({{"a", std::string("2\n")}}, "tip");
  repo.branch("side", root);
  repo.checkout("side");
  const std::string side = repo.commit_files({{"b", std::string("s\n")}}, "side");
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {root, tip}, {tip, root}, {tip, side}, {side, tip}, {tip, tip}};
  for (const auto& [a, b] : pairs) {
    EXPECT_EQ(kept_is_ancestor(a, b), std::nullopt);
    ASSERT_TRUE(cached_merge_base(repo.dir(), a, b));
    const bool git_says = testing::run_git_in(repo.dir(), {"merge-base", "--is-ancestor", a, b}).exit_code() == 0;
    EXPECT_EQ(kept_is_ancestor(a, b), std::optional<bool>(git_says)) << a << " in " << b;
  }
  EXPECT_EQ(kept_is_ancestor("main", tip), std::nullopt);
}

TEST_F(JudgeRoadGit, TheBranchFileAtACommit) {
  const std::string first = repo.commit_files(
      {{".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: make lint}\n  unit: {run: make unit}\n"
                                        "on:\n  move: [lint]\n  push: [unit]\n")}},
      "first");
  auto loaded = load_branch_file_at(repo.dir(), "feature", "acme/app", first, "main", config::Event::move());
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->path, ".ci/default.yaml");
  EXPECT_EQ(loaded->where, "main:.ci/default.yaml");
  EXPECT_EQ(loaded->file.checks.size(), 1u) << "only the checks the event runs";
  EXPECT_TRUE(loaded->file.checks.contains("lint"));

  const std::string second = repo.commit_files({{".ci/default.yaml", std::nullopt}, {"README", std::string("x\n")}}, "none");
  auto none = load_branch_file_at(repo.dir(), "feature", "acme/app", second, "main", config::Event::move());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "acme/app has no .ci/feature.yaml and no .ci/default.yaml");
  ASSERT_NE(none.error().payload_as<core::Config>(), nullptr);

  const std::string broken = repo.commit_files({{".ci/main.yaml", std::string("to: [main\n")}}, "broken");
  auto bad = load_branch_file_at(repo.dir(), "main", "acme/app", broken, "main", config::Event::move());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with(".ci/main.yaml: ")) << bad.error().to_string();
  auto said = branch_file_parse_error_at(repo.dir(), broken, "main");
  ASSERT_TRUE(said);
  EXPECT_EQ(said->first, ".ci/main.yaml");
  EXPECT_TRUE(said->second.starts_with("your .ci/main.yaml doesn't parse: ")) << said->second;
  EXPECT_FALSE(branch_file_parse_error_at(repo.dir(), first, "main"));

  auto missing = load_branch_file_at(repo.dir(), "main", "acme/app", "0000000000000000000000000000000000000000", "x",
                                     config::Event::move());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().payload_as<core::Config>(), nullptr) << "a git failure, not \"has no\"";
}

// The branch file is found in one git read and kept by commit: the branch's
// own file first, a nested branch name, a file that is listed but cannot be
// read (a failure, never the default file in its place), and a commit read
// again without git.
TEST_F(JudgeRoadGit, TheBranchFileIsReadOnceAndKeptByCommit) {
  const std::string both = repo.commit_files({{".ci/default.yaml", std::string("to: main\n")},
                                              {".ci/feature.yaml", std::string("to: dev\n\n")},
                                              {".ci/release/1.yaml", std::string("to: rel\n")}},
                                             "both");
  struct Case {
    std::string branch;
    std::optional<std::string> path;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{"feature", ".ci/feature.yaml", "to: dev"},
                                         {"other", ".ci/default.yaml", "to: main"},
                                         {"release/1", ".ci/release/1.yaml", "to: rel"},
                                         {"release/2", ".ci/default.yaml", "to: main"}}) {
    auto found = branch_file_text_at(repo.dir(), both, c.branch);
    ASSERT_TRUE(found) << c.branch << ": " << found.error().to_string();
    ASSERT_TRUE(*found) << c.branch;
    EXPECT_EQ((*found)->first, *c.path) << c.branch;
    EXPECT_EQ((*found)->second, c.text) << c.branch;
  }
  const std::string bare = repo.commit_files({{".ci/default.yaml", std::nullopt},
                                              {".ci/feature.yaml", std::nullopt},
                                              {".ci/release/1.yaml", std::nullopt},
                                              {"README", std::string("x\n")}},
                                             "bare");
  auto none = branch_file_text_at(repo.dir(), bare, "feature");
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none);
  EXPECT_FALSE(branch_file_text_at(repo.dir(), std::string(40, 'f'), "feature")) << "no such commit: git's failure";

  // The branch's own file is there but its object is gone: a failure, not the
  // default file; a commit already read is answered without git.
  const std::string lost = repo.commit_files({{".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: make lint}\n")},
                                              {".ci/feature.yaml", std::string("to: lost\n")}},
                                             "lost");
  const std::string blob = repo.git({"rev-parse", lost + ":.ci/feature.yaml"});
  const std::string kept_blob = repo.git({"rev-parse", both + ":.ci/feature.yaml"});
  std::filesystem::remove(repo.dir() / ".git" / "objects" / blob.substr(0, 2) / blob.substr(2));
  std::filesystem::remove(repo.dir() / ".git" / "objects" / kept_blob.substr(0, 2) / kept_blob.substr(2));
  auto failed = branch_file_text_at(repo.dir(), lost, "feature");
  EXPECT_FALSE(failed) << "read " << (failed && *failed ? (*failed)->first : std::string("nothing"));
  EXPECT_FALSE(branch_file_parse_error_at(repo.dir(), lost, "feature"));
  auto kept = branch_file_text_at(repo.dir(), both, "feature");
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ((*kept)->second, "to: dev");
}

// The branch files read ahead for many commits in one git answer as each
// commit's own read does, and are then answered without git; a pair the
// read cannot settle is left to the read of its own.
TEST_F(JudgeRoadGit, BranchFilesReadAheadAnswerAsTheirOwnReads) {
  const std::string both = repo.commit_files({{".ci/default.yaml", std::string("to: main\n")},
                                              {".ci/feature.yaml", std::string("to: dev\n\n")},
                                              {".ci/release/1.yaml", std::string("to: rel\n")}},
                                             "both ahead");
  const std::string bare = repo.commit_files({{".ci/default.yaml", std::nullopt},
                                              {".ci/feature.yaml", std::nullopt},
                                              {".ci/release/1.yaml", std::nullopt},
                                              {"README", std::string("x\n")}},
                                             "bare ahead");
  const std::string missing(40, 'e');
  const std::vector<std::pair<std::string, std::string>> wanted{
      {both, "feature"}, {both, "other"},     {both, "release/1"}, {both, "release/2"},
      {bare, "feature"}, {missing, "feature"}, {both, "feature"}, {"main", "feature"}};
  read_branch_files_ahead(repo.dir(), wanted);
  // Without the repository, only what was read ahead can answer.
  const std::filesystem::path moved = repo.dir().string() + "-away";
  std::filesystem::rename(repo.dir(), moved);
  struct Want {
    std::string revision, branch;
    std::optional<std::pair<std::string, std::string>> found;
  };
  for (const Want& w : std::vector<Want>{{both, "feature", std::pair{".ci/feature.yaml", "to: dev"}},
                                         {both, "other", std::pair{".ci/default.yaml", "to: main"}},
                                         {both, "release/1", std::pair{".ci/release/1.yaml", "to: rel"}},
                                         {bare, "feature", std::nullopt}}) {
    auto found = branch_file_text_at(repo.dir(), w.revision, w.branch);
    ASSERT_TRUE(found) << w.branch << ": " << found.error().to_string();
    EXPECT_EQ(*found, w.found) << w.revision << " " << w.branch;
  }
  EXPECT_FALSE(branch_file_text_at(repo.dir(), missing, "feature")) << "never kept: read on its own, and failing";
  EXPECT_FALSE(branch_file_text_at(repo.dir(), both, "release/2")) << "a nested name not there is read path by path";
  EXPECT_FALSE(branch_file_text_at(repo.dir(), "main", "feature")) << "a name is never kept";
  std::filesystem::rename(moved, repo.dir());
  auto own = branch_file_text_at(repo.dir(), "main", "feature");
  ASSERT_TRUE(own && !*own) << "main is the bare commit";

  // A read ahead that wants what the last one read asks git nothing and keeps
  // it all; one that wants less keeps only what it wants.
  const std::vector<std::pair<std::string, std::string>> again{
      {both, "feature"}, {both, "other"}, {both, "release/1"}, {bare, "feature"}, {both, "other"}};
  std::filesystem::rename(repo.dir(), moved);
  read_branch_files_ahead(repo.dir(), again);
  for (const auto& [revision, branch] : again) EXPECT_TRUE(branch_file_text_at(repo.dir(), revision, branch)) << branch;
  read_branch_files_ahead(repo.dir(), {{both, "feature"}});
  EXPECT_TRUE(branch_file_text_at(repo.dir(), both, "feature"));
  EXPECT_FALSE(branch_file_text_at(repo.dir(), both, "other"));
  std::filesystem::rename(moved, repo.dir());
}

// The branch files of many branches kept at one commit answer as each
// branch's own read does, without git; the step's read ahead stays as it
// was, and what the batch cannot settle, or a name, is left to its own read.
TEST_F(JudgeRoadGit, BranchFilesKeptAtOneCommitAnswerAsTheirOwnReads) {
  const std::string at = repo.commit_files({{".ci/default.yaml", std::string("to: main\n")},
                                            {".ci/one.yaml", std::string("to: one\n")},
                                            {".ci/release/1.yaml", std::string("to: rel\n")}},
                                           "kept at one commit");
  const std::string ahead = repo.commit_files({{".ci/default.yaml", std::string("to: ahead\n")}}, "read ahead");
  read_branch_files_ahead(repo.dir(), {{ahead, "two"}});
  keep_branch_files_at(repo.dir(), at, {"two", "one", "release/1", "release/2", "one"});
  keep_branch_files_at(repo.dir(), "main", {"three", "four"});
  const std::filesystem::path moved = repo.dir().string() + "-away";
  std::filesystem::rename(repo.dir(), moved);
  struct Want {
    std::string revision, branch;
    std::optional<std::pair<std::string, std::string>> found;
  };
  for (const Want& w : std::vector<Want>{{at, "one", std::pair{".ci/one.yaml", "to: one"}},
                                         {at, "two", std::pair{".ci/default.yaml", "to: main"}},
                                         {at, "release/1", std::pair{".ci/release/1.yaml", "to: rel"}},
                                         {ahead, "two", std::pair{".ci/default.yaml", "to: ahead"}}}) {
    auto found = branch_file_text_at(repo.dir(), w.revision, w.branch);
    ASSERT_TRUE(found) << w.branch << ": " << found.error().to_string();
    EXPECT_EQ(*found, w.found) << w.revision << " " << w.branch;
  }
  EXPECT_FALSE(branch_file_text_at(repo.dir(), at, "release/2")) << "a nested name not there is read path by path";
  EXPECT_FALSE(branch_file_text_at(repo.dir(), "main", "three")) << "a name is never kept";
  std::filesystem::rename(moved, repo.dir());
}

// A read ahead holds every file it was asked for, those read on their own
// before included, and the same ask again then needs no git. One that could
// not read all it was asked for reads the rest when asked again, and one that
// asks for another commit reads that commit.
TEST_F(JudgeRoadGit, BranchFilesReadAheadAskedAgainReadsOnlyWhatItLacks) {
  const std::string own = repo.commit_files({{".ci/default.yaml", std::string("to: own\n")}}, "own");
  const std::string next = repo.commit_files({{".ci/default.yaml", std::string("to: next\n")}}, "next");
  const std::string third = repo.commit_files({{".ci/feature.yaml", std::string("to: third\n")}}, "third");
  ASSERT_TRUE(branch_file_text_at(repo.dir(), own, "feature"));
  const std::vector<std::pair<std::string, std::string>> wanted{{own, "feature"}, {next, "feature"}};
  read_branch_files_ahead(repo.dir(), wanted);
  const std::filesystem::path moved = repo.dir().string() + "-away";
  const auto answers = [&](const std::string& revision, std::string_view to) {
    auto found = branch_file_text_at(repo.dir(), revision, "feature");
    return found && *found && (*found)->second == to;
  };
  std::filesystem::rename(repo.dir(), moved);
  read_branch_files_ahead(repo.dir(), wanted);
  EXPECT_TRUE(answers(own, "to: own"));
  EXPECT_TRUE(answers(next, "to: next"));
  // Asked for another commit without the repository: it cannot be read, and
  // is read once the repository is back.
  std::vector<std::pair<std::string, std::string>> more = wanted;
  more.emplace_back(third, "feature");
  read_branch_files_ahead(repo.dir(), more);
  EXPECT_FALSE(answers(third, "to: third"));
  std::filesystem::rename(moved, repo.dir());
  read_branch_files_ahead(repo.dir(), more);
  std::filesystem::rename(repo.dir(), moved);
  EXPECT_TRUE(answers(third, "to: third"));
  EXPECT_TRUE(answers(next, "to: next"));
  std::filesystem::rename(moved, repo.dir());
}

// The same for the paths between two commits: pairs read on their own are
// held, the same ask again needs no git, and a pair it could not read, or a
// new pair, is read when asked.
TEST_F(JudgeRoadGit, ChangedPathsReadAheadAskedAgainReadsOnlyWhatItLacks) {
  const std::string base = repo.commit_files({{"src", std::string("0\n")}}, "base");
  const std::string rules = repo.commit_files({{"rules/a", std::string("1\n")}}, "rules");
  const std::string plain = repo.commit_files({{"src", std::string("2\n")}}, "plain");
  const std::string later = repo.commit_files({{"rules/b", std::string("3\n")}}, "later");
  config::BranchFile file;
  file.checks["lint"].rules = {"rules/**"};
  // Whether the commit changes a rule path against the one before it.
  const auto touches = [&](const std::string& before, const std::string& commit) -> std::optional<bool> {
    auto key = judged_config_key(repo.dir(), file, "digest", before, commit, false, false);
    if (!key) return std::nullopt;
    return *key != "digest";
  };
  ASSERT_EQ(touches(base, rules), true);
  const std::vector<std::pair<std::string, std::string>> wanted{{base, rules}, {rules, plain}};
  read_changed_paths_ahead(repo.dir(), wanted);
  const std::filesystem::path moved = repo.dir().string() + "-away";
  std::filesystem::rename(repo.dir(), moved);
  read_changed_paths_ahead(repo.dir(), wanted);
  EXPECT_EQ(touches(base, rules), true);
  EXPECT_EQ(touches(rules, plain), false);
  std::vector<std::pair<std::string, std::string>> more = wanted;
  more.emplace_back(plain, later);
  read_changed_paths_ahead(repo.dir(), more);
  EXPECT_EQ(touches(plain, later), std::nullopt) << "git cannot read it without the repository";
  std::filesystem::rename(moved, repo.dir());
  read_changed_paths_ahead(repo.dir(), more);
  std::filesystem::rename(repo.dir(), moved);
  EXPECT_EQ(touches(plain, later), true);
  EXPECT_EQ(touches(rules, plain), false);
  std::filesystem::rename(moved, repo.dir());
}

TEST_F(JudgeRoadGit, RulesAtTheMergeBaseStandWhenTheBaseIsTheTargetItself) {
  const std::string first =
      repo.commit_files({{".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: make lint}\n")}}, "first");
  repo.git({"branch", "-M", "main"});
  repo.branch("feature", "main");
  repo.checkout("feature");
  const std::string change = repo.commit_files({{"a", std::string("a\n")}}, "change");
  repo.checkout("main");
  auto loaded = load_branch_file_at(repo.dir(), "feature", "acme/app", "main", "main", config::Event::move());
  ASSERT_TRUE(loaded);
  const LoadedBranchFile kept =
      rules_at_merge_base(repo.dir(), *loaded, "feature", "acme/app", "main", change, "main", config::Event::move());
  EXPECT_EQ(kept.where, "main:.ci/default.yaml");
  // The target moved on with new rules: the change is judged by the rules at
  // its merge base.
  repo.commit_files({{".ci/default.yaml", std::string("to: main\nchecks:\n  unit: {run: make unit}\n")}}, "moved");
  auto moved = load_branch_file_at(repo.dir(), "feature", "acme/app", "main", "main", config::Event::move());
  ASSERT_TRUE(moved);
  const LoadedBranchFile base =
      rules_at_merge_base(repo.dir(), *moved, "feature", "acme/app", "main", change, "main", config::Event::move());
  EXPECT_EQ(base.where, "main@" + first.substr(0, 10) + ":.ci/default.yaml");
  EXPECT_TRUE(base.file.checks.contains("lint"));
}

TEST_F(JudgeRoadGit, TheJudgedCommitsSmallRulesAndTheOverlayCommit) {
  EXPECT_FALSE(self_install_remark("a", "apt-get install -y jq\n"));
  EXPECT_EQ(self_install_remark("a", "echo hi\r\nsudo apt-get install -y jq\r\n"),
            "~ a: installs software itself (`apt-get install`); name it under `requires:` and have the backend provide "
            "it");
  EXPECT_EQ(config_key_of("abc", false, false), "abc");
  EXPECT_NE(config_key_of("abc", true, false), config_key_of("abc", true, true));

  const std::string target = repo.commit_files(
      {{".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: make lint}\n")}, {"src", std::string("1\n")}},
      "target");
  const std::string change = repo.commit_files(
      {{".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: 'true'}\n")}, {".ci/new.yaml", std::string("x\n")},
       {"src", std::string("2\n")}},
      "change");
  auto one = overlay_commit(repo.dir(), change, target, {".ci/default.yaml", ".ci/new.yaml"});
  ASSERT_TRUE(one) << one.error().to_string();
  auto two = overlay_commit(repo.dir(), change, target, {".ci/default.yaml", ".ci/new.yaml"});
  ASSERT_TRUE(two);
  EXPECT_EQ(*one, *two) << "equal inputs give the same commit";
  EXPECT_EQ(repo.run({"show", *one + ":.ci/default.yaml"}).out, "to: main\nchecks:\n  lint: {run: make lint}\n");
  EXPECT_FALSE(repo.run({"show", *one + ":.ci/new.yaml"}).ok()) << "a rule file the target lacks is removed";
  EXPECT_EQ(repo.run({"show", *one + ":src"}).out, "2\n") << "the change's own code stays";
}

using JudgeRoadEntry = plain_service_test::PlainServiceTest;

TEST_F(JudgeRoadEntry, TheEntryKeepsTheAuthorsLinesAndTurnsPlainFailuresIntoWaits) {
  std::optional<std::string> failure;
  set_move_judge(*service, [&](const JudgedMove&, const JudgeResources&, const EarlyRedHook*,
                               const LogSink& sink) -> Result<Judgement> {
    sink("✗ lint: exit 1");
    sink("~ slow backend");
    sink("… running");
    sink("~");
    if (failure) return fail("{}", *failure);
    Judgement j;
    j.notes = {"dropped"};
    return j;
  });
  std::vector<std::string> said;
  LogSink sink = [&](std::string_view l) { said.emplace_back(l); };
  JudgeResources r;
  auto judged = judge_move_on_backend(*service, JudgedMove{}, r, nullptr, sink);
  ASSERT_TRUE(judged);
  EXPECT_EQ(judged->notes, (std::vector<std::string>{"✗ lint: exit 1", "~ slow backend"}));
  EXPECT_EQ(said.size(), 4u);

  failure = "here refused the run";
  r.backends["halvorix-ci"] = BackendInForce{};
  auto waits = judge_move_on_backend(*service, JudgedMove{}, r, nullptr, sink);
  ASSERT_FALSE(waits);
  const auto* w = waits.error().payload_as<core::Waiting>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->why, "here refused the run");
  EXPECT_EQ(w->shown, "a backend it runs on is not taking work now; it runs again");
  r.backends.clear();
  r.backends["here"] = BackendInForce{};
  auto own = judge_move_on_backend(*service, JudgedMove{}, r, nullptr, sink);
  ASSERT_TRUE(!own && own.error().payload_as<core::Waiting>());
  EXPECT_EQ(own.error().payload_as<core::Waiting>()->shown, "here refused the run");

  // A backend's refusal record carries a payload and is still a wait, under
  // whatever context the road put around it.
  set_move_judge(*service, [](const JudgedMove&, const JudgeResources&, const EarlyRedHook*,
                              const LogSink&) -> Result<Judgement> {
    Error refused = exec::not_taking_work("here is draining");
    refused.context("running lint");
    return std::unexpected(std::move(refused));
  });
  auto draining = judge_move_on_backend(*service, JudgedMove{}, r, nullptr, sink);
  ASSERT_FALSE(draining);
  const auto* dw = draining.error().payload_as<core::Waiting>();
  ASSERT_NE(dw, nullptr) << draining.error().to_string();
  EXPECT_EQ(dw->why, "running lint: here is draining");

  // A typed failure passes through as it is.
  set_move_judge(*service, [](const JudgedMove&, const JudgeResources&, const EarlyRedHook*,
                              const LogSink&) -> Result<Judgement> {
    return core::fail_with(core::Cancelled{"a new head"});
  });
  auto cancelled = judge_move_on_backend(*service, JudgedMove{}, r, nullptr, sink);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().payload_as<core::Waiting>(), nullptr);
  EXPECT_NE(cancelled.error().payload_as<core::Cancelled>(), nullptr);
}

// A judgement the tripwire finds no incident in is tallied against the
// backend's recent configuration changes, green or not.
TEST_F(JudgeRoadEntry, AJudgementWithNoIncidentIsTalliedAgainstTheBackendsChanges) {
  const Repo repo = *new_repo("acme/app");
  const std::string key = backend_trip_key(*service, "box");
  tripwire::note_backend_change(service->home, key, {"capacity 2 -> 4"}, 1);
  Judgement j;
  j.backend = "box";
  j.head = "h1";
  j.green = true;
  ASSERT_TRUE(check_infra_incident(*service, repo, "feature", j, 1));
  j.green = false;
  j.head = "h2";
  ASSERT_TRUE(check_infra_incident(*service, repo, "other", j, 1));
  EXPECT_TRUE(tripwire::list_incidents(service->home).empty());
  auto text = base::read_file_if_exists(tripwire::tripwire_path(service->home));
  ASSERT_TRUE(text && *text);
  auto kept = base::from_json<tripwire::Persisted>(**text);
  ASSERT_TRUE(kept) << kept.error().to_string();
  ASSERT_EQ(kept->changes.size(), 1u);
  EXPECT_EQ(kept->changes[0].verdicts.at("acme"), (std::pair<uint32_t, uint32_t>{1, 1}));
}

// Reds alike on unrelated changes judged on a backend, each with its canary
// staged: the target's last landing, judged there again by `canary` (none:
// no tree of the target is known green).
class JudgeRoadIncident : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    write_key("config/backends.yaml", "backends:\n  box: {kind: brindlow, key_secret: RUNNER_KEY}\n");
    set_move_judge(*service, [this](const JudgedMove& m, const JudgeResources&, const EarlyRedHook*,
                                    const LogSink&) -> Result<Judgement> {
      judged.push_back(m.head.value_or("?"));
      Judgement j;
      j.commit = m.head;
      j.green = !canary;
      j.checks = {JudgeCheck{"unit", canary ? CheckState::red : CheckState::green, {}}};
      if (canary) j.items = {item_of(*canary)};
      return j;
    });
  }
  void TearDown() override {
    tripwire::forget_tripwire_state(home);
    PlainServiceTest::TearDown();
  }
  void land_main() {
    Landing landed;
    landed.repo = repo.repo;
    landed.to = "main";
    landed.tip = mirror_with_main(repo.repo, 1).front();
    landed.done = true;
    ASSERT_TRUE(save_landing(*service, landed));
    tip = landed.tip;
  }
  static core::WorkItem item_of(const std::string& excerpt) {
    core::WorkItem item;
    item.check = "unit";
    item.excerpt = excerpt;
    return item;
  }
  // A red of `from` on box at its own head, printing `excerpt`.
  Status red(const std::string& from, const std::string& excerpt) {
    Judgement j;
    j.backend = "box";
    j.to = "main";
    j.green = false;
    j.items = {item_of(excerpt)};
    j.head = "h-" + from;
    return check_infra_incident(*service, repo, from, j, 1);
  }

  const Repo repo = *new_repo("acme/app");
  std::optional<std::string> canary;  // the canary's log when it is red
  std::vector<std::string> judged;    // the heads the judge was asked for
  std::string tip;
};

// Two changes whose check prints the same error but for a file name: the
// backend's only when the canary, the last landing judged there again, fails
// that way too. A canary that passes, or fails otherwise, or no tree known
// to be green: the reds are the changes' own, no incident opens, and the
// reds that follow are booked as theirs.
TEST_F(JudgeRoadIncident, RedsAlikeStandAsAnIncidentOnlyWhenTheCanaryOnAGreenTreeFailsAlike) {
  struct Case {
    std::string name;
    bool landed;
    std::optional<std::string> canary;
    bool incident;
  };
  const std::vector<Case> cases{
      {"canary alike", true, "the forbidden word is in: x0.txt\n", true},
      {"canary green", true, std::nullopt, false},
      {"canary red otherwise", true, "error: cannot reach the cache\n", false},
      {"no green tree known", false, "the forbidden word is in: x0.txt\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tripwire::forget_tripwire_state(home);
    std::filesystem::remove(tripwire::tripwire_path(home));
    std::filesystem::remove_all(repo_mirror_path(*service, repo.repo));
    (void)seam::store_remove(ts(), landing_key(repo.repo, "main"));
    judged.clear();
    if (c.landed) land_main();
    canary = c.canary;
    EXPECT_TRUE(red("one", "the forbidden word is in: x1.txt\n"));
    const Status second = red("two", "the forbidden word is in: x2.txt\n");
    EXPECT_EQ(judged, c.landed ? std::vector<std::string>{tip} : std::vector<std::string>{});
    EXPECT_EQ(tripwire::backend_tripped(home, "acme/box"), c.incident);
    ASSERT_EQ(second.has_value(), !c.incident);
    if (c.incident) {
      ASSERT_NE(second.error().payload_as<core::Waiting>(), nullptr);
      EXPECT_EQ(tripwire::list_incidents(home).at(0).affected.size(), 2u);
      continue;
    }
    EXPECT_TRUE(red("three", "the forbidden word is in: x3.txt\n"));
    EXPECT_FALSE(tripwire::backend_tripped(home, "acme/box"));
  }
}

// Who a red is about: the author recorded for the move (by `done`), else
// the open change's author, else nobody.
TEST_F(JudgeRoadIncident, AnIncidentNamesTheAuthorOfEachOpenChange) {
  OpenChange open, third;
  open.change.number = 7;
  open.change.head = "feature";
  open.change.author = "ann";
  third.change.number = 8;
  third.change.head = "third";
  third.change.author = "cy";
  repo_tables(*service).listed_changes.lock()->insert({"acme/app", {open, third}});
  ASSERT_TRUE(seam::store_write(ts(), "move-authors/acme__app/third.json", R"({"who":"bob","branch":"third","at":1})"));
  land_main();
  canary = "error: no space left on device\n";
  EXPECT_TRUE(red("feature", "error: no space left on device\n"));
  auto second = red("other", "error: no space left on device\n");
  ASSERT_FALSE(second) << "the same failure on two unrelated changes and on a green tree is the backend's";
  EXPECT_FALSE(red("third", "error: no space left on device\n"));
  const auto incidents = tripwire::list_incidents(service->home);
  ASSERT_EQ(incidents.size(), 1u);
  std::map<std::string, std::optional<std::string>> owners;
  for (const tripwire::Affected& a : incidents[0].affected) owners[a.from] = a.owner;
  EXPECT_EQ(owners, (std::map<std::string, std::optional<std::string>>{
                        {"feature", "ann"}, {"other", std::nullopt}, {"third", "bob"}}));
}

// A red on the install's own compute while an incident is already open
// there with its failure: judging stops with a wait that names the backend
// as the install knows it and, shown to the tenant, by the label the tenant
// sees; the incident was not opened by it, so no heal is recorded, and the
// repo is marked due all the same.
TEST_F(JudgeRoadEntry, ARedOnOwnComputeInAnOpenIncidentWaitsUnderTheTenantsLabel) {
  const Repo repo = *new_repo("acme/app");
  const std::string backend = "halvorix-gpu-2";
  const std::string key = backend_trip_key(*service, backend);
  EXPECT_EQ(key, backend);
  const std::string excerpt = "error: no space left on device\n";
  const uint64_t since = 1700000000;  // 2023-11-14T22:13:20Z
  tripwire::confirm_trip(service->home, key, backend, core::failure_signature(excerpt), since);
  Judgement j;
  j.backend = backend;
  j.green = false;
  j.head = "h1";
  core::WorkItem item;
  item.check = "unit";
  item.excerpt = excerpt;
  j.items = {item};
  (void)events::take_due_since(*service, repo.repo);
  const Status held = check_infra_incident(*service, repo, "feature", j, since + 100);
  tripwire::forget_tripwire_state(service->home);
  ASSERT_FALSE(held);
  const auto* w = held.error().payload_as<core::Waiting>();
  ASSERT_NE(w, nullptr) << held.error().to_string();
  const std::string rest =
      " since 2023-11-14T22:13Z: this failure is the backend's, not the code's, so it is no check result and spends "
      "no escalation step; its checks run again once the incident clears";
  EXPECT_EQ(w->why, "infra incident on halvorix-gpu-2" + rest);
  EXPECT_EQ(w->shown, "infra incident on Halvorix compute (gpu)" + rest);
  EXPECT_TRUE(w->causes.empty());
  auto heals = seam::store_read(ts(), "heals/log.jsonl");
  ASSERT_TRUE(heals);
  EXPECT_EQ(heals->value_or("").find("backend.incident"), std::string::npos);
  EXPECT_TRUE(events::take_due_since(*service, repo.repo).has_value());
}

// Reds that printed nothing of their own carry only the daemon's lines
// about the host in their excerpts: those make no failure signature, so two
// such reds on unrelated changes are the code's, not an incident.
TEST_F(JudgeRoadEntry, SilentRedsOnUnrelatedChangesAreNoIncident) {
  const Repo repo = *new_repo("acme/app");
  Judgement j;
  j.backend = "box";
  j.green = false;
  core::WorkItem item;
  item.check = "unit";
  int n = 0;
  for (const char* from : {"feature", "other", "third"}) {
    item.excerpt = fmt::format("\nhalvorix: the host during the run: {}% of its 4 CPUs in use, 0% stolen\n", 10 + n);
    j.items = {item};
    j.head = fmt::format("h{}", ++n);
    EXPECT_TRUE(check_infra_incident(*service, repo, from, j, 1)) << from;
  }
  EXPECT_EQ(judgement_failure_signature(j), std::nullopt);
  EXPECT_TRUE(tripwire::list_incidents(service->home).empty());
}

TEST(JudgeRoadCiStatus, TheStatusOfAVerdict) {
  Judgement j;
  j.to = "main";
  EXPECT_EQ(ci_status_of(j), std::pair(forge::StatusState::failure, std::string("conflicts with main")));
  j.commit = "c";
  j.green = true;
  EXPECT_EQ(ci_status_of(j), std::pair(forge::StatusState::success, std::string("green")));
  j.green = false;
  j.checks = {{"lint", CheckState::red, {}}, {"unit", CheckState::blocked, {}}, {"docs", CheckState::config, {}}};
  EXPECT_EQ(ci_status_of(j), std::pair(forge::StatusState::failure, std::string("red: lint, unit, docs")));
  j.checks = {{"docs", CheckState::config, {}}, {"unit", CheckState::blocked, {}}};
  EXPECT_EQ(ci_status_of(j), std::pair(forge::StatusState::failure, std::string("config: docs, unit")));
  j.checks = {{"lint", CheckState::blocked_by_target, {}}};
  EXPECT_EQ(ci_status_of(j), std::pair(forge::StatusState::pending, std::string("blocked by target: main is red on lint")));
}

}  // namespace
}  // namespace halvorix::daemon

namespace halvorix::daemon {
namespace {

// The first leg on a real repository standing in for the mirror.
class JudgedCommitLeg : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    base = repo.commit_files({{".ci/default.yaml", std::string(kRules)}, {"src", std::string("1\n")}}, "base");
  }
  JudgedCommitInput input(const std::string& from) const {
    JudgedCommitInput in;
    in.mirror = repo.dir();
    in.repo = "acme/app";
    in.from = from;
    in.governing = "main";
    in.default_branch = "main";
    in.identity_name = "halvorix";
    in.identity_email = "halvorix@localhost";
    return in;
  }
  std::string change(const std::string& branch, const std::map<std::string, std::optional<std::string>>& files) {
    repo.branch(branch, base);
    repo.checkout(branch);
    const std::string id = repo.commit_files(files, branch);
    repo.checkout("main");
    return id;
  }
  static constexpr const char* kRules = "to: main\nchecks:\n  lint: {run: make lint}\n";
  testing::GitRepo repo = testing::GitRepo::init();
  std::string base;
  std::vector<std::string> said;
  NoteSink sink{[this](std::string_view l) { said.emplace_back(l); }};
};

TEST_F(JudgedCommitLeg, AConflictEndsRedAndAHeadOnItsTargetIsJudgedAsItIs) {
  const std::string head = change("feature", {{"src", std::string("2\n")}});
  auto same = settle_judged_commit(*service, input("feature"), sink);
  ASSERT_TRUE(same) << same.error().to_string();
  const auto& judged = std::get<JudgedCommit>(*same);
  EXPECT_TRUE(judged.contains_target);
  EXPECT_EQ(judged.commit, head);
  EXPECT_FALSE(judged.merge);
  EXPECT_TRUE(judged.judgement.contains_target);
  EXPECT_EQ(judged.files, (std::vector<std::string>{".ci/default.yaml", "src"})) << "the judged tree, listed";
  EXPECT_EQ(said.front(), "feature → main (main:.ci/default.yaml)");

  repo.commit_files({{"src", std::string("3\n")}}, "target moves");
  said.clear();
  auto red = settle_judged_commit(*service, input("feature"), sink);
  ASSERT_TRUE(red) << red.error().to_string();
  ASSERT_TRUE(std::holds_alternative<Judgement>(*red));
  const Judgement& j = std::get<Judgement>(*red);
  EXPECT_EQ(j.head, head);
  EXPECT_EQ(j.to, "main");
  EXPECT_EQ(j.to_sha, repo.rev("main"));
  EXPECT_FALSE(j.config.empty());
  EXPECT_FALSE(j.commit);
  EXPECT_EQ(said.back(), "RED: feature does not merge onto main: src");
}

// A move the merge train tests on its own is handed to judging by its head
// alone: the verdict must be booked under the commit the train reads, its
// merge onto the tip as the train makes it; move judging reads its own
// verdict at that same commit.
TEST_F(JudgedCommitLeg, AMoveTheTrainTestsAloneIsJudgedOnTheTrainsOwnMerge) {
  const std::string head = change("feature", {{"src", std::string("2\n")}});
  const std::string tip = repo.commit_files({{"other", std::string("x\n")}}, "target moves");
  const zazo::Identity identity{"halvorix", "halvorix@localhost"};
  auto made = zazo::merge_without_checkout(repo.dir(), tip, head, identity);
  ASSERT_TRUE(made) << made.error().to_string();
  ASSERT_TRUE(std::holds_alternative<zazo::MergeMerged>(*made));
  const std::string train_merge = std::get<zazo::MergeMerged>(*made).commit;
  JudgedCommitInput in = input("feature");
  in.head = head;
  auto settled = settle_judged_commit(*service, in, sink);
  ASSERT_TRUE(settled) << settled.error().to_string();
  const auto& judged = std::get<JudgedCommit>(*settled);
  EXPECT_EQ(judged.to_sha, tip);
  EXPECT_EQ(judged.commit, train_merge) << repo.run({"log", "--all", "--format=%H %P %s"}).out;

  auto probe = trial_merge(*service, "acme/app", repo.dir(), head, tip, identity);
  ASSERT_TRUE(probe) << probe.error().to_string();
  EXPECT_EQ(probe->commit, std::optional<std::string>(train_merge)) << "move judging's merge is the train's";
  EXPECT_EQ(repo.rev(train_merge + "^1"), tip) << "the target is the first parent";

  // A head that already contains the tip is its own merge, on both sides.
  auto contained = trial_merge(*service, "acme/app", repo.dir(), train_merge, tip, identity);
  ASSERT_TRUE(contained) << contained.error().to_string();
  EXPECT_EQ(contained->commit, std::optional<std::string>(train_merge));
}

// A change to the paths a check names as its rules is judged under the
// target's version of them unless its own are asked for; a change to the
// branch file is judged by its own version, its altered check without the
// tenant's secrets.
TEST_F(JudgedCommitLeg, AChangeToTheRulesIsJudgedUnderTheTargetsUnlessItsOwnAreAsked) {
  base = repo.commit_files(
      {{".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: make lint, rules: [lint.toml]}\n")},
       {"lint.toml", std::string("strict = true\n")}},
      "lint rules");
  change("rules", {{"lint.toml", std::string("strict = false\n")}});
  repo.commit_files({{"other", std::string("x\n")}}, "target moves");
  auto target = settle_judged_commit(*service, input("rules"), sink);
  ASSERT_TRUE(target) << target.error().to_string();
  const auto& under = std::get<JudgedCommit>(*target);
  EXPECT_TRUE(under.under_target_rules);
  EXPECT_EQ(under.touched_rules, (std::vector<std::string>{"lint.toml"}));
  ASSERT_TRUE(under.merge);
  EXPECT_NE(under.commit, *under.merge) << "judged on the overlay commit";
  EXPECT_EQ(repo.run({"show", under.commit + ":lint.toml"}).out, "strict = true\n");
  EXPECT_EQ(said.back(), "~ rules: judged under main's lint.toml; this change's own are a proposal a person approves "
                         "(`approve`)");

  JudgedCommitInput own = input("rules");
  own.own_rules = true;
  auto mine = settle_judged_commit(*service, own, sink);
  ASSERT_TRUE(mine);
  const auto& as_own = std::get<JudgedCommit>(*mine);
  EXPECT_FALSE(as_own.under_target_rules);
  EXPECT_EQ(as_own.commit, *as_own.merge);
  EXPECT_NE(as_own.judgement.config, under.judgement.config);

  change("ci", {{".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: 'true', rules: [lint.toml]}\n")}});
  said.clear();
  auto by_own = settle_judged_commit(*service, input("ci"), sink);
  ASSERT_TRUE(by_own) << by_own.error().to_string();
  const auto& ci = std::get<JudgedCommit>(*by_own);
  EXPECT_FALSE(ci.under_target_rules);
  EXPECT_TRUE(ci.own_version);
  EXPECT_TRUE(ci.secrets_withheld);
  EXPECT_EQ(ci.rules.file.checks.at("lint").run, "true");
  EXPECT_EQ(std::vector<std::string>(said.end() - 2, said.end()),
            (std::vector<std::string>{"+ changes checks: changes lint: judged by this change's own version",
                                      "~ lint: run without the tenant's secrets until a .ci/ code owner approves"}));
}

TEST_F(JudgedCommitLeg, AnOwnBranchFileThatDoesNotParseIsARedWorkItem) {
  change("broken", {{".ci/broken.yaml", std::string("to: [main\n")}});
  JudgedCommitInput in = input("broken");
  in.own_rules = true;
  auto red = settle_judged_commit(*service, in, sink);
  ASSERT_TRUE(red) << red.error().to_string();
  ASSERT_TRUE(std::holds_alternative<Judgement>(*red));
  const Judgement& j = std::get<Judgement>(*red);
  ASSERT_EQ(j.items.size(), 1u);
  EXPECT_EQ(j.items[0].check, ".ci/broken.yaml");
  EXPECT_EQ(j.items[0].repro, "halvorix call branch_file_check --text \"$(cat .ci/broken.yaml)\"");
  EXPECT_NE(j.items[0].diff.find("+to: [main"), std::string::npos) << j.items[0].diff;
  // Its excerpt is the file's diff, noted under the verdict line.
  EXPECT_TRUE(j.items[0].excerpt.starts_with(" .ci/broken.yaml | 1 +")) << j.items[0].excerpt;
  EXPECT_NE(j.items[0].excerpt.find("+to: [main"), std::string::npos) << j.items[0].excerpt;
  ASSERT_EQ(j.checks.size(), 1u);
  EXPECT_EQ(j.checks[0].state, CheckState::config);
  auto red_line = std::find(said.begin(), said.end(), "RED: .ci/broken.yaml");
  ASSERT_NE(red_line, said.end());
  ASSERT_GE(said.end() - red_line, 3);
  EXPECT_EQ(red_line[1], "--- .ci/broken.yaml · reproduce: halvorix call branch_file_check --text \"$(cat .ci/broken.yaml)\"");
  EXPECT_EQ(red_line[2], "     .ci/broken.yaml | 1 +");
  EXPECT_EQ(said.back(), "    +to: [main");
  EXPECT_TRUE(std::any_of(said.begin(), said.end(), [](const std::string& l) {
    return l.starts_with("✗ .ci/broken.yaml: your .ci/broken.yaml doesn't parse: ");
  }));
}

// A move is judged by the target's rules as they stood where the change
// left it; another event by the rules at the target's tip.
TEST_F(JudgedCommitLeg, AMoveTakesTheTargetsRulesAtItsMergeBase) {
  change("feature", {{"src", std::string("2\n")}});
  repo.commit_files({{".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: make lint}\n  docs: {run: make docs}\n")}},
                    "new rules");
  auto moved = settle_judged_commit(*service, input("feature"), sink);
  ASSERT_TRUE(moved) << moved.error().to_string();
  const auto& judged = std::get<JudgedCommit>(*moved);
  EXPECT_EQ(judged.rules.file.checks.size(), 1u) << "the rules at the merge base";
  EXPECT_EQ(judged.rules.where, fmt::format("main@{}:.ci/default.yaml", base.substr(0, 10)));
  EXPECT_EQ(said.front(), fmt::format("feature → main (main@{}:.ci/default.yaml)", base.substr(0, 10)));

  JudgedCommitInput pushed = input("feature");
  pushed.event = config::Event::push();
  said.clear();
  auto at_tip = settle_judged_commit(*service, pushed, sink);
  ASSERT_TRUE(at_tip) << at_tip.error().to_string();
  EXPECT_EQ(std::get<JudgedCommit>(*at_tip).rules.where, "main:.ci/default.yaml");
  EXPECT_EQ(std::get<JudgedCommit>(*at_tip).label, "on push→main");
}

}  // namespace
}  // namespace halvorix::daemon

namespace halvorix::daemon {
namespace {

// Placement over local backends of this machine.
class PlacementLeg : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    for (const char* name : {"here", "there"}) {
      std::filesystem::create_directories(home / "work" / name);
      config::Backend b;
      b.kind = config::Kind::local;
      b.unsafe_same_user = true;
      b.workdir = (home / "work" / name).string();
      b.capacity = 1;
      backends[name] = BackendInForce{b, std::nullopt};
    }
  }
  PlacementInput input() {
    PlacementInput in;
    in.backends = &backends;
    in.tenant = "acme";
    in.repo = "acme/app";
    in.job_label = "acme__app";
    in.shape.deadline = 60;
    in.shape.checks.push_back(exec::RunCheck{std::nullopt, "lint", 5, {}});
    in.request.tenant = "acme";
    in.request.repo = "acme/app";
    in.request.check = "lint";
    in.request.demand = exec::run_demand(in.shape, in.policy);
    in.store = ts();
    in.target = "main";
    return in;
  }
  static const core::Waiting* waiting_of(const Result<Placed>& r) {
    return r ? nullptr : r.error().payload_as<core::Waiting>();
  }
  BackendsInForce backends;
  std::vector<std::string> said;
  NoteSink sink{[this](std::string_view l) { said.emplace_back(l); }};
};

TEST(PlacementSource, TheRepoIsFilledIntoTheCloneUrl) {
  EXPECT_EQ(source_for_repo("git@forge:{repo}.git", "acme/app"), "git@forge:acme/app.git");
  EXPECT_EQ(source_for_repo("https://m/{repo}/{repo}", "a/b"), "https://m/a/b/a/b");
  EXPECT_EQ(source_for_repo("https://m/fixed.git", "a/b"), "https://m/fixed.git");
  EXPECT_EQ(source_for_repo("{rep}{repo", "a/b"), "{rep}{repo");
}

TEST(CheckBackendPins, ACheckRunsOnTheBackendItNamesAndANameThatMatchesNoneIsTheFilesError) {
  config::BranchFile file;
  const auto check = [](std::optional<std::string> backend) {
    config::Check c;
    c.run = "true";
    c.backend = std::move(backend);
    return c;
  };
  const std::set<std::string> in_force{"halvorix-3f2a", "mine"};
  const std::map<std::string, std::string> install_ids{{"host-h6box", "halvorix-3f2a"}, {"elsewhere", "halvorix-9999"}};
  struct Case {
    std::string named;
    std::optional<std::string> pin;  // none: the file's error
  };
  const std::vector<Case> cases = {
      {"mine", "mine"},                    // the tenant's own backend
      {"halvorix-3f2a", "halvorix-3f2a"},  // the install's compute, by its id
      {"host-h6box", "halvorix-3f2a"},     // ... or by the install's name of it
      {"elsewhere", std::nullopt},         // an install backend not offered to this tenant
      {"nope", std::nullopt},
  };
  for (const Case& c : cases) {
    file.checks = {{"lint", check(std::nullopt)}, {"remote", check(c.named)}};
    const CheckPins pins = check_backend_pins(file, in_force, install_ids);
    if (c.pin) {
      ASSERT_EQ(pins.index(), 0u) << c.named;
      EXPECT_EQ(std::get<0>(pins), (std::map<std::string, std::string>{{"remote", *c.pin}})) << c.named;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(pins)) << c.named;
      EXPECT_EQ(std::get<std::string>(pins),
                fmt::format("check `remote` names backend `{}`, which is none of this tenant's backends "
                            "(halvorix-3f2a, mine)",
                            c.named));
    }
  }
  // The checks to run decide the move's backend; two backends are a wait.
  const std::map<std::string, std::string> pins{{"a", "mine"}, {"b", "mine"}, {"c", "halvorix-3f2a"}};
  auto one = pinned_backend_of(pins, {"a", "lint", "b"});
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, (std::pair<std::string, std::vector<std::string>>{"mine", {"a", "b"}}));
  auto none = pinned_backend_of(pins, {"lint"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto two = pinned_backend_of(pins, {"a", "c"});
  ASSERT_FALSE(two);
  ASSERT_NE(two.error().payload_as<core::Waiting>(), nullptr);
  EXPECT_EQ(two.error().payload_as<core::Waiting>()->why,
            "placement: its checks name different backends (c on `halvorix-3f2a`; a on `mine`), and a move is judged "
            "on one backend: it waits until they name one");
}

TEST_F(PlacementLeg, AMoveWhoseCheckNamesABackendIsPlacedThereAlone) {
  // Either backend is free: the pin alone decides, whatever the chooser
  // would pick.
  for (const char* pin : {"here", "there"}) {
    PlacementInput in = input();
    in.pinned = pin;
    in.pinned_by = {"remote"};
    auto placed = place_move(in, sink);
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(placed->backend, pin);
    EXPECT_EQ(placed->because, "named by check `remote`");
    placed->handle->release(placed->choice.lease);
  }
  PlacementInput gone = input();
  gone.pinned = "host-h6box";
  gone.pinned_by = {"remote", "deploy"};
  auto waits = place_move(gone, sink);
  ASSERT_NE(waiting_of(waits), nullptr);
  EXPECT_EQ(waiting_of(waits)->why,
            "backend `host-h6box`, which checks `remote`, `deploy` names, is not configured and enabled");
  PlacementInput other = input();
  other.named = "here";
  other.pinned = "there";
  other.pinned_by = {"remote"};
  auto refused = place_move(other, sink);
  ASSERT_NE(waiting_of(refused), nullptr);
  EXPECT_EQ(waiting_of(refused)->why,
            "backend `here` is named for this change, and check `remote` runs only on `there`: it waits");
}

TEST_F(PlacementLeg, AMachineThatCannotIsolateItsChecksWaitsWithTheCauseAndRaisesTheOperatorsAlarm) {
  // Its checks run as a user this machine does not have: no room is made.
  backends["here"].backend.unsafe_same_user = false;
  backends["here"].backend.run_as = "halvorix-no-such-user-zz";
  PlacementInput in = input();
  in.named = "here";
  in.closed_paths = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{}; };
  auto waits = place_move(in, sink);
  const core::Waiting* w = waiting_of(waits);
  ASSERT_NE(w, nullptr) << (waits ? "placed" : waits.error().to_string());
  EXPECT_TRUE(w->why.starts_with("isolation: here: ")) << w->why;
  EXPECT_TRUE(w->why.contains("halvorix-no-such-user-zz")) << w->why;
  // As the move's wait note, it is the operator's alarm with that cause,
  // beside the members' words for it.
  const std::vector<Alarm> raised = alarms::placement_environment_alarms({{{"acme/app", "feature"}, w->why}});
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].name, "backend.isolation");
  EXPECT_EQ(raised[0].detail, w->why);
  const std::vector<Alarm> members{{"backend.isolation", "acme/app",
                                            "isolation: Halvorix compute cannot run its checks in isolation now; it "
                                            "waits (the operator is told)"}};
  const auto told = alarms::operator_alarms(raised, members, false);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].detail, w->why);
}

TEST_F(PlacementLeg, ANamedBackendAStalledRecordAndACommitOnlyThisHostHas) {
  PlacementInput named = input();
  named.named = "elsewhere";
  int told_nowhere = 0;
  named.nowhere = [&told_nowhere] { ++told_nowhere; };
  auto missing = place_move(named, sink);
  ASSERT_NE(waiting_of(missing), nullptr);
  EXPECT_EQ(waiting_of(missing)->why, "backend `elsewhere` is not configured and enabled");
  EXPECT_EQ(told_nowhere, 1);

  named.named = "there";
  auto picked = place_move(named, sink);
  ASSERT_TRUE(picked) << picked.error().to_string();
  EXPECT_EQ(picked->backend, "there");
  EXPECT_EQ(picked->because, "named for this change");
  EXPECT_EQ(told_nowhere, 1);
  EXPECT_EQ(said, (std::vector<std::string>{"picked: there, because: named for this change",
                                            "… preparing: checking the backend's isolation"}));
  picked->handle->release(picked->choice.lease);

  // "auto" is as if no backend were named; the stalled record leaves one out.
  ASSERT_TRUE(seam::store_write(ts(), stalled_record_key("acme/app"), "here\n"));
  PlacementInput any = input();
  any.named = "auto";
  said.clear();
  auto other = place_move(any, sink);
  ASSERT_TRUE(other) << other.error().to_string();
  EXPECT_EQ(other->backend, "there");
  EXPECT_EQ(said.front(), "… a check of this repo judged nothing on here: placed on other compute");
  other->handle->release(other->choice.lease);
  // Every candidate stalled: with nowhere else to go, one the breaker does
  // not hold down is tried again (one fault never trips the breaker, and
  // only its heal clears the record); it waits once the breaker holds both.
  ASSERT_TRUE(seam::store_write(ts(), stalled_record_key("acme/app"), "here\nthere\n"));
  said.clear();
  auto again = place_move(any, sink);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_NE(std::find(said.begin(), said.end(), "… no other compute, and here, there is not held down: it runs there again"),
            said.end());
  again->handle->release(again->choice.lease);
  const uint64_t now = core::now_unix_secs();
  for (const char* b : {"here", "there"}) {
    Breaker down;
    down.since = now;
    down.next_try = now + 600;
    write_breaker(ts(), b, down);
  }
  auto nowhere = place_move(any, sink);
  ASSERT_NE(waiting_of(nowhere), nullptr);
  EXPECT_TRUE(waiting_of(nowhere)->why.starts_with("waiting on compute: every backend it can run on judged nothing"))
      << waiting_of(nowhere)->why;
  for (const char* b : {"here", "there"}) write_breaker(ts(), b, Breaker{});
  ASSERT_TRUE(seam::store_remove(ts(), stalled_record_key("acme/app")));

  // A backend that fetches from elsewhere cannot take an overlay commit.
  backends["there"].backend.source = "https://git.example/{repo}";
  PlacementInput overlay = input();
  overlay.named = "there";
  overlay.under_target_rules = true;
  auto held = place_move(overlay, sink);
  ASSERT_NE(waiting_of(held), nullptr);
  EXPECT_EQ(waiting_of(held)->why,
            "there fetches from https://git.example/acme/app, and this change is judged under main's rules on a commit "
            "only this host has: it waits for a backend that takes its commits from this host");
  // Its lease was given back: the one slot takes the next move.
  overlay.under_target_rules = false;
  auto after = place_move(overlay, sink);
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->source, std::optional<std::string>("https://git.example/acme/app"));
  after->handle->release(after->choice.lease);
}

// What the checks require: each candidate is probed for what its record does
// not hold, those lacking any of it drop out, and when none is left the
// move waits naming what is required, what the nearest candidate holds and
// every candidate's reason. A probe that cannot run leaves the candidate on
// what it was last found to have, and its reason joins the wait.
TEST_F(PlacementLeg, CandidatesLackingWhatTheChecksRequireDropOut) {
  PlacementInput in = input();
  in.requires_ = {"sh"};
  // The job is told of each probe's lease while the machine counts it, and
  // that it is given back.
  std::vector<std::string> told;
  in.probe_lease = [&](std::optional<std::string> lease) {
    const uint32_t held = exec::open_backend("here", backends["here"].backend)->running_count().running +
                          exec::open_backend("there", backends["there"].backend)->running_count().running;
    told.push_back(fmt::format("{} {}", lease ? "held" : "given back", held));
  };
  auto both = place_move(in, sink);
  ASSERT_TRUE(both) << both.error().to_string();
  both->handle->release(both->choice.lease);
  EXPECT_EQ(told, (std::vector<std::string>{"held 1", "given back 0", "held 1", "given back 0"}));
  in.probe_lease = {};
  for (const char* name : {"here", "there"})
    EXPECT_EQ(exec::read_capabilities(ts(), name).has, (std::map<std::string, bool>{{"sh", true}})) << name;

  // A presence on record stands without a probe (no such command exists).
  exec::ProbeAnswers fake;
  fake.has["halvorix-fake-cap"] = true;
  ASSERT_TRUE(exec::write_capabilities(ts(), "there", exec::environment_digest(backends["there"].backend), fake, 1));
  in.requires_ = {"halvorix-fake-cap"};
  auto there = place_move(in, sink);
  ASSERT_TRUE(there) << there.error().to_string();
  EXPECT_EQ(there->backend, "there");
  EXPECT_FALSE(exec::read_capabilities(ts(), "here").has.at("halvorix-fake-cap"));
  there->handle->release(there->choice.lease);

  // Nothing provides it all: no backend can take it, and the caller is told.
  int nowhere = 0;
  in.nowhere = [&nowhere] { ++nowhere; };
  in.requires_ = {"halvorix-no-such-command", "sh"};
  auto none = place_move(in, sink);
  ASSERT_NE(waiting_of(none), nullptr);
  EXPECT_EQ(nowhere, 1);
  EXPECT_EQ(waiting_of(none)->why,
            "placement: no backend here provides all its checks require (halvorix-no-such-command, sh); it runs once "
            "one does; it holds sh; here lacks halvorix-no-such-command; there lacks halvorix-no-such-command");

  // Both busy: here's probe cannot take a slot, so it stands on its record
  // and lacks the capability; every reason is in the wait for a busy "there".
  auto busy_here = exec::open_backend("here", backends["here"].backend);
  auto busy_there = exec::open_backend("there", backends["there"].backend);
  auto held = busy_here->acquire("acme", "other");
  auto held_there = busy_there->acquire("acme", "other");
  ASSERT_TRUE(held && held_there);
  in.requires_ = {"halvorix-fake-cap"};
  auto busy = place_move(in, sink);
  ASSERT_NE(waiting_of(busy), nullptr);
  const std::string why = waiting_of(busy)->why;
  EXPECT_NE(why.find("; placed on what it was last found to have"), std::string::npos) << why;
  EXPECT_NE(why.find("here lacks halvorix-fake-cap"), std::string::npos) << why;
  EXPECT_NE(why.find("waiting on compute: "), std::string::npos) << why;
  // Busy is a wait that ends: the caller is not told that none can take it.
  EXPECT_EQ(nowhere, 1);
  busy_here->release(*held);
  busy_there->release(*held_there);
}

// Fair share: every candidate is asked without reserving; the creations are
// reserved on the picked backend alone, so a candidate not picked and a move
// that waits after its pick hold nothing of any budget. A candidate whose
// budget is kept for other work is left out with its sentence; a move with
// more checks than a whole window's budget still fits it.
TEST_F(PlacementLeg, FairShareReservesOnThePickedBackendAlone) {
  for (auto& [name, b] : backends) b.backend.limits = config::Limits{0, 4, false};
  const exec::FairKey key = exec::fair_key(home, "acme", "app");
  auto reserved = [&](std::string_view backend, const exec::FairKey& k) {
    auto entry = exec::fair_entry_snapshot(k.home, backend);
    uint32_t n = 0;
    if (entry)
      if (auto g = entry->grants.find(k.key); g != entry->grants.end())
        for (const exec::FairGrant& grant : g->second) n += grant.count;
    return n;
  };
  PlacementInput in = input();
  in.fair_key = key;
  in.checks = 2;
  auto picked = place_move(in, sink);
  ASSERT_TRUE(picked) << picked.error().to_string();
  const std::string other = picked->backend == "here" ? "there" : "here";
  EXPECT_EQ(reserved(picked->backend, key), 2u);
  EXPECT_EQ(reserved(other, key), 0u) << "nothing is left on a candidate not picked";
  picked->handle->release(picked->choice.lease);

  // A wait after the pick reserves nothing either.
  for (auto& [name, b] : backends) b.backend.source = "https://git.example/{repo}";
  const exec::FairKey held_key = exec::fair_key(home, "acme", "held");
  PlacementInput overlay = input();
  overlay.fair_key = held_key;
  overlay.under_target_rules = true;
  ASSERT_NE(waiting_of(place_move(overlay, sink)), nullptr);
  EXPECT_EQ(reserved("here", held_key) + reserved("there", held_key), 0u);
  for (auto& [name, b] : backends) b.backend.source.reset();

  // Half of "here"'s budget is reserved already: the move goes to "there",
  // and with both budgets taken it waits with their sentences. (Another
  // home: a table of its own.)
  const exec::FairKey big = exec::fair_key(home / "other", "acme", "big");
  PlacementInput many = input();
  many.fair_key = big;
  many.checks = 9;  // more than the four a window allows: four are asked
  ASSERT_FALSE(exec::fair_budget_check(big, "here", exec::FairWindow{3600, 4, 0, false}, 2, true, core::now_unix_secs()));
  auto elsewhere = place_move(many, sink);
  ASSERT_TRUE(elsewhere) << elsewhere.error().to_string();
  EXPECT_EQ(elsewhere->backend, "there");
  EXPECT_EQ(reserved("there", big), 4u);
  elsewhere->handle->release(elsewhere->choice.lease);
  auto kept = place_move(many, sink);
  ASSERT_NE(waiting_of(kept), nullptr);
  EXPECT_NE(waiting_of(kept)->why.find("fair share: here's job budget of 4 an hour is spent"), std::string::npos)
      << waiting_of(kept)->why;
  EXPECT_NE(waiting_of(kept)->why.find("fair share: there's job budget of 4 an hour is spent"), std::string::npos)
      << waiting_of(kept)->why;
  EXPECT_EQ(reserved("here", big), 2u);
  EXPECT_EQ(reserved("there", big), 4u);
}

// Artifacts go only to a backend that can build them, and with none the
// move waits saying what none can build. A backend that lacks a tool the
// move needs gives way to one with every tool that takes the move; when none
// does, the move stays, carrying why for the end of any wait it meets.
TEST_F(PlacementLeg, ArtifactsAndTools) {
  PlacementInput in = input();
  in.requires_ = {"rust-target-zz-none-fake"};
  in.artifacts = in.requires_;
  auto nowhere = place_move(in, sink);
  ASSERT_NE(waiting_of(nowhere), nullptr);
  EXPECT_TRUE(waiting_of(nowhere)->why.starts_with(
      "placement: not started: no backend can build for zz-none-fake; add a native backend, or one with `rustup "
      "target add zz-none-fake` and a cross linker (here ("))
      << waiting_of(nowhere)->why;

  backends["here"].backend.tools["pnpm"] = config::Tool{"pnpm.pin", "", "PNPM", ""};
  backends["here"].backend.slowness = 2;  // the chooser's own pick is "there"
  PlacementInput tooled = input();
  tooled.tools = {"pnpm"};
  auto with_tool = place_move(tooled, sink);
  ASSERT_TRUE(with_tool) << with_tool.error().to_string();
  EXPECT_EQ(with_tool->backend, "here");
  EXPECT_TRUE(with_tool->tools_suffix.empty());
  // Its slot is taken: the move stays on "there", and says why.
  auto lacking = place_move(tooled, sink);
  ASSERT_TRUE(lacking) << lacking.error().to_string();
  EXPECT_EQ(lacking->backend, "there");
  EXPECT_EQ(lacking->lacking_tools, std::vector<std::string>{"pnpm"});
  EXPECT_TRUE(lacking->tools_suffix.starts_with("; it lacks pnpm, and no backend with every tool takes the move now ("))
      << lacking->tools_suffix;
  EXPECT_NE(lacking->tools_suffix.find("here"), std::string::npos) << lacking->tools_suffix;
  lacking->handle->release(lacking->choice.lease);
  with_tool->handle->release(with_tool->choice.lease);
  // Named, with no other candidate.
  tooled.named = "there";
  auto named = place_move(tooled, sink);
  ASSERT_TRUE(named) << named.error().to_string();
  EXPECT_EQ(named->tools_suffix, "; it lacks pnpm, and no backend with every tool takes the move now (none here has them all)");
  named->handle->release(named->choice.lease);
}

// A backend whose slot cannot be taken for a reason of its own (a typed
// failure, not a busy text).
class RefusingSlots final : public exec::ComputeBackend {
 public:
  explicit RefusingSlots(std::string name) : name_(std::move(name)) {}
  exec::BackendProfile profile() const override {
    exec::BackendProfile p;
    p.name = name_;
    p.capacity = 4;
    return p;
  }
  std::optional<std::string> check_fit(const exec::JobNeed&) const override { return std::nullopt; }
  exec::FullEstimate full_reason(double secs) const override { return exec::FullEstimate{std::nullopt, secs, 0, 0, true}; }
  exec::RunningCount running_count() const override { return {}; }
  Result<exec::Lease> acquire_with(std::string_view, std::string_view, const exec::JobNeed&) override {
    return core::fail_with(core::Denied{"the pool's account is suspended"});
  }
  Result<exec::RunResult> run_with_sink(const exec::RunRequest&, const seam::Cancel&, const exec::OutputSink&) override {
    return fail("no runs");
  }
  Result<exec::RunResult> run_check(const exec::RunRequest&, const seam::Cancel&, const exec::OutputSink&,
                                    const exec::CheckContext&) override {
    return fail("no runs");
  }
  void adopt(const exec::Lease&) override {}
  Result<exec::RunResult> probe(const exec::RunSlot&, std::string_view, uint64_t, std::optional<uint64_t>,
                                const seam::Cancel&) override {
    return fail("no runs");
  }
  void release(const exec::Lease&) override {}
  Status test_connection() override { return ok(); }

 private:
  std::string name_;
};

// A slot that cannot be taken for a reason of the backend is that backend's
// reason, and the move waits with it; the install's own compute is shown by
// its label.
TEST_F(PlacementLeg, ASlotThatCannotBeTakenIsAReasonInTheWait) {
  exec::RemoteBackendMakers makers;
  makers.runner_service = [](std::string_view name, const config::Backend&) -> std::unique_ptr<exec::ComputeBackend> {
    return std::make_unique<RefusingSlots>(std::string(name));
  };
  exec::set_remote_backend_makers(makers);
  for (const char* name : {"pool", "halvorix-pool"}) {
    config::Backend b;
    b.kind = config::Kind::brindlow;
    backends[name] = BackendInForce{b, std::nullopt};
  }
  PlacementInput in = input();
  in.named = "pool";
  auto failed = place_move(in, sink);
  ASSERT_NE(waiting_of(failed), nullptr) << (failed ? std::string("placed") : failed.error().to_string());
  EXPECT_EQ(waiting_of(failed)->why, "pool: the pool's account is suspended");
  EXPECT_EQ(waiting_of(failed)->shown, waiting_of(failed)->why);
  in.named = "halvorix-pool";
  auto own = place_move(in, sink);
  ASSERT_NE(waiting_of(own), nullptr);
  EXPECT_EQ(waiting_of(own)->why, "halvorix-pool: the pool's account is suspended");
  EXPECT_EQ(waiting_of(own)->shown, "Halvorix compute could not take it");
  exec::set_remote_backend_makers({});
}

// The breaker of a backend: two machine faults in a row trip it, a code
// failure between them resets the count, a fault the backend is not to
// blame for counts nothing, tries that fail double the wait up to 30 min,
// and a clean try heals it.
TEST(BackendBreaker, TripsAfterTwoFaultsAndHealsOnACleanTry) {
  const BackendOutcome fault{RunBlame::infra, "out of disk"};
  Breaker b;
  EXPECT_EQ(observe_breaker(b, 1, fault, 100), BreakerMove::unchanged);
  EXPECT_EQ(observe_breaker(b, 1, BackendOutcome{}, 101), BreakerMove::unchanged);
  EXPECT_EQ(b.faults, 0u);
  EXPECT_EQ(observe_breaker(b, 1, fault, 102), BreakerMove::unchanged);
  EXPECT_EQ(observe_breaker(b, 1, BackendOutcome{RunBlame::ignored, ""}, 103), BreakerMove::unchanged);
  EXPECT_EQ(observe_breaker(b, 1, fault, 104), BreakerMove::tripped);
  EXPECT_EQ(b.since, 104u);
  EXPECT_EQ(b.next_try, 134u);
  EXPECT_EQ(b.last.size(), 3u);
  EXPECT_EQ(backend_down_note(b, "box", testing::SetClock(120)), "box down since 00:01Z, next try 00:02Z");
  EXPECT_EQ(backend_down_note(b, "box", testing::SetClock(134)), std::nullopt);  // a try is due
  // Runs that started before the try do not settle it.
  b.trial = 134;
  EXPECT_EQ(observe_breaker(b, 130, fault, 140), BreakerMove::unchanged);
  for (uint64_t wait : {60, 120, 240}) {
    b.trial = 200;
    EXPECT_EQ(observe_breaker(b, 200, fault, 300), BreakerMove::still_down);
    EXPECT_EQ(b.wait, wait);
    EXPECT_EQ(b.next_try, 300 + wait);
  }
  b.wait = 1800;
  b.trial = 200;
  observe_breaker(b, 200, fault, 300);
  EXPECT_EQ(b.wait, 1800u);
  b.trial = 200;
  EXPECT_EQ(observe_breaker(b, 200, BackendOutcome{}, 104 + 61), BreakerMove::healed);
  EXPECT_EQ(b.since, 0u);
  EXPECT_EQ(b.healed_why, "down since 00:01Z (2 min); a job tried on it ran clean, so new checks go there again");

  // Each reason kept is cut to 300 characters, never inside one, so the
  // record still reads back.
  Breaker cut;
  observe_breaker(cut, 1, BackendOutcome{RunBlame::infra, std::string(299, 'x') + "é: no space left"}, 1);
  EXPECT_EQ(cut.last.back(), std::string(299, 'x') + "é");
  auto back = base::from_json<Breaker>(base::to_json(cut));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, cut);
}

// Placement asks the breaker of the backend it picked: down with no try due,
// the move waits ("… is unavailable now"); with a try due, this move is the
// try and a second one waits while it runs; the install's own compute keeps
// one record for every tenant.
TEST_F(PlacementLeg, ABackendDownAfterMachineFaultsTakesOnlyItsTry) {
  const BackendOutcome fault{RunBlame::infra, "the runner was lost"};
  const uint64_t now = core::now_unix_secs();
  note_backend_outcome(ts(), "there", now, fault, now);
  EXPECT_EQ(note_backend_outcome(ts(), "there", now, fault, now), BreakerMove::tripped);
  PlacementInput in = input();
  in.named = "there";
  auto down = place_move(in, sink);
  ASSERT_NE(waiting_of(down), nullptr);
  EXPECT_TRUE(waiting_of(down)->why.starts_with("there down since ")) << waiting_of(down)->why;
  EXPECT_NE(waiting_of(down)->why.find(", next try "), std::string::npos);

  Breaker due = read_breaker(ts(), "there");
  due.next_try = now - 1;
  write_breaker(ts(), "there", due);
  auto tried = place_move(in, sink);
  ASSERT_TRUE(tried) << tried.error().to_string();
  ASSERT_TRUE(tried->trial);
  EXPECT_EQ(read_breaker(ts(), "there").trial_pid, static_cast<uint32_t>(::getpid()));
  tried->handle->release(tried->choice.lease);
  auto second = place_move(in, sink);
  ASSERT_NE(waiting_of(second), nullptr);
  EXPECT_NE(waiting_of(second)->why.find("trying one job on it now"), std::string::npos) << waiting_of(second)->why;
  // The try settled nothing: letting go of it lets the next job be tried.
  tried->trial.reset();
  EXPECT_EQ(read_breaker(ts(), "there").trial, 0u);

  // The install's own compute: one record in the install's store, shown by
  // its label.
  const seam::TenantStore install = breaker_store_for(ts(), "halvorix-small");
  EXPECT_EQ(install.tenant.str(), "install");
  Breaker own;
  own.since = now;
  own.next_try = now + 600;
  write_breaker(install, "halvorix-small", own);
  backends["halvorix-small"] = backends["here"];
  in.named = "halvorix-small";
  auto shown = place_move(in, sink);
  ASSERT_NE(waiting_of(shown), nullptr);
  EXPECT_EQ(waiting_of(shown)->shown, "Halvorix compute is unavailable now; it waits (the operator is told)");
  EXPECT_TRUE(waiting_of(shown)->why.starts_with("halvorix-small down since "));
}

// With no backend named, one down after machine faults and not yet due a
// try is passed over while another takes the move, every time; once its try
// is due it may be chosen again.
TEST_F(PlacementLeg, ADownBackendIsPassedOverWhileAnotherIsUp) {
  const uint64_t now = core::now_unix_secs();
  for (const char* name : {"here", "there"}) {
    Breaker down;
    down.since = now;
    down.wait = 30;
    down.next_try = now + 600;
    write_breaker(ts(), name, down);
    PlacementInput in = input();
    for (int i = 0; i < 3; ++i) {
      auto placed = place_move(in, sink);
      ASSERT_TRUE(placed) << placed.error().to_string();
      EXPECT_NE(placed->backend, name);
      EXPECT_FALSE(placed->trial);
      placed->handle->release(placed->choice.lease);
    }
    write_breaker(ts(), name, Breaker{});
  }
}

// Placement weighs each backend's start by the waits its machines were seen
// to take: a backend that sets no start latency but took 200 s to start
// loses to one that sets 30 s and was never started.
TEST_F(PlacementLeg, EachBackendStartsInTheTimeItWasSeenToTake) {
  backends["there"].backend.start_latency_secs = 30;
  PlacementInput in = input();
  auto before = place_move(in, sink);
  ASSERT_TRUE(before) << before.error().to_string();
  EXPECT_EQ(before->backend, "here");
  EXPECT_EQ(before->handle->profile().start_latency_secs, 0);
  before->handle->release(before->choice.lease);

  for (double secs : {100.0, 200.0, 300.0}) ASSERT_TRUE(store::record_duration(ts(), start_wait_key("here"), secs));
  auto after = place_move(in, sink);
  ASSERT_TRUE(after) << after.error().to_string();
  EXPECT_EQ(after->backend, "there");
  EXPECT_EQ(after->handle->profile().start_latency_secs, 30);
  after->handle->release(after->choice.lease);
  in.named = "here";
  auto named = place_move(in, sink);
  ASSERT_TRUE(named) << named.error().to_string();
  EXPECT_EQ(named->handle->profile().start_latency_secs, 200);
  named->handle->release(named->choice.lease);
}

// The room a tenant's checks run in is made through the gate on what they
// must not reach: a list that could not be made, or none at all, starts
// nothing on a machine whose checks run under a user of their own, and a
// work dir inside a closed path is refused before any script runs.
TEST_F(PlacementLeg, TheRoomIsMadeThroughTheClosedPathGate) {
  backends["there"].backend.run_as = "hx-room-test";
  backends["there"].backend.unsafe_same_user = false;
  PlacementInput in = input();
  in.named = "there";
  in.closed_paths = []() -> Result<std::vector<std::string>> { return fail("listing the tenants: gone"); };
  auto unlisted = place_move(in, sink);
  ASSERT_NE(waiting_of(unlisted), nullptr);
  EXPECT_EQ(waiting_of(unlisted)->why,
            "isolation: acme: what its checks must not reach could not be listed (listing the tenants: gone): none starts until "
            "it can");

  in.closed_paths = nullptr;
  auto none = place_move(in, sink);
  ASSERT_NE(waiting_of(none), nullptr);
  EXPECT_EQ(waiting_of(none)->why,
            "isolation: acme: what its checks must not reach could not be listed (nothing listed what the tenant's checks must "
            "not reach): none starts until it can");

  const std::string work = (home / "work").string();
  in.closed_paths = [work]() -> Result<std::vector<std::string>> { return std::vector<std::string>{work}; };
  auto inside = place_move(in, sink);
  ASSERT_NE(waiting_of(inside), nullptr);
  EXPECT_EQ(waiting_of(inside)->why, fmt::format("isolation: there: its workdir {}/there is inside {}, which hx-room-test must "
                                                 "not reach: give it a workdir of its own",
                                                 work, work));

  // Checks that do not run under a user of their own have no room to make:
  // the failed list does not hold them, and every refusal above gave its
  // slot back.
  PlacementInput plain = input();
  plain.named = "here";
  plain.closed_paths = []() -> Result<std::vector<std::string>> { return fail("listing the tenants: gone"); };
  auto placed = place_move(plain, sink);
  ASSERT_TRUE(placed) << placed.error().to_string();
  placed->handle->release(placed->choice.lease);
  backends["there"].backend.run_as.reset();
  backends["there"].backend.unsafe_same_user = true;
  in.closed_paths = nullptr;
  auto freed = place_move(in, sink);
  ASSERT_TRUE(freed) << freed.error().to_string();
  freed->handle->release(freed->choice.lease);
}

}  // namespace
}  // namespace halvorix::daemon

namespace halvorix::daemon {
namespace {

// A forge that opens change #7 and answers every status post with a 422.
class RefusingForge final : public testing::StubForge {
 public:
  int opened = 0;
  int posts = 0;
  Result<forge::ForgeChange> open_change(std::string_view, std::string_view head, std::string_view base,
                                         std::string_view title, std::string_view body) override {
    ++opened;
    forge::ForgeChange c;
    c.number = 7;
    c.url = "https://forge.example/acme/app/pull/7";
    c.head = head;
    c.base = base;
    c.title = title;
    c.body = body;
    return c;
  }
  Status set_status(std::string_view, std::string_view, forge::StatusState, std::string_view,
                    const std::optional<std::string>&) override {
    ++posts;
    return fail("HTTP 422: the commit is not on the forge");
  }
};

using CiStatusPath = plain_service_test::PlainServiceTest;

TEST_F(CiStatusPath, OpensTheChangeJudgesItAndReportsAStatusThatCannotBePosted) {
  auto checkout = testing::GitRepo::init();
  checkout.commit_files({{".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: make lint}\n")}}, "first");
  checkout.branch("feature", "main");
  set_move_judge(*service, [](const JudgedMove& m, const JudgeResources&, const EarlyRedHook*,
                              const LogSink& sink) -> Result<Judgement> {
    sink("✓ lint (1 s)");
    Judgement j;
    j.to = m.to;
    j.head = "abc";
    j.commit = "abc";
    j.green = true;
    return j;
  });
  CiJudging request;
  request.move.repo = "acme/app";
  request.move.from = "feature";
  request.move.git_dir = checkout.dir();
  request.config_branch = "main";

  // Without a forge client nothing is opened or posted.
  std::vector<std::string> said;
  LogSink sink = [&](std::string_view l) { said.emplace_back(l); };
  auto local = judge_and_post_ci_status(*service, request, JudgeResources{}, sink);
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_EQ(said, (std::vector<std::string>{"✓ lint (1 s)"}));

  RefusingForge forge;
  request.forge = &forge;
  said.clear();
  auto judged = judge_and_post_ci_status(*service, request, JudgeResources{}, sink);
  ASSERT_TRUE(judged) << judged.error().to_string();
  EXPECT_TRUE(judged->green);
  EXPECT_EQ(forge.opened, 1);
  EXPECT_EQ(forge.posts, 1) << "a 422 is not tried again";
  ASSERT_EQ(said.size(), 3u);
  EXPECT_EQ(said[0], "change request #7 https://forge.example/acme/app/pull/7");
  EXPECT_TRUE(said[2].starts_with("the `ci` status could not be posted (")) << said[2];
  EXPECT_TRUE(said[2].ends_with("); the check result stands, and the next run posts it")) << said[2];
}

}  // namespace
}  // namespace halvorix::daemon
