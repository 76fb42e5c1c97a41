// The pass's and the train's item-by-item pieces: the fan-out in the calling
// thread, file keys, owners, planner lines, promotion notes, fingerprint
// lines, the fair usage pruned, the prefix rows, the red search, row names
// and the members' keys.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/clock.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/service/pass/pass_pieces.hpp"
#include "daemon/service/train/train_keys.hpp"
#include "daemon/service/train/train_pieces.hpp"

namespace halvorix::daemon {
namespace {

// An exception in one item must not stop the fan-out: the items after it still run, in index
// order, and the broken one leaves an empty slot in its own position.
TEST(PassPieces, AFanOutInTheThreadMarksAPanickedItemAndRecordsItOnce) {
  // Counts are compared with a baseline because the log may already hold panics recorded before
  // this test.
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
  // With a callback that returns nothing, the result is one flag per item, true where it finished.
  // Pushing to `order` needs no lock, since all items run in the calling thread.
  const std::vector<bool> ran = fan_out_in_thread(3, [&](size_t i) {
    order.push_back(i);
    // Throws an int, so containment must not depend on the exception deriving from std::exception.
    if (i == 0) throw 7;
  });
  EXPECT_EQ(ran, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
}

TEST(PassPieces, KeysOwnersLinesAndNotes) {
  const std::vector<std::string> repos{"team/api", "solo", "a/b/c"};
  EXPECT_EQ(repo_file_keys(repos)[0], "team__api");
  // The owner is the text before the first slash; a name without a slash is its own owner.
  EXPECT_EQ(repo_owners(repos), (std::vector<std::string>{"team", "solo", "a"}));

  const std::vector<std::string> names{"lint", "test"};
  const std::map<std::string, std::vector<std::string>> needs{{"lint", {}}, {"test", {"build", "lint"}}};
  // A check with no needs keeps the space after its name, and a need such as `build` is written
  // even though it is not among the names.
  EXPECT_EQ(planner_lines(names, needs), (std::vector<std::string>{"lint ", "test build lint"}));

  const std::vector<std::string> checks{"unit"};
  // The commit is cut to its first ten characters; a shorter one is used whole.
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
  // Labels are sorted by byte value, so the capital in `Mid` puts it before `alpha`.
  EXPECT_EQ(lines[0], "12 fix 0123 true Mid,alpha,zeta");
  EXPECT_EQ(lines[1], "12 fix 0123 false Mid,alpha,zeta");  // the same labels in another order

  const std::map<std::string, std::vector<uint64_t>> usage{{"beta", {5, 10, 11}}, {"alpha", {9}}};
  // Stamps below the bound go and one equal to it stays: 5 is dropped, 10 and 11 are kept. A name
  // whose stamps are all dropped remains with an empty list.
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
  // Positions go on from the offset passed in and count from one: 3 + 1 for the first row, 3 + 2
  // for the second.
  EXPECT_EQ(rows[0].position, 4u);
  EXPECT_EQ(rows[1].position, 5u);
  EXPECT_EQ(rows[1].second, std::vector<std::string>{"c"});
  EXPECT_FALSE(rows[0].text);

  const std::vector<uint64_t> members{11, 12, 13, 14};
  const std::map<uint64_t, std::string> results{{11, "green"}, {12, "red"}, {13, "green"}, {14, "red"}};
  // Both bounds are positions counted from one and inclusive, so 2 to 4 covers changes 12, 13 and
  // 14. The call advances `search`, which is why the same object is passed again below.
  RedSearch search{2, 4};
  EXPECT_EQ(first_red_position(search, members, results).change, 12u);
  RedFound second = first_red_position(search, members, results);  // goes on after 12
  EXPECT_TRUE(second.red);
  EXPECT_EQ(second.change, 14u);
  RedSearch greens{1, 1};
  const RedFound none = first_red_position(greens, members, results);
  EXPECT_FALSE(none.red);
  EXPECT_EQ(none.change, 11u);  // the member at the last position

  // A leading `row ` is stripped from each piece, and the blank piece between two commas is
  // dropped.
  EXPECT_EQ(row_names("row alpha, beta, , row gamma"), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_TRUE(row_names("").empty());

  const KeyedEntry entries[] = {{"fix", "c1"}, {"feat", "c2"}};
  // Positions count from one, so 3 points past the two entries and gives no key. The keys follow
  // the order of the positions: 2 (`feat`), then 1 (`fix`).
  const std::vector<size_t> positions{2, 3, 1};
  EXPECT_EQ(member_keys("o/r", positions, entries, "k"),
            (std::vector<std::string>{key_digest4("o/r", "feat", "c2", "k"), key_digest4("o/r", "fix", "c1", "k")}));

  // The word paired with each object is merged into it under `how`, beside the fields it already
  // had.
  const std::vector<std::pair<nlohmann::json, std::string>> round{{{{"n", 1}}, "alone"}};
  EXPECT_EQ(round_entries(round)[0], (nlohmann::json{{"how", "alone"}, {"n", 1}}));
}

}  // namespace
}  // namespace halvorix::daemon
