/*
 * Checks what the train keeps in the store: the member list of a target, the set of asked commits,
 * and the recipes that tell how to rebuild a train commit from its base and its cars. Member lists
 * and chain recipes are also held in memory by the service, so tests change a key behind its back,
 * or count store->writes, to tell which copy answered. Text that does not read counts as empty or
 * absent, and the last test follows it to its kept copy and its report.
 */
#include "daemon/service/train/train_records.hpp"

#include <gtest/gtest.h>

#include "base/json_write.hpp"
#include "core/clock.hpp"
#include "daemon/boot/heal_log.hpp"
#include "seam/unreadable.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::train_records_test {

using plain_service_test::PlainServiceTest;
using Texts = std::vector<std::string>;

// "[]" is an empty list, while text that does not read gives nullopt, so a caller can tell the two
// apart. Trailing newlines are accepted; a trailing x, a number as element or an object refuses
// the whole text.
TEST(TrainRecords, TrainListTextsThatRead) {
  EXPECT_EQ(parse_train_list("[\"a@1\",\"b@2\"]\n\n"), (Texts{"a@1", "b@2"}));
  EXPECT_EQ(parse_train_list("[]"), Texts{});
  EXPECT_EQ(parse_train_list("[\"a@1\"]x"), std::nullopt);
  EXPECT_EQ(parse_train_list("[1]"), std::nullopt);
  EXPECT_EQ(parse_train_list("{}"), std::nullopt);
}

TEST_F(PlainServiceTest, TrainListsReadOnceAndAskedByMember) {
  write_key(train_state_key("acme/app", "main"), "[\"fix@aaa\",\"feat@bbb\"]\n");
  // The junk behind the bracket spoils the whole list: fix@aaa is not rescued, and dev reads as
  // empty, just like a target without a key.
  write_key(train_state_key("acme/app", "dev"), "[\"fix@aaa\"] junk");
  EXPECT_EQ(read_train_list(*service, "acme/app", "main"), (Texts{"fix@aaa", "feat@bbb"}));
  EXPECT_EQ(read_train_list(*service, "acme/app", "dev"), Texts{});
  EXPECT_EQ(read_train_list(*service, "acme/app", "gone"), Texts{});
  EXPECT_TRUE(in_train_list(*service, "acme/app", "main", "fix", "aaa"));
  EXPECT_FALSE(in_train_list(*service, "acme/app", "main", "fix", "ccc"));
  // The cache answers from now on.
  write_key(train_state_key("acme/app", "main"), "[]");
  // The store now holds "[]", so `true` can come from nowhere but the list read earlier.
  EXPECT_TRUE(in_train_list(*service, "acme/app", "main", "fix", "aaa"));
}

TEST_F(PlainServiceTest, AMemberIsItsBranchAndHeadJoinedByAnAt) {
  write_key(train_state_key("acme/app", "main"), "[\"fix@aaa\",\"feat@bbb\",\"a@b@c\",\"@\"]\n");
  write_key(train_state_key("acme/app", "dev"), "[\"dev@ddd\"]\n");
  struct Case {
    std::string target, from, head;
    bool member;
  };
  // Membership compares the joined text, so "a@b" with "c" and "a" with "b@c" both match a@b@c,
  // and two empty parts match "@". The whole text has to agree: neither the shorter head "aa" nor
  // the longer "aaaa" matches aaa.
  const Case cases[] = {
      {"main", "fix", "aaa", true},   {"main", "feat", "bbb", true}, {"main", "fix", "ccc", false},
      {"main", "fix", "aa", false},   {"main", "fix", "aaaa", false}, {"main", "fi", "x@aaa", false},
      {"main", "fix@", "aaa", false}, {"main", "a@b", "c", true},   {"main", "a", "b@c", true},
      {"main", "", "", true},         {"main", "", "aaa", false},   {"main", "dev", "ddd", false},
      {"dev", "dev", "ddd", true},    {"dev", "fix", "aaa", false}, {"gone", "fix", "aaa", false},
  };
  // Each asked twice: once read in, once from the cache.
  for (int round = 0; round < 2; ++round)
    for (const Case& c : cases)
      EXPECT_EQ(in_train_list(*service, "acme/app", c.target, c.from, c.head), c.member)
          << c.target << " " << c.from << "@" << c.head << " round " << round;
  EXPECT_FALSE(in_train_list(*service, "acme/other", "main", "fix", "aaa"));
}

TEST_F(PlainServiceTest, SavingTheSameTrainListTwiceWritesOnce) {
  const int before = store->writes;
  save_train_list(*service, "acme/app", "main", {"fix@aaa"});
  save_train_list(*service, "acme/app", "main", {"fix@aaa"});
  EXPECT_EQ(store->writes - before, 1);
  EXPECT_EQ(read_key(train_state_key("acme/app", "main")), "[\"fix@aaa\"]");
  // A store that refuses the write keeps its old content; the cache moves on.
  store->refuse_writes = true;
  save_train_list(*service, "acme/app", "main", {});
  store->refuse_writes = false;
  EXPECT_EQ(read_key(train_state_key("acme/app", "main")), "[\"fix@aaa\"]");
  EXPECT_EQ(read_train_list(*service, "acme/app", "main"), Texts{});
}

TEST_F(PlainServiceTest, AskedSetsAreWrittenOnlyWhenTheyChange) {
  const auto s = ts();
  EXPECT_TRUE(read_asked_set(s, "acme/app", "main").empty());
  // The set is stored sorted, so the order given here leaves no trace, and the later save with the
  // two swapped is no change.
  save_asked_set(s, "acme/app", "main", {"c2", "c1"});
  EXPECT_EQ(read_key(train_asked_key("acme/app", "main")), "[\"c1\",\"c2\"]");
  const int before = store->writes;
  save_asked_set(s, "acme/app", "main", {"c1", "c2"});
  EXPECT_EQ(store->writes, before);
  // An emptied set is written as "[]"; its key is not removed.
  save_asked_set(s, "acme/app", "main", {});
  EXPECT_EQ(read_key(train_asked_key("acme/app", "main")), "[]");
  write_key(train_asked_key("acme/app", "dev"), "not json");
  EXPECT_TRUE(read_asked_set(s, "acme/app", "dev").empty());
}

TEST(TrainRecords, RecipeOfThreeCars) {
  // The cars keep the order given, which is also the order of the merges. The base t1 is fetched
  // together with the heads and checked out detached before the first merge.
  const Recipe r = make_recipe("c0ffee1234567890", "main", "t1", {{12, "h1"}, {15, "h2"}, {7, "h3"}});
  EXPECT_EQ(r.cars, (Texts{"12#h1", "15#h2", "7#h3"}));
  EXPECT_EQ(r.rebuild, (Texts{"git fetch origin t1 h1 h2 h3", "git checkout --detach t1", "git merge --no-edit h1",
                              "git merge --no-edit h2", "git merge --no-edit h3"}));
  EXPECT_EQ(base::to_json(r),
            "{\"commit\":\"c0ffee1234567890\",\"to\":\"main\",\"onto\":\"t1\",\"cars\":[\"12#h1\",\"15#h2\",\"7#h3\"],"
            "\"rebuild\":[\"git fetch origin t1 h1 h2 h3\",\"git checkout --detach t1\",\"git merge --no-edit h1\","
            "\"git merge --no-edit h2\",\"git merge --no-edit h3\"]}");
  // The line shortens the commit to its first ten characters, c0ffee1234, and joins the commands
  // with && so that a failed step stops the rebuild.
  EXPECT_EQ(recipe_line(make_recipe("c0ffee1234567890", "main", "b", {{12, "h1"}})),
            "judged c0ffee1234 = main@b + 12#h1; rebuild: git fetch origin b h1 && git checkout --detach b && git "
            "merge --no-edit h1");
}

TEST_F(PlainServiceTest, RecipesAreWrittenOnceAndReadByHexCommit) {
  const auto s = ts();
  write_recipe_once(s, make_recipe("ABCDEF01", "main", "t1", {{1, "h1"}}));
  const int before = store->writes;
  // The same commit comes with another base, t2. The first recipe stands, so nothing is written
  // and `onto` still reads t1.
  write_recipe_once(s, make_recipe("ABCDEF01", "main", "t2", {{1, "h1"}}));
  EXPECT_EQ(store->writes, before);
  auto read = read_recipe(s, "ABCDEF01");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->onto, "t1");
  EXPECT_EQ(read_recipe(s, "abcdef01"), std::nullopt);  // read as given
  EXPECT_EQ(read_recipe(s, "HEAD"), std::nullopt);
  EXPECT_EQ(read_recipe(s, ""), std::nullopt);
  EXPECT_EQ(read_recipe(s, "../x"), std::nullopt);
  // The name is hex and the JSON is well formed, but the other fields of a recipe are absent, so
  // none is returned.
  write_key(recipe_key("0bad"), "{\"commit\":\"0bad\"}");
  EXPECT_EQ(read_recipe(s, "0bad"), std::nullopt);
}

TEST_F(PlainServiceTest, ChainRecipesAreTheRecipesOfEachPrefix) {
  // Builds the recipes to expect. `cars` grows from link to link and is not cleared, so the third
  // recipe holds cars 1 to 3, on the same tip as the first.
  const auto made = [](std::string_view tip, const std::vector<ChainLink>& links) {
    std::vector<Recipe> out;
    std::vector<std::pair<uint64_t, std::string>> cars;
    for (const ChainLink& l : links) {
      cars.emplace_back(l.number, l.head);
      out.push_back(make_recipe(l.commit, "main", tip, cars));
    }
    return out;
  };
  // Copies the recipes out of their shared pointers, so that the comparison is by content and not
  // by address.
  const auto values = [](const std::vector<std::shared_ptr<const Recipe>>& rs) {
    std::vector<Recipe> out;
    for (const auto& r : rs) out.push_back(*r);
    return out;
  };
  std::vector<ChainLink> links{{1, "h1", "c1"}, {2, "h2", "c2"}, {3, "h3", "c3"}};
  EXPECT_EQ(values(chain_recipes(*service, "acme/app", "main", "k", "t1", links)), made("t1", links));
  for (const ChainLink& l : links) EXPECT_TRUE(read_recipe(ts(), l.commit).has_value());
  int before = store->writes;
  EXPECT_EQ(values(chain_recipes(*service, "acme/app", "main", "k", "t1", links)), made("t1", links));
  EXPECT_EQ(store->writes, before);
  // A car that moved: the prefixes from it on are made again and written.
  links[1] = {2, "h2b", "c2b"};
  // The third car keeps its head h3, but its commit is built on the moved second car and so
  // changes too. That makes two writes, c2b and c3b, while the recipe of c1 is reused.
  links[2].commit = "c3b";
  EXPECT_EQ(values(chain_recipes(*service, "acme/app", "main", "k", "t1", links)), made("t1", links));
  EXPECT_EQ(store->writes - before, 2);
  EXPECT_EQ(read_recipe(ts(), "c3b")->cars, made("t1", links)[2].cars);
  // Another tip: every prefix is made again.
  links = {{1, "h1", "d1"}, {2, "h2b", "d2"}};
  EXPECT_EQ(values(chain_recipes(*service, "acme/app", "main", "k", "t2", links)), made("t2", links));
  EXPECT_EQ(read_recipe(ts(), "d2")->onto, "t2");
}

// The train's files cut by a crash or a full disk: each is kept aside and
// reported once, then read as empty or written again.
TEST_F(PlainServiceTest, TrainFilesThatDoNotReadAreKeptAsideAndReportedOnce) {
  service->heals = std::make_shared<HealLog>();
  auto reports = [&] {
    std::vector<std::string> out;
    for (const Heal& h : failed_heals(*service->heals, ts(), core::now_unix_secs()))
      if (h.kind == "train.unreadable") out.push_back(h.detail);
    return out;
  };
  std::vector<ChainLink> links{{1, "h1", "c1"}, {2, "h2", "c2"}};
  ASSERT_EQ(chain_recipes(*service, "acme/app", "main", "k", "t1", links).size(), 2u);
  const std::string cut = "{\"commit\":\"c2\",\"to\":\"ma";
  write_key(recipe_key("c2"), cut);
  write_key(train_state_key("acme/app", "main"), "[\"fix@a");
  write_key(train_asked_key("acme/app", "main"), "[\"c1\",");
  // A new chain onto another tip finds the cut recipe of c2 and writes it.
  service->kept_recipes.lock()->clear();
  ASSERT_EQ(chain_recipes(*service, "acme/app", "main", "k", "t1", links).size(), 2u);
  EXPECT_EQ(read_recipe(ts(), "c2")->cars, (Texts{"1#h1", "2#h2"}));
  EXPECT_EQ(read_key("state/unreadable/recipe/c2.json"), cut);
  EXPECT_EQ(read_train_list(*service, "acme/app", "main"), Texts{});
  // Reading the broken set twice must give one report, as the total of three below shows: one each
  // for the recipe, the member list and the asked set. The last argument is what keeps the text
  // aside and reports it; an earlier test leaves it out and simply gets an empty set.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(read_asked_set(ts(), "acme/app", "main",
                               unreadable_train_file(*service, "acme/app", "it counts as empty and the train writes "
                                                                           "it again"))
                    .empty());
  EXPECT_EQ(read_key(seam::unreadable_key(train_asked_key("acme/app", "main"))), "[\"c1\",");
  EXPECT_EQ(read_key(seam::unreadable_key(train_state_key("acme/app", "main"))), "[\"fix@a");
  const std::vector<std::string> said = reports();
  ASSERT_EQ(said.size(), 3u) << ::testing::PrintToString(said);
  // The reports come in the order in which the broken files were met. Just the start is compared,
  // because the reader's own error follows the colon.
  EXPECT_TRUE(said[0].starts_with("state/recipe/c2.json does not read, so it is written again from the train's chain "
                                  "(its bytes are kept in state/unreadable/recipe/c2.json): "))
      << said[0];
  EXPECT_TRUE(said[1].starts_with(train_state_key("acme/app", "main") + " does not read, so it counts as empty"))
      << said[1];
  EXPECT_TRUE(said[2].starts_with(train_asked_key("acme/app", "main") + " does not read")) << said[2];
}

}  // namespace halvorix::daemon::train_records_test
