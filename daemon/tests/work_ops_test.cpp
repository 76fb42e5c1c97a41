// Claiming and reporting on work items, `work`, `my_work` and `watch`,
// through the daemon's HTTPS listener on 127.0.0.1 with tokens of scope
// `agent`, the work clock walked by the test.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/live_tenants.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/events/events.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/work/agent_budget.hpp"
#include "daemon/tests/web_fixture.hpp"
#include "daemon/tests/web_site_fixture.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/listener.hpp"
#include "daemon/web/router.hpp"
#include "daemon/web/ui_tls.hpp"
#include "daemon/web/web_routes.hpp"
#include "store/secret_store.hpp"
#include "testing/stub_forge.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::work_ops_test {

using nlohmann::json;
using web_fixture::Answer;
using web_fixture::Client;
namespace fs = std::filesystem;

class WorkOpsTest : public web_fixture::AgentSiteTest {
 protected:
  void SetUp() override {
    open_acme("hx-work-ops");
    events::attach_events(service);
    // The work clock runs `offset` seconds ahead of the system clock, which
    // stamps the agents' calls.
    *service->work_clock.lock() = [this] { return core::now_unix_secs() + offset.load(); };
    const uint64_t now = core::now_unix_secs();
    add_agents_and_app(now);
    MoveView m;
    m.repo = "acme/app";
    m.from = "fix-1";
    m.to = "main";
    m.state = "red";
    m.head = "abcdef0123456789";
    m.author = "robo";
    service->moves.lock()->insert_or_assign("acme/app", std::vector<MoveView>{m});
    Work w;
    w.repo = "acme/app";
    w.from = "fix-1";
    w.to = "main";
    w.head = "abcdef0123456789";
    core::WorkItem item;
    item.check = "test";
    item.repro = "make test";
    w.items = {item};
    w.at = now - 60;
    ASSERT_TRUE(write_open_work(service->tenant_store(), w));

    serve();
  }

  Work stored() { return read_open_work(service->tenant_store(), "acme/app", "fix-1").value().value(); }
};

TEST_F(WorkOpsTest, AnAgentClaimsReportsAndAClaimLapses) {
  // The listing hands the item out to any agent host.
  auto [listed_status, listed] = post_op(reader, "work", json::object());
  ASSERT_EQ(listed_status, 200) << listed;
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["claimable"], true);
  // `claimable` keeps the entries of its value; sent as null it was not
  // given and keeps both.
  EXPECT_EQ(post_op(reader, "work", {{"claimable", true}}).second.size(), 1u);
  EXPECT_EQ(post_op(reader, "work", {{"claimable", false}}).second.size(), 0u);
  EXPECT_EQ(post_op(reader, "work", {{"claimable", nullptr}}).second.size(), 1u);

  auto [status, claimed] = post_op(robo, "claim", json::object());
  ASSERT_EQ(status, 200) << claimed;
  EXPECT_EQ(claimed["work"]["from"], "fix-1");
  EXPECT_EQ(claimed["prompt"], "fix");
  EXPECT_EQ(claimed["rung"], json::parse(R"({"name":"fix","agent":null,"budget":null,"timeout_secs":null,
                                             "text":null,"n":1,"of":3})"));
  EXPECT_EQ(stored().claimed_by, std::string("robo"));
  // The claim is booked in the latency series "claimed".
  const uint64_t claimed_at = *stored().claimed_at;
  auto booked = seam::store_read(service->tenant_store(),
                                 fmt::format("goal/claimed-{}.ndjson", core::format_day(claimed_at)));
  ASSERT_TRUE(booked && *booked);
  EXPECT_EQ(**booked, fmt::format(R"({{"repo":"acme/app","from":"fix-1","raised":{},"at":{},"by":"robo"}})",
                                  stored().at, claimed_at) + "\n");
  // A plain claim gives the holder back the item it holds.
  auto [again_status, again] = post_op(robo, "claim", json::object());
  ASSERT_EQ(again_status, 200) << again;
  EXPECT_EQ(again["work"]["from"], "fix-1");

  // Another agent is refused while the claim lives, and at a stale head.
  auto [held_status, held] = post_op(bot, "claim", {{"repo", "acme/app"}, {"from", "fix-1"}});
  EXPECT_EQ(held_status, 409);
  EXPECT_EQ(held["code"], "claimed");
  EXPECT_TRUE(held["error"].get<std::string>().starts_with("acme/app fix-1 is claimed by robo since ")) << held;
  EXPECT_EQ(held["details"]["holder"], "robo");
  auto [stale_status, stale] = post_op(robo, "claim", {{"repo", "acme/app"}, {"from", "fix-1"}, {"head", "beef"}});
  EXPECT_EQ(stale_status, 409);
  EXPECT_EQ(stale["code"], "stale_claim");
  EXPECT_EQ(stale["hint"], "claim it at its head: `halvorix call claim --repo acme/app --from fix-1 --head "
                           "abcdef0123456789`");
  // Nothing else is claimable for the other agent.
  EXPECT_EQ(post_op(bot, "claim", json::object()).second, json::parse(R"({"work":null})"));

  // Past the claim lease of silence the next claimer takes it over.
  offset = 7300;
  auto [taken_status, taken] = post_op(bot, "claim", {{"repo", "acme/app"}, {"from", "fix-1"}});
  ASSERT_EQ(taken_status, 200) << taken;
  Work w = stored();
  EXPECT_EQ(w.claimed_by, std::string("bot"));
  EXPECT_GE(w.held, 7300u);
  EXPECT_TRUE(w.attempts.empty());
  auto heals = seam::store_read(service->tenant_store(), "heals/log.jsonl");
  ASSERT_TRUE(heals && *heals);
  EXPECT_NE((*heals)->find("robo claimed it"), std::string::npos);
  EXPECT_NE((*heals)->find("taken by bot with no attempt counted"), std::string::npos);

  // The report of a pushed fix counts an attempt and makes the item wait.
  auto [reported_status, reported] =
      post_op(bot, "report", {{"repo", "acme/app"}, {"from", "fix-1"}, {"summary", "fixed the test"},
                           {"pushed", "1234567890abcdef"}, {"dollars", 3.5}});
  ASSERT_EQ(reported_status, 200) << reported;
  EXPECT_EQ(reported, json::parse(R"({"attempts":1})"));
  w = stored();
  EXPECT_TRUE(w.pushed);
  EXPECT_FALSE(w.claimed_by);
  ASSERT_EQ(w.attempts.size(), 1u);
  EXPECT_EQ(w.attempts[0].prompt, "fix");
  EXPECT_EQ(w.attempts[0].host, std::string("bot"));
  auto [waits_status, waits] = post_op(robo, "claim", {{"repo", "acme/app"}, {"from", "fix-1"}});
  EXPECT_EQ(waits_status, 409);
  EXPECT_EQ(waits["code"], "conflict");
  EXPECT_EQ(waits["error"], "a fix to acme/app fix-1 at abcdef0123456789 is reported and waits for its checks");

  // A report needs its summary; a person's token cannot claim.
  auto [no_summary, why] = post_op(bot, "report", {{"repo", "acme/app"}, {"from", "fix-1"}});
  EXPECT_EQ(no_summary, 400);
  EXPECT_TRUE(why["error"].get<std::string>().starts_with("`summary` is required (")) << why["error"];
  EXPECT_EQ(post_op(reader, "claim", json::object()).first, 403);
}

TEST_F(WorkOpsTest, ReportsWithoutAClaimAndWithoutAPush) {
  // A cost past what the ledger's millionths hold is refused: nothing is booked.
  auto [far, refused] =
      post_op(robo, "report", {{"repo", "acme/app"}, {"from", "fix-1"}, {"summary", "s"}, {"dollars", "1e300"}});
  EXPECT_EQ(far, 400);
  EXPECT_EQ(refused["error"], "`dollars` is a number of at most 1000000000000, not 1e+300");
  EXPECT_TRUE(seam::store_list(service->tenant_store(), "usage/").value().empty());

  // An unheld item is claimed by the report; nothing pushed and nothing
  // spent frees it and counts no attempt, but the spend is booked.
  auto [a, freed] = post_op(robo, "report", {{"repo", "acme/app"}, {"from", "fix-1"}, {"summary", "no luck"},
                                             {"tokens", 1500}, {"dollars", "0.25"}});
  ASSERT_EQ(a, 200) << freed;
  EXPECT_EQ(freed["attempts"], 0);
  EXPECT_FALSE(stored().claimed_by);
  auto usage = seam::store_list(service->tenant_store(), "usage/");
  ASSERT_TRUE(usage && usage->size() == 1u);
  auto line = seam::store_read(service->tenant_store(), usage->front());
  EXPECT_NE((*line)->find("\"waste\":\"agent_failed\""), std::string::npos) << **line;
  // Its tokens are a whole number, so today's spend counts them.
  EXPECT_NE((*line)->find("\"tokens\":1500}"), std::string::npos) << **line;
  auto spent = todays_agent_spend(*service);
  ASSERT_TRUE(spent) << spent.error().to_string();
  EXPECT_EQ(spent->tokens, 1500u);
  EXPECT_EQ(spent->dollars, 0.25);

  // A spent attempt counts without a commit; a limited one counts nothing.
  EXPECT_EQ(post_op(robo, "report", {{"repo", "acme/app"}, {"from", "fix-1"}, {"summary", "s"}, {"spent", true}}).second,
            json::parse(R"({"attempts":1})"));
  EXPECT_EQ(post_op(robo, "report", {{"repo", "acme/app"}, {"from", "fix-1"}, {"summary", "s"}, {"limited", true}}).second,
            json::parse(R"({"attempts":1})"));
  // A report of the head itself counts and leaves nothing waiting.
  EXPECT_EQ(post_op(robo, "report", {{"repo", "acme/app"}, {"from", "fix-1"}, {"summary", "s"},
                                  {"pushed", "abcdef0123"}}).second,
            json::parse(R"({"attempts":2})"));
  EXPECT_FALSE(stored().pushed);
  // No work on another branch.
  auto [none, no_work] = post_op(robo, "report", {{"repo", "acme/app"}, {"from", "other"}, {"summary", "s"}});
  EXPECT_EQ(none, 409);
  EXPECT_EQ(no_work["code"], "no_work");
}

// Records the change requests it is asked to open.
class OpeningForge : public testing::StubForge {
 public:
  Result<forge::ForgeChange> open_change(std::string_view repo, std::string_view head, std::string_view base,
                                         std::string_view title, std::string_view body) override {
    opened.push_back(fmt::format("{} {}->{}: {} / {}", repo, head, base, title, body));
    return forge::ForgeChange{};
  }
  std::vector<std::string> opened;
};

TEST_F(WorkOpsTest, AReportedFixOfAFlakyTestOpensItsChangeRequest) {
  auto forge = std::make_shared<OpeningForge>();
  service->forge_factory = [forge](const Repo&, bool, const std::optional<std::string>&) -> Result<ForgeConnection> {
    return ForgeConnection{forge, {}};
  };
  Work w = stored();
  w.whose = core::Whose::grey;
  w.from = "flake/slow-test";
  ASSERT_TRUE(write_open_work(service->tenant_store(), w));
  // Without a push nothing is opened.
  auto [tried, none] = post_op(bot, "report", {{"repo", "acme/app"}, {"from", "flake/slow-test"}, {"summary", "looked"}});
  ASSERT_EQ(tried, 200) << none;
  EXPECT_TRUE(forge->opened.empty());
  auto [status, answer] = post_op(bot, "report", {{"repo", "acme/app"}, {"from", "flake/slow-test"},
                                                  {"summary", "steadied the test"}, {"pushed", "1234567890abcdef"}});
  ASSERT_EQ(status, 200) << answer;
  EXPECT_EQ(forge->opened, std::vector<std::string>{"acme/app flake/slow-test->main: flake/slow-test → main / "
                                                    "Opened by Halvorix: a flaky test's fix."});
}

TEST_F(WorkOpsTest, AClaimCarriesTheRulingsOfItsBranchAndALadderResetChecksItsArguments) {
  auto question = [](std::string id, std::string from, std::optional<uint64_t> issue) {
    Question q;
    q.id = id;
    q.repo = "acme/app";
    q.from = std::move(from);
    q.question = "may I skip " + id + "?";
    q.ruling = "no";
    q.issue = issue;
    return q;
  };
  for (const Question& q : {question("mine", "fix-1", std::nullopt), question("repo-wide", "", std::nullopt),
                            question("other", "fix-2", std::nullopt), question("issue", "", 7)})
    ASSERT_TRUE(write_question(service->tenant_store(), q));
  auto [status, claimed] = post_op(robo, "claim", json::object());
  ASSERT_EQ(status, 200) << claimed;
  std::set<std::string> asked;
  for (const auto& r : claimed["rulings"]) asked.insert(r["question"].get<std::string>());
  EXPECT_EQ(asked, (std::set<std::string>{"may I skip mine?", "may I skip repo-wide?"}));

  const std::string owner =
      mint_at_shell(TokenPlace::of(service->tenant_store()), "ann", {TokenScope::operate}, 0, core::now_unix_secs())
          ->token;
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {{{"steps", 0}}, "acme/app fix-1 has spent no step of its ladder of 3: nothing to hand back"},
      {{{"steps", 1.5}}, "`steps` is an integer"},
      {{{"steps", -2}}, "`steps` is a whole number of at least 0, not -2"},
      {{{"from", "bad..name"}}, "`bad..name` is not a branch name"},
      {{{"steps", 1}}, "acme/app fix-1 has spent no step of its ladder of 3: nothing to hand back"},
  };
  for (const Case& c : cases) {
    json args{{"repo", "acme/app"}, {"from", "fix-1"}, {"reason", "another try"}};
    args.update(c.args);
    auto [code, answer] = post_op(owner, "ladder_reset", args);
    EXPECT_EQ(code, 400) << args;
    EXPECT_EQ(answer["error"], c.error) << args;
  }
}

TEST_F(WorkOpsTest, WatchWaitsForNewsAndMyWorkGivesTheCursor) {
  auto [s, first] = post_op(robo, "watch", json::object());
  ASSERT_EQ(s, 200) << first;
  EXPECT_EQ(first["events"], json::array());
  const uint64_t next = first["next"];

  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    events::publish_event(*service, "red", "acme/app", "fix-1", "red", "test", std::nullopt, json::object());
  });
  const auto started = std::chrono::steady_clock::now();
  auto [w, news] = post_op(robo, "watch", {{"since", next}, {"wait", 100}});
  later.join();
  ASSERT_EQ(w, 200) << news;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_EQ(news["events"].size(), 1u);
  EXPECT_EQ(news["events"][0]["kind"], "red");
  EXPECT_EQ(news["next"], next + 1);

  // `my_work`: the author's red, with the feed's cursor.
  auto [m, mine] = post_op(robo, "my_work", json::object());
  ASSERT_EQ(m, 200) << mine;
  EXPECT_EQ(mine["who"], "robo");
  EXPECT_EQ(mine["next"], next + 1);
  ASSERT_EQ(mine["items"].size(), 1u);
  EXPECT_EQ(mine["items"][0]["line"], "acme/app fix-1: red on test: escalation step 1 of 3 (`fix`), back to its author");
  EXPECT_EQ(post_op(bot, "my_work", json::object()).second["items"], json::array());

  // The type filter's refusals.
  auto [t, bad] = post_op(reader, "work", {{"type", "issue"}, {"kind", "fix"}});
  EXPECT_EQ(t, 400);
  EXPECT_EQ(bad["error"], "`type` and `kind` name no kind of item in common");
  EXPECT_EQ(post_op(reader, "work", {{"type", "[pr,bug]"}}).second["error"],
            "`type` is `pr` or `issue` (or a list of them), not `bug`");
  // A JSON list given as one text: its words in either kind of quote.
  EXPECT_EQ(post_op(reader, "work", {{"type", R"(["pr", 'issue'])"}}).first, 200);
  EXPECT_EQ(post_op(reader, "work", {{"type", R"(["pr", "bug"])"}}).second["error"],
            "`type` is `pr` or `issue` (or a list of them), not `bug`");
  // An array item that is not text is refused as such, not dumped and named.
  EXPECT_EQ(post_op(reader, "work", {{"type", json::array({"pr", 1})}}).second["error"],
            "`type` is `pr`, `issue` or a list of them");
  EXPECT_EQ(post_op(reader, "work", {{"type", json::array({"issue"})}}).first, 200);
  // Every bracket around the list goes, on either side alone too.
  EXPECT_EQ(post_op(reader, "work", {{"type", "[[pr,,pr]]"}}).first, 200);
  EXPECT_EQ(post_op(reader, "work", {{"type", "issue]"}}).first, 200);
  // An empty `kind` narrows nothing; an unknown one is named.
  EXPECT_EQ(post_op(reader, "work", {{"type", "issue"}, {"kind", ""}}).first, 200);
  EXPECT_EQ(post_op(reader, "work", {{"kind", "bug"}}).second["error"], "`kind` is fix, rebase or issue, not `bug`");
  auto [d, denied] = post_op(robo, "my_work", {{"author", "ann"}});
  EXPECT_EQ(d, 403);
  EXPECT_EQ(denied["error"], "`author` needs the read scope");
}

}  // namespace halvorix::daemon::work_ops_test
