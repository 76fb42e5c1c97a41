// What the agent-side commands read from a clone, over real git.

#include "cli/checkout.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/client/login.hpp"
#include "cli/tests/binary_run.hpp"
#include "cli/tests/client_env.hpp"
#include "testing/fake_github.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::cli::checkout_test {

using nlohmann::json;
using testing::GitRepo;

// Replaces a file that is already there. The temporary stream closes at the end of its statement,
// so the text is on disk before the caller's next step runs.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(Checkout, PrePushHookCountsAnyCommandOfTheProgram) {
  struct Case {
    const char* hook;  // none: no hook file
    // Whether the hook mentions the program, in whatever form, decides the answer: a full path and
    // the `ci` command count just as `poke` does. The files are written without an execute bit, so
    // the answer can't depend on one.
    bool poking;
  } cases[] = {
      {nullptr, false},
      {"#!/bin/sh\nexec true\n", false},
      {"#!/bin/sh\nhalvorix poke --quiet --any\n", true},
      {"#!/bin/sh\n/usr/local/bin/halvorix ci --no-pr\n", true},
  };
  for (const auto& c : cases) {
    auto repo = test::repo_with_origin("git@github.com:acme/web.git");
    if (c.hook) write_file(repo.dir() / ".git/hooks/pre-push", c.hook);
    EXPECT_EQ(has_prepush_hook(repo.dir()), c.poking) << (c.hook ? c.hook : "no hook");
  }
  // The hook lives where git says, here under core.hooksPath.
  auto moved = test::repo_with_origin("git@github.com:acme/web.git");
  // Git resolves this relative path against the top of the working tree, so the hook below sits
  // outside `.git`.
  moved.git({"config", "core.hooksPath", "githooks"});
  write_file(moved.dir() / "githooks/pre-push", "halvorix poke -q --any\n");
  EXPECT_TRUE(has_prepush_hook(moved.dir()));
  // Outside a repository the answer is a plain false, not an error.
  testing::GitTempDir not_a_repo;
  EXPECT_FALSE(has_prepush_hook(not_a_repo.path()));
}

TEST(Checkout, PokeAndDoneArguments) {
  auto repo = test::repo_with_origin("https://github.com/acme/web.git");
  repo.git({"switch", "-q", "-c", "fix-1"});
  // The flag says whether the poke may go without a branch. With false the branch is required and
  // sent; with true only the repo is sent, which is why true still works on the detached head
  // below.
  EXPECT_EQ(*poke_arguments(repo.dir(), false), (json{{"repo", "acme/web"}, {"branch", "fix-1"}}));
  EXPECT_EQ(*done_request(repo.dir(), {}), (json{{"repo", "acme/web"}, {"branch", "fix-1"}}));
  // The words are positional: what it fixes, the title, the body. An empty body that was given is
  // sent as an empty string, while words not given leave their fields out, as in the case above.
  EXPECT_EQ(*done_request(repo.dir(), {"#3", "T", ""}),
            (json{{"repo", "acme/web"}, {"branch", "fix-1"}, {"fixes", "#3"}, {"title", "T"}, {"body", ""}}));

  repo.git({"checkout", "-q", "--detach"});
  auto detached = poke_arguments(repo.dir(), false);
  ASSERT_FALSE(detached);
  EXPECT_EQ(detached.error().message(), "HEAD is not on a branch");
  EXPECT_EQ(*poke_arguments(repo.dir(), true), (json{{"repo", "acme/web"}}));
  auto done_detached = done_request(repo.dir(), {});
  ASSERT_FALSE(done_detached);
  EXPECT_EQ(done_detached.error().message(), "HEAD is not on a branch");

  auto elsewhere = test::repo_with_origin("https://gitlab.com/acme/web.git");
  // With no login passed, only a github.com origin is accepted, and both commands refuse with the
  // same words.
  for (auto r : {poke_arguments(elsewhere.dir(), true), done_request(elsewhere.dir(), {})}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "origin is not a GitHub repo");
  }
}

TEST(Checkout, AnOriginOnAForgeRootTheLoginsInstallServesIsThatRepo) {
  LoginInUse login;
  login.repos = {"127.0.0.1/acme/web", "ghe.corp/tools/cli", "acme/api", "git.corp/ops/deploy"};
  struct Case {
    std::string origin;
    std::optional<std::string> repo;
  } cases[] = {
      {"https://127.0.0.1:8443/acme/web.git", "acme/web"},
      {"git@ghe.corp:tools/cli.git", "tools/cli"},
      {"https://github.com/acme/api", "acme/api"},
      {"https://git.corp/gitea/ops/deploy.git", "ops/deploy"},  // a Gitea served under a path of its host
      {"https://10.0.0.9/acme/web.git", std::nullopt},  // another host serves another repo
  };
  for (const auto& c : cases) {
    auto repo = test::repo_with_origin(c.origin);
    repo.git({"switch", "-q", "-c", "fix-1"});
    auto args = done_request(repo.dir(), {}, &login);
    if (c.repo) {
      ASSERT_TRUE(args) << c.origin << ": " << args.error().to_string();
      EXPECT_EQ(*args, (json{{"repo", *c.repo}, {"branch", "fix-1"}})) << c.origin;
      // The clone is on fix-1, yet the poke carries no branch, since true was passed.
      EXPECT_EQ(*poke_arguments(repo.dir(), true, &login), (json{{"repo", *c.repo}})) << c.origin;
    } else {
      ASSERT_FALSE(args) << c.origin;
      // The error lists the login's repos in the order they were given, hosts included.
      EXPECT_EQ(args.error().to_string(),
                "origin is not a GitHub repo, nor one of the repos the login's install serves (127.0.0.1/acme/web, "
                "ghe.corp/tools/cli, acme/api, git.corp/ops/deploy)");
    }
  }
  // Another remote the login matched stands for the clone when origin says nothing.
  auto repo = test::repo_with_origin("https://10.0.0.9/acme/web.git");
  // This is the origin refused in the last row of the table, so only the bound repo can make the
  // call succeed.
  login.bound_repo = "acme/web";
  EXPECT_EQ(*poke_arguments(repo.dir(), true, &login), (json{{"repo", "acme/web"}}));
}

TEST(Checkout, DoneLine) {
  const json request = {{"repo", "acme/web"}, {"branch", "fix-1"}};
  EXPECT_EQ(done_line(request, json{{"step", "opened #4"}}), "acme/web fix-1: asked; opened #4\n");
  // A `step` that is not a string, or an answer that is null, falls back to the general sentence
  // instead of throwing.
  EXPECT_EQ(done_line(request, json{{"step", 4}}), "acme/web fix-1: asked; the daemon will open its move\n");
  EXPECT_EQ(done_line(request, json()), "acme/web fix-1: asked; the daemon will open its move\n");
}

TEST(Checkout, ForgeTokenFromGh) {
  testing::GitTempDir bin;
  const char* old = std::getenv("PATH");
  test::EnvGuard env;
  env.set("PATH", bin.path().string() + ":" + (old ? old : ""));
  auto gh = [&](const std::string& script) {
    write_file(bin.path() / "gh", "#!/bin/sh\n" + script);
    std::filesystem::permissions(bin.path() / "gh", std::filesystem::perms::owner_all);
  };
  // The spaces around the printed token must be gone from the result.
  gh("echo '  gho_abc  '\n");
  auto token = forge_token_from_gh();
  gh("echo 'not logged in' >&2; exit 1\n");
  auto out = forge_token_from_gh();
  ASSERT_TRUE(token) << token.error().to_string();
  EXPECT_EQ(*token, "gho_abc");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), "no token: set GITHUB_TOKEN or log in with gh");
}

// The fake forge's branches follow pushes to a repo it serves.
TEST(GitHubFake, BranchesFollowPushes) {
  testing::FakeGitHub gh;
  gh.add_repo("acme/web");
  auto origin = GitRepo::init();
  const std::string first = origin.commit_files({{"README", "one\n"}}, "first");
  auto bare = origin.clone(true);
  gh.serve_git("acme/web", bare.dir().string());
  gh.set_branch("acme/web", "main", first);
  gh.set_branch("acme/web", "gone", first);
  // The branch has to exist in the served repository as well as in the fake's own list, so that
  // the push has something to delete.
  bare.git({"branch", "gone", first});

  testing::GitTempDir ca_dir;
  const auto ca = ca_dir.path() / "ca.pem";
  std::ofstream(ca) << gh.ca_pem();
  const std::string url = gh.web_root() + "/acme/web.git";
  // Git takes these settings from the environment for this one push: the fake's certificate
  // authority to trust, and one config entry, numbered from 0, that adds the token as a request
  // header. No config file is touched.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"GIT_SSL_CAINFO", ca.string()},
      {"GIT_CONFIG_COUNT", "1"},
      {"GIT_CONFIG_KEY_0", "http.extraHeader"},
      {"GIT_CONFIG_VALUE_0", "Authorization: Bearer " + gh.token()}};
  origin.git({"switch", "-q", "-c", "fix-1"});
  const std::string fix = origin.commit_files({{"README", "two\n"}}, "fix");
  // One push covers three kinds of update: fix-1 is created, main moves forward to it without
  // force because the new commit sits on `first`, and the empty source in `:gone` deletes that
  // branch.
  auto pushed = origin.run({"push", "-q", url, "fix-1", "fix-1:main", ":gone"}, env);
  ASSERT_TRUE(pushed.ok()) << pushed.err;
  EXPECT_EQ(gh.branch("acme/web", "fix-1"), fix);
  EXPECT_EQ(gh.branch("acme/web", "main"), fix);
  EXPECT_EQ(gh.branch("acme/web", "gone"), std::nullopt);
}

}  // namespace halvorix::cli::checkout_test
