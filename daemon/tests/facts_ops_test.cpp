// The facts log's reads through the op layer: `facts` with its window,
// filters, limit and summary, and `metrics` over a window.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/engine_stamp.hpp"
#include "core/facts_log.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/tests/op_call_fixture.hpp"

namespace halvorix::daemon::facts_ops_test {

using nlohmann::json;
using op_fixture::holder;

// Builds on core::new_fact, then replaces the id with a fixed one so the tests can name facts by
// letter. The repo is the same for every fact.
core::Fact fact(std::string id, uint64_t at, std::string kind, std::string change = "") {
  core::Fact f = core::new_fact(kind, at);
  f.id = std::move(id);
  f.repo = "acme/web";
  f.change = std::move(change);
  return f;
}

// Each test starts from the same four seeded facts. Three fall in the first day and d lands five
// seconds into the second, so a window ending at 86400 splits them. Change c1 owns a, b and d; c2
// owns only c.
class FactsOps : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override {
    open_acme("hx-facts-ops");
    ASSERT_TRUE(core::append_facts(ts(), {fact("a", 100, "push", "c1"), fact("b", 200, "verdict", "c1"),
                                          fact("c", 300, "push", "c2"), fact("d", 86'400 + 5, "landed", "c1")}));
  }
  // Calls with a read-only token. A status other than 200 is recorded as a failure, but the body
  // is still returned, because ASSERT cannot be used in a function that returns a value.
  json call(std::string_view op, const json& args) {
    auto a = call_as(holder({TokenScope::read}), op, args);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body;
  }
  // Keeps the order of the answer, so comparing ids checks the sorting as well as the selection.
  static std::vector<std::string> ids(const json& answer) {
    std::vector<std::string> out;
    for (const auto& f : answer["facts"]) out.push_back(f["id"]);
    return out;
  }
};

TEST_F(FactsOps, WindowFiltersLimitAndSummary) {
  using Ids = std::vector<std::string>;
  json two = call("facts", {{"limit", 2}});
  EXPECT_EQ(ids(two), (Ids{"a", "b"}));
  EXPECT_EQ(two["more"], true);
  // `newest` takes the window's last two facts but still lists them oldest first.
  json newest = call("facts", {{"limit", 2}, {"newest", true}});
  EXPECT_EQ(ids(newest), (Ids{"c", "d"}));
  // A limit of 0 is raised to 1 instead of giving an empty answer.
  EXPECT_EQ(call("facts", {{"limit", 0}})["facts"].size(), 1u);
  // Kinds are a comma list and the space after the comma is ignored. The landed fact d, at 86405,
  // lies past `to`, so only the pushes remain and `more` is false.
  json pushes = call("facts", {{"kind", "push, landed"}, {"to", 86'400}});
  EXPECT_EQ(ids(pushes), (Ids{"a", "c"}));
  EXPECT_EQ(pushes["more"], false);
  // `change` is the head commit the facts name, not a change request.
  EXPECT_EQ(ids(call("facts", {{"change", "c1"}, {"from", 150}})), (Ids{"b", "d"}));
  EXPECT_EQ(call("facts", {{"summary", true}}),
            json::parse(R"({"by_kind_source":[{"kind":"landed","n":1,"source":"live"},)"
                        R"({"kind":"push","n":2,"source":"live"},{"kind":"verdict","n":1,"source":"live"}],)"
                        R"("facts":4,"first":100,"last":86405})"));
}

TEST_F(FactsOps, MetricsOverAWindow) {
  // With no `from`, the window's start is counted back from `to`: 86400 minus one day gives 0.
  json m = call("metrics", {{"to", 86'400}, {"days", 1}});
  EXPECT_EQ(m["from"], 0);
  EXPECT_EQ(m["to"], 86'400);
  EXPECT_EQ(m["facts"], 3);
  ASSERT_EQ(m["changes"].size(), 2u);
  // c1 was pushed at 100 and judged at 200, hence 100 seconds.
  EXPECT_EQ(m["changes"][0]["push_to_verdict"], 100);
  EXPECT_EQ(m["total"]["verdicts"], 1);
  json later = call("metrics", {{"from", 86'400}, {"to", 2 * 86'400}});
  EXPECT_EQ(later["total"]["landings"], 1);
}

TEST_F(FactsOps, LatencyFromAHeadFirstSeenToItsResult) {
  Repo repo;
  repo.repo = "acme/web";
  ASSERT_TRUE(save_repo(ts(), repo, std::nullopt));
  // Without any verdict the percentiles are null, not 0, which would read as an instant result.
  EXPECT_EQ(call("latency", {{"repo", "acme/web"}}), (json{{"verdicts", 0}, {"p50", nullptr}, {"p90", nullptr}}));
  int n = 0;
  // Writes a verdict file straight to the store. The counter gives each one a new commit and so
  // its own path; a repeated commit would overwrite the earlier verdict.
  auto book = [&](uint64_t seen, uint64_t at, std::string engine) {
    core::MoveVerdict v;
    v.repo = "acme/web";
    v.commit = fmt::format("c{}", n++);
    v.config = "cfg";
    v.green = true;
    v.seen = seen;
    v.at = at;
    v.engine = std::move(engine);
    ASSERT_TRUE(seam::store_write(ts(), verdict_file_path(v.repo, v.commit, v.config), core::write_move_verdict(v)));
  };
  book(1000, 1030, core::engine_stamp());
  EXPECT_EQ(call("latency", {{"repo", "acme/web"}}), (json{{"verdicts", 1}, {"p50", 30}, {"p90", 30}}));
  for (uint64_t secs : {10, 20, 40, 50}) book(2000, 2000 + secs, core::engine_stamp());
  book(0, 5000, core::engine_stamp());    // never seen: not measured
  book(3000, 2000, core::engine_stamp()); // a result before its head was seen
  // Seven verdicts are booked but five are measured: 10, 20, 30, 40 and 50 seconds, with median 30
  // and p90 50. Subtracting the backwards pair in uint64_t would wrap to a huge latency.
  EXPECT_EQ(call("latency", {{"repo", "acme/web"}}), (json{{"verdicts", 5}, {"p50", 30}, {"p90", 50}}));
  // Goes round the `call` helper, which expects 200: an unknown repo is a 404, not an empty
  // result.
  EXPECT_EQ(call_as(holder({TokenScope::read}), "latency", {{"repo", "acme/none"}}).status, 404);
}

}  // namespace halvorix::daemon::facts_ops_test
