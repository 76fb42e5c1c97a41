// The built `halvorix daemon` measuring one check of a branch on demand: the
// check runs alone as a check job on the tenant's local backend at the
// branch's pushed head, and its outcome is kept as a measurement that
// `measure`, `move` and `log` show and that is never a check result (no
// status, no verdict).

#include <algorithm>
#include <fstream>

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "daemon/service/jobs/measurements.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

class MeasureRoadTest : public CheckJobsRoadTest {
 protected:
  // A branch pushed to the forge (no pull request) with one more commit; its head.
  std::string push_branch(const std::string& branch) {
    work->checkout("main");
    work->branch(branch, "main");
    work->checkout(branch);
    const std::string id = work->commit_files({{"change-" + branch, branch + "\n"}}, "change");
    work->git({"push", "-q", "-f", bare->dir().string(), "HEAD:refs/heads/" + branch});
    work->checkout("main");
    gh.set_branch("acme/app", branch, id);
    return id;
  }
  bound::Finished measure(const std::vector<std::string>& more) {
    std::vector<std::string> args{"call", "--tenant", "acme", "measure", "--repo", "acme/app", "--from", "feature"};
    args.insert(args.end(), more.begin(), more.end());
    return halvorix(args);
  }
  // The measurement once its state is no longer "measuring".
  std::optional<json> finished(DaemonProc& d, const std::vector<std::string>& more) {
    std::optional<json> out;
    eventually(d, [&] {
      auto done = measure(more);
      if (!done.success()) return false;
      json m = json::parse(done.out, nullptr, false);
      if (!m.is_object() || m.value("state", "") == "measuring") return false;
      out = std::move(m);
      return true;
    });
    return out;
  }
  // The ids of the usage records of `check` in the tenant's ledger, one
  // per line that names it.
  std::vector<std::string> usage_of(const std::string& check) const {
    std::vector<std::string> ids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home() / "store" / "t" / "acme" / "usage", ec)) {
      std::ifstream in(e.path());
      for (std::string line; std::getline(in, line);)
        if (auto j = json::parse(line, nullptr, false); !j.is_discarded() && j.value("check", "") == check)
          ids.push_back(j.value("id", ""));
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  size_t lines_saying(const std::string& word) const {
    size_t n = 0;
    for (const std::string& line : log_lines()) n += line.starts_with(word + " ");
    return n;
  }
};

TEST_F(MeasureRoadTest, OneCheckIsMeasuredAloneKeptAndNeverCounted) {
  backends(2);
  const std::string l = log.string();
  add_repo("acme/app",
           {{"feature", fmt::format("to: main\nchecks:\n"
                                    "  lint: {{run: 'echo \"lint $(git rev-parse HEAD)\" | tee -a {0}'}}\n"
                                    "  fails: {{run: 'echo fails >> {0}; echo broken; exit 3'}}\n"
                                    "  other: {{run: 'echo other >> {0}'}}\n",
                                    l)},
            {"main", "to: release\nchecks:\n  smoke: {run: 'true'}\n"}});
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(mirror_holds(*daemon, "acme/app")) << daemon->err();
  const std::string head = push_branch("feature");

  // The first call starts it and answers it measuring.
  auto first = measure({"--check", "lint"});
  ASSERT_TRUE(first.success()) << first.err << first.out;
  const json started = json::parse(first.out, nullptr, false);
  EXPECT_EQ(started.value("head", ""), head) << first.out;
  EXPECT_EQ(started.value("key", ""), "measure:feature:lint") << first.out;
  EXPECT_EQ(started.value("to", ""), "main") << first.out;
  EXPECT_EQ(started.value("file", ""), ".ci/feature.yaml") << first.out;
  EXPECT_EQ(started.value("counted", true), false) << first.out;

  const std::optional<json> lint = finished(*daemon, {"--check", "lint"});
  ASSERT_TRUE(lint) << daemon->err();
  EXPECT_EQ(lint->value("state", ""), "green") << lint->dump();
  EXPECT_FALSE(lint->value("backend", "").empty()) << lint->dump();
  EXPECT_NE(lint->value("log", "").find("lint " + head), std::string::npos) << lint->dump();
  EXPECT_EQ(lines_saying("lint"), 1u);
  EXPECT_EQ(lines_saying("other"), 0u) << "only the check asked for runs";
  // Its run is metered like any check's: one record in the usage ledger.
  const std::vector<std::string> metered = usage_of("lint");
  ASSERT_EQ(metered.size(), 1u);

  // The hop measured has no such check; a later hop has it (once the
  // daemon's mirror holds main, where the later hop's file is read).
  const std::string hint =
      "feature (into main) has no check smoke (its checks: fails, lint, other); smoke is a check of main moving into "
      "release: measure main's head with `--from main`, or feature's at that hop with `--onto release`";
  bound::Finished later;
  EXPECT_TRUE(eventually(*daemon, [&] {
    later = measure({"--check", "smoke"});
    return later.err.find(hint) != std::string::npos;
  })) << later.err;
  EXPECT_EQ(later.code(), 2) << later.out;
  auto astray = measure({"--check", "lint", "--onto", "nowhere"});
  EXPECT_EQ(astray.code(), 2) << astray.out;
  EXPECT_NE(astray.err.find("feature's chain (feature → main → release) never reaches nowhere: measure onto one of "
                            "its targets"),
            std::string::npos)
      << astray.err;

  // Asked again at the same head, the kept result is answered; `again` runs it again.
  auto kept = measure({"--check", "lint"});
  ASSERT_TRUE(kept.success()) << kept.err;
  EXPECT_EQ(json::parse(kept.out, nullptr, false), *lint);
  auto rerun = measure({"--check", "lint", "--again"});
  ASSERT_TRUE(rerun.success()) << rerun.err;
  EXPECT_EQ(json::parse(rerun.out, nullptr, false).value("state", ""), "measuring") << rerun.out;
  ASSERT_TRUE(eventually(*daemon, [&] { return lines_saying("lint") == 2; })) << daemon->err();
  ASSERT_TRUE(finished(*daemon, {"--check", "lint"}));
  const std::vector<std::string> twice = usage_of("lint");
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_NE(twice[0], twice[1]);

  // A failing check is measured red, with the tail of its log.
  ASSERT_TRUE(measure({"--check", "fails"}).success());
  const std::optional<json> fails = finished(*daemon, {"--check", "fails"});
  ASSERT_TRUE(fails) << daemon->err();
  EXPECT_EQ(fails->value("state", ""), "red") << fails->dump();
  EXPECT_NE(fails->value("log", "").find("broken"), std::string::npos) << fails->dump();

  // `move` lists both measurements, `log` shows one; nothing was booked or posted.
  auto move = halvorix({"call", "--tenant", "acme", "move", "--repo", "acme/app", "--from", "feature"});
  ASSERT_TRUE(move.success()) << move.err;
  const json view = json::parse(move.out, nullptr, false);
  ASSERT_EQ(view["measurements"].size(), 2u) << move.out;
  for (const json& m : view["measurements"]) EXPECT_EQ(m.value("counted", true), false) << move.out;
  EXPECT_EQ(view["verdicts"], json::array()) << move.out;
  EXPECT_TRUE(road().statuses("acme/app", head).empty());
  auto shown = halvorix({"call", "--tenant", "acme", "log", "--repo", "acme/app", "--from", "measure:feature:fails"});
  ASSERT_TRUE(shown.success()) << shown.err;
  const json log_answer = json::parse(shown.out, nullptr, false);
  EXPECT_EQ(log_answer.value("result", ""), "red") << shown.out;
  EXPECT_EQ(log_answer.value("measure", false), true) << shown.out;

  // It kept no outputs: `artifact` says so.
  auto outputs = halvorix({"call", "--tenant", "acme", "artifact", "--repo", "acme/app", "--from", "feature", "--check",
                           "lint"});
  EXPECT_NE(outputs.code(), 0) << outputs.out;
  EXPECT_NE(outputs.err.find("the measurement of lint on feature kept no outputs"), std::string::npos) << outputs.err;

  // A daemon killed and started again books nothing of a measurement twice,
  // and answers the kept result as it was.
  ::kill(daemon->pid(), SIGKILL);
  daemon->wait_exit(60s);
  daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  auto after = measure({"--check", "lint"});
  ASSERT_TRUE(after.success()) << after.err;
  EXPECT_EQ(json::parse(after.out, nullptr, false).value("state", ""), "green") << after.out;
  EXPECT_EQ(usage_of("lint"), twice);
  EXPECT_EQ(lines_saying("lint"), 2u);
}

TEST_F(MeasureRoadTest, AChecksDeclaredOutputsAreKeptWithItsMeasurementGreenOrRed) {
  backends(2);
  add_repo("acme/app",
           {{"feature", "to: main\nchecks:\n"
                        "  build: {run: 'mkdir -p dist && echo built > dist/app', outputs: [dist, report.txt]}\n"
                        "  broken: {run: 'mkdir -p dist && echo half > dist/app; exit 1', outputs: [dist]}\n"
                        "  empty: {run: 'exit 1', outputs: [dist]}\n"},
            {"main", "to: release\nchecks:\n  smoke: {run: 'true'}\n"}});
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(mirror_holds(*daemon, "acme/app")) << daemon->err();
  push_branch("feature");

  ASSERT_TRUE(measure({"--check", "build"}).success());
  const std::optional<json> build = finished(*daemon, {"--check", "build"});
  ASSERT_TRUE(build) << daemon->err();
  EXPECT_EQ(build->value("state", ""), "green") << build->dump();
  ASSERT_TRUE((*build)["artifacts"].is_object()) << build->dump();
  const json& kept = (*build)["artifacts"];
  EXPECT_EQ(kept["outputs"], json({"dist", "report.txt"})) << build->dump();
  EXPECT_EQ(kept["missing"], json({"report.txt"})) << build->dump();
  EXPECT_EQ(kept.value("sha", "").size(), 64u) << build->dump();
  EXPECT_GT(kept.value("size", 0), 0) << build->dump();
  EXPECT_FALSE(kept.value("get", "").empty()) << build->dump();
  EXPECT_EQ(build->value("why", "").find("were not kept"), std::string::npos) << build->dump();

  // `artifact` hands out the packed file (gzip: Base64 "H4sI...").
  auto page = halvorix({"call", "--tenant", "acme", "artifact", "--repo", "acme/app", "--from", "feature", "--check",
                        "build"});
  ASSERT_TRUE(page.success()) << page.err;
  const json answer = json::parse(page.out, nullptr, false);
  EXPECT_EQ(answer.value("sha", ""), kept.value("sha", "")) << page.out;
  EXPECT_TRUE(answer.value("data", "").starts_with("H4sI")) << page.out;
  EXPECT_TRUE(answer["next"].is_null()) << page.out;

  // A red run's outputs are kept as well.
  ASSERT_TRUE(measure({"--check", "broken"}).success());
  const std::optional<json> broken = finished(*daemon, {"--check", "broken"});
  ASSERT_TRUE(broken) << daemon->err();
  EXPECT_EQ(broken->value("state", ""), "red") << broken->dump();
  EXPECT_EQ((*broken)["artifacts"]["outputs"], json({"dist"})) << broken->dump();
  EXPECT_EQ((*broken)["artifacts"]["missing"], json::array()) << broken->dump();
  EXPECT_NE((*broken)["artifacts"].value("sha", ""), kept.value("sha", "")) << broken->dump();
  EXPECT_EQ(broken->value("why", "").find("were not kept"), std::string::npos) << broken->dump();

  // A run that made none of them keeps nothing, and its measurement says so.
  ASSERT_TRUE(measure({"--check", "empty"}).success());
  const std::optional<json> empty = finished(*daemon, {"--check", "empty"});
  ASSERT_TRUE(empty) << daemon->err();
  EXPECT_EQ(empty->value("state", ""), "red") << empty->dump();
  EXPECT_FALSE(empty->contains("artifacts")) << empty->dump();
  // Each answered measurement reads back through the record's own reader
  // (the view's extra keys passed over), and written again gives its keys.
  for (const json* answered : {&*build, &*broken, &*empty}) {
    auto read = base::from_json<Measured>(answered->dump());
    ASSERT_TRUE(read) << answered->dump() << ": " << read.error().to_string();
    EXPECT_EQ(read->artifacts.has_value(), answered->contains("artifacts"));
    if (read->artifacts) {
      EXPECT_EQ(read->artifacts->sha, (*answered)["artifacts"].value("sha", ""));
    }
    EXPECT_EQ(read->head, answered->value("head", ""));
    json again = base::to_json_value(*read);
    for (const auto& [k, v] : again.items()) EXPECT_EQ(v, (*answered)[k]) << k << " of " << answered->dump();
  }
  EXPECT_TRUE(empty->value("why", "").ends_with(
      "its declared outputs were not kept (it made none, or its result was reused from a run that kept none: `again` "
      "runs it)"))
      << empty->dump();
}

}  // namespace halvorix::daemon::check_jobs_road_test
