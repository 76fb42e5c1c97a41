// `moves` written straight as text gives the bytes its tree gives, pretty
// and compact, through the op call path on a running tenant service: over
// moves in every state, with waits, records and members missing, titles
// holding quotes, control bytes and non-ASCII text, for each `state`
// filter, for tokens of several scopes and for a token with a reach (which
// is answered from the tree). Refusals are the tree path's. MCP's tool
// result built around the text is the one built from the tree, byte for
// byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "daemon/web/web_routes.hpp"

namespace halvorix::daemon::moves_text_test {

using nlohmann::json;
using op_fixture::holder;

MoveView plain_move(std::string repo, std::string from, std::string state) {
  MoveView m;
  m.repo = std::move(repo);
  m.from = std::move(from);
  m.to = "main";
  m.state = std::move(state);
  m.as_of = 1'767'225'600;
  return m;
}

// Moves with every member the view has, and some with almost none.
std::vector<MoveView> varied_moves() {
  std::vector<MoveView> out;
  MoveView waiting = plain_move("o/a", "feat-wait", "waiting");
  waiting.head = "c0ffee";
  waiting.change = 7;
  waiting.url = "https://git.example.com/o/a/pull/7";
  waiting.why = "behind 2 moves \"for\" main\n\ttabbed";
  Wait w;
  w.phase = "compute";
  w.on = "box";
  w.detail = "a machine free to take it";
  w.position = 2;
  w.of = 5;
  w.with = {3, 4};
  w.unit = "u-1";
  w.unit_state = "building";
  w.eta = 1'767'225'900;
  w.sizes = {"small"};
  w.failing = {"lint"};
  w.eta_secs = 300;
  w.failed = {"unit"};
  w.standing = {"e2e"};
  w.suspects = {7, 8};
  w.culprit = 8;
  w.bisect = Bisect{1, 3, 4, 2};
  Ask ask;
  ask.head = "c0ffee";
  ask.guarded = {"src/"};
  ask.owners = {"ann"};
  ask.review = true;
  ask.since = 1'767'225'000;
  ask.rejected = Rejection{"o/a", "feat-wait", "c0ffee", "bob", 1'767'225'100, "no \u00e9"};
  w.approval = ask;
  waiting.wait = w;
  waiting.prioritized = Chosen{"ann", 1'767'225'200};
  waiting.batch = Batch{"b-1", 1, 3, true};
  waiting.eta = Eta{2, 5, 1'767'225'300, std::nullopt};
  waiting.causes = {Cause{"red", {"lint", "unit"}}, Cause{"conflict", {}}};
  MoveAction land;
  land.kind = MoveAction::Kind::Land;
  land.head = "c0ffee";
  MoveAction judge;
  judge.kind = MoveAction::Kind::Judge;
  judge.commit = "beef";
  waiting.actions = {land, judge};
  waiting.first = "ann";
  waiting.held = "held \"here\"";
  waiting.on = "the queue";
  waiting.stale = true;
  waiting.stale_reason = "the forge did not answer";
  waiting.author = "ann";
  waiting.author_id = 42;
  out.push_back(waiting);

  // Members missing: no head, change or url; a blank reason.
  out.push_back(plain_move("o/a", "bare", "opening"));
  // A queued move with a wait of its own phase only.
  MoveView queued = plain_move("o/a", "feat-q", "queued");
  queued.head = "abc";
  queued.change = 8;
  queued.wait = Wait{};
  queued.wait->phase = "queue";
  out.push_back(queued);
  // The other states, two with titles and head states from the forge.
  uint64_t change = 20;
  for (std::string_view state : kMoveStates) {
    MoveView m = plain_move("o/b", "b-" + std::string(state), std::string(state));
    m.head = "h-" + std::string(state);
    m.change = change++;
    m.why = std::string(state) + " \u2014 \x01 \x1f \u00fc\u6f22";
    out.push_back(m);
  }
  // A change with no number: its head state is never shown.
  MoveView unnumbered = plain_move("o/b", "no-number", "red");
  unnumbered.head = "h-x";
  out.push_back(unnumbered);
  return out;
}

class MovesText : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override {
    open_acme("hx-moves-text");
    const TokenHolder manage = holder({TokenScope::manage});
    for (const std::string repo : {"o/a", "o/b"}) {
      ASSERT_EQ(call_as(manage, "repo_add", {{"repo", repo}, {"project", repo == "o/a" ? "one" : "two"}}).status,
                200);
      auto r = find_repo(ts(), repo);
      ASSERT_TRUE(r && *r);
      projects.push_back((*r)->project);
    }
    for (const MoveView& m : varied_moves()) (*service->moves.lock())[m.repo].edit().push_back(m);
    // What the forge listed: titles with quotes, control bytes and
    // non-ASCII text, and the commit state of each head.
    auto listed = repo_tables(*service).listed_changes.lock();
    const auto change_of = [](std::string from, std::string title, uint8_t head_state) {
      OpenChange c;
      c.change.head = std::move(from);
      c.change.title = std::move(title);
      c.head_state = head_state;
      return c;
    };
    (*listed)["o/a"] = {change_of("feat-wait", "Fix \"quotes\" \\ and \x07 bell \u00e9\u4e2d\U0001F600", kHeadGreen),
                        change_of("feat-q", "", kHeadPending)};
    (*listed)["o/b"] = {change_of("b-red", "red \x7f\ttitle", kHeadRed),
                        change_of("b-green", "\u202e right-to-left", kHeadUnknown),
                        change_of("no-number", "no number", kHeadGreen)};
  }

  std::vector<std::string> projects;
};

TEST_F(MovesText, TheTextArmWritesTheTreesBytes) {
  struct Caller {
    std::string name;
    TokenHolder token;
  };
  const std::vector<Caller> callers = {
      {"read", holder({TokenScope::read})},
      {"manage", holder({TokenScope::manage})},
      {"agent", holder({TokenScope::read, TokenScope::agent}, "bot")},
      {"session", holder({TokenScope::read}, "ann", {}, TokenVia::session)},
      {"reach", holder({TokenScope::read}, "ann", {projects.front()})},
  };
  std::vector<json> filters = {json::object()};
  for (std::string_view state : kMoveStates) filters.push_back({{"state", std::string(state)}});
  for (const Caller& c : callers)
    for (const json& args : filters)
      for (const bool pretty : {true, false}) {
        SCOPED_TRACE(c.name + " " + args.dump() + (pretty ? " pretty" : " compact"));
        const auto tree = call_op(ctx, c.token, "moves", args);
        const auto text = call_op_text(ctx, c.token, "moves", args, pretty);
        ASSERT_TRUE(tree) << tree.error().to_string();
        ASSERT_TRUE(text) << text.error().to_string();
        EXPECT_EQ(*text, pretty ? base::json_pretty(*tree) : base::json_compact(*tree));
        // What MCP sends (the tree) reads back as what the API sends.
        EXPECT_EQ(json::parse(*text), *tree);
      }
  // MCP: the same answer, with the JSON-RPC ids it is asked with.
  for (const Caller& c : callers)
    for (const json& args : filters)
      for (const json& id : {json(7), json("call \"one\""), json(nullptr)}) {
        SCOPED_TRACE(c.name + " " + args.dump() + " " + id.dump());
        const HttpResponse before = compact_json_response(200, mcp_tool_result(id, "moves", call_op(ctx, c.token, "moves", args)));
        const HttpResponse now = mcp_tenant_tool_call(id, ctx, c.token, "moves", args);
        EXPECT_EQ(now.status, before.status);
        EXPECT_EQ(now.body, before.body);
      }
  // The list is written by the arm, not the tree, and names every move.
  EXPECT_NE(find_tenant_text_arm("moves"), nullptr);
  const auto all = call_op(ctx, holder({TokenScope::read}), "moves", json::object());
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), varied_moves().size());
  const std::string compact = base::json_compact(*all);
  // Texts with quotes and control bytes, refs, and readable twins of the
  // times inside records.
  EXPECT_NE(compact.find("\\u0007 bell"), std::string::npos);
  EXPECT_NE(compact.find("\"ref\":\"o/a#7\""), std::string::npos);
  EXPECT_NE(compact.find("\"at_iso\":\"2025-12-31T23:53:20Z\""), std::string::npos);
  // A reach keeps its own repos only, on both paths.
  const auto reached = call_op_text(ctx, callers.back().token, "moves", json::object(), false);
  ASSERT_TRUE(reached);
  EXPECT_EQ(reached->find("o/b"), std::string::npos);
}

TEST_F(MovesText, RefusalsAreTheTreePathsRefusals) {
  TokenHolder none = holder({});
  const std::vector<std::pair<TokenHolder, json>> cases = {
      {holder({TokenScope::read}), {{"state", "purple"}}},
      {holder({TokenScope::read}), {{"state", 3}}},
      {holder({TokenScope::read}), {{"no_such", 1}}},
      {none, json::object()},
  };
  for (const auto& [token, args] : cases) {
    SCOPED_TRACE(args.dump());
    const auto tree = call_op(ctx, token, "moves", args);
    const auto text = call_op_text(ctx, token, "moves", args, true);
    ASSERT_FALSE(tree);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().to_string(), tree.error().to_string());
    const HttpResponse before = compact_json_response(200, mcp_tool_result(3, "moves", tree));
    const HttpResponse now = mcp_tenant_tool_call(3, ctx, token, "moves", args);
    EXPECT_EQ(now.body, before.body);
  }
}

// The tool result's text of an answer written compact is the tree's
// `dump(2)`: nesting, empty lists and objects, texts holding the writer's
// brackets, quotes and escapes, and numbers that are not whole.
TEST(McpToolText, ACompactAnswerIsLaidOutAsTheTreeDumpsIt) {
  const std::vector<json> answers = {
      json::array(),
      json::object(),
      json{{"a", json::array()}, {"b", json::object()}, {"c", {1, -2, 18446744073709551615ull}}},
      json::array({json{{"t", "a,b:{c}[d] \"q\" \\ \n\t\u0001 \u00e9"}, {"k\"ey", true}}, json(nullptr), false}),
      json{{"f", {0.5, -0.0, 2.0, 1e16, 1.5e-7, 123456789.125, -3e300, 1e-5}}},
      json{{"deep", {{"er", {{"est", json::array({json::array({json::object()})})}}}}}},
  };
  for (const json& answer : answers) {
    SCOPED_TRACE(answer.dump());
    EXPECT_EQ(mcp_tool_text(base::json_compact(answer)), answer.dump(2));
    std::string quoted;
    base::json_write_str(quoted, answer.dump(2));
    EXPECT_EQ(mcp_tool_text(base::json_compact(answer), true), quoted);
  }
}

}  // namespace halvorix::daemon::moves_text_test
