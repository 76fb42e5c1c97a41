// The history reader: the builders that turn answer nodes into history
// records, the checks cursor's pieces and aliased query parts, and the
// Gitea side of the reader against the fake Gitea.

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "forge/gitea_client.hpp"
#include "forge/history_pages.hpp"
#include "testing/fake_gitea.hpp"

namespace halvorix::forge::history_test {

using json = nlohmann::json;

// A node that lacks a field still becomes a record, with "" or 0 in the gap, so the builders give
// one review, check or commit per node. Labels differ: an entry whose name is not a string is left
// out.
TEST(HistoryBuilders, NodesBecomeRecordsWhateverTheyLack) {
  const auto reviews = history_reviews(json::array({{{"state", "CHANGES_REQUESTED"}}}), 12);
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0].id, "0");
  EXPECT_EQ(reviews[0].author, "");
  EXPECT_EQ(reviews[0].commit, "");
  EXPECT_EQ(reviews[0].state, "changes_requested");
  EXPECT_EQ(reviews[0].submitted, 0u);
  EXPECT_EQ(reviews[0].change, 12u);

  // The second status carries both `status` and `state`, a time that cannot be read and a negative
  // id, so that each fallback shows in one record.
  const json statuses = json::array({{{"state", "pending"},
                                      {"created_at", "2024-01-01T00:00:00Z"},
                                      {"updated_at", "2024-01-01T00:05:00Z"},
                                      {"context", "ci/x"},
                                      {"id", 7}},
                                     {{"status", "success"}, {"state", "failure"}, {"created_at", "soon"}, {"id", -3}}});
  const auto checks = history_status_checks(statuses, "abc1234", std::nullopt);
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0].id, "7");
  EXPECT_EQ(checks[0].source, "status");
  EXPECT_EQ(checks[0].name, "ci/x");
  EXPECT_EQ(checks[0].conclusion, "pending");
  // 2024-01-01T00:00:00Z in Unix seconds. The later updated_at does not count as an end: a pending
  // check has no completed time.
  EXPECT_EQ(checks[0].started, 1704067200u);
  EXPECT_FALSE(checks[0].completed);
  EXPECT_EQ(checks[0].head_sha, "abc1234");
  EXPECT_FALSE(checks[0].change);
  // `status` is read ahead of `state` when a node has both, so this is success and not failure.
  EXPECT_EQ(checks[1].conclusion, "success");
  EXPECT_EQ(checks[1].id, "0");  // an id below zero reads as none
  EXPECT_FALSE(checks[1].started);

  // A json object iterates its keys as strings, so c10 comes before c2: c1, c10, c2 give c, a, b.
  // Callers must not take this for the numeric order of the aliases. The null under c3 is passed
  // over.
  const json repository{{"c2", {{"oid", "b"}}}, {"c10", {{"oid", "a"}}}, {"c1", {{"oid", "c"}}}, {"c3", nullptr}};
  std::vector<std::string> oids;
  for (const json* c : aliased_commits(repository)) oids.push_back((*c)["oid"]);
  EXPECT_EQ(oids, (std::vector<std::string>{"c", "a", "b"}));

  // The second node has no commit at all and still counts, which keeps the result as long as the
  // input.
  const auto commits = history_commits(json::array({{{"commit", {{"oid", "f00"}}}}, json::object()}));
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].oid, "f00");
  EXPECT_EQ(history_labels(json::array({{{"name", "bug"}}, {{"name", 3}}})), std::vector<std::string>{"bug"});
}

TEST(HistoryBuilders, TheChecksCursorAndItsAliasedParts) {
  // A piece must be all hex digits and long enough: seven pass, the five of 12345 do not. Pieces
  // are not trimmed, so the space before deadbeef rules it out, and upper case is kept as written.
  EXPECT_EQ(cursor_shas("abc1234,xyz9999, deadbeef,ABCDEF12,12345"), (std::vector<std::string>{"abc1234", "ABCDEF12"}));
  EXPECT_TRUE(cursor_shas("").empty());
  // Numbering starts at the given 40, so the second id gets 41. Those numbers become the aliases
  // c40 and c41 below, and the parts are appended to what the query already holds.
  const auto pairs = numbered({"abc1234", "def5678"}, 40);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].first, 41u);
  std::string query = "q:";
  aliased_commit_parts(pairs, query);
  EXPECT_EQ(query,
            "q:c40:object(oid:\"abc1234\"){...on Commit{...Checks}}c41:object(oid:\"def5678\"){...on Commit{...Checks}}");

  // Only a key repeated within one object counts. The outer and inner "a" belong to different
  // objects, as do the two "x" in the array, while "c" stands twice in the same one.
  EXPECT_EQ(first_duplicate_key(R"({"a":1,"b":{"a":2,"c":3}})"), std::nullopt);
  EXPECT_EQ(first_duplicate_key(R"({"a":1,"b":{"c":2,"c":3}})"), "c");
  EXPECT_EQ(first_duplicate_key(R"([{"x":1},{"x":2}])"), std::nullopt);
}

// Each test gets its own fake with one repository, and a client that talks to it through a
// transport that trusts the fake's certificate authority.
class GiteaHistory : public ::testing::Test {
 protected:
  GiteaHistory() {
    gt.add_repo(repo);
    gt.set_branch(repo, "main", std::string(40, 'a'));
  }
  // The result has three outcomes: an error, success with no page because there was nothing to
  // read, and a page. Tests therefore check both layers before they use the page.
  Result<std::optional<HistoryPage>> read(std::string stream, std::optional<std::string> cursor = std::nullopt) {
    HistoryAsk ask;
    ask.stream = std::move(stream);
    ask.cursor = std::move(cursor);
    return client->history(repo, ask);
  }
  // Pads to 40 hex digits, so head(2) is 34 zeros and bee002: a well-formed commit id that differs
  // for each n.
  static std::string head(uint64_t n) { return fmt::format("{:040x}", n + 0xbee000); }

  const std::string repo = "acme/web";
  halvorix::testing::FakeGitea gt;
  // Members are built in the order they are declared, and this one reads the fake's address, token
  // and certificate, so it must stay below `gt`.
  std::shared_ptr<GiteaClient> client = gitea_new(gt.api_root(), gt.token(), direct_transport(gt.ca_pem()));
};

TEST_F(GiteaHistory, PullRequestsArePagedByFiftyWithTheirReviewsAndHeadStatuses) {
  // Sixty fills one page of fifty and leaves ten for the second.
  for (uint64_t i = 1; i <= 60; ++i) {
    halvorix::testing::FakePull pull;
    pull.title = fmt::format("change {}", i);
    pull.head = fmt::format("b{}", i);
    pull.head_sha = head(i);
    // The remainder picks the kind: 0 is open, 1 is closed and merged, 2 is closed without a
    // merge.
    pull.state = i % 3 ? "closed" : "open";
    pull.merged = i % 3 == 1;
    const uint64_t n = gt.add_pull(repo, pull);
    // Only pull request 2 gets a review and a status, so the single review and run found later
    // must both point back to it.
    if (i == 2) gt.add_review(repo, n, {"ann", "APPROVED", head(i), false});
    if (i == 2) gt.add_status(repo, head(i), {"ci/test", "failure", "red", std::nullopt});
  }
  auto first = read("changes");
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(*first);
  // The cursor is the number of the next page, and it is handed back unchanged for the second
  // read.
  EXPECT_EQ((*first)->next, "2");
  EXPECT_EQ((*first)->api, "rest");
  auto records = parse_history_page("gitea", "changes", (*first)->body);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->changes.size(), 50u);
  EXPECT_EQ(records->changes[0].number, 1u);
  EXPECT_EQ(records->changes[1].head_oid, head(2));
  ASSERT_EQ(records->reviews.size(), 1u);
  EXPECT_EQ(records->reviews[0].change, 2u);
  EXPECT_EQ(records->reviews[0].author, "ann");
  EXPECT_EQ(records->reviews[0].state, "approved");
  ASSERT_EQ(records->runs.size(), 1u);
  EXPECT_EQ(records->runs[0].name, "ci/test");
  EXPECT_EQ(records->runs[0].conclusion, "failure");
  EXPECT_EQ(records->runs[0].change, 2u);

  auto second = read("changes", (*first)->next);
  ASSERT_TRUE(second && *second);
  EXPECT_FALSE((*second)->next);
  EXPECT_EQ(parse_history_page("gitea", "changes", (*second)->body)->changes.size(), 10u);

  // The statuses of the commits a checks cursor names; pieces that are no
  // commit id are passed over, and a cursor with none reads nothing.
  auto checks = read("checks", head(2) + ",not-a-sha," + head(3));
  ASSERT_TRUE(checks && *checks);
  // Two ids pass the filter and two calls are counted. The malformed piece costs none, while
  // head(3) costs one although it has no status to give.
  EXPECT_EQ((*checks)->calls, 2u);
  auto check_records = parse_history_page("gitea", "checks", (*checks)->body);
  ASSERT_EQ(check_records->runs.size(), 1u);
  EXPECT_EQ(check_records->runs[0].head_sha, head(2));
  // This read starts from commits, so the run names no pull request, unlike the same status read
  // through "changes".
  EXPECT_FALSE(check_records->runs[0].change);
  auto none = read("checks", "zzz");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(GiteaHistory, AFailureInTheMiddleOfPagingIsTheReadsError) {
  // One more than a page holds, so the first read leaves a cursor to go on from.
  for (uint64_t i = 1; i <= 51; ++i) {
    halvorix::testing::FakePull pull;
    pull.head = fmt::format("b{}", i);
    pull.head_sha = head(i);
    gt.add_pull(repo, pull);
  }
  auto first = read("changes");
  ASSERT_TRUE(first && *first);
  // Queued only after the first read, so that the failure meets the second page.
  gt.answer_next("GET", "repos/acme/web/pulls", 500, R"({"message":"the database is away"})");
  auto second = read("changes", (*first)->next);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().to_string().find("500"), std::string::npos) << second.error().to_string();
  // A page of the wrong shape reads as no pull requests at all.
  gt.answer_next("GET", "repos/acme/web/pulls", 200, R"({"pulls":"no"})");
  auto odd = read("changes", (*first)->next);
  ASSERT_TRUE(odd && *odd);
  EXPECT_TRUE(parse_history_page("gitea", "changes", (*odd)->body)->changes.empty());
  // With no next cursor, a loop that follows the cursors ends here.
  EXPECT_FALSE((*odd)->next);
}

}  // namespace halvorix::forge::history_test
