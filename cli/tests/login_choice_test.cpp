// Which login a command uses in a checkout, and routing by repo.

#include "cli/client/login_choice.hpp"

#include <gtest/gtest.h>

#include "testing/git_repo.hpp"

namespace halvorix::cli::test {

namespace detail_login_choice_test {

// Derives the token from the address, so two logins saved in one test differ in both. `who` and
// `ca` stay unset, which is why the listings below print `(unknown who)`.
Login saved(std::string url, std::optional<std::string> tenant, std::vector<std::string> repos = {}) {
  Login l;
  l.url = std::move(url);
  l.token = "tok-" + l.url;
  l.tenant = std::move(tenant);
  l.repos = std::move(repos);
  return l;
}

}  // namespace detail_login_choice_test

using namespace detail_login_choice_test;

// The cases fix how an address is reduced to an id. The host is lowercased while the slug keeps
// its case, user and port are dropped, and the last two path parts count: `/team/acme/web` gives
// `acme/web`. A trailing slash goes before the `.git` ending is looked for, and that ending is
// matched by exact case, so `web.GIT` stays whole.
TEST(LoginChoiceRemotes, SlugAndHostOfARemote) {
  const std::pair<std::string, std::optional<RemoteId>> cases[] = {
      {"git@GitHub.COM:Acme/Web.git", RemoteId{"github.com", "Acme/Web"}},
      {"https://github.com/acme/web.git/", RemoteId{"github.com", "acme/web"}},
      {"https://user@git.example:3000/team/acme/web", RemoteId{"git.example", "acme/web"}},
      {"ssh://git@host/acme/web.GIT", RemoteId{"host", "acme/web.GIT"}},
      {"https://github.com/web", std::nullopt},
      {"/local/path/repo", std::nullopt},
      {"a/b:c/d", std::nullopt},
  };
  // An address with a single path part, a local path, or a slash ahead of the colon (`a/b:c/d`)
  // yields no id instead of a wrong one.
  for (const auto& [remote, id] : cases) EXPECT_EQ(remote_repo_id(remote), id) << remote;
}

// Host and slug are compared without regard to case, and the result is the slug as the entry
// spells it. Asking for `Acme/web` therefore returns `acme/Web`.
TEST(LoginChoiceRemotes, EntryMatch) {
  const std::vector<std::string> entries{"GitHub.com/acme/Web", "acme/api"};
  EXPECT_EQ(repo_entry_match(entries, "github.com", "Acme/web"), "acme/Web");
  // The slug alone would match here; the differing host rules it out.
  EXPECT_EQ(repo_entry_match(entries, "gitea.example", "acme/web"), std::nullopt);
  // Without a host to compare, the entry's own host is ignored and the slug decides.
  EXPECT_EQ(repo_entry_match(entries, std::nullopt, "acme/web"), "acme/Web");
  // An entry without a host serves routing only, never a checkout's remote.
  EXPECT_EQ(repo_entry_match(entries, "github.com", "acme/api"), std::nullopt);
  // The entry that was refused above for a checkout's remote matches once no host is asked for.
  EXPECT_EQ(repo_entry_match(entries, std::nullopt, "ACME/api"), "acme/api");
}

// Each test gets a fresh directory for the login file, which does not exist until the test saves
// one.
class LoginChoice : public ::testing::Test {
 protected:
  std::filesystem::path path() const { return dir_.path() / "client.json"; }
  // Passes no address and no token from the environment, so the choice rests on the login file,
  // the tenant option, the directory and the refresh step.
  Result<LoginInUse> pick(const std::optional<std::string>& tenant, const std::filesystem::path& where,
                          RefreshStep refresh = {}) {
    return pick_login_for_checkout(std::nullopt, std::nullopt, path(), tenant, where, refresh);
  }
  testing::GitTempDir dir_;
  testing::GitTempDir plain_;  // no git repo
};

TEST_F(LoginChoice, EnvironmentLoginTakesOnlyTheSavedCa) {
  // The saved entry has a tenant, a repo and a CA, so the checks below can tell which of them
  // carries over to a login taken from the environment.
  Login pinned = saved("https://i.example", "acme", {"github.com/acme/web"});
  pinned.ca = "PEM";
  ASSERT_TRUE(save_login(path(), {pinned}));
  auto r = pick_login_for_checkout("https://i.example//", " tok ", path(), std::nullopt, plain_.path(), {});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->url, "https://i.example");
  EXPECT_EQ(r->token, "tok");
  EXPECT_EQ(r->ca, "PEM");
  EXPECT_EQ(r->tenant, std::nullopt);
  EXPECT_TRUE(r->from_env);
  EXPECT_TRUE(r->logins.empty());
  // Only one of the two: the saved logins are used.
  auto saved_one = pick_login_for_checkout("https://other", "", path(), std::nullopt, plain_.path(), {});
  ASSERT_TRUE(saved_one);
  EXPECT_FALSE(saved_one->from_env);
  EXPECT_EQ(saved_one->url, "https://i.example");
  // Plain http to an address that is not loopback fails outright; the choice does not fall back to
  // the saved login.
  auto clear = pick_login_for_checkout("http://10.0.0.1", "t", path(), std::nullopt, plain_.path(), {});
  ASSERT_FALSE(clear);
  EXPECT_NE(clear.error().to_string().find("is not https"), std::string::npos);
}

TEST_F(LoginChoice, TenantOptionAndItsErrors) {
  // Nothing is saved yet, so the error explains how to log in instead of listing logins.
  auto none = pick(std::nullopt, plain_.path());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().to_string().starts_with("not logged in to a tenant. Log in once:\n  halvorix init https://"));

  // Two logins share the name `acme`, so that name is ambiguous while each address still picks
  // one. `beta` is unique and works by name.
  ASSERT_TRUE(save_login(path(), {saved("https://a", "acme"), saved("https://b", "acme"), saved("https://c", "beta")}));
  EXPECT_EQ(pick("beta", plain_.path())->url, "https://c");
  // The address is compared without its trailing slash, so it finds the first `acme` login where
  // the name alone could not.
  EXPECT_EQ(pick("https://a/", plain_.path())->tenant, "acme");
  EXPECT_EQ(pick("acme", plain_.path()).error().to_string(),
            "`acme` is more than one login; name its address instead:\n"
            "  acme  https://a  (unknown who)  repos: (none known)\n"
            "  acme  https://b  (unknown who)  repos: (none known)");
  EXPECT_TRUE(pick("zeta", plain_.path()).error().to_string().starts_with("no login for tenant `zeta`. The logins:\n"));
  // With three logins, no tenant option and no remote to go by, nothing is guessed. The expected
  // text is built from the saved file with `login_lines`, so it follows the listing's format.
  EXPECT_EQ(pick(std::nullopt, plain_.path()).error().to_string(),
            "3 logins and none is for this directory (it is no git repo with a remote). The logins:\n" +
                login_lines(*read_logins(path())) + "\nPass `--tenant <tenant>`, or run inside a registered repo.");
}

// One `git remote -v` gives each remote's fetch address as `remote get-url`
// would: rewritten by insteadOf, a partial clone's filter left off, a remote
// without an address left out.
TEST(GitRemotes, FetchAddressesInNameOrder) {
  auto repo = testing::GitRepo::init();
  // Added before `origin`, so the expected order can't come from the order of adding.
  repo.git({"remote", "add", "upstream", "https://github.com/acme/web"});
  repo.git({"remote", "add", "origin", "gh:acme/app.git"});
  repo.git({"config", "url.https://github.com/.insteadOf", "gh:"});
  // A separate push address makes `upstream` show two different lines in `git remote -v`; the push
  // one must not appear in the result.
  repo.git({"remote", "set-url", "--push", "upstream", "https://push.example/acme/web"});
  // The blank inside the address breaks a parser that splits lines at spaces.
  repo.git({"remote", "add", "partial", "https://example.com/a b.git"});
  repo.git({"config", "remote.partial.partialclonefilter", "blob:none"});
  // Gives `bare` a fetch refspec but no url, which is enough for git to know the remote.
  repo.git({"config", "remote.bare.fetch", "+refs/heads/*:refs/remotes/bare/*"});
  EXPECT_EQ(git_remotes(repo.dir()), (std::vector<std::pair<std::string, std::string>>{
                                         {"origin", "https://github.com/acme/app.git"},
                                         {"partial", "https://example.com/a b.git"},
                                         {"upstream", "https://github.com/acme/web"}}));
  // Outside a repo the result is an empty list, not an error.
  const testing::GitTempDir plain("hx-no-repo");
  EXPECT_TRUE(git_remotes(plain.path()).empty());
}

TEST_F(LoginChoice, CheckoutRemoteChoosesAndRefreshesOnce) {
  auto repo = testing::GitRepo::init();
  // Written in scp form with a mixed-case host and `.git`, unlike `upstream`; both still reduce to
  // `github.com/acme/web`.
  repo.git({"remote", "add", "origin", "git@GitHub.com:acme/web.git"});
  repo.git({"remote", "add", "upstream", "https://github.com/acme/web"});  // the same repo: one id
  EXPECT_EQ(remote_repo_ids(repo.dir()), (std::vector<RemoteId>{{"github.com", "acme/web"}}));

  // Neither login has repos on record, so the saved file can't decide and the refresh step has to
  // ask both installs.
  ASSERT_TRUE(save_login(path(), {saved("https://a", "acme"), saved("https://b", "beta")}));
  int asked = 0;
  RefreshStep refresh = [&](const Login& l) -> Result<LoginInfo> {
    ++asked;
    // The repo comes back as `ACME/web`. It matches the remote's `acme/web` regardless of case,
    // and `bound_repo` then takes the login's spelling.
    if (l.url == "https://a") return LoginInfo{"me", {"github.com/ACME/web"}};
    return fail("install down");  // passed over
  };
  auto r = pick(std::nullopt, repo.dir(), refresh);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(r->url, "https://a");
  EXPECT_EQ(r->bound_repo, "ACME/web");
  EXPECT_EQ(r->who, "me");
  // What the refresh learned is written to the file, which is what lets the next pick do without
  // asking.
  EXPECT_EQ(read_logins(path())->front().repos, std::vector<std::string>{"github.com/ACME/web"});

  // Known now: no install is asked again.
  auto again = pick(std::nullopt, repo.dir(), refresh);
  ASSERT_TRUE(again);
  EXPECT_EQ(asked, 2);

  // A refresh that changes nothing writes nothing.
  ASSERT_TRUE(save_login(path(), {saved("https://a", "acme"), saved("https://b", "beta")}));
  const auto before = std::filesystem::last_write_time(path());
  // Moving the file's time back an hour makes a rewrite visible even where file times are coarse.
  std::filesystem::last_write_time(path(), before - std::chrono::hours(1));
  // An empty `LoginInfo` equals what is saved, since neither login has a `who` or repos.
  auto unchanged = pick(std::nullopt, repo.dir(), [](const Login&) -> Result<LoginInfo> { return LoginInfo{}; });
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(std::filesystem::last_write_time(path()), before - std::chrono::hours(1));
  EXPECT_NE(unchanged.error().to_string().find("none is for this directory's repo (github.com/acme/web)"),
            std::string::npos);

  // Held by both: none is chosen.
  ASSERT_TRUE(save_login(path(), {saved("https://a", "acme", {"github.com/acme/web"}),
                                  saved("https://b", "beta", {"github.com/acme/web"})}));
  EXPECT_TRUE(pick(std::nullopt, repo.dir())
                  .error()
                  .to_string()
                  .starts_with("this directory's repo is in more than one login, so none is chosen:\n"));
}

TEST(LoginChoiceRemotes, GitOutputIsText) {
  auto repo = testing::GitRepo::init();
  // The literal is split because `b` is a hex digit: `"\xffb"` would be read as one escape. The
  // lone 0xff byte is not valid UTF-8 and comes back as U+FFFD, bytes ef bf bd.
  repo.git({"remote", "add", "origin", "https://github.com/acme/w\xff" "b"});
  EXPECT_EQ(git_output(repo.dir(), {"remote", "get-url", "origin"}), "https://github.com/acme/w\xef\xbf\xbd" "b");
  // A git command that fails gives no value, which differs from an empty output.
  EXPECT_EQ(git_output(repo.dir(), {"remote", "get-url", "nosuch"}), std::nullopt);
}

// With a single login there is nothing to choose between, so it serves without a tenant name, a
// repo or an option. `bound_repo` stays empty because no remote matched.
TEST_F(LoginChoice, OneLoginServesADirectoryWithoutRepo) {
  ASSERT_TRUE(save_login(path(), {saved("https://a", std::nullopt)}));
  auto r = pick(std::nullopt, plain_.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bound_repo, std::nullopt);
  EXPECT_EQ(r->logins.size(), 1u);
}

TEST(LoginChoiceRouting, LoginHoldingARepo) {
  LoginInUse in_use;
  // The cast assigns just the `Login` part of `in_use`. As in a real pick, the login in use also
  // appears in `logins`.
  static_cast<Login&>(in_use) = saved("https://a", "acme", {"github.com/acme/web"});
  in_use.logins = {saved("https://a", "acme", {"github.com/acme/web"}), saved("https://b", "beta", {"beta/api"}),
                   saved("https://c", "gamma", {"x/y"}), saved("https://d", "delta", {"gitea.example/x/y"})};
  // No other login is needed when the one in use holds the repo, so the answer is empty. A repo
  // that nobody holds gives the same empty answer further down.
  EXPECT_EQ(*logins_holding_repo(in_use, "acme/web"), std::nullopt);
  EXPECT_EQ((*logins_holding_repo(in_use, "beta/api"))->url, "https://b");
  EXPECT_EQ(*logins_holding_repo(in_use, "nobody/has"), std::nullopt);
  // Routing compares slugs without a host, so `x/y` and `gitea.example/x/y` both count as holders,
  // and two holders are an error rather than a first match.
  EXPECT_TRUE(logins_holding_repo(in_use, "x/y")
                  .error()
                  .to_string()
                  .starts_with("x/y is held by more than one login, so no call for it is sent:\n"));
}

}  // namespace halvorix::cli::test

namespace halvorix::cli::test {

TEST(LoginChoiceMatch, ByNameOrByAddressWithoutTrailingSlashes) {
  const Login named = detail_login_choice_test::saved("https://ci.example/", "acme");
  const Login unnamed = detail_login_choice_test::saved("https://ci.example", std::nullopt);
  const std::tuple<std::string, const Login*, bool> cases[] = {
      {"acme", &named, true},
      {"https://ci.example", &named, true},
      {"https://ci.example//", &named, true},
      {"https://ci.example///", &unnamed, true},
      {"acme", &unnamed, false},  // no name: by address only
      {"Acme", &named, false},    // a name matches exactly
      {"https://ci.example/x", &named, false},
  };
  for (const auto& [want, login, matches] : cases) EXPECT_EQ(login_matches(want, *login), matches) << want;
}

}  // namespace halvorix::cli::test
