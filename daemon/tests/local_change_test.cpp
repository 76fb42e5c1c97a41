// `halvorix ci --from`'s judging in the command's own process: the home's
// store under the tenant "self", the change opened and its `ci` status posted.

#include "daemon/service/judging/local_change.hpp"

#include <gtest/gtest.h>

#include "testing/git_repo.hpp"
#include "testing/stub_forge.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

// A forge that opens change #9 and takes every status.
class TakingForge final : public testing::StubForge {
 public:
  // One line of text for each call, in the order the calls came, so a test can check both what was
  // sent and that the change was opened before its status was posted.
  std::vector<std::string> calls;
  Result<forge::ForgeChange> open_change(std::string_view repo, std::string_view head, std::string_view base,
                                         std::string_view title, std::string_view) override {
    calls.push_back(fmt::format("open {} {} -> {}: {}", repo, head, base, title));
    forge::ForgeChange c;
    c.number = 9;
    c.url = "https://forge.example/acme/app/pull/9";
    return c;
  }
  Status set_status(std::string_view repo, std::string_view sha, forge::StatusState state,
                    std::string_view description, const std::optional<std::string>&) override {
    // The state goes in as its enum number, between the sha and the colon.
    calls.push_back(fmt::format("status {} {} {}: {}", repo, sha, static_cast<int>(state), description));
    return ok();
  }
};

// Runs judge_local_change twice on one change, first with a judge that answers green and then with
// one that does not. Forge and judge are both replaced here, so the test sees what is handed to
// each.
TEST(LocalChange, TheBranchIsJudgedUnderSelfAndItsStatusPosted) {
  testing::TempDir dir;
  auto home = open_home_store(dir.path() / "home");
  ASSERT_TRUE(home) << home.error().to_string();
  auto checkout = testing::GitRepo::init();
  checkout.commit_files({{".ci/default.yaml", std::string("to: main\nchecks:\n  lint: {run: make lint}\n")}}, "first");
  checkout.branch("feature", "main");

  TakingForge forge;
  std::vector<std::string> tenants;
  LocalChange change;
  change.dir = checkout.dir();
  change.repo = "acme/app";
  change.from = "feature";
  change.config_branch = "main";
  change.backends["here"] = config::Backend{};
  change.backend = "here";  // `--backend here`
  // A plain pointer to a local: the forge has to outlive both judgings below.
  change.forge = &forge;
  // Runs inside judge_local_change, so the expectations here check the move and resources it built
  // from the change. The tenant is only collected, and compared afterwards, which also shows that
  // the judge ran exactly once.
  change.judge = [&](const JudgedMove& m, const JudgeResources& r, const EarlyRedHook*,
                     const LogSink& sink) -> Result<Judgement> {
    tenants.push_back(m.tenant);
    EXPECT_EQ(m.backend, std::optional<std::string>("here"));
    EXPECT_TRUE(r.backends.contains("here"));
    EXPECT_EQ(m.to, "main");
    sink("✓ lint (1 s)");
    Judgement j;
    j.to = m.to;
    j.head = "abc";
    j.commit = "abc";
    j.green = true;
    return j;
  };
  std::vector<std::string> said;
  auto green = judge_local_change(*home, change, [&](std::string_view l) { said.emplace_back(l); });
  // Two layers: the Result says whether judging worked at all, the bool inside it whether the
  // judgement was green.
  ASSERT_TRUE(green) << green.error().to_string();
  EXPECT_TRUE(*green);
  EXPECT_EQ(tenants, std::vector<std::string>{"self"});
  // An assertion that stops the test, since calls[0] and calls[1] are read next.
  ASSERT_EQ(forge.calls.size(), 2u);
  EXPECT_EQ(forge.calls[0], "open acme/app feature -> main: feature → main");
  // Start and end are matched separately, leaving the state's number between them unchecked.
  EXPECT_TRUE(forge.calls[1].starts_with("status acme/app abc ")) << forge.calls[1];
  EXPECT_TRUE(forge.calls[1].ends_with(": green")) << forge.calls[1];
  // Only the first line is pinned: the change is announced before anything the judge says through
  // its sink.
  EXPECT_EQ(said.front(), "change request #9 https://forge.example/acme/app/pull/9");

  // A red judgement is the command's plain no.
  change.judge = [](const JudgedMove& m, const JudgeResources&, const EarlyRedHook*, const LogSink&) -> Result<Judgement> {
    // green is left at its default, which is what makes this judgement red.
    Judgement j;
    j.to = m.to;
    j.head = "abc";
    j.commit = "abc";
    return j;
  };
  auto red = judge_local_change(*home, change, [](std::string_view) {});
  // Red is still a successful Result; an error here would mean that the judging itself failed.
  ASSERT_TRUE(red) << red.error().to_string();
  EXPECT_FALSE(*red);
}

}  // namespace
}  // namespace halvorix::daemon
