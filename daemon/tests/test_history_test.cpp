// The per-test history: its folder and names, the prior counts a failing
// test's run is given, and the readers of one test's runs and of a key's
// newest run.

#include <gtest/gtest.h>

#include "daemon/service/booking/test_history.hpp"
#include "service_fixture.hpp"

namespace halvorix::daemon::test_history_test {

using service_test::ServiceTest;

TEST(TestNames, FoldersShortNamesAndListingLines) {
  EXPECT_EQ(test_history_path("acme/tool"), "tests/acme__tool/");
  EXPECT_EQ(test_history_path(".hidden"), "tests/hidden/");
  EXPECT_EQ(test_history_path("a b/c\xc3\xa9"), "tests/a_b__c_/");

  using O = std::optional<std::string>;
  const std::pair<std::string, O> shorts[] = {
      {"a::b::check_one", "check_one"}, {"suite check_one", "check_one"}, {"plain", "plain"},
      {"a::b:", std::nullopt},          {"suite ", std::nullopt},        {"a::say\"hi\"", std::nullopt},
      {"a::back\\slash", std::nullopt}, {"a::tab\there", std::nullopt},  {"a::c1\xc2\x85", std::nullopt},
  };
  for (const auto& [name, want] : shorts) EXPECT_EQ(test_short_name(name), want) << name;

  using P = std::optional<std::pair<std::string, std::string>>;
  const std::pair<std::string, P> lines[] = {
      {"a b", P{{"a", "b"}}}, {"a b c", std::nullopt}, {"rows a", std::nullopt},
      {"ab", std::nullopt},   {" b", std::nullopt},    {"a ", std::nullopt},
  };
  for (const auto& [line, want] : lines) EXPECT_EQ(split_list_line(line), want) << line;
}

class TestHistoryTest : public ServiceTest {
 protected:
  TestRun run_at(uint64_t at, const std::string& key) {
    TestRun r;
    r.at = at;
    r.repo = "acme/app";
    r.check = "unit";
    r.move = "feat";
    r.commit = "c" + std::to_string(at);
    r.target = "main";
    r.backend = "here";
    r.key = key;
    return r;
  }
  std::optional<TestRun> record(uint64_t at, const std::string& key, const std::string& log) {
    auto kept = record_test_run(ts(), run_at(at, key), log);
    EXPECT_TRUE(kept) << kept.error().to_string();
    return kept ? *kept : std::nullopt;
  }
  std::string text(const std::string& key) { return seam::store_read(ts(), key).value().value_or("<none>"); }
};

TEST_F(TestHistoryTest, AFailingTestCountsOnlyTheEarlierRunsThatRanIt) {
  // A log that names no test leaves no line.
  EXPECT_EQ(record(100, "k/none", "compiling\nall done\n"), std::nullopt);
  EXPECT_EQ(text("tests/acme__app/k/none.jsonl"), "<none>");

  // Earlier runs of t: failed, passed, skipped; one later than the new run.
  record(100, "k/a", "FAIL [ 0.1s] app t\n");
  record(110, "k/b", "PASS [ 0.1s] app t\nPASS [ 0.1s] app u\n");
  record(120, "k/a", "SKIP [ 0.0s] app t\n");
  record(900, "k/c", "FAIL [ 0.1s] app t\n");
  const auto now = record(500, "k/d", "FAIL [ 0.25s] app t\nPASS [ 0.1s] app u\n");
  ASSERT_TRUE(now);
  EXPECT_EQ(now->prior, (std::map<std::string, core::Prior>{{"app t", core::Prior{2, 1}}}));
  // Written in its order, the passing run without a `prior` member.
  EXPECT_EQ(text("tests/acme__app/k/b.jsonl"),
            R"({"at":110,"repo":"acme/app","check":"unit","move":"feat","commit":"c110","target":"main",)"
            R"("backend":"here","key":"k/b","own":true,"tests":[{"name":"app t","status":"pass","secs":0.1},)"
            R"({"name":"app u","status":"pass","secs":0.1}]})"
            "\n");
  EXPECT_EQ(latest_test_priors(ts(), "acme/app", "k/d"), now->prior);
}

TEST_F(TestHistoryTest, ReadersSkipBrokenLinesAndMatchATestByItsPath) {
  const std::string one =
      write_test_run([&] {
        TestRun r = run_at(10, "k/x");
        r.tests = {{"suite::check_one", core::TestStatus::fail, 1.5}, {"suite::check_one_two", core::TestStatus::pass, {}}};
        r.prior = {{"suite::check_one", core::Prior{3, 1}}};
        return r;
      }());
  const std::string two = write_test_run([&] {
    TestRun r = run_at(20, "k/x");
    r.tests = {{"suite::check_one", core::TestStatus::pass, {}}};
    return r;
  }());
  ASSERT_EQ(read_test_run(one)->prior.size(), 1u);
  // CRLF lines read like LF ones; a line cut short is skipped.
  ASSERT_TRUE(seam::store_write(ts(), "tests/acme__app/k/x.jsonl", one + "\r\n" + two + "\r\n" + two.substr(0, 30)));

  auto runs = test_runs_of(ts(), "acme/app", "check_one");
  ASSERT_TRUE(runs) << runs.error().to_string();
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].at, 20u);  // newest first
  EXPECT_EQ((*runs)[1].at, 10u);
  ASSERT_EQ((*runs)[1].tests.size(), 1u);  // not check_one_two
  EXPECT_EQ((*runs)[1].tests[0].name, "suite::check_one");
  EXPECT_EQ((*runs)[1].prior.size(), 1u);
  EXPECT_EQ(test_runs_of(ts(), "acme/app", "heck_one")->size(), 0u);

  // The newest readable line gives the priors: the second, which has none.
  EXPECT_EQ(latest_test_priors(ts(), "acme/app", "k/x"), (std::map<std::string, core::Prior>{}));
  EXPECT_EQ(latest_test_priors(ts(), "acme/app", "k/absent"), std::nullopt);
  ASSERT_TRUE(seam::store_write(ts(), "tests/acme__app/k/y.jsonl", one + "\n" + one.substr(0, 40)));
  EXPECT_EQ(latest_test_priors(ts(), "acme/app", "k/y"), (std::map<std::string, core::Prior>{{"suite::check_one", core::Prior{3, 1}}}));
}

}  // namespace halvorix::daemon::test_history_test
