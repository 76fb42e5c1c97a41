// The forge-client factory, the forge root check and the token's road to git.

#include "forge/client_factory.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "forge/forge_helpers.hpp"
#include "store/secret_store.hpp"
#include "testing/fake_gitea.hpp"
#include "testing/fake_github.hpp"
#include "testing/git_repo.hpp"
#include "testing/scoped_env.hpp"
#include "testing/test_tls.hpp"
#include "zazo/git_process.hpp"

namespace halvorix::forge::client_factory_test {

namespace fs = std::filesystem;

// The secret store as the factory uses it: reads by name.
class MapSecrets final : public store::SecretStore {
 public:
  // Read afresh at each lookup, so a test can change the secrets while a factory already holds the
  // store.
  std::map<std::string, std::string> values;
  Result<std::optional<std::pair<std::string, store::Scope>>> get_secret(const seam::TenantId&,
                                                                         std::string_view name) override {
    // Checked before the lookup, so a read fails whether or not the name is there. The factory
    // must keep this apart from a secret that is merely absent.
    if (fail_reads) return fail("a secret that does not decrypt (wrong master key, or tampered)");
    auto it = values.find(std::string(name));
    // An absent name is a success with nothing in it, not an error; the factory finds its own
    // words for that case.
    if (it == values.end()) return std::optional<std::pair<std::string, store::Scope>>();
    return std::optional<std::pair<std::string, store::Scope>>(std::pair{it->second, store::Scope{}});
  }
  bool fail_reads = false;

  // From here on the store refuses: the factory is expected to read secrets, and a call to another
  // operation would surface as an error.
  Status put_secret(const seam::TenantId&, std::string_view, std::string_view, const store::Scope&) override {
    return fail("unused");
  }
  Result<std::optional<std::pair<store::Scope, store::Scope>>> rescope_secret(const seam::TenantId&, std::string_view,
                                                                              const ScopeChange&) override {
    return fail("unused");
  }
  Status note_secret_use(const seam::TenantId&, std::string_view, const store::Use&) override { return fail("unused"); }
  Result<std::vector<store::SecretInfo>> list_secrets(const seam::TenantId&) override { return fail("unused"); }
  Result<bool> copy_secret(const seam::TenantId&, const seam::TenantId&, std::string_view, const store::Scope&) override {
    return fail("unused");
  }
  Status remove_secret(const seam::TenantId&, std::string_view) override { return fail("unused"); }
  Result<std::string> secrets_stamp(const seam::TenantId&) override { return fail("unused"); }
};

bound::SocketAddress address(const char* ip, uint16_t port = 443) {
  bound::SocketAddress a;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, ip, &v4) == 1) {
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    in->sin_family = AF_INET;
    // Ports travel in network byte order inside a socket address.
    in->sin_port = htons(port);
    in->sin_addr = v4;
    a.length = sizeof(sockaddr_in);
  } else {
    // An ASSERT would not compile here, since it returns without a value; a bad address is
    // recorded as a failure and the function goes on.
    EXPECT_EQ(::inet_pton(AF_INET6, ip, &v6), 1) << ip;
    auto* in = reinterpret_cast<sockaddr_in6*>(&a.storage);
    in->sin6_family = AF_INET6;
    in->sin6_port = htons(port);
    in->sin6_addr = v6;
    a.length = sizeof(sockaddr_in6);
  }
  return a;
}

// Stands in for name lookup: the host is ignored and the fixed addresses come back with the port
// asked for. The list is captured by value because the returned function outlives this call.
RootResolver resolves_to(std::vector<const char*> ips) {
  return [ips](const std::string&, uint16_t port) -> Result<std::vector<bound::SocketAddress>> {
    std::vector<bound::SocketAddress> out;
    for (const char* ip : ips) out.push_back(address(ip, port));
    return out;
  };
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk when the
  // function returns. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty text, so a check for text that must be absent
  // should first be sure of the file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PublicAddress, RefusesPrivateRanges) {
  for (const char* ip : {"10.1.2.3", "127.0.0.1", "169.254.1.1", "172.16.0.1", "192.168.1.1", "100.64.0.1", "0.1.2.3",
                         "192.0.2.1", "198.18.0.1", "224.0.0.1", "255.255.255.255", "::1", "::", "fe80::1", "fd00::1",
                         "ff02::1", "2001:db8::1", "::ffff:10.0.0.1", "64:ff9b::7f00:1"})
    EXPECT_FALSE(is_public_address(address(ip))) << ip;
  for (const char* ip : {"140.82.112.3", "8.8.8.8", "2606:4700::1", "::ffff:140.82.112.3", "172.32.0.1"})
    EXPECT_TRUE(is_public_address(address(ip))) << ip;
}

TEST(ForgeRootCheck, KeepsTheTokenFromWhereItMustNotGo) {
  const auto public_only = resolves_to({"140.82.112.3"});
  struct Case {
    const char* root;
    RootResolver resolve;
    std::optional<std::string> error;
  };
  // Without an operator's list the root must be an https URL with a host, a valid port and no
  // credentials, and its addresses must be public. One private address among several is enough to
  // refuse, as mixed.example shows. A port above 65535 such as 99999 is no port. The last case has
  // no resolver at all: a root that is already an address needs no lookup.
  const Case cases[] = {
      {"https://ghe.example/api/v3", public_only, std::nullopt},
      {"ghe.example", public_only, "a forge root is an https:// URL, not `ghe.example`"},
      {"ftp://ghe.example", public_only, "a forge root is an https:// URL, not `ftp://ghe.example`"},
      {"https://user:pw@ghe.example", public_only, "a forge root carries no credentials: the forge token is set apart"},
      {"https://[::1", public_only, "`https://[::1` is not a URL"},
      {"https://ghe.example:99999", public_only, "`https://ghe.example:99999` has no port `99999`"},
      {"http://ghe.example:x", public_only, "`http://ghe.example:x` has no port `x`"},
      {"https://:8443/", public_only, "`https://:8443/` names no host"},
      {"http://ghe.example", public_only,
       "a forge root is https: `http://ghe.example` (the operator may allow it in seams.yaml forge_roots)"},
      {"https://[::1]:8443", public_only,
       "the forge root `https://[::1]:8443` is at ::1, not a public address: the daemon sends it the tenant's forge "
       "token from the operator's network (the operator may allow it in seams.yaml forge_roots)"},
      {"https://mixed.example", resolves_to({"140.82.112.3", "10.0.0.7"}),
       "the forge root `https://mixed.example` is at 10.0.0.7, not a public address: the daemon sends it the tenant's "
       "forge token from the operator's network (the operator may allow it in seams.yaml forge_roots)"},
      {"https://none.example", resolves_to({}), "the forge root's host `none.example` has no address"},
      {"https://140.82.112.3:8443/api/v3", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto checked = check_forge_root(std::nullopt, c.root, c.resolve);
    if (c.error) {
      ASSERT_FALSE(checked) << c.root;
      EXPECT_EQ(checked.error().to_string(), *c.error) << c.root;
    } else {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked of
      // a successful result.
      EXPECT_TRUE(checked) << c.root << ": " << checked.error().to_string();
    }
  }
  // A name the resolver cannot find: the check's own words, the cause after them.
  const auto unknown = check_forge_root(std::nullopt, "https://nothing.invalid", bounded_root_resolver());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().to_string().starts_with("the forge root's host `nothing.invalid` does not resolve: "))
      << unknown.error().to_string();
  // The operator's list is the only rule once set.
  const ForgeRoots listed = std::set<std::string>{"https://git.internal/api/v3", "https://b.example"};
  // Spaces around the root, letter case and a trailing slash do not matter for the match. The null
  // resolver shows that a listed root is accepted without looking up its address, which is how an
  // internal host can be allowed.
  EXPECT_TRUE(check_forge_root(listed, " HTTPS://git.internal/API/v3/ ", nullptr));
  // A public address no longer helps once there is a list. The message names the roots in the
  // set's sorted order, not in the order written above.
  const auto refused = check_forge_root(listed, "https://ghe.example", public_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "the forge root `https://ghe.example` is not one the operator allows (seams.yaml forge_roots: "
            "https://b.example, https://git.internal/api/v3)");
  // An empty list differs from no list: it allows no root, whereas nullopt leaves the
  // public-address rule in force.
  const auto none = check_forge_root(std::set<std::string>{}, "https://ghe.example", public_only);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().to_string().ends_with("(seams.yaml forge_roots: none)"));
}

TEST(SeamsFile, ForgeRoots) {
  halvorix::testing::GitTempDir home;
  // No file and a blank file both mean that the operator set no list, so they give nullopt and not
  // an empty set.
  EXPECT_EQ(read_forge_roots(home.path()).value(), std::nullopt);
  write_text(home.path() / "seams.yaml", "  \n\n");
  EXPECT_EQ(read_forge_roots(home.path()).value(), std::nullopt);
  write_text(home.path() / "seams.yaml", "# roots\nforge_roots:\n  - https://b.example\n  - https://a.example\n  - https://b.example\n");
  // The result is a set, so the root written twice appears once.
  EXPECT_EQ(read_forge_roots(home.path()).value(), (std::set<std::string>{"https://a.example", "https://b.example"}));
  // Here the key is present with no entries, which must come back as an empty set: read as
  // nullopt, it would open the way to public roots again.
  write_text(home.path() / "seams.yaml", "forge_roots: []\nprivate_webhooks: true\n");
  EXPECT_EQ(read_forge_roots(home.path()).value(), std::set<std::string>{});
  // An unknown key fails the whole read. Were it skipped, a misspelled forge_roots would silently
  // count as no list.
  write_text(home.path() / "seams.yaml", "notfiy: [slack]\n");
  const auto bad = read_forge_roots(home.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("seams.yaml: ")) << bad.error().to_string();
}

// Git takes configuration from numbered environment pairs, and the count of 1 tells it to read
// pair 0. The token thus reaches git as an HTTP header, base64 of user:token as Basic
// authentication asks, without a place on the command line or in the clone URL.
TEST(GitTokenEnv, CarriesTheTokenAsAnExtraHeaderOnly) {
  const auto env = git_token_env("ghp_abc");
  ASSERT_EQ(env.size(), 4u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"GIT_CONFIG_COUNT", "1"}));
  EXPECT_EQ(env[1], (std::pair<std::string, std::string>{"GIT_CONFIG_KEY_0", "http.extraHeader"}));
  EXPECT_EQ(env[2].first, "GIT_CONFIG_VALUE_0");
  EXPECT_EQ(env[2].second, "Authorization: Basic " + base64_encode("x-access-token:ghp_abc"));
  // With prompts off, git fails when the token is refused instead of waiting for someone to type a
  // password.
  EXPECT_EQ(env[3], (std::pair<std::string, std::string>{"GIT_TERMINAL_PROMPT", "0"}));
}

TEST(BudgetPlace, OneDirectoryPerSecretRootAndGuest) {
  const fs::path root = "/h/etags/t1";
  EXPECT_EQ(budget_place(root, std::nullopt, std::nullopt, false, false, "t1").dir, root);
  // The secret's name becomes a directory name in lower case.
  EXPECT_EQ(budget_place(root, "MY_TOKEN", std::nullopt, false, false, "t1").dir, root / "my_token");
  EXPECT_EQ(budget_place(root, std::nullopt, std::nullopt, true, false, "t1").dir, root / "guest");
  const auto a = budget_place(root, std::nullopt, "https://a.example/api/v3", false, false, "t1");
  const auto a_slash = budget_place(root, std::nullopt, "https://a.example/api/v3/", false, false, "t1");
  const auto b = budget_place(root, std::nullopt, "https://b.example/api/v3", true, false, "t1");
  EXPECT_EQ(a.dir.parent_path(), root);
  EXPECT_TRUE(a.dir.filename().string().starts_with("api-"));
  // The directory is named api- followed by 16 characters of digest, so the length is fixed
  // however long the root is.
  EXPECT_EQ(a.dir.filename().string().size(), 4u + 16u);
  EXPECT_NE(a.dir, a_slash.dir);  // the digest is of the root as configured
  EXPECT_EQ(b.dir.filename(), "guest");
  EXPECT_NE(b.dir.parent_path(), a.dir);
  // old_dir is the same place without the level for the API root; it is where seeding looks for
  // files from before that level existed.
  EXPECT_EQ(b.old_dir, root / "guest");
}

TEST(BudgetPlace, SeedsAPerRootDirectoryOnceAndMarksTheRoot) {
  halvorix::testing::GitTempDir home;
  const fs::path root = home.path() / "etags" / "t1";
  write_text(root / "ledger.json", "{\"old\":1}");
  write_text(root / "spend.json", "{}");
  // The fifth argument asks for migration, which is what makes the first opening below copy the
  // old files.
  const auto place = budget_place(root, std::nullopt, "https://a.example/api/v3", false, true, "t1");
  int opened = 0;
  // The opener writes nothing, so whatever turns up in the new directory was put there by the
  // seeding.
  const BudgetOpener open = [&](const BudgetPlace&, std::string_view, std::string_view) -> Result<CallBudgetHandle> {
    ++opened;
    return unmetered_budget();
  };
  ASSERT_TRUE(forge_budget_for_client(place, "https://a.example/api/v3", "tok", open));
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(read_text(place.dir / "ledger.json"), "{\"old\":1}");
  EXPECT_TRUE(fs::exists(place.dir / "spend.json"));
  // The old directory holds no etags.json, and the seeding does not make one up.
  EXPECT_FALSE(fs::exists(place.dir / "etags.json"));
  EXPECT_TRUE(fs::exists(root / ".per-link"));
  // A directory that already holds a file is not seeded again.
  write_text(root / "ledger.json", "{\"newer\":1}");
  // place still asks for migration, so it is the file already there that stops a second copy.
  // Copying again would overwrite a ledger in use with the old one.
  ASSERT_TRUE(forge_budget_for_client(place, "https://a.example/api/v3", "tok", open));
  EXPECT_EQ(read_text(place.dir / "ledger.json"), "{\"old\":1}");
}

TEST(ForgeToken, FromStdinIsTrimmed) {
  std::string got;
  auto set = [&](std::string_view token) -> Status {
    got = token;
    return ok();
  };
  ASSERT_TRUE(forge_token_from_stdin("ghp_x\n", set));
  EXPECT_EQ(got, "ghp_x");
  // Blanks and newlines trim to nothing, which is an error rather than an empty token.
  const auto empty = forge_token_from_stdin(" \n\t", set);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "no token on stdin");
}

// Gives each test a fake GitHub, a home directory and a secret store holding the token, wired so
// that a factory made from them can build a working client. Tests then change one of the three and
// look at what the factory does.
class FactoryTest : public ::testing::Test {
 protected:
  FactoryTest() {
    gh.add_repo("acme/widget");
    gh.set_branch("acme/widget", "main", std::string(40, 'a'));
    secrets->values["HALVORIX_FORGE_TOKEN"] = gh.token();
    // The fake listens on loopback, which the public-address rule refuses, so its root has to be
    // on the operator's list.
    write_text(home.path() / "seams.yaml", "forge_roots:\n  - " + gh.api_root() + "\n");
  }

  // Makes a factory that trusts the fake's certificate. With no opener given, the factory opens
  // its own budget, which writes under home; tests that want no such files pass an opener.
  ForgeClientFactory factory(BudgetOpener open = nullptr) {
    FactoryOptions options;
    // The certificate text is copied into the function, so it stays valid wherever the factory
    // keeps it.
    options.transport = [ca = gh.ca_pem()] { return direct_transport(ca); };
    options.open_budget = std::move(open);
    return forge_client_factory(home.path(), *seam::parse_tenant_id("t1"), secrets, options);
  }

  halvorix::testing::FakeGitHub gh;
  halvorix::testing::GitTempDir home;
  // Shared with the factory, so later changes to the values or to fail_reads are seen by factories
  // made earlier.
  std::shared_ptr<MapSecrets> secrets = std::make_shared<MapSecrets>();
};

TEST_F(FactoryTest, BuildsAGithubClientOverTheRepoRootWithItsBudget) {
  auto made = factory()(ForgeSettings{"github", gh.api_root() + "/"}, false, std::nullopt);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->git_env, git_token_env(gh.token()));
  EXPECT_EQ(made->client->describe().kind, "github");
  // The clone URL is built from the web root, not from the API root given in the settings.
  EXPECT_EQ(made->client->clone_url("acme/widget"), gh.web_root() + "/acme/widget.git");
  // A real request through the client shows that root, token and transport fit together, which the
  // checks above cannot.
  auto tip = made->client->branch_tip("acme/widget", "main");
  ASSERT_TRUE(tip) << tip.error().to_string();
  EXPECT_EQ(*tip, std::string(40, 'a'));
  // The budget keeps its files under the tenant's budget root, per API root.
  const auto place = budget_place(home.path() / "etags" / "t1", std::nullopt, gh.api_root() + "/", false, true, "t1");
  EXPECT_TRUE(fs::is_directory(place.dir));
  EXPECT_TRUE(fs::exists(home.path() / "etags" / "t1" / ".per-link"));
}

TEST_F(FactoryTest, BuildsAGiteaClientPacedByItsTransportAndWithoutABudget) {
  halvorix::testing::FakeGitea gt;
  gt.add_repo("acme/widget");
  gt.set_branch("acme/widget", "main", std::string(40, 'b'));
  secrets->values["GITEA_TOKEN"] = gt.token();
  // Replaces the fixture's list, which names the GitHub fake alone; without this the Gitea root
  // would be refused.
  write_text(home.path() / "seams.yaml", "forge_roots:\n  - " + gt.api_root() + "\n");
  FactoryOptions options;
  options.transport = [ca = gt.ca_pem()] { return direct_transport(ca); };
  auto made = forge_client_factory(home.path(), *seam::parse_tenant_id("t1"), secrets, options)(
      ForgeSettings{"gitea", gt.api_root() + "///"}, false, "GITEA_TOKEN");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->git_env, git_token_env(gt.token()));
  EXPECT_EQ(made->client->describe(), (ForgeInfo{"gitea", "pull request", 0}));
  EXPECT_EQ(made->client->clone_url("acme/widget"), gt.api_root() + "/acme/widget.git");
  auto tip = made->client->branch_tip("acme/widget", "main");
  ASSERT_TRUE(tip) << tip.error().to_string();
  EXPECT_EQ(*tip, std::string(40, 'b'));
  // The budget root is not even created, so the pacing seen below cannot come from a budget.
  EXPECT_FALSE(fs::exists(home.path() / "etags"));
  // A refusal for rate limiting holds the host back: the next call is not
  // sent until the wait has passed.
  gt.answer_next("GET", "repos/acme/widget/branches/", 429, R"({"message":"rate limit"})", {{"Retry-After", "120"}});
  // This call is sent and gets the 429; its Retry-After of 120 seconds starts the wait.
  EXPECT_FALSE(made->client->branch_tip("acme/widget", "main"));
  const size_t sent = gt.requests().size();
  auto held = made->client->branch_tip("acme/widget", "main");
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().to_string().starts_with(fmt::format("rate limited by 127.0.0.1:{}: backing off ", gt.port())))
      << held.error().to_string();
  // The count was taken after the refusal, so an equal number means that the second call was
  // turned away before it reached the network.
  EXPECT_EQ(gt.requests().size(), sent);
  const auto left = made->client->cooldown_left();
  ASSERT_TRUE(left);
  // The wait runs on real time from 120 seconds; asking for more than 100 leaves room for a slow
  // machine.
  EXPECT_GT(*left, std::chrono::seconds(100));
}

// Whether the tenant's budget root still lacks its ".per-link" marker is
// looked at once, when the factory is made: removing the marker later
// changes nothing until a new factory is made.
TEST_F(FactoryTest, LooksForThePerLinkMarkerOnceWhenMade) {
  std::vector<bool> migrate;
  // Records what each budget place says about migration and hands out a budget that does no
  // counting.
  auto note = [&](const BudgetPlace& place, std::string_view, std::string_view) -> Result<CallBudgetHandle> {
    migrate.push_back(place.migrate);
    return unmetered_budget();
  };
  const fs::path marker = home.path() / "etags" / "t1" / ".per-link";
  write_text(marker, "");
  auto made = factory(note);
  fs::remove(marker);
  ASSERT_TRUE(made(ForgeSettings{"github", gh.api_root()}, false, std::nullopt));
  // The second factory is made after the marker went, so it asks for migration. The true it
  // records also shows that the first client, built without migration, did not put the marker
  // back.
  ASSERT_TRUE(factory(note)(ForgeSettings{"github", gh.api_root()}, false, std::nullopt));
  EXPECT_EQ(migrate, (std::vector<bool>{false, true}));
}

TEST_F(FactoryTest, RefusesWhatItMustNotBuild) {
  auto unmetered = [](const BudgetPlace&, std::string_view, std::string_view) -> Result<CallBudgetHandle> {
    return unmetered_budget();
  };
  auto f = factory(unmetered);
  // The factory already exists; that clearing the store still matters shows the token is read for
  // each client, not when the factory is made.
  secrets->values.clear();
  auto no_token = f(ForgeSettings{"github", gh.api_root()}, false, std::nullopt);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().to_string(), "tenant t1 has no forge token (halvorix forge-token --tenant t1 < file)");
  // A token named for the repo is not replaced by the tenant's: when it is gone the build fails,
  // and the message points to another remedy than the one above.
  auto own_gone = f(ForgeSettings{"github", gh.api_root()}, false, "REPO_TOKEN");
  ASSERT_FALSE(own_gone);
  EXPECT_EQ(own_gone.error().to_string(),
            "the repo's own forge token is gone from tenant t1 (set it again: set_forge_token with `repo`)");
  secrets->values["REPO_TOKEN"] = gh.token();
  EXPECT_TRUE(f(ForgeSettings{"github", gh.api_root()}, true, "REPO_TOKEN"));
  secrets->fail_reads = true;
  // The store's error comes through unchanged. Reporting it as a missing token would send the
  // operator to set a token that is in fact there.
  auto unreadable = f(ForgeSettings{"github", gh.api_root()}, false, "REPO_TOKEN");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().to_string(), "a secret that does not decrypt (wrong master key, or tampered)");
  secrets->fail_reads = false;

  // A root the operator does not list is refused before the token is read.
  auto other = f(ForgeSettings{"github", "https://evil.example/api/v3"}, false, "REPO_TOKEN");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().to_string().starts_with("the forge root `https://evil.example/api/v3` is not one the operator "
                                                    "allows"));
  // Without the list, the fake's loopback address is no public address.
  fs::remove(home.path() / "seams.yaml");
  // The same factory now applies the public-address rule, so seams.yaml is read for each client,
  // unlike the marker, which is looked at once.
  auto loopback = f(ForgeSettings{"github", gh.api_root()}, false, "REPO_TOKEN");
  ASSERT_FALSE(loopback);
  EXPECT_NE(loopback.error().to_string().find("is at 127.0.0.1, not a public address"), std::string::npos);
  // Gitea has no root to fall back on, so settings without one cannot be built.
  auto gitea = f(ForgeSettings{"gitea", std::nullopt}, false, "REPO_TOKEN");
  ASSERT_FALSE(gitea);
  EXPECT_EQ(gitea.error().to_string(), "a gitea forge names its root");
  // Neither the refusals nor the client that was built have sent a request: building alone does
  // not contact the forge, so a refused root has not received the token.
  EXPECT_TRUE(gh.requests().empty());
}

TEST_F(FactoryTest, GitSeesTheTokenOnlyThroughItsEnvironment) {
  auto made = factory()(ForgeSettings{"github", gh.api_root()}, false, std::nullopt);
  ASSERT_TRUE(made) << made.error().to_string();
  const fs::path ca = home.path() / "ca.pem";
  halvorix::testing::write_test_ca(ca);
  zazo::EnvPairs env = halvorix::testing::GitRepo::isolated_env();
  env.insert(env.end(), made->git_env.begin(), made->git_env.end());
  // Git checks the fake's certificate before it sends its request; without this authority the
  // connection would end before the header could be seen.
  env.emplace_back("GIT_SSL_CAINFO", ca.string());
  const std::vector<std::string> args = {"ls-remote", made->client->clone_url("acme/widget")};
  auto run = zazo::spawn_git(home.path(), args, env);
  ASSERT_TRUE(run) << run.error().to_string();
  EXPECT_FALSE(run->success());  // the fake serves no git; it only hears the request
  // Arguments can be read by other users of the machine through the process list, so the token
  // must not be in them. Error output is checked next because it tends to end up in logs.
  for (const auto& a : args) EXPECT_EQ(a.find(gh.token()), std::string::npos);
  EXPECT_EQ(run->err.find(gh.token()), std::string::npos);
  bool heard = false;
  for (const auto& r : gh.requests())
    if (r.target.starts_with("/acme/widget.git/info/refs")) {
      heard = true;
      EXPECT_EQ(r.headers.at("authorization"), "Basic " + base64_encode("x-access-token:" + gh.token()));
    }
  // Without this flag the loop above would pass when git sent no matching request at all.
  EXPECT_TRUE(heard);
  // No git configuration file holds it: the repository-free run above used
  // none, and the home has nothing but the budget, seams.yaml and the CA.
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
    // Directories are passed over; the budget's own files are among those read, so they must not
    // hold the token either.
    if (entry.is_regular_file()) {
      EXPECT_EQ(read_text(entry.path()).find(gh.token()), std::string::npos) << entry.path();
    }
  }
}

using ScopedEnv = halvorix::testing::ScopedEnv;

TEST_F(FactoryTest, GitTrustsTheAuthorityTheClientTrusts) {
  // The operator names the forge's authority once, in SSL_CERT_FILE, as for
  // the client; git is told nothing of its own.
  const fs::path ca = home.path() / "ca.pem";
  halvorix::testing::write_test_ca(ca);
  // Set before the client is built and kept to the end of the test, so the client and git see the
  // same authority.
  ScopedEnv bundle("SSL_CERT_FILE", ca.string());
  // Taken out of the environment, so a value from the machine running the test cannot make the
  // fetch work by itself.
  ScopedEnv no_git_ca("GIT_SSL_CAINFO", std::nullopt);
  auto origin = halvorix::testing::GitRepo::init();
  origin.commit_files({{"README", "widget\n"}}, "first");
  // A bare clone is what the fake serves, and it holds the same commit as origin, which the last
  // comparison relies on.
  auto bare = origin.clone(true);
  gh.serve_git("acme/widget", bare.dir().string());

  FactoryOptions options;  // the client's own transport: the system's trust and SSL_CERT_FILE
  auto made = forge_client_factory(home.path(), *seam::parse_tenant_id("t1"), secrets, options)(
      ForgeSettings{"github", gh.api_root()}, false, std::nullopt);
  ASSERT_TRUE(made) << made.error().to_string();
  auto tip = made->client->branch_tip("acme/widget", "main");
  ASSERT_TRUE(tip) << tip.error().to_string();

  // A real fetch over the forge's TLS, with the factory's environment alone.
  auto into = halvorix::testing::GitRepo::init();
  // Nothing about certificates is added by hand here, unlike the test above, which appends
  // GIT_SSL_CAINFO itself.
  zazo::EnvPairs env = halvorix::testing::GitRepo::isolated_env();
  env.insert(env.end(), made->git_env.begin(), made->git_env.end());
  auto fetched = zazo::spawn_git(into.dir(), {"fetch", "-q", made->client->clone_url("acme/widget"), "main"}, env,
                                 std::nullopt, {"GIT_SSL_CAINFO"});
  ASSERT_TRUE(fetched) << fetched.error().to_string();
  EXPECT_TRUE(fetched->success()) << fetched->err;
  // Equal commit ids show that the objects arrived, not merely that git ended without an error.
  EXPECT_EQ(into.rev("FETCH_HEAD"), origin.rev("main"));

  // A git authority the operator set stands; without SSL_CERT_FILE git is
  // handed nothing.
  {
    ScopedEnv own("GIT_SSL_CAINFO", "/etc/ssl/certs/ca-certificates.crt");
    // The operator's own value is not repeated or overridden: nothing is handed over, and git
    // reads what is already in its environment.
    EXPECT_EQ(git_trust_env(), GitEnv{});
  }
  // The inner scope has ended and GIT_SSL_CAINFO is unset again, so the authority from
  // SSL_CERT_FILE is passed on under git's name for it.
  EXPECT_EQ(git_trust_env(), (GitEnv{{"GIT_SSL_CAINFO", ca.string()}}));
  ScopedEnv no_bundle("SSL_CERT_FILE", std::string());
  EXPECT_EQ(git_trust_env(), GitEnv{});
}

}  // namespace halvorix::forge::client_factory_test
