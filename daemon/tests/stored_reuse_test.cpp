#include "daemon/service/judging/stored_reuse.hpp"

#include <gtest/gtest.h>

#include "base/json_write.hpp"
#include "core/engine_stamp.hpp"
#include "exec/check_outputs.hpp"
#include "store/series.hpp"
#include "store/tests/store_fixture.hpp"

namespace halvorix::daemon::stored_reuse_test {

class StoredReuseTest : public store::testing_fixture::TenantStoreTest {
 protected:
  ReuseContext context() {
    ReuseContext c(ts);
    c.check_name = "test";
    c.check = &check;
    c.inputs_text = "in1";
    c.compare_with_target = true;
    c.target_key = [] { return Result<std::string>(std::string("target-key")); };
    return c;
  }
  void stored(std::string_view key, bool green, std::string log, std::string engine = core::engine_stamp()) {
    store::Outcome o{green, 5, {}};
    o.stamp.engine = std::move(engine);
    o.stamp.inputs = "in1";
    ASSERT_TRUE(store::write_result(ts, key, o, log));
  }
  bool taken(const ReuseContext& c, std::string_view key = "k") {
    auto r = reusable_stored_result(c, key);
    EXPECT_TRUE(r) << r.error().to_string();
    return r && *r;
  }

  config::Check check = config::check_from_run("cargo nextest run");
};

// nextest lines naming two or three failing tests.
const std::string kTwoFail = "        FAIL [   0.010s] app tests::a\n        FAIL [   0.010s] app tests::b\n";
const std::string kThreeFail = kTwoFail + "        FAIL [   0.010s] app tests::c\n";

TEST_F(StoredReuseTest, GreensAreTakenOnceTheirOutputsAreStored) {
  EXPECT_FALSE(taken(context()));  // nothing stored
  stored("k", true, "ok\n");
  EXPECT_TRUE(taken(context()));
  check.outputs = {"dist/app"};
  EXPECT_FALSE(taken(context()));
  // A record that does not read counts as none.
  put(exec::artifacts_record_key("k"), "{}");
  EXPECT_FALSE(taken(context()));
  put(exec::artifacts_record_key("k"), base::to_json(exec::Manifest{{"dist/app"}, {}, "", 0, ""}));
  EXPECT_TRUE(taken(context()));
  // A green of the accepted older generation still counts; a red does not.
  stored("old", true, "", "0.0.1 j9 g1");
  EXPECT_FALSE(stale_result(*store::read_result(ts, "old")));
  stored("old-red", false, "", "0.0.1 j9 g1");
  EXPECT_TRUE(stale_result(*store::read_result(ts, "old-red")));
  EXPECT_FALSE(taken(context(), "old-red"));
}

TEST_F(StoredReuseTest, ARedNeedsEvidence) {
  stored("k", false, kTwoFail);
  // The target is green: the check runs.
  stored("target-key", true, "");
  EXPECT_FALSE(taken(context()));

  // The registry, a confirmation or a configuration error of ours stands for it.
  ReuseContext held = context();
  held.registry_holds = [](std::string_view k) { return k == "k"; };
  EXPECT_TRUE(taken(held));
  ReuseContext entry = context();
  entry.registry_has_entry = [](std::string_view) { return true; };
  EXPECT_TRUE(taken(entry));
  ASSERT_TRUE(store::confirm_result(ts, "k"));
  EXPECT_TRUE(taken(context()));
  stored("k", false, "building\n  halvorix: config: `node` is not on this machine\n");
  EXPECT_TRUE(taken(context()));
  ReuseContext other_texts = context();
  other_texts.inputs_text = "in2";
  EXPECT_FALSE(taken(other_texts));
  EXPECT_TRUE(stored_red_explained(*store::read_result(ts, "k"), "halvorix: config: x", true, "in1", ""));
  EXPECT_FALSE(stored_red_explained(*store::read_result(ts, "k"), "halvorix: config: x", true, "in1", "cfg"));
}

TEST_F(StoredReuseTest, ARedThatAlsoFailsOnTheTargetStands) {
  stored("k", false, kTwoFail);
  stored("target-key", false, kThreeFail);
  EXPECT_TRUE(taken(context()));
  // One of the two passes on the target: the check runs.
  stored("target-key", false, "        FAIL [   0.010s] app tests::a\n        PASS [   0.010s] app tests::b\n");
  EXPECT_FALSE(taken(context()));
  stored("target-key", false, kThreeFail);
  // A timing check, a judgement that does not compare, a check kept out
  // (unless it is a baseline check), a cut log: no comparison.
  check.timing = true;
  EXPECT_FALSE(taken(context()));
  check.timing = false;
  ReuseContext no = context();
  no.compare_with_target = false;
  EXPECT_FALSE(taken(no));
  ReuseContext kept = context();
  kept.kept_from_target = {"test"};
  EXPECT_FALSE(taken(kept));
  check.baseline = config::Baseline::target;
  EXPECT_TRUE(taken(kept));
  stored("k", false, kTwoFail + "\n… halvorix: 10 bytes of output cut here (a log keeps its first 1 MiB and its last part)\n");
  EXPECT_FALSE(taken(context()));
  // A target key that cannot be computed is an error.
  stored("k", false, kTwoFail);
  ReuseContext broken = context();
  broken.target_key = [] { return Result<std::string>(fail("measuring the environment on box: gone")); };
  auto r = reusable_stored_result(broken, "k");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "measuring the environment on box: gone");
}

// A red repeats the one stored under its key when both name the same failed
// tests, uncut, from the same inputs, and the stored one is of a current
// engine; only such a red is marked confirmed.
TEST_F(StoredReuseTest, ARedRepeatsTheStoredOneWhenItFailsTheSameTests) {
  EXPECT_TRUE(tests_parsed_and_uncut(kTwoFail));
  EXPECT_FALSE(tests_parsed_and_uncut("error: no tests\n"));
  const std::string cut =
      kTwoFail + "\n… halvorix: 5 bytes of output cut here (a log keeps its first 1 MiB and its last 7 MiB) …\n";
  EXPECT_FALSE(tests_parsed_and_uncut(cut));

  EXPECT_FALSE(red_repeats_stored(ts, "k", "in1", kTwoFail)) << "nothing stored";
  stored("k", false, kTwoFail);
  EXPECT_TRUE(red_repeats_stored(ts, "k", "in1", kTwoFail));
  EXPECT_FALSE(red_repeats_stored(ts, "k", "in1", kThreeFail));
  EXPECT_FALSE(red_repeats_stored(ts, "k", "in2", kTwoFail));
  EXPECT_FALSE(red_repeats_stored(ts, "k", "in1", cut));
  stored("g", true, kTwoFail);
  EXPECT_FALSE(red_repeats_stored(ts, "g", "in1", kTwoFail));
  stored("old", false, kTwoFail, "0.0.1 j9 g1");
  EXPECT_FALSE(red_repeats_stored(ts, "old", "in1", kTwoFail));
}

}  // namespace halvorix::daemon::stored_reuse_test
