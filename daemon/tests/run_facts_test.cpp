/*
 * Checks how one finished run becomes the facts logged about it: a `check_run`, then `test_names`
 * and `tests` where the log holds per-test results, then `cache` where a build cache or a provider
 * has something to tell. The first two tests build facts from hand-made values without a store.
 * The last one plans and records them in a tenant store, where a marker for each known set and the
 * check's last set decide whether test names are logged whole, as a difference or not at all. Its
 * steps depend on their order, since each recorded run changes what the next is compared with.
 */
#include "daemon/service/booking/run_facts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "store/tests/store_fixture.hpp"

namespace halvorix::daemon::run_facts_test {

using nlohmann::json;

core::Booking booking() {
  core::Booking b;
  b.tenant = "acme";
  b.repo = "acme/web";
  b.move = "feature";
  b.check = "unit tests";
  b.key = "k1";
  b.target = "main";
  b.backend = "box";
  b.owner = core::BackendOwner::platform;
  b.size = core::SizeClass::large;
  b.ephemeral = true;
  b.started = 1'700'000'000;
  return b;
}

// The id ends up in the fact ids, as in `run:u1`, and `ended` becomes the time of the fact, which
// also decides the day `logged` has to read.
core::Record usage(std::string id) {
  core::Record r;
  r.id = std::move(id);
  r.repo = "acme/web";
  r.check = "unit tests";
  r.started = 1'700'000'000;
  r.ended = 1'700'000'090;
  r.outcome = core::RunOutcome::red;
  return r;
}

// 90.5 differs on purpose from the 90 seconds between the usage record's start and end, so a test
// can tell that `secs` comes from the run. Code, job and grant stay unset.
FactsRun run(std::string log) {
  FactsRun r;
  r.log = std::move(log);
  r.secs = 90.5;
  return r;
}

// The result points into `facts`, so the vector must outlive it. When the kind is missing the test
// is marked as failed and a static null is returned, which keeps the reference valid.
const json& data_of(const std::vector<core::Fact>& facts, std::string_view kind) {
  for (const auto& f : facts)
    if (f.kind == kind) return f.data;
  static const json none;
  ADD_FAILURE() << "no " << kind << " fact";
  return none;
}

// Keeps the order of the facts, so comparing the result checks their sequence as well as their
// presence.
std::vector<std::string> kinds(const std::vector<core::Fact>& facts) {
  std::vector<std::string> out;
  for (const auto& f : facts) out.push_back(f.kind);
  return out;
}

TEST(RunFacts, ARunWithoutTestsIsOneCheckRunFact) {
  core::Booking b = booking();
  // The `name` here clashes with the booking's backend while `zone` does not, which shows how the
  // two are merged: the expected object has the booking's "box" and keeps "z1".
  b.ran_on = json{{"name", "old"}, {"zone", "z1"}};
  exec::Probed caps;
  caps.at = 1'699'000'000;
  caps.has = {{"docker", true}};
  caps.platform = exec::Platform{"x86_64", "linux", "h1", {"t1"}, 8, 0, 0, ""};
  FactsRun r = run("compiling\nerror: nothing\n");
  // The grant is told twice: spread over `granted_cpus`, `granted_weight` and `held` in the
  // backend, and under its own `grant` key.
  r.grant = core::Cpu{4, 0.5, "shared", std::nullopt};
  auto facts = build_run_facts(b, r, usage("u1"), caps, std::string("no output and no processor"));
  ASSERT_EQ(kinds(facts), std::vector<std::string>{"check_run"});
  const core::Fact& f = facts[0];
  EXPECT_EQ(f.id, "run:u1");
  EXPECT_EQ(f.at, 1'700'000'090u);
  EXPECT_EQ(f.repo, "acme/web");
  EXPECT_EQ(f.actor, "engine");
  EXPECT_EQ(f.source, "live");
  EXPECT_EQ(f.confidence, "exact");
  EXPECT_TRUE(f.change.empty());
  EXPECT_FALSE(f.known_at);
  const json& d = f.data;
  EXPECT_EQ(d["outcome"], "red");
  EXPECT_TRUE(d["waste"].is_null());
  // A value the run does not have is written as null; the key is not left out.
  EXPECT_TRUE(d["code"].is_null());
  EXPECT_TRUE(d["job"].is_null());
  EXPECT_TRUE(d["infra"].is_null());
  EXPECT_TRUE(d["tests_run"].is_null());
  EXPECT_EQ(d["tests"], json::object());
  EXPECT_EQ(d["log_bytes"], r.log.size());
  EXPECT_EQ(d["secs"], 90.5);
  EXPECT_EQ(d["started"], 1'700'000'000u);
  EXPECT_EQ(d["ended"], 1'700'000'090u);
  EXPECT_EQ(d["judged_nothing"], "no output and no processor");
  // Comparing the whole text also pins that no further key slips in. The json type sorts its keys,
  // so the order is stable.
  EXPECT_EQ(base::json_compact(d["backend"]),
            R"({"arch":"x86_64","ephemeral":true,"granted_cpus":4,"granted_weight":0.5,"has":{"docker":true},)"
            R"("held":"shared","host":"h1","name":"box","os":"linux","owner":"platform","probed_at":1699000000,)"
            R"("size":"large","targets":["t1"],"zone":"z1"})");
  // The booking's `move` is written as `move_`. Its `ran_on` is left out here because it already
  // went into `backend`.
  EXPECT_EQ(d["booking"]["move_"], "feature");
  EXPECT_FALSE(d["booking"].contains("ran_on"));
  EXPECT_FALSE(d["booking"].contains("build"));
  EXPECT_EQ(d["grant"]["cpus"], 4);

  // A machine that was never probed adds nothing of the probes; a `ran_on`
  // that is not an object stands as it is.
  b.ran_on = json("a text");
  auto again = build_run_facts(b, run(""), usage("u2"), exec::Probed{}, std::nullopt);
  EXPECT_EQ(again[0].data["backend"], json("a text"));
  EXPECT_TRUE(again[0].data["judged_nothing"].is_null());
  b.ran_on.reset();
  FactsRun exited = run("");
  exited.code = 3;
  auto plain = build_run_facts(b, exited, usage("u3"), exec::Probed{}, std::nullopt);
  EXPECT_EQ(base::json_compact(plain[0].data["backend"]),
            R"({"ephemeral":true,"name":"box","owner":"platform","size":"large"})");
  EXPECT_EQ(plain[0].data["code"], 3);
}

TEST(RunFacts, TestsAndCacheFactsShareTheUsageId) {
  core::Booking b = booking();
  b.build = core::BuildCache{};
  b.build->tool = "cargo";
  b.build->start = "miss";
  // One passed, one failed and one ignored test, in the format of Rust's libtest, so that each
  // count comes to 1.
  FactsRun r = run("test a::one ... ok\ntest a::two ... FAILED\ntest a::three ... ignored\n");
  r.code = 101;
  r.job = core::Job{};
  r.job->cache_hit = true;
  r.job->infra = "runner lost";
  auto facts = build_run_facts(b, r, usage("u9"), std::nullopt, std::nullopt);
  ASSERT_EQ(kinds(facts), (std::vector<std::string>{"check_run", "test_names", "tests", "cache"}));
  EXPECT_EQ(facts[0].id, "run:u9");
  EXPECT_EQ(facts[2].id, "tests:u9");
  EXPECT_EQ(facts[3].id, "cache:u9");
  const json& run_data = facts[0].data;
  EXPECT_EQ(run_data["tests"], (json{{"fail", 1}, {"pass", 1}, {"skip", 1}}));
  EXPECT_EQ(run_data["infra"], "runner lost");
  EXPECT_EQ(run_data["code"], 101);

  const json& names = data_of(facts, "test_names");
  // The id is made from the hash of the set and not from the usage id, so the same set has the
  // same id whichever run brought it.
  EXPECT_EQ(facts[1].id, "test_names:" + names["hash"].get<std::string>());
  // Names are sorted, not kept in log order, and `add_from` runs parallel to them.
  EXPECT_EQ(names["add"], (json{"a::one", "a::three", "a::two"}));
  EXPECT_EQ(names["add_from"], (json{"libtest", "libtest", "libtest"}));
  EXPECT_TRUE(names["base"].is_null());
  EXPECT_EQ(names["drop"], json::array());
  EXPECT_EQ(names["n"], 3);

  const json& tests = data_of(facts, "tests");
  EXPECT_EQ(tests["backend"], "box");
  EXPECT_EQ(tests["n"], 3);
  // One letter for each test in the sorted order of the names: a::one passed (p), a::three was
  // skipped (s), a::two failed (f). The letters can only be read next to the set of names.
  EXPECT_EQ(tests["tests"]["outcome"], "psf");
  EXPECT_FALSE(tests["tests"].contains("names"));
  EXPECT_FALSE(tests["tests"].contains("from"));

  // A restore that missed is no hit, whatever the provider said.
  const json& cache = data_of(facts, "cache");
  EXPECT_EQ(cache["hit"], false);
  EXPECT_EQ(cache["provider_hit"], true);
  EXPECT_EQ(cache["build"]["tool"], "cargo");

  // Without build-cache use the provider's word decides; without either no
  // cache fact.
  b.build.reset();
  r.job->cache_hit = false;
  auto provider = build_run_facts(b, r, usage("u10"), std::nullopt, std::nullopt);
  EXPECT_EQ(data_of(provider, "cache")["hit"], false);
  EXPECT_TRUE(data_of(provider, "cache")["build"].is_null());
  r.job.reset();
  // A cache fact would come last, so ending on `tests` shows there is none.
  EXPECT_EQ(build_run_facts(b, r, usage("u11"), std::nullopt, std::nullopt).back().kind, "tests");
}

class RunFactsStore : public store::testing_fixture::TenantStoreTest {
 protected:
  // One day is enough, because `usage` ends every run at this same second. A log that does not
  // read marks the test as failed and counts as empty.
  std::vector<core::Fact> logged() {
    auto day = core::read_facts_day(ts, core::format_day(1'700'000'090));
    EXPECT_TRUE(day) << day.error().to_string();
    return day ? day->facts : std::vector<core::Fact>{};
  }
  // Returns just the facts this call appended, by skipping as many as the log held before; this
  // relies on the log growing at its end.
  std::vector<core::Fact> record(std::string id, std::string log) {
    const size_t before = logged().size();
    record_run_facts(ts, booking(), run(std::move(log)), usage(std::move(id)), std::nullopt);
    auto all = logged();
    return std::vector<core::Fact>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
};

TEST_F(RunFactsStore, TestNameSetsGoWholeOnceThenAsDifferences) {
  const std::string last = last_test_set_key("acme/web", "unit tests");
  // The slash and the space each become one underscore, and two underscores part the repo from the
  // check.
  EXPECT_EQ(last, "facts-names/last/acme_web__unit_tests");

  // No per-test results: nothing of the sets is read or written.
  EXPECT_EQ(kinds(record("u0", "plain output\n")), std::vector<std::string>{"check_run"});
  EXPECT_FALSE(has(last));

  const std::string two = "test a ... ok\ntest b ... ok\n";
  auto first = record("u1", two);
  ASSERT_EQ(kinds(first), (std::vector<std::string>{"check_run", "test_names", "tests"}));
  const std::string h1 = first[1].data["hash"];
  EXPECT_TRUE(first[1].data["base"].is_null());
  // The marker says this set is in the log already; the last set keeps the names themselves, which
  // a later difference needs.
  EXPECT_EQ(get(test_set_marker_key(h1)), "1");
  EXPECT_EQ(get(last), R"({"from":["libtest","libtest"],"hash":")" + h1 + R"(","names":["a","b"]})");

  // A plan for a new set ties both of its writes to its fact's append, so a
  // set that never reached the log is offered again.
  auto plan = plan_run_facts(ts, booking(), run(two + "test n ... ok\n"), usage("p"), std::nullopt);
  ASSERT_EQ(kinds(plan.facts), (std::vector<std::string>{"check_run", "test_names", "tests"}));
  ASSERT_EQ(plan.writes.size(), 2u);
  EXPECT_EQ(plan.writes[0].key, test_set_marker_key(plan.facts[1].data["hash"].get<std::string>()));
  // An index into `plan.facts`, where 1 is the `test_names` fact. The plan is not carried out
  // here, so the set with `n` stays unknown to the steps below.
  EXPECT_EQ(plan.writes[0].after, std::optional<size_t>(1));
  EXPECT_EQ(plan.writes[1].key, last);
  EXPECT_EQ(plan.writes[1].after, std::optional<size_t>(1));
  auto known_plan = plan_run_facts(ts, booking(), run(two), usage("p"), std::nullopt);
  ASSERT_EQ(known_plan.writes.size(), 1u);
  // A known set has no names fact to wait for, so its write is tied to none.
  EXPECT_EQ(known_plan.writes[0].after, std::nullopt);

  // The same set again: no names fact, the tests fact still.
  EXPECT_EQ(kinds(record("u2", two)), (std::vector<std::string>{"check_run", "tests"}));

  // One test more: a difference against the last set.
  auto third = record("u3", two + "test c ... ok\n");
  ASSERT_EQ(kinds(third), (std::vector<std::string>{"check_run", "test_names", "tests"}));
  const json& d = third[1].data;
  EXPECT_EQ(d["base"], h1);
  EXPECT_EQ(d["add"], json{"c"});
  EXPECT_EQ(d["add_from"], json{"libtest"});
  EXPECT_EQ(d["drop"], json::array());
  EXPECT_EQ(d["drop_from"], json::array());
  // Counts the whole set, not the difference: two tests from the base and one added.
  EXPECT_EQ(d["n"], 3);
  EXPECT_EQ(d["check"], "unit tests");
  const std::string h3 = d["hash"];
  EXPECT_NE(get(last).find(h3), std::string::npos);

  // Back to a set seen before: no names fact, yet the last set is rewritten.
  EXPECT_EQ(kinds(record("u4", two)), (std::vector<std::string>{"check_run", "tests"}));
  // The last set follows the latest run, so the next difference would start from this set and not
  // from the one with `c`.
  EXPECT_NE(get(last).find(h1), std::string::npos);

  // A last set that does not read counts as none: the new set goes whole.
  put(last, "{not json");
  auto fifth = record("u5", "test z ... ok\n");
  ASSERT_EQ(kinds(fifth), (std::vector<std::string>{"check_run", "test_names", "tests"}));
  // Had the last set been readable, this would have been a difference against it that adds `z` and
  // drops `a` and `b`.
  EXPECT_TRUE(fifth[1].data["base"].is_null());
  EXPECT_EQ(fifth[1].data["add"], json{"z"});
}

}  // namespace halvorix::daemon::run_facts_test
