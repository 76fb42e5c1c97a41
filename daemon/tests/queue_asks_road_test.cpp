// The built `halvorix daemon` answering what people and agents ask of the
// queue through `halvorix call`: `run_event` queues a branch file's manual
// checks or its schedules at the target's tip, and their results land in
// `events`; `recheck` judges a red change again at its head once, on its
// owner's word; `rejudge` judges it again from scratch.

#include "daemon/service/judging/state_readers.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

class QueueAsksRoadTest : public CheckJobsRoadTest {
 protected:
  // The call's answer; the test fails when the call does.
  json answer(const std::vector<std::string>& words) {
    const bound::Finished done = call_here(home(), words);
    EXPECT_EQ(done.code(), 0) << done.out << done.err;
    return json::parse(done.out, nullptr, false);
  }
  // The refusal's words on standard error; the test fails when the call
  // does not fail.
  std::string refusal(const std::vector<std::string>& words) {
    const bound::Finished done = call_here(home(), words);
    EXPECT_NE(done.code(), 0) << done.out;
    return done.err;
  }
  std::vector<json> events() {
    auto listed = json::parse(call_here(home(), {"events"}).out, nullptr, false);
    return listed.is_array() ? std::vector<json>(listed.begin(), listed.end()) : std::vector<json>{};
  }
  size_t lines_saying(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : log_lines()) n += line == text;
    return n;
  }
};

TEST_F(QueueAsksRoadTest, RunEventQueuesManualChecksAndSchedulesAtTheTargetsTipAndRefusesTheRest) {
  backends(1);
  const std::string unit = yaml_text(fmt::format("echo \"ran $HALVORIX_CONTEXT\" >> {}", log.string()));
  add_repo("acme/app",
           {{"default", fmt::format("to: main\non:\n  move: [unit]\n  manual: [unit]\n"
                                    "  schedule: [{{checks: [unit], cron: '0 3 * * *'}}, {{checks: [unit], cron: '0 4 * * *'}}]\n"
                                    "checks:\n  unit: {{run: {}}}\n",
                                    unit)},
            {"other", fmt::format("to: main\non:\n  move: [unit]\nchecks:\n  unit: {{run: {}}}\n", unit)},
            // Its events never fire: each refusal that lists the files says why.
            {"broken", "to: main\non:\n  manual: [unit\n"}});
  const std::string tip = work->git({"rev-parse", "main"});
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(mirror_holds(*daemon, "acme/app")) << daemon->err();

  // Refusals change nothing.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } refused[] = {
      {{"--event", "push"}, "`push`: run_event runs `manual` or `schedule` (the others fire on their own)"},
      {{"--file", "nope"},
       "no .ci/nope.yaml with `on:` events (the files with events: default, other); main:.ci/broken.yaml does not "
       "parse, so its events never fire: "},
      {{"--file", "other"}, "other: no check runs on `manual`"},
  };
  for (const auto& r : refused) {
    std::vector<std::string> words{"run_event", "--repo", "acme/app"};
    words.insert(words.end(), r.args.begin(), r.args.end());
    const std::string err = refusal(words);
    EXPECT_NE(err.find(r.says), std::string::npos) << err;
  }

  EXPECT_EQ(answer({"run_event", "--repo", "acme/app", "--event", "schedule"}),
            (json{{"queued", {"default: schedule 0 3 * * *", "default: schedule 0 4 * * *"}}, {"at", tip}}));
  EXPECT_EQ(answer({"run_event", "--repo", "acme/app"}), (json{{"queued", {"default: manual"}}, {"at", tip}}));

  std::map<std::string, json> booked;
  ASSERT_TRUE(eventually(*daemon, [&] {
    booked.clear();
    for (const json& e : events())
      if (e.value("state", "") == "green") booked[e.value("event", "")] = e;
    return booked.size() == 3;
  }, 180s)) << daemon->err() << json(events()).dump();
  for (const auto& [event, e] : booked) {
    EXPECT_EQ(e.value("sha", ""), tip) << e.dump();
    EXPECT_EQ(e["checks"], json::parse(R"([["unit","green"]])")) << e.dump();
  }
  EXPECT_TRUE(booked.contains("manual"));
  EXPECT_TRUE(booked.contains("schedule 0 3 * * *"));
  EXPECT_TRUE(booked.contains("schedule 0 4 * * *"));
  daemon->kill_now();
}

TEST_F(QueueAsksRoadTest, ARecheckJudgesAnOwnedRedHeadAgainOnceAndARejudgeJudgesItAgainFromScratch) {
  backends(1);
  add_repo("acme/app",
           {{"feature", fmt::format("to: main\nchecks:\n  unit: {{run: {}}}\n",
                                    yaml_text(fmt::format("echo \"ran $HALVORIX_HEAD\" >> {}; false", log.string())))}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "feature");
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "feature");
    return m && m->value("state", "") == "red";
  }, 120s)) << daemon->err();
  ASSERT_EQ(lines_saying("ran " + head), 1u);

  const std::vector<std::string> ask{"recheck", "--repo", "acme/app", "--from", "feature", "--reason", "flaky runner"};
  // Not the caller's change until it declares it done.
  EXPECT_NE(refusal(ask).find("feature is not your change: its owner asks for a rejudge (or the repo's owner, with "
                              "`rejudge`)"),
            std::string::npos);
  answer({"done", "--repo", "acme/app", "--branch", "feature"});
  const struct {
    std::vector<std::string> words;
    std::string says;
  } refused[] = {
      {{"recheck", "--repo", "acme/app", "--from", "feature", "--reason", "  "}, "say why the red is not the change's"},
      {{"recheck", "--repo", "acme/app", "--from", "nope", "--reason", "x"}, "no move from nope in acme/app"},
  };
  for (const auto& r : refused) {
    const std::string err = refusal(r.words);
    EXPECT_NE(err.find(r.says), std::string::npos) << err;
  }

  const json asked = answer(ask);
  EXPECT_EQ(asked.value("asked", false), true) << asked.dump();
  EXPECT_EQ(asked.value("head", ""), head) << asked.dump();
  EXPECT_EQ(asked["checks"], json::array({"unit"})) << asked.dump();
  EXPECT_GE(asked.value("results_forgotten", 0), 1) << asked.dump();

  // Judged again at the same head; still red, so the request settles red.
  std::optional<std::vector<core::Recheck>> list;
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto read = read_rechecks(ts(), "acme/app", "feature");
    if (!read || !*read) return false;
    list = **read;
    return list->size() == 1 && list->front().outcome.has_value();
  }, 180s)) << daemon->err();
  EXPECT_EQ(list->front().outcome, "red");
  EXPECT_TRUE(list->front().settled.has_value());
  EXPECT_EQ(list->front().reason, "flaky runner");
  EXPECT_EQ(lines_saying("ran " + head), 2u);
  // Red again at the same head: a second request is refused.
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "feature");
    return m && m->value("state", "") == "red";
  }, 120s)) << daemon->err();
  EXPECT_NE(refusal(ask).find(fmt::format("a rejudge of feature at {} was asked once already (flaky runner): push a "
                                          "new head, or ask the repo's owner",
                                          head.substr(0, 10))),
            std::string::npos);

  // A rejudge forgets the move's verdicts and results, and it runs again.
  const json rejudged = answer({"rejudge", "--repo", "acme/app", "--from", "feature"});
  EXPECT_GE(rejudged.value("forgotten", 0), 1) << rejudged.dump();
  EXPECT_GE(rejudged.value("results_forgotten", 0), 1) << rejudged.dump();
  EXPECT_EQ(rejudged.value("comparisons_forgotten", -1), 0) << rejudged.dump();
  ASSERT_TRUE(eventually(*daemon, [&] { return lines_saying("ran " + head) == 3; }, 180s)) << daemon->err();
  // A move with nothing booked forgets nothing.
  EXPECT_EQ(answer({"rejudge", "--repo", "acme/app", "--from", "nothing"}),
            (json{{"forgotten", 0}, {"comparisons_forgotten", 0}, {"results_forgotten", 0}}));
  daemon->kill_now();
}

}  // namespace halvorix::daemon::check_jobs_road_test
