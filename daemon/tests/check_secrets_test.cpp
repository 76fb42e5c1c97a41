// The secrets a check's run receives: its scope must name it, and a secret
// that is never handed to checks stays out whatever the scope match says.

#include "daemon/service/judging/check_secrets.hpp"

#include <gtest/gtest.h>

#include "testing/forwarding_secrets.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

class CheckSecrets : public ::testing::Test {
 protected:
  // Runs before each test, so no secret put by one test is seen by another.
  void SetUp() override {
    store::SecretKey key{};
    key.fill(7);
    secrets = std::make_shared<store::FileSecretStore>(dir.path() / "secrets", key);
  }
  // The value is derived from the name, so a value handed out under the wrong name would show. A
  // failed ASSERT here ends only this helper, not the test that called it.
  void put(std::string name, store::Scope scope) {
    ASSERT_TRUE(secrets->put_secret(tenant, name, "value-of-" + name, scope));
  }
  // Declared before the store, so the directory is destroyed after the fixture's hold on the store
  // is given up.
  testing::TempDir dir;
  std::shared_ptr<store::FileSecretStore> secrets;
  seam::TenantId tenant = *seam::parse_tenant_id("acme");
};

TEST_F(CheckSecrets, OnlyWhatTheScopeNamesReachesACheck) {
  // The braces of a scope read: repo globs, branch globs, checks, whether untrusted runs get it,
  // and whether it is given as a file.
  put("EMPTY", {});                                          // an empty scope: no check
  put("LINT_ONLY", {{}, {}, {"lint"}, false, false});        // one named check
  put("HALVORIX_TOKEN", {{}, {}, {"lint"}, false, false});   // the system's own name
  put("REPO_WIDE", {{"o/*"}, {}, {}, false, false});         // a repo glob
  put("OTHER_REPO", {{"x/*"}, {}, {}, false, false});
  put("AS_FILE", {{"o/*"}, {}, {}, false, true});            // given as a file, not a value
  put("LANDED_ONLY", {{}, {}, {"on_landed"}, false, false});
  put("UNTRUSTED_OK", {{"o/r"}, {}, {}, true, false});

  // The fourth value says whether the ask is trusted; `untrusted` below differs from this one in
  // nothing else.
  SecretAsk lint{"o/r", "feature", "lint", true, false};
  auto got = resolve_check_secrets(*secrets, tenant, lint);
  ASSERT_TRUE(got) << got.error().to_string();
  std::vector<std::string> names;
  for (const auto& [name, value] : *got) names.push_back(name);
  // The names are compared as an ordered list, so the result must come out sorted by name as well
  // as complete.
  EXPECT_EQ(names, (std::vector<std::string>{"LINT_ONLY", "REPO_WIDE", "UNTRUSTED_OK"}));
  EXPECT_EQ(got->at("LINT_ONLY"), "value-of-LINT_ONLY");

  SecretAsk test{"o/r", "feature", "test", true, false};
  got = resolve_check_secrets(*secrets, tenant, test);
  ASSERT_TRUE(got);
  // LINT_ONLY drops out because its scope names another check; the two left name no check and
  // match by repo.
  EXPECT_EQ(got->size(), 2u);  // REPO_WIDE, UNTRUSTED_OK

  SecretAsk untrusted{"o/r", "feature", "lint", false, false};
  got = resolve_check_secrets(*secrets, tenant, untrusted);
  ASSERT_TRUE(got);
  // REPO_WIDE and LINT_ONLY still match repo or check, but lack the mark that lets an untrusted
  // run have them.
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE(got->contains("UNTRUSTED_OK"));

  SecretAsk withheld = lint;
  // Withholding outranks every scope: even UNTRUSTED_OK, which the untrusted ask still got, stays
  // out.
  withheld.withheld = true;
  got = resolve_check_secrets(*secrets, tenant, withheld);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());

  // The plain scope match alone would have let these two through.
  EXPECT_TRUE(store::scope_allows(store::Scope{}, "o/r", "feature", "lint", true));
  EXPECT_FALSE(secret_reaches_check("EMPTY", store::Scope{}, lint));
  EXPECT_FALSE(secret_reaches_check("HALVORIX_TOKEN", store::Scope{{}, {}, {"lint"}, false, false}, lint));
}

// The file store, failing to list, or to read one name.
struct ReadsFail final : testing::ForwardingSecrets {
  bool list_fails = false;
  std::string read_fails;
  std::string gone;  // read as removed meanwhile
  Result<std::vector<store::SecretInfo>> list_secrets(const seam::TenantId& t) override {
    if (list_fails) return fail("the secrets file is unreadable");
    return inner->list_secrets(t);
  }
  Result<std::optional<std::pair<std::string, store::Scope>>> get_secret(const seam::TenantId& t,
                                                                         std::string_view n) override {
    if (n == read_fails) return fail("bad seal");
    // A success holding nothing, not an error: this is how a secret listed a moment ago and
    // removed since is told from one that cannot be read.
    if (n == gone) return std::optional<std::pair<std::string, store::Scope>>{};
    return inner->get_secret(t, n);
  }
};

TEST_F(CheckSecrets, SecretsForACheckAskedAsTrusted) {
  put("REPO_WIDE", {{"o/*"}, {}, {}, false, false});
  put("OTHER_REPO", {{"x/*"}, {}, {}, false, false});
  put("MAIN_ONLY", {{"o/r"}, {"main"}, {}, false, false});
  put("RELEASE_BRANCHES", {{"o/r"}, {"release/*"}, {}, false, false});
  // The repo matches and the untrusted mark is set, so its name alone keeps this one out.
  put("HALVORIX_KEY", {{"o/r"}, {}, {}, true, false});
  put("LANDED_ONLY", {{}, {}, {"on_landed"}, false, false});
  // The byte \xff is not valid UTF-8, hence the direct call with a value of its own. The literal
  // is split because a hex escape would otherwise take the following b as another digit.
  ASSERT_TRUE(secrets->put_secret(tenant, "BYTES", std::string("a\xff" "b"), {{"o/r"}, {}, {}, false, false}));
  const CheckScope scope{"o/r", "release/2.0", "lint"};
  auto got = secrets_for_check(*secrets, tenant, scope);
  ASSERT_TRUE(got) << got.error().to_string();
  std::vector<std::string> names;
  for (const auto& [name, value] : *got) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"BYTES", "RELEASE_BRANCHES", "REPO_WIDE"}))
      << "the untrusted mark does not matter; other repos and branches, HALVORIX_ names and on_landed stay out";
  // The invalid byte alone is replaced, by U+FFFD; the letters around it are kept.
  EXPECT_EQ(got->at("BYTES"), "a\uFFFDb");

  // No store at all gives an empty result, not an error.
  auto none = secrets_for_check_if_any(nullptr, false, tenant, scope);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The flag alone empties the result: the same store and scope give three secrets when it is
  // false.
  auto skipped = secrets_for_check_if_any(secrets.get(), true, tenant, scope);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->empty());
  auto some = secrets_for_check_if_any(secrets.get(), false, tenant, scope);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 3u);

  ReadsFail failing;
  failing.inner = secrets;
  failing.gone = "BYTES";
  got = secrets_for_check(failing, tenant, scope);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->contains("BYTES")) << "a secret gone by now is skipped";
  // An unreadable secret fails the whole call, naming the secret, so no partial set reaches the
  // check.
  failing.read_fails = "REPO_WIDE";
  got = secrets_for_check(failing, tenant, scope);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "reading secret REPO_WIDE: bad seal");
  // The read failure is still set, but listing comes first and its error is the one reported.
  failing.list_fails = true;
  got = secrets_for_check(failing, tenant, scope);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "listing the tenant's secrets: the secrets file is unreadable");
}

// The file store, failing to note uses of one name.
struct NotesFailFor final : testing::ForwardingSecrets {
  std::string failing;
  Status note_secret_use(const seam::TenantId& t, std::string_view n, const store::Use& u) override {
    if (n == failing) return fail("the secrets file is read-only");
    return inner->note_secret_use(t, n, u);
  }
};

TEST_F(CheckSecrets, UsesAreNoted) {
  put("LINT_ONLY", {{}, {}, {"lint"}, false, false});
  auto got = resolve_check_secrets(*secrets, tenant, SecretAsk{"o/r", "feature", "lint", true, false});
  ASSERT_TRUE(got);
  store::Use use;
  use.at = 1700000000;
  use.check = "lint";
  use.repo = "o/r";
  use.branch = "feature";
  use.move = "feature";
  use.run = "r1";
  // Put after the resolve above, so `got` does not hold it and it is added to `given` by hand.
  put("OTHER", {{}, {}, {"lint"}, false, false});
  NotesFailFor failing;
  failing.inner = secrets;
  failing.failing = "OTHER";
  std::map<std::string, std::string> given = *got;
  given["OTHER"] = "x";
  const auto failed = note_check_secret_uses(failing, tenant, given, use);
  // A use that could not be noted comes back as a pair of name and reason, for the caller to
  // report.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], (std::pair<std::string, std::string>{"OTHER", "the secrets file is read-only"}));
  auto listed = secrets->list_secrets(tenant);
  ASSERT_TRUE(listed);
  // The front entry is LINT_ONLY. Its use was noted through `failing`, which passes it on to the
  // same store that is listed here.
  EXPECT_EQ(listed->front().use_count, 1u);
}

}  // namespace
}  // namespace halvorix::daemon
