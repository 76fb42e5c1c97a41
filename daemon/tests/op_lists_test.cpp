// Lists the tenant operations make of the service's records, through the
// call path: what each keeps, in what order, and what each kept record
// carries (the repos with their config drift, the questions with and without
// `all`, the checklist's given-up notices, the projects, accounts and tokens).

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "core/clock.hpp"
#include "daemon/accounts.hpp"
#include "daemon/hooks/outbox.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/tests/op_call_fixture.hpp"

namespace halvorix::daemon::op_lists_test {

using nlohmann::json;
using op_fixture::holder;

class OpLists : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override { open_acme("hx-op-lists"); }
  json ok(TokenScopes scopes, std::string_view op, const json& args = json::object()) {
    auto called = call_as(holder(scopes), op, args);
    EXPECT_EQ(called.status, 200) << op << ": " << called.body.dump();
    return called.body;
  }
  void add_repo(std::string_view name) {
    auto r = new_repo(name);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_TRUE(save_repo(ts(), *r, std::nullopt));
  }
};

// A repo the drift map holds shows its drift, one object a target; a repo
// it does not hold has no such member; the registry's order stands.
TEST_F(OpLists, ReposCarryTheConfigDriftOfTheirEntry) {
  for (const char* name : {"acme/zeta", "acme/alpha", "acme/mid"}) add_repo(name);
  (*repo_tables(*service).config_drift_items.lock())["acme/alpha"] = {
      DriftEntry{"ci-config", "main", {".ci/default.yaml", ".ci/repo.yaml"}},
      DriftEntry{"ci-config", "release", {".ci/default.yaml"}}};
  (*repo_tables(*service).config_drift_items.lock())["acme/gone"] = {DriftEntry{"ci-config", "main", {".ci/x.yaml"}}};

  const json listed = ok({TokenScope::read}, "repos");
  ASSERT_EQ(listed.size(), 3u) << listed.dump();
  std::vector<std::string> names;
  for (const json& r : listed) names.push_back(r["repo"]);
  auto registered = load_repos(ts());
  ASSERT_TRUE(registered);
  std::vector<std::string> order;
  for (const Repo& r : *registered) order.push_back(r.repo);
  EXPECT_EQ(names, order);
  for (const json& r : listed) {
    if (r["repo"] != "acme/alpha") {
      EXPECT_FALSE(r.contains("config_drift")) << r.dump();
      continue;
    }
    EXPECT_EQ(r["config_drift"],
              json::parse(R"([{"config_branch":"ci-config","target":"main","files":[".ci/default.yaml",".ci/repo.yaml"]},
                              {"config_branch":"ci-config","target":"release","files":[".ci/default.yaml"]}])"));
  }
}

// Without `all` every closed question is left out, ruled or not; with `all`
// every one is listed, oldest first.
TEST_F(OpLists, QuestionsLeaveTheClosedOnesOutUnlessAllIsGiven) {
  struct Case {
    const char* id;
    bool ruled;
    bool closed;
  };
  const Case cases[] = {
      {"q-open", false, false},
      {"q-ruled", true, false},
      {"q-closed", false, true},
      {"q-ruled-closed", true, true},
  };
  uint64_t at = 100;
  for (const Case& c : cases) {
    Question q;
    q.id = c.id;
    q.repo = "acme/app";
    q.from = "feature";
    q.asked_by = "agent-1";
    q.question = "which way?";
    q.at = at++;
    if (c.ruled) {
      q.ruling = "the left";
      q.ruled_by = "ann";
    }
    if (c.closed) {
      q.closed = 500;
      q.closed_why = "its change landed";
    }
    ASSERT_TRUE(write_question(ts(), q));
  }
  const auto ids = [&](const json& args) {
    std::vector<std::string> out;
    for (const json& q : ok({TokenScope::read}, "questions", args)) out.push_back(q["id"]);
    return out;
  };
  EXPECT_EQ(ids(json::object()), (std::vector<std::string>{"q-open", "q-ruled"}));
  EXPECT_EQ(ids(json{{"all", "true"}}), (std::vector<std::string>{"q-open", "q-ruled", "q-closed", "q-ruled-closed"}));
}

// The notifications row counts the deliveries given up less than a day ago;
// one given up a day ago or more, and one that carries no time of giving up,
// are not counted.
TEST_F(OpLists, TheChecklistCountsTheNoticesGivenUpInTheLastDay) {
  ASSERT_TRUE(seam::store_write(ts(), "config/hooks.yaml",
                                "hooks:\n  pager:\n    events: [move.red]\n    webhook: {url: 'https://example.com/p'}\n"));
  const uint64_t now = core::now_unix_secs();
  struct Case {
    const char* error;
    std::optional<uint64_t> dead_at;
    uint64_t at;
  };
  // In the order they were given up; the clock only moves on before the
  // checklist reads them, so what is a day old now stays so.
  const Case cases[] = {
      {"a day old", now - 86400, now - 90000},
      {"just now", now - 60, now - 600},
      {"no time of giving up", std::nullopt, now},
  };
  for (const Case& c : cases) {
    hooks::Delivery d;
    d.id = fmt::format("{}-pager", c.at);
    d.hook = "pager";
    d.notice.event = "move.red";
    d.notice.tenant = "acme";
    d.attempts = 6;
    d.next_at = c.at;
    d.error = c.error;
    d.at = c.at;
    d.dead_at = c.dead_at;
    ASSERT_TRUE(seam::store_append(ts(), hooks::kDeadKey, base::to_json(d)));
  }
  const json list = ok({TokenScope::read}, "setup_checklist");
  const json* row = nullptr;
  for (const json& r : list["rows"])
    if (r["id"] == "notifications") row = &r;
  ASSERT_NE(row, nullptr) << list.dump();
  EXPECT_EQ((*row)["state"], "broken");
  EXPECT_EQ((*row)["why"], "1 notice given up in the last day; the last, to https://example.com/…: just now")
      << row->dump();
}

// A project without repos lists none; an unsplit account holding operate is
// listed with manage too, a split one as stored, neither with its hash or
// address; a token whose expiry has come is not listed, and an unsplit one
// holding operate is listed with manage.
TEST_F(OpLists, ProjectsAccountsAndTokensAsListed) {
  add_repo("acme/app");
  // A project left without repos once its last one moved on.
  ASSERT_TRUE(seam::store_write(
      ts(), kProjectsKey,
      R"([{"id":"pr_00000000e111","name":"empty","title":"Nothing yet","budget":{"dollars":2.5,"minutes":0},"auto":false}])"));
  bool empty_seen = false;
  for (const json& p : ok({TokenScope::read}, "projects"))
    if (p["name"] == "empty") {
      empty_seen = true;
      EXPECT_EQ(p["repos"], json::array());
      EXPECT_EQ(p["budget"], json::parse(R"({"dollars":2.5,"minutes":0})"));
      EXPECT_FALSE(p.contains("made_for")) << p.dump();
    }
  EXPECT_TRUE(empty_seen);

  Account unsplit{"ops", "$argon2id$stored", TokenScopes{TokenScope::read, TokenScope::operate}, 10,
                  std::string("ops@example.com"), true, false};
  Account split = unsplit;
  split.name = "lead";
  split.split = true;
  ASSERT_TRUE(save_accounts(ts(), {unsplit, split}));
  EXPECT_EQ(ok({TokenScope::manage}, "accounts"),
            json::parse(R"([{"name":"ops","scopes":["read","operate","manage"],"created":10},
                            {"name":"lead","scopes":["read","operate"],"created":10}])"));

  const uint64_t now = core::now_unix_secs();
  ASSERT_TRUE(seam::store_write(
      ts(), "auth/tokens.json",
      fmt::format(R"([{{"id":"000000000001","hash":"a","who":"old","scopes":["operate"],"expires":0}},
                     {{"id":"000000000002","hash":"b","who":"gone","scopes":["read"],"expires":{}}},
                     {{"id":"000000000003","hash":"c","who":"new","scopes":["operate"],"expires":{},"split":true}}])",
                  now, now + 3600)));
  std::vector<std::pair<std::string, json>> tokens;
  for (const json& t : ok({TokenScope::manage}, "tenant_tokens")) {
    EXPECT_FALSE(t.contains("hash")) << t.dump();
    tokens.emplace_back(t["who"], t["scopes"]);
  }
  EXPECT_EQ(tokens, (std::vector<std::pair<std::string, json>>{{"old", json{"operate", "manage"}},
                                                                {"new", json{"operate"}}}));
}

}  // namespace halvorix::daemon::op_lists_test
