/*
 * Runs trial merges of a change with its target in real temporary repositories and checks what
 * comes back: a resolved commit, a conflict report, a follow-up commit or an error. The fixture's
 * build() makes a base and two diverging commits, inputs() describes them, and trial() merges them
 * under given rules; the tests then read the result back through git. build() has to come first,
 * because it sets the commit ids the others use. The tests also watch what must not change, such
 * as the user's checkout, and that the scratch directory is gone afterwards. The last tests need
 * no repository and check the commit message and the parsing of git's conflict data.
 */
#include "zazo/trial_merge.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/git_repo.hpp"
#include "zazo/resolve/registry.hpp"
#include "zazo/settle_rules.hpp"
#include "zazo/tests/zazo_test_env.hpp"

namespace halvorix::zazo_trial_merge_test {

using halvorix::testing::GitRepo;
using halvorix::testing::GitTempDir;
using namespace halvorix::zazo;
using Files = std::map<std::string, std::optional<std::string>>;

// Binary mode keeps the bytes as they are, which the comparison of git's index needs. A file that
// can't be opened reads as empty.
std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct TrialFixture : ::testing::Test {
  GitRepo repo = GitRepo::init();
  GitTempDir scratch_root;
  // Starts with the built-in drivers; a test may replace them before it runs the trial.
  MergeDrivers drivers = builtin_merge_drivers();
  std::string base, target, change;

  // The feature branch is made at the base before the target commit, so the two sides diverge from
  // there. A path mapped to nullopt is deleted, and one a side doesn't name stays as in the base.
  // Afterwards feature is checked out, so HEAD is the change.
  void build(const Files& base_files, const Files& target_files, const Files& change_files) {
    base = repo.commit_files(base_files, "base");
    repo.branch("feature");
    target = repo.commit_files(target_files, "target");
    repo.checkout("feature");
    change = repo.commit_files(change_files, "change");
  }

  // Change comes before target both in the branch names and in the commit ids. These are plain
  // strings, so swapping them would compile and turn the merge round. The trial directory is only
  // named here, not made.
  TrialInputs inputs() const {
    return {repo.dir(), scratch_root.path() / "trial", "feature", "main", change, target, own_git_identity()};
  }

  // The null second argument means that no path has a driver declared for it; a test that needs
  // one calls trial_merge_settle() itself.
  Result<TrialOutcome> trial(SettleRules rules = {}) {
    return trial_merge_settle(inputs(), drivers, rules_classifier(std::move(rules), nullptr));
  }

  // The text comes back without its final newline, which is why the expected contents below end
  // without one.
  std::string show(const std::string& commit, const std::string& path) {
    return repo.git({"show", commit + ":" + path});
  }
};

TEST_F(TrialFixture, CleanMergeResolvesWithTheSameCommitEveryTime) {
  // Each side edits a different file, so git merges them alone and no rule or driver is needed.
  build({{"a.txt", "a\n"}, {"b.txt", "b\n"}}, {{"a.txt", "a target\n"}}, {{"b.txt", "b change\n"}});
  auto first = trial();
  ASSERT_TRUE(first) << first.error().to_string();
  auto* resolved = std::get_if<TrialResolved>(&*first);
  ASSERT_NE(resolved, nullptr);
  EXPECT_TRUE(resolved->settled.empty());
  // The result is kept in the user's repository under a ref named after the commit itself, so
  // results of different trials don't overwrite each other.
  EXPECT_EQ(repo.rev("refs/halvorix/resolved/" + resolved->commit), resolved->commit);
  // The change is the first parent: the target is merged into it, not the other way round.
  EXPECT_EQ(repo.git({"show", "-s", "--format=%P", resolved->commit}), change + " " + target);
  // A commit's id covers its author, committer and both times, so a clock reading in any of them
  // would give the second run another id.
  EXPECT_EQ(repo.git({"show", "-s", "--format=%an %ae %at %ct", resolved->commit}),
            "halvorix halvorix@localhost 1700000180 1700000180");
  std::string message = repo.git({"show", "-s", "--format=%B", resolved->commit});
  // With no file settled the list of names is empty, which leaves the two spaces. The target's id
  // is cut to its first 12 digits.
  EXPECT_TRUE(message.starts_with("Halvorix settled  (mechanical)\n\nHalvorix merged main (" + target.substr(0, 12) +
                                  ") into feature: "))
      << message;
  EXPECT_EQ(show(resolved->commit, "a.txt"), "a target");
  EXPECT_EQ(show(resolved->commit, "b.txt"), "b change");
  EXPECT_FALSE(std::filesystem::exists(inputs().scratch_dir));

  auto second = trial();
  ASSERT_TRUE(second) << second.error().to_string();
  // The second trial meets the ref left by the first and must still succeed with the same id.
  EXPECT_EQ(std::get<TrialResolved>(*second).commit, resolved->commit);
}

TEST_F(TrialFixture, RulesAndDriversSettleEveryFileAndTheUsersRepoIsUntouched) {
  // The files conflict in different ways. In README.md the sides change neighbouring lines, in
  // CHANGELOG.md both add an entry at one place, gone.json is deleted by the target but edited by
  // the change, and the others have one line replaced on both sides.
  build(
      {
          {"gen/lock.json", "{\"v\": 1}\n"},
          {"gen/gone.json", "{\"g\": 1}\n"},
          {"local.cfg", "mode = base\n"},
          {"list.txt", "head\nbase item\ntail\n"},
          {"CHANGELOG.md", "# Changes\n\n- old entry\n"},
          {"README.md", "a\nb\nc\n"},
      },
      {
          {"gen/lock.json", "{\"v\": 2}\n"},
          {"gen/gone.json", std::nullopt},
          {"local.cfg", "mode = target\n"},
          {"list.txt", "head\ntarget item\ntail\n"},
          {"CHANGELOG.md", "# Changes\n\n- target entry\n- old entry\n"},
          {"README.md", "A\nb\nc\n"},
      },
      {
          {"gen/lock.json", "{\"v\": 3}\n"},
          {"gen/gone.json", "{\"g\": 2}\n"},
          {"local.cfg", "mode = change\n"},
          {"list.txt", "head\nchange item\ntail\n"},
          {"CHANGELOG.md", "# Changes\n\n- change entry\n- old entry\n"},
          {"README.md", "a\nB\nc\n"},
      });
  // The user's checkout: dirty, with something staged.
  repo.write("README.md", "dirty work\n");
  repo.write("staged.txt", "staged\n");
  repo.git({"add", "staged.txt"});
  // git status may itself rewrite the index to refresh its file data, so it runs before the index
  // bytes are saved.
  std::string status_before = repo.git({"status", "--porcelain"});
  std::string index_before = read_bytes(repo.dir() / ".git" / "index");
  std::string head_before = repo.git({"symbolic-ref", "HEAD"});

  SettleRules rules;
  // Ours means the change's side, as local.cfg shows below. CHANGELOG.md and README.md match no
  // pattern and are left to the built-in drivers.
  rules.merge_policy = {{"gen/**", PolicyTake::target}, {"*.cfg", PolicyTake::ours}, {"list.txt", PolicyTake::union_lines}};
  // Declared outside the block so that the result outlives the changed environment: the git calls
  // that check it must not run with those variables set.
  Result<TrialOutcome> r = fail("not run");
  {
    // As when the program runs from inside a git hook of the user's checkout.
    zazo_test::ScopedEnv git_dir("GIT_DIR", (repo.dir() / ".git").string());
    // Inherited by the trial's git commands, these two would point them at the user's repository
    // and index instead of the scratch copy.
    zazo_test::ScopedEnv git_index("GIT_INDEX_FILE", (repo.dir() / ".git" / "index").string());
    zazo_test::ScopedEnv git_params("GIT_CONFIG_PARAMETERS", "'merge.conflictstyle'='merge'");
    r = trial(rules);
  }
  ASSERT_TRUE(r) << r.error().to_string();
  auto* resolved = std::get_if<TrialResolved>(&*r);
  ASSERT_NE(resolved, nullptr) << "outcome " << r->index();
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Sorted by path in byte order, so capitals come first. A policy's rule name also says which
  // side was taken, while a driver's is its name alone.
  EXPECT_EQ(resolved->settled, (Pairs{{"CHANGELOG.md", "changelog"},
                                      {"README.md", "adjacent"},
                                      {"gen/gone.json", "merge_policy target"},
                                      {"gen/lock.json", "merge_policy target"},
                                      {"list.txt", "merge_policy union"},
                                      {"local.cfg", "merge_policy ours"}}));
  const std::string& c = resolved->commit;
  EXPECT_EQ(show(c, "CHANGELOG.md"), "# Changes\n\n- target entry\n- change entry\n- old entry");
  EXPECT_EQ(show(c, "README.md"), "A\nB\nc");
  // Taking the target's side includes its deletion: the change's edit of the file doesn't bring it
  // back.
  EXPECT_EQ(repo.run({"cat-file", "-e", c + ":gen/gone.json"}).ok(), false);
  EXPECT_EQ(show(c, "gen/lock.json"), "{\"v\": 2}");
  // Both sides replaced the same line; the union keeps both lines, the target's first.
  EXPECT_EQ(show(c, "list.txt"), "head\ntarget item\nchange item\ntail");
  EXPECT_EQ(show(c, "local.cfg"), "mode = change");
  std::string message = repo.git({"show", "-s", "--format=%B", c});
  // Six files were settled: three are named and the other three counted. One file settled by
  // policy is enough for the merge_policy label, though drivers settled two of them.
  EXPECT_TRUE(message.starts_with("Halvorix settled CHANGELOG.md, README.md, gen/gone.json and 3 more (merge_policy)"))
      << message;
  EXPECT_NE(message.find("- gen/gone.json: took main's side; feature's hunks in it dropped (merge_policy target)\n"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("\nKeep-both: where both sides only added at one place"), std::string::npos);
  // The union kept both sides: it is no file whose hunks were dropped.
  const std::string dropped_section = message.substr(message.find("\nSettled by merge_policy, so what was dropped"));
  // list.txt may be named earlier in the message, so only the text from this section's heading to
  // the end is searched.
  EXPECT_EQ(dropped_section.find("list.txt"), std::string::npos) << message;
  EXPECT_EQ(resolved->dropped, std::optional<std::string>("settled by merge_policy, hunks dropped (see why): "
                                                          "gen/gone.json, gen/lock.json, local.cfg"));

  EXPECT_EQ(repo.git({"status", "--porcelain"}), status_before);
  // Stricter than the status check: even a rewrite of the index with the same entries staged would
  // show here.
  EXPECT_EQ(read_bytes(repo.dir() / ".git" / "index"), index_before);
  EXPECT_EQ(repo.git({"symbolic-ref", "HEAD"}), head_before);
  EXPECT_EQ(repo.rev("HEAD"), change);
  EXPECT_EQ(repo.read("README.md"), "dirty work\n");
}

TEST_F(TrialFixture, UnsettledFilesAreReportedAndNothingIsPushed) {
  // plain.txt has one line changed on both sides and no rule. The binary contents are built with
  // an explicit length of 2, since the NUL that makes git treat them as binary would otherwise end
  // the string.
  build({{"plain.txt", "x\n"}, {"u-deleted.txt", "d\n"}, {"u-binary.dat", std::string("b\0", 2)}},
        {{"plain.txt", "target\n"}, {"u-deleted.txt", std::nullopt}, {"u-binary.dat", std::string("t\0", 2)}},
        {{"plain.txt", "change\n"}, {"u-deleted.txt", "changed\n"}, {"u-binary.dat", std::string("c\0", 2)}});
  SettleRules rules;
  // The union is asked for but can't be carried out: a deleted file has no lines on one side, and
  // binary contents have none to join.
  rules.merge_policy = {{"u-*", PolicyTake::union_lines}};
  auto r = trial(rules);
  // A conflict is a normal outcome of the trial, not an error; errors are kept for a trial that
  // could not be run.
  ASSERT_TRUE(r) << r.error().to_string();
  auto* conflicted = std::get_if<TrialConflicted>(&*r);
  ASSERT_NE(conflicted, nullptr) << "outcome " << r->index();
  EXPECT_EQ(conflicted->report.conflicted,
            (std::vector<std::string>{"plain.txt", "u-binary.dat", "u-deleted.txt"}));
  EXPECT_NE(conflicted->report.excerpts.find("== plain.txt\n<<<<<<< "), std::string::npos)
      << conflicted->report.excerpts;
  // A file deleted on one side has no conflict markers to quote, so a fixed sentence stands in the
  // excerpt's place.
  EXPECT_NE(conflicted->report.excerpts.find("== u-deleted.txt\n(deleted on one side, changed on the other)\n"),
            std::string::npos);
  EXPECT_EQ(conflicted->report.merge_base, base);
  EXPECT_NE(conflicted->report.change_diff.find("+change"), std::string::npos);
  // Neither a resolved nor a follow-up ref may appear when a file is left unsettled.
  EXPECT_EQ(repo.git({"for-each-ref", "refs/halvorix/"}), "");
  EXPECT_FALSE(std::filesystem::exists(inputs().scratch_dir));
}

TEST_F(TrialFixture, RegenerateAndDeclaredDriverFilesGoToAFollowUp) {
  build({{"gen.lock", "1\n"}, {"data.bin", "1\n"}, {"local.cfg", "base\n"}},
        {{"gen.lock", "2\n"}, {"data.bin", "2\n"}, {"local.cfg", "target\n"}},
        {{"gen.lock", "3\n"}, {"data.bin", "3\n"}, {"local.cfg", "change\n"}});
  SettleRules rules;
  rules.merge_policy = {{"*.cfg", PolicyTake::ours}};
  rules.regenerate = {{"*.lock"}};
  rules.drivers = {"bin-merge"};
  // Takes the place of the null lookup in trial(): it names a driver for data.bin only, and that
  // name must also stand in rules.drivers.
  auto classify = rules_classifier(rules, [](const std::string& path) -> std::optional<std::string> {
    if (path == "data.bin") return "bin-merge";
    return std::nullopt;
  });
  auto r = trial_merge_settle(inputs(), drivers, classify);
  ASSERT_TRUE(r) << r.error().to_string();
  auto* follow = std::get_if<TrialFollowUp>(&*r);
  ASSERT_NE(follow, nullptr) << "outcome " << r->index();
  EXPECT_EQ(follow->regenerate_files, std::vector<std::string>{"gen.lock"});
  EXPECT_EQ(follow->driver_files, std::vector<std::string>{"data.bin"});
  // One file is settled at once although the other two must wait, so a follow-up can carry
  // finished work. The assertion also guards the index below.
  ASSERT_EQ(follow->settled.size(), 1u);
  EXPECT_EQ(follow->settled[0].rule, "merge_policy ours");
  // The ref's prefix differs from that of a resolved commit, so a merge still waiting for work can
  // be told from a finished one.
  EXPECT_EQ(repo.rev("refs/halvorix/c/" + follow->commit), follow->commit);
  // The waiting files are named in one sorted list, whether they need a driver or a regeneration.
  EXPECT_EQ(repo.git({"show", "-s", "--format=%B", follow->commit}),
            "Halvorix: feature merged with main, the target's side of data.bin, gen.lock, to merge by driver or "
            "regenerate");
  // The two waiting files hold the target's content for now, while local.cfg already has its final
  // content from the change.
  EXPECT_EQ(show(follow->commit, "gen.lock"), "2");
  EXPECT_EQ(show(follow->commit, "data.bin"), "2");
  EXPECT_EQ(show(follow->commit, "local.cfg"), "change");
}

// Drivers of the test's own, for the answers a real driver may give.
class FixedDriver final : public MergeDriver {
 public:
  FixedDriver(std::string suffix, std::function<std::optional<std::string>()> answer)
      : suffix_(std::move(suffix)), answer_(std::move(answer)) {}
  std::string_view name() const override { return "fixed"; }
  std::string_view description() const override { return "answers what the test says"; }
  // Matching by suffix gives each driver one file of its own, so one answer can't affect another
  // file.
  bool handles(std::string_view path) const override { return path.ends_with(suffix_); }
  // Whatever answer_ does goes straight to the caller: a text, no value or an exception.
  std::optional<std::string> merge(const MergeInput&) const override { return answer_(); }
  bool keeps_both() const override { return false; }
  bool needs_base() const override { return false; }

 private:
  std::string suffix_;
  std::function<std::optional<std::string>()> answer_;
};

TEST_F(TrialFixture, DriverAnswersThatAreRefused) {
  build({{"a.marks", "x\n"}, {"b.throws", "x\n"}, {"c.equal", "x\n"}, {"d.ok", "x\n"}},
        {{"a.marks", "t\n"}, {"b.throws", "t\n"}, {"c.equal", "t\n"}, {"d.ok", "t\n"}},
        {{"a.marks", "c\n"}, {"b.throws", "c\n"}, {"c.equal", "c\n"}, {"d.ok", "c\n"}});
  // Without the built-in drivers, what happens to each file depends on its fixed answer alone.
  drivers.clear();
  drivers.push_back(std::make_unique<FixedDriver>(".marks", [] { return "<<<<<<< x\nmerged\n>>>>>>> y\n"; }));
  // The return type must be spelled out: a lambda that only throws would be deduced to return
  // void, which doesn't fit the driver's function type.
  drivers.push_back(
      std::make_unique<FixedDriver>(".throws", []() -> std::optional<std::string> { throw std::runtime_error("x"); }));
  // A line of equals signs alone is accepted, since it is also ordinary text, such as the
  // underline of a heading.
  drivers.push_back(std::make_unique<FixedDriver>(".equal", [] { return "=======\nmerged\n"; }));
  drivers.push_back(std::make_unique<FixedDriver>(".ok", [] { return "merged\n"; }));
  auto r = trial();
  ASSERT_TRUE(r) << r.error().to_string();
  auto* conflicted = std::get_if<TrialConflicted>(&*r);
  ASSERT_NE(conflicted, nullptr) << "outcome " << r->index();
  // The exception doesn't leave the trial; its file is left in conflict just like the one whose
  // answer still held markers.
  EXPECT_EQ(conflicted->report.conflicted, (std::vector<std::string>{"a.marks", "b.throws"}));
  // The two accepted answers are reported apart from the conflicts, and they don't turn the
  // outcome into a resolved one.
  EXPECT_EQ(conflicted->report.touched, (std::vector<std::string>{"c.equal", "d.ok"}));
}

TEST_F(TrialFixture, GitFailureCarriesGitsMessageAndCleansUp) {
  build({{"a", "a\n"}}, {{"a", "b\n"}}, {{"b", "b\n"}});
  TrialInputs in = inputs();
  // A well-formed id that names no object gets past any check of its form, so the failure comes
  // from git at checkout.
  in.change_head = "0000000000000000000000000000000000000001";
  auto r = trial_merge_settle(in, drivers, [](const std::string&) { return SettleClass::Unruled; });
  ASSERT_FALSE(r);
  std::string text = r.error().to_string();
  EXPECT_TRUE(text.starts_with("git checkout -q --detach 0000000000000000000000000000000000000001 failed: "))
      << text;
  EXPECT_NE(text.find("0000000000000000000000000000000000000001"), std::string::npos);
  // The scratch directory must go on the error path as well, not only after a finished trial.
  EXPECT_FALSE(std::filesystem::exists(in.scratch_dir));
}

TEST_F(TrialFixture, HooksAndTheUsersGitConfigurationHaveNoEffect) {
  // The merge itself is clean, so a hook or a setting that takes effect is the only thing left to
  // disturb it.
  build({{"a", "a\n"}, {"b", "b\n"}}, {{"a", "a2\n"}}, {{"b", "b2\n"}});
  GitTempDir home;
  auto hooks = home.path() / "hooks";
  // Hooks in both places append their names here, so the file's mere existence proves that one
  // ran.
  auto marker = home.path() / "hook-ran";
  std::filesystem::create_directories(hooks);
  for (const char* hook : {"post-checkout", "post-merge", "pre-merge-commit", "reference-transaction", "pre-push"}) {
    std::ofstream(hooks / hook) << "#!/bin/sh\necho " << hook << " >> " << marker.string() << "\n";
    // git passes over a hook that isn't executable, and the test would then prove nothing.
    std::filesystem::permissions(hooks / hook, std::filesystem::perms::owner_all);
  }
  std::string config = "[core]\n\thooksPath = " + hooks.string() + "\n[clone]\n\tdefaultRemoteName = upstream\n";
  std::ofstream(home.path() / ".gitconfig") << config;
  std::filesystem::create_directories(home.path() / "xdg" / "git");
  // git reads its global settings from both places, so the same text is put in each.
  std::ofstream(home.path() / "xdg" / "git" / "config") << config;

  // Control: a git that reads this configuration runs the hooks and names
  // the clone's remote otherwise, which would break the trial's push.
  GitTempDir control;
  auto run = testing::run_git_in(control.path(), {"clone", "-q", repo.dir().string(), "."},
                                 {{"GIT_CONFIG_GLOBAL", (home.path() / ".gitconfig").string()}});
  ASSERT_TRUE(run.ok()) << run.err;
  // Shows that the hooks and settings work when they are read; otherwise the absence of the marker
  // at the end could come from a broken setup.
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(testing::run_git_in(control.path(), {"remote"}).out, "upstream\n");
  // Left in place, the control's marker would look like a hook run by the trial.
  std::filesystem::remove(marker);

  // Hooks of the mirror itself, which the push reaches.
  for (const char* hook : {"pre-receive", "update", "post-receive", "reference-transaction"}) {
    // These are run by the git that receives the push, not by the one that sends it, so keeping
    // the scratch clone free of hooks would not be enough.
    auto file = repo.dir() / ".git" / "hooks" / hook;
    std::ofstream(file) << "#!/bin/sh\necho mirror-" << hook << " >> " << marker.string() << "\n";
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }

  zazo_test::ScopedEnv home_env("HOME", home.path().string());
  zazo_test::ScopedEnv xdg_env("XDG_CONFIG_HOME", (home.path() / "xdg").string());
  // When this variable is set, git reads that file instead of the two made above, so it must be
  // unset for them to count.
  zazo_test::ScopedEnv global_env("GIT_CONFIG_GLOBAL", std::nullopt);
  auto r = trial();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(std::holds_alternative<TrialResolved>(*r));
  // On a failure the marker's text tells which hooks ran.
  EXPECT_FALSE(std::filesystem::exists(marker)) << read_bytes(marker);
}

TEST(SettlementMessage, SummaryKindAndSections) {
  // The last field says that both sides were kept; b alone has it set, and it brings in the
  // Keep-both section.
  std::vector<SettledFile> five{{"a", "merge_policy target", "took t's side; c's hunks in it dropped", false},
                                {"b", "changelog", "entries kept", true},
                                {"c", "adjacent", "adj", false},
                                {"d", "adjacent", "adj", false},
                                {"e", "adjacent", "adj", false}};
  std::string msg = settlement_message("c", "t", "0123456789abcdef", five);
  // Three of the five names are shown and two counted, and the 16-digit id is cut to 0123456789ab.
  // The label is merge_policy although b kept both sides, so a policy outranks keep-both.
  EXPECT_TRUE(msg.starts_with("Halvorix settled a, b, c and 2 more (merge_policy)\n\nHalvorix merged t (0123456789ab) "
                              "into c: they conflicted only where a fixed rule settles it. Each file is settled by "
                              "its rule:\n- a: merge_policy target (took t's side; c's hunks in it dropped)\n"))
      << msg;
  // Only a was settled by policy, so only a is listed again, this time with the effect first and
  // the rule in brackets.
  EXPECT_NE(msg.find("\nSettled by merge_policy, so what was dropped is plain:\n- a: took t's side; c's hunks in it "
                     "dropped (merge_policy target)\n\nKeep-both: where both sides only added at one place, both are "
                     "kept, t's first. Halvorix writes nothing of its own. A red on this commit belongs to the pair "
                     "and goes to c with both sides' diffs.\n"),
            std::string::npos)
      << msg;
  EXPECT_TRUE(msg.ends_with("\nThe change's own commits are untouched: this commit holds the resolution alone. It is "
                            "judged in full, like any push, before anything lands.\n"));
  EXPECT_TRUE(settlement_message("c", "t", "abc", {five[1]}).starts_with("Halvorix settled b (keep-both)"));
  // Neither a policy nor a file with both sides kept leaves the mechanical label.
  EXPECT_TRUE(settlement_message("c", "t", "abc", {five[2]}).starts_with("Halvorix settled c (mechanical)"));
  // A union alone is a policy settlement that drops nothing.
  const std::string united =
      settlement_message("c", "t", "abc", {{"u", "merge_policy union", "kept both t's and c's lines", false}});
  EXPECT_TRUE(united.starts_with("Halvorix settled u (merge_policy)")) << united;
  EXPECT_EQ(united.find("what was dropped"), std::string::npos) << united;
}

TEST(TrialPieces, StagesAndMarkerLines) {
  // Stages 1 to 3 are the base and the two sides. The parser accepts a plus sign before the number
  // and a carriage return at the end, and passes over stage 4, the stage that isn't a number and
  // the line that is too short.
  StageIds s = parse_unmerged_stages(
      "100644 aaa 1\tf\n100755 bbb +2\tf\r\n120000 ccc 3\tf\n100644 ddd 4\tf\n100644 eee x\tf\nshort line\n");
  EXPECT_EQ(s.ids[1], "aaa");
  EXPECT_EQ(s.ids[2], "bbb");
  EXPECT_EQ(s.ids[3], "ccc");
  EXPECT_FALSE(s.ids[0]);
  // Mode 120000 is a symbolic link, and one such stage is enough to make the whole file not
  // regular. The executable mode 100755 still counts as regular, as the next check shows.
  EXPECT_FALSE(s.regular);
  EXPECT_TRUE(parse_unmerged_stages("100644 a 1\tf\n100755 b 2\tf\n").regular);

  // The three counted are the lines of seven <, | and > signs. The equals line is left out, as are
  // the line of only six signs and the indented one.
  EXPECT_EQ(conflict_marker_lines("<<<<<<< a\n=======\n|||||||\n>>>>>>>\n<<<<<<\n x\n"), 3u);
}

}  // namespace halvorix::zazo_trial_merge_test
