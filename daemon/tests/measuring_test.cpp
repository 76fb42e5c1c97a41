// Measurements apart from their job: the outcome words a measurement reads
// as green or red, the conflict line it keeps, and the pages and errors of
// the outputs it kept.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_value.hpp"
#include "base/json_write.hpp"
#include "base/record.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/measuring.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "forge/forge_helpers.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "store/record_files.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::measuring_test {

using json = nlohmann::json;
using plain_service_test::PlainServiceTest;

TEST(MeasuredState, EveryOutcomeWordIsGreenOrRed) {
  for (std::string_view w : {"green", "reused", "not affected", "standing", "flaky", "quarantined", "as on the target"})
    EXPECT_EQ(measured_state_of(w), std::optional<std::string>("green")) << w;
  for (std::string_view w : {"red", "blocked", "judged nothing", "blocked by target", "blocked behind target", "config",
                             "not run: doomed"})
    EXPECT_EQ(measured_state_of(w), std::optional<std::string>("red")) << w;
  EXPECT_EQ(measured_state_of("measuring"), std::nullopt);

  EXPECT_EQ(conflict_text_of("RED: feature does not merge onto main (a.txt)"),
            std::optional<std::string>("feature does not merge onto main (a.txt)"));
  EXPECT_EQ(conflict_text_of("RED: lint failed"), std::nullopt);
  EXPECT_EQ(conflict_text_of("note: feature does not merge onto main"), std::nullopt);
}

// The record's JSON form: an empty `key` and no `onto` are left out, an
// unset `change` and `log` are null; a key it does not know is skipped.
TEST(MeasuredState, TheRecordsFormLeavesOutAnEmptyKeyAndNoOnto) {
  Measured m;
  m.repo = "acme/app";
  m.from = "fix";
  m.check = "lint";
  m.head = "h1";
  m.state = "green";
  m.at = 5;
  const std::string plain = base::to_json(m);
  EXPECT_EQ(plain,
            R"({"repo":"acme/app","from":"fix","change":null,"check":"lint","head":"h1","state":"green","by":"",)"
            R"("at":5,"secs":0,"backend":"","why":"","log":null,"counted":false,"to":"","file":""})");
  EXPECT_EQ(base::to_json_value(m).dump(), json::parse(plain).dump());
  m.key = "measure:fix:lint";
  m.onto = "main";
  m.change = 7;
  const std::string full = base::to_json(m);
  EXPECT_NE(full.find(R"("log":null,"key":"measure:fix:lint","counted":false,"to":"","onto":"main")"), std::string::npos)
      << full;
  auto noted = base::from_json<Measured>(full.substr(0, full.size() - 1) + R"(,"note":"x"})");
  ASSERT_TRUE(noted) << noted.error().to_string();
  EXPECT_EQ(base::to_json(*noted), full);
}

class MeasurementPages : public PlainServiceTest {
 protected:
  Measured measured(std::string state, std::optional<KeptOutputs> kept = std::nullopt) const {
    Measured m;
    m.repo = "acme/app";
    m.from = "feature";
    m.check = "build";
    m.head = std::string(40, 'a');
    m.state = std::move(state);
    m.to = "main";
    m.why = "green";
    m.artifacts = std::move(kept);
    return m;
  }
  void keep(const Measured& m) const {
    ASSERT_TRUE(store::write_record_pretty(ts(), measure_store_key(m.repo, m.from, m.onto, m.check), m));
  }
  // The status and the message of a failed page.
  std::pair<uint16_t, std::string> refused(uint64_t offset = 0) const {
    auto page = measurement_page(*service, repo, "feature", "build", std::nullopt, offset);
    EXPECT_FALSE(page);
    if (page) return {200, ""};
    json body;
    const uint16_t status = op_error_json(page.error(), body);
    std::string text = body.value("error", "");
    if (body.contains("hint")) text += " | " + body.value("hint", "");
    return {status, text};
  }
  Repo repo = [] {
    Repo r;
    r.repo = "acme/app";
    return r;
  }();
};

TEST_F(MeasurementPages, KeptOutputsComeInPagesOfFourMebibytes) {
  const std::string bytes(5000000, 'x');
  const std::string sha(64, 'c');
  write_key("artifacts/blob/" + sha, bytes);
  keep(measured("green", KeptOutputs{sha, bytes.size(), {"out/app"}, {"out/docs"}, "d1"}));

  auto first = measurement_page(*service, repo, "feature", "build", std::nullopt, 0);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ((*first)["next"], 4194304);
  EXPECT_EQ((*first)["offset"], 0);
  EXPECT_EQ((*first)["size"], 5000000);
  EXPECT_EQ((*first)["outputs"], json::array({"out/app"}));
  EXPECT_EQ((*first)["missing"], json::array({"out/docs"}));
  EXPECT_EQ((*first)["onto"], nullptr);
  EXPECT_EQ((*first)["get"], "/api/artifact?repo=acme%2Fapp&from=feature&check=build&raw=true");
  EXPECT_EQ(forge::base64_decode((*first)["data"].get<std::string>())->size(), 4194304u);

  auto second = measurement_page(*service, repo, "feature", "build", std::nullopt, 4194304);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["next"], nullptr);
  EXPECT_EQ(forge::base64_decode((*second)["data"].get<std::string>())->size(), 805696u);

  auto past = measurement_page(*service, repo, "feature", "build", std::nullopt, 9000000);
  ASSERT_TRUE(past);
  EXPECT_EQ((*past)["data"], "");
  EXPECT_EQ((*past)["offset"], 5000000);
  EXPECT_EQ((*past)["next"], nullptr);
}

// A measurement still "measuring" shows as it is while its job is in the
// table, and as an error once the job has gone; the record is not changed.
TEST_F(MeasurementPages, AMeasurementWhoseJobEndedShowsAsAnError) {
  const auto kept = [&](std::string check, std::string state, std::string from = "feature") {
    Measured m = measured(std::move(state));
    m.check = std::move(check);
    m.from = std::move(from);
    m.key = measure_key(m.from, std::nullopt, m.check);
    m.why = "";
    keep(m);
  };
  kept("build", "measuring");
  kept("lint", "measuring");
  kept("docs", "green");
  kept("unit", "measuring", "other");
  {
    JobEntry& job = (*service->jobs.lock())[1];
    job.repo = "acme/app";
    job.move = measure_key("feature", std::nullopt, "build");
  }
  auto shown = branch_measurements(*service, ts(), "acme/app", "feature");
  std::map<std::string, std::pair<std::string, std::string>> by_check;
  for (const Measured& m : shown) by_check[m.check] = {m.state, m.why};
  const std::map<std::string, std::pair<std::string, std::string>> want = {
      {"build", {"measuring", ""}},
      {"docs", {"green", ""}},
      {"lint", {"error", "it ended without a result; `measure` runs it again"}},
  };
  EXPECT_EQ(by_check, want);
  auto stored = store::read_record_tolerant<Measured>(ts(), measure_store_key("acme/app", "feature", std::nullopt, "lint"));
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->state, "measuring");

  service->jobs.lock()->clear();
  shown = branch_measurements(*service, ts(), "acme/app", "feature");
  for (const Measured& m : shown) {
    if (m.check == "build") {
      EXPECT_EQ(m.state, "error");
    }
  }
}

TEST_F(MeasurementPages, EachMissingPieceIsItsOwnRefusal) {
  EXPECT_EQ(refused(), (std::pair<uint16_t, std::string>{
                           404, "no measurement of build on feature | `halvorix call measure` with the same arguments "
                                "measures it first"}));
  keep(measured("measuring"));
  EXPECT_EQ(refused(), (std::pair<uint16_t, std::string>{
                           503, "build on feature is being measured now; ask again for its outputs"}));
  keep(measured("green"));
  EXPECT_EQ(refused(), (std::pair<uint16_t, std::string>{
                           404, "the measurement of build on feature kept no outputs: name what it makes under the "
                                "check's `outputs:` in its branch file, then measure it again (green)"}));
  // A blob gone from the store, and a sha that is no name of one.
  keep(measured("red", KeptOutputs{std::string(64, 'd'), 10, {"out"}, {}, "d2"}));
  EXPECT_EQ(refused(), (std::pair<uint16_t, std::string>{
                           410, "the outputs of build on feature are no longer kept: measure it again with `again`"}));
  write_key("artifacts/blob/x", "bytes");
  keep(measured("red", KeptOutputs{"../blob/x", 5, {"out"}, {}, "d3"}));
  EXPECT_EQ(refused().first, 410);
}

// The chain of hops a branch moves along, read from a repo that keeps its
// rules on its targets: each target that has a branch file of its own moves
// it on, a cycle or a target without its own file ends it.
TEST(MeasureChain, EachTargetWithItsOwnFileMovesTheBranchOn) {
  testing::GitRepo work = testing::GitRepo::init();
  work.commit_files({{".ci/feature.yaml", "to: main\nchecks:\n  lint: {run: 'true'}\n"},
                     {".ci/main.yaml", "to: release\nchecks:\n  smoke: {run: 'true'}\n"},
                     {".ci/release.yaml", "to: main\nchecks:\n  ship: {run: 'true'}\n"},
                     {".ci/default.yaml", "to: main\nchecks:\n  any: {run: 'true'}\n"}},
                    "ci");
  for (const char* b : {"feature", "release", "lone"}) work.branch(b, "main");
  Repo repo;
  repo.repo = "acme/app";
  repo.config = ConfigSource::target;
  repo.targets = {"main"};
  const auto branches = [](const MeasureChain& c) {
    std::vector<std::string> out;
    for (const MeasureHop& h : c.hops) out.push_back(h.branch + ">" + h.to);
    return out;
  };

  // feature → main → release, then back to main: the cycle ends it.
  auto chain = chain_to_onto(repo, work.dir(), "feature", std::nullopt, std::string("nowhere"));
  ASSERT_TRUE(chain) << chain.error().to_string();
  EXPECT_EQ(branches(*chain), (std::vector<std::string>{"feature>main", "main>release", "release>main"}));
  EXPECT_FALSE(chain->reaches_onto);
  EXPECT_EQ(chain->hops[1].checks, std::vector<std::string>{"smoke"});
  EXPECT_EQ(chain->hops[1].governing, "release") << "a move into release is judged by release's rules";
  // An onto that is the first hop's target is reached in one hop; a later one in two.
  chain = chain_to_onto(repo, work.dir(), "feature", std::nullopt, std::string("main"));
  ASSERT_TRUE(chain);
  EXPECT_EQ(branches(*chain), std::vector<std::string>{"feature>main"});
  EXPECT_TRUE(chain->reaches_onto);
  chain = chain_to_onto(repo, work.dir(), "feature", std::nullopt, std::string("release"));
  ASSERT_TRUE(chain);
  EXPECT_EQ(branches(*chain), (std::vector<std::string>{"feature>main", "main>release"}));
  EXPECT_TRUE(chain->reaches_onto);

  // A branch without a file of its own is measured by the default file; a
  // target without its own ends the chain at the hop before it.
  work.checkout("main");
  work.commit_files({{".ci/main.yaml", std::nullopt}}, "main has no file of its own");
  chain = chain_to_onto(repo, work.dir(), "lone", std::nullopt, std::nullopt);
  ASSERT_TRUE(chain) << chain.error().to_string();
  EXPECT_EQ(branches(*chain), std::vector<std::string>{"lone>main"});
  EXPECT_EQ(chain->hops[0].file, ".ci/default.yaml");
  EXPECT_EQ(chain->hops[0].checks, std::vector<std::string>{"any"});
}

}  // namespace halvorix::daemon::measuring_test
