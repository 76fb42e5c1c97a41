/*
 * Exercises the stored record of an issue to work on: its JSON form, the order in which issues are
 * offered, and the merge of a forge's fresh list into what is stored. Most cases start from one
 * bare item and change the fields they need. The merge returns two lists, records to write and
 * issue numbers to retire, and the tests check that claim data survives it. Times are plain
 * seconds passed in by the caller, so no case depends on the clock.
 */
#include "core/issue_work.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace halvorix::core::issue_work_test {

// Required fields get fixed values and the rest keep their defaults. `at` is 50, well away from
// the `now` of 1000 used in the refresh test, so a kept time and a new one can be told apart.
IssueWork item(std::string repo, uint64_t number) {
  IssueWork w;
  w.repo = std::move(repo);
  w.number = number;
  w.title = "t";
  w.url = "u";
  w.opened = 100;
  w.at = 50;
  return w;
}

TEST(IssueWorkForm, BareItemHasNullClaimAndNoEmptyKeys) {
  // 19 keys less the 8 left out when empty or absent.
  const auto v = nlohmann::json::parse(base::to_json_pretty(item("acme/tools", 42)));
  // A claim is written even when absent, as null, which is why the two claim keys count among the
  // 11 and the optional ones below do not.
  EXPECT_EQ(v.size(), 11u);
  EXPECT_TRUE(v["claimed_by"].is_null());
  EXPECT_TRUE(v["claimed_at"].is_null());
  for (const char* k : {"blocked_by", "blocking", "lease", "change", "from", "to", "head", "attempts"})
    EXPECT_FALSE(v.contains(k)) << k;
  EXPECT_NE(base::to_json_pretty(item("a/b", 1)).find("\n  \"repo\": \"a/b\""), std::string::npos);
}

TEST(IssueWorkForm, RoundTripAndReading) {
  // Sets the fields that a bare item leaves out or writes as null, so the comparison after reading
  // covers them too.
  IssueWork w = item("acme/tools", 42);
  w.blocked_by = {{"acme/other", 3}};
  w.claimed_by = "bot";
  w.claimed_at = 7;
  w.lease = 900;
  w.change = 5;
  w.from = "fix-42";
  w.to = "main";
  w.head = "abc";
  w.attempts = {Attempt{1, "p", std::nullopt, "s", std::nullopt}};
  auto back = base::from_json<IssueWork>(base::to_json_pretty(w));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, w);

  // The unknown key `x` is ignored, and missing text, list and claim fields take empty values.
  auto bare = base::from_json<IssueWork>(R"({"repo":"a/b","number":1,"title":"t","url":"u","opened":1,"at":2,"x":1})");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->body, "");
  EXPECT_EQ(bare->author, "");
  EXPECT_TRUE(bare->labels.empty());
  EXPECT_FALSE(bare->claimed_by);

  // A repeated key is an error, not a case of the last value winning, and the message names the
  // field concerned.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"number":1,"title":"t","url":"u","opened":1,"at":2})", "missing field `repo`"},
      {R"({"repo":"a/b","number":1,"title":"t","url":"u","opened":1})", "missing field `at`"},
      {R"({"repo":"a/b","repo":"c/d","number":1,"title":"t","url":"u","opened":1,"at":2})",
       "duplicate field `repo`"},
  };
  for (const auto& [text, message] : refused) {
    auto r = base::from_json<IssueWork>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().to_string().find(message), std::string::npos) << r.error().to_string();
  }
}

TEST(IssueOrder, UrgentLabels) {
  // The whole label must match, ignoring ASCII case. Nothing is trimmed, and the accented first
  // letter in the sixth case does not fold to a plain u.
  const std::pair<const char*, bool> cases[] = {
      {"URGENT", true}, {"Priority", true}, {"urgent", true}, {"urgent!", false},
      {" urgent", false}, {"\xC3\xBArgent", false}, {"prio", false}, {"high-priority", false}};
  for (const auto& [label, urgent] : cases) EXPECT_EQ(is_urgent_label(label), urgent) << label;
  IssueWork w = item("a/b", 1);
  w.labels = {"bug", "PRIORITY"};
  EXPECT_TRUE(has_urgent_label(w));
}

TEST(IssueOrder, UrgentThenBlockingThenAgeRepoNumberAndStable) {
  // `blocks` sets how many issues this one holds up; the entries are placeholders, as the ordering
  // cases vary just their count.
  auto make = [](std::string repo, uint64_t n, uint64_t opened, size_t blocks, bool urgent) {
    IssueWork w = item(std::move(repo), n);
    w.opened = opened;
    for (size_t i = 0; i < blocks; ++i) w.blocking.push_back({"a/x", i + 100});
    if (urgent) w.labels = {"urgent"};
    return w;
  };
  std::vector<IssueWork> list = {
      make("app", 12, 10, 0, false),  make("app", 7, 10, 0, false), make("api", 30, 10, 0, false),
      make("zed", 1, 5, 0, false),    make("old", 2, 1, 1, true),   make("new", 3, 900, 2, true),
  };
  list.push_back(list[1]);  // equal keys keep their order: the attempts tell them apart
  list.back().attempts = {Attempt{9, "", std::nullopt, "", std::nullopt}};
  sort_issue_work(list);
  std::vector<std::pair<std::string, uint64_t>> got;
  for (const auto& w : list) got.emplace_back(w.repo, w.number);
  // Urgent items lead, and among them `new` with two blocked issues beats `old` with one, although
  // it was opened later. The rest go by opening time, so zed (5) comes before those opened at 10,
  // then by repo name, then by number, 7 before 12.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, uint64_t>>{
                     {"new", 3}, {"old", 2}, {"zed", 1}, {"api", 30}, {"app", 7}, {"app", 7}, {"app", 12}}));
  EXPECT_TRUE(list[4].attempts.empty());
  EXPECT_EQ(list[5].attempts.size(), 1u);

  // Past the insertion-sort length the general sort gives the same order.
  std::vector<IssueWork> many;
  // Numbers go in descending, with opening times cycling through 0, 1 and 2, so the input is far
  // from sorted. Only 17 is urgent.
  for (uint64_t n = 40; n > 0; --n) many.push_back(make("r", n, n % 3, 0, n == 17));
  sort_issue_work(many);
  EXPECT_EQ(many.front().number, 17u);
  // Starts at 2 because the urgent item in front was opened at 17 % 3 = 2 and would break the age
  // order. The strict comparison also catches an item that was duplicated or lost to another.
  for (size_t i = 2; i < many.size(); ++i)
    EXPECT_TRUE(std::pair(many[i - 1].opened, many[i - 1].number) < std::pair(many[i].opened, many[i].number));
}

TEST(IssueRefresh, WritesOnlyWhatChangedAndKeepsTheDaemonsFields) {
  IssueWork stored = item("a/b", 1);
  stored.claimed_by = "bot";
  stored.claimed_at = 40;
  stored.attempts = {Attempt{1, "p", std::nullopt, "s", std::nullopt}};
  IssueWork same = stored;
  same.claimed_by.reset();  // the forge's view carries no claim
  same.attempts.clear();
  // A differing `at` alone must not count as a change, or each refresh would rewrite every stored
  // item.
  same.at = 0;
  auto r = refresh_issue_work("a/b", {stored}, {same}, 1000, {}, 7200);
  EXPECT_TRUE(r.write.empty());
  EXPECT_TRUE(r.retire.empty());

  IssueWork retitled = same;
  retitled.title = "new title";
  IssueWork fresh = item("a/b", 2);
  // The retitled item takes the forge's title but keeps the stored claim, attempts and `at` of 50.
  // The new item has nothing stored to keep, so it is stamped with the current time, 1000.
  r = refresh_issue_work("a/b", {stored}, {retitled, fresh}, 1000, {}, 7200);
  ASSERT_EQ(r.write.size(), 2u);
  EXPECT_EQ(r.write[0].title, "new title");
  EXPECT_EQ(r.write[0].claimed_by, "bot");
  EXPECT_EQ(r.write[0].at, 50u);
  EXPECT_EQ(r.write[0].attempts.size(), 1u);
  EXPECT_EQ(r.write[1].at, 1000u);
  EXPECT_FALSE(r.write[1].claimed_by);
}

// An unlisted issue is retired once its claim has gone stale. The limit is 7,200 s here, and a
// lease of 9,000 s stretches it to 9,600. A recent call by the claimant keeps the item however old
// the claim is. Without a claim it goes at once, unless a change is attached.
TEST(IssueRefresh, RetirementOfIssuesTheForgeNoLongerLists) {
  struct Case {
    const char* name;
    std::optional<uint64_t> claimed_at;  // claimed by "bot" when set
    std::optional<uint64_t> lease;
    std::optional<uint64_t> seen;  // bot's last call
    std::optional<uint64_t> change;
    uint64_t now;
    bool retired;
  };
  // In the last case the claim is 4,000 s ahead of `now`; a bare unsigned subtraction would wrap
  // to a huge age and retire the item.
  const Case cases[] = {
      {"claimed 7,000 s ago", 1000, {}, {}, {}, 8000, false},
      {"claimed 7,201 s ago", 1000, {}, {}, {}, 8201, true},
      {"lease 9,000: 9,600 s allowed", 1000, 9000, {}, {}, 10600, false},
      {"lease 9,000: 9,601 s retires", 1000, 9000, {}, {}, 10601, true},
      {"claimant seen 60 s ago", 1000, {}, 99940, {}, 100000, false},
      {"unclaimed", {}, {}, {}, {}, 1000, true},
      {"unclaimed with a change", {}, {}, {}, 5, 1000, false},
      {"claim in the future", 5000, {}, {}, {}, 1000, false},
  };
  for (const Case& c : cases) {
    IssueWork w = item("a/b", 9);
    if (c.claimed_at) {
      w.claimed_by = "bot";
      w.claimed_at = c.claimed_at;
    }
    w.lease = c.lease;
    w.change = c.change;
    std::map<std::string, uint64_t> seen;
    // Keyed by the claimant's name, so this entry counts for the item claimed by `bot`.
    if (c.seen) seen["bot"] = *c.seen;
    // The forge lists nothing for the repo: every stored item is tested.
    auto r = refresh_issue_work("a/b", {w}, {}, c.now, seen, 7200);
    // Compares the whole list, so a retirement under a wrong number does not pass as one of issue
    // 9.
    EXPECT_EQ(r.retire == std::vector<uint64_t>{9}, c.retired) << c.name;
    EXPECT_TRUE(r.write.empty());
  }
}

}  // namespace halvorix::core::issue_work_test
