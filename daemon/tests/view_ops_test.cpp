// The merge queue's views through the op call path with a real home: moves
// and trains, the queue and jobs, check logs, and the reviewed views every
// tenant answer is cut down to.

#include <fstream>
#include "daemon/api/check_rows.hpp"
#include <gtest/gtest.h>

#include "daemon/service/moves/push_log.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/api/answer_views.hpp"
#include "daemon/api/log_ops.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_call.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/service/booking/booking.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/landed/landing.hpp"
#include "daemon/service/landed/landings_view.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/landing_records.hpp"
#include "daemon/service/train/boarding.hpp"
#include "daemon/service/train/train_records.hpp"
#include "daemon/service/train/train_state.hpp"
#include "daemon/tokens.hpp"
#include "store/secret_store.hpp"
#include "store/series.hpp"
#include "daemon/service/jobs/measurements.hpp"
#include "store/record_files.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using op_fixture::Answered;

TokenHolder reader_token(TokenScopes scopes = {TokenScope::manage}) { return op_fixture::holder(scopes); }

std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class ViewOps : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override {
    open_acme("hx-views");
    ok("repo_add", {{"repo", "o/app"}});
    ok("repo_add", {{"repo", "o/web"}});
  }
  Answered call(std::string_view op, const json& args = json::object(), TokenHolder t = reader_token()) {
    return call_as(t, op, args);
  }
  json ok(std::string_view op, const json& args = json::object()) {
    auto a = call(op, args);
    EXPECT_EQ(a.status, 200) << op << ": " << a.body.dump();
    return a.body;
  }

  // A verdict of the branch; its check `ci` keeps its log under a key of
  // its own.
  static core::MoveVerdict verdict(std::string repo, std::string from, std::string head, uint64_t at,
                                   std::string on = "main") {
    core::MoveVerdict v;
    v.repo = std::move(repo);
    v.from = std::move(from);
    v.to = "main";
    v.head = std::move(head);
    v.to_sha = std::string(40, 'b');
    v.commit = fmt::format("{:040x}", at);
    v.green = true;
    v.checks = {{"ci", "green"}, {"build", "red"}};
    v.backend = "local";
    v.engine = "1.0";
    v.config = "cfg0123456789abcdef";
    v.at = at;
    v.on = std::move(on);
    v.keys = {{"ci", fmt::format("k{}", at), ""}};
    return v;
  }
  void book(const core::MoveVerdict& v, std::optional<std::string> log = std::nullopt) {
    ASSERT_TRUE(book_move_verdict(ts(), v));
    if (log) {
      store::Outcome o;
      o.green = true;
      o.secs = 1;
      ASSERT_TRUE(store::write_result(ts(), std::get<1>(v.keys.front()), o, *log));
    }
  }
  void put_moves(const std::string& repo, std::vector<MoveView> moves) {
    (*service->moves.lock())[repo] = std::move(moves);
  }
  static MoveView move_of(std::string repo, std::string from, std::string state, std::optional<std::string> head,
                          std::optional<uint64_t> change = std::nullopt) {
    MoveView m;
    m.repo = std::move(repo);
    m.from = std::move(from);
    m.to = "main";
    m.state = std::move(state);
    m.head = std::move(head);
    m.change = change;
    return m;
  }
};

TEST_F(ViewOps, MoveOfABranchNeverSeen) {
  const json a = ok("move", {{"repo", "o/app"}, {"from", "nope"}});
  EXPECT_TRUE(a["move"].is_null());
  EXPECT_EQ(a["verdicts"], json::array());
  EXPECT_EQ(a["checks"], json::array());
  EXPECT_EQ(a["train"], json::array());
  EXPECT_EQ(a["eta"], (json{{"verdict", nullptr}, {"basis", nullptr}}));
  EXPECT_TRUE(a["checks_head"].is_null());
  EXPECT_EQ(a["checks_current"], false);
  EXPECT_FALSE(a.contains("judged_by"));
  EXPECT_EQ(a["work_why"]["why"],
            "no open change from nope in o/app is known here (closed, merged, or not read from the forge yet)");
  EXPECT_EQ(a["pushes"], json::array());

  auto missing = call("move", {{"repo", "o/none"}, {"from", "x"}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["error"], "o/none is not registered");
}

TEST_F(ViewOps, MoveListsItsTenNewestVerdictsAndTheirRecipe) {
  for (uint64_t i = 0; i < 11; ++i) book(verdict("o/app", "feat", fmt::format("{:040x}", 100 + i), 1000 + i));
  const auto newest = verdict("o/app", "feat", fmt::format("{:040x}", 110), 1010);
  write_recipe_once(ts(), core::Recipe{newest.commit, "main", std::string(40, 'b'), {"7#abc"}, {"git fetch"}});
  put_moves("o/app", {move_of("o/app", "feat", "green", fmt::format("{:040x}", 999), 7)});
  Push push{5, "o/app", "feat", 7, "o", "x", "main", "t", "halvorix", "settled", {}, "pushed"};
  ASSERT_TRUE(append_push(ts(), push));
  push.at = 6;
  push.from = "other";
  ASSERT_TRUE(append_push(ts(), push));

  const json a = ok("move", {{"repo", "o/app"}, {"from", "feat"}});
  ASSERT_EQ(a["verdicts"].size(), 10u);
  EXPECT_EQ(a["verdicts"][0]["at"], 1010);
  EXPECT_EQ(a["verdicts"][9]["at"], 1001);
  EXPECT_EQ(a["checks_head"], newest.head);
  EXPECT_EQ(a["checks_current"], false);  // judged on an older head
  EXPECT_EQ(a["move"]["v"], 1);
  EXPECT_EQ(a["move"]["from"], "feat");
  ASSERT_EQ(a["train"].size(), 1u);
  EXPECT_EQ(a["train"][0]["commit"], newest.commit);
  EXPECT_EQ(a["train"][0]["cars"], json::array({"7#abc"}));
  // The checks of the newest verdict, in booking order.
  ASSERT_EQ(a["checks"].size(), 2u);
  EXPECT_EQ(a["checks"][0]["check"], "ci");
  EXPECT_EQ(a["checks"][0]["result"], "green");
  EXPECT_EQ(a["checks"][1]["check"], "build");
  EXPECT_EQ(a["checks"][1]["result"], "red");
  ASSERT_EQ(a["pushes"].size(), 1u);
  EXPECT_EQ(a["pushes"][0]["at"], 5);
  // A backend the tenant does not know (any more) is a former one.
  EXPECT_EQ(a["verdicts"][0]["backend"], "a former backend");

  // The move is current once judged at its head.
  put_moves("o/app", {move_of("o/app", "feat", "green", newest.head, 7)});
  EXPECT_EQ(ok("move", {{"repo", "o/app"}, {"from", "feat"}})["checks_current"], true);
}

// A booked verdict's check entries: the booked words in booking order; a
// red check whose log reads carries its failing rows, their lines and (for
// `move`) the log's tail; a red check without a readable log, and a check
// that is not red, keep the short form.
TEST_F(ViewOps, CheckEntriesOfABookedVerdict) {
  core::MoveVerdict v = verdict("o/app", "feat", std::string(40, 'd'), 2000);
  v.green = false;
  v.checks = {{"lint", "reused"}, {"unit", "red"}, {"e2e", "red"}, {"docs", "as on the target"}};
  v.reds = {"unit", "e2e"};
  v.keys = {{"unit", "ku", ""}};
  core::WorkItem item;
  item.check = "unit";
  item.failed = {"t_add"};
  v.items = {item};
  std::string log;
  for (int i = 1; i <= 50; ++i) log += fmt::format("line {}\n", i);
  log += "FAIL t_add: 1 != 2";
  book(v, log);
  for (const char* op : {"move", "log"}) {
    const json a = ok(op, {{"repo", "o/app"}, {"from", "feat"}});
    ASSERT_EQ(a["checks"].size(), 4u) << op << a.dump();
    const json& lint = a["checks"][0];
    EXPECT_EQ(lint["check"], "lint");
    EXPECT_EQ(lint["result"], "reused");
    EXPECT_EQ(lint["log"], false);
    EXPECT_EQ(keys_of(lint), (std::vector<std::string>{"check", "eta", "expected", "log", "result", "started", "state"}));
    EXPECT_EQ(a["checks"][3]["result"], "as on the target");
    const json& unit = a["checks"][1];
    EXPECT_EQ(unit["log"], true);
    EXPECT_EQ(unit["failed"], (json::array({{{"name", "t_add"}, {"status", "fail"}}})));
    ASSERT_EQ(unit["failed_detail"].size(), 1u);
    EXPECT_EQ(unit["failed_detail"][0]["lines"], json::array({"FAIL t_add: 1 != 2"}));
    EXPECT_FALSE(unit.contains("standing"));
    EXPECT_FALSE(unit.contains("prior"));
    if (std::string_view(op) == "move") {
      const std::string tail = unit["tail"];
      EXPECT_TRUE(tail.starts_with("line 12\n")) << tail;
      EXPECT_TRUE(tail.ends_with("line 50\nFAIL t_add: 1 != 2")) << tail;
    } else {
      EXPECT_FALSE(unit.contains("tail"));
    }
    const json& e2e = a["checks"][2];
    EXPECT_EQ(e2e["log"], false);
    EXPECT_EQ(keys_of(e2e), keys_of(lint));
  }
}

TEST_F(ViewOps, MoveChecksRunningAndWhenItsResultComes) {
  const uint64_t now = core::now_unix_secs();
  book(verdict("o/app", "feat", std::string(40, 'c'), 1000));
  put_moves("o/app", {move_of("o/app", "feat", "judging", std::string(40, 'c'), 7)});
  {
    auto jobs = service->jobs.lock();
    JobEntry& j = (*jobs)[3];
    j.repo = "o/app";
    j.move = "feat";
    j.created_at = now - 100;
    JobCheck c;
    c.name = "ci";
    c.began_secs = now - 100;
    c.expected_secs = 149.5;
    j.checks.push_back(c);
  }
  const json a = ok("move", {{"repo", "o/app"}, {"from", "feat"}});
  // One row per check in name order.
  ASSERT_EQ(a["checks"].size(), 2u) << a.dump();
  EXPECT_EQ(a["checks"][1]["check"], "ci");
  EXPECT_EQ(a["checks"][1]["state"], "running");
  EXPECT_EQ(a["checks"][1]["expected"], 150);
  EXPECT_EQ(a["checks"][1]["eta"], now + 50);
  // The newest result's other check waits; without recorded durations its
  // result, start and end are null, never left out.
  EXPECT_EQ(a["checks"][0], (json{{"check", "build"}, {"state", "waiting"}, {"result", nullptr}, {"started", nullptr},
                                  {"expected", nullptr}, {"eta", nullptr}}));
  // One check without an expected end: the checks do not say when the
  // move's result comes.
  EXPECT_EQ(a["eta"], (json{{"verdict", nullptr}, {"basis", nullptr}}));
  {
    auto jobs = service->jobs.lock();
    JobCheck c;
    c.name = "build";
    c.began_secs = now - 10;
    c.expected_secs = 100;
    (*jobs)[3].checks.push_back(c);
  }
  EXPECT_EQ(ok("move", {{"repo", "o/app"}, {"from", "feat"}})["eta"],
            (json{{"verdict", now + 90}, {"basis", "checks"}}));

  // The bases without a running check's end.
  MoveView m = move_of("o/app", "feat", "queued", std::string(40, 'c'));
  const std::vector<MoveCheckJob> waiting{{"ci", "waiting", {}, {}, {}, {}}};
  EXPECT_FALSE(move_eta(m, waiting));
  m.eta = Eta{2, 3, now + 10, now + 400};
  EXPECT_EQ(move_eta(m, waiting)->basis, "queue");
  m.wait = Wait{};
  m.wait->unit = "u1";
  m.wait->eta = now + 200;
  EXPECT_EQ(move_eta(m, waiting)->basis, "train");
  EXPECT_EQ(move_eta(m, waiting)->verdict, now + 200);
  // No live job of the move: none, and the verdict's checks are shown.
  EXPECT_FALSE(move_check_jobs(std::vector<JobLook>{}, m, nullptr, now));
  // A check that has run past its expected end is due now, not in the past.
  JobLook late;
  late.repo = m.repo;
  late.move = m.from;
  late.running = true;
  late.checks.push_back(JobLook::Check{"slow", now - 500, 12.2});
  auto rows = move_check_jobs(std::vector<JobLook>{late}, m, nullptr, now);
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].expected, 13u);
  EXPECT_EQ((*rows)[0].eta, now);
}

TEST(MoveCheckRows, StatesExpectedSecondsAndWhenResultsCome) {
  const uint64_t now = 10'000;
  const std::map<std::string, double> medians{{"build", 59.2}, {"lint", 10}, {"test", 100}};
  const CheckMedian median = [&](std::string_view c) -> std::optional<double> {
    auto it = medians.find(std::string(c));
    return it == medians.end() ? std::nullopt : std::optional<double>(it->second);
  };
  const std::vector<std::string> checks{"test", "lint", "build", "docs"};

  // No job state: every check queued, due at the expected start plus its
  // median; a check without durations has neither.
  auto rows = move_check_rows(checks, median, std::nullopt, 9'000, now);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].check, "build");
  EXPECT_EQ(rows[0].state, "queued");
  EXPECT_EQ(rows[0].expected, 60u);
  EXPECT_EQ(rows[0].eta, 9'060u);
  EXPECT_EQ(rows[1].check, "docs");
  EXPECT_EQ(rows[1].expected, std::nullopt);
  EXPECT_EQ(rows[1].eta, std::nullopt);
  EXPECT_EQ(move_check_rows(checks, median, std::nullopt, std::nullopt, now)[0].eta, std::nullopt);

  MoveJobState jobs;
  jobs.judged = {{"lint", false}, {"test", true}};
  jobs.running = {{"test", 9'990, std::nullopt}, {"build", 9'000, 12.2}};
  rows = move_check_rows(checks, median, jobs, now, now);
  // build runs with its own 12.2 s rounded up; it is overdue, so due now.
  EXPECT_EQ(rows[0].state, "running");
  EXPECT_EQ(rows[0].started, 9'000u);
  EXPECT_EQ(rows[0].expected, 13u);
  EXPECT_EQ(rows[0].eta, now);
  // docs: a job but not reached, and no durations: waiting with no end.
  EXPECT_EQ(rows[1].state, "waiting");
  EXPECT_EQ(rows[1].eta, std::nullopt);
  // Judged checks are done, even when also listed running.
  EXPECT_EQ(rows[2].state, "done");
  EXPECT_EQ(rows[2].result, "red");
  EXPECT_EQ(rows[3].state, "done");
  EXPECT_EQ(rows[3].result, "green");
  EXPECT_EQ(rows[3].started, std::nullopt);
  EXPECT_EQ(rows[3].eta, std::nullopt);
  EXPECT_EQ(rows[3].expected, 100u);

  EXPECT_EQ(expected_checks_secs(std::vector<std::string>{"build", "lint"}, median), 69.2);
  EXPECT_EQ(expected_checks_secs(std::vector<std::string>{"build", "docs"}, median), std::nullopt);
  EXPECT_EQ(expected_checks_secs(std::vector<std::string>{}, median), 0.0);
}

TEST(CheckRows, FailedTestsAsRecordsWithTheirTimes) {
  const std::string log = "test TestAdd ... FAILED <0.25s>\nFAIL t_add: 1 != 2\n";
  EXPECT_EQ(failed_test_records(log, {"TestAdd", "t_sub"}),
            (json::array({{{"name", "TestAdd"}, {"status", "fail"}, {"secs", 0.25}},
                          {{"name", "t_sub"}, {"status", "fail"}}})));
}

TEST(CheckRows, LogStandingAndBranchFileRows) {
  const auto log = log_check_list({{"zeta", true}, {"alpha", false}});
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], (json{{"check", "alpha"}, {"result", "red"}}));
  EXPECT_EQ(log[1], (json{{"check", "zeta"}, {"result", "green"}}));

  std::map<std::string, StandingSeen> seen;
  seen["unit"] = StandingSeen{{"row b", "row a"}, {"main", "fix"}, 77};
  EXPECT_EQ(standing_rows(seen)[0],
            (json{{"check", "unit"}, {"rows", {"row a", "row b"}}, {"seen_on", {"fix", "main"}}, {"last_seen", 77}}));

  std::map<std::string, config::Check> checks;
  checks["test"].needs = {"build"};
  checks["test"].requires_ = {"gpu"};
  const auto orders = branch_file_check_orders(checks);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].first, "test");
  EXPECT_EQ(orders[0].second, (json{{"after", json::array()}, {"needs", {"build"}}, {"requires", {"gpu"}}}));
}

TEST_F(ViewOps, AMoveJudgedInsideATestedUnit) {
  const auto unit = verdict("o/app", "a", std::string(40, 'a'), 2000, "main with #7 #9");
  book(unit, "line one\nline two\n");
  MoveView b = move_of("o/app", "b", "waiting", std::string(40, 'c'), 9);
  b.wait = Wait{};
  b.wait->unit = unit.commit;
  put_moves("o/app", {b});

  const json a = ok("move", {{"repo", "o/app"}, {"from", "b"}});
  ASSERT_EQ(a["verdicts"].size(), 1u);
  EXPECT_EQ(a["verdicts"][0]["from"], "a");
  EXPECT_EQ(a["judged_by"], (json{{"verdict_of", "a"}, {"judged_commit", unit.commit}, {"cars", {"#7", "#9"}}}));

  // The log of b's check comes from that unit's result, named as another's.
  const json l = ok("log", {{"repo", "o/app"}, {"from", "b"}, {"check", "ci"}});
  EXPECT_EQ(l["judged_by"]["verdict_of"], "a");
  EXPECT_EQ(l["change"], 9);
  EXPECT_EQ(l["log"], "line one\nline two");
  EXPECT_EQ(l["lines"], 2);
}

// A change that landed says so even once it left the open changes: when,
// into what, as which commit and with which batch; one never seen has no
// landing. And the forge's title of an open change comes with its move.
TEST_F(ViewOps, AMoveTellsItsLandingAndItsTitle) {
  const uint64_t now = core::now_unix_secs();
  const std::string head = std::string(40, 'a');
  auto v = verdict("o/app", "feat", head, now - 600);
  v.seen = now - 900;
  book(v);
  const auto landed = [&](std::optional<uint64_t> change, std::string h, std::string title, std::string repo) {
    LandedGoal g;
    g.repo = std::move(repo);
    g.to = "main";
    g.change = change;
    g.head = std::move(h);
    g.commit = std::string(40, 'c');
    g.at = now - 300;
    g.green = now - 600;
    g.title = std::move(title);
    ASSERT_TRUE(append_landed_goal(ts(), g));
  };
  landed(7, head, "Fix <the> parser", "o/app");
  landed(8, std::string(40, 'd'), "Its batch mate", "o/app");
  landed(9, std::string(40, 'e'), "Another repo's", "o/web");
  // The move is gone from the open changes: the landing is found by its
  // verdict's head.
  const json a = ok("move", {{"repo", "o/app"}, {"from", "feat"}});
  EXPECT_TRUE(a["move"].is_null());
  json landing = a["landed"];
  landing.erase("at_iso");
  EXPECT_EQ(landing, (json{{"at", now - 300},
                               {"to", "main"},
                               {"head", head},
                               {"commit", std::string(40, 'c')},
                               {"change", 7},
                               {"title", "Fix <the> parser"},
                               {"batch", {7, 8}}}))
      << a["landed"].dump();
  EXPECT_TRUE(ok("move", {{"repo", "o/app"}, {"from", "nope"}})["landed"].is_null());

  OpenChange listed;
  listed.change.number = 12;
  listed.change.head = "titled";
  listed.change.title = "Make <it> fast";
  repo_tables(*service).listed_changes.lock()->insert({"o/app", {listed}});
  put_moves("o/app", {move_of("o/app", "titled", "green", "h1", 12), move_of("o/app", "untitled", "green", "h2")});
  const json moves = ok("moves");
  ASSERT_EQ(moves.size(), 2u);
  EXPECT_EQ(moves[0]["title"], "Make <it> fast");
  EXPECT_FALSE(moves[1].contains("title"));
  EXPECT_EQ(ok("move", {{"repo", "o/app"}, {"from", "titled"}})["move"]["title"], "Make <it> fast");
}

TEST_F(ViewOps, MovesKeepsOneStateByExactWordWithItsSince) {
  put_moves("o/app", {move_of("o/app", "r1", "red", "h1"), move_of("o/app", "g1", "green", "h2")});
  repo_tables(*service).move_state_since.lock()->insert({{"o/app", "r1", "red"}, 1234});
  const json all = ok("moves");
  ASSERT_EQ(all.size(), 2u);
  const json red = ok("moves", {{"state", "red"}});
  ASSERT_EQ(red.size(), 1u);
  EXPECT_EQ(red[0]["from"], "r1");
  EXPECT_EQ(red[0]["since"], 1234);
  EXPECT_EQ(red[0]["v"], 1);
  // A word that is no move's state (case counts) is an argument error.
  const auto unknown = call("moves", {{"state", "Red"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.value("error", "").find("not `Red`"), std::string::npos) << unknown.body.dump();
}

TEST_F(ViewOps, TrainOfATargetWithoutOne) {
  const json a = ok("train", {{"repo", "o/app"}, {"to", "main"}});
  EXPECT_EQ(a["repo"], "o/app");
  EXPECT_EQ(a["to"], "main");
  EXPECT_EQ(a["onto"], "");
  EXPECT_EQ(a["prefixes"], json::array());
  // refs_failed is withheld from tenants by the train's view.
  EXPECT_FALSE(a.contains("refs_failed"));
  EXPECT_EQ(call("train", {{"repo", "o/app"}}).status, 400);
}

TEST_F(ViewOps, TrainOfALiveTarget) {
  LiveTrain live;
  live.onto = std::string(40, 'a');
  auto recipe = std::make_shared<core::Recipe>();
  recipe->commit = std::string(40, 'c');
  recipe->to = "main";
  recipe->onto = live.onto;
  recipe->cars = {"7#" + std::string(40, 'd')};
  recipe->rebuild = {"git merge --no-ff d"};
  live.prefixes.push_back({1, std::string(40, 'c'), "green", "refs/halvorix/train/main/1", recipe});
  live.prefixes.push_back({2, std::string(40, 'e'), "not started", std::nullopt, nullptr});
  live.refs_failed = std::pair<std::string, uint64_t>{"push refused", 5};
  (*service->live_trains.lock())[RepoTarget{"o/app", "main"}] = live;

  const json a = ok("train", {{"repo", "o/app"}, {"to", "main"}});
  EXPECT_EQ(a["onto"], live.onto);
  ASSERT_EQ(a["prefixes"].size(), 2u);
  EXPECT_EQ(a["prefixes"][0],
            json::parse(R"({"n":1,"commit":"cccccccccccccccccccccccccccccccccccccccc",
                            "cars":["7#dddddddddddddddddddddddddddddddddddddddd"],"verdict":"green",
                            "rebuild":["git merge --no-ff d"],"published":"refs/halvorix/train/main/1"})"));
  // A prefix never pushed shows no `published`, and one without a recipe
  // no cars.
  EXPECT_EQ(a["prefixes"][1], json::parse(R"({"n":2,"commit":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee",
                                              "cars":[],"verdict":"not started","rebuild":[]})"));
  // Another target of the repo has none.
  EXPECT_EQ(ok("train", {{"repo", "o/app"}, {"to", "next"}})["prefixes"], json::array());
}

TEST_F(ViewOps, PrioritizeThroughTheCallPath) {
  // Each form of the change names the same change; the caller is who put it
  // first.
  for (const json& change : {json("o/app#741"), json("#741"), json("741"), json(741)}) {
    json args = {{"change", change}};
    if (change != json("o/app#741")) args["repo"] = "o/app";
    const json a = ok("prioritize", args);
    EXPECT_EQ(a["repo"], "o/app") << change;
    EXPECT_EQ(a["change"], 741) << change;
    EXPECT_EQ(a["first"], true) << change;
    EXPECT_EQ(a["by"], "ann") << change;
    EXPECT_EQ(a["held"], nullptr) << change;
    EXPECT_TRUE(a["budget"].contains("ended")) << change;
  }
  const auto chosen = read_priorities(*service, "o/app");
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->size(), 1u);
  EXPECT_EQ(chosen->at(741).by, "ann");

  const json back = ok("prioritize", {{"repo", "o/app"}, {"change", "#741"}, {"off", true}});
  EXPECT_EQ(back["first"], false);
  EXPECT_TRUE(read_priorities(*service, "o/app")->empty());

  struct Case {
    json args;
    int status;
  } cases[] = {
      {{{"repo", "o/app"}}, 400},                                  // no change
      {{{"repo", "o/app"}, {"change", "#0"}}, 400},                // not a change number
      {{{"repo", "o/app"}, {"change", "x/y#3"}}, 400},             // another repo than `repo`
      {{{"repo", "o/gone"}, {"change", 3}}, 404},                  // not registered
      {{{"repo", "o/app"}, {"change", 3}, {"first", true}}, 400},  // no such parameter
  };
  for (const auto& c : cases) EXPECT_EQ(call("prioritize", c.args).status, c.status) << c.args.dump();
  // Reading is not enough to change the order.
  EXPECT_EQ(call("prioritize", {{"repo", "o/app"}, {"change", 3}}, reader_token({TokenScope::read})).status, 403);
}

TEST_F(ViewOps, LogTailsAndErrors) {
  std::string big;
  for (int i = 1; i <= 6000; ++i) big += fmt::format("line {}\n", i);
  book(verdict("o/app", "feat", std::string(40, 'd'), 3000), big);
  struct Case {
    json tail;
    bool full;
    size_t shown;
    bool truncated;
  };
  const std::vector<Case> cases{{0, false, 1, true},
                                {10000, false, 5000, true},
                                {2.7, false, 2, true},
                                {json(), false, 200, true},
                                {json(), true, 6000, false}};
  for (const auto& c : cases) {
    json args{{"repo", "o/app"}, {"from", "feat"}, {"check", "ci"}};
    if (!c.tail.is_null()) args["tail"] = c.tail;
    if (c.full) args["full"] = true;
    const json a = ok("log", args);
    const std::string text = a["log"];
    const size_t newlines = size_t(std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(c.full ? newlines : newlines + 1, c.shown) << args.dump();
    EXPECT_EQ(a["truncated"], c.truncated) << args.dump();
    EXPECT_EQ(a["lines"], 6000);
    EXPECT_EQ(a["result"], "green");
    EXPECT_TRUE(text.ends_with(c.full ? "line 6000\n" : "line 6000"));
  }
  // The checks of the result, without `check`, in booking order.
  const json listed = ok("log", {{"repo", "o/app"}, {"from", "feat"}});
  ASSERT_EQ(listed["checks"].size(), 2u);
  EXPECT_EQ(listed["checks"][0], (json{{"check", "ci"}, {"result", "green"}, {"state", "done"}, {"log", true},
                                      {"started", nullptr}, {"expected", nullptr}, {"eta", nullptr}}));
  EXPECT_EQ(listed["checks"][1]["log"], false);
  EXPECT_EQ(listed["v"], 1);
  // A check the result does not hold.
  const json none = ok("log", {{"repo", "o/app"}, {"from", "feat"}, {"check", "nope"}});
  EXPECT_EQ(none["state"], "not_run");
  EXPECT_EQ(none["lines"], 0);
  EXPECT_EQ(none["log"], "");
  // A log the store no longer holds under its key: the copy kept for the
  // branch's red is shown; with neither, the log is gone.
  ASSERT_TRUE(seam::store_remove(ts(), "logs/k3000.log"));
  ASSERT_TRUE(seam::store_write(ts(), "red-logs/o__app/feat/ci.log", "kept copy\n\xff"));
  const json copy = ok("log", {{"repo", "o/app"}, {"from", "feat"}, {"check", "ci"}, {"full", true}});
  EXPECT_EQ(copy["log"], "kept copy\n\xef\xbf\xbd");
  EXPECT_EQ(check_log_text(ts(), verdict("o/app", "feat", std::string(40, 'd'), 3000), "ci"), "kept copy\n\xef\xbf\xbd");
  ASSERT_TRUE(seam::store_remove(ts(), "red-logs/o__app/feat/ci.log"));
  // The older location, for a branch whose file-safe name is its own.
  ASSERT_TRUE(seam::store_write(ts(), "kept/o__app/feat/ci.log", "older"));
  EXPECT_EQ(read_kept_log_copy(ts(), "o/app", "feat", "ci"), "older");
  ASSERT_TRUE(seam::store_write(ts(), "kept/o__app/a_b/ci.log", "whose?"));
  EXPECT_EQ(read_kept_log_copy(ts(), "o/app", "a/b", "ci"), std::nullopt);
  ASSERT_TRUE(seam::store_remove(ts(), "kept/o__app/feat/ci.log"));
  auto gone = call("log", {{"repo", "o/app"}, {"from", "feat"}, {"check", "ci"}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["error"], "the log of ci is no longer kept");
  EXPECT_EQ(gone.body["code"], "not_found");
  EXPECT_EQ(call("log", {{"repo", "o/app"}, {"from", "feat"}, {"tail", "ten"}}).body["error"], "`tail` is a number");
}

TEST_F(ViewOps, LogShowsTheChecksThatEndedOnTheHeadsOwnRun) {
  const std::string head(40, 'e');
  put_moves("o/app", {move_of("o/app", "fresh", "judging", head, 7)});
  store::Outcome red;
  red.secs = 1;
  ASSERT_TRUE(store::write_result(ts(), "kown", red, "ok 1\nnot ok 2 - t2\nend\n"));
  note_check_result(*service, "o/app", "fresh", head, "test", false, EarlyRunFacts{500, "kown", {"t2"}});
  note_check_result(*service, "o/app", "fresh", head, "lint", true, EarlyRunFacts{400, "", {}});
  note_check_result(*service, "o/app", "other", head, "unit", true, EarlyRunFacts{400, "", {}});

  const json listed = ok("log", {{"repo", "o/app"}, {"from", "fresh"}});
  EXPECT_EQ(listed["state"], "not_judged");
  EXPECT_EQ(listed["why"], "no check result for fresh yet");
  EXPECT_EQ(listed["ended"],
            (json{{{"check", "lint"}, {"result", "green"}}, {{"check", "test"}, {"result", "red"}}}));

  const json run = ok("log", {{"repo", "o/app"}, {"from", "fresh"}, {"check", "test"}, {"tail", 2}});
  EXPECT_EQ(run["state"], "ended");
  EXPECT_EQ(run["result"], "red");
  EXPECT_EQ(run["head"], head);
  EXPECT_EQ(run["at"], 500);
  EXPECT_EQ(run["change"], 7);
  EXPECT_EQ(run["why"],
            "not a check result yet: test ended red on this head's own run, and no check result for the head is "
            "booked yet (a red is compared with the target before it is charged)");
  EXPECT_EQ(run["log"], "not ok 2 - t2\nend");
  EXPECT_EQ(run["lines"], 3);
  EXPECT_EQ(run["truncated"], true);
  EXPECT_EQ(run["failed"], json{"t2"});
  EXPECT_EQ(run["v"], 1);

  struct Case {
    json args;
    std::string state;
  };
  const std::vector<Case> cases{
      {{{"check", "test"}, {"head", "eee"}}, "ended"},       // a prefix of the head
      {{{"check", "test"}, {"head", "abc"}}, "not_judged"},  // another head
      {{{"check", "build"}}, "not_judged"},                  // a check that did not end on it
      {{{"check", "unit"}}, "not_judged"},                   // another branch's run
  };
  for (const auto& c : cases) {
    json args = c.args;
    args["repo"] = "o/app";
    args["from"] = "fresh";
    EXPECT_EQ(ok("log", args)["state"], c.state) << args.dump();
  }
  // A run whose log was not kept.
  const auto gone = call("log", {{"repo", "o/app"}, {"from", "fresh"}, {"check", "lint"}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body["error"], "the log of lint is no longer kept");
  // Once a check result is booked for the branch, it is what the log shows.
  book(verdict("o/app", "fresh", head, 3000), "booked\n");
  EXPECT_EQ(ok("log", {{"repo", "o/app"}, {"from", "fresh"}, {"check", "ci"}})["log"], "booked");
}

// A head not judged yet shows the text its branch's last check left there:
// the newest note of this branch at this head, never another branch's whose
// name begins with it, nor one of an older head.
TEST_F(ViewOps, LogOfAHeadNotJudgedYetShowsTheTextItsLastCheckLeft) {
  const std::string head(40, 'e');
  const std::string older(40, 'c');
  put_moves("o/app", {move_of("o/app", "fresh", "judging", head, 7)});
  const auto note = [&](std::string_view branch, std::string_view at, std::string_view check, std::string_view text) {
    note_check_text(*service, "o/app", check_note_field(branch, at), branch, check, false, text);
  };
  const auto shown = [&](json args) {
    args["repo"] = "o/app";
    args["from"] = "fresh";
    const json a = ok("log", args);
    EXPECT_EQ(a["state"], "not_judged") << args.dump();
    return a.contains("note") ? a["note"].get<std::string>() : std::string("(none)");
  };
  EXPECT_EQ(shown({}), "(none)");
  note("fresh", older, "lint", "lint: at the older head");
  EXPECT_EQ(shown({}), "(none)") << "the move's head has no note yet";
  EXPECT_EQ(shown({{"head", "ccc"}}), "lint: at the older head");
  note("fresh", head, "test", "not ok 2 - t2");
  note("fresh-two", head, "test", "another branch");
  EXPECT_EQ(shown({}), "not ok 2 - t2");
  EXPECT_EQ(shown({{"head", "eee"}}), "not ok 2 - t2");
  EXPECT_EQ(shown({{"head", "abc"}}), "(none)");
  // A check's newer note takes the place of its older one.
  note("fresh", head, "test", "not ok 3 - t3");
  EXPECT_EQ(shown({}), "not ok 3 - t3");
  // Once a check result is booked for the head, the log shows it instead.
  book(verdict("o/app", "fresh", head, 3000), "booked\n");
  EXPECT_FALSE(ok("log", {{"repo", "o/app"}, {"from", "fresh"}}).contains("note"));
}

TEST_F(ViewOps, LogWithoutResultAndMeasurementNames) {
  put_moves("o/app", {move_of("o/app", "fresh", "judging", std::string(40, 'e'))});
  const json a = ok("log", {{"repo", "o/app"}, {"from", "fresh"}, {"check", "ci"}});
  EXPECT_EQ(a["state"], "not_judged");
  EXPECT_EQ(a["why"], "no check result for fresh yet");
  EXPECT_EQ(a["checks"], json::array());
  EXPECT_EQ(a["ended"], json::array());
  EXPECT_EQ(ok("log", {{"repo", "o/app"}, {"from", "fresh"}, {"head", "abc"}})["why"],
            "no check result for fresh at abc yet");
  // "measure:" with a branch and a colon but no check is a branch name.
  EXPECT_EQ(ok("log", {{"repo", "o/app"}, {"from", "measure:feat:"}})["why"], "no check result for measure:feat: yet");
  struct Case {
    json args;
    std::string error;
  };
  const std::vector<Case> measured{
      {{{"repo", "o/app"}, {"from", "measure:feat>main:ci"}}, "no finished measurement of ci on feat"},
      {{{"repo", "o/app"}, {"from", "measure:feat:ci"}, {"head", "abc"}},
       "no finished measurement of ci on feat at abc"},
  };
  for (const auto& c : measured) {
    auto m = call("log", c.args);
    EXPECT_EQ(m.status, 404) << c.args.dump();
    EXPECT_EQ(m.body["error"], c.error);
  }
}

TEST_F(ViewOps, AKeptMeasurementIsShownNeverCounted) {
  auto measured = [&](std::string check, std::optional<std::string> onto, std::string head, uint64_t at,
                      std::string state) {
    Measured m;
    m.repo = "o/app";
    m.from = "feat";
    m.check = std::move(check);
    m.onto = std::move(onto);
    m.head = std::move(head);
    m.at = at;
    m.secs = 7;
    m.state = std::move(state);
    m.backend = "local";
    m.log = "one\ntwo\nthree";
    m.change = 12;
    m.key = measure_key(m.from, m.onto, m.check);
    ASSERT_TRUE(store::write_record_compact(ts(), measure_store_key(m.repo, m.from, m.onto, m.check), m));
  };
  EXPECT_EQ(measure_store_key("o/app", "feat.x", "main", "ci"), "measure/o__app/feat_x/onto/main/ci.json");
  measured("ci", std::nullopt, std::string(40, 'a'), 5000, "red");
  measured("ci", "main", std::string(40, 'c'), 5500, "green");
  measured("lint", std::nullopt, std::string(40, 'a'), 6000, "measuring");

  const json a = ok("log", {{"repo", "o/app"}, {"from", "measure:feat:ci"}, {"tail", 2}});
  EXPECT_EQ(a["state"], "measured");
  EXPECT_EQ(a["result"], "red");
  EXPECT_EQ(a["measure"], true);
  EXPECT_EQ(a["why"], "a measurement of ci (`measure`): shown, never counted as a check result");
  EXPECT_EQ(a["log"], "two\nthree");
  EXPECT_EQ(a["lines"], 3);
  EXPECT_EQ(a["truncated"], true);
  EXPECT_EQ(a["change"], 12);
  EXPECT_FALSE(a.contains("onto"));
  EXPECT_TRUE(std::string(a["kept"]).starts_with("only the tail a measurement carried")) << a.dump();
  EXPECT_EQ(ok("log", {{"repo", "o/app"}, {"from", "measure:feat>main:ci"}})["onto"], "main");
  // A head that does not match, and a measurement still running, are not there.
  EXPECT_EQ(call("log", {{"repo", "o/app"}, {"from", "measure:feat:ci"}, {"head", "ccc"}}).body["error"],
            "no finished measurement of ci on feat at ccc");
  EXPECT_EQ(call("log", {{"repo", "o/app"}, {"from", "measure:feat:lint"}}).status, 404);

  // Asked for the check: a measurement taken after the check result shows
  // in its place; one taken before it does not.
  book(verdict("o/app", "feat", std::string(40, 'a'), 4000), "the result's log\n");
  EXPECT_EQ(ok("log", {{"repo", "o/app"}, {"from", "feat"}, {"check", "ci"}})["state"], "measured");
  book(verdict("o/app", "feat", std::string(40, 'a'), 5200), "the newer result's log");
  EXPECT_EQ(ok("log", {{"repo", "o/app"}, {"from", "feat"}, {"check", "ci"}})["log"], "the newer result's log");

  // The move lists them newest first.
  const json move = ok("move", {{"repo", "o/app"}, {"from", "feat"}});
  ASSERT_EQ(move["measurements"].size(), 3u) << move.dump();
  EXPECT_EQ(move["measurements"][0]["check"], "lint");
  EXPECT_EQ(move["measurements"][1]["onto"], "main");
  EXPECT_EQ(move["measurements"][2]["state"], "red");
  EXPECT_EQ(move["measurements"][2]["counted"], false);
}

// The kept outputs whole, as GET /api/artifact with `raw` serves them: the
// op's checks first, then the file named by the branch, the check and the
// archive's hash.
TEST_F(ViewOps, AMeasurementsKeptOutputsComeWholeUnderTheirOwnName) {
  const std::string sha = "0123456789abcdef" + std::string(48, 'e');
  ASSERT_TRUE(seam::store_write(ts(), "artifacts/blob/" + sha, "tgz bytes"));
  Measured m;
  m.repo = "o/app";
  m.from = "feat/x";
  m.check = "build all";
  m.head = std::string(40, 'a');
  m.state = "green";
  m.artifacts = KeptOutputs{sha, 9, {"out"}, {}, "d1"};
  ASSERT_TRUE(store::write_record_compact(ts(), measure_store_key(m.repo, m.from, m.onto, m.check), m));

  auto raw = fetch_raw_artifact(ctx, reader_token(), {{"repo", "o/app"}, {"from", "feat/x"}, {"check", "build all"}});
  ASSERT_TRUE(raw) << raw.error().to_string();
  EXPECT_EQ(raw->name, "feat_x-build_all-0123456789ab.tgz");
  EXPECT_EQ(raw->bytes, "tgz bytes");

  auto missing = fetch_raw_artifact(ctx, reader_token(), {{"repo", "o/app"}, {"from", "feat/x"}, {"check", "lint"}});
  ASSERT_FALSE(missing);
  json body;
  EXPECT_EQ(op_error_json(missing.error(), body), 404);
  EXPECT_EQ(body["error"], "no measurement of lint on feat/x");
  auto unnamed = fetch_raw_artifact(ctx, reader_token(), {{"repo", "o/app"}, {"check", "lint"}});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(op_error_json(unnamed.error(), body), 400);
}

TEST_F(ViewOps, LogNeverShowsASecretsValue) {
  const std::string value = "hunter2-very-secret-token";
  ASSERT_TRUE(home.secrets->put_secret(service->tenant_id, "DEPLOY_KEY", value, store::Scope{}));
  book(verdict("o/app", "feat", std::string(40, 'f'), 4000), fmt::format("connecting\nusing {}\nfailed\n", value));
  const json a = ok("log", {{"repo", "o/app"}, {"from", "feat"}, {"check", "ci"}, {"full", true}});
  const std::string text = a["log"];
  EXPECT_EQ(text.find(value), std::string::npos) << text;
  EXPECT_NE(text.find("connecting"), std::string::npos);
}

TEST_F(ViewOps, VerdictsLimitOrderAndFailing) {
  // Equal times across repos keep the first repo's first.
  auto a1 = verdict("o/app", "x", std::string(40, '1'), 500);
  a1.green = false;
  a1.items.push_back(core::WorkItem{});
  a1.items.back().check = "build";
  a1.items.back().failed = {"t_own"};
  a1.items.back().standing = {"t_target"};
  book(a1);
  auto a0 = verdict("o/app", "y", std::string(40, '2'), 400);
  a0.items = a1.items;
  book(a0);
  book(verdict("o/web", "z", std::string(40, '3'), 500));

  const json rows = ok("verdicts");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]["repo"], "o/app");
  EXPECT_EQ(rows[1]["repo"], "o/web");
  EXPECT_EQ(rows[2]["from"], "y");
  EXPECT_EQ(rows[0]["checks"], 2);
  EXPECT_TRUE(rows[0]["culprit"].is_null());
  EXPECT_EQ(keys_of(rows[0]), (std::vector<std::string>{"at", "backend", "checks", "culprit", "failing", "from",
                                                        "green", "head", "reds", "repo", "secs", "seen", "to"}));
  // The target's tests are named on the newest row into the target only.
  EXPECT_EQ(rows[0]["failing"][0]["own"], json::array({"t_own"}));
  EXPECT_EQ(rows[0]["failing"][0]["target"], json::array({"t_target"}));
  EXPECT_EQ(rows[2]["failing"][0]["own"], json::array({"t_own"}));
  EXPECT_EQ(rows[2]["failing"][0]["target"], json::array());

  EXPECT_EQ(ok("verdicts", {{"limit", 0}}).size(), 1u);
  EXPECT_EQ(ok("verdicts", {{"limit", 500}}).size(), 3u);
  EXPECT_EQ(ok("verdicts", {{"limit", 2.9}}).size(), 2u);
  EXPECT_EQ(ok("verdicts", {{"repo", "o/web"}}).size(), 1u);
  auto bad = call("verdicts", {{"limit", "ten"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "`limit` is a number");
}

TEST_F(ViewOps, JobsListsRunningThenQueued) {
  put_moves("o/app", {move_of("o/app", "feat", "judging", std::string(40, 'a'), 42)});
  // The install's own compute: box and spare, which the tenant knows as
  // halvorix-1 and halvorix-2.
  std::ofstream(home.path / "backends.yaml", std::ios::trunc)
      << "backends:\n  box: {kind: local, run_as: ci, workdir: /w, capacity: 1}\n"
         "  spare: {kind: local, run_as: ci, workdir: /w, capacity: 2}\n";
  {
    auto jobs = service->jobs.lock();
    JobEntry& j = (*jobs)[7];
    j.repo = "o/app";
    j.move = "feat";
    j.spec.target = "main";
    j.runs_on = "halvorix-1";
    j.created_at = core::now_unix_secs() - 5;
    JobCheck c;
    c.name = "ci";
    c.backend = "halvorix-1";
    c.check_key = "key-1";
    c.expected_secs = 12.2;
    j.checks.push_back(c);
    // Given up, and finishing a check its successor needs: listed with why.
    JobEntry& given_up = (*jobs)[8];
    given_up.repo = "o/app";
    given_up.move = "feat";
    given_up.stop_text = "superseded by a new head bbbbbbbbbb";
  }
  service->waiting_queue.lock()->push_back(
      WaitEntry{"o/web", "next", std::string("abc"), core::now_unix_secs(), {}, 0});
  const json a = ok("jobs");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0]["job"], 7);
  EXPECT_EQ(a[0]["state"], "running");
  EXPECT_EQ(a[0]["check"], "ci");
  EXPECT_EQ(a[0]["expected"], 12);  // rounded to the nearest second
  EXPECT_EQ(a[0]["tenant"], "acme");
  EXPECT_EQ(a[0]["from"], "feat");
  EXPECT_EQ(a[0]["why"], "ci for key key-1");
  EXPECT_EQ(a[0]["backend_name"], "Halvorix compute (large)");  // the offer's label
  EXPECT_EQ(a[0]["change"], 42);  // from the open moves, not the job table
  EXPECT_EQ(a[1]["job"], 8);
  EXPECT_EQ(a[1]["state"], "superseded, finishing a job still needed");
  EXPECT_EQ(a[1]["why"], "superseded by a new head bbbbbbbbbb");
  EXPECT_TRUE(a[2]["job"].is_null());
  EXPECT_EQ(a[2]["state"], "queued");
  EXPECT_EQ(a[2]["position"], 1);
  EXPECT_EQ(a[2]["move"], "next");
  EXPECT_FALSE(a[2].contains("detail"));  // withheld by the view

  // The tenant's view of the capacity: the install's machines by their
  // label with this tenant's checks on each, every job of the table, and
  // the soonest end of a timed check (this one is long past its 12 s).
  const json cap = ok("capacity");
  EXPECT_EQ(cap["running"], 2);
  EXPECT_EQ(cap["queued"], 1);
  EXPECT_EQ(cap["queue"][0]["from"], "next");
  EXPECT_EQ(cap["eta_secs"], 0);
  EXPECT_FALSE(cap.contains("load"));  // the machine's figures are the operator's
  EXPECT_FALSE(cap.contains("machine"));
  ASSERT_EQ(cap["backends"].size(), 2u) << cap.dump();
  for (const json& b : cap["backends"]) {
    EXPECT_EQ(b["backend"], "Halvorix compute (large)");
    EXPECT_EQ(b["owner"], "halvorix");
    EXPECT_EQ(b["kind"], "compute");
    EXPECT_FALSE(b.contains("accept")) << b.dump();
  }
  EXPECT_EQ(cap["backends"][0]["running"], 1);
  EXPECT_EQ(cap["backends"][1]["running"], 0);
}

TEST_F(ViewOps, LandedTellsAStepCutShortByAStop) {
  Landing l;
  l.repo = "o/app";
  l.to = "main";
  l.tip = std::string(40, 'a');
  l.running = true;
  l.at = 100;
  l.steps = {StepRun{"release tool", "running", "started 12:00Z", std::nullopt, 0}};
  ASSERT_TRUE(save_landing(*service, l));
  const json a = ok("landed");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["steps"][0]["state"], "interrupted");
  EXPECT_EQ(a[0]["steps"][0]["detail"],
            "the daemon stopped while it ran (started 12:00Z); tried again on a later look");
  EXPECT_FALSE(a[0].contains("running"));
}

// A landing that waits at a step raises one "landed.waiting" alarm, for its
// first step in exactly the state "waiting"; one not flagged waiting, or
// whose step is only "Waiting" or "waiting ", raises none.
TEST(LandingAlarms, AWaitingLandingNamesItsFirstWaitingStep) {
  const auto landing = [](bool waiting, std::vector<StepRun> steps) {
    Landing l;
    l.repo = "acme/app";
    l.to = "main";
    l.tip = "0123456789abcdef";
    l.waiting = waiting;
    l.steps = std::move(steps);
    return l;
  };
  const StepRun built{"build", "done", "", std::nullopt, 3};
  const StepRun publish{"publish", "waiting", "a person approves it", std::nullopt, 0};
  const StepRun notify{"notify", "waiting", "the window opens at 09:00Z", std::nullopt, 0};
  const std::vector<Alarm> alarms = landing_wait_alarms({
      landing(true, {built, publish, notify}),
      landing(false, {publish}),
      landing(true, {built}),
      landing(true, {StepRun{"a", "Waiting", "x", std::nullopt, 0}, StepRun{"b", "waiting ", "y", std::nullopt, 0}}),
  });
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0], (Alarm{"landed.waiting", "acme/app main", "at 0123456789ab, `publish` waits: a person approves it"}));
  Landing short_tip = landing(true, {publish});
  short_tip.tip = "abc";
  EXPECT_EQ(landing_wait_alarms({short_tip})[0].detail, "at abc, `publish` waits: a person approves it");
}

// The tenant's landings as the alarms read them back: a waiting one, one
// whose push and release failed (one "release.failed"), one whose push
// failed ("landed.failed"), and a failed one that is done raises nothing.
TEST_F(ViewOps, TheLandingsThatWaitOrFailedRaiseTheirAlarms) {
  EXPECT_EQ(ok("landed"), json::array());
  const auto save = [&](std::string repo, std::string to, bool done, bool waiting, std::vector<StepRun> steps) {
    Landing l;
    l.repo = std::move(repo);
    l.to = std::move(to);
    l.tip = std::string(40, 'c');
    l.done = done;
    l.waiting = waiting;
    l.at = 100;
    l.steps = std::move(steps);
    ASSERT_TRUE(save_landing(*service, l));
  };
  const StepRun push_failed{"push to live", "failed", "the remote refused it", std::nullopt, 2};
  save("o/app", "main", false, true, {StepRun{"release tool", "waiting", "a person approves it", std::nullopt, 0}});
  save("o/app", "next", false, false, {push_failed, StepRun{"release tool", "failed", "no tag", std::nullopt, 1}});
  save("o/web", "main", false, false, {push_failed});
  save("o/web", "old", true, false, {push_failed});
  EXPECT_EQ(ok("landed").size(), 4u);

  const std::vector<Alarm> waiting = landed_waiting_alarms(*service);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].subject, "o/app main");
  EXPECT_EQ(waiting[0].detail, fmt::format("at {}, `release tool` waits: a person approves it", std::string(12, 'c')));

  std::vector<std::pair<std::string, std::string>> failed;
  for (const Alarm& a : landed_failed_alarms(*service)) failed.emplace_back(a.name, a.subject);
  EXPECT_EQ(failed, (std::vector<std::pair<std::string, std::string>>{{"release.failed", "o/app next"},
                                                                       {"landed.failed", "o/web main"}}));
  EXPECT_EQ(landed_failed_alarms(*service)[1].detail,
            fmt::format("at {}, `push to live` failed (attempt 0): the remote refused it", std::string(12, 'c')));
}

// What the cloud link carries, as the console's access page lists it, for a
// tenant not linked yet.
TEST_F(ViewOps, TheCloudAnswerSaysWhatGoesUpAndWhatNeverLeaves) {
  const json cloud = call("cloud").body;
  EXPECT_EQ(cloud["linked"], false);
  EXPECT_TRUE(cloud["relay"].is_null());
  ASSERT_EQ(cloud["goes_up"].size(), 2u);
  EXPECT_EQ(cloud["goes_up"][0], "nothing on its own: the cloud is a portal and keeps nothing");
  ASSERT_EQ(cloud["never_leaves"].size(), 4u);
  EXPECT_EQ(cloud["never_leaves"][3], "every host operation");
  EXPECT_EQ(cloud["webhooks"].size(), 3u);
  EXPECT_FALSE(cloud.contains("bound"));  // the view keeps the hub people out of the answer
}

TEST_F(ViewOps, ArgumentErrorsOfTheQueueViews) {
  auto t = call("changes_touching", {{"repo", "o/app"}, {"target", "main"}});
  EXPECT_EQ(t.status, 400);
  EXPECT_EQ(t.body["error"], "give `from` (or `change`), `paths` or `lines`");
  EXPECT_EQ(call("unshipped", {{"hours", "soon"}}).status, 400);
}

TEST_F(ViewOps, AMeasurementOfARepoNotRegisteredIsRefused) {
  auto a = call("measure", {{"repo", "o/nowhere"}, {"from", "b"}, {"check", "ci"}});
  EXPECT_EQ(a.status, 404) << a.body.dump();
}

TEST(AnswerViews, WhichOpsHaveAView) {
  for (const auto& op : op_table()) {
    const bool has = op_subject_class(op.name) != nullptr;
    const bool tenant = op.scope != TokenScope::admin && !op.hub;
    EXPECT_EQ(has, tenant || op.name == "members") << op.name;
  }
  EXPECT_EQ(ops_with_views().size(), 144u);
  EXPECT_EQ(op_subject_class("move_"), nullptr);
  EXPECT_EQ(op_subject_class("mov"), nullptr);
}

TEST(AnswerViews, ReducingByEachKindOfNode) {
  const BackendLabel label = [](std::string_view b) { return fmt::format("<{}>", b); };
  const ViewNode* holds = op_subject_class("holds");
  ASSERT_NE(holds, nullptr);
  // A list of objects: unlisted keys go, a list under a single value is null.
  EXPECT_EQ(reduce_by_view(*holds, json::array({{{"repo", "o/a"}, {"secret", 1}, {"line", json::array({1})}}}), label),
            json::array({{{"repo", "o/a"}, {"line", nullptr}}}));
  EXPECT_EQ(reduce_by_view(*holds, json{{"repo", "o/a"}}, label), nullptr);  // not a list
  // Dropped keys leave; maps keep their keys; whole passes.
  const ViewNode* health = op_subject_class("health");
  ASSERT_NE(health, nullptr);
  const json h = reduce_by_view(*health,
                                {{"v", 1},
                                 {"deadlines", {{"a", 1}}},
                                 {"errors", {{"x", "e"}, {"y", {{"deep", 1}}}}},
                                 {"forge_budget", {{"k", {1, 2}}}}},
                                label);
  EXPECT_EQ(h, (json{{"v", 1}, {"errors", {{"x", "e"}, {"y", nullptr}}}, {"forge_budget", {{"k", {1, 2}}}}}));
  // Backend names are relabelled for the viewer.
  const json e = reduce_by_view(*op_subject_class("explain"), {{"backend", "b1"}, {"secs", 3}}, label);
  EXPECT_EQ(e, (json{{"backend", "<b1>"}, {"secs", 3}}));
  // Alternatives: the first that fits the value's kind.
  const ViewNode* runs_add = op_subject_class("runs_add");
  EXPECT_EQ(reduce_by_view(*runs_add, {{"started", 5}}, label)["started"], 5);
  EXPECT_EQ(reduce_by_view(*runs_add, {{"started", {1, {{"x", 1}}}}}, label)["started"], json::array({1, nullptr}));
  EXPECT_EQ(reduce_by_view(*runs_add, {{"started", {{"x", 1}}}}, label)["started"], nullptr);
  // A shared shape inside a field.
  const json m = reduce_by_view(*op_subject_class("move"),
                                {{"move", {{"repo", "o/a"}, {"wait", {{"on", "x"}, {"hidden", 1}}}, {"extra", 2}}}},
                                label);
  EXPECT_EQ(m, (json{{"move", {{"repo", "o/a"}, {"wait", {{"on", "x"}}}}}}));
}

}  // namespace
}  // namespace halvorix::daemon
