// The GitHub client's changes and verdicts against the fake GitHub.

// g++ 12 warns about members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "forge/tests/github_fixture.hpp"

namespace halvorix::forge::github_changes_test {

using github_fixture::GithubTest;
using github_fixture::repo;
using testing::FakeCheckRun;
using testing::FakePull;
using testing::FakeReview;
using testing::FakeStatus;

// With 100 changes a page, 250 come as 100, 100 and 50. Three requests are enough because the
// short third page ends the read; no empty fourth page is asked for. The closed change is added
// last and must not raise the count to 251.
TEST_F(GithubTest, ListsOpenChangesPageByPage) {
  for (int i = 0; i < 250; ++i) gh.add_pull(repo, {.title = "t", .head = "b" + std::to_string(i), .head_sha = sha('c')});
  gh.add_pull(repo, {.head = "closed", .head_sha = sha('d'), .state = "closed"});
  auto listed = client->list_open_changes(repo);
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->size(), 250u);
  EXPECT_EQ(gh.count("GET", "repos/acme/widget/pulls?state=open"), 3u);
  const auto& first = listed->front();
  EXPECT_EQ(first.base, "main");
  // The REST listing fills in the base's commit, which here is the tip the fixture gives `main`.
  // The GraphQL read below leaves the same field empty.
  EXPECT_EQ(first.base_sha, sha('a'));
  EXPECT_EQ(first.author, "octocat");
  // The plain listing does not read statuses, so nullopt here does not mean that the head has
  // none.
  EXPECT_EQ(first.own_status, std::nullopt);
}

// The statuses arrive in the same answer as the changes: 150 changes at 100 a page cost two
// requests, with no further request per change.
TEST_F(GithubTest, OpenChangesWithTheirOwnStatusInOneGraphqlRead) {
  for (int i = 0; i < 150; ++i) {
    // Statuses belong to a commit and not to a change, so each change needs its own head.
    // Zero-padding i + 1 to 40 digits gives one shaped like a commit id; change 3 gets the one
    // ending in 4, which the later pending status uses.
    const std::string head_sha = fmt::format("{:040}", i + 1);
    gh.add_pull(repo, {.title = "t" + std::to_string(i), .head = "b" + std::to_string(i), .head_sha = head_sha,
                       .labels = {"queue"}});
    // The remainder picks the case: 0 gets this client's own context `ci`, 1 gets a foreign
    // context, and 2 gets no status at all. The last two must both read as no own status.
    if (i % 3 == 0) gh.add_status(repo, head_sha, {"ci", "success", "green", std::nullopt});
    if (i % 3 == 1) gh.add_status(repo, head_sha, {"build", "failure", "red", std::nullopt});
  }
  gh.add_status(repo, fmt::format("{:040}", 4), {"ci", "pending", "again", std::nullopt});  // change 3: latest wins
  auto open = client->open_changes_with_statuses(repo);
  ASSERT_TRUE(open) << open.error().to_string();
  ASSERT_EQ(open->size(), 150u);
  EXPECT_EQ(gh.count("POST", "graphql"), 2u);
  EXPECT_EQ((*open)[0].own_status, StatusState::success);
  EXPECT_EQ((*open)[1].own_status, std::nullopt);  // only a foreign status
  EXPECT_EQ((*open)[2].own_status, std::nullopt);
  EXPECT_EQ((*open)[3].own_status, StatusState::pending);
  EXPECT_EQ((*open)[0].labels, std::vector<std::string>{"queue"});
  EXPECT_EQ((*open)[0].author_id, 583231u);
  // This read leaves the base's commit empty, so code that needs it cannot take its changes from
  // here.
  EXPECT_EQ((*open)[0].base_sha, "");

  // The query goes as it stands, with the variables and a null cursor first.
  const auto requests = gh.requests();
  // Adding changes and statuses to the fake makes no requests, so the first one recorded is the
  // first page of the read.
  const auto first = nlohmann::json::parse(requests[0].body);
  // The objects must be equal, so `after` has to be sent as an explicit null; leaving the key out
  // would fail.
  EXPECT_EQ(first["variables"], (nlohmann::json{{"owner", "acme"}, {"name", "widget"}, {"after", nullptr}}));
  // The cursor stays a GraphQL variable in the text of the query, so the same query serves each
  // page and only the variables change.
  EXPECT_NE(first["query"].get<std::string>().find("pullRequests(states:OPEN,first:100,after:$after)"), std::string::npos);
  // The second page is asked for with the end cursor that the first page returned.
  EXPECT_EQ(nlohmann::json::parse(requests[1].body)["variables"]["after"], "cursor:100");

  // A name without a slash is refused before anything is sent, which is why the request count
  // stays at 2.
  auto bad = client->open_changes_with_statuses("acme");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "repo is owner/name");
  EXPECT_EQ(gh.count("POST", "graphql"), 2u);

  // GraphQL reports failures inside a 200. The answer also lacks `pageInfo`, yet the error carries
  // the server's message: `errors` is looked at before the shape of the data, and the empty
  // `nodes` must not pass for a repository without changes.
  gh.answer_next("POST", "graphql", 200, R"({"data":{"repository":{"pullRequests":{"nodes":[]}}},"errors":[{"message":"slow down"}]})");
  auto errors = client->open_changes_with_statuses(repo);
  ASSERT_FALSE(errors);
  EXPECT_EQ(errors.error().to_string(), "GitHub GraphQL: slow down");
}

TEST_F(GithubTest, PostsTheCiStatusOnce) {
  const std::string head = sha('b');
  // The text has a double space and a trailing newline on purpose. It is tidied before it is sent
  // and before it is remembered, so the tidy form in the next call counts as the same status.
  ASSERT_TRUE(client->set_status(repo, head, StatusState::success, "all  green\n", "https://ci.example/r/1"));
  // The repository is compared without regard to case, so this repeats the first post and sends
  // nothing.
  ASSERT_TRUE(client->set_status("ACME/widget", head, StatusState::success, "all green", "https://ci.example/r/1"));
  EXPECT_EQ(gh.count("POST", "repos/acme/widget/statuses/"), 1u);
  // The same head, state and link with another text is a new status and is posted.
  ASSERT_TRUE(client->set_status(repo, head, StatusState::success, "all green, again", "https://ci.example/r/1"));
  EXPECT_EQ(gh.count("POST", "repos/acme/widget/statuses/"), 2u);

  const auto posted = gh.statuses(repo, head);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].context, "ci");
  EXPECT_EQ(posted[0].description, "all green");
  EXPECT_EQ(posted[0].target_url, "https://ci.example/r/1");
  // Keys in byte order, compact.
  EXPECT_EQ(gh.requests().front().body,
            R"({"context":"ci","description":"all green","state":"success","target_url":"https://ci.example/r/1"})");

  // A long description is cut, an unsafe link is left out.
  ASSERT_TRUE(client->set_status(repo, sha('c'), StatusState::failure, std::string(200, 'x'), "ftp://ci.example/r"));
  const auto cut = gh.statuses(repo, sha('c'));
  ASSERT_EQ(cut.size(), 1u);
  // The cut text is 137 bytes plus an ellipsis of three bytes in UTF-8, 140 bytes in all.
  EXPECT_EQ(cut[0].description, std::string(137, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(cut[0].target_url, std::nullopt);

  // A failed post is forgotten, so the same status is posted again.
  gh.answer_next("POST", "repos/acme/widget/statuses/", 422, R"({"message":"Validation Failed"})");
  // The client must drop its memory of this status when the forge refuses it.
  auto refused = client->set_status(repo, sha('d'), StatusState::pending, "queued", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "GitHub POST repos/acme/widget/statuses/" + sha('d') + ": 422 Validation Failed");
  // Had the refused post stayed in memory, this call would succeed without sending anything and
  // the commit would be left with no status.
  ASSERT_TRUE(client->set_status(repo, sha('d'), StatusState::pending, "queued", std::nullopt));
  EXPECT_EQ(gh.statuses(repo, sha('d')).size(), 1u);
}

TEST_F(GithubTest, AStatusChangedOnTheForgeIsPostedAgainAfterARead) {
  // Someone else sets "ci" on a head after this client posted there: the
  // memory alone would swallow the same verdict for good; a read that shows
  // the other state makes the next post reach the forge.
  const std::string head = sha('b');
  gh.add_pull(repo, {.title = "Fix", .head = "fix", .head_sha = head});
  // The same status each time, so whether a call sends a request depends on the client's memory
  // alone.
  auto post_green = [&] { return client->set_status(repo, head, StatusState::success, "all green", std::nullopt); };
  auto posts = [&] { return gh.count("POST", "repos/acme/widget/statuses/" + head); };
  ASSERT_TRUE(post_green());
  // Written straight into the fake, behind the client's back, so the client's memory is now out of
  // date.
  gh.add_status(repo, head, {"ci", "failure", "set by hand", std::nullopt});
  ASSERT_TRUE(post_green());
  EXPECT_EQ(posts(), 1u);  // nothing read yet: the memory still answers

  auto open = client->open_changes_with_statuses(repo);
  ASSERT_TRUE(open) << open.error().to_string();
  ASSERT_EQ(open->size(), 1u);
  // The read returns what the forge holds and not what the client last posted. The difference
  // between the two is what drops the remembered status.
  EXPECT_EQ(open->front().own_status, StatusState::failure);
  ASSERT_TRUE(post_green());
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(gh.statuses(repo, head).back().state, "success");

  // A read that shows what was posted keeps the memory: a repeat sends nothing.
  ASSERT_TRUE(client->open_changes_with_statuses(repo));
  ASSERT_TRUE(post_green());
  EXPECT_EQ(posts(), 2u);

  // The single-commit read forgets a drifted head the same way.
  const std::string other = sha('c');
  ASSERT_TRUE(client->set_status(repo, other, StatusState::pending, "judging", std::nullopt));
  EXPECT_EQ(client->combined_status(repo, other).value(), StatusState::pending);
  ASSERT_TRUE(client->set_status(repo, other, StatusState::pending, "judging", std::nullopt));
  gh.add_status(repo, other, {"ci", "error", "set by hand", std::nullopt});
  // GitHub's `error` state is folded into `failure`; there is no separate value for it on this
  // side.
  EXPECT_EQ(client->combined_status(repo, other).value(), StatusState::failure);
  ASSERT_TRUE(client->set_status(repo, other, StatusState::pending, "judging", std::nullopt));
  // Two posts out of three calls: the first, and the one after the drifted read. The call in
  // between followed a read that agreed with the memory, so it sent nothing.
  EXPECT_EQ(gh.count("POST", "repos/acme/widget/statuses/" + other), 2u);
}

TEST_F(GithubTest, WhatTheForgeShowsIsNotPostedAgainAfterARead) {
  // A client that posted nothing yet (a daemon just started) reads a head's
  // status: a post of the very status the forge shows sends nothing; one
  // that differs in its state, text or link is posted.
  const std::string head = sha('b');
  const std::string waiting = "waiting for a machine; on main@0123456789";
  gh.add_status(repo, head, {"ci", "pending", waiting, std::nullopt});
  auto posts = [&] { return gh.count("POST", "repos/acme/widget/statuses/" + head); };
  // The read itself fills the memory with the state, text and link that the forge shows, which
  // lets the next call count as a repeat although this client has posted nothing.
  EXPECT_EQ(client->combined_status(repo, head).value(), StatusState::pending);
  ASSERT_TRUE(client->set_status(repo, head, StatusState::pending, waiting, std::nullopt));
  EXPECT_EQ(posts(), 0u);
  // Only the commit at the end of the text differs, and that is enough to post again.
  ASSERT_TRUE(client->set_status(repo, head, StatusState::pending, "waiting for a machine; on main@abcdef0123",
                                 std::nullopt));
  EXPECT_EQ(posts(), 1u);
  // State and text are unchanged, but a link where there was none makes it a different status.
  ASSERT_TRUE(client->set_status(repo, head, StatusState::pending, "waiting for a machine; on main@abcdef0123",
                                 std::string("https://ci/1")));
  EXPECT_EQ(posts(), 2u);
  gh.add_status(repo, head, {"ci", "success", "green", std::string("https://ci/2")});
  // A new status on the forge replaces what was remembered as soon as it is read, so the matching
  // success below is not posted and the count stays at 2.
  EXPECT_EQ(client->combined_status(repo, head).value(), StatusState::success);
  ASSERT_TRUE(client->set_status(repo, head, StatusState::success, "green", std::string("https://ci/2")));
  EXPECT_EQ(posts(), 2u);

  // A head that shows no status of this program forgets what was posted.
  const std::string other = sha('c');
  ASSERT_TRUE(client->set_status(repo, other, StatusState::pending, "judging", std::nullopt));
  // The planted answer hides the status just posted. The read gives nullopt without an error, and
  // the memory for this head goes with it.
  gh.answer_next("GET", "repos/acme/widget/commits/" + other + "/status", 200, R"({"statuses":[]})");
  EXPECT_EQ(client->combined_status(repo, other).value(), std::nullopt);
  ASSERT_TRUE(client->set_status(repo, other, StatusState::pending, "judging", std::nullopt));
  // One post before the empty read and one after it.
  EXPECT_EQ(gh.count("POST", "repos/acme/widget/statuses/" + other), 2u);
}

TEST_F(GithubTest, ReadsOwnStatusAndForeignChecks) {
  const std::string head = sha('e');
  // A commit without any status is a successful read that holds nullopt, not an error.
  EXPECT_EQ(client->combined_status(repo, head).value(), std::nullopt);
  // The client's own context. It decides `combined_status` and must not turn up among the foreign
  // checks below.
  gh.add_status(repo, head, {"ci", "failure", "red", std::nullopt});
  gh.add_status(repo, head, {"build", "success", "", std::nullopt});
  // A state the client does not know counts as pending, so it neither passes nor fails the commit.
  gh.add_status(repo, head, {"deploy", "weird", "", std::nullopt});
  // Two runs share the name `test`. The higher id wins, not the one added last: 9 succeeded and
  // was added before 5, which failed, so the check counts as passed.
  gh.add_check_run(repo, head, FakeCheckRun{.id = 9, .name = "test", .status = "completed", .conclusion = "success"});
  gh.add_check_run(repo, head, FakeCheckRun{.id = 5, .name = "test", .status = "completed", .conclusion = "failure"});
  // A skipped run is left out of the result altogether, while a neutral one counts as passed and a
  // timed-out one as failed.
  gh.add_check_run(repo, head, FakeCheckRun{.id = 3, .name = "docs", .status = "completed", .conclusion = "skipped"});
  gh.add_check_run(repo, head, FakeCheckRun{.id = 4, .name = "e2e", .status = "in_progress"});
  gh.add_check_run(repo, head, FakeCheckRun{.id = 6, .name = "fmt", .status = "completed", .conclusion = "neutral"});
  gh.add_check_run(repo, head, FakeCheckRun{.id = 7, .name = "lint", .status = "completed", .conclusion = "timed_out"});

  // The foreign statuses were added after `ci` and still have no say in this value.
  EXPECT_EQ(client->combined_status(repo, head).value(), StatusState::failure);
  auto checks = client->check_states(repo, head);
  ASSERT_TRUE(checks) << checks.error().to_string();
  // Order counts in this comparison: check runs come first, then the commit statuses with the
  // later one, `deploy`, ahead of `build`. Neither `ci` nor `docs` may appear.
  const std::vector<CheckResult> want = {{"e2e", CheckState::pending}, {"fmt", CheckState::passed},
                                         {"lint", CheckState::failed}, {"test", CheckState::passed},
                                         {"deploy", CheckState::pending}, {"build", CheckState::passed}};
  EXPECT_EQ(*checks, want);
}

// The tested commit goes along with the merge request, and the forge compares it with the head at
// that moment. A push that arrives after the tests therefore ends in a refusal and not in an
// untested merge.
TEST_F(GithubTest, MergesAChangeOnlyAtItsTestedHead) {
  gh.set_branch(repo, "fix", sha('b'));
  const auto n = gh.add_pull(repo, {.title = "Fix", .head = "fix"});
  ForgeChange change{.number = n, .head = "fix", .base = "main"};

  // The branch is at `b`, so asking to merge `f` stands for a head that moved since it was tested.
  auto moved = client->merge_change(repo, change, sha('f'), MergeMethod::squash);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().to_string(), fmt::format("GitHub PUT repos/acme/widget/pulls/{}/merge: 409 Head branch was "
                                                   "modified. Review and try the merge again.",
                                                   n));
  ASSERT_TRUE(client->merge_change(repo, change, sha('b'), MergeMethod::squash));
  const auto merged = gh.pull(repo, n);
  EXPECT_TRUE(merged->merged);
  EXPECT_EQ(merged->state, "closed");
  EXPECT_NE(gh.branch(repo, "main"), sha('a'));
  const auto requests = gh.requests();
  // The commit has to be in the body; without it the forge would merge whatever the head is by
  // then.
  EXPECT_EQ(requests.back().body, R"({"merge_method":"squash","sha":")" + sha('b') + R"("})");

  // Without a method the base moves, as a fast-forward only.
  const std::string tip = *gh.branch(repo, "main");
  gh.add_descendant(repo, sha('9'), tip);
  // The fake has no change 99. That does not matter, since without a merge method the call goes to
  // the base's ref and not to a pull request.
  ForgeChange ff{.number = 99, .base = "main"};
  // The commit `7` was never made a descendant of the tip, so the forge must refuse to move the
  // base to it.
  auto refused = client->merge_change(repo, ff, sha('7'), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "GitHub PATCH repos/acme/widget/git/refs/heads/main: 422 Update is not a fast forward");
  ASSERT_TRUE(client->merge_change(repo, ff, sha('9'), std::nullopt));
  EXPECT_EQ(gh.branch(repo, "main"), sha('9'));
  // `force` is sent as false, which leaves it to the forge to reject a move that would drop
  // commits from the base.
  EXPECT_EQ(gh.requests().back().body, R"({"force":false,"sha":")" + sha('9') + R"("})");
}

TEST_F(GithubTest, OpensAChangeOnlyWhenNoneIsOpen) {
  // The slash and the space are there to test escaping: in the search filter they must become
  // `%2F` and `%20`, and the colon after the owner `%3A`.
  gh.set_branch(repo, "feature/x y", sha('b'));
  auto made = client->open_change(repo, "feature/x y", "main", "Add x", "body");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->head, "feature/x y");
  EXPECT_EQ(made->title, "Add x");
  EXPECT_EQ(made->head_sha, sha('b'));
  // An open change for the same head and base is returned as it stands: the new title and the
  // empty body are ignored, and no second POST is sent.
  auto again = client->open_change(repo, "feature/x y", "main", "Another title", "");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->number, made->number);
  EXPECT_EQ(again->title, "Add x");
  EXPECT_EQ(gh.count("POST", "repos/acme/widget/pulls"), 1u);
  // Both calls search before they act, so there are two of these reads against a single POST.
  EXPECT_EQ(gh.count("GET", "repos/acme/widget/pulls?state=open&head=acme%3Afeature%2Fx%20y&base=main"), 2u);
  // Call 0 is the search and call 1 the POST that creates the change. Creating is charged to the
  // budget as critical, under its own purpose.
  const auto calls = budget->calls();
  EXPECT_EQ(calls[1].cls, CallClass::critical);
  EXPECT_EQ(calls[1].purpose, "change.open");

  ASSERT_TRUE(client->edit_change(repo, made->number, "release"));
  EXPECT_EQ(gh.pull(repo, made->number)->base, "release");
}

TEST_F(GithubTest, UpdatesABranchFromAnother) {
  gh.set_branch(repo, "topic", sha('b'));
  // The result has two layers. The outer one fails when the request does; the inner one holds the
  // branch's new tip, or nullopt when the merge conflicts. Callers have to check both.
  auto merged = client->update_branch(repo, "topic", "main");
  ASSERT_TRUE(merged) << merged.error().to_string();
  ASSERT_TRUE(*merged);
  EXPECT_EQ(*gh.branch(repo, "topic"), **merged);
  auto nothing = client->update_branch(repo, "topic", "main");  // 204: the unchanged tip
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, *merged);
  gh.set_merge_conflict(repo, "topic", "other");
  gh.set_branch(repo, "other", sha('c'));
  // A conflict is an expected outcome, so it comes back as a success without a commit and not as
  // an error.
  EXPECT_EQ(client->update_branch(repo, "topic", "other").value(), std::nullopt);
  // A branch that does not exist is an error, which keeps it apart from a conflict.
  auto missing = client->update_branch(repo, "gone", "main");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "GitHub merging main into gone: 404");
}

TEST_F(GithubTest, ClosesOnlyAnOpenChange) {
  const auto open = gh.add_pull(repo, {.head = "a", .head_sha = sha('b')});
  const auto closed = gh.add_pull(repo, {.head = "c", .head_sha = sha('c'), .state = "closed"});
  // True means that this call closed the change. The comment is left on it as well.
  EXPECT_EQ(client->close_change(repo, open, "superseded").value(), true);
  EXPECT_EQ(gh.pull(repo, open)->state, "closed");
  EXPECT_EQ(gh.comments(repo, open), std::vector<std::string>{"superseded"});
  // The change is read first, and one already closed gives false. Nothing is written to it, so a
  // repeated close does not add another comment.
  EXPECT_EQ(client->close_change(repo, closed, "again").value(), false);
  EXPECT_TRUE(gh.comments(repo, closed).empty());
  auto unknown = client->close_change(repo, 404, "x");
  ASSERT_FALSE(unknown);
  // Here `#404` is the number of the change and the last 404 is the status. The text also says
  // that the read failed, before any comment or close was tried.
  EXPECT_EQ(unknown.error().to_string(), "GitHub close #404: reading it: 404");
}

TEST_F(GithubTest, LabelsAndComments) {
  const auto n = gh.add_pull(repo, {.head = "a", .head_sha = sha('b')});
  ASSERT_TRUE(client->set_label(repo, n, "needs work", true));
  EXPECT_EQ(gh.pull(repo, n)->labels, std::vector<std::string>{"needs work"});
  ASSERT_TRUE(client->set_label(repo, n, "needs work", false));
  // The label is part of the path, so its space has to be escaped.
  EXPECT_EQ(gh.count("DELETE", fmt::format("repos/acme/widget/issues/{}/labels/needs%20work", n)), 1u);
  EXPECT_TRUE(gh.pull(repo, n)->labels.empty());
  // The label is absent either way, so removing one that was not there counts as done.
  EXPECT_TRUE(client->set_label(repo, n, "absent", false));  // 404 succeeds
  // Just the missing label is forgiven; a server fault on the same request must still reach the
  // caller.
  gh.answer_next("DELETE", "repos/acme/widget/issues/", 500, "{}");
  auto failed = client->set_label(repo, n, "x", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "GitHub removing label x: 500");
  ASSERT_TRUE(client->comment(repo, n, "hi"));
  EXPECT_EQ(gh.comments(repo, n), std::vector<std::string>{"hi"});
}

TEST_F(GithubTest, FindsClosedAndMergedChanges) {
  gh.add_pull(repo, {.head = "topic", .head_sha = sha('1'), .state = "closed", .updated_at = "2024-01-01T00:00:00Z"});
  // Both closed changes have the head `topic`. The one updated last must be returned, here
  // February's over January's.
  const auto newer =
      gh.add_pull(repo, {.head = "topic", .head_sha = sha('2'), .state = "closed", .updated_at = "2024-02-01T00:00:00Z"});
  EXPECT_EQ(client->find_closed_change(repo, "topic").value()->number, newer);
  // Finding nothing is a success without a value.
  EXPECT_EQ(client->find_closed_change(repo, "nope").value(), std::nullopt);

  // Merged at the very second used as `since` below, so it shows that the bound is inclusive.
  gh.add_pull(repo, {.head = "m1", .head_sha = sha('3'), .state = "closed", .merged = true,
                     .updated_at = "2024-03-01T12:00:00Z", .merged_at = "2024-03-01T12:00:00Z"});
  // Updated after `since` but merged before it. The listing is sorted by update time, yet the
  // merge time decides, so this one must be dropped.
  gh.add_pull(repo, {.head = "m2", .head_sha = sha('4'), .state = "closed", .merged = true,
                     .updated_at = "2024-03-05T00:00:00Z", .merged_at = "2024-02-01T00:00:00Z"});
  // Late enough on both times, but merged into another base, so it is missing from both results
  // below.
  gh.add_pull(repo, {.head = "other-base", .head_sha = sha('5'), .base = "dev", .state = "closed", .merged = true,
                     .updated_at = "2024-03-05T00:00:00Z", .merged_at = "2024-03-05T00:00:00Z"});
  const uint64_t since = 1709294400;  // 2024-03-01T12:00:00Z
  auto merged = client->merged_changes(repo, "main", since);
  ASSERT_TRUE(merged) << merged.error().to_string();
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ((*merged)[0].head, "m1");
  // Since 0 keeps every merged change; one never merged is never kept.
  EXPECT_EQ(client->merged_changes(repo, "main", 0).value().size(), 2u);
}

TEST_F(GithubTest, ReviewsAndApprovals) {
  struct Case {
    std::vector<FakeReview> reviews;
    bool approved;
    std::vector<std::string> listed;
  };
  // A comment leaves an earlier approval standing, and one reviewer's request for changes
  // outweighs another's approval. A reviewer's later verdict replaces the earlier one, and a
  // dismissal removes it from the list. A bot's approval counts like a person's, the logins come
  // sorted (`adam` before `zoe`), and no reviews at all means not approved.
  const Case cases[] = {
      {{{"ann", "APPROVED", "c1"}, {"ann", "COMMENTED", "c2"}}, true, {"ann"}},
      {{{"ann", "APPROVED", "c1"}, {"bob", "CHANGES_REQUESTED", "c1"}}, false, {"ann", "bob"}},
      {{{"ann", "CHANGES_REQUESTED", "c1"}, {"ann", "APPROVED", "c2"}}, true, {"ann"}},
      {{{"ann", "APPROVED", "c1"}, {"ann", "DISMISSED", "c1"}}, false, {}},
      {{{"zoe", "APPROVED", "c1"}, {"adam", "APPROVED", "c1", true}}, true, {"adam", "zoe"}},
      {{}, false, {}},
  };
  for (const auto& c : cases) {
    // A new change for each case, so that reviews from one row cannot leak into the next.
    const auto n = gh.add_pull(repo, {.head = "r", .head_sha = sha('b')});
    for (const auto& r : c.reviews) gh.add_review(repo, n, r);
    EXPECT_EQ(client->approvals(repo, n).value(), c.approved) << n;
    std::vector<std::string> logins;
    const auto listed = client->reviews(repo, n);
    ASSERT_TRUE(listed);
    for (const auto& r : *listed) logins.push_back(r.login);
    EXPECT_EQ(logins, c.listed) << n;
  }
  // The bot flag and the commit of the latest deciding review.
  const auto n = gh.add_pull(repo, {.head = "bot", .head_sha = sha('b')});
  // The review names commit `abc` although the head is `b`: the commit reported is the one that
  // was reviewed, not the change's current head.
  gh.add_review(repo, n, {"dependabot", "APPROVED", "abc", true});
  EXPECT_EQ(client->reviews(repo, n).value(), (std::vector<ForgeReview>{{"dependabot", "abc", true, true}}));
  // More than a page of reviews is read to its end.
  const auto many = gh.add_pull(repo, {.head = "many", .head_sha = sha('b')});
  for (int i = 0; i < 120; ++i) gh.add_review(repo, many, {"ann", i % 2 ? "APPROVED" : "CHANGES_REQUESTED", "c"});
  gh.add_review(repo, many, {"bob", "APPROVED", "c"});
  EXPECT_EQ(client->approvals(repo, many).value(), true);
}

}  // namespace halvorix::forge::github_changes_test

namespace halvorix::forge::github_changes_test {

// Answers every status post 201 in memory and counts them.
class CountingTransport final : public Transport {
 public:
  Result<TransportAnswer> send(const TransportRequest&) override {
    // One count for each request sent, which lets the test see whether a status came from memory
    // or went out.
    ++posts;
    return TransportAnswer{201, {}, "{}"};
  }
  Result<TransferAnswer> transfer(const TransportRequest&, std::optional<std::string_view>) override {
    // Posting a status moves no files, so a call that lands here is a mistake and fails.
    return fail("no files here");
  }
  // Reports no backoff in force, so the client has no reason to hold a post back.
  std::optional<ForgeDuration> backoff_left(std::string_view) override { return std::nullopt; }
  // Atomic because the eight threads below may send through this one transport at the same time.
  std::atomic<int> posts{0};
};

TEST(GithubStatusMemory, IsBoundedAndSharedByThreads) {
  auto transport = std::make_shared<CountingTransport>();
  auto client = github_with_roots("https://ghe.example/api/v3", "https://ghe.example", "t", transport, nullptr);
  // 10,001 different commits, each unknown to the memory, so each is posted.
  for (int i = 0; i < 10'001; ++i)
    ASSERT_TRUE(client->set_status("o/n", std::to_string(i), StatusState::success, "ok", std::nullopt));
  EXPECT_EQ(transport->posts, 10'001);
  // Commit `0` was the first one stored. That it is still known shows that nothing has been
  // dropped with 10,001 entries held.
  ASSERT_TRUE(client->set_status("o/n", "0", StatusState::success, "ok", std::nullopt));
  EXPECT_EQ(transport->posts, 10'001);  // still remembered
  // This new entry goes past the bound and empties the whole memory, not just its oldest entry.
  // Commit `0` is then posted again, so these two calls add two posts to the 10,001.
  ASSERT_TRUE(client->set_status("o/n", "new", StatusState::success, "ok", std::nullopt));
  ASSERT_TRUE(client->set_status("o/n", "0", StatusState::success, "ok", std::nullopt));
  EXPECT_EQ(transport->posts, 10'003);  // the memory was emptied at its bound

  std::vector<std::thread> threads;
  // Eight threads set the same status at once and one post may go out, so looking a status up and
  // remembering it has to be a single step. If they were apart, two threads could both find
  // nothing and both post.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] { EXPECT_TRUE(client->set_status("o/n", "race", StatusState::failure, "red", std::nullopt)); });
  // The threads have to end before the count is read, and a thread still joinable when it is
  // destroyed would end the program.
  for (auto& t : threads) t.join();
  // One more than the 10,003 before the race.
  EXPECT_EQ(transport->posts, 10'004);
}

}  // namespace halvorix::forge::github_changes_test
