// `save_branch_file` against the fake GitHub: a config-branch repo gets the
// file committed on its config branch (never one that changes merge into),
// a `config: target` repo gets a change into the target pushed over git's
// smart HTTP and opened on the forge, recorded as approved when a person
// saved it; a shadowed repo only says what it would do.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/costs/release_series.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/moves/move_approvals.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "forge/client_factory.hpp"
#include "forge/github_client.hpp"
#include "forge/transport.hpp"
#include "testing/fake_github.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::branch_file_save_test {

using nlohmann::json;
using op_fixture::Answered;
using op_fixture::holder;

constexpr const char* kRepo = "acme/app";
// Valid as a branch file, and its `to:` names `main`, which SetUp creates on the fake forge.
constexpr const char* kMainFile = "to: main\nchecks:\n  build: {run: make}\n";

// Joins the daemon to a fake GitHub that has two sides: its API, whose branches are set by
// `set_branch`, and a bare repository it serves over git. The two are separate, so a test that
// needs a branch on both must put it there twice. No repo is registered until a test calls
// `add_repo` with the config source it wants.
class SaveBranchFile : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override {
    // A fatal assertion leaves just the function it is in, so without this wrapper SetUp would go
    // on with no open service.
    ASSERT_NO_FATAL_FAILURE(open_acme("hx-bfsave"));
    // The commit has to exist before the bare clone is taken, so that both repositories and the
    // API agree on `base` as the tip of `main`.
    base = work.commit_files({{"README", std::string("app\n")}}, "first");
    bare.emplace(work.clone(true));
    gh.add_repo(kRepo);
    gh.serve_git(kRepo, bare->dir().string());
    gh.set_branch(kRepo, "main", base);
    const std::filesystem::path ca = dir / "forge-ca.pem";
    // The temporary stream closes at the end of this statement, so the certificate is on disk
    // before git is pointed at it.
    std::ofstream(ca) << gh.ca_pem();
    forge::GitEnv env = forge::git_token_env(gh.token());
    env.emplace_back("GIT_SSL_CAINFO", ca.string());
    // The service calls this later, so `env` is captured by value: the local is gone once SetUp
    // returns. The API client gets the fake's certificate through its transport, while git gets it
    // through the environment.
    service->forge_factory = [this, env](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
      return ForgeConnection{forge::github_with_roots(gh.api_root(), gh.web_root(), gh.token(),
                                                      forge::direct_transport(gh.ca_pem()), nullptr),
                             env};
    };
  }
  void add_repo(ConfigSource config, bool shadow = false) {
    auto repo = new_repo(kRepo);
    ASSERT_TRUE(repo);
    // Points the repo at the fake's API root instead of the public GitHub.
    repo->forge = GithubForge{gh.api_root()};
    repo->config = config;
    repo->shadow = shadow;
    ASSERT_TRUE(save_repo(ts(), *repo, std::nullopt));
  }
  // Adds the repo to a copy of the arguments, which lets the case tables leave it out.
  Answered save(const json& args, const TokenHolder& who) {
    json a = args;
    a["repo"] = kRepo;
    return call_as(who, "save_branch_file", a);
  }
  // Gives the body as JSON text. Searches in it work for messages without characters that JSON
  // escapes, such as double quotes.
  std::string error_of(const Answered& a) { return a.body.dump(); }
  // The repo's config branch, holding these files, pushed to the forge and
  // fetched into the daemon's mirror.
  void push_config_branch(const std::map<std::string, std::optional<std::string>>& files) {
    // Creates the branch, and git fails if it already exists, so this helper runs at most once per
    // test.
    work.git({"checkout", "-q", "-b", "ci-config"});
    work.commit_files(files, "config");
    work.git({"push", "-q", bare->dir().string(), "ci-config"});
    work.checkout("main");
    // The push above reached the bare repository; the API side has to be told of the new tip
    // separately.
    gh.set_branch(kRepo, "ci-config", work.git({"rev-parse", "ci-config"}));
    auto repo = find_repo(ts(), kRepo);
    ASSERT_TRUE(repo && *repo);
    auto connection = service->forge_factory(**repo, false, std::nullopt);
    ASSERT_TRUE(connection);
    // Fetches what was just pushed, so it must come after the push. The assertions in this helper
    // are why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(sync_repo_mirror(*service, **repo, *connection));
  }

  testing::GitRepo work = testing::GitRepo::init();
  // Optional because the clone can be made only after the first commit, in SetUp.
  std::optional<testing::GitRepo> bare;
  std::string base;
  testing::FakeGitHub gh;
  const TokenHolder ann = holder({TokenScope::manage}, "ann");
  // Holds manage as well, so its saves are allowed; the added agent scope is what keeps them from
  // counting as an approval.
  const TokenHolder bot = holder({TokenScope::manage, TokenScope::agent}, "bot");
};

TEST_F(SaveBranchFile, OnAConfigBranchItIsCommittedThereUnlessThatBranchIsATarget) {
  add_repo(ConfigSource::branch);
  gh.set_branch(kRepo, "ci-config", base);

  // Both `from` and `path` are given and `from` wins: the file lands at `.ci/main.yaml`, and
  // nothing is written at the other path.
  Answered saved = save({{"from", "main"}, {"path", ".ci/ignored.yaml"}, {"text", kMainFile}}, ann);
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(saved.body["to"], "main");
  EXPECT_EQ(saved.body["commit"], *gh.branch(kRepo, "ci-config"));
  ASSERT_TRUE(gh.file(kRepo, "ci-config", ".ci/main.yaml"));
  EXPECT_EQ(gh.file(kRepo, "ci-config", ".ci/main.yaml")->content, kMainFile);
  EXPECT_FALSE(gh.file(kRepo, "ci-config", ".ci/ignored.yaml"));

  // The repo file by its path, checked as the repo file; a long message is
  // cut to its first 2,000 characters.
  const std::string long_message(3000, 'm');
  saved = save({{"path", ".ci/repo.yaml"}, {"text", "{}\n"}, {"message", long_message}}, ann);
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  // The whole body is compared: the repo file has no target, so the answer is the commit alone,
  // without `to`.
  EXPECT_EQ(saved.body, json({{"commit", *gh.branch(kRepo, "ci-config")}}));
  size_t puts = 0;
  for (const auto& r : gh.requests())
    if (r.method == "PUT" && r.target.find("contents/.ci/repo.yaml") != std::string::npos) {
      ++puts;
      EXPECT_EQ(json::parse(r.body)["message"], std::string(2000, 'm'));
    }
  // Without the count, the message check in the loop would pass unnoticed if no request matched.
  EXPECT_EQ(puts, 1u);

  // A file whose changes would merge into the config branch is refused
  // before anything is written.
  const std::string before = *gh.branch(kRepo, "ci-config");
  Answered refused = save({{"from", "other"}, {"text", "to: ci-config\nchecks:\n  a: {run: x}\n"}}, ann);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(error_of(refused).find("ci-config is a branch PRs merge into; branch files live on their own branch"),
            std::string::npos)
      << error_of(refused);
  EXPECT_EQ(*gh.branch(kRepo, "ci-config"), before);
}

TEST_F(SaveBranchFile, AConfigBranchThatAnExistingFileMergesIntoRefusesEverySave) {
  add_repo(ConfigSource::branch);
  // The mirror's config branch already holds a file that merges into it.
  ASSERT_NO_FATAL_FAILURE(push_config_branch({{".ci/old.yaml", std::string("to: ci-config\nchecks:\n  a: {run: x}\n")}}));

  // The saved file itself is fine, as it merges into `main`. The refusal comes from
  // `.ci/old.yaml`, already on the config branch, and so would meet any other save until that file
  // changes.
  Answered refused = save({{"from", "main"}, {"text", kMainFile}}, ann);
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(error_of(refused).find("ci-config is a branch PRs merge into"), std::string::npos) << error_of(refused);
  EXPECT_EQ(gh.count("PUT", "repos/acme/app/contents"), 0u);
}

TEST_F(SaveBranchFile, ArgumentsAreCheckedBeforeTheForgeIsTouched) {
  add_repo(ConfigSource::branch);
  // The config branch exists, so a refusal below cannot be put down to its absence.
  gh.set_branch(kRepo, "ci-config", base);
  struct Case {
    json args;
    std::string error;
  };
  // Without `from`, the name is taken from the path: `.ci/main.yml` has the wrong ending, and
  // `.ci/.yaml` leaves an empty name. `repo` makes the text be checked as the repo file, which is
  // why `agents: 5` is refused there. For the two content errors just a fragment of the message is
  // expected.
  const Case cases[] = {
      {{{"text", kMainFile}}, "`from` is required: the branch the file is for, `default` for `.ci/default.yaml`"},
      {{{"path", ".ci/main.yml"}, {"text", kMainFile}}, "`.ci/main.yml` is not a branch file path"},
      {{{"path", ".ci/.yaml"}, {"text", kMainFile}}, "`` is not a branch name"},
      {{{"from", "main"}}, "`text` is required"},
      {{{"from", "main"}, {"text", "to: ["}}, "branch file"},
      {{{"from", "repo"}, {"text", "agents: 5\n"}}, "agents"},
      {{{"from", "-x"}, {"text", kMainFile}}, "`-x` is not a branch name"},
  };
  for (const Case& c : cases) {
    Answered a = save(c.args, ann);
    EXPECT_EQ(a.status, 400) << c.args.dump();
    EXPECT_NE(error_of(a).find(c.error), std::string::npos) << c.args.dump() << " -> " << error_of(a);
  }
  // Counted over the whole table: not one of the cases reached the write.
  EXPECT_EQ(gh.count("PUT", "repos/acme/app/contents"), 0u);
  // The op is the manager's.
  EXPECT_EQ(save({{"from", "main"}, {"text", kMainFile}}, holder({TokenScope::operate})).status, 403);
}

TEST_F(SaveBranchFile, OnATargetAPersonsSaveOpensAnApprovedChange) {
  add_repo(ConfigSource::target);
  Answered saved = save({{"path", ".ci/default.yaml"}, {"text", kMainFile}}, ann);
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  // The branch name is built from the file's name and the target: `default` from the path, `main`
  // from the `to:` line in the text.
  const std::string branch = "halvorix/ci-default-into-main";
  EXPECT_EQ(saved.body["from"], branch);
  EXPECT_EQ(saved.body["to"], "main");
  EXPECT_EQ(saved.body["approved"], true);
  EXPECT_EQ(saved.body["takes_effect"], "once the change merges into main");
  const std::string commit = saved.body["commit"];
  // On the API side the branch has moved on to the commit that holds the file.
  EXPECT_EQ(gh.branch(kRepo, branch), commit);
  // The bare repository still shows `base` for the new branch: the push created it at the target's
  // tip, and the file's commit was added through the API, which in this fake does not reach the
  // bare repository.
  EXPECT_EQ(gh.file(kRepo, branch, ".ci/default.yaml")->content, kMainFile);
  // The branch was pushed from the target's tip, over git.
  EXPECT_EQ(bare->git({"rev-parse", "refs/heads/" + branch}), base);
  auto pull = gh.pull(kRepo, saved.body["change"].get<uint64_t>());
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->title, ".ci/default.yaml \u2192 main");
  EXPECT_EQ(pull->base, "main");
  EXPECT_EQ(pull->head, branch);
  EXPECT_NE(pull->body.find("Opened by Halvorix for ann: a branch file, judged by main's own like any change."),
            std::string::npos)
      << pull->body;
  EXPECT_NE(saved.body["url"].get<std::string>().find("/pull/"), std::string::npos);
  // An approval is looked up by repo, branch and commit, so it belongs to exactly the content ann
  // saved.
  auto approval = read_approval(ts(), kRepo, branch, commit);
  // Two layers: the read itself must succeed, and it must have found an approval.
  ASSERT_TRUE(approval && *approval);
  EXPECT_EQ((*approval)->by, "ann");
  EXPECT_EQ((*approval)->rights, true);

  // An agent's save opens the same kind of change but approves nothing.
  Answered by_agent = save({{"from", "repo"}, {"text", "{}\n"}}, bot);
  ASSERT_EQ(by_agent.status, 200) << by_agent.body.dump();
  EXPECT_EQ(by_agent.body["from"], "halvorix/ci-repo-into-main");
  EXPECT_EQ(by_agent.body["approved"], false);
  auto none = read_approval(ts(), kRepo, "halvorix/ci-repo-into-main", by_agent.body["commit"].get<std::string>());
  ASSERT_TRUE(none);
  // The read succeeded and found nothing, which differs from a failed read.
  EXPECT_FALSE(*none);
}

TEST_F(SaveBranchFile, OnATargetAMissingTargetFailsBeforeAnythingIsPushed) {
  add_repo(ConfigSource::target);
  // `rel` is the branch the file is for; `release`, from the `to:` line, is where the change would
  // merge, and the fake has no such branch.
  Answered a = save({{"from", "rel"}, {"text", "to: release\nchecks:\n  a: {run: x}\n"}}, ann);
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(error_of(a).find("acme/app has no branch release"), std::string::npos) << error_of(a);
  // A git push over smart HTTP posts to `git-receive-pack`, so a zero here shows that no push got
  // as far as sending anything.
  EXPECT_EQ(gh.count("POST", "/acme/app.git/git-receive-pack"), 0u);
  EXPECT_EQ(gh.count("POST", "repos/acme/app/pulls"), 0u);
}

TEST_F(SaveBranchFile, AShadowedRepoOnlySaysWhatItWouldPropose) {
  add_repo(ConfigSource::target, true);
  Answered a = save({{"from", "main"}, {"text", kMainFile}}, ann);
  ASSERT_EQ(a.status, 200) << a.body.dump();
  EXPECT_EQ(a.body["would"], "propose");
  EXPECT_EQ(a.body["from"], "halvorix/ci-main-into-main");
  EXPECT_EQ(a.body["to"], "main");
  // Not even a read went out, so the answer is worked out from the arguments and the repo record
  // alone.
  EXPECT_TRUE(gh.requests().empty());
}

// A new release series: one line of the branch file rewritten and saved as
// `save_branch_file` saves it, by the same caller.
TEST_F(SaveBranchFile, ANewReleaseSeriesRewritesOneLineAndSavesIt) {
  add_repo(ConfigSource::branch);
  // The series is the last line of the release step and is quoted; unquoted, YAML would take 0.5
  // for a number.
  const std::string file =
      "to: main\nchecks:\n  build: {run: make}\non:\n  move: [build]\n  landed:\n    - release:\n        name: app\n"
      "        targets: [linux]\n        artifact: out/app\n        key: SIGN\n        check: build\n        series: '0.5'\n";
  // The op starts from the file as it stands on the config branch, so the branch has to be in
  // place first. The second file has no release step and serves the refusals below.
  ASSERT_NO_FATAL_FAILURE(push_config_branch({{".ci/main.yaml", file}, {".ci/plain.yaml", std::string(kMainFile)}}));

  Answered started = call_as(ann, "release_series", {{"repo", kRepo}, {"from", "main"}, {"step", "minor"}});
  ASSERT_EQ(started.status, 200) << started.body.dump();
  EXPECT_EQ(started.body["series"], "0.6");
  EXPECT_EQ(started.body["was"], "0.5");
  // A version has three parts, so series 0.6 starts at 0.6.0.
  EXPECT_EQ(started.body["next_version"], "0.6.0");
  // The answer of the save is nested under `save`, and its commit is the new tip of the config
  // branch.
  EXPECT_EQ(started.body["save"]["commit"], *gh.branch(kRepo, "ci-config"));
  // Only the series line changes; the file keeps its last line end.
  std::string want = file;
  // Five characters are replaced, the quotes included, so the expected text differs from the
  // original by a single digit.
  want.replace(want.find("'0.5'"), 5, "'0.6'");
  ASSERT_TRUE(gh.file(kRepo, "ci-config", ".ci/main.yaml"));
  EXPECT_EQ(gh.file(kRepo, "ci-config", ".ci/main.yaml")->content, want);
  bool messaged = false;
  for (const auto& r : gh.requests())
    if (r.method == "PUT" && r.target.find("contents/.ci/main.yaml") != std::string::npos)
      messaged = json::parse(r.body)["message"] == ".ci/main.yaml: release series 0.6, starting at 0.6.0 (by ann)";
  EXPECT_TRUE(messaged);

  // These errors are compared whole, unlike the fragments searched for in the save tests. They
  // cover neither `step` nor `series` given, an unknown step, a file without a release step and a
  // file that is not there.
  const struct {
    json args;
    std::string error;
  } refused[] = {
      {{{"from", "main"}}, "`step` (minor or major) or `series`"},
      {{{"from", "main"}, {"step", "patch"}}, "`step` is `minor` or `major`, not `patch`"},
      {{{"from", "plain"}, {"series", "2"}}, ".ci/plain.yaml has no release step"},
      {{{"from", "gone"}, {"series", "2"}}, "acme/app has no branch file `.ci/gone.yaml`"},
  };
  for (const auto& c : refused) {
    json args = c.args;
    args["repo"] = kRepo;
    Answered a = call_as(ann, "release_series", args);
    EXPECT_EQ(a.status, 400) << a.body.dump();
    EXPECT_EQ(a.body["error"], c.error) << a.body.dump();
  }
}

TEST(ReleaseSeries, TheNextSeriesAndTheOneLineEdit) {
  // The number of parts is kept, except that `minor` on a single part adds one: 2 becomes 2.1. The
  // raised part goes up by one and those after it become zero, so 1.2.3 gives 1.3.0 for minor and
  // 2.0.0 for major. A part that is empty or not a number is refused.
  const struct {
    std::string series, step, want;
  } steps[] = {
      {"0.5", "minor", "0.6"},         {"0.5", "major", "1.0"},         {"2", "minor", "2.1"},
      {"2", "major", "3"},             {"1.2.3", "minor", "1.3.0"},     {"1.2.3", "major", "2.0.0"},
      {"0.x", "minor", "error: release series `0.x` is not like 1 or 0.4"},
      {"1..2", "minor", "error: release series `1..2` is not like 1 or 0.4"},
      {"0.5", "patch", "error: `step` is `minor` or `major`, not `patch`"},
  };
  for (const auto& c : steps) {
    auto got = next_release_series(c.series, c.step);
    // Value and error are folded into one string, so a single `want` column serves both outcomes.
    EXPECT_EQ(got ? *got : "error: " + got.error().to_string(), c.want) << c.series << " " << c.step;
  }
  // An existing series line is replaced where it stands. If there is none, the line goes directly
  // under `- release:`, indented four deeper than the dash, even when the step has no other keys.
  // CR LF line ends come out as LF, and a missing final line end stays missing. Without a release
  // step the edit fails.
  const struct {
    std::string text, want;
  } edits[] = {
      {"on:\n  landed:\n    - release:\n        name: app\n        series: '0.5'\n",
       "on:\n  landed:\n    - release:\n        name: app\n        series: '0.6'\n"},
      {"on:\r\n  landed:\r\n    - release:\r\n        name: app\r\nchecks: {}",
       "on:\n  landed:\n    - release:\n        series: '0.6'\n        name: app\nchecks: {}"},
      {"on:\n  landed:\n    - release:\n    - run: x\n", "on:\n  landed:\n    - release:\n        series: '0.6'\n    - run: x\n"},
      {"on:\n  landed:\n    - run: x\n", "error: the file has no release step (`on: landed: - release:`)"},
  };
  for (const auto& c : edits) {
    auto got = set_release_series_line(c.text, "0.6");
    EXPECT_EQ(got ? *got : "error: " + got.error().to_string(), c.want) << c.text;
  }
}

}  // namespace halvorix::daemon::branch_file_save_test
