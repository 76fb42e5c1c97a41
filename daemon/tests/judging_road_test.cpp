// The built `halvorix daemon` judging pull requests end to end against the
// fake GitHub: a green change's "ci" status turns green with its verdict
// text, a red one's turns red with its verdict line and its failing check's
// work item, and what the judging booked (the move verdicts, each check's
// result with its log, the durations, the usage records and the facts of
// the runs) reads back the same after a restart, with nothing judged or
// booked twice. A secret scoped to one check reaches that check alone, and
// never its stored log.

#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "exec/output_cap.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/judging/known_holds.hpp"
#include "base/json_write.hpp"
#include "store/secret_store.hpp"
#include "daemon/tests/kept_port.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"
#include "bound/http.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon::check_jobs_road_test {

namespace {

// The last "ci" status posted on the commit.
std::optional<testing::FakeStatus> last_ci(const testing::FakeGitHub& gh, const std::string& repo,
                                           const std::string& sha) {
  std::optional<testing::FakeStatus> last;
  for (const auto& s : gh.statuses(repo, sha))
    if (s.context == "ci") last = s;
  return last;
}

}  // namespace

class JudgingRoadTest : public CheckJobsRoadTest {
 protected:
  // The move verdicts booked for the tenant, by head.
  std::map<std::string, json> verdicts_by_head() const {
  std::map<std::string, json> out;
  const auto dir = home() / "store" / "t" / "acme" / "verdicts";
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    auto parsed = json::parse(slurp(e.path()), nullptr, false);
    if (parsed.is_object()) out[parsed.value("head", "")] = parsed;
  }
  return out;
  }
  std::filesystem::path tenant_dir() const { return home() / "store" / "t" / "acme"; }
  // Every file under the tenant's folder `sub`, by its path below it.
  std::map<std::string, std::string> files_under(const std::string& sub) const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tenant_dir() / sub, ec))
      if (e.is_regular_file()) out[std::filesystem::relative(e.path(), tenant_dir() / sub).string()] = slurp(e.path());
    return out;
  }
  // The JSON lines of the day's usage or facts log.
  std::vector<json> day_lines(const std::string& sub) const {
    std::vector<json> out;
    std::ifstream in(tenant_dir() / sub / (core::format_day(core::now_unix_secs()) + ".ndjson"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  void put_secret(const std::string& name, const std::string& value, const std::vector<std::string>& checks) {
    auto opened = open_home_store(home());
    ASSERT_TRUE(opened) << opened.error().to_string();
    store::Scope scope;
    scope.repos = {"acme/app"};
    scope.checks = checks;
    ASSERT_TRUE(opened->secrets->put_secret(*seam::parse_tenant_id("acme"), name, value, scope));
  }
};

TEST_F(JudgingRoadTest, AGreenAndARedPullRequestAreJudgedBookedAndReadBackAfterARestart) {
  // Both starts serve one port, so the statuses' links to the UI stay the same.
  kept_port::KeptPort kept;
  backends(2);
  const std::string l = log.string();
  // lint sees the secret its scope names and prints it (the stored log
  // must not keep it); unit, outside the scope, must not see it. The bad
  // change's lint fails only on the change's own file, so the same check
  // on the target is green and the red is the move's own.
  put_secret("LINT_TOKEN", "s3cr3t-lint-value", {"lint"});
  add_repo("acme/app",
           {{"good", fmt::format("to: main\nchecks:\n  lint: {{run: 'echo \"lint $HALVORIX_FROM ${{LINT_TOKEN:-none}}\" >> "
                                 "{0}; echo \"token $LINT_TOKEN\"; echo \"b64 $(printf %s \"$LINT_TOKEN\" | base64)\"'}}\n"
                                 "  unit: {{run: 'echo \"unit $HALVORIX_FROM ${{LINT_TOKEN:-none}}\" >> {0}', needs: "
                                 "[lint]}}\n",
                                 l)},
            {"bad", fmt::format("to: main\nchecks:\n  lint: {{run: 'echo \"lint $HALVORIX_FROM\" >> {0}; if [ -f "
                                "change-bad ]; then echo \"error: unused variable x\"; echo \"test tests::works ... FAILED\"; "
                                "exit 3; fi'}}\n"
                                "  unit: {{run: 'echo \"unit $HALVORIX_FROM\" >> {0}', needs: [lint]}}\n",
                                l)}});
  hold_landings("acme/app");
  std::string good, bad;
  {
    auto daemon = kept.start(home(), ca);
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    good = open_pull("acme/app", "good");
    bad = open_pull("acme/app", "bad");
    ASSERT_TRUE(eventually(*daemon, [&] {
      auto g = last_ci(gh, "acme/app", good);
      auto b = last_ci(gh, "acme/app", bad);
      return g && g->state == "success" && b && b->state == "failure";
    })) << daemon->err();
    const auto g = *last_ci(gh, "acme/app", good);
    EXPECT_TRUE(g.description.starts_with("green")) << g.description;
    const auto b = *last_ci(gh, "acme/app", bad);
    EXPECT_TRUE(b.description.starts_with("red: lint")) << b.description;
    daemon->kill_now();
  }
  // Each check ran once; the red's dependant never ran. The secret reached
  // lint and not unit.
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "lint good s3cr3t-lint-value"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "unit good none"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "lint bad"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "unit bad"), 0);
  // The bad lint measured on the target (main) ran there once, green.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "lint main"), 1);

  const auto booked = verdicts_by_head();
  ASSERT_TRUE(booked.contains(good) && booked.contains(bad)) << booked.size();
  EXPECT_TRUE(booked.at(good).value("green", false));
  EXPECT_FALSE(booked.at(bad).value("green", true));
  EXPECT_EQ(booked.at(bad)["reds"], json::array({"lint"}));
  EXPECT_EQ(booked.at(good)["backend"], "halvorix-1");
  // The red's verdict carries its work item: the check, the command that
  // repeats it and its failing line.
  const json& items = booked.at(bad)["items"];
  ASSERT_TRUE(items.is_array() && items.size() == 1) << booked.at(bad).dump();
  EXPECT_EQ(items[0].value("check", ""), "lint");
  EXPECT_NE(items[0].value("repro", "").find("exit 3"), std::string::npos);
  EXPECT_NE(items[0].value("excerpt", "").find("tests::works"), std::string::npos) << items[0].dump();
  const json& notes = booked.at(bad)["notes"];
  ASSERT_TRUE(notes.is_array() && !notes.empty()) << booked.at(bad).dump();
  EXPECT_EQ(notes[0], "✗ lint") << notes.dump();
  EXPECT_NE(notes.dump().find("the check result is red whatever the rest says"), std::string::npos) << notes.dump();
  // The dependant was blocked by it.
  EXPECT_EQ(booked.at(bad)["blocked"], json::array({"unit"})) << booked.at(bad).dump();
  EXPECT_NE(notes.dump().find("~ unit: blocked: it needs `lint`, which is red"), std::string::npos) << notes.dump();

  // Each run check's result is stored under its key with its log, and its
  // seconds join its durations series.
  std::map<std::string, std::string> keys;  // "{head} {check}" -> key
  for (const auto& [h, v] : booked)
    for (const json& k : v.value("keys", json::array())) keys[h + " " + k[0].get<std::string>()] = k[1];
  ASSERT_TRUE(keys.contains(good + " lint") && keys.contains(bad + " lint")) << booked.at(good).dump();
  const auto results = files_under("results");
  const auto logs = files_under("logs");
  const std::string good_lint = keys.at(good + " lint"), bad_lint = keys.at(bad + " lint");
  ASSERT_TRUE(results.contains(good_lint + ".json") && results.contains(bad_lint + ".json")) << results.size();
  EXPECT_TRUE(json::parse(results.at(good_lint + ".json")).value("green", false));
  EXPECT_FALSE(json::parse(results.at(bad_lint + ".json")).value("green", true));
  EXPECT_NE(logs.at(bad_lint + ".log").find("error: unused variable x"), std::string::npos);
  // The secret lint printed, plain and in base64, is kept as "***".
  EXPECT_NE(logs.at(good_lint + ".log").find("token ***"), std::string::npos) << logs.at(good_lint + ".log");
  EXPECT_NE(logs.at(good_lint + ".log").find("b64 ***"), std::string::npos) << logs.at(good_lint + ".log");
  for (const auto& [name, text] : logs) EXPECT_EQ(text.find("s3cr3t-lint-value"), std::string::npos) << name;
  size_t series = 0;
  for (const auto& [name, text] : files_under("")) if (name.find("durations") != std::string::npos && !text.empty()) ++series;
  EXPECT_GE(series, 2u);

  // The usage log holds a run record for each check run, with its key; the
  // facts log holds each run.
  const auto usage = day_lines("usage");
  const auto facts = day_lines("facts");
  auto usage_of = [&](const std::string& key) {
    return std::count_if(usage.begin(), usage.end(), [&](const json& r) { return r.value("key", "") == key; });
  };
  EXPECT_EQ(usage_of(good_lint), 1);
  EXPECT_EQ(usage_of(bad_lint), 1);
  auto run_facts_of = [](const std::vector<json>& all) {
    std::multiset<std::string> out;
    for (const json& f : all)
      if (f.value("kind", "") == "check_run") out.insert(f["data"].value("key", ""));
    return out;
  };
  const auto run_facts = run_facts_of(facts);
  EXPECT_TRUE(run_facts.contains(good_lint) && run_facts.contains(bad_lint)) << json(facts).dump();

  // After a restart the verdicts read back as they were: the statuses stand
  // and nothing runs again.
  const size_t posts = gh.count("POST", "repos/acme/app/statuses/");
  auto daemon = kept.start(home(), ca);
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto g = move_of("acme/app", "good");
    auto b = move_of("acme/app", "bad");
    return g && g->value("state", "") == "green" && b && b->value("state", "") == "red";
  })) << daemon->err();
  // A whole pass after that: had it judged anything again, it would have.
  ASSERT_TRUE(passes_ran(*daemon)) << daemon->err();
  EXPECT_EQ(log_lines().size(), lines.size()) << "judged again after the restart";
  EXPECT_EQ(verdicts_by_head(), booked);
  EXPECT_EQ(files_under("results"), results);
  EXPECT_EQ(day_lines("usage").size(), usage.size()) << "booked again after the restart";
  EXPECT_EQ(run_facts_of(day_lines("facts")), run_facts) << "booked again after the restart";
  EXPECT_EQ(last_ci(gh, "acme/app", good)->state, "success");
  EXPECT_EQ(last_ci(gh, "acme/app", bad)->state, "failure");
  EXPECT_EQ(gh.count("POST", "repos/acme/app/statuses/"), posts);
  daemon->kill_now();

  // A known hold on the red head: the move says the hold's label, and its
  // red status says it too.
  Hold hold;
  hold.repo = "acme/app";
  hold.from = "bad";
  hold.head = bad;
  hold.reason = "cache key";
  hold.fix = "#17";
  hold.by = "ops";
  hold.at = core::now_unix_secs();
  ASSERT_TRUE(seam::store_write(ts(), hold_path("acme/app", "bad"), base::to_json(hold)));
  const std::string label = known_fix_label(hold);
  daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto b = move_of("acme/app", "bad");
    auto s = last_ci(gh, "acme/app", bad);
    return b && b->value("why", "") == label && s && s->description == label;
  })) << daemon->err() << move_of("acme/app", "bad")->dump();
  EXPECT_EQ(last_ci(gh, "acme/app", bad)->state, "failure");
  EXPECT_EQ(log_lines().size(), lines.size()) << "judged again under the hold";
}

}  // namespace halvorix::daemon::check_jobs_road_test

namespace halvorix::daemon::check_jobs_road_test {

// A red check whose output passes its cap (the first 1 MiB and the last 7
// MiB are kept) on a backend whose machines live for one job: the stored
// log keeps its head, the cut line and its tail, with the failing test's
// lines put back from the cut; the red's work item names the failing line;
// and the run's facts say the machine was ephemeral.
TEST_F(JudgingRoadTest, ALogOverItsCapKeepsItsFailingLinesAndTheRunSaysItsMachineWasEphemeral) {
  backends(2, true, "    lifecycle: ephemeral\n");
  const std::string l = log.string();
  add_repo("acme/app",
           {{"big", fmt::format("to: main\nchecks:\n  deep: {{run: 'echo \"deep $HALVORIX_FROM\" >> {0}; if [ -f "
                                "change-big ]; then seq 1 60000 | sed \"s/.*/filler line & of the deep check/\"; "
                                "echo \"---- tests::deep stdout ----\"; "
                                "echo \"thread main panicked at src/deep.rs:7:9:\"; "
                                "echo \"deep failure 42 went wrong\"; "
                                "seq 1 240000 | sed \"s/.*/tail line & of the deep check/\"; exit 1; fi'}}\n",
                                l)}});
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string big = open_pull("acme/app", "big");
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto c = last_ci(gh, "acme/app", big);
    return c && c->state == "failure";
  }, 150s)) << daemon->err() << core::joined(log_lines(), "\n") << move_of("acme/app", "big").value_or(json()).dump();
  daemon->kill_now();
  EXPECT_TRUE(last_ci(gh, "acme/app", big)->description.starts_with("red: deep"));

  const auto booked = verdicts_by_head();
  ASSERT_TRUE(booked.contains(big)) << booked.size();
  const json& v = booked.at(big);
  const json& items = v["items"];
  ASSERT_TRUE(items.is_array() && items.size() == 1) << v.dump();
  const std::string excerpt = items[0].value("excerpt", "");
  EXPECT_NE(excerpt.find("panicked at src/deep.rs:7:9"), std::string::npos) << excerpt;
  EXPECT_NE(excerpt.find("deep failure 42 went wrong"), std::string::npos) << excerpt;

  std::string key;
  for (const json& k : v.value("keys", json::array()))
    if (k[0] == "deep") key = k[1];
  ASSERT_FALSE(key.empty()) << v.dump();
  const std::string kept = slurp(tenant_dir() / "logs" / (key + ".log"));
  // The cap counts the job's output with its step tags; the step's log is
  // what is left of it without them.
  EXPECT_LT(kept.size(), (8u << 20) + (64u << 10)) << "the log is kept to its cap";
  EXPECT_GT(kept.size(), 5u << 20);
  // The step's log: its head, the line that says how much was cut, the
  // failing test's lines put back from the cut, then its tail.
  const size_t failing = kept.find("deep failure 42 went wrong");
  ASSERT_NE(failing, std::string::npos) << "the failing test's lines come back from the cut";
  EXPECT_LT(kept.find("filler line 1 of the deep check"), failing) << "its head is kept";
  EXPECT_EQ(kept.find("filler line 59000 of the deep check"), std::string::npos) << "its middle is cut";
  EXPECT_LT(failing, kept.find("tail line 239000 of the deep check"));
  EXPECT_NE(kept.find("---- tests::deep stdout ----\nthread main panicked at src/deep.rs:7:9:\ndeep failure 42 went wrong\n"),
            std::string::npos);
  EXPECT_NE(kept.find("tail line 240000 of the deep check\n"), std::string::npos) << "its tail is whole";
  const size_t cut = kept.find(" bytes of output cut here (a log keeps its first");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_LT(kept.find("filler line 1 of the deep check"), cut);
  EXPECT_LT(cut, failing);

  // The run's facts: the machine object says the backend's machines are
  // ephemeral, and the log's bytes are the kept ones.
  const auto facts = day_lines("facts");
  std::vector<json> runs;
  for (const json& f : facts)
    if (f.value("kind", "") == "check_run" && f["data"].value("key", "") == key) runs.push_back(f["data"]);
  ASSERT_EQ(runs.size(), 1u) << json(facts).dump().substr(0, 2000);
  EXPECT_EQ(runs[0]["backend"]["ephemeral"], true) << runs[0].dump();
  EXPECT_EQ(runs[0]["backend"]["name"], "halvorix-1") << runs[0].dump();
  EXPECT_EQ(runs[0]["outcome"], "red");
  EXPECT_LT(runs[0].value("log_bytes", uint64_t{0}), uint64_t{(8u << 20) + (64u << 10)});
}

// A tree with a dependency manifest: the judged commit is checked out ahead
// of the job, a check that runs the package manager gets its cache
// directory restored and pointed at, and one that does not gets none. A
// check requiring a command the backend lacks is not run red: its move
// waits, with no run and no verdict. A change to the rules runs without the
// tenant's secrets until a code owner approves it.
TEST_F(JudgingRoadTest, BuildCachesAreLaidAMissingCommandWaitsAndARulesChangeGetsNoSecrets) {
  backends(2);
  const std::string l = log.string();
  add_repo("acme/app",
           {{"cached", fmt::format("to: main\nchecks:\n  deps: {{run: 'npm --version >/dev/null 2>&1 || true; echo "
                                   "\"deps $npm_config_cache\" >> {0}'}}\n"
                                   "  plain: {{run: 'echo \"plain ${{npm_config_cache:-none}}\" >> {0}'}}\n",
                                   l)},
            {"tool", fmt::format("to: main\nchecks:\n  lint: {{run: 'echo lint >> {0}', requires: "
                                 "[halvorix-no-such-tool]}}\n",
                                 l)},
            {"rules", fmt::format("to: main\nchecks:\n  seen: {{run: 'echo \"rules ${{RULES_TOKEN:-none}}\" >> {0}'}}\n", l)}});
  put_secret("RULES_TOKEN", "rules-secret-value", {});
  work->commit_files({{"package-lock.json", "{\"lockfileVersion\": 3}\n"}}, "lock");
  work->git({"push", "-q", "-f", bare->dir().string(), "main:refs/heads/main"});
  gh.set_branch("acme/app", "main", work->rev("main"));
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string cached = open_pull("acme/app", "cached");
  const std::string tool = open_pull("acme/app", "tool");
  // A change to the rules themselves: judged without the tenant's secrets
  // until a .ci/ code owner approves it.
  work->checkout("main");
  work->branch("rules", "main");
  work->checkout("rules");
  const std::string rules = work->commit_files({{".ci/rules.yaml", fmt::format("to: main\nchecks:\n  seen: {{run: 'echo \"rules ${{RULES_TOKEN:-none}}\" >> {0}; true'}}\n", l)}}, "rules");
  work->git({"push", "-q", "-f", bare->dir().string(), "HEAD:refs/heads/rules"});
  work->checkout("main");
  gh.set_branch("acme/app", "rules", rules);
  testing::FakePull pull;
  pull.title = "rules";
  pull.head = "rules";
  pull.head_sha = rules;
  gh.add_pull("acme/app", pull);
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto c = last_ci(gh, "acme/app", cached);
    const auto seen = log_lines();
    return c && c->state == "success" && std::find(seen.begin(), seen.end(), "rules none") != seen.end();
  }, 120s)) << daemon->err() << core::joined(log_lines(), "\n");
  // The tool move was judged meanwhile, and waits, saying on what: no
  // verdict, no run.
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto t = move_of("acme/app", "tool");
    return t && t->value("state", "") == "waiting" &&
           t->value("why", "").find("no backend here provides all its checks require (halvorix-no-such-tool)") !=
               std::string::npos;
  })) << daemon->err();
  ASSERT_TRUE(passes_ran(*daemon)) << daemon->err();
  EXPECT_FALSE(verdicts_by_head().contains(tool));
  daemon->kill_now();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u) << core::joined(lines, "\n");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "rules none"), 1) << core::joined(lines, "\n");
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& s) {
    return s.starts_with("deps ") && s.find("/.git/halvorix-dirs/npm") != std::string::npos;
  })) << core::joined(lines, "\n");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "plain none"), 1);
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "lint") == lines.end());
}

}  // namespace halvorix::daemon::check_jobs_road_test

namespace halvorix::daemon::check_jobs_road_test {

// Fail-fast inside the one lanes job of a move: the move's own red stops the
// checks still waiting in the job (`after` it), except one marked `always`;
// each stopped check is noted and booked as not run. A red that dooms
// nothing (it fails the same way on the target) stops nothing for good:
// what it held back runs after it is judged.
TEST_F(JudgingRoadTest, ARedThatDoomsTheMoveStopsTheChecksStillWaitingInItsJob) {
  backends(2);
  const std::string l = log.string();
  add_repo("acme/app",
           {{"doomed", fmt::format("to: main\nchecks:\n"
                                   "  bad: {{run: 'if [ -f change-doomed ]; then echo \"test tests::works ... FAILED\"; "
                                   "exit 3; fi'}}\n"
                                   "  later: {{run: 'echo \"later $HALVORIX_FROM\" >> {0}', after: [bad]}}\n"
                                   "  collect: {{run: 'echo \"collect $HALVORIX_FROM\" >> {0}', after: [bad], always: true}}\n",
                                   l)},
            {"vague", fmt::format("to: main\nchecks:\n"
                                  "  vague: {{run: 'echo \"test tests::works ... FAILED\"; exit 3'}}\n"
                                  "  then: {{run: 'echo \"then $HALVORIX_FROM\" >> {0}', after: [vague]}}\n",
                                  l)}});
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string doomed = open_pull("acme/app", "doomed");
  const std::string vague = open_pull("acme/app", "vague");
  ASSERT_TRUE(eventually(*daemon, [&] {
    const auto booked = verdicts_by_head();
    return booked.contains(doomed) && booked.contains(vague);
  })) << daemon->err() << move_of("acme/app", "doomed").value_or(json()).dump()
      << move_of("acme/app", "vague").value_or(json()).dump();
  daemon->kill_now();
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "later doomed"), 0) << core::joined(lines, "\n");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "collect doomed"), 1) << core::joined(lines, "\n");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "then vague"), 1) << core::joined(lines, "\n");

  const auto booked = verdicts_by_head();
  const json& v = booked.at(doomed);
  EXPECT_FALSE(v.value("green", true));
  EXPECT_EQ(v["reds"], json::array({"bad"})) << v.dump();
  EXPECT_NE(v["notes"].dump().find("the check result is red whatever the rest says"), std::string::npos) << v.dump();
  json outcome_of = json::object();
  for (const json& c : v["checks"]) outcome_of[c[0].get<std::string>()] = c[1];
  EXPECT_EQ(outcome_of.value("later", ""), "not run: doomed") << v.dump();
  EXPECT_EQ(outcome_of.value("collect", ""), "green") << v.dump();
  // The stopped check is booked as a run fail-fast skipped.
  const auto usage = day_lines("usage");
  EXPECT_EQ(std::count_if(usage.begin(), usage.end(), [](const json& r) {
              return r.value("check", "") == "later" && r.value("kind", "") == "skipped" &&
                     r["life"].value("stop_detail", r["life"].value("detail", "")) == "fail_fast";
            }),
            1)
      << json(usage).dump();
  // What the standing red held back ran after it was judged.
  const json& w = booked.at(vague);
  json vague_of = json::object();
  for (const json& c : w["checks"]) vague_of[c[0].get<std::string>()] = c[1];
  EXPECT_EQ(vague_of.value("then", ""), "green") << w.dump();
}

// The check a release step names keeps its build beside the backend's work
// folder, under the judged commit and the version a release of it would get,
// so the release need not build it again.
TEST_F(JudgingRoadTest, TheCheckAReleaseNamesKeepsItsBuildForTheRelease) {
  backends(1);
  add_repo("acme/app",
           {{"kept", "to: main\nchecks:\n"
                     "  build: {run: 'mkdir -p out && echo \"built $HALVORIX_TARGET $HALVORIX_RELEASE_VERSION\" > out/hx'}\n"
                     "on:\n  move: [build]\n  landed:\n"
                     "    - release: {name: hx, targets: [x86_64-unknown-linux-gnu], series: \"1.4\", check: build, "
                     "artifact: out/hx, key: K}\n"}});
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head = open_pull("acme/app", "kept");
  ASSERT_TRUE(eventually(*daemon, [&] { return verdicts_by_head().contains(head); })) << daemon->err();
  daemon->kill_now();
  EXPECT_TRUE(verdicts_by_head().at(head).value("green", false)) << verdicts_by_head().at(head).dump();
  std::vector<std::string> kept;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(workdir / ".releases", ec))
    if (e.is_regular_file())
      kept.push_back(std::filesystem::relative(e.path(), workdir / ".releases").string() + ": " + slurp(e.path()));
  ASSERT_EQ(kept.size(), 1u) << core::joined(kept, "\n");
  EXPECT_TRUE(kept[0].ends_with("/1.4.0/hx-x86_64-unknown-linux-gnu: built x86_64-unknown-linux-gnu 1.4.0\n")) << kept[0];
}

}  // namespace halvorix::daemon::check_jobs_road_test

namespace halvorix::daemon::check_jobs_road_test {

// The test scope of a cargo workspace on the road: a change that touches no
// crate leaves a scoped check nothing to run ("not affected", green
// verdict); one that touches a crate runs it narrowed to that crate and its
// dependants; a check that fails narrowed is not charged: the move waits
// with its whole-scope record written, runs it again whole, and a green
// whole run keeps it whole from then on.
TEST_F(JudgingRoadTest, AScopedCheckRunsNarrowedToWhatTheChangeAffectsOrNotAtAll) {
  backends(2);
  const std::string l = log.string();
  // "--workspace" is rewritten by the scope: the second line holds only on
  // a whole run.
  const std::string scoped = fmt::format(
      "to: main\nchecks:\n"
      "  lint: {{run: 'echo \"lint $HALVORIX_FROM\" >> {0}'}}\n"
      "  test:\n    scope: affected\n    run: |\n      echo test \"$HALVORIX_FROM\" --workspace >> {0}\n"
      "      set -- --workspace\n      [ \"$1\" = --workspace ] || [ \"$HALVORIX_FROM\" != narrowed ]\n",
      l);
  add_repo("acme/app", {{"docs", scoped}, {"crate-c", scoped}, {"narrowed", scoped}});
  const std::string member = "[package]\nname = \"{}\"\nversion = \"0.1.0\"\nedition = \"2021\"\n";
  work->commit_files({{"Cargo.toml", std::string("[workspace]\nmembers = [\"crates/a\", \"crates/b\", \"crates/c\"]\n"
                                                 "resolver = \"2\"\n")},
                      {"crates/a/Cargo.toml", fmt::format(fmt::runtime(member), "a")},
                      {"crates/a/src/lib.rs", std::string("pub fn a() {}\n")},
                      {"crates/b/Cargo.toml", fmt::format(fmt::runtime(member), "b") + "\n[dependencies]\na = { path = \"../a\" }\n"},
                      {"crates/b/src/lib.rs", std::string("pub fn b() { a::a() }\n")},
                      {"crates/c/Cargo.toml", fmt::format(fmt::runtime(member), "c")},
                      {"crates/c/src/lib.rs", std::string("pub fn c() {}\n")}},
                     "workspace");
  work->git({"push", "-q", "-f", bare->dir().string(), "main:refs/heads/main"});
  gh.set_branch("acme/app", "main", work->rev("main"));
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string docs = open_pull_with("acme/app", "docs", {{"docs/guide.md", std::string("guide\n")}});
  const std::string crate_c =
      open_pull_with("acme/app", "crate-c", {{"crates/c/src/lib.rs", std::string("pub fn c() { }\n")}});
  const std::string narrowed =
      open_pull_with("acme/app", "narrowed", {{"crates/a/src/lib.rs", std::string("pub fn a() { }\n")}});
  ASSERT_TRUE(eventually(*daemon, [&] {
    const auto booked = verdicts_by_head();
    return booked.contains(docs) && booked.contains(crate_c);
  }, 240s)) << daemon->err() << move_of("acme/app", "docs").value_or(json()).dump();

  const auto booked = verdicts_by_head();
  auto outcome_of = [](const json& v, const std::string& check) {
    for (const json& c : v["checks"])
      if (c[0] == check) return c[1].get<std::string>();
    return std::string();
  };
  EXPECT_TRUE(booked.at(docs).value("green", false)) << booked.at(docs).dump();
  EXPECT_EQ(outcome_of(booked.at(docs), "test"), "not affected") << booked.at(docs).dump();
  EXPECT_EQ(outcome_of(booked.at(docs), "lint"), "green");
  EXPECT_NE(booked.at(docs)["notes"].dump().find("scope: Crates({})"), std::string::npos) << booked.at(docs).dump();
  EXPECT_TRUE(booked.at(crate_c).value("green", false)) << booked.at(crate_c).dump();
  EXPECT_NE(booked.at(crate_c)["notes"].dump().find("scope: Crates({\\\"c\\\"})"), std::string::npos)
      << booked.at(crate_c).dump();
  // The workspace metadata was captured on the backend once per judged commit
  // and kept.
  EXPECT_GE(files_under("meta").size(), 2u);

  // The check that failed narrowed was not charged: its whole-scope record
  // was written and the move waited to run it whole; once it ran whole,
  // green, the record keeps it whole.
  ASSERT_TRUE(eventually(*daemon, [&] { return !files_under("scope/whole").empty(); }, 240s))
      << daemon->err() << move_of("acme/app", "narrowed").value_or(json()).dump();
  EXPECT_EQ(files_under("scope/whole").size(), 1u);
  const bool judged_whole = eventually(*daemon, [&] { return verdicts_by_head().contains(narrowed); }, 240s);
  daemon->kill_now();
  const auto lines = log_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "test narrowed -p a -p b"), 1) << core::joined(lines, "\n");
  if (judged_whole) {
    const json whole = verdicts_by_head().at(narrowed);
    EXPECT_TRUE(whole.value("green", false)) << whole.dump();
    EXPECT_NE(whole["notes"].dump().find(
                  "~ test: green whole where it failed narrowed to the affected crates: it runs whole from now on"),
              std::string::npos)
        << whole.dump();
    EXPECT_TRUE(json::parse(files_under("scope/whole").begin()->second).value("learned", false));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "test narrowed --workspace"), 1) << core::joined(lines, "\n");
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "test docs --workspace"), 0) << core::joined(lines, "\n");
  // The move's own run, and the merge train's run of it on the target when
  // it boards (its result key differs while the tenant's secrets are
  // withheld from the rules change): narrowed each time, never whole.
  EXPECT_GE(std::count(lines.begin(), lines.end(), "test crate-c -p c"), 1) << core::joined(lines, "\n");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "test crate-c --workspace"), 0) << core::joined(lines, "\n");
}

// A change that adds a check of its own to its branch file: the check runs
// without the tenant's secrets while the target's unchanged check keeps
// them; once a code owner of .ci/ approves the head, the same content of
// .ci/ gets them, across a push outside .ci/; one byte more in .ci/ and the
// added check is without them again.
TEST_F(JudgingRoadTest, ACheckAChangeAddsGetsSecretsOnlyOnceACodeOwnerApprovesItsCiContent) {
  backends(2);
  const std::string l = log.string();
  put_secret("TOKEN", "tok-value", {});
  const std::string target_file =
      fmt::format("to: main\nchecks:\n  base: {{run: 'echo \"base $(cat stamp) ${{TOKEN:-none}}\" >> {0}'}}\n", l);
  add_repo("acme/app", {{"leaky", target_file}});
  work->commit_files({{"CODEOWNERS", "/.ci/ @alice\n"}, {"stamp", "main\n"}}, "owners");
  work->git({"push", "-q", "-f", bare->dir().string(), "main:refs/heads/main"});
  gh.set_branch("acme/app", "main", work->rev("main"));
  hold_landings("acme/app");

  // The change: its own `leak` check beside the target's `base`.
  auto push_leaky = [&](const std::map<std::string, std::optional<std::string>>& files) {
    work->checkout("leaky");
    const std::string id = work->commit_files(files, "leaky");
    work->git({"push", "-q", "-f", bare->dir().string(), "HEAD:refs/heads/leaky"});
    work->checkout("main");
    gh.set_branch("acme/app", "leaky", id);
    return id;
  };
  const std::string leaky_file =
      target_file + fmt::format("  leak: {{run: 'echo \"leak $(cat stamp) ${{TOKEN:-none}}\" >> {0}'}}\n", l);
  work->branch("leaky", "main");
  const std::string first = push_leaky({{".ci/leaky.yaml", leaky_file}, {"stamp", "one\n"}});
  testing::FakePull pull;
  pull.title = "leaky";
  pull.head = "leaky";
  gh.add_pull("acme/app", pull);
  auto has_line = [&](const std::string& line) {
    const auto seen = log_lines();
    return std::find(seen.begin(), seen.end(), line) != seen.end();
  };

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] { return has_line("leak one none") && has_line("base one tok-value"); }))
      << daemon->err() << core::joined(log_lines(), "\n");
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto m = move_of("acme/app", "leaky");
    return m && m->value("why", "").find("changes checks: adds leak; no secrets until approved by a maintainer or "
                                         "@alice") != std::string::npos;
  })) << daemon->err() << move_of("acme/app", "leaky").value_or(json()).dump();
  ASSERT_TRUE(eventually(*daemon, [&] { return verdicts_by_head().contains(first); })) << daemon->err();
  const auto withheld = verdicts_by_head();
  const std::string notes = withheld.at(first).dump();
  EXPECT_NE(notes.find("~ leak: run without the tenant's secrets until a .ci/ code owner approves"),
            std::string::npos)
      << notes;

  // alice, a code owner of .ci/, approves this head: the `approve` op, sent
  // to the running daemon with her own token. An agent's token is refused.
  const TokenPlace tenant = TokenPlace::of(ts());
  auto alice = mint_at_shell(tenant, "alice", {TokenScope::operate}, 0, core::now_unix_secs());
  auto robot = mint_at_shell(tenant, "robot", {TokenScope::agent, TokenScope::operate}, 0, core::now_unix_secs());
  ASSERT_TRUE(alice && robot);
  const Home at_home{home(), store, nullptr, nullptr};
  auto approve_as = [&](const std::string& token) {
    const HostCallSender as_caller = [&token](std::string_view url, std::string_view, std::string_view op,
                                              const json& args) -> Result<json> {
      auto request =
          bound::http_request(bound::bounded_http_agent_default(), "POST", fmt::format("{}/api/{}", url, op));
      request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
      HX_ASSIGN(auto response, bound::bounded_http_request_with_body(request, args));
      if (response.status != 200) return fail("{} {}", response.status, response.body);
      return json::parse(response.body);
    };
    return host_call(at_home, "acme", "approve", json{{"repo", "acme/app"}, {"from", "leaky"}, {"head", first}},
                     as_caller);
  };
  auto refused = approve_as(robot->token);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("approvals come from people, never an agent's token"),
            std::string::npos)
      << refused.error().to_string();
  auto approved = approve_as(alice->token);
  ASSERT_TRUE(approved) << approved.error().to_string();
  EXPECT_EQ((*approved)["by"], "alice");
  EXPECT_EQ((*approved)["head"], first);
  ASSERT_TRUE(eventually(*daemon, [&] { return has_line("leak one tok-value"); }))
      << daemon->err() << core::joined(log_lines(), "\n");
  const std::string key = work->git({"rev-parse", first + ":.ci"});
  const json recorded = json::parse(slurp(tenant_dir() / "ci-approvals" / "acme__app" / (key + ".json")));
  EXPECT_EQ(recorded["by"], json::array({"alice"}));
  EXPECT_EQ(recorded["head"], first);

  // A push outside .ci/ keeps the approval; one byte more in .ci/ loses it.
  push_leaky({{"stamp", "two\n"}});
  ASSERT_TRUE(eventually(*daemon, [&] { return has_line("leak two tok-value"); }))
      << daemon->err() << core::joined(log_lines(), "\n");
  push_leaky({{".ci/leaky.yaml", leaky_file + " \n"}, {"stamp", "three\n"}});
  ASSERT_TRUE(eventually(*daemon, [&] { return has_line("leak three none") && has_line("base three tok-value"); }))
      << daemon->err() << core::joined(log_lines(), "\n");
  daemon->kill_now();
  const auto lines = log_lines();
  EXPECT_FALSE(has_line("leak three tok-value")) << core::joined(lines, "\n");
  EXPECT_FALSE(has_line("leak two none")) << core::joined(lines, "\n");
}

// A forge issue labelled for agents is work: the running daemon's issues
// thread raises it (an unlabelled one stays out), `work` lists it claimable,
// an agent's `claim` takes it and the agent's own `my_work` shows it.
TEST_F(CheckJobsRoadTest, AnIssueLabelledForAgentsIsWorkThatAnAgentClaimsAndSeesAsItsOwn) {
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  unit: {run: 'true'}\n"}});
  auto found = find_repo(ts(), "acme/app");
  ASSERT_TRUE(found && *found);
  Repo repo = **found;
  repo.agents = true;
  repo.issues = Issues::labelled("agents");
  ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
  testing::FakeIssue wanted;
  wanted.title = "the sign-up form drops a field";
  wanted.labels = {"agents"};
  const uint64_t number = gh.add_issue("acme/app", wanted);
  testing::FakeIssue other;
  other.title = "a question for people";
  gh.add_issue("acme/app", other);

  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  auto robo = mint_at_shell(TokenPlace::of(ts()), "robo", {TokenScope::agent, TokenScope::operate}, 0,
                            core::now_unix_secs());
  ASSERT_TRUE(robo);
  const Home at_home{home(), store, nullptr, nullptr};
  const std::string token = robo->token;
  const HostCallSender as_robo = [&token](std::string_view url, std::string_view, std::string_view op,
                                          const json& args) -> Result<json> {
    auto request = bound::http_request(bound::bounded_http_agent_default(), "POST", fmt::format("{}/api/{}", url, op));
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
    HX_ASSIGN(auto response, bound::bounded_http_request_with_body(request, args));
    if (response.status != 200) return fail("{} {}", response.status, response.body);
    return json::parse(response.body);
  };
  json listed;
  ASSERT_TRUE(eventually(*daemon, [&] {
    auto got = host_call(at_home, "acme", "work", json{{"type", "issue"}}, as_robo);
    if (!got || !got->is_array() || got->empty()) return false;
    listed = *got;
    return true;
  })) << daemon->err();
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["issue"], number);
  EXPECT_EQ(listed[0]["title"], wanted.title);
  EXPECT_TRUE(listed[0]["claimable"].get<bool>()) << listed.dump();

  auto claimed = host_call(at_home, "acme", "claim", json{{"type", "issue"}}, as_robo);
  ASSERT_TRUE(claimed) << claimed.error().to_string();
  EXPECT_EQ((*claimed)["work"]["issue"], number);
  auto mine = host_call(at_home, "acme", "my_work", json::object(), as_robo);
  ASSERT_TRUE(mine) << mine.error().to_string();
  ASSERT_EQ((*mine)["issues"].size(), 1u) << mine->dump();
  EXPECT_EQ((*mine)["issues"][0]["line"],
            fmt::format("acme/app #{} {}: yours to resolve: open a change request and report it", number,
                        wanted.title));
  daemon->kill_now();
}

}  // namespace halvorix::daemon::check_jobs_road_test
