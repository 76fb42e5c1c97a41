// Preparing a work directory: the script, its failures and a real run of it
// against a source repository, in a work directory a check could have left
// a hook in.

#include "exec/workspace_prep.hpp"

#include <filesystem>
#include <fstream>

#include <fmt/core.h>

#include <gtest/gtest.h>

#include "exec/tests/exec_fixtures.hpp"
#include "testing/git_repo.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec {
namespace {

namespace fs = std::filesystem;

// Runs each script with bash in the place's folder; profile and prepared
// clone as a test sets them.
class PrepScriptBackend final : public fixtures::ScriptOnlyBackend {
 public:
  BackendProfile prof;
  // Each script is noted before it runs, so a test can also show that none was started.
  std::vector<std::string> scripts;

  BackendProfile profile() const override { return prof; }
  Result<RunResult> run_with_sink(const RunRequest& req, const seam::Cancel&, const OutputSink&) override {
    scripts.push_back(req.script);
    bound::Command c("bash", {"--noprofile", "--norc", "-c", req.script});
    c.cwd = req.dir;
    for (const auto& [k, v] : testing::GitRepo::isolated_env()) c.env[k] = v;
    HX_ASSIGN(bound::Finished done, bound::run_bounded(c, std::nullopt, std::chrono::seconds(60)));
    RunResult r;
    r.exited = done.exited();
    r.code = done.code();
    // All of standard output comes first and standard error after it. The step's marker is printed
    // to standard output, so it can stand ahead of git's own message, and preparation_error has to
    // find it on whichever line it lands.
    r.output = done.out + done.err;
    return r;
  }
  // A machine of one job: the files laid out in a folder of their own beside
  // the work dir, the script run first in the work dir.
  std::vector<std::string> staged;
  Status stage_path(const RunRequest& place, std::string_view script, const std::vector<StagedFile>& files) override {
    // A work dir of /tmp/t/w gets its files in /tmp/t/context. The place must therefore be a
    // folder inside the test's temp dir, or the files would land outside it.
    const fs::path context = fs::path(place.dir).parent_path() / "context";
    fs::create_directories(context);
    for (const StagedFile& f : files) {
      // Names are kept in the order they were handed over, and the test compares that order too.
      staged.push_back(f.name);
      // The stream is a temporary, so it is closed and flushed at the end of this statement,
      // before the script reads the file.
      std::ofstream(context / f.name, std::ios::binary) << f.bytes;
    }
    RunRequest run = place;
    // The export gets a line of its own ahead of the script, which finds the staged files through
    // that variable.
    run.script = fmt::format("export HALVORIX_CONTEXT={}\n{}", context.string(), script);
    HX_ASSIGN(RunResult r, run_with_sink(run, seam::new_cancel(), {}));
    // A script that was stopped has no exit status, so a code of 0 counts only together with
    // exited.
    if (!(r.exited && r.code == 0)) return fail("exit {}: {}", r.code, r.output);
    return ok();
  }
};

TEST(WorkspacePrep, StepsAndLocalPaths) {
  // The failed command's code is saved in __c first, because printf would replace $? with its own;
  // the script then ends with the saved code.
  EXPECT_EQ(prepare_step("git init", "git init -q ."),
            "git init -q . || { __c=$?; printf '%s%s exited %s\\n' 'halvorix-prepare-failed: ' 'git init' \"$__c\"; "
            "exit \"$__c\"; }\n");
  // A single quote can't stand inside single quotes, so the label's quoting is closed, an escaped
  // quote added and the quoting opened again.
  EXPECT_NE(prepare_step("it's", "true").find("'it'\\''s'"), std::string::npos);
  EXPECT_EQ(local_path_of("file:///srv/repo"), "/srv/repo");
  EXPECT_EQ(local_path_of("file://relative"), "relative");
  EXPECT_EQ(local_path_of("/srv/repo"), "/srv/repo");
  EXPECT_EQ(local_path_of("srv/repo"), std::nullopt);
  EXPECT_EQ(local_path_of("https://example.test/r.git"), std::nullopt);
  EXPECT_EQ(local_path_of(""), std::nullopt);
}

TEST(WorkspacePrep, TheScriptRunsGitWithoutHooksAndMergesOnlyWhenAsked) {
  const std::string a(40, 'a'), b(40, 'b'), c(40, 'c');
  // The commit wanted is the head itself, so there is nothing to merge and merge-tree must not
  // appear in the script.
  WorkspaceSpec plain{a, b, b, {}, "", {}, false};
  const std::string script = workspace_script(plain, "/srv/mirror");
  EXPECT_TRUE(script.starts_with("set -e\n"));
  EXPECT_EQ(script.find("merge-tree"), std::string::npos);
  EXPECT_NE(script.find("fetch -q --no-tags --prune '/srv/mirror' refs/halvorix/c/" + a + " refs/halvorix/c/" + b +
                        " '+refs/tags/*:refs/tags/*'"),
            std::string::npos);
  // The doubled f also removes untracked folders that are git repositories of their own, and x
  // removes ignored files; the -e patterns spare build output in target.
  EXPECT_NE(script.find("clean -q -ffdx -e target -e /target"), std::string::npos);
  // Every git command runs with hooks off.
  for (size_t at = script.find("git "); at != std::string::npos; at = script.find("git ", at + 1)) {
    // A quote in front marks a step's label such as 'git init', and a dot marks the folder .git;
    // neither is a command, so neither needs the hook setting.
    const bool label = at > 0 && (script[at - 1] == '\'' || script[at - 1] == '.');
    if (!label) {
      EXPECT_EQ(script.substr(at, kPrepareGit.size()), kPrepareGit) << script.substr(at, 40);
    }
  }
  WorkspaceSpec merged{a, b, c, {{"GIT_AUTHOR_NAME", "Hal Vorix"}}, "merge it's", {}, false};
  const std::string with = workspace_script(merged, "https://example.test/r.git");
  // Only base and head are fetched. The merge commit c is missing from the list because the work
  // dir makes it itself.
  EXPECT_NE(with.find(a + " " + b + " '+refs/tags/*:refs/tags/*'"), std::string::npos);
  // The order is part of the test: merge-tree reads the fetched commits, commit-tree needs the
  // tree in $t, and the checkout needs the commit made from it.
  const size_t fetch = with.find("fetch -q"), tree = with.find("merge-tree --write-tree " + a + " " + b),
               commit = with.find("c=$(GIT_AUTHOR_NAME='Hal Vorix' git -c core.hooksPath=/dev/null commit-tree \"$t\" -p " +
                                  a + " -p " + b + " -m 'merge it'\\''s')"),
               checkout = with.find("checkout -q --detach -f " + c);
  ASSERT_NE(tree, std::string::npos);
  ASSERT_NE(commit, std::string::npos) << with;
  EXPECT_TRUE(fetch < tree && tree < commit && commit < checkout);
  // A commit's id covers its tree, parents, message, identities and dates, so comparing ids is
  // enough to notice any difference in the merge.
  EXPECT_NE(with.find("[ \"$c\" = " + c + " ] || { echo \"merge came out as $c, not " + c + "\"; exit 3; }\n"),
            std::string::npos);
}

TEST(WorkspacePrep, FailuresNameTheStep) {
  // A result left at its defaults has not exited, so the text speaks of a missing exit status and
  // gives no code.
  RunResult stopped;
  EXPECT_EQ(preparation_error("c1", "box", stopped),
            "preparing c1 on box: no exit status (stopped, or past its deadline): it printed nothing (no output, no "
            "error)");
  RunResult failed;
  failed.exited = true;
  failed.code = 128;
  // The marker is indented and comes last here. It is still recognised, taken out of the output
  // and moved to the front in backticks, while the remaining output follows the colon.
  failed.output = "fatal: no such ref\n  halvorix-prepare-failed: git fetch of the commits to test exited 128\n";
  failed.failure_note = "while fetching";
  EXPECT_EQ(preparation_error("c1", "box", failed),
            "preparing c1 on box: exit 128; `git fetch of the commits to test exited 128` (it failed while "
            "fetching): fatal: no such ref");
  // With the marker as the whole output and no note, the text ends after the step: no brackets, no
  // colon and no "printed nothing".
  failed.code = 1;
  failed.output = "halvorix-prepare-failed: git init exited 1\n";
  failed.failure_note.reset();
  EXPECT_EQ(preparation_error("c1", "box", failed), "preparing c1 on box: exit 1; `git init exited 1`");
}

// Gives each test a source repository whose topic branch is one commit ahead of main, an empty
// work dir and a backend named box. The tests change the backend's profile or the spec to reach
// the different ways of preparing.
class PrepareRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source.write("src/a.txt", "one\n");
    base = source.commit("base");
    source.git({"checkout", "-q", "-b", "topic"});
    source.write("src/b.txt", "two\n");
    head = source.commit("topic");
    source.git({"checkout", "-q", "main"});
    // The script fetches commits by refs of the form refs/halvorix/c/ and the id, so a commit
    // without such a ref can't be fetched even though the repository holds it.
    source.git({"update-ref", "refs/halvorix/c/" + base, base});
    source.git({"update-ref", "refs/halvorix/c/" + head, head});
    backend.prof.name = "box";
  }
  // The merge of head onto base as the daemon makes it: fixed identity and
  // dates, so the work dir makes the same commit.
  WorkspaceSpec merge_spec() {
    // The same list goes into the spec, so the script's commit-tree runs with the identities and
    // dates used here.
    const std::vector<std::pair<std::string, std::string>> env = {
        {"GIT_AUTHOR_NAME", "Halvorix"},         {"GIT_AUTHOR_EMAIL", "merge@halvorix.test"},
        {"GIT_AUTHOR_DATE", "1700000000 +0000"}, {"GIT_COMMITTER_NAME", "Halvorix"},
        {"GIT_COMMITTER_EMAIL", "merge@halvorix.test"}, {"GIT_COMMITTER_DATE", "1700000000 +0000"}};
    const std::string tree = source.git({"merge-tree", "--write-tree", base, head});
    auto made = source.run({"commit-tree", tree, "-p", base, "-p", head, "-m", "merge topic"}, env);
    // The printed id ends in a newline, which has to go before the text can be compared with or
    // pasted as an id.
    std::string commit = made.out;
    while (!commit.empty() && commit.back() == '\n') commit.pop_back();
    return WorkspaceSpec{base, head, commit, env, "merge topic", {}, false};
  }
  RunRequest place() const {
    RunRequest p;
    p.name = "acme/job";
    p.tenant = "acme";
    p.dir = work.path().string();
    return p;
  }
  std::string work_head() const {
    auto r = testing::run_git_in(work.path(), {"rev-parse", "HEAD"});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  testing::GitRepo source = testing::GitRepo::init();
  testing::TempDir work;
  PrepScriptBackend backend;
  std::string base, head;
};

TEST_F(PrepareRunTest, AKeptWorkDirHoldsTheMergeAndNoHookOfItRuns) {
  const WorkspaceSpec spec = merge_spec();
  ASSERT_TRUE(prepare_workspace(backend, place(), spec, source.dir().string(), 60));
  EXPECT_EQ(work_head(), spec.commit);
  EXPECT_TRUE(fs::exists(work.path() / "src/b.txt"));
  // A check leaves a hook, build output and litter behind.
  const testing::TempDir elsewhere;
  // The hook leaves its trace outside the work dir; inside it, the clean step could remove the
  // trace and hide that the hook ran.
  const fs::path hooked = elsewhere.path() / "hooked";
  fixtures::write_program(work.path() / ".git/hooks/post-checkout", "touch '" + hooked.string() + "'\n");
  fs::create_directories(work.path() / "target");
  fixtures::write_file(work.path() / "target/kept.o", "o");
  fixtures::write_file(work.path() / "litter", "x");
  const WorkspaceSpec plain{base, base, base, {}, "", {}, false};
  auto again = prepare_workspace(backend, place(), plain, "file://" + source.dir().string(), 60);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(work_head(), base);
  EXPECT_FALSE(fs::exists(hooked));
  EXPECT_TRUE(fs::exists(work.path() / "target/kept.o"));
  EXPECT_FALSE(fs::exists(work.path() / "litter"));
  // src/b.txt came with the topic commit, so its absence shows that going back to base also
  // removed files tracked by the earlier checkout.
  EXPECT_FALSE(fs::exists(work.path() / "src/b.txt"));
}

TEST_F(PrepareRunTest, AMergeThatComesOutDifferentAndAMissingCommitAreErrors) {
  WorkspaceSpec spec = merge_spec();
  // The tree and parents stay as they were, but the new message gives the commit another id. The
  // script's comparison with spec.commit then fails with exit 3, and no step is named, since that
  // check prints its own text and not the marker.
  spec.message = "another message";
  auto differs = prepare_workspace(backend, place(), spec, source.dir().string(), 60);
  ASSERT_FALSE(differs);
  EXPECT_TRUE(differs.error().to_string().starts_with("preparing " + spec.commit + " on box: exit 3: merge came out as "))
      << differs.error().to_string();
  // Forty hex digits are well formed and pass the id check, so the error comes from git, which
  // finds no ref of that name.
  const std::string missing(40, 'e');
  auto unknown = prepare_workspace(backend, place(), WorkspaceSpec{missing, missing, missing, {}, "", {}, false},
                                   source.dir().string(), 60);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().to_string().starts_with("preparing " + missing +
                                                      " on box: exit 128; `git fetch of the commits to test exited "
                                                      "128`: "))
      << unknown.error().to_string();
}

TEST_F(PrepareRunTest, WhatIsNotRun) {
  // An id that is not one is never pasted into the script.
  auto odd = prepare_workspace(backend, place(), WorkspaceSpec{base, base, "HEAD;rm -rf ~", {}, "", {}, false},
                               source.dir().string(), 60);
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().to_string(), "preparing HEAD;rm -rf ~ on box: `HEAD;rm -rf ~` is not a commit id");
  // From here on the machine lives for one job, so the commits are packed before anything is
  // staged. An id without a ref fails in that packing, and a source that isn't local is refused.
  backend.prof.ephemeral = true;
  auto missing = prepare_workspace(backend, place(), WorkspaceSpec{base, base, std::string(40, 'e'), {}, "", {}, false},
                                   source.dir().string(), 60);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("git fetch: "), std::string::npos) << missing.error().to_string();
  auto far = prepare_workspace(backend, place(), WorkspaceSpec{base, base, base, {}, "", {}, false},
                               "https://example.test/r.git", 60);
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().to_string(), "box: the commit to test is packed from a local clone, not https://example.test/r.git");
  // stage_path also runs its script through run_with_sink, so the empty list shows that neither
  // way of running was used.
  EXPECT_TRUE(backend.scripts.empty());
}

// A machine that lives for one job gets the merge packed with the history
// down to its base, and a work dir that holds it checked out.
TEST_F(PrepareRunTest, AMachineOfOneJobGetsTheCommitsPacked) {
  backend.prof.ephemeral = true;
  const WorkspaceSpec spec = merge_spec();
  // A kept work dir makes the merge itself, but here the finished commit is packed, so it needs a
  // ref to be fetched by.
  source.git({"update-ref", "refs/halvorix/c/" + spec.commit, spec.commit});
  fs::create_directories(work.path() / "w");
  RunRequest at = place();
  at.dir = (work.path() / "w").string();
  for (bool base_bundles : {false, true}) {
    SCOPED_TRACE(base_bundles);
    WorkspaceSpec s = spec;
    s.base_bundles = base_bundles;
    // The second round must not pass on objects or bundles left by the first.
    fs::remove_all(work.path() / "w" / ".git");
    fs::remove_all(work.path() / "context");
    backend.staged.clear();
    auto done = prepare_workspace(backend, at, s, source.dir().string(), 60);
    ASSERT_TRUE(done) << done.error().to_string();
    const std::vector<std::string> want = base_bundles
                                              ? std::vector<std::string>{"halvorix-base.bundle", "halvorix-repo.bundle"}
                                              : std::vector<std::string>{"halvorix-repo.bundle", "halvorix-shallow"};
    EXPECT_EQ(backend.staged, want);
    auto r = testing::run_git_in(work.path() / "w", {"rev-parse", "HEAD"});
    EXPECT_EQ(r.out, spec.commit + "\n");
    // cat-file -e succeeds only if the object exists, so this shows that the base commit arrived
    // too and not the merge alone.
    EXPECT_EQ(testing::run_git_in(work.path() / "w", {"cat-file", "-e", base}).status, 0);
  }
}

}  // namespace
}  // namespace halvorix::exec
