// The pass's and the train's item-by-item pieces: the fan-out in the calling
// thread, file keys, owners, planner lines, promotion notes, fingerprint
// lines, the fair usage pruned, the prefix rows, the red search, row names,
// the members' keys, and the chain of a batch.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <tuple>

#include <fmt/core.h>

#include "core/clock.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/service/pass/pass_routines.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/service/train/train_routines.hpp"

namespace halvorix::daemon {
namespace {

TEST(PassPieces, AFanOutInTheThreadMarksAPanickedItemAndRecordsItOnce) {
  const auto panics = [] { return recent_panics(install_panic_log(), core::now_unix_secs()).size(); };
  const size_t before = panics();
  const auto results = fan_out_in_thread(3, [](size_t i) -> int {
    if (i == 1) throw std::runtime_error("second item broke");
    return static_cast<int>(i) * 10;
  });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], std::nullopt);
  EXPECT_EQ(results[2], 20);
  EXPECT_EQ(panics(), before + 1);
  std::vector<size_t> order;
  const std::vector<bool> ran = fan_out_in_thread(3, [&](size_t i) {
    order.push_back(i);
    if (i == 0) throw 7;
  });
  EXPECT_EQ(ran, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
}

TEST(PassPieces, KeysOwnersLinesAndNotes) {
  const std::vector<std::string> repos{"team/api", "solo", "a/b/c"};
  EXPECT_EQ(repo_file_keys(repos)[0], "team__api");
  EXPECT_EQ(repo_owners(repos), (std::vector<std::string>{"team", "solo", "a"}));

  const std::vector<std::string> names{"lint", "test"};
  const std::map<std::string, std::vector<std::string>> needs{{"lint", {}}, {"test", {"build", "lint"}}};
  EXPECT_EQ(planner_lines(names, needs), (std::vector<std::string>{"lint ", "test build lint"}));

  const std::vector<std::string> checks{"unit"};
  EXPECT_EQ(promotion_notes(checks, "abcdef0123456789"),
            std::vector<std::string>{"the check `unit`, run repeatedly at abcdef0123"});
  EXPECT_EQ(promotion_notes(checks, "abc"), std::vector<std::string>{"the check `unit`, run repeatedly at abc"});

  OpenChange c;
  c.change.number = 12;
  c.change.head = "fix";
  c.change.head_sha = "0123";
  c.change.draft = true;
  c.change.labels = {"zeta", "alpha", "Mid"};
  OpenChange plain = c;
  plain.change.draft = false;
  plain.change.labels = {"alpha", "zeta", "Mid"};
  const std::vector<OpenChange> changes{c, plain};
  const std::vector<std::string> lines = pass_fingerprint_lines(changes);
  EXPECT_EQ(lines[0], "12 fix 0123 true Mid,alpha,zeta");
  EXPECT_EQ(lines[1], "12 fix 0123 false Mid,alpha,zeta");  // the same labels in another order

  const std::map<std::string, std::vector<uint64_t>> usage{{"beta", {5, 10, 11}}, {"alpha", {9}}};
  const auto pruned = prune_fair_usage(usage, 10);
  ASSERT_EQ(pruned.size(), 2u);
  EXPECT_EQ(pruned[0], (std::pair<std::string, std::vector<uint64_t>>{"alpha", {}}));
  EXPECT_EQ(pruned[1], (std::pair<std::string, std::vector<uint64_t>>{"beta", {10, 11}}));
}

TEST(TrainPieces, PrefixRowsRedSearchRowNamesAndKeys) {
  const NamedPrefix prefixes[] = {{"p1", core::PrefixState::waiting_for_compute},
                                  {"p2", core::PrefixState::blocked},
                                  {"p3", core::PrefixState::green}};
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> lists{{{"a"}, {"b"}}, {{}, {"c"}}};
  const std::vector<PrefixRow> rows = prefix_rows(prefixes, lists, 3);
  ASSERT_EQ(rows.size(), 2u);  // the third prefix has no lists
  EXPECT_EQ(rows[0].word, "waiting for compute");
  EXPECT_EQ(rows[1].word, "blocked by the target");
  EXPECT_EQ(rows[0].position, 4u);
  EXPECT_EQ(rows[1].position, 5u);
  EXPECT_EQ(rows[1].second, std::vector<std::string>{"c"});
  EXPECT_FALSE(rows[0].text);

  const std::vector<uint64_t> members{11, 12, 13, 14};
  const std::map<uint64_t, std::string> results{{11, "green"}, {12, "red"}, {13, "green"}, {14, "red"}};
  RedSearch search{2, 4};
  EXPECT_EQ(first_red_position(search, members, results).change, 12u);
  RedFound second = first_red_position(search, members, results);  // goes on after 12
  EXPECT_TRUE(second.red);
  EXPECT_EQ(second.change, 14u);
  RedSearch greens{1, 1};
  const RedFound none = first_red_position(greens, members, results);
  EXPECT_FALSE(none.red);
  EXPECT_EQ(none.change, 11u);  // the member at the last position

  EXPECT_EQ(row_names("row alpha, beta, , row gamma"), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_TRUE(row_names("").empty());

  const KeyedEntry entries[] = {{"fix", "c1"}, {"feat", "c2"}};
  const std::vector<size_t> positions{2, 3, 1};
  EXPECT_EQ(member_keys("o/r", positions, entries, "k"),
            (std::vector<std::string>{key_digest4("o/r", "feat", "c2", "k"), key_digest4("o/r", "fix", "c1", "k")}));

  const std::vector<std::pair<nlohmann::json, std::string>> round{{{{"n", 1}}, "alone"}};
  EXPECT_EQ(round_entries(round)[0], (nlohmann::json{{"how", "alone"}, {"n", 1}}));
}

// Members as the train holds them: a branch, a head, a number and whether
// it asked to go first.
std::vector<TrainEntry> train_members() {
  std::vector<TrainEntry> out;
  for (auto [from, head, number, first] : {std::tuple{"fix", "c1", 11, false}, std::tuple{"feat", "c2", 12, true},
                                           std::tuple{"docs", "c3", 13, false}}) {
    TrainEntry e;
    e.from = from;
    e.to = "main";
    e.head = head;
    e.change.number = number;
    e.prioritized = first;
    out.push_back(std::move(e));
  }
  return out;
}

TEST(TrainPieces, MemberEntriesTakeTheJobTableThenTheServicesTableThenTheDefault) {
  const std::vector<TrainEntry> members = train_members();
  const std::set<std::string> first{"feat"};
  bound::Guarded<std::map<std::string, double>> figures{65535, std::map<std::string, double>{{"c2", 40}, {"c3", 50}}};
  // The service's table is free whenever the train is asked anything: its
  // lock is held for one read alone.
  bool held = false;
  const auto free_now = [&] {
    if (!figures.try_lock()) held = true;
  };
  std::vector<std::string> asked;
  MemberEntryTrain train;
  train.repo = "o/r";
  train.put_first = &first;
  train.job_figure = [&](std::string_view repo, std::string_view branch) -> std::optional<double> {
    free_now();
    asked.push_back(fmt::format("{} {}", repo, branch));
    if (branch == "fix") return 30.0;
    return std::nullopt;
  };
  train.figures = &figures;
  train.default_figure = 600;
  train.insertion = [&](size_t i) -> uint64_t {
    free_now();
    return i * 2;
  };
  train.related = [](size_t i) { return i == 2 ? std::vector<size_t>{0, 1} : std::vector<size_t>{}; };
  const std::vector<MemberEntry> entries = member_entries(train, members);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], (MemberEntry{"fix@c1", false, 30, 11, 0, {}, 0}));  // the job table's figure first
  EXPECT_EQ(entries[1], (MemberEntry{"feat@c2", true, 40, 12, 2, {}, 1}));  // then the service's, by head
  EXPECT_EQ(entries[2], (MemberEntry{"docs@c3", false, 50, 13, 4, {"fix@c1", "feat@c2"}, 0}));
  EXPECT_EQ(asked, (std::vector<std::string>{"o/r fix", "o/r feat", "o/r docs"}));
  EXPECT_FALSE(held);
  figures.lock()->erase("c3");
  EXPECT_EQ(member_entries(train, members)[2].job_figure, 600);  // known to neither

  // Copies of the members a batch's entries point at, in the entries' order.
  const BatchEntry batch[] = {{2, "top"}, {0, "under"}, {2, "again"}};
  const std::vector<MemberCopy> copies = entry_member_copies(batch, members);
  ASSERT_EQ(copies.size(), 3u);
  EXPECT_EQ(copies[0].member.from, "docs");
  EXPECT_EQ(copies[0].head, "c3");
  EXPECT_EQ(copies[0].text, "top");
  EXPECT_EQ(copies[1].member.change.number, 11u);
  EXPECT_EQ(copies[2].text, "again");

  const std::vector<std::string> texts{"src/a.cc"};
  const std::vector<ClashCandidate> candidates = clash_candidates(members, texts);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[1], (ClashCandidate{true, 12, "feat", "c2", {"src/a.cc"}, 0, 0}));
}

// The chain of a batch: its merge steps from prefix to prefix, the recipe of
// each prefix, the members kept to go first, and the first red member.
TEST(TrainChain, StepsGoFromTheBaseThroughEachPrefixAndRecipesNameTheirCars) {
  const std::vector<ChainMember> members = {{7, "a", "ha", false, {}}, {9, "b", "hb", false, {}},
                                            {4, "c", "hc", false, {}}};
  // The prefixes add the members in another order than the list holds them.
  const std::vector<PrefixEntry> prefixes = {{"p1", 2}, {"p2", 0}, {"p3", 1}};
  std::vector<MergeStep> steps;
  for (size_t k = 1; k <= prefixes.size(); ++k) prefix_step(prefixes, "tip", k, steps);
  EXPECT_EQ(steps, (std::vector<MergeStep>{{"tip", "p1", 2}, {"p1", "p2", 0}, {"p2", "p3", 1}}));

  std::vector<core::Recipe> recipes;
  prefix_train_ref(prefixes, members, "main", "tip", 2, recipes);
  ASSERT_EQ(recipes.size(), 1u);
  EXPECT_EQ(recipes[0].commit, "p2");
  EXPECT_EQ(recipes[0].to, "main");
  EXPECT_EQ(recipes[0].onto, "tip");
  EXPECT_EQ(recipes[0].cars, (std::vector<std::string>{"4#hc", "7#ha"}));
  EXPECT_EQ(recipes[0].rebuild, (std::vector<std::string>{"git fetch origin tip hc ha", "git checkout --detach tip",
                                                           "git merge --no-edit hc", "git merge --no-edit ha"}));

  // A batch of one: one step from the base, one recipe of one car.
  const std::vector<PrefixEntry> one = {{"q1", 0}};
  std::vector<MergeStep> single;
  prefix_step(one, "base", 1, single);
  EXPECT_EQ(single, (std::vector<MergeStep>{{"base", "q1", 0}}));
  std::vector<core::Recipe> lone;
  prefix_train_ref(one, members, "main", "base", 1, lone);
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].cars, std::vector<std::string>{"7#ha"});
}

TEST(TrainChain, MembersGoFirstOnlyFlaggedAndPutFirstOrWithTheirText) {
  const auto put_first_of = [](std::set<std::string> keys) {
    return [keys = std::move(keys)](std::string_view repo, std::string_view key) {
      return repo == "o/app" && keys.contains(std::string(key));
    };
  };
  const std::vector<size_t> all = {3, 0, 2, 1};
  const std::vector<ChainMember> unflagged = {{1, "a", "h", false, "first"}, {2, "b", "h", false, {}},
                                              {3, "c", "h", false, {}}, {4, "d", "h", false, {}}};
  EXPECT_TRUE(train_member_filter(all, unflagged, "o/app", put_first_of({"a", "b", "c", "d"})).empty());

  const std::vector<ChainMember> flagged = {{1, "a", "h", true, {}}, {2, "b", "h", true, {}},
                                            {3, "c", "h", true, {}}, {4, "d", "h", true, {}}};
  EXPECT_EQ(train_member_filter(all, flagged, "o/app", put_first_of({"a", "b", "c", "d"})), all);
  // Another repo's put-first set does not count.
  EXPECT_TRUE(train_member_filter(all, flagged, "o/other", put_first_of({"a", "b", "c", "d"})).empty());

  // Flagged with a text but not put first is kept; flagged with neither is
  // not; the kept keep their order.
  const std::vector<ChainMember> mixed = {{1, "a", "h", true, "asked"}, {2, "b", "h", true, {}},
                                          {3, "c", "h", false, "asked"}, {4, "d", "h", true, {}}};
  EXPECT_EQ(train_member_filter(all, mixed, "o/app", put_first_of({"d"})), (std::vector<size_t>{3, 0}));
}

TEST(TrainChain, TheFirstRedMemberIsTheFirstPositionWhoseStatusIsExactlyRed) {
  const std::map<size_t, std::string> statuses = {{0, "green"}, {1, "Red"}, {2, "failed"}, {4, "red"}, {5, "red"}};
  EXPECT_EQ(first_red_member(std::vector<size_t>{0, 1, 2, 3, 5, 4}, statuses), std::optional<size_t>(5));
  EXPECT_EQ(first_red_member(std::vector<size_t>{0, 1, 2, 3}, statuses), std::nullopt);
  EXPECT_EQ(first_red_member(std::vector<size_t>{}, statuses), std::nullopt);
}

}  // namespace
}  // namespace halvorix::daemon
