// The issues thread's sync of a repo's issue items with the forge's open
// issues, and the agent budget that makes agents wait.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/work/agent_budget.hpp"
#include "daemon/service/work/issue_store.hpp"
#include "daemon/service/work/issues_thread.hpp"
#include "store/disk_store.hpp"
#include "testing/stub_forge.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::issues_thread_test {

// A forge whose open issues and pace the test sets.
class IssuesForge final : public testing::StubForge {
 public:
  std::mutex mu;
  std::vector<forge::OpenIssue> issues;
  // Gains one entry per `open_issues` call, so its size tells whether a sync asked the forge at
  // all and its last entry which label was asked for.
  std::vector<std::optional<std::string>> asked_labels;
  // Scales the wait between syncs: `issues_interval` answers 60 seconds at 1 and 600 at 10.
  double pace = 1.0;

  // The repo name is ignored and the label only recorded, not used as a filter: a test must set
  // `issues` to what the forge would answer for that label.
  Result<std::vector<forge::OpenIssue>> open_issues(std::string_view,
                                                    const std::optional<std::string>& label) override {
    std::lock_guard lock(mu);
    asked_labels.push_back(label);
    return issues;
  }
  double pace_factor() override { return pace; }
};

forge::OpenIssue issue(uint64_t n, std::string title = "t") {
  forge::OpenIssue i;
  i.number = n;
  i.title = std::move(title);
  i.url = fmt::format("https://forge/acme/app/issues/{}", n);
  i.created_at = 1000;
  return i;
}

// Runs a real tenant service over a disk store in a temporary home. Only the forge and the work
// clock are replaced, so tests check results through the stored items, the feed and the heal log.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testing::make_temp_dir("hx-issues");
    ASSERT_FALSE(home.empty());
    disk = std::make_shared<store::DiskStore>(home / "data");
    // The connection factory captures its own shared pointer, so the stub it hands out for any
    // repo is the one the test edits through `forge`.
    auto f = forge;
    service = std::make_shared<TenantService>(
        *seam::parse_tenant_id("acme"), home, disk,
        [f](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
          return ForgeConnection{f, {}};
        });
    events::attach_events(service);
    *service->work_clock.lock() = [this] { return now; };
  }
  void TearDown() override {
    // The service goes before its home is deleted; its work clock also reads `now` through this
    // fixture.
    service.reset();
    std::filesystem::remove_all(home);
  }
  seam::TenantStore ts() const { return service->tenant_store(); }
  // Saves the repo and returns it as read back from the store. A second call under the same name
  // saves new settings over the first, which is how a test switches a repo off after its items
  // exist.
  Repo add_repo(const std::function<void(Repo&)>& edit = {}) {
    auto r = new_repo("acme/app");
    EXPECT_TRUE(r.has_value());
    r->targets = {"main"};
    r->issues = Issues::labelled("agents");
    // Runs after the defaults and before the save, so an edit can override any of them.
    if (edit) edit(*r);
    EXPECT_TRUE(save_repo(ts(), *r, std::nullopt).has_value());
    return find_repo(ts(), "acme/app").value().value();
  }
  // Keeps the order of `list_issue_work`; the tests compare whole vectors, so that order is
  // checked too.
  std::vector<uint64_t> numbers() {
    std::vector<uint64_t> out;
    for (const auto& w : list_issue_work(ts()).value()) out.push_back(w.number);
    return out;
  }
  // A failed read and a missing log both give an empty text, so a search for a heal line then
  // simply finds nothing.
  std::string heals() {
    auto h = seam::store_read(ts(), "heals/log.jsonl");
    return h && *h ? **h : std::string();
  }

  std::filesystem::path home;
  std::shared_ptr<store::DiskStore> disk;
  std::shared_ptr<IssuesForge> forge = std::make_shared<IssuesForge>();
  ServiceHandle service;
  // Moving this moves the service's time, as the work clock reads it on each call. It also picks
  // the day whose usage file `spend` writes.
  uint64_t now = 1'800'000'000;
};

using IssuesSyncTest = ServiceTest;

// Reads from the start each time, so the event counts in a test are totals and not what came since
// the last read.
events::FeedRead feed_from_start() {
  events::FeedRead read;
  read.since = 0;
  read.wait = 0;
  return read;
}

TEST_F(IssuesSyncTest, RaisesRefreshesAndRetiresItems) {
  Repo repo = add_repo();
  forge->issues = {issue(1), issue(2)};
  ASSERT_TRUE(sync_issue_work(*service, repo));
  EXPECT_EQ(forge->asked_labels.back(), std::optional<std::string>("agents"));
  EXPECT_EQ(numbers(), (std::vector<uint64_t>{1, 2}));
  auto feed = events::read_feed_since(*service, feed_from_start());
  ASSERT_EQ(feed.events.size(), 1u);
  // The id is built from the raised numbers, so raising the same set again gives the same id; the
  // repeat below relies on that.
  EXPECT_EQ(feed.events[0].id, "issue_items acme/app raised #1,#2");
  EXPECT_EQ(feed.events[0].detail, "2 open issue(s) are work: #1, #2");

  // A claim and a change on the items; a new title keeps them and `at`.
  core::IssueWork one = read_issue_work(ts(), "acme/app", 1).value().value();
  one.claimed_by = "robo";
  one.claimed_at = now;
  one.attempts = {core::Attempt{1, "issue", std::nullopt, "s", std::nullopt}};
  ASSERT_TRUE(write_issue_work(ts(), one));
  core::IssueWork two = read_issue_work(ts(), "acme/app", 2).value().value();
  two.change = 40;
  ASSERT_TRUE(write_issue_work(ts(), two));
  now += 100;
  forge->issues = {issue(1, "renamed")};
  ASSERT_TRUE(sync_issue_work(*service, repo));
  core::IssueWork renamed = read_issue_work(ts(), "acme/app", 1).value().value();
  EXPECT_EQ(renamed.title, "renamed");
  EXPECT_EQ(renamed.claimed_by, std::string("robo"));
  EXPECT_EQ(renamed.attempts.size(), 1u);
  // `at` is still the time of the first sync, although the clock has moved on 100 seconds and the
  // title was rewritten.
  EXPECT_EQ(renamed.at, now - 100);
  // Issue 2 is gone from the forge but its change holds it.
  EXPECT_EQ(numbers(), (std::vector<uint64_t>{1, 2}));
  // The same raise again is not announced twice.
  events::publish_event(*service, "issue_items", "acme/app", "", "raised", "x", std::nullopt,
                        nlohmann::json{{"id", "issue_items acme/app raised #1,#2"}});
  // Still one event in total: the repeated id was dropped, and the sync that renamed issue 1
  // announced nothing.
  EXPECT_EQ(events::read_feed_since(*service, feed_from_start()).events.size(), 1u);

  // Closed while robo's claim is alive: kept, then retired once it lapses.
  forge->issues = {};
  ASSERT_TRUE(sync_issue_work(*service, repo));
  EXPECT_EQ(numbers(), (std::vector<uint64_t>{1, 2}));
  // The claim was 100 seconds old at the sync before and is 7,300 old at the next, past its life.
  // Item 2 has no claim, but its change 40 still holds it.
  now += 7200;
  ASSERT_TRUE(sync_issue_work(*service, repo));
  EXPECT_EQ(numbers(), (std::vector<uint64_t>{2}));
  EXPECT_NE(heals().find("it is no longer an open issue agents take (closed, or no longer labelled)"),
            std::string::npos);
}

TEST_F(IssuesSyncTest, AgentsOffOrShadowListsNothingAndRetires) {
  for (auto edit : std::vector<std::function<void(Repo&)>>{[](Repo& r) { r.agents = false; },
                                                           [](Repo& r) { r.shadow = true; },
                                                           [](Repo& r) { r.issues = Issues::off(); }}) {
    forge->issues = {issue(3)};
    ASSERT_TRUE(sync_issue_work(*service, add_repo()));
    ASSERT_EQ(numbers(), std::vector<uint64_t>{3});
    // Taken after the first sync, which must ask the forge, so the comparison covers only the sync
    // with the edited repo.
    const size_t asked = forge->asked_labels.size();
    ASSERT_TRUE(sync_issue_work(*service, add_repo(edit)));
    EXPECT_EQ(forge->asked_labels.size(), asked);  // the forge is not asked
    EXPECT_TRUE(numbers().empty());
  }
}

TEST_F(IssuesSyncTest, IntervalFollowsTheForgePace) {
  Repo repo = add_repo();
  EXPECT_EQ(issues_interval(*service, repo), std::chrono::seconds(60));
  forge->pace = 10;
  EXPECT_EQ(issues_interval(*service, repo), std::chrono::seconds(600));
  // The pace is still 10 here, so 60 seconds shows that a repo with issues off does not stretch
  // its interval.
  repo.issues = Issues::off();
  EXPECT_EQ(issues_interval(*service, repo), std::chrono::seconds(60));
}

class AgentBudgetTest : public ServiceTest {
 protected:
  void agents_file(std::string_view text) { ASSERT_TRUE(seam::store_write(ts(), kAgentsKey, text)); }
  // Replaces the whole day's file, so a test passes all its lines in one call and an empty text
  // wipes the day's spend.
  void spend(std::string_view lines) {
    ASSERT_TRUE(seam::store_write(ts(), fmt::format("usage/{}.ndjson", core::format_day(now)), lines));
  }
  static std::string agent_line(uint64_t micro, uint64_t tokens) { return agent_line(micro, std::to_string(tokens)); }
  // `tokens` goes in unquoted, so a test can store number forms such as 1500.0. `micro` is both
  // the cost in millionths of a dollar and the id's suffix, so lines of equal cost share an id and
  // are still counted one by one.
  static std::string agent_line(uint64_t micro, std::string_view tokens) {
    return fmt::format(
        R"({{"id":"u{0}","tenant":"acme","repo":"acme/app","move":"issue #1","check":"","kind":"agent","backend":"robo",)"
        R"("backend_owner":"tenant","size":"small","started":1,"ended":2,"minutes":1,"saved_minutes":0,)"
        R"("cost_actual":{0},"outcome":"green","agent":{{"tokens":{1}}},"engine":"e","config":""}})",
        micro, tokens);
  }
};

TEST_F(AgentBudgetTest, NoLimitNoGateEvenWithSpend) {
  spend(agent_line(5'000'000, 10) + "\n");
  EXPECT_FALSE(agent_budget_gate(*service));
  auto view = agent_budget_view(*service);
  EXPECT_TRUE(view["dollars"].is_null());
  EXPECT_EQ(view["spent"]["attempts"], 1);
  EXPECT_EQ(view["reached"], false);
}

TEST_F(AgentBudgetTest, TokensStoredAsWholeFloatsCount) {
  // Reports of older builds stored "1500.0"; a fraction or a negative is no count.
  spend(agent_line(0, "1500.0") + "\n" + agent_line(0, "7") + "\n" + agent_line(0, "2.5") + "\n" +
        agent_line(0, "-3.0") + "\n" + agent_line(0, "1e300") + "\n");
  auto spent = todays_agent_spend(*service);
  ASSERT_TRUE(spent) << spent.error().to_string();
  // 1500 + 7 = 1507; the fraction, the negative and 1e300 add no tokens, yet all five lines count
  // as attempts.
  EXPECT_EQ(spent->tokens, 1507u);
  EXPECT_EQ(spent->attempts, 5u);
  // The limit equals the spend exactly: reaching it closes the gate, without going over.
  agents_file(R"({"budget":{"tokens":1507}})");
  EXPECT_TRUE(agent_budget_gate(*service));
}

TEST_F(AgentBudgetTest, LimitsReachedAndTheirTexts) {
  // Dollars 0 falls back to the repos' budgets.
  add_repo([](Repo& r) { r.budget.dollars = 2.5; });
  agents_file(R"({"budget":{"dollars":0,"tokens":300}})");
  // 2,500,000 millionths are $2.50 and 200 + 100 tokens are 300, so both limits are just met. The
  // line that is not JSON is skipped, and the one ending in a carriage return still counts.
  spend(agent_line(2'500'000, 200) + "\nnot json\n" + agent_line(0, 100) + "\r\n");
  auto gate = agent_budget_gate(*service);
  ASSERT_TRUE(gate);
  EXPECT_EQ(*gate, "agent budget for today is spent; raise it with the set_agent_budget op (dollars=, tokens=) "
                   "($2.50 of $2.50, 300 of 300 tokens); resets 00:00 UTC");
  auto view = agent_budget_view(*service);
  EXPECT_EQ(view["dollars"], 2.5);
  EXPECT_EQ(view["tokens"], 300);
  EXPECT_EQ(view["spent"]["attempts"], 2);
  EXPECT_EQ(view["waiting"], *gate);

  // A ceiling of 0 attempts closes at once.
  agents_file(R"({"attempts_per_day":0})");
  // With no attempts made, 0 of 0 is already reached. The text names only that ceiling, though the
  // repo saved above still has its 2.5 dollars.
  spend("");
  EXPECT_EQ(agent_budget_gate(*service).value_or(""),
            "agent budget for today is spent; raise it with the set_agent_budget op (dollars=, tokens=) (0 of the 0 "
            "attempts the config's ceiling allows); resets 00:00 UTC");

  // set_agent_budget keeps the rest of the file; 0 clears.
  ASSERT_TRUE(set_agent_budget(*service, 4.0, 0));
  // The 4.0 dollars now win over the repo's 2.5, tokens 0 leaves no token limit, and the attempts
  // ceiling of 0 written before is kept.
  auto limits = agent_budget_limits(*service);
  EXPECT_EQ(limits.dollars, 4.0);
  EXPECT_FALSE(limits.tokens);
  EXPECT_EQ(limits.attempts, 0u);
}

}  // namespace halvorix::daemon::issues_thread_test
