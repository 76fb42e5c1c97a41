// GitHub issues, their comments and closing them, against the fake GitHub
// over TLS.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "forge/tests/github_fixture.hpp"

namespace halvorix::forge::github_issues_test {
namespace {

using github_fixture::GithubTest;
using github_fixture::repo;

class GithubIssues : public GithubTest {
 protected:
  // The "variables" of every GraphQL request so far.
  std::vector<nlohmann::json> graphql_variables() {
    // Kept in the order the requests arrived, so that index 0 is the first page asked for; a
    // request's page shows in its "after".
    std::vector<nlohmann::json> out;
    for (const auto& r : gh.requests())
      if (r.method == "POST" && r.target == "graphql") out.push_back(nlohmann::json::parse(r.body)["variables"]);
    return out;
  }
};

// The label and the open state decide which issues come back, and links to closed blockers are
// dropped from those that do. Links carry their own repository, since a blocker may live
// elsewhere.
TEST_F(GithubIssues, OpenIssuesFilterByLabelAndKeepOnlyOpenLinks) {
  gh.add_repo("acme/other");
  const uint64_t closed_blocker = gh.add_issue("acme/other", {.title = "old", .state = "closed"});
  const uint64_t open_blocker = gh.add_issue("acme/other", {.title = "dep"});
  // One closed and one open blocker: just the open one may come back. Number 99 is not added as an
  // issue, yet its link is expected in `blocking`.
  const uint64_t n = gh.add_issue(repo, {.title = "Crash on start",
                                         .body = "steps",
                                         .labels = {"agents", "bug"},
                                         .created_at = "2026-01-02T03:04:05Z",
                                         .blocked_by = {{"acme/other", closed_blocker}, {"acme/other", open_blocker}},
                                         .blocking = {{repo, 99}}});
  gh.add_issue(repo, {.title = "no label"});
  gh.add_issue(repo, {.title = "closed", .labels = {"agents"}, .state = "closed"});

  auto got = client->open_issues(repo, std::string("agents"));
  ASSERT_TRUE(got) << got.error().to_string();
  // Of three issues one lacks the label and one is closed, which leaves this one; front() below
  // relies on it.
  ASSERT_EQ(got->size(), 1u);
  const OpenIssue& i = got->front();
  EXPECT_EQ(i.number, n);
  EXPECT_EQ(i.title, "Crash on start");
  EXPECT_EQ(i.body, "steps");
  EXPECT_EQ(i.author, "octocat");
  EXPECT_EQ(i.labels, (std::vector<std::string>{"agents", "bug"}));
  EXPECT_EQ(i.blocked_by, (std::vector<IssueRef>{{"acme/other", open_blocker}}));
  EXPECT_EQ(i.blocking, (std::vector<IssueRef>{{repo, 99}}));
  // 2026-01-02T03:04:05Z in epoch seconds: 1767312000 for the day's start plus 11045 for 03:04:05.
  EXPECT_EQ(i.created_at, 1767323045);
  EXPECT_EQ(i.url, gh.web_root() + "/acme/widget/issues/" + std::to_string(n));

  // Without a label every open issue is listed, and "labels" goes as null.
  auto all = client->open_issues(repo, std::nullopt);
  ASSERT_TRUE(all);
  // The labelled issue and the unlabelled one; the closed one stays out with or without a label.
  EXPECT_EQ(all->size(), 2u);
  auto vars = graphql_variables();
  // Each of the two readings fitted on one page, so index 0 is the filtered query and index 1 the
  // unfiltered one.
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(vars[0]["labels"], nlohmann::json::array({"agents"}));
  EXPECT_TRUE(vars[1]["labels"].is_null());
  EXPECT_TRUE(vars[0]["after"].is_null());
  EXPECT_EQ(vars[0]["owner"], "acme");
  EXPECT_EQ(vars[0]["name"], "widget");
}

// With 100 issues to a page, 150 take two queries. The second must carry the cursor that the first
// answer ended on, or the same page would come again.
TEST_F(GithubIssues, PagesAreFollowedByTheirCursor) {
  for (int k = 0; k < 150; ++k) gh.add_issue(repo, {.title = "i" + std::to_string(k)});
  auto got = client->open_issues(repo, std::nullopt);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 150u);
  // The last title shows that the pages were joined in order and that the tail was not lost.
  EXPECT_EQ(got->back().title, "i149");
  auto vars = graphql_variables();
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(vars[1]["after"], "cursor:100");
}

TEST_F(GithubIssues, MissingMembersAndGraphqlErrors) {
  // Absent members do not fail the listing: a missing author reads as an empty name and a missing
  // time as 0.
  gh.add_issue(repo, {.title = "bare", .author = std::nullopt, .created_at = std::nullopt});
  auto got = client->open_issues(repo, std::nullopt);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ(got->front().author, "");
  EXPECT_EQ(got->front().created_at, 0);

  EXPECT_EQ(client->open_issues("nowhere", std::nullopt).error().message(), "repo is owner/name");
  // GraphQL reports its errors under status 200, so the body has to be looked at before the answer
  // counts as a success.
  gh.answer_next("POST", "graphql", 200, R"({"errors":[{"message":"rate limited"}]})");
  EXPECT_EQ(client->open_issues(repo, std::nullopt).error().message(), "GitHub GraphQL: rate limited");
  // A next page that names no cursor would ask the first page for ever.
  gh.answer_next("POST", "graphql", 200,
                 R"({"data":{"repository":{"issues":{"pageInfo":{"hasNextPage":true,"endCursor":null},"nodes":[]}}}})");
  EXPECT_FALSE(client->open_issues(repo, std::nullopt));
}

// These pages are numbered and have no cursor, so a page shorter than 100 is what ends the
// reading. A full one leaves open whether more follows.
TEST_F(GithubIssues, CommentsAreReadPageByPage) {
  const uint64_t n = gh.add_issue(repo, {.title = "t"});
  // Just the first comment is by "alice", which makes a wrong order visible in the check of
  // element 0.
  for (int k = 0; k < 100; ++k)
    gh.add_comment(repo, n, {.author = k == 0 ? "alice" : "bob", .body = "c" + std::to_string(k),
                             .created_at = "2026-01-02T03:04:05Z"});
  auto got = client->issue_comments(repo, n);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(got->size(), 100u);
  EXPECT_EQ((*got)[0], (IssueComment{"alice", "c0", 1767323045}));
  // Exactly 100 on the first page: the second page is asked, and is empty.
  EXPECT_EQ(gh.count("GET", "repos/acme/widget/issues/" + std::to_string(n) + "/comments?per_page=100&page=2"), 1u);
  EXPECT_EQ(gh.count("GET", "repos/acme/widget/issues/" + std::to_string(n) + "/comments?per_page=100&page=3"), 0u);
}

TEST_F(GithubIssues, CloseCommentsThenClosesOnlyAnOpenIssue) {
  const uint64_t n = gh.add_issue(repo, {.title = "t"});
  // The value tells whether this call closed the issue, apart from whether it succeeded.
  auto closed = client->close_issue(repo, n, "Fixed by #4.");
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_TRUE(*closed);
  EXPECT_EQ(gh.issue(repo, n)->state, "closed");
  EXPECT_EQ(gh.issue(repo, n)->state_reason, "completed");
  EXPECT_EQ(gh.comments(repo, n), std::vector<std::string>{"Fixed by #4."});

  // Forgets the first close, so that the counts below belong to the second call alone.
  gh.clear_requests();
  auto again = client->close_issue(repo, n, "Fixed by #4.");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The state is read first, and an issue already closed ends the call there. Repeating a close
  // therefore does not post the comment twice.
  EXPECT_EQ(gh.count("POST", ""), 0u);
  EXPECT_EQ(gh.count("PATCH", ""), 0u);

  // The first 404 is the issue's number, the second the status of reading it.
  EXPECT_EQ(client->close_issue(repo, 404, "x").error().message(), "GitHub close issue #404: reading it: 404");
}

}  // namespace
}  // namespace halvorix::forge::github_issues_test
