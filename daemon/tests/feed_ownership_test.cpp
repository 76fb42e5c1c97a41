// What a `mine` reader of the feed is told about owners, from fixture
// claims, repos, tokens and issue work: whose forge account an author is,
// when a work item counts as nobody's, and which issue branches the
// reader's names hold.

#include <gtest/gtest.h>

#include "daemon/service/work/feed_ownership.hpp"

namespace halvorix::daemon::feed_ownership_test {

Repo repo_on(std::string name, ForgeKind forge) {
  Repo r;
  r.repo = std::move(name);
  r.forge = std::move(forge);
  return r;
}

// Two repos on different forges, one claimed account on each, and one live and one expired token.
// The tests below rely on these exact ids.
FeedOwnership fixture() {
  FeedOwnership own;
  own.forges = repo_forges({repo_on("o/hub", GithubForge{}), repo_on("o/tea", GiteaForge{"https://tea.example:3000/"})});
  // The Gitea account text is built from the repo's own forge settings, so the claim matches
  // whatever form the lookup derives from them. The GitHub claim is spelled out instead.
  const forge::ForgeSettings tea = own.forges.at("o/tea");
  own.claims["dana"] = ForgeClaim{"github:42", "dana-gh", 42, true, 1};
  own.claims["lee"] = ForgeClaim{forge_account_text(tea, 7), "lee", 7, true, 1};
  TokenEntry live, dead;
  live.who = "bot";
  dead.who = "gone";
  // Expired at 50 while the holders are taken at time 100, so this name is dropped; the other
  // token sets no expiry and stays.
  dead.expires = 50;
  own.holders = token_holders({live, dead}, 100);
  return own;
}

TEST(FeedOwnership, ClaimedOwnersAndNobodysItems) {
  const FeedOwnership own = fixture();
  EXPECT_EQ(own.holders, (std::set<std::string>{"bot"}));
  struct Lookup {
    const char* repo;
    uint64_t id;
    std::optional<std::string> want;
  };
  // An account is a forge plus an id, so the same number on another forge is someone else. A repo
  // with no known forge has no claimed owner, even for an id that is claimed elsewhere.
  const Lookup lookups[] = {
      {"o/hub", 42, "dana"},
      {"o/hub", 7, std::nullopt},  // id 7 is claimed on the other forge only
      {"o/tea", 7, "lee"},
      {"o/none", 42, std::nullopt},
  };
  for (const Lookup& l : lookups) EXPECT_EQ(claimed_owner(own, l.repo, l.id), l.want) << l.repo << " " << l.id;

  struct Item {
    const char* what;
    const char* caller;
    std::optional<std::string> owner, author;
    std::optional<uint64_t> author_id;
    bool nobodys;
  };
  // The answer depends on who asks: the item by dana-gh is not nobody's for dana, yet it is for
  // lee and kim. A recorded owner settles it for any caller here, and an author name holding a
  // live token does too, even without an account id.
  const Item items[] = {
      {"no owner, no author", "dana", std::nullopt, std::nullopt, std::nullopt, true},
      {"a recorded owner", "dana", "kim", std::nullopt, std::nullopt, false},
      {"the caller claimed its author", "dana", std::nullopt, "dana-gh", 42, false},
      {"another member claimed its author", "lee", std::nullopt, "dana-gh", 42, true},
      {"the caller claimed nothing", "kim", std::nullopt, "dana-gh", 42, true},
      {"its author holds a token", "kim", std::nullopt, "bot", std::nullopt, false},
      {"its author's token is dead", "kim", std::nullopt, "gone", std::nullopt, true},
  };
  for (const Item& i : items)
    EXPECT_EQ(item_nobodys(own, i.caller, i.owner, i.author, i.author_id), i.nobodys) << i.what;
}

TEST(FeedOwnership, IssueBranchesOfTheCallersNames) {
  // Sets just the repo, the claimer and the branch; the other fields keep their defaults.
  const auto item = [](std::string repo, std::optional<std::string> by, std::optional<std::string> from) {
    core::IssueWork w;
    w.repo = std::move(repo);
    w.claimed_by = std::move(by);
    w.from = std::move(from);
    return w;
  };
  // Only two branches should survive. The item without a branch, the one claimed by lee and the
  // unclaimed one are skipped, and the repeated fix-2 collapses in the set.
  const std::vector<core::IssueWork> work = {
      item("o/b", "dana", "fix-2"), item("o/a", "dana", "fix-1"), item("o/a", "dana", std::nullopt),
      item("o/a", "lee", "fix-3"),  item("o/a", std::nullopt, "fix-4"), item("o/b", "dana", "fix-2")};
  const std::set<std::pair<std::string, std::string>> want = {{"o/a", "fix-1"}, {"o/b", "fix-2"}};
  EXPECT_EQ(claimed_issue_branches(work, {"dana", "dana-gh"}), want);
  // With no names nothing matches, not even the item that nobody has claimed.
  EXPECT_TRUE(claimed_issue_branches(work, {}).empty());
}

}  // namespace halvorix::daemon::feed_ownership_test
