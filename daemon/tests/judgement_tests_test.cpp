// The small questions a judgement asks of its checks, outcomes and backends.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "daemon/service/judging/judgement_callbacks.hpp"
#include "daemon/service/judging/judgement_tests.hpp"
#include "exec/compute_backend.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::judgement_tests_test {

using O = core::CheckOutcome;

TEST(JudgementTests, OutcomesThatLeaveTheJudgementOpenOrSettleIt) {
  // The bool beside each outcome is the answer any_outcome_outside must give: false for the seven
  // that let a judgement close, from green to as_on_target, and true for the seven from red to
  // not_run_doomed. An outcome missing from this table is not checked by the loop below.
  const std::vector<std::pair<O, bool>> open{
      {O::green, false},      {O::reused, false},        {O::not_affected, false},     {O::standing, false},
      {O::flaky, false},      {O::quarantined, false},   {O::as_on_target, false},     {O::red, true},
      {O::blocked, true},     {O::judged_nothing, true}, {O::blocked_by_target, true}, {O::blocked_behind_target, true},
      {O::config, true},      {O::not_run_doomed, true},
  };
  for (const auto& [outcome, outside] : open) {
    EXPECT_EQ(any_outcome_outside({{"a", outcome}}, {"a"}), outside) << core::outcome_word(outcome);
    // Settling is narrower than being outside. blocked_by_target and blocked_behind_target keep
    // the judgement open but settle nothing, so five of the seven outside outcomes are expected to
    // name their check.
    const bool settles = outcome == O::red || outcome == O::blocked || outcome == O::judged_nothing ||
                         outcome == O::config || outcome == O::not_run_doomed;
    // With "a" green in front, the search has to pass over a check that settles nothing before it
    // can return "b". For an outcome such as flaky it reaches the end and returns nullopt.
    EXPECT_EQ(first_settling_outcome({{"a", O::green}, {"b", outcome}}, {"a", "b"}),
              settles ? std::optional<std::string>("b") : std::nullopt)
        << core::outcome_word(outcome);
  }
  // A check with no outcome yet leaves it open; asked to settle, it is a
  // broken invariant.
  EXPECT_TRUE(any_outcome_outside({}, {"a"}));
  EXPECT_THROW(first_settling_outcome({}, {"a"}), std::out_of_range);
}

TEST(JudgementTests, ChecksSlowScopedOrNeedingTheWholeHistory) {
  // "lint" is the plain check. The others each differ from it in what one group of questions looks
  // at: "test" in scope and outputs, "deep" in a required capability, "often" in `always`.
  CheckMap checks;
  checks["lint"] = config::check_from_run("true");
  checks["test"] = config::check_from_run("true");
  checks["test"].scope = config::Scope::affected;
  checks["test"].outputs = {"out/"};
  checks["deep"] = config::check_from_run("true");
  checks["deep"].requires_ = {"git-history"};
  checks["often"] = config::check_from_run("true");
  checks["often"].always = true;

  // The limit of 120 is inclusive: 119.9 is still quick, while 120 already counts as slow.
  EXPECT_FALSE(all_slow_or_unmeasured(checks, {{"lint", 119.9}}, {"lint"}));
  // "test" has no entry among the durations, and a check without a measurement counts as slow, so
  // both names pass.
  EXPECT_TRUE(all_slow_or_unmeasured(checks, {{"lint", 120}}, {"lint", "test"}));
  // "often" has no measurement either, yet `always` keeps it from counting as slow or unmeasured.
  EXPECT_FALSE(all_slow_or_unmeasured(checks, {}, {"often"}));
  // An empty list of names is true, as nothing in it contradicts the question. A caller that needs
  // at least one slow check must test for that itself.
  EXPECT_TRUE(all_slow_or_unmeasured(checks, {}, {}));
  // One check, asked only when the judgement flagged it.
  EXPECT_TRUE(slow_or_unmeasured(checks, {{"lint", 120}}, {"lint"}, "lint"));
  EXPECT_FALSE(slow_or_unmeasured(checks, {{"lint", 120}}, {}, "lint"));
  EXPECT_FALSE(slow_or_unmeasured(checks, {{"lint", 119.9}}, {"lint"}, "lint"));

  // With nullopt the question covers the whole map, where "test" is scoped. A name narrows it to
  // that one check.
  EXPECT_TRUE(any_scoped_check(checks, std::nullopt));
  EXPECT_FALSE(any_scoped_check(checks, "lint"));
  EXPECT_TRUE(any_check_needs_full_history(checks, "deep"));
  EXPECT_FALSE(any_check_needs_full_history(checks, "lint"));
  // Full history can be asked for in two ways: by requiring "git-history", as "deep" does, or by
  // this field. Changing it alone turns the answer for "lint" from false to true.
  checks["lint"].history = config::History::all;
  EXPECT_TRUE(any_check_needs_full_history(checks, "lint"));

  EXPECT_TRUE(check_has_outputs(checks, "test"));
  EXPECT_FALSE(any_check_has_outputs(checks, {"lint", "deep"}));
  // An unknown check throws instead of answering false, so the name passed must be a key of the
  // map.
  EXPECT_THROW(check_has_outputs(checks, "nope"), std::out_of_range);
}

TEST(JudgementTests, CapabilitiesABackendLacksAndWhoOffersThem) {
  const CapabilityNeeds needs{{"test", {"docker", "gpu"}}, {"lint", {}}};
  // The result is what the check needs minus what is offered: docker and gpu less docker leaves
  // gpu.
  EXPECT_EQ(check_lacks(needs, "test", {"docker"}), std::vector<std::string>{"gpu"});
  EXPECT_TRUE(check_needs_met(needs, {}, "b1", "lint"));
  // "other" has no entry among the needs and so needs nothing, just like "lint" with its empty
  // list.
  EXPECT_TRUE(check_needs_met(needs, {}, "b1", "other"));
  // A backend without an entry in the capability map counts as offering nothing, so docker and gpu
  // both stay unmet.
  EXPECT_FALSE(check_needs_met(needs, {}, "b1", "test"));
  EXPECT_TRUE(check_needs_met(needs, {{"b1", {"docker", "gpu", "x"}}}, "b1", "test"));

  EXPECT_TRUE(any_install_compute({"box", "halvorix-1"}));
  EXPECT_FALSE(any_install_compute({"box"}));

  const std::map<std::string, std::vector<std::string>> offers{{"a", {"x"}}, {"b", {"gpu"}}, {"c", {"gpu", "y"}}};
  // Both "b" and "c" offer gpu. The map is walked in the order of its names, so "b" comes first.
  EXPECT_EQ(first_backend_offering(offers, "gpu", std::nullopt), "b");
  EXPECT_EQ(first_backend_offering(offers, "gpu", std::vector<std::string>{"b"}), "c");
  EXPECT_EQ(first_backend_offering(offers, "z", std::vector<std::string>{"x"}), "a");
  EXPECT_EQ(first_backend_offering(offers, "z", std::nullopt), std::nullopt);
}

TEST(JudgementTests, CandidateAndLiveBackends) {
  // Every backend pointer is null here, yet the first case below expects a candidate:
  // any_candidate_backend goes by the names alone and does not ask whether a backend is live.
  const std::vector<NamedBackend> handles{{"gone", nullptr}, {"box", nullptr}, {"ci", nullptr}};
  struct Case {
    const char* name;
    std::set<std::string> excluded;
    BackendLists lists;
    bool any;
  };
  // Each pair of lists holds the allowed names first and the denied ones second. An empty allow
  // list admits every handle, a denial beats an allowance, and an excluded name stays out whatever
  // the lists say. With "gone" excluded and "box" and "ci" denied, none of the three handles is
  // left.
  const std::vector<Case> cases{
      {"no lists admit every backend", {}, {}, true},
      {"all excluded", {"gone", "box", "ci"}, {}, false},
      {"the allow list names an excluded one", {"box"}, {{"box"}, {}}, false},
      {"the allow list names a free one", {"box"}, {{"box", "ci"}, {}}, true},
      {"the deny list takes the rest", {"gone"}, {{}, {"box", "ci"}}, false},
      {"denied though allowed", {}, {{"ci"}, {"ci"}}, false},
      {"allowed but not a handle", {}, {{"elsewhere"}, {}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(any_candidate_backend(handles, c.excluded, c.lists), c.any) << c.name;
  EXPECT_FALSE(any_candidate_backend({}, {}, {}));

  // A handle whose backend is gone is not live.
  EXPECT_EQ(find_live_backend(handles, "box"), nullptr);
  config::Backend local;
  local.kind = config::Kind::local;
  const std::shared_ptr<exec::ComputeBackend> live = exec::open_backend("box", local);
  const std::vector<NamedBackend> two{{"box", nullptr}, {"box", live}};
  ASSERT_NE(find_live_backend(two, "box"), nullptr);
  // Two handles share the name, and the first has no backend, so the search must go on to the
  // second. The result points into the list itself, which therefore has to outlive it.
  EXPECT_EQ(find_live_backend(two, "box"), &two[1]);
  EXPECT_EQ(find_live_backend(two, "bo"), nullptr);
}

TEST(JudgementTests, EphemeralBackendsAndNamedThings) {
  // "here" and "rented" set no lifecycle, so their kind decides: local is not ephemeral, brindlow
  // is. "kept" and "fresh" set one explicitly, and it overrides what their kind would give.
  BackendsInForce backends;
  backends["here"].backend.kind = config::Kind::local;
  backends["rented"].backend.kind = config::Kind::brindlow;
  backends["kept"].backend.kind = config::Kind::brindlow;
  backends["kept"].backend.lifecycle = config::Lifecycle::persistent;
  backends["fresh"].backend.kind = config::Kind::local;
  backends["fresh"].backend.lifecycle = config::Lifecycle::ephemeral;
  EXPECT_TRUE(backend_not_ephemeral(backends, "here"));
  EXPECT_FALSE(backend_not_ephemeral(backends, "rented"));
  EXPECT_TRUE(backend_not_ephemeral(backends, "kept"));
  EXPECT_FALSE(backend_not_ephemeral(backends, "fresh"));
  // An unknown name also gives false, so false alone does not prove that a backend is ephemeral.
  EXPECT_FALSE(backend_not_ephemeral(backends, "unknown"));

  // The order of the first argument decides: "a" is not in the set and "b" is the next one tried,
  // although the set is written with "c" in front.
  EXPECT_EQ(first_in_set({"a", "b", "c"}, {"c", "b"}), "b");
  EXPECT_EQ(first_in_set({"a"}, {"b"}), std::nullopt);
  struct Named {
    std::string name;
    int n = 0;
  };
  const std::vector<Named> list{{"x", 1}, {"y", 2}, {"y", 3}};
  ASSERT_NE(find_named(list, "y"), nullptr);
  // Of the two entries named "y" the earlier one is returned, hence 2 and not 3.
  EXPECT_EQ(find_named(list, "y")->n, 2);
  EXPECT_EQ(find_named(list, "z"), nullptr);
  EXPECT_TRUE(name_not_in({"x"}, list[1]));
  EXPECT_FALSE(name_not_in({"x"}, list[0]));
}

TEST(JudgementCallbacks, SmallAdapters) {
  const std::map<std::string, std::optional<std::string>, std::less<>> values{
      {"set", "v"}, {"empty", ""}, {"none", std::nullopt}};
  EXPECT_EQ(value_of(values, "set"), "v");
  EXPECT_EQ(value_of(values, "empty"), std::nullopt);
  // An entry that holds nullopt and a key that is absent read the same, so a caller cannot tell
  // them apart.
  EXPECT_EQ(value_of(values, "none"), std::nullopt);
  EXPECT_EQ(value_of(values, "absent"), std::nullopt);

  using List = std::optional<std::vector<int>>;
  EXPECT_EQ(first_of(List{{1}}, List{{2}}), List{{1}});
  EXPECT_EQ(first_of(List{}, List{{2}}), List{{2}});
  // The choice goes by whether the first optional holds a list, not by whether that list has
  // elements. An empty list that is present wins over the fallback.
  EXPECT_EQ(first_of(List{std::vector<int>{}}, List{{2}}), List{std::vector<int>{}});
  EXPECT_EQ(first_of(List{}, List{}), List{});
  EXPECT_EQ(set_to_list({"b", "a"}), (std::vector<std::string>{"a", "b"}));
}

TEST(JudgementCallbacks, FilesAndGitOfARepoAndTheCommitsHandedToASource) {
  testing::GitRepo repo = testing::GitRepo::init();
  repo.write("a.txt", "one\n");
  const std::string commit = repo.commit("one");
  // The text as git shows it, its trailing white space removed.
  EXPECT_EQ(file_at_commit(repo.dir(), commit)("a.txt"), "one");
  // A path the commit does not contain gives nullopt, not an error.
  EXPECT_EQ(file_at_commit(repo.dir(), commit)("b.txt"), std::nullopt);
  auto head = git_in(repo.dir())({"rev-parse", "HEAD"});
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(*head, commit);
  // A git command that fails and a folder that does not exist both come back as a failed result,
  // with nothing thrown.
  EXPECT_FALSE(git_in(repo.dir())({"no-such-command"}));
  EXPECT_FALSE(git_in(repo.dir() / "missing")({"status"}));

  // Under the target's rules on a commit only this host has, a backend that
  // fetches elsewhere cannot take it; otherwise the commits go to its source.
  testing::GitTempDir elsewhere;
  CommitHanding handing{repo.dir(), "far", elsewhere.path().string() + "/src.git", true, true, {commit}};
  auto refused = hand_commits_to_source(handing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("far fetches from {}: the change under the target's rules is a commit only this host has",
                        *handing.source));
  // Only this flag changes between the refusal and the hand-over, so the refusal depends on it.
  handing.only_here = false;
  auto handed = hand_commits_to_source(handing);
  ASSERT_TRUE(handed) << handed.error().to_string();
  // `cat-file -e` succeeds only when the object exists, which shows that the hand-over created the
  // repository and that the commit arrived in it.
  EXPECT_TRUE(testing::run_git_in(elsewhere.path() / "src.git", {"cat-file", "-e", commit}).ok());
  // Without a source there is nowhere to hand the commits and nothing to refuse, so the call
  // succeeds even with only_here set again.
  handing.source.reset();
  handing.only_here = true;
  EXPECT_TRUE(hand_commits_to_source(handing));
}

}  // namespace halvorix::daemon::judgement_tests_test
