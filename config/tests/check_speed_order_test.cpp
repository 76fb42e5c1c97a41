/*
 * Tests the order in which checks are started so that quick answers come first, and the extra
 * compile check that may be put in front of slow Rust tests. An expected duration comes from
 * recorded runs if a lookup has one, otherwise from words in the command. The ordering picks the
 * fastest check whose `needs` are done, and the explanation lines turn each entry into a sentence.
 * The probe tests build on this, since both the decision to add it and its place depend on those
 * durations.
 */
#include "config/check_speed_order.hpp"

#include <gtest/gtest.h>

#include <map>

namespace halvorix::config::check_speed_order_test {

// Builds on `check_from_run`, so fields other than `needs` hold whatever a check has when only its
// command is given.
Check check(std::string run, std::vector<std::string> needs = {}) {
  Check c = check_from_run(run);
  c.needs = std::move(needs);
  return c;
}

// Makes a lookup that owns its map. A name that is not in it gives no value, which is how a check
// without history falls back to the words of its command.
DurationLookup history(std::map<std::string, double> secs) {
  return [secs = std::move(secs)](std::string_view name) -> std::optional<double> {
    auto it = secs.find(std::string(name));
    if (it == secs.end()) return std::nullopt;
    return it->second;
  };
}

// The default lookup is an empty function, meaning no history at all. On an error the failure is
// recorded and an empty list returned.
std::vector<std::string> names_in_order(const BranchFile& f, const DurationLookup& lookup = {}) {
  auto order = order_checks(f, lookup);
  EXPECT_TRUE(order) << order.error().to_string();
  std::vector<std::string> out;
  if (order)
    for (const auto& e : *order) out.push_back(e.name);
  return out;
}

TEST(CheckSpeedOrder, SpeedClassesOfCommands) {
  // Matching is by case, so `Cargo Test` tells nothing. A release build outweighs the lint: `cargo
  // clippy --release` is slow, though plain `cargo clippy` counts as fast further down.
  const std::vector<std::pair<std::string, SpeedClass>> cases{
      {"cargo nextest run", SpeedClass::slow},   {"cargo clippy --release", SpeedClass::slow},
      {"npm test", SpeedClass::slow},            {"pytest -q", SpeedClass::slow},
      {"cargo fmt --check", SpeedClass::fast},   {"eslint .", SpeedClass::fast},
      {"tsc --noEmit", SpeedClass::fast},        {"cargo check", SpeedClass::fast},
      {"make test", SpeedClass::untold},         {"make", SpeedClass::untold},
      {"Cargo Test", SpeedClass::untold},
  };
  for (const auto& [run, want] : cases) EXPECT_EQ(speed_class(run).first, want) << run;
  // The second value is the expected time in seconds, used when nothing has been measured; an
  // untold command lies between fast and slow.
  EXPECT_EQ(speed_class("cargo nextest run").second, 900);
  EXPECT_EQ(speed_class("cargo fmt").second, 30);
  EXPECT_EQ(speed_class("make").second, 300);
}

TEST(CheckSpeedOrder, FastestReadyCheckFirst) {
  BranchFile f;
  EXPECT_TRUE(names_in_order(f).empty());

  f.checks = {{"b", check("cargo nextest run")}, {"a", check("make")}, {"c", check("cargo fmt --check")}};
  // By words alone the times are 30 for `c`, 300 for `a` and 900 for `b`. A recorded 10 for `b`
  // then moves it from last to first.
  EXPECT_EQ(names_in_order(f), (std::vector<std::string>{"c", "a", "b"}));
  // Measured runs win over words; ties go by name in byte order.
  EXPECT_EQ(names_in_order(f, history({{"b", 10}})), (std::vector<std::string>{"b", "c", "a"}));
  BranchFile cased;
  cased.checks = {{"alpha", check("make")}, {"Zeta", check("make")}};
  EXPECT_EQ(names_in_order(cased), (std::vector<std::string>{"Zeta", "alpha"}));

  // A fast check that needs a slow one runs after it; `after` does not order.
  BranchFile needy;
  needy.checks = {{"fmt", check("cargo fmt", {"test"})}, {"test", check("cargo test")}, {"x", check("make")}};
  needy.checks["x"].after = {"test"};
  // At the start `x` (300) and `test` (900) are ready, while `fmt` (30) waits for `test`. So `x`
  // goes first although it is marked `after` that check, and `fmt` ends up last despite being the
  // quickest.
  EXPECT_EQ(names_in_order(needy), (std::vector<std::string>{"x", "test", "fmt"}));
  auto order = order_checks(needy, {});
  ASSERT_TRUE(order);
  EXPECT_EQ(explain_order_entry((*order)[2], 3),
            "3. fmt: expected fast (its command is a format, compile check or lint; no history yet); after test");
}

TEST(CheckSpeedOrder, NeedsThatNeverResolveAreACycle) {
  // A need that names no check never becomes ready, so it ends in the same error as a real loop,
  // even when another check could run.
  const std::vector<std::map<std::string, Check>> cases{
      {{"a", check("make", {"b"})}, {"b", check("make", {"a"})}},
      {{"a", check("make", {"a"})}},
      {{"a", check("make", {"missing"})}, {"b", check("make")}},
  };
  for (const auto& checks : cases) {
    BranchFile f;
    f.checks = checks;
    auto order = order_checks(f, {});
    ASSERT_FALSE(order);
    EXPECT_EQ(order.error().to_string(), "the checks' `needs` form a cycle");
  }
}

TEST(CheckSpeedOrder, ExplanationLines) {
  struct Case {
    double secs;
    std::string want;
  };
  // The unit is chosen before rounding: 89.6 is below 90 and prints as 90s, while 90 itself is 1.5
  // minutes and prints as 2m.
  for (const Case& c : std::vector<Case>{{89.6, "about 90s (median of its recorded runs)"},
                                         {90, "about 2m (median of its recorded runs)"},
                                         {600, "about 10m (median of its recorded runs)"}}) {
    OrderEntry e{"t", {}, c.secs, false, false, SpeedClass::measured};
    EXPECT_EQ(explain_order_entry(e, 1), "1. t: " + c.want);
  }
  // With everything set, the parts come in a fixed order: speed, needs, probe, `always`.
  OrderEntry all{"p", {"a", "b"}, 30, true, true, SpeedClass::untold};
  EXPECT_EQ(explain_order_entry(all, 4),
            "4. p: no history and no telling command: config order; after a, b; implicit probe: a compile error comes "
            "back before the slow checks start (`compile_probe: false` turns it off); `always`: runs even when the "
            "move is already doomed");
  // Clearing needs and flags leaves the speed phrase alone, with no stray separators.
  all.class_ = SpeedClass::slow;
  all.needs.clear();
  all.implicit_probe = all.always = false;
  EXPECT_EQ(explain_order_entry(all, 2),
            "2. p: expected slow (its command is a test, release build or bench; no history yet)");
}

TEST(CheckSpeedOrder, CompileProbeOfARustWorkspace) {
  BranchFile f;
  f.checks = {{"test", check("cargo nextest run")}, {"fmt", check("cargo fmt --check")}};
  // The first flag has to be true for a probe to be offered, and the second decides whether the
  // command gets `--locked`. The result is a name and a check, ready to be inserted into the map.
  auto probe = implicit_compile_probe(f, true, true, {});
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->first, "compile-probe");
  EXPECT_EQ(probe->second, check_from_run("cargo check --workspace --all-targets --locked"));
  EXPECT_EQ(implicit_compile_probe(f, true, false, {})->second.run, "cargo check --workspace --all-targets");
  f.checks.insert(*probe);
  auto order = order_checks(f, {});
  ASSERT_TRUE(order);
  // The probe and `fmt` are both expected at 30 s, so the tie goes by name and `compile-probe`
  // comes first.
  EXPECT_EQ((*order)[0].name, "compile-probe");
  EXPECT_TRUE((*order)[0].implicit_probe);
  EXPECT_EQ((*order)[1].name, "fmt");
  EXPECT_FALSE((*order)[1].implicit_probe);
  // Taken out again because the variants below are copies of `f`, and a probe already present
  // would itself stop a second one.
  f.checks.erase("compile-probe");

  // What stops it, each on its own.
  EXPECT_FALSE(implicit_compile_probe(f, false, true, {}));
  // Copies keep the cases apart: each starts from a file that does get a probe and changes one
  // thing.
  BranchFile off = f;
  off.compile_probe = false;
  EXPECT_FALSE(implicit_compile_probe(off, true, true, {}));
  BranchFile quick = f;
  quick.checks["lint"] = check("cargo clippy");  // a compile check expected at 30 s
  EXPECT_FALSE(implicit_compile_probe(quick, true, true, {}));
  BranchFile slow_clippy = quick;  // measured at 200 s: past 120 s
  EXPECT_TRUE(implicit_compile_probe(slow_clippy, true, true, history({{"lint", 200}})));
  // The added command tests a subdirectory, and that is enough to stop the probe even though
  // `test` is still there.
  BranchFile cd = f;
  cd.checks["sub"] = check("cd sub && cargo test");
  EXPECT_FALSE(implicit_compile_probe(cd, true, true, {}));
  // Here the slow test itself runs in an image, which also rules the probe out.
  BranchFile image = f;
  image.checks["test"].image = "rust:1";
  EXPECT_FALSE(implicit_compile_probe(image, true, true, {}));
  BranchFile short_run;  // untold checks do not count toward 180 s
  short_run.checks = {{"build", check("make all")}, {"fmt", check("cargo fmt --check")}};
  EXPECT_FALSE(implicit_compile_probe(short_run, true, true, {}));
  BranchFile own = f;  // written by hand: no second one, but its line says so
  own.checks["compile-probe"] = check("cargo check --workspace --all-targets --locked");
  EXPECT_FALSE(implicit_compile_probe(own, true, true, {}));
  auto own_order = order_checks(own, {});
  ASSERT_TRUE(own_order);
  // The entry is recognised as a probe although it was not added by `implicit_compile_probe`, and
  // it again sorts ahead of `fmt`.
  EXPECT_TRUE((*own_order)[0].implicit_probe);
}

}  // namespace halvorix::config::check_speed_order_test
