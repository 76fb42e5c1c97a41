/*
 * Checks how a check's result key is made from its inputs and the environment measured on a
 * backend, and when a stored green moves to that key. The tests go through `key_of` with a context
 * whose callbacks answer from the fixture's fields, so changing `env` changes what the backend
 * reports. The first measurement is kept in the store as an anchor, and later ones are compared
 * with it. The cache answers for a commit it already holds, so a test that needs a new measurement
 * must clear it or name another commit.
 */
#include "daemon/service/judging/result_keys.hpp"

#include <gtest/gtest.h>

#include "core/engine_stamp.hpp"
#include "store/series.hpp"
#include "store/tests/store_fixture.hpp"

namespace halvorix::daemon::result_keys_test {

class ResultKeysTest : public store::testing_fixture::TenantStoreTest {
 protected:
  // Contexts share the fixture's cache, counter and phases through pointers into it, so a second
  // context stands for a later judgement only once `cache` is cleared.
  ResultKeyContext context(std::string backend = "box") {
    ResultKeyContext c(ts);
    c.backend = std::move(backend);
    c.cache = &cache;
    c.fingerprint_items = [](std::string_view) -> Result<std::string> { return std::string("rust-toolchain.toml\n\n"); };
    c.measure_environment = [this](std::string_view) -> Result<std::string> {
      // Counted before the failure branch, so a measurement that fails is counted too.
      ++measured;
      if (env.empty()) return fail("measuring the environment on box: no answer");
      return env;
    };
    c.phase = [this](std::string_view p) { phases.emplace_back(p); };
    c.config = "cfg1";
    return c;
  }
  Result<ResultKey> key_of(const ResultKeyContext& c, const config::Check& check, std::string commit = "c1") {
    return result_key_on_backend(c, "test", check, check.run, {"src/**"}, commit, {{"A", "1"}});
  }

  EnvCache cache;
  // Empty makes the measurement fail.
  std::string env = "linux x86_64 rustc 1.80";
  int measured = 0;
  std::vector<std::string> phases;
};

TEST_F(ResultKeysTest, InputsKeyIsOrderFreeAndCoversEveryPart) {
  const std::string k = inputs_key("t", "make", {"b", "a"}, {{"Y", "2"}, {"X", "1"}});
  EXPECT_EQ(k, inputs_key("t", "make", {"a", "b"}, {{"X", "1"}, {"Y", "2"}}));
  EXPECT_EQ(k.size(), 64u);
  // One trailing space is enough for another key: the command is not trimmed.
  EXPECT_NE(k, inputs_key("t", "make ", {"a", "b"}, {{"X", "1"}, {"Y", "2"}}));
  EXPECT_NE(k, inputs_key("t", "make", {"a", "b"}, {{"X", "1"}, {"Y", "3"}}));
  // Parts cannot slide into each other.
  EXPECT_NE(inputs_key("ab", "c", {}, {}), inputs_key("a", "bc", {}, {}));
  EXPECT_NE(env_result_key(k, "e1"), env_result_key(k, "e2"));
}

TEST_F(ResultKeysTest, MeasuresOncePerCommitAndAnchorsTheEnvironment) {
  const ResultKeyContext c = context();
  config::Check check = config::check_from_run("cargo test");
  auto first = key_of(c, check);
  ASSERT_TRUE(first) << first.error().to_string();
  config::Check other = config::check_from_run("cargo fmt");
  // Another check on the same commit is answered from the cache, so the count stays at 1 and the
  // phase is told once.
  ASSERT_TRUE(key_of(c, other));
  EXPECT_EQ(measured, 1);
  EXPECT_EQ(phases, std::vector<std::string>{"measuring the backend's environment"});
  EXPECT_EQ(first->env, env);
  EXPECT_EQ(first->key, env_result_key(first->inputs, env));
  // There was no anchor to compare with yet; this first call wrote it.
  EXPECT_FALSE(cache.at("c1").unchanged);
  EXPECT_EQ(get(env_anchor_key("box", "rust-toolchain.toml\n\n")), env);

  // An image gives another key on the same backend.
  config::Check imaged = check;
  imaged.image = "rust:1.80";
  auto with_image = key_of(c, imaged);
  ASSERT_TRUE(with_image);
  EXPECT_NE(with_image->key, first->key);
  EXPECT_EQ(with_image->inputs, first->inputs);

  // An independent check is keyed by its inputs alone, on any backend.
  config::Check independent = check;
  independent.environment = config::Environment::independent;
  // Commit c9 is not in the cache, so a measurement would raise the count; it stays at 1 because
  // an independent check needs none.
  auto a = key_of(context("a"), independent, "c9");
  auto b = key_of(context("b"), independent, "c9");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->key, a->inputs);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->env, "independent");
  EXPECT_EQ(measured, 1);

  // A failed measurement is the answer.
  env.clear();
  // A new commit is needed here, as c1 would be answered from the cache without measuring.
  auto failed = key_of(c, check, "c2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "measuring the environment on box: no answer");
}

TEST_F(ResultKeysTest, AnUnchangedEnvironmentMovesAGreenFromTheInputsKey) {
  config::Check check = config::check_from_run("cargo test");
  auto seed = key_of(context(), check);  // writes the anchor
  ASSERT_TRUE(seed);
  store::Outcome green{true, 12, {}};
  green.stamp.engine = core::engine_stamp();
  green.stamp.config = "cfg1";
  // Stored under the inputs key, not `seed->key`, because that is where the move takes a green
  // from.
  ASSERT_TRUE(store::write_result(ts, seed->inputs, green, "all good\n"));

  // The same measurement in a later judgement: moved.
  cache.clear();
  auto again = key_of(context(), check);
  ASSERT_TRUE(again);
  EXPECT_TRUE(cache.at("c1").unchanged);
  EXPECT_EQ(store::read_result(ts, again->key), green);
  EXPECT_EQ(store::read_run_log(ts, again->key), "all good\n");
  EXPECT_FALSE(store::read_result(ts, again->inputs));
  EXPECT_EQ(again->rekeyed, std::optional<std::string>(seed->inputs)) << "the key it moved from is told";
  EXPECT_FALSE(seed->rekeyed);

  // Another measurement keys anew and leaves the anchor as it was; a red or
  // another configuration's green does not move.
  for (auto [is_green, config] : {std::pair{false, "cfg1"}, std::pair{true, "cfg2"}}) {
    store::Outcome o = green;
    o.green = is_green;
    o.stamp.config = config;
    ASSERT_TRUE(store::write_result(ts, seed->inputs, o, ""));
    cache.clear();
    // The green moved earlier still lies under this key and would hide whether this round moved
    // one.
    ASSERT_TRUE(store::forget_result(ts, again->key));
    ASSERT_TRUE(key_of(context(), check));
    EXPECT_TRUE(store::read_result(ts, seed->inputs));
    EXPECT_FALSE(store::read_result(ts, again->key));
  }
  env = "linux x86_64 rustc 1.81";
  cache.clear();
  auto changed = key_of(context(), check);
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->key, again->key);
  EXPECT_FALSE(cache.at("c1").unchanged);
  // The anchor keeps the first measurement, 1.80, though 1.81 was measured last.
  EXPECT_EQ(get(env_anchor_key("box", "rust-toolchain.toml\n\n")), "linux x86_64 rustc 1.80");
}

}  // namespace halvorix::daemon::result_keys_test
