/*
 * Holds the exact texts that train state is stored and shown under: key paths, digests, member
 * names and queue sentences. Expected paths are written out in full, so a changed rule fails here
 * before stored state goes missing under a new key. Digest parts are computed with sha256_hex from
 * the same input. The last test covers a doubled percentile with its default and floor.
 */
#include "daemon/service/train/train_keys.hpp"

#include <gtest/gtest.h>

#include "base/digest.hpp"
#include "daemon/events/seen_moves.hpp"
#include "daemon/service/judging/known_holds.hpp"
#include "daemon/service/moves/move_view.hpp"

namespace halvorix::daemon::train_keys_test {

// A slash turns into "_" with nothing added, but a name that holds "_" itself or another replaced
// character also gets "-" and eight hex digits of its own digest. Without that suffix "a_b" and
// "a/b" would share one path.
TEST(TrainKeys, PathKeysOfNames) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"owner/name", "owner_name"},
      {"main", "main"},
      {"release/1.2-rc", "release_1.2-rc"},
      {"", ""},
      {"a_b", "a_b-" + base::sha256_hex("a_b").substr(0, 8)},
      {"a b", "a_b-" + base::sha256_hex("a b").substr(0, 8)},
      {"dé", "d_-" + base::sha256_hex("dé").substr(0, 8)},  // one "_" for a two-byte character
  };
  for (const Case& c : cases) EXPECT_EQ(path_key(c.text), c.want) << c.text;
  EXPECT_NE(path_key("a_b"), path_key("a/b"));
  EXPECT_EQ(train_state_key("acme/app", "main"), "state/train/acme_app/main.json");
  EXPECT_EQ(train_asked_key("acme/app", "rel/1"), "state/train-asked/acme_app/rel_1.json");
  EXPECT_EQ(train_refs_key("acme/app", "main"), "state/trainrefs/acme_app/main.json");
  EXPECT_EQ(recipe_key("ABC123"), "state/recipe/ABC123.json");
  EXPECT_EQ(train_odds_path("org/repo", "main"), "state/train-odds/org_repo/main.json");
  EXPECT_EQ(train_odds_path("org/repo", "main key"),
            "state/train-odds/org_repo/main_key-" + base::sha256_hex("main key").substr(0, 8) + ".json");
  EXPECT_NE(train_odds_path("acme/app", "a_b/c"), train_odds_path("acme/app", "a/b_c"));
  EXPECT_EQ(old_train_odds_path("org/repo", "main key"), "state/train-odds/org_repo/main_key.json");
}

// The watch and hold keys the train shares live with their owners; they
// come out as the train's neighbours find them.
TEST(TrainKeys, WatchAndHoldKeys) {
  EXPECT_EQ(events::seen_file_key("org/repo#12"), "watch/seen/org_repo#12.json");
  EXPECT_EQ(events::listed_file_key("org/repo"), "watch/listed/org_repo.json");
  // A slash becomes "__" here, not "_", and the leading dot is dropped.
  EXPECT_EQ(hold_path("org/repo", ".x/y"), "holds/org__repo/x__y.json");
  EXPECT_TRUE(mentions_pr("ends with #12", 12));
  EXPECT_TRUE(mentions_pr("fixed in #12.", 12));
  // The number must end where its digits end, or #123 would count as a mention of 12.
  EXPECT_FALSE(mentions_pr("only #123", 12));
}

TEST(TrainKeys, KeyDigestOfFourTexts) {
  // Separators stand between the texts even when they are empty: four empty texts hash three NUL
  // bytes.
  EXPECT_EQ(key_digest4("", "", "", ""), "u-" + base::sha256_hex(std::string(3, '\0')).substr(0, 16));
  const std::string joined = std::string("acme/app") + '\0' + "fix" + '\0' + "abc" + '\0' + "k";
  EXPECT_EQ(key_digest4("acme/app", "fix", "abc", "k"), "u-" + base::sha256_hex(joined).substr(0, 16));
  EXPECT_EQ(key_digest4("a", "b", "c", "d").size(), 18u);
  // Joined without separators, both sides would read "abcd" and get the same digest.
  EXPECT_NE(key_digest4("ab", "", "c", "d"), key_digest4("a", "b", "c", "d"));
}

TEST(TrainKeys, SmallTexts) {
  EXPECT_EQ(short_sha("0123456789abcdef"), "0123456789");
  EXPECT_EQ(short_sha("abc"), "abc");
  EXPECT_EQ(member_text("fix-login", "abc"), "fix-login@abc");
  EXPECT_TRUE(is_compute_wait("Waiting for a machine: all busy"));
  EXPECT_TRUE(is_compute_wait("waiting on compute: x"));
  EXPECT_FALSE(is_compute_wait("waiting for a machine: all busy"));
  EXPECT_FALSE(is_compute_wait("Waiting on compute"));
  EXPECT_EQ(text_before_position("queued; position 2 of 3; x"), "queued");
  EXPECT_EQ(text_before_position("no place here"), "no place here");
  Eta eta;
  eta.position = 2;
  eta.of = 5;
  EXPECT_TRUE(refresh_position_text("queued; position 9 of 9", eta, 1000).starts_with("queued; position 2 of 5"));
}

TEST(TrainKeys, DoubledP90) {
  // Sorted, the ninth of the ten values is 9, which doubles to 18; a floor of 50 then wins over
  // it.
  const std::vector<uint64_t> ten = {10, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(doubled_p90(ten, 7, 0), 18u);
  EXPECT_EQ(doubled_p90(ten, 7, 50), 50u);
  const std::vector<uint64_t> two = {100, 200};
  EXPECT_EQ(doubled_p90(two, 7, 50), 7u);  // the floor is not applied to the default
  // Three values are enough to leave the default. Twice 2^63 does not fit in 64 bits, so the
  // result stops at the maximum and does not wrap to 0.
  const std::vector<uint64_t> huge = {1, 2, uint64_t{1} << 63};
  EXPECT_EQ(doubled_p90(huge, 0, 0), UINT64_MAX);
}

}  // namespace halvorix::daemon::train_keys_test
