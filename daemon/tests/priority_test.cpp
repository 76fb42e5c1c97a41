// Put-first changes, the prioritize operation and the priority budget.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/moves/priority_budget.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "testing/set_clock.hpp"

namespace halvorix::daemon::priority_test {

// Exercises how a change gets ahead of the queue: a person's stored choice, a label, or a hook's
// text. Choices are written per repo, then checked against a budget that holds back the surplus,
// and the remaining reasons feed the put-first set that is looked up by branch. Past choices and
// landings feed back into that budget through files, so several tests write those files directly
// before calling the code. The tests share the fixture's service, its store and one start time.
constexpr const char* kRepo = "acme/app";

class PriorityTest : public plain_service_test::PlainServiceTest {
 protected:
  // Fills the service's own queue for `kRepo`, which `prioritize` consults when it works out
  // holds; `compute_holds` is handed its list instead. Entries are appended, so a second call adds
  // to the first. The lock is released when the helper returns, before the test calls the service.
  void waiting(const std::vector<std::pair<uint64_t, std::string>>& moves) {
    auto all = service->moves.lock();
    auto& list = (*all)[kRepo].edit();
    for (const auto& [n, to] : moves) {
      MoveView m;
      m.repo = kRepo;
      m.from = "b" + std::to_string(n);
      m.to = to;
      m.change = n;
      m.state = "queued";
      list.push_back(m);
    }
  }
  // Replaces the repo's whole set of choices instead of merging into it: writing 9 after 7 leaves
  // only 9.
  void choose(const Priorities& p) { ASSERT_TRUE(write_priorities(*service, kRepo, p).has_value()); }
  nlohmann::json stored(std::string_view key) { return nlohmann::json::parse(read_key(key)); }
  // Taken once per test, so file timestamps and the time passed to the budget code share one
  // origin and offsets such as `now - 100` are exact.
  const uint64_t now = core::now_unix_secs();
};

TEST_F(PriorityTest, ARoundReadsTheFileOnceAndSeesEveryWrite) {
  choose({{7, PriorityChoice{"ann", 100}}});
  {
    // Reads are shared for as long as this object lives, which is why the inner scope matters: its
    // closing brace ends the round before the uncached read further down.
    const PriorityRound round;
    auto first = priorities_now(*service, kRepo);
    ASSERT_TRUE(first.has_value());
    ASSERT_EQ(first->size(), 1u);
    EXPECT_EQ(first->at(7).by, "ann");
    // A write the round did not make through the priorities' writer is not
    // read again within it...
    write_key("state/priority/acme__app.json", R"({"8":{"at":200,"by":"cat"}})");
    // The file now names only 8, yet 7 is still answered, which proves that the read came from the
    // round and not from the store.
    EXPECT_TRUE(priorities_now(*service, kRepo)->contains(7));
    // ...while one through it is seen at once, also by why a change goes first.
    choose({{9, PriorityChoice{"bob", 300}}});
    auto after = priorities_now(*service, kRepo);
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ(after->at(9).by, "bob");
    EXPECT_EQ(why_first(*service, kRepo, OrderedChange{9, {}, "b9"}), "first: prioritized by bob");
    EXPECT_EQ(why_first(*service, kRepo, OrderedChange{7, {}, "b7"}), std::nullopt);
  }
  // Without a round every read is the file's.
  write_key("state/priority/acme__app.json", R"({"8":{"at":200,"by":"cat"}})");
  EXPECT_EQ(priorities_now(*service, kRepo)->at(8).by, "cat");
  // A new round reads the file again.
  const PriorityRound round;
  EXPECT_EQ(why_first(*service, kRepo, OrderedChange{8, {}, "b8"}), "first: prioritized by cat");
}

TEST_F(PriorityTest, PrioritizeEditsTheFileAndAnswers) {
  // Back in the automatic order when it never left it: written, unchanged.
  auto off = prioritize(*service, kRepo, 741, "bob", true);
  ASSERT_TRUE(off.has_value()) << off.error().to_string();
  EXPECT_EQ((*off)["first"], false);
  EXPECT_TRUE((*off)["held"].is_null());
  EXPECT_EQ(read_key("state/priority/acme__app.json"), "{}");

  ASSERT_TRUE(prioritize(*service, kRepo, 741, "ann", false).has_value());
  // A second choice for the same change overwrites the first: the file keeps one entry, now under
  // bob.
  auto again = prioritize(*service, kRepo, 741, "bob", false);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)["repo"], kRepo);
  EXPECT_EQ((*again)["change"], 741);
  EXPECT_EQ((*again)["first"], true);
  EXPECT_EQ((*again)["by"], "bob");
  EXPECT_TRUE((*again)["held"].is_null());
  EXPECT_EQ((*again)["budget"], nlohmann::json::parse(R"({"ended":0,"landed":0,"landings":0,"share":0.5})"));
  auto file = stored("state/priority/acme__app.json");
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file["741"]["by"], "bob");
  // `prioritize` stamps the choice with its own clock reading, taken after the fixture's `now`, so
  // only a lower bound can be checked.
  EXPECT_GE(file["741"]["at"].get<uint64_t>(), now);

  // The slash in a repo name becomes two underscores in the key, keeping the name a single path
  // segment.
  ASSERT_TRUE(prioritize(*service, "a/b", 3, "bob", false).has_value());
  EXPECT_TRUE(has_key("state/priority/a__b.json"));
}

// The repo has to be saved in the registry first, because the fact carries the project found
// there.
TEST_F(PriorityTest, AChoiceOfARegisteredRepoIsAFact) {
  auto repo = new_repo(kRepo);
  ASSERT_TRUE(repo.has_value());
  ASSERT_TRUE(save_repo(ts(), *repo, std::nullopt).has_value());
  auto project = (*find_repo(ts(), kRepo))->project;
  ASSERT_TRUE(prioritize(*service, kRepo, 12, "ann", false).has_value());
  auto day = core::read_facts_day(ts(), core::format_day(core::now_unix_secs()));
  ASSERT_TRUE(day.has_value());
  bool found = false;
  for (const auto& f : day->facts)
    if (f.kind == "put_first") {
      found = true;
      EXPECT_EQ(f.repo, kRepo);
      EXPECT_EQ(f.actor, "ann");
      // Equality covers the whole object, so a further field in the fact's data would fail here.
      EXPECT_EQ(f.data, (nlohmann::json{{"project", project}, {"change", 12}}));
    }
  EXPECT_TRUE(found);
}

// The budget is counted per target branch, and earlier choices win. For main, 4 waiting at share
// 0.5 give 2 places; ordered by `at`, 2 (10) and 3 (20) take them and 1 (30) is held. For dev, 2
// waiting give 1 place; 5 and 6 tie at 10, so the lower number goes and 6 is held.
TEST_F(PriorityTest, TheBudgetHoldsChoicesBeyondItsShare) {
  // No outcomes, no landings: share 0.5, so two of four waiting go first.
  waiting({{1, "main"}, {2, "main"}, {3, "main"}, {4, "main"}, {5, "dev"}, {6, "dev"}});
  choose({{1, {"ann", 30}}, {2, {"ann", 10}}, {3, {"ann", 20}}, {5, {"ann", 10}}, {6, {"ann", 10}}});
  const auto holds = compute_holds(*service, kRepo,
                                   {{1, "main"}, {2, "main"}, {3, "main"}, {4, "main"}, {5, "dev"}, {6, "dev"}}, now);
  ASSERT_EQ(holds.size(), 2u);
  EXPECT_EQ(holds.at(1),
            "prioritize budget: 2 of 4 waiting may go first (earlier priorities here: 0 of 0 merged, and 0 of 0 "
            "merges were prioritized)");
  // Into dev, two waiting give a budget of 1; the same `at` goes by number.
  EXPECT_TRUE(holds.at(6).starts_with("prioritize budget: 1 of 2 waiting"));

  // The operation answers the hold of the change it edits.
  auto answer = prioritize(*service, kRepo, 1, "bob", false);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ((*answer)["first"], false);
  EXPECT_TRUE((*answer)["held"].is_string());
}

TEST_F(PriorityTest, TheFiguresComeFromOutcomesAndLandingsOfTheWindow) {
  // The second outcome lies one second outside the window and drops out, leaving two ended of
  // which one landed.
  write_key("state/priority-outcomes/acme__app.json",
            fmt::format("[[{},true],[{},true],[{},false]]", now - 100, now - kPriorityWindowSecs - 1, now - 50));
  // Only the `acme/app` line counts for this repo, giving one landing; the other repo's line in
  // the same day file is skipped.
  write_key("goal/landed-" + core::format_day(now) + ".ndjson",
            fmt::format("{{\"repo\":\"acme/app\",\"change\":4,\"at\":{}}}\n{{\"repo\":\"acme/other\",\"at\":{}}}\n",
                        now - 10, now - 10));
  const BudgetFigures f = budget_figures(*service, kRepo, now);
  EXPECT_EQ(f, (BudgetFigures{2, 1, 1}));
  EXPECT_DOUBLE_EQ(budget_share(f), 0.0);  // every landing was prioritized
  EXPECT_DOUBLE_EQ(budget_share({0, 0, 0}), 0.5);
  // The three expected shares agree with (landed + 1) / (ended + 2) times the part of landings
  // that was not prioritized: 2/4 × 0, then 1/2 × 1 with no landings, and here 3/4 × 6/8.
  EXPECT_DOUBLE_EQ(budget_share({2, 2, 8}), 0.75 * 0.75);

  // A share of 0 still lets one go first.
  choose({{1, {"ann", 1}}, {2, {"ann", 2}}});
  // The figures above give a share of 0, yet one place remains: 1 was chosen earlier and takes it,
  // so only 2 is held.
  const auto holds = compute_holds(*service, kRepo, {{1, "main"}, {2, "main"}}, now);
  ASSERT_EQ(holds.size(), 1u);
  EXPECT_TRUE(holds.contains(2));
}

TEST_F(PriorityTest, WhyAChangeGoesFirst) {
  choose({{7, {"ann", 1}}, {8, {"ann", 2}}});
  // Holds are set by hand here, so the reasons can be tested without a queue or budget figures.
  set_holds(*service, kRepo, {{8, "prioritize budget: held"}});
  struct Case {
    const char* name;
    OrderedChange change;
    std::optional<std::string> want;
  };
  // A hold cancels only the person's choice: change 8 loses its reason without a label but keeps
  // it with `urgent`. Label matching is case-sensitive, so `Urgent` counts for nothing.
  const std::vector<Case> cases{
      {"prioritized", {7, {}, "b7"}, "first: prioritized by ann"},
      {"prioritized but held", {8, {}, "b8"}, std::nullopt},
      {"labelled urgent though held", {8, {"bug", "urgent"}, "b8"}, "first: labelled `urgent`"},
      {"labelled priority", {9, {"priority"}, "b9"}, "first: labelled `priority`"},
      {"nothing", {9, {"Urgent"}, "b9"}, std::nullopt},
  };
  // The same from the reads a move's view makes of each table once.
  const auto from_reads = [&](const OrderedChange& c) {
    const auto hooks = order_hooks(*service);
    return why_first_from(hooks->forward_text ? hooks->forward_text(*service, kRepo, c.head_branch) : std::nullopt,
                          c.labels, held_text(*service, kRepo, c.number).has_value(), priorities_now(*service, kRepo),
                          c.number);
  };
  for (const auto& c : cases) {
    EXPECT_EQ(why_first(*service, kRepo, c.change), c.want) << c.name;
    EXPECT_EQ(from_reads(c.change), c.want) << c.name;
  }

  // The hook decides by head branch, so 9 goes first with neither a label nor a choice.
  set_order_hooks(*service, OrderHooks{[](TenantService&, std::string_view, std::string_view branch)
                                           -> std::optional<std::string> {
                                         if (branch == "b9") return "first: it fixes the target";
                                         return std::nullopt;
                                       },
                                       {}});
  EXPECT_EQ(why_first(*service, kRepo, {9, {}, "b9"}), "first: it fixes the target");
  EXPECT_EQ(from_reads({9, {}, "b9"}), "first: it fixes the target");

  // Change 7 enters through its choice and 9 through the hook, while 8 stays out because its hold
  // still stands.
  rebuild_put_first(*service, kRepo, {{7, {}, "b7"}, {8, {}, "b8"}, {9, {}, "b9"}});
  EXPECT_TRUE(is_put_first(*service, kRepo, "b7"));
  EXPECT_FALSE(is_put_first(*service, kRepo, "b8"));
  EXPECT_TRUE(is_put_first(*service, kRepo, "b9"));
  // A rebuild replaces the earlier set, so an empty list clears it and b7 no longer counts
  // although its choice is still stored.
  rebuild_put_first(*service, kRepo, {});
  EXPECT_FALSE(is_put_first(*service, kRepo, "b7"));
}

TEST_F(PriorityTest, ChoicesOfClosedChangesBecomeOutcomes) {
  choose({{5, {"ann", now - 1000}}, {6, {"ann", now - 1000}}, {7, {"ann", now - 1000}}});
  write_key("goal/landed-" + core::format_day(now) + ".ndjson",
            fmt::format("{{\"repo\":\"acme/app\",\"change\":5,\"at\":{}}}\n"
                        "{{\"repo\":\"acme/app\",\"change\":7,\"at\":{}}}\n",
                        now - 10, now - 2000));
  // Change 6 is passed as still open, so its choice stays; 5 and 7 are settled and leave the file.
  ASSERT_TRUE(settle_priorities(*service, kRepo, {6}, testing::SetClock(now)).has_value());
  auto left = read_priorities(*service, kRepo);
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->size(), 1u);
  EXPECT_TRUE(left->contains(6));
  // 5 landed after it was chosen; 7's landing came before the choice.
  const auto outcomes = read_priority_outcomes(*service, kRepo);
  // Each outcome keeps the time of the choice, not of the landing or the settling, and that is the
  // time the budget window is measured against.
  EXPECT_EQ(outcomes, (std::vector<PriorityOutcome>{{now - 1000, true}, {now - 1000, false}}));
}

// Unreadable state counts as no state: a broken choices file gives an empty value instead of an
// error.
TEST_F(PriorityTest, AFileThatDoesNotParseReadsAsEmpty) {
  write_key("state/priority/acme__app.json", "{not json");
  auto p = read_priorities(*service, kRepo);
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->empty());
  // This text is valid JSON but its entry lacks the flag of a time-and-flag pair, so the shape is
  // checked as well as the syntax.
  write_key("state/priority-outcomes/acme__app.json", "[[1]]");
  EXPECT_TRUE(read_priority_outcomes(*service, kRepo).empty());
}

}  // namespace halvorix::daemon::priority_test
