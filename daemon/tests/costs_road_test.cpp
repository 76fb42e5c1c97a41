// What checking cost, read from a running install: a priced backend, two
// changes judged and landed by the built daemon, then `costs`, `spend` and
// `advice` through `halvorix call`, each figure held against the usage
// records the daemon booked.

#include <nlohmann/json.hpp>

#include "core/usage_ledger.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

using json = nlohmann::json;

class CostsRoadTest : public CheckJobsRoadTest {
 protected:
  json call_op(const std::vector<std::string>& args) {
    std::vector<std::string> full{"call", "--tenant", "acme"};
    full.insert(full.end(), args.begin(), args.end());
    const auto done = halvorix(full);
    EXPECT_EQ(done.code(), 0) << done.out << done.err;
    return json::parse(done.out, nullptr, false);
  }
  // The usage records of the days, folded as the reports fold them.
  std::vector<core::Record> booked(const std::string& from, const std::string& to) {
    auto read = core::read_usage_records(ts(), from, to);
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? core::fold_usage_records(std::move(*read)) : std::vector<core::Record>{};
  }
};

TEST_F(CostsRoadTest, CostsSpendAndAdviceAgreeWithTheBookedMinutes) {
  constexpr uint64_t kMicrosAMinute = 500'000;  // the backend's price, $0.50 a minute
  backends(2, true, "    price_per_min: 0.5\n");
  // `test` waits for `build`, which makes nothing it uses: the advisor says so.
  add_repo("acme/app", {{"default", "to: main\nchecks:\n  build: {run: 'sleep 1'}\n"
                                    "  test: {run: 'true', needs: [build]}\n"}});
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string base = bare->rev("main");
  const std::string one = open_pull("acme/app", "one");
  ASSERT_TRUE(eventually(*daemon, [&] { return train_road::facts_of(home(), "landed").size() >= 1; }, 180s))
      << daemon->err();
  const std::string two = open_pull("acme/app", "two");
  ASSERT_TRUE(eventually(*daemon, [&] { return train_road::facts_of(home(), "landed").size() >= 2; }, 180s))
      << daemon->err();
  ASSERT_NE(bare->rev("main"), base);

  // The answers and the ledger, read until the ledger stood still across
  // the calls (a landing may still be booking when the fact is seen).
  json costs, spend, advice;
  std::vector<core::Record> records;
  ASSERT_TRUE(eventually(
      *daemon,
      [&] {
        costs = call_op({"costs", "--days", "1"});
        if (!costs.is_object() || !costs["from"].is_string()) return false;
        const auto before = booked(costs["from"], costs["to"]);
        spend = call_op({"spend"});
        advice = call_op({"advice", "--days", "1"});
        costs = call_op({"costs", "--days", "1"});
        records = booked(costs["from"], costs["to"]);
        return records.size() == before.size() && !records.empty() &&
               costs["totals"]["records"] == records.size() && !advice["advice"].empty();
      },
      120s))
      << costs.dump().substr(0, 2000) << advice.dump().substr(0, 2000);

  uint64_t minutes = 0, cost = 0, run_minutes = 0, run_cost = 0, runs = 0;
  std::set<std::string> moves;
  for (const core::Record& r : records) {
    minutes += r.minutes;
    cost += r.cost_actual;
    if (r.kind == core::RunKind::run) {
      ++runs;
      run_minutes += r.minutes;
      run_cost += r.cost_actual;
      EXPECT_EQ(r.cost_actual, kMicrosAMinute * r.minutes) << r.check;
    }
    moves.insert(r.move);
  }
  EXPECT_GE(runs, 4u);  // two checks of two changes
  ASSERT_GT(cost, 0u);

  // costs: the totals are the ledger's; priced work has no reference cost.
  const json& totals = costs["totals"];
  EXPECT_EQ(totals["minutes"], minutes);
  EXPECT_EQ(totals["cost_actual"], cost);
  EXPECT_EQ(totals["cost_reference"], 0);
  EXPECT_EQ(totals["cost"], cost);
  uint64_t by_check = 0;
  for (const json& c : costs["by_check"]) by_check += c["minutes"].get<uint64_t>();
  uint64_t by_day = 0;
  for (const json& d : costs["by_day"]) by_day += d["cost"].get<uint64_t>();
  EXPECT_EQ(by_day, cost);
  EXPECT_LE(by_check, minutes);
  for (size_t i = 1; i < costs["by_check"].size(); ++i)  // most costly first
    EXPECT_GE(costs["by_check"][i - 1]["cost"], costs["by_check"][i]["cost"]);
  EXPECT_EQ(costs["per_change"]["changes"], moves.size());
  // The series counts the two landings beside what they cost.
  uint64_t merged = 0, series_cost = 0;
  for (const json& p : costs["series"]["points"]) merged += p["merged"].get<uint64_t>(), series_cost += p["cost"].get<uint64_t>();
  EXPECT_EQ(merged, 2u) << costs["series"].dump();
  EXPECT_EQ(series_cost, cost);
  // Savings: every booked cent is some repo's spend.
  uint64_t spent = 0;
  for (const json& r : costs["saved"]["by_repo"]) spent += r["spent"].get<uint64_t>();
  EXPECT_EQ(spent, cost);

  // spend: the same ledger, counted once each way.
  const json& view = spend["view"];
  EXPECT_EQ(view["compute"]["spent"]["minutes"].get<uint64_t>() + view["agents"]["minutes"].get<uint64_t>(), minutes);
  EXPECT_EQ(view["money"]["cost_actual"], cost);
  EXPECT_GE(view["compute"]["spent"]["runs"], runs);
  uint64_t rolled = 0;
  for (const json& r : spend["rows"]) rolled += r["rollup"]["minutes"].get<uint64_t>();
  EXPECT_EQ(rolled, minutes);
  EXPECT_TRUE(view["api"].contains("acme/app")) << view["api"].dump();

  // advice: `test` need not wait for `build`; the diff drops the need.
  const json* unused = nullptr;
  for (const json& a : advice["advice"])
    if (a.value("kind", "") == "needs_unused") unused = &a;
  ASSERT_TRUE(unused) << advice.dump();
  EXPECT_EQ((*unused)["check"], "test");
  EXPECT_EQ((*unused)["file"], "default");
  EXPECT_EQ((*unused)["title"], "`test` waits for build but uses nothing it makes");
  EXPECT_EQ((*unused)["diff"], "--- .ci/default.yaml\n+++ .ci/default.yaml\n"
                               "-  test: {run: 'true', needs: [build]}\n+  test: {run: 'true'}\n");
  const json& saves = (*unused)["saves"];
  EXPECT_GE(saves["per_move"]["wall_secs"].get<double>(), 1.0) << saves.dump();
  EXPECT_EQ(saves["per_move"]["machine_minutes"], 0.0);
  EXPECT_EQ(saves["per_month"]["moves"].get<double>(), 30.0 * static_cast<double>(moves.size())) << saves.dump();
  EXPECT_EQ(advice["from"], advice["to"]);
  const json none = call_op({"advice", "--repo", "acme/other"});
  EXPECT_EQ(none["advice"], json::array());
  daemon->kill_now();
  (void)one, (void)two;
}

}  // namespace halvorix::daemon::check_jobs_road_test
