// The JSON forms of a move, of the loop report and of its small items, and the
// stored moves file's paused and resumed marks.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/service/moves/move_view.hpp"
#include "daemon/service/moves/moves_file.hpp"
#include "service_fixture.hpp"

namespace halvorix::daemon::service_move_view_test {

using service_test::bare_move;

TEST(MoveViewJson, WritesAbsentValuesAsNullAndLeavesEmptyOnesOut) {
  const MoveView m = bare_move();
  EXPECT_EQ(move_view_json(m),
            R"({"repo":"acme/app","from":"fix","to":"main","head":null,"change":null,"url":null,"state":"queued",)"
            R"("why":"in line","actions":[],"as_of":0,"wait":null,"batch":null,"eta":null})");
  auto value = serialize_move_view(m);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, nlohmann::json::parse(move_view_json(m)));
}

TEST(MoveViewJson, AFullMoveWritesEveryMemberInOrderAndReadsBackEqual) {
  MoveView m = bare_move();
  m.head = "abc";
  m.change = 7;
  m.url = "https://forge/acme/app/pull/7";
  m.actions = {"status"};
  m.first = "put first";
  m.prioritized = Chosen{"ann", 5};
  m.held = "approval";
  m.on = "ci";
  m.as_of = 1700000000;
  m.stale = true;
  m.stale_reason = "old";
  Wait w;
  w.on = "pass";
  w.detail = "d";
  w.eta = 10;
  w.eta_secs = 3;
  m.wait = w;
  m.batch = Batch{"b1", 1, 2, true};
  m.author = "ann";
  m.author_id = 9;
  m.eta = Eta{1, 3, 100, std::nullopt};
  // A cause without checks and an eta without a verdict time leave those
  // keys out: their records' own forms.
  m.causes = {Cause{"lint", {"lint"}}, Cause{"target moved", {}}};
  const std::string text = move_view_json(m);
  EXPECT_EQ(text,
            R"({"repo":"acme/app","from":"fix","to":"main","head":"abc","change":7,)"
            R"("url":"https://forge/acme/app/pull/7","state":"queued","why":"in line","actions":["status"],)"
            R"("first":"put first","prioritized":{"by":"ann","at":5},"held":"approval","on":"ci",)"
            R"("as_of":1700000000,"stale":true,"stale_reason":"old",)"
            R"("wait":{"phase":"","on":"pass","detail":"d","position":null,"of":null,"with":[],"unit":null,)"
            R"("unit_state":null,"eta":10,"eta_secs":3,"failed":[],"standing":[],"suspects":[],"culprit":null,)"
            R"("bisect":null,"approval":null},"batch":{"id":"b1","position":1,"size":2,"in_flight":true},)"
            R"("author":"ann","author_id":9,"eta":{"position":1,"of":3,"start":100},)"
            R"("causes":[{"cause":"lint","checks":["lint"]},{"cause":"target moved"}]})");
  auto back = read_move_view(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back, m);
  EXPECT_EQ(nlohmann::json::parse(text), *serialize_move_view(m));
}

TEST(MoveViewJson, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w","actions":[]})", nullptr},
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w","actions":[],"later":{"x":1}})", nullptr},
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w"})", "missing field `actions`"},
      {R"({"repo":"r","from":"f","to":"t","state":"s","actions":[]})", "missing field `why`"},
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w","why":"x","actions":[]})", "duplicate field `why`"},
      // A bad part fails the whole move.
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w","actions":[],"wait":{"on":"red"}})",
       "missing field `detail`"},
      {R"({"repo":"r","from":"f","to":"t","state":"s","why":"w","actions":[],"eta":{"position":1,"of":2,"start":-1}})",
       "invalid value: integer `-1`"},
  };
  for (const Case& c : cases) {
    auto m = read_move_view(c.text);
    if (!c.error) {
      ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error().to_string();
      EXPECT_EQ(m->as_of, 0u);
      EXPECT_FALSE(m->stale);
      EXPECT_FALSE(m->head || m->change || m->wait || m->eta);
      EXPECT_TRUE(m->on.empty() && m->causes.empty());
    } else {
      ASSERT_FALSE(m.has_value()) << c.text;
      EXPECT_NE(m.error().to_string().find(c.error), std::string::npos) << m.error().to_string();
    }
  }
  EXPECT_EQ(move_view_member("causes"), 21u);
  EXPECT_EQ(move_view_member("repo"), 0u);
  EXPECT_EQ(move_view_member("other"), std::nullopt);
}

TEST(LoopReportJson, LeavesOutWhatIsEmptyAndKeepsTheRest) {
  LoopReport r;
  r.last_pass = 10;
  r.as_of = 12;
  r.passes = 3;
  r.errors = {{"acme/app", "its pass could not run"}};
  r.stuck = {StuckItem{"pass", "acme/app", 400, 300, nullptr}};
  nlohmann::json v = loop_report_to_json_value(r);
  EXPECT_FALSE(v.contains("stale"));
  EXPECT_FALSE(v.contains("stale_reason"));
  EXPECT_FALSE(v.contains("errors_said"));
  EXPECT_EQ(v["errors"]["acme/app"], "its pass could not run");
  EXPECT_EQ(v["stuck"][0], nlohmann::json::parse(R"({"task":"pass","repo":"acme/app","secs":400,"bound":300,"op":null})"));
  r.stale = true;
  r.stale_reason = "old";
  r.errors_said = {{"x", "y"}};
  v = loop_report_to_json_value(r);
  EXPECT_EQ(v["stale"], true);
  EXPECT_EQ(v["stale_reason"], "old");
  EXPECT_EQ(v["errors_said"]["x"], "y");
  EXPECT_EQ(named_item_to_json_value({"n", "s", "d"}),
            nlohmann::json::parse(R"({"name":"n","subject":"s","detail":"d"})"));
}

class MovesFileTest : public service_test::ServiceTest {};

TEST_F(MovesFileTest, PausingAndResumingMarkTheMovesAndWriteOnlyOnChange) {
  auto repo = add_repo("acme/app");
  service = start();
  MoveView waiting = bare_move();
  waiting.state = "waiting";
  waiting.actions = {"judge"};
  waiting.eta = Eta{1, 1, std::nullopt, std::nullopt};
  MoveView paused = bare_move();
  paused.from = "old";
  paused.state = "paused";
  paused.why = "kept as it was";
  (*service->moves.lock())["acme/app"] = {waiting, paused};

  repo.paused = true;
  save_repo_moves(*service, repo, false);
  auto stored = read_move_views(read_key(moves_key("acme/app")));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].state, "paused");
  EXPECT_EQ((*stored)[0].why, "the repo is paused");
  EXPECT_TRUE((*stored)[0].actions.empty());
  EXPECT_FALSE((*stored)[0].eta);
  EXPECT_EQ((*stored)[1], paused);

  // Nothing changes a second time: nothing is written.
  write_key(moves_key("acme/app"), "sentinel");
  save_repo_moves(*service, repo, false);
  EXPECT_EQ(read_key(moves_key("acme/app")), "sentinel");

  repo.paused = false;
  save_repo_moves(*service, repo, false);
  const std::string text = read_key(moves_key("acme/app"));
  EXPECT_NE(text.find(R"("state":"waiting","why":"resumed: planned again by the repo's next pass")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("wait":{"phase":"","on":"pass","detail":"resumed: planned again by the repo's next pass",)"
                      R"("position":null,"of":null,"with":[],"unit":null,"unit_state":null,"eta":null,"failed":[],)"
                      R"("standing":[],"suspects":[],"culprit":null,"bisect":null,"approval":null})"),
            std::string::npos)
      << text;
}

}  // namespace halvorix::daemon::service_move_view_test
