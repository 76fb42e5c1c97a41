// Conflicts settled on compute: the regeneration job's script and the
// reading of how it ended, then conflicts a repo-declared merge driver and a
// `regenerate` command settle, run by the service on a local backend over a
// real repo behind the fake forge.

#include <gtest/gtest.h>

#include "daemon/service/judging/judging_routines.hpp"

#include <fstream>

#include <fmt/core.h>

#include "bound/child_process.hpp"
#include "core/clock.hpp"
#include "daemon/service/alarms/alarms.hpp"
#include "daemon/service/conflicts/attempt.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/pass/repo_pass.hpp"
#include "daemon/service/regen/regen_job.hpp"
#include "daemon/service/regen/regen_script.hpp"
#include "daemon/service/regen/regen_state.hpp"
#include "daemon/service/regen/settle_on_compute.hpp"
#include "forge/forge_helpers.hpp"
#include "repo_pass_fixture.hpp"
#include "testing/git_repo.hpp"
#include "zazo/resolution_commit.hpp"

namespace halvorix::daemon::regen_settle_test {
namespace {

using namespace regen;
using repo_pass_test::RepoPassFixture;
using service_test::Remote;

// The script run by sh in a checkout, as a backend runs it: (exit status,
// output).
std::pair<int, std::string> run_script(const std::filesystem::path& dir, const std::string& script) {
  bound::Command c("sh", {"-c", script});
  c.cwd = dir.string();
  auto done = bound::run_bounded_no_input(c, std::chrono::seconds(60));
  EXPECT_TRUE(done) << done.error().to_string();
  return done ? std::pair{done->code(), done->out + done->err} : std::pair{-1, std::string()};
}

TEST(RegenScript, TheDriverCommandLineFillsThePlaceholdersAndCopiesTheMergeBackOnlyOnSuccess) {
  EXPECT_EQ(driver_command_line(0, "a b.txt", "tool %O %A %B %P %L"),
            "tool .git/halvorix-merge/0/O .git/halvorix-merge/0/A .git/halvorix-merge/0/B 'a b.txt' 7 && cp "
            ".git/halvorix-merge/0/A 'a b.txt'");
  EXPECT_EQ(driver_command_line(3, "it's", "m %A"),
            "m .git/halvorix-merge/3/A && cp .git/halvorix-merge/3/A 'it'\\''s'");
}

// The sides laid out for a driver: a file absent on one side is an empty
// side file; 512 KiB is the most a side may hold.
TEST(RegenScript, DriverSidesAreLaidOutFromGitAndASideOverTheLimitIsRefused) {
  auto repo = testing::GitRepo::init();
  const std::string base = repo.commit_files({{"x.txt", std::string("base\n")}}, "base");
  repo.git({"checkout", "-q", "-b", "a"});
  const std::string a = repo.commit_files({{"x.txt", std::string("a\n")}, {"new.txt", std::string("only a\n")},
                                           {"big.bin", std::string(kMostDriverSideBytes, 'x')}},
                                          "a");
  repo.git({"checkout", "-q", "-b", "b", base});
  const std::string b = repo.commit_files({{"x.txt", std::string("b\n")}, {"big.bin", std::string(kMostDriverSideBytes + 1, 'y')}}, "b");

  auto steps = merge_driver_steps(repo.dir(), a, b,
                                  {DriverFile{"x.txt", "d", "cat %B >> %A"}, DriverFile{"new.txt", "d", "true %O"}});
  ASSERT_TRUE(steps) << steps.error().to_string();
  ASSERT_EQ(steps->commands.size(), 2u);
  EXPECT_EQ(steps->prelude.substr(0, steps->prelude.find('\n')), "mkdir -p .git/halvorix-merge/0");
  EXPECT_NE(steps->prelude.find(fmt::format("printf %s '{}' | base64 -d > .git/halvorix-merge/0/O",
                                            forge::base64_encode("base\n"))),
            std::string::npos);
  // new.txt is only on a's side: its base and b sides are empty.
  EXPECT_NE(steps->prelude.find("printf %s '' | base64 -d > .git/halvorix-merge/1/O"), std::string::npos);
  EXPECT_NE(steps->prelude.find("printf %s '' | base64 -d > .git/halvorix-merge/1/B"), std::string::npos);

  // Run in a's checkout, the driver leaves both lines in the file.
  repo.git({"checkout", "-q", a});
  auto [code, out] = run_script(repo.dir(), regen_job_script(steps->prelude, steps->commands));
  EXPECT_EQ(code, 0) << out;
  const RegenOutput read = read_regen_output(out);
  const auto* patch = std::get_if<PatchText>(&read.patch);
  ASSERT_TRUE(patch) << out;
  EXPECT_EQ(zazo::patch_paths(patch->patch), std::vector<std::string>{"x.txt"});
  EXPECT_NE(patch->patch.find("+b"), std::string::npos) << patch->patch;

  // Exactly the limit on a's side passes; one byte more on b's is refused.
  EXPECT_TRUE(merge_driver_steps(repo.dir(), a, base, {DriverFile{"big.bin", "d", "true"}}));
  auto big = merge_driver_steps(repo.dir(), a, b, {DriverFile{"big.bin", "d", "true"}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(),
            "big.bin is 524289 bytes on one side: more than a merge driver is given here (524288)");
}

// The script hands back what the commands changed, stops at the first that
// fails and exits with its status.
TEST(RegenScript, TheScriptReturnsTheChangeAsOnePatchAndExitsWithTheCommandsStatus) {
  auto repo = testing::GitRepo::init();
  repo.commit_files({{"gen.txt", std::string("old\n")}, {"gone.txt", std::string("x\n")}}, "base");
  auto [code, out] = run_script(
      repo.dir(), regen_job_script("", regen_echo_steps(std::vector<std::string>{"echo new > gen.txt", "rm gone.txt", "echo made > add.txt"})));
  EXPECT_EQ(code, 0) << out;
  RegenOutput read = read_regen_output(out);
  const auto* patch = std::get_if<PatchText>(&read.patch);
  ASSERT_TRUE(patch) << out;
  EXPECT_EQ(zazo::patch_paths(patch->patch), (std::vector<std::string>{"add.txt", "gen.txt", "gone.txt"}));
  EXPECT_EQ(read.log.find(kPatchStart), std::string::npos);

  // A failing command that is an `&&` list, like a driver's, stops the job.
  repo.git({"checkout", "-q", "-f", "HEAD"});
  repo.git({"clean", "-q", "-fdx"});
  const std::vector<std::string> commands{"false && echo never", "echo after > gen.txt"};
  std::tie(code, out) = run_script(repo.dir(), regen_job_script("", regen_echo_steps(commands)));
  EXPECT_EQ(code, 1) << out;
  read = read_regen_output(out);
  ASSERT_TRUE(std::holds_alternative<PatchText>(read.patch)) << out;
  EXPECT_TRUE(std::get<PatchText>(read.patch).patch.empty()) << "the second command never ran";
  const FailedCommand failed = failed_command_note(read.log, commands);
  EXPECT_EQ(failed.index, std::optional<size_t>(0));
  EXPECT_EQ(failed.note, "it printed nothing");
}

TEST(RegenScript, TheOutputIsReadForItsPatch) {
  struct Case {
    std::string output;
    std::string log;
    int kind;  // 0 missing, 1 text, 2 not text
    std::string patch;
  };
  const std::string encoded = forge::base64_encode("diff --git a/x b/x\n");
  const std::vector<Case> cases{
      {"no markers at all\n", "no markers at all\n", 0, ""},
      {fmt::format("log\n{}\n\n{}\n", kPatchStart, kPatchEnd), "log\n", 1, ""},
      {fmt::format("log\n{}\n{}\n{}\n", kPatchStart, encoded, kPatchEnd), "log\n", 1, "diff --git a/x b/x\n"},
      {fmt::format("{}\n{}", kPatchStart, encoded), "", 1, "diff --git a/x b/x\n"},
      {fmt::format("{}\n!!not base64!!\n{}\n", kPatchStart, kPatchEnd), "", 0, ""},
      {fmt::format("{}\n{}\n{}\n", kPatchStart, forge::base64_encode("\xff\xfe"), kPatchEnd),
       "\nhalvorix: the job's patch is not UTF-8 text; it cannot be applied as text", 2, ""},
  };
  for (const Case& c : cases) {
    const RegenOutput read = read_regen_output(c.output);
    EXPECT_EQ(read.log, c.log) << c.output;
    EXPECT_EQ(static_cast<int>(read.patch.index()), c.kind) << c.output;
    if (const auto* t = std::get_if<PatchText>(&read.patch)) {
      EXPECT_EQ(t->patch, c.patch) << c.output;
    }
  }
}

TEST(RegenScript, HowTheJobEndedIsClassified) {
  struct Case {
    RegenRun run;
    std::string output;
    JobPatch patch;
    int kind;  // 0 patch, 1 failed, 2 unfinished
    std::string reason;
  };
  const JobPatch text = PatchText{"p"};
  const std::vector<Case> cases{
      {RegenRun{0, std::nullopt, {}, {}}, "", text, 0, ""},
      {RegenRun{0, std::string("the ssh link dropped"), {}, {}}, "", text, 2, "the ssh link dropped"},
      {RegenRun{std::nullopt, {}, {}, {}}, "halvorix: stalled: no output for 300 s\n", PatchMissing{}, 2,
       "stalled: no output for 300 s"},
      {RegenRun{std::nullopt, {}, {}, {}}, "halvorix: starved: no cpu\n", PatchMissing{}, 1, "timed out"},
      {RegenRun{std::nullopt, {}, {}, {}}, "", PatchMissing{}, 2, "the job ended without an exit code"},
      {RegenRun{3, {}, {}, {}}, "", text, 1, "exited 3"},
      {RegenRun{1, {}, std::optional<bool>(true), {}}, "", text, 2, "out of disk"},
      {RegenRun{0, {}, {}, {}}, "", PatchMissing{}, 2, "git could not record what the commands changed"},
      {RegenRun{0, {}, {}, {}}, "", PatchNotText{}, 1, "wrote a diff that is not text"},
  };
  for (const Case& c : cases) {
    const RegenOutcome got = regen_job_outcome(c.run, c.output, c.patch);
    EXPECT_EQ(static_cast<int>(got.index()), c.kind) << c.output << " " << c.reason;
    if (const auto* f = std::get_if<RegenFailed>(&got)) {
      EXPECT_EQ(f->reason, c.reason);
    } else if (const auto* u = std::get_if<RegenUnfinished>(&got)) {
      EXPECT_EQ(u->reason, c.reason);
    } else {
      EXPECT_EQ(std::get<RegenPatch>(got).patch, "p");
    }
  }
}

TEST(RegenScript, TheFailedCommandAndTheLogExcerpts) {
  const std::vector<std::string> commands{"make gen", "tool x"};
  FailedCommand f = failed_command_note("$ make gen\nok\n$ tool x\n\n  boom  \nline 2\nline 3\nline 4\n", commands);
  EXPECT_EQ(f.index, std::optional<size_t>(1));
  EXPECT_EQ(f.note, "boom / line 2 / line 3");
  f = failed_command_note("$ other\n\n \n", commands);
  EXPECT_FALSE(f.index);
  EXPECT_EQ(f.note, "it printed nothing");
  f = failed_command_note(fmt::format("$ make gen\n{}\n", std::string(300, 'e')), commands);
  EXPECT_EQ(f.note, std::string(200, 'e') + "…");

  std::string many;
  for (int i = 1; i <= 70; ++i) many += fmt::format("line {}\n", i);
  const std::string last = last_output_lines(many);
  EXPECT_TRUE(last.starts_with("line 11\n")) << last;
  EXPECT_TRUE(last.ends_with("line 70")) << last;
  // Characters, not bytes: the excerpt keeps the last 4,000.
  std::string wide;
  for (int i = 0; i < 50; ++i) wide += std::string("é") + std::string(99, 'w') + "\n";
  const std::string excerpt = regen_log_excerpt(wide);
  EXPECT_EQ(base::utf8_length(excerpt), 4000u);
  EXPECT_TRUE(excerpt.ends_with(std::string(99, 'w')));
}

// ---- settling on compute ---------------------------------------------------

constexpr const char* kRepo = "acme/app";
constexpr const char* kCount = "wc -l < src/list.txt > gen/count.txt";

constexpr const char* kCountAndCopy = "wc -l < src/list.txt > gen/count.txt && cp gen/count.txt gen/copy.txt";

std::string repo_file(const std::string& driver_run, const std::string& regenerate_run) {
  return fmt::format(
      "merge_drivers:\n  sortset:\n    run: '{}'\nregenerate:\n  - files: [\"gen/*.txt\"]\n    run: '{}'\n",
      driver_run, regenerate_run);
}

class SettleOnComputeTest : public RepoPassFixture {
 protected:
  void SetUp() override {
    RepoPassFixture::SetUp();
    workdir = home / "work";
    std::filesystem::create_directories(workdir);
    std::ofstream(home / "backends.yaml") << fmt::format(
        "backends:\n  here:\n    kind: local\n    unsafe_same_user: true\n    workdir: {}\n    capacity: 4\n",
        workdir.string());
  }

  // main holds a set file a driver merges, a list and the count a command
  // derives from it; `count` is main's committed count.
  void main_with(const std::string& driver_run, const std::string& count = "3\n") {
    Remote& r = add_repo(kRepo);
    r.work.commit_files({{".ci/repo.yaml", repo_file(driver_run, with_copy ? kCountAndCopy : kCount)},
                         {".gitattributes", std::string("data/*.set merge=sortset\n")},
                         {"data/names.set", std::string("a\nb\n")},
                         {"src/list.txt", std::string("x1\nx2\nx3\n")},
                         {"gen/count.txt", count},
                         {"gen/copy.txt", with_copy ? std::optional<std::string>(count) : std::nullopt}},
                        "files");
    r.work.git({"push", "-q", r.bare.dir().string(), "HEAD:refs/heads/main"});
    gh.set_branch(kRepo, "main", r.work.rev());
  }
  // feat adds c to the set and two lines to the list; main then adds d and
  // one line: both the set and the count conflict.
  std::string conflicting_feat(const std::string& main_count = "4\n") {
    Remote& r = remotes.at(kRepo);
    r.work.git({"checkout", "-q", "-B", "feat", "main"});
    head = r.work.commit_files({{"data/names.set", std::string("a\nb\nc\n")},
                                {"src/list.txt", std::string("x1\nx2\nx3\ny\nz\n")},
                                {"gen/count.txt", std::string("5\n")},
                                {"gen/copy.txt", with_copy ? std::optional<std::string>("5\n") : std::nullopt}},
                               "work on feat");
    r.work.git({"push", "-q", "-f", r.bare.dir().string(), "HEAD:refs/heads/feat"});
    r.work.git({"checkout", "-q", "main"});
    gh.set_branch(kRepo, "feat", head);
    open_pull(kRepo, "feat");
    tip = r.work.commit_files({{"data/names.set", std::string("a\nb\nd\n")},
                               {"src/list.txt", std::string("w\nx1\nx2\nx3\n")},
                               {"gen/count.txt", main_count},
                               {"gen/copy.txt", with_copy ? std::optional<std::string>(main_count) : std::nullopt}},
                              "main moves on");
    r.work.git({"push", "-q", r.bare.dir().string(), "HEAD:refs/heads/main"});
    gh.set_branch(kRepo, "main", tip);
    return head;
  }
  void pass() { ASSERT_EQ(repo_pass(*service, repo(kRepo)), std::nullopt); }
  conflicts::ConflictEntry ended_entry() {
    std::optional<conflicts::ConflictEntry> e;
    service_test::eventually(
        [&] {
          e = conflicts::conflict_of(*service, kRepo, "feat");
          return e && !std::holds_alternative<conflicts::Untried>(e->attempt) &&
                 !std::holds_alternative<conflicts::Running>(e->attempt);
        },
        std::chrono::seconds(120));
    return e.value_or(conflicts::ConflictEntry{});
  }
  std::string mirror_git(const std::vector<std::string>& args) {
    return testing::run_git_in(repo_mirror_path(*service, kRepo), args).out;
  }
  // The settlement's inputs for feat onto main, the files given.
  SettleInputs inputs(std::vector<std::string> drivers, std::vector<std::string> regenerated) {
    SettleInputs in;
    in.repo = repo(kRepo);
    in.mirror = repo_mirror_path(*service, kRepo);
    in.scratch = home / "scratch-settle";
    in.target_branch = "main";
    in.target_tip = tip;
    in.change_branch = "feat";
    in.change_head = head;
    in.merged_commit = tip;
    in.driver_files = std::move(drivers);
    in.regenerated_files = std::move(regenerated);
    return in;
  }

  // The usage records of regenerate jobs booked today.
  size_t regen_jobs_booked() {
    const std::string usage = read_key(fmt::format("usage/{}.ndjson", core::format_day(core::now_unix_secs())));
    size_t jobs = 0;
    for (size_t at = 0; (at = usage.find("\"check\":\"halvorix:regenerate\"", at)) != std::string::npos; ++at) ++jobs;
    return jobs;
  }

  std::filesystem::path workdir;
  bool with_copy = false;  // the command writes gen/copy.txt too
  std::string head;
  std::string tip;
};

// The set is merged by its driver, the count regenerated after both sides
// proved it derived; the merge of main into feat is pushed to feat's branch
// with a message that says what settled each file.
TEST_F(SettleOnComputeTest, ADriverAndARegenerateCommandSettleTheConflictAndTheMergeIsPushed) {
  main_with("sort -u %A %B -o %A");
  conflicting_feat();
  // A scratch repository an earlier daemon left holds a pin of its own:
  // the first job of the repo clears it.
  const std::filesystem::path scratch = home / "jobs" / "acme" / (repo_file_key(kRepo) + ".regen");
  std::filesystem::create_directories(scratch);
  ASSERT_TRUE(testing::run_git_in(scratch, {"init", "-q"}).ok());
  ASSERT_TRUE(testing::run_git_in(scratch, {"fetch", "-q", remotes.at(kRepo).bare.dir().string(), "main:refs/halvorix/c/stale"}).ok());
  // The settled merge is pushed to the change's branch.
  Repo pushed = repo(kRepo);
  pushed.conflicts.off_branch = false;
  ASSERT_TRUE(save_repo(ts(), pushed, std::nullopt).has_value());
  start();
  pass();
  const conflicts::ConflictEntry done = ended_entry();
  const auto* resolved = std::get_if<conflicts::Resolved>(&done.attempt);
  ASSERT_TRUE(resolved) << conflicts::attempt_json(done.attempt) << " " << done.why;
  EXPECT_EQ(done.settled, (conflicts::SettledList{{"data/names.set", "merge_policy driver sortset"},
                                                   {"gen/count.txt", fmt::format("regenerate ({})", kCount)}}));
  const std::string c = resolved->commit;
  EXPECT_EQ(mirror_git({"show", c + ":data/names.set"}), "a\nb\nc\nd\n");
  EXPECT_EQ(mirror_git({"show", c + ":gen/count.txt"}), "6\n");
  EXPECT_EQ(mirror_git({"show", c + ":src/list.txt"}), "w\nx1\nx2\nx3\ny\nz\n");
  EXPECT_EQ(mirror_git({"rev-parse", c + "^1"}), head + "\n");
  EXPECT_EQ(mirror_git({"rev-parse", c + "^2"}), tip + "\n");
  const std::string message = mirror_git({"show", "-s", "--format=%B", c});
  EXPECT_TRUE(message.starts_with(fmt::format(
      "Halvorix merged data/names.set with driver sortset; regenerated gen/count.txt ({})\n\nHalvorix merged main ({}) "
      "into feat: ",
      kCount, tip.substr(0, 12))))
      << message;
  EXPECT_NE(message.find("- data/names.set: merged by driver `sortset` (`sort -u %A %B -o %A`)\n"), std::string::npos);
  EXPECT_NE(message.find("- gen/count.txt: regenerated\nEach regenerated file was first proved derived"),
            std::string::npos);
  EXPECT_NE(message.find("Merged-By-Driver: data/names.set=sortset\n"), std::string::npos) << message;
  // The scratch repository holds the commits the jobs ran in, and no pin of
  // before.
  const std::string pins = testing::run_git_in(scratch, {"for-each-ref", "--format=%(refname)", "refs/halvorix/c/"}).out;
  EXPECT_EQ(pins.find("stale"), std::string::npos) << pins;
  EXPECT_NE(pins.find("refs/halvorix/c/" + tip), std::string::npos) << pins;
  EXPECT_NE(pins.find("refs/halvorix/c/" + head), std::string::npos) << pins;
  // The pins of the follow-up and of the jobs are let go.
  EXPECT_EQ(mirror_git({"for-each-ref", "refs/halvorix/c/", "refs/halvorix/regen/"}), "");
  // Each of the three jobs (two proofs, the merge) left its usage.
  EXPECT_EQ(regen_jobs_booked(), 3u);

  // Settled again, each side's proof is taken from the proofs already made:
  // only the merge job runs.
  ASSERT_TRUE(testing::run_git_in(repo_mirror_path(*service, kRepo), {"update-ref", "refs/halvorix/c/" + c, c}).ok());
  SettleInputs again = inputs({"data/names.set"}, {"gen/count.txt"});
  again.merged_commit = c;
  auto twice = settle_on_compute(*service, again);
  ASSERT_TRUE(twice) << twice.error().to_string();
  ASSERT_TRUE(std::holds_alternative<Settled>(*twice));
  EXPECT_EQ(regen_jobs_booked(), 4u);

  pass();
  Remote& r = remotes.at(kRepo);
  EXPECT_EQ(r.bare.git({"rev-parse", "refs/heads/feat"}), c);
}

// A count held by a slot is given back when the slot ends, also when its
// holder unwinds from a throw; the last one takes the repo out of the map.
TEST(RegenSlots, EachSlotGivesItsCountBackAndTheLastRemovesTheRepo) {
  RegenState state;
  const auto count = [&](const std::string& repo) -> std::optional<uint64_t> {
    auto counts = state.jobs_per_repo.lock();
    auto it = counts->find(repo);
    return it == counts->end() ? std::nullopt : std::optional<uint64_t>(it->second);
  };
  *state.jobs_per_repo.lock() = {{"acme/app", 2}, {"acme/lib", 0}};
  std::optional<RegenSlot> first(RegenSlot(state, "acme/app"));
  try {
    RegenSlot second(state, "acme/app");
    throw std::runtime_error("the job panicked");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count("acme/app"), 1u);
  first.reset();
  EXPECT_EQ(count("acme/app"), std::nullopt);
  regen_slot_release(state, "acme/lib");
  regen_slot_release(state, "acme/none");
  EXPECT_TRUE(state.jobs_per_repo.lock()->empty());
}

TEST(SettlementText, TheTitleSaysWhatSettledTheFiles) {
  const config::RepoDriver sortset{"sortset", "sort -u %A %B -o %A", 300};
  SettleMessageParts only_drivers;
  only_drivers.drivers = {{"a.set", sortset}, {"b.set", sortset}};
  SettleMessageParts only_regenerated;
  only_regenerated.regenerated_files = {"gen/a.txt", "gen/b.txt"};
  only_regenerated.entry_runs = {"make gen", "make more"};
  SettleMessageParts both = only_regenerated;
  both.drivers = {{"a.set", sortset}};
  EXPECT_EQ(settlement_title(only_drivers), "Halvorix merged a.set, b.set with driver sortset");
  EXPECT_EQ(settlement_title(only_regenerated), "Halvorix regenerated gen/a.txt, gen/b.txt (make gen; make more)");
  EXPECT_EQ(settlement_title(both),
            "Halvorix merged a.set with driver sortset; regenerated gen/a.txt, gen/b.txt (make gen; make more)");
  both.policy_settled = {PolicySettled{"CHANGES", "kept both sides' lines", "merge_policy union"}};
  const std::string message = settlement_message(both);
  EXPECT_NE(message.find("- CHANGES: kept both sides' lines (merge_policy union)\n"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("belongs to the pair.\n\nMerged-By-Driver: a.set=sortset\n")) << message;
  EXPECT_FALSE(settlement_message(only_regenerated).contains("Merged-By-Driver"));
}

// Two conflicted files one entry writes: one proof a side, one job.
TEST_F(SettleOnComputeTest, TwoFilesOfOneEntryAreProvedOncePerSide) {
  with_copy = true;
  main_with("sort -u %A %B -o %A");
  conflicting_feat();
  start();
  pass();
  const conflicts::ConflictEntry done = ended_entry();
  const auto* resolved = std::get_if<conflicts::Resolved>(&done.attempt);
  ASSERT_TRUE(resolved) << conflicts::attempt_json(done.attempt) << " " << done.why;
  const std::string how = fmt::format("regenerate ({})", kCountAndCopy);
  EXPECT_EQ(done.settled, (conflicts::SettledList{{"data/names.set", "merge_policy driver sortset"},
                                                   {"gen/copy.txt", how},
                                                   {"gen/count.txt", how}}));
  EXPECT_EQ(mirror_git({"show", resolved->commit + ":gen/copy.txt"}), "6\n");
  EXPECT_EQ(regen_jobs_booked(), 3u);
}

// A count that main set by hand is not what the command derives: the
// settlement is refused naming main's side, and the conflict stays.
TEST_F(SettleOnComputeTest, ARegenerateCommandThatDoesNotReproduceTheTargetIsRefusedAndTheConflictStays) {
  main_with("sort -u %A %B -o %A");
  conflicting_feat("9\n");
  start();
  pass();
  const conflicts::ConflictEntry done = ended_entry();
  ASSERT_TRUE(std::holds_alternative<conflicts::Real>(done.attempt)) << conflicts::attempt_json(done.attempt);
  ASSERT_TRUE(done.explanation);
  const std::string& said = done.explanation->summary;
  EXPECT_TRUE(said.starts_with(fmt::format("`regenerate` refused for gen/count.txt: `{}` does not reproduce the "
                                           "target's tip ({}) as committed",
                                           kCount, tip.substr(0, 12))))
      << said;
  EXPECT_NE(said.find("What the command made differently:\n"), std::string::npos);
  {
    auto refusals = service->conflict_table->regen->refusals.lock();
    auto it = refusals->find({kRepo, "feat"});
    ASSERT_NE(it, refusals->end());
    EXPECT_EQ(it->second.first, head);
    EXPECT_TRUE(it->second.second.starts_with("`regenerate` refused for gen/count.txt"));
  }
  // The alarms say so while the move stands in conflict at that head.
  pass();
  std::optional<Alarm> refused;
  for (const Alarm& a : alarms_report(*service))
    if (a.name == "conflict.regenerate_refused") refused = a;
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->detail.starts_with("`regenerate` refused for gen/count.txt")) << refused->detail;
}

// What the settlement refuses to guess, each with its reason: a driver that
// writes a file nobody named, a driver that fails, a driver the target does
// not declare, a file no entry names.
TEST_F(SettleOnComputeTest, EveryDoubtKeepsTheConflictWithItsReason) {
  main_with("sort -u %A %B -o %A && echo x > stray.txt");
  conflicting_feat();
  start();
  // The mirror holds both sides once a pass read them.
  pass();
  (void)ended_entry();

  auto stray = settle_on_compute(*service, inputs({"data/names.set"}, {}));
  ASSERT_TRUE(stray) << stray.error().to_string();
  const auto* stays = std::get_if<ConflictStays>(&*stray);
  ASSERT_TRUE(stays);
  EXPECT_EQ(stays->reason, "the merge changed files no driver or entry names: stray.txt");
  EXPECT_TRUE(stays->report.excerpts.starts_with(stays->reason + "\n\n"));
  EXPECT_EQ(stays->report.conflicted, std::vector<std::string>{"data/names.set"});

  auto unnamed = settle_on_compute(*service, inputs({"src/list.txt"}, {}));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().to_string(), "src/list.txt: no merge driver names it now");
  auto no_entry = settle_on_compute(*service, inputs({}, {"data/names.set"}));
  ASSERT_FALSE(no_entry);
  EXPECT_EQ(no_entry.error().to_string(), "data/names.set: no `regenerate` entry names it now");
}

TEST_F(SettleOnComputeTest, AFailingDriverOrAnUndeclaredOneKeepsTheConflict) {
  main_with("echo cannot merge %A; exit 4");
  conflicting_feat();
  Remote& r = remotes.at(kRepo);
  // main names a second driver for one more file, never declared.
  tip = r.work.commit_files({{".gitattributes", std::string("data/*.set merge=sortset\n*.odd merge=nosuch\n")}},
                            "attributes");
  r.work.git({"push", "-q", r.bare.dir().string(), "HEAD:refs/heads/main"});
  gh.set_branch(kRepo, "main", tip);
  start();
  pass();
  (void)ended_entry();
  SettleInputs in = inputs({"data/names.set"}, {});
  in.merged_commit = head;
  auto failed = settle_on_compute(*service, in);
  ASSERT_TRUE(failed) << failed.error().to_string();
  const auto* stays = std::get_if<ConflictStays>(&*failed);
  ASSERT_TRUE(stays);
  EXPECT_TRUE(stays->reason.starts_with("sortset failed on the merged tree (the target's side of data/names.set): the "
                                        "conflict stays, never a guess:\n"))
      << stays->reason;
  EXPECT_NE(stays->reason.find("data/names.set: driver sortset refused: cannot merge"), std::string::npos)
      << stays->reason;

  auto undeclared = settle_on_compute(*service, inputs({"x.odd"}, {}));
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().to_string(), "x.odd: `nosuch` is not in the target's merge_drivers");
}

// With no backend the job never runs: the settlement ends with the error and
// nothing is committed.
TEST_F(SettleOnComputeTest, WithoutABackendNothingRunsAndNothingIsCommitted) {
  std::filesystem::remove(home / "backends.yaml");
  main_with("sort -u %A %B -o %A");
  conflicting_feat();
  start();
  pass();
  (void)conflicts::conflict_of(*service, kRepo, "feat");
  auto none = settle_on_compute(*service, inputs({"data/names.set"}, {}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(compute_did_not_run(none.error())) << none.error().to_string();
  EXPECT_EQ(mirror_git({"for-each-ref", "refs/halvorix/resolved/"}), "");
}

}  // namespace
}  // namespace halvorix::daemon::regen_settle_test
