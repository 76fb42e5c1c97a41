// The operations both forge clients share, as one table over both: each test
// runs against the GitHub client on the fake GitHub and against the Gitea
// client on the fake Gitea, over real TLS on loopback, and expects the same
// records of the Forge interface from either. What only one forge does is
// tested with that forge's client.

// g++ 12 warns about members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "forge/call_budget.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/gitea_client.hpp"
#include "forge/github_client.hpp"
#include "testing/fake_gitea.hpp"
#include "testing/fake_github.hpp"

namespace halvorix::forge::forge_table_test {

using halvorix::testing::FakeComment;
using halvorix::testing::FakeIssue;
using halvorix::testing::FakePull;
using halvorix::testing::FakeRelease;
using halvorix::testing::FakeReview;
using halvorix::testing::FakeStatus;

constexpr const char* repo = "acme/widget";
constexpr const char* secret = "hook-secret";

// Forty copies of one character, the length of a SHA-1 commit id in hex. Different characters
// stand for different commits, so keep to hex digits and do not reuse one within a test unless the
// same commit is meant.
std::string sha(char c) { return std::string(40, c); }

// GoogleTest builds a new fixture for each test and parameter, so a test starts with its own fake
// server and client and sees nothing left by another. The parameter, "github" or "gitea", picks
// the pair in the constructor.
class ForgeTable : public ::testing::TestWithParam<std::string> {
 protected:
  ForgeTable() {
    if (gitea()) {
      auto gt = std::make_unique<halvorix::testing::FakeGitea>();
      // The client is made from the fake's root, token and CA certificate before the fake is moved
      // into the base pointer. The certificate lets the transport accept the fake's TLS
      // connection.
      client = gitea_new(gt->api_root(), gt->token(), direct_transport(gt->ca_pem()));
      // The raw pointer keeps access to calls that only this fake has. It stays valid after the
      // move, which hands over ownership but leaves the object where it is.
      gitea_fake = gt.get();
      fake = std::move(gt);
    } else {
      auto gh = std::make_unique<halvorix::testing::FakeGitHub>();
      client = github_with_roots(gh->api_root(), gh->web_root(), gh->token(), direct_transport(gh->ca_pem()),
                                 unmetered_budget());
      github_fake = gh.get();
      fake = std::move(gh);
    }
    // Every test starts with one repository whose main branch points at commit "aaaa...". Tests
    // that read or write main rely on it.
    fake->add_repo(repo);
    fake->set_branch(repo, "main", sha('a'));
  }

  bool gitea() const { return GetParam() == "gitea"; }

  // A delivery's headers as this forge signs and names them.
  DeliveryHeaders delivery(const std::string& event, const std::string& id, const std::string& body,
                           std::string_view key = secret) const {
    // The MAC covers the exact body bytes, so pass the same string here and to parse_webhook.
    // Gitea sends the bare hex digest, GitHub puts "sha256=" before it. A test passes another key
    // to get a delivery whose signature does not match.
    const std::string mac = hmac_sha256_hex(key, body);
    if (gitea()) return {{"X-Gitea-Delivery", id}, {"X-Gitea-Event", event}, {"X-Gitea-Signature", mac}};
    return {{"X-GitHub-Delivery", id}, {"X-GitHub-Event", event}, {"X-Hub-Signature-256", "sha256=" + mac}};
  }

  // The branch's rules ask for one approving review and the check "lint".
  void require_review_and_lint(const std::string& branch) {
    // The Gitea rule is a format string, so its literal braces are doubled, and the branch goes
    // into the JSON unescaped: use names without quotes or backslashes. The GitHub rule is plain
    // JSON, because the branch is passed as its own argument there.
    if (gitea())
      gitea_fake->set_branch_protections(
          repo, fmt::format(R"([{{"rule_name":"{}","required_approvals":1,"enable_status_check":true,)"
                            R"("status_check_contexts":["lint"],"enable_push":false}}])",
                            branch));
    else
      github_fake->set_branch_rules(
          repo, branch,
          R"([{"type":"pull_request","parameters":{"required_approving_review_count":1}},)"
          R"({"type":"required_status_checks","parameters":{"required_status_checks":[{"context":"lint"}]}}])");
  }

  // Members are destroyed in reverse order, so the client declared below goes away before the
  // server it talks to. Keep the fake above the client.
  std::unique_ptr<halvorix::testing::FakeForge> fake;
  // Exactly one of these two pointers is set, according to the parameter. Check gitea() before
  // using either.
  halvorix::testing::FakeGitea* gitea_fake = nullptr;
  halvorix::testing::FakeGitHub* github_fake = nullptr;
  ForgeHandle client;
};

// The lambda names the instances after the parameter, so a failure reads as ".../github" or
// ".../gitea" instead of an index. GoogleTest allows only letters, digits and underscores in such
// names.
INSTANTIATE_TEST_SUITE_P(BothForges, ForgeTable, ::testing::Values("github", "gitea"),
                         [](const auto& info) { return info.param; });

TEST_P(ForgeTable, ChangesAreListedOpenedFoundAndClosed) {
  const uint64_t own = fake->add_pull(repo, {.title = "Fix", .head = "fix", .head_sha = sha('b'), .author = "ann",
                                             .author_id = 11, .labels = {"bug"}});
  // The fork uses the same head branch name, "fix", as the repository's own change. Only
  // cross_repo tells the two apart, which the search by branch further down depends on.
  const uint64_t fork = fake->add_pull(repo, {.title = "Fork", .head = "fix", .head_sha = sha('c'), .cross_repo = true});
  // Two statuses on one commit: "build" comes from elsewhere and failed, "ci" is the context the
  // client posts under. The own status must therefore come out as success, whatever "build" says.
  fake->add_status(repo, sha('b'), FakeStatus{"build", "failure", "", std::nullopt});
  fake->add_status(repo, sha('b'), FakeStatus{"ci", "success", "green", std::nullopt});

  auto listed = client->list_open_changes(repo);
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 2u);
  // Looks a change up by number, so that the test does not depend on the order of the listing. The
  // number has to be in the list. The change is returned as a copy.
  auto by_number = [&](const std::vector<ForgeChange>& list, uint64_t n) {
    return *std::ranges::find_if(list, [&](const ForgeChange& c) { return c.number == n; });
  };
  const ForgeChange c = by_number(*listed, own);
  EXPECT_EQ(c.head, "fix");
  EXPECT_EQ(c.head_sha, sha('b'));
  EXPECT_EQ(c.base, "main");
  EXPECT_EQ(c.author, "ann");
  EXPECT_EQ(c.author_id, 11u);
  EXPECT_EQ(c.labels, std::vector<std::string>{"bug"});
  EXPECT_FALSE(c.cross_repo);
  // The plain listing leaves the own status empty although a "ci" status exists for this commit.
  // Only open_changes_with_statuses fills it in.
  EXPECT_EQ(c.own_status, std::nullopt);
  EXPECT_TRUE(by_number(*listed, fork).cross_repo);

  auto with = client->open_changes_with_statuses(repo);
  ASSERT_TRUE(with) << with.error().to_string();
  EXPECT_EQ(by_number(*with, own).own_status, StatusState::success);
  // No status was added for the fork's commit, and that gives an empty value, not an error or a
  // pending state.
  EXPECT_EQ(by_number(*with, fork).own_status, std::nullopt);

  // The repository's own change from the branch is found, a fork's is not.
  fake->clear_requests();
  auto found = client->open_change(repo, "fix", "main", "another title", "");
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->number, own);
  // The request log was cleared just before the call, so a count of zero shows that the existing
  // change was returned without a new one being posted. The different title passed in did not
  // prevent the match.
  EXPECT_EQ(fake->count("POST", "repos/acme/widget/pulls"), 0u);
  fake->set_branch(repo, "feature", sha('d'));
  auto made = client->open_change(repo, "feature", "main", "Feature", "body");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->head, "feature");
  EXPECT_EQ(fake->pull(repo, made->number)->title, "Feature");

  ASSERT_TRUE(client->edit_change(repo, made->number, "release"));
  EXPECT_EQ(fake->pull(repo, made->number)->base, "release");
  ASSERT_TRUE(client->comment(repo, own, "hello"));
  ASSERT_TRUE(client->set_label(repo, own, "queued", true));
  ASSERT_TRUE(client->set_label(repo, own, "bug", false));
  // Taking off a label that the change does not carry counts as success, so callers need not look
  // first.
  ASSERT_TRUE(client->set_label(repo, own, "absent", false));
  EXPECT_EQ(fake->pull(repo, own)->labels, std::vector<std::string>{"queued"});

  auto closed = client->close_change(repo, made->number, "superseded");
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_TRUE(*closed);
  EXPECT_EQ(fake->pull(repo, made->number)->state, "closed");
  // The reason given to close_change is posted as a comment on the change.
  EXPECT_EQ(fake->comments(repo, made->number), std::vector<std::string>{"superseded"});
  auto again = client->close_change(repo, made->number, "twice");
  ASSERT_TRUE(again);
  // Closing a change that is already closed succeeds but returns false, and the second reason is
  // not posted: the comment count stays at one. A caller can repeat the call without repeating the
  // comment.
  EXPECT_FALSE(*again);
  EXPECT_EQ(fake->comments(repo, made->number).size(), 1u);

  // The search goes by head branch. The change is found even though its base was edited to
  // "release" above.
  auto closed_found = client->find_closed_change(repo, "feature");
  ASSERT_TRUE(closed_found) << closed_found.error().to_string();
  ASSERT_TRUE(closed_found->has_value());
  EXPECT_EQ((*closed_found)->number, made->number);
  // A branch without a closed change is an empty optional inside a successful result. An error
  // would mean that the question could not be answered.
  auto none = client->find_closed_change(repo, "nothing");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_P(ForgeTable, MergedChangesSinceATime) {
  // This is the same instant as 2023-11-14T22:13:20Z, the merge time of the first change below.
  const uint64_t old = 1'700'000'000;
  fake->add_pull(repo, {.title = "old", .head = "a", .head_sha = sha('1'), .state = "closed", .merged = true,
                        .updated_at = "2023-11-14T22:13:20Z", .merged_at = "2023-11-14T22:13:20Z"});
  const uint64_t fresh = fake->add_pull(repo, {.title = "new", .head = "b", .head_sha = sha('2'), .state = "closed",
                                               .merged = true, .updated_at = "2030-01-01T00:00:00Z",
                                               .merged_at = "2030-01-01T00:00:00Z"});
  // Closed without being merged, so a recent update time alone must not bring it into the result.
  fake->add_pull(repo, {.title = "unmerged", .head = "c", .head_sha = sha('3'), .state = "closed",
                        .updated_at = "2030-01-01T00:00:00Z"});
  // Merged recently but into "dev", so a query for "main" must leave it out.
  fake->add_pull(repo, {.title = "elsewhere", .head = "d", .head_sha = sha('4'), .base = "dev", .state = "closed",
                        .merged = true, .updated_at = "2030-01-01T00:00:00Z", .merged_at = "2030-01-01T00:00:00Z"});
  // Asking from one second after the old merge drops that change and leaves only the fresh one.
  auto merged = client->merged_changes(repo, "main", old + 1);
  ASSERT_TRUE(merged) << merged.error().to_string();
  ASSERT_EQ(merged->size(), 1u);
  EXPECT_EQ(merged->front().number, fresh);
  // From time zero both merges into main appear. The unmerged change and the one into "dev" still
  // stay out, so the count is 2 and not 4.
  auto all = client->merged_changes(repo, "main", 0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST_P(ForgeTable, TheOwnStatusIsPostedOnceAndForeignChecksAreRead) {
  ASSERT_TRUE(client->set_status(repo, sha('b'), StatusState::pending, "queued   for\tlint", "https://ci.example/1"));
  // The first description is tidied to "queued for lint" before it is posted. State, text and link
  // of this second call then equal what is already there, so nothing new is posted and one status
  // remains.
  ASSERT_TRUE(client->set_status(repo, sha('b'), StatusState::pending, "queued for lint", "https://ci.example/1"));
  auto posted = fake->statuses(repo, sha('b'));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].context, "ci");
  EXPECT_EQ(posted[0].description, "queued for lint");
  EXPECT_EQ(posted[0].target_url, "https://ci.example/1");
  // A changed state is posted as a further entry. The fake keeps the whole history of a commit,
  // which is why the count rises to 2.
  ASSERT_TRUE(client->set_status(repo, sha('b'), StatusState::failure, "red", std::nullopt));
  EXPECT_EQ(fake->statuses(repo, sha('b')).size(), 2u);

  // Of the two own entries, pending and then failure, the later one decides.
  auto own = client->combined_status(repo, sha('b'));
  ASSERT_TRUE(own) << own.error().to_string();
  EXPECT_EQ(*own, StatusState::failure);
  // A commit without any status gives an empty value, which a caller can tell apart from pending.
  auto nothing = client->combined_status(repo, sha('e'));
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, std::nullopt);

  fake->add_status(repo, sha('b'), FakeStatus{"lint", "pending", "", std::nullopt});
  // The second "lint" entry replaces the pending one, so the check counts as passed.
  fake->add_status(repo, sha('b'), FakeStatus{"lint", "success", "", std::nullopt});
  fake->add_status(repo, sha('b'), FakeStatus{"build", "error", "", std::nullopt});
  auto checks = client->check_states(repo, sha('b'));
  ASSERT_TRUE(checks) << checks.error().to_string();
  // A map makes the comparison independent of the order of the answer. The own "ci" status is
  // failing on this commit but is missing from the expected map: check_states leaves it out, so
  // that the client does not take its own verdict for a foreign check. "error" from "build" reads
  // as failed.
  std::map<std::string, CheckState> by_name;
  for (const auto& r : *checks) by_name[r.name] = r.state;
  EXPECT_EQ(by_name, (std::map<std::string, CheckState>{{"build", CheckState::failed}, {"lint", CheckState::passed}}));
}

TEST_P(ForgeTable, ReviewsLatestPerReviewerDecideApproval) {
  const uint64_t n = fake->add_pull(repo, {.title = "Fix", .head = "fix", .head_sha = sha('b')});
  // A change that nobody has reviewed is not approved.
  auto none = client->approvals(repo, n);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_FALSE(*none);
  fake->add_review(repo, n, FakeReview{"zoe", "CHANGES_REQUESTED", sha('b')});
  fake->add_review(repo, n, FakeReview{"adam", "APPROVED", sha('b')});
  fake->add_review(repo, n, FakeReview{"bot", "APPROVED", sha('b'), true});
  fake->add_review(repo, n, FakeReview{"carl", "COMMENTED", sha('b')});
  // Adam's approval does not outweigh zoe's request for changes, which blocks until zoe reviews
  // again.
  auto blocked = client->approvals(repo, n);
  ASSERT_TRUE(blocked);
  EXPECT_FALSE(*blocked);
  // Zoe's later review replaces her earlier one and lifts the block. It names commit "cccc..."
  // while the head is "bbbb...", so approvals does not ask for a review of the current head. The
  // commit is kept in each record for callers who care.
  fake->add_review(repo, n, FakeReview{"zoe", "APPROVED", sha('c')});
  auto approved = client->approvals(repo, n);
  ASSERT_TRUE(approved);
  EXPECT_TRUE(*approved);

  auto reviews = client->reviews(repo, n);
  ASSERT_TRUE(reviews) << reviews.error().to_string();
  // One record per reviewer, in order of name and not of arrival, since zoe reviewed first. Carl
  // only commented, which decides nothing, so he has no record.
  EXPECT_EQ(*reviews, (std::vector<ForgeReview>{{"adam", sha('b'), true, false},
                                                {"bot", sha('b'), true, true},
                                                {"zoe", sha('c'), true, false}}));
}

TEST_P(ForgeTable, BranchTipsAndTheRulesOfABranch) {
  // The slash and the space make sure that the branch name is escaped properly in the request
  // path.
  fake->set_branch(repo, "feature/a b", sha('f'));
  auto tip = client->branch_tip(repo, "feature/a b");
  ASSERT_TRUE(tip) << tip.error().to_string();
  EXPECT_EQ(*tip, sha('f'));
  // A missing branch is an empty value in a successful result, not an error.
  auto gone = client->branch_tip(repo, "nope");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);

  auto open = client->branch_rules(repo, "main");
  ASSERT_TRUE(open) << open.error().to_string();
  // A branch without rules equals a default TargetRules, so a caller can compare against that to
  // see that nothing is required.
  EXPECT_EQ(*open, TargetRules{});
  require_review_and_lint("main");
  auto rules = client->branch_rules(repo, "main");
  ASSERT_TRUE(rules) << rules.error().to_string();
  EXPECT_EQ(rules->required_approvals, 1u);
  // Both forges describe these rules in quite different JSON, yet they must come out as the same
  // three fields.
  EXPECT_TRUE(rules->via_change_request);
  EXPECT_EQ(rules->required_contexts, std::vector<std::string>{"lint"});
  EXPECT_FALSE(client->rules_text("everything is fine"));

  auto methods = client->merge_methods(repo);
  ASSERT_TRUE(methods) << methods.error().to_string();
  EXPECT_EQ(*methods, (std::vector<MergeMethod>{MergeMethod::merge, MergeMethod::squash, MergeMethod::rebase}));
  auto perms = client->permissions(repo);
  ASSERT_TRUE(perms) << perms.error().to_string();
  EXPECT_EQ(*perms, (RepoPermissions{true, true, true}));
}

TEST_P(ForgeTable, FilesAreReadAndCommitted) {
  // The file does not exist yet, and read_file reports that as an empty value. A caller can thus
  // tell a missing file from one that could not be read.
  auto missing = client->read_file(repo, "main", ".ci/default.yaml");
  ASSERT_TRUE(missing) << missing.error().to_string();
  EXPECT_EQ(*missing, std::nullopt);
  fake->set_file(repo, "main", ".ci/default.yaml", "to: main\n");
  auto read = client->read_file(repo, "main", ".ci/default.yaml");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, "to: main\n");

  // A new file, then the same file again with the sha it replaces.
  auto first = client->write_file(repo, "main", "docs/new file.md", "one\n", "add it");
  ASSERT_TRUE(first) << first.error().to_string();
  // write_file returns the commit it made, which is now the tip of the branch, and not the id of
  // the file's content.
  EXPECT_EQ(fake->branch(repo, "main"), *first);
  auto second = client->write_file(repo, "main", "docs/new file.md", "two\n", "change it");
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(fake->file(repo, "main", "docs/new file.md")->content, "two\n");

  // A branch that does not exist is made from the default branch.
  auto branched = client->write_file(repo, "ci-config", ".ci/main.yaml", "to: main\n", "config");
  ASSERT_TRUE(branched) << branched.error().to_string();
  // The returned commit is the tip of the new branch here too, so the caller needs no second
  // request to learn it.
  EXPECT_EQ(fake->branch(repo, "ci-config"), *branched);
  EXPECT_EQ(fake->file(repo, "ci-config", ".ci/main.yaml")->content, "to: main\n");
}

TEST_P(ForgeTable, WebhooksAreRegisteredAndSignedDeliveriesRead) {
  // Without an id, put_hook registers a new hook and returns its id. With an id, as further down,
  // it changes that hook.
  auto made = client->put_hook(repo, std::nullopt, "https://ci.example/hook/acme", secret);
  ASSERT_TRUE(made) << made.error().to_string();
  ASSERT_EQ(fake->hooks(repo).size(), 1u);
  EXPECT_EQ(fake->hooks(repo)[0].secret, secret);
  EXPECT_TRUE(client->hook_events_match(fake->hooks(repo)[0].events));
  auto listed = client->list_hooks(repo);
  ASSERT_TRUE(listed) << listed.error().to_string();
  // There are two layers to check: the outer one says whether the call worked, the inner one
  // whether there is a list at all. An empty list is a third case.
  ASSERT_TRUE(listed->has_value());
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((*listed)->front().id, *made);
  EXPECT_EQ((*listed)->front().url, "https://ci.example/hook/acme");
  // The events are checked twice, as the fake stored them and as the client lists them, so a hook
  // the client has just made is recognised as up to date when read back.
  EXPECT_TRUE(client->hook_events_match((*listed)->front().events));
  auto kept = client->put_hook(repo, *made, "https://ci.example/hook/other", secret);
  ASSERT_TRUE(kept) << kept.error().to_string();
  // The id stays the same while the address changes: the hook was edited in place and no second
  // one was made.
  EXPECT_EQ(*kept, *made);
  EXPECT_EQ(fake->hooks(repo)[0].url, "https://ci.example/hook/other");
  ASSERT_TRUE(client->delete_hook(repo, *made));
  EXPECT_TRUE(fake->hooks(repo).empty());

  const std::string push = R"({"ref":"refs/heads/feature/x","after":"abc","repository":{"full_name":"acme/widget"}})";
  auto event = client->parse_webhook(delivery("push", "d-1", push), push, secret);
  ASSERT_TRUE(event) << event.error().to_string();
  // Only "refs/heads/" is cut from the ref, so the slash inside "feature/x" survives. The two
  // stars unwrap the result and then the optional event in it.
  EXPECT_EQ(**event, ForgeEvent(event::Push{"acme/widget", "feature/x", "abc"}));
  // delivery_headers gets no body and no secret, so it cannot check the signature. What it returns
  // is only what the sender claims.
  EXPECT_EQ(client->delivery_headers(delivery("push", "d-1", push)), (std::pair<std::string, std::string>{"d-1", "push"}));
  // Signed with the key "guess" but checked against the real secret. The headers are otherwise
  // complete, so the signature is what makes the call fail.
  auto bad = client->parse_webhook(delivery("push", "d-2", push, "guess"), push, secret);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "a webhook with a bad signature");
  auto unsigned_ = client->parse_webhook({}, push, secret);
  ASSERT_FALSE(unsigned_);
  // Without the headers there is nothing to name, which gives an empty value here, while
  // parse_webhook above answers with an error.
  EXPECT_EQ(client->delivery_headers({}), std::nullopt);
}

TEST_P(ForgeTable, OpenIssuesWithTheirLinksCommentsAndClosing) {
  const uint64_t blocker = fake->add_issue(repo, FakeIssue{.title = "blocker", .labels = {"work"}});
  // Closed, so it must be missing both from the list of open issues and from the blockers of the
  // issue below.
  const uint64_t done = fake->add_issue(repo, FakeIssue{.title = "done", .state = "closed"});
  const uint64_t work = fake->add_issue(repo, FakeIssue{.title = "Work", .body = "do it", .author = "ann",
                                                        .labels = {"work"}, .created_at = "2024-05-01T10:00:00Z",
                                                        .blocked_by = {{repo, blocker}, {repo, done}},
                                                        .blocking = {{"other/repo", 4}}});
  fake->add_issue(repo, FakeIssue{.title = "unlabelled"});
  // A change with the label "work". Forges number changes and issues together and may list them
  // together, so this one checks that changes are kept out of the issues.
  fake->add_pull(repo, {.title = "a change", .head = "fix", .head_sha = sha('b'), .labels = {"work"}});
  auto issues = client->open_issues(repo, std::string("work"));
  ASSERT_TRUE(issues) << issues.error().to_string();
  // The two are "blocker" and "Work". The unlabelled issue, the closed one and the change are left
  // out.
  ASSERT_EQ(issues->size(), 2u);
  const OpenIssue& w = *std::ranges::find_if(*issues, [&](const OpenIssue& i) { return i.number == work; });
  EXPECT_EQ(w.title, "Work");
  EXPECT_EQ(w.body, "do it");
  EXPECT_EQ(w.author, "ann");
  EXPECT_EQ(w.labels, std::vector<std::string>{"work"});
  EXPECT_EQ(w.created_at, 1714557600);
  // Of the two blockers only the open one is kept: a closed issue no longer blocks anything.
  EXPECT_EQ(w.blocked_by, (std::vector<IssueRef>{{repo, blocker}}));
  // A link to another repository keeps that repository's name, since the number alone would point
  // to the wrong issue.
  EXPECT_EQ(w.blocking, (std::vector<IssueRef>{{"other/repo", 4}}));
  auto all = client->open_issues(repo, std::nullopt);
  ASSERT_TRUE(all);
  // Without a label filter the unlabelled issue joins the other two. The closed issue and the
  // change still stay out.
  EXPECT_EQ(all->size(), 3u);

  fake->add_comment(repo, work, FakeComment{"bob", "first", "2024-05-02T00:00:00Z"});
  auto comments = client->issue_comments(repo, work);
  ASSERT_TRUE(comments) << comments.error().to_string();
  EXPECT_EQ(*comments, (std::vector<IssueComment>{{"bob", "first", 1714608000}}));

  auto closed = client->close_issue(repo, work, "fixed by #9");
  ASSERT_TRUE(closed) << closed.error().to_string();
  EXPECT_TRUE(*closed);
  EXPECT_EQ(fake->issue(repo, work)->state, "closed");
  EXPECT_EQ(fake->comments(repo, work).back(), "fixed by #9");
  auto again = client->close_issue(repo, work, "again");
  ASSERT_TRUE(again);
  // As with changes, closing twice succeeds and returns false the second time.
  EXPECT_FALSE(*again);
  // An issue that does not exist is an error, so false can only mean that it was closed already.
  auto unknown = client->close_issue(repo, 999, "x");
  ASSERT_FALSE(unknown);
}

TEST_P(ForgeTable, ReleasesAreMadeOnceGivenFilesPublishedAndDownloaded) {
  auto made = client->create_release(repo, "v1.4.0", sha('b'), "notes");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->tag, "v1.4.0");
  EXPECT_TRUE(made->draft);
  // The tag decides: a second call with another commit and other notes returns the release that
  // exists, with the same id, and adds none. This lets a caller repeat the step after an
  // interruption.
  auto again = client->create_release(repo, "v1.4.0", sha('c'), "other");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, made->id);
  EXPECT_EQ(fake->releases(repo).size(), 1u);

  // The length is given because the data starts with a zero byte. The bytes are not valid UTF-8
  // and end in "\r\n--", which is how a multipart boundary begins, so text handling or careless
  // framing on the way would show up as a difference.
  const std::string bytes("\x00\x01 binary \xff\r\n--", 15);
  // The space and the plus in the name have to come back unchanged. In a query string an unescaped
  // plus can be read as a space.
  ASSERT_TRUE(client->upload_asset(repo, *made, "tool x+1", bytes));
  auto listed = client->list_releases(repo);
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_EQ(listed->front().assets.size(), 1u);
  EXPECT_EQ(listed->front().assets[0].name, "tool x+1");
  auto back = client->download_asset(repo, listed->front().assets[0]);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, bytes);
  // edit_release publishes the draft; the check below sees the draft flag cleared.
  ASSERT_TRUE(client->edit_release(repo, *made));
  EXPECT_FALSE(fake->releases(repo)[0].draft);
  EXPECT_FALSE(client->download_asset(repo, ReleaseAsset{"gone", 99}));
}

TEST_P(ForgeTable, UsersByLogin) {
  // A login with a space and a plus tests the escaping of the request path.
  fake->add_user("a b+c", 42);
  auto id = client->user("a b+c");
  ASSERT_TRUE(id) << id.error().to_string();
  EXPECT_EQ(*id, 42u);
  auto none = client->user("nobody");
  ASSERT_TRUE(none);
  // An unknown login is an empty value, while the 500 forced below has to be an error. Mixing them
  // up would make a user seem to be missing whenever the forge is down.
  EXPECT_EQ(*none, std::nullopt);
  fake->answer_next("GET", "users/", 500, R"({"message":"down"})");
  auto failed = client->user("x");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), fmt::format("{} user x: 500", gitea() ? "Gitea" : "GitHub"));
  if (gitea()) {
    auto me = client->me();
    ASSERT_TRUE(me) << me.error().to_string();
    EXPECT_EQ(*me, "halvorix-bot");
  }
}

// Every reader refuses an answer of the wrong shape with an error of its
// call: a top level that is not what the call expects, or items without the
// members a record cannot be read without. None reads it as "nothing".
TEST_P(ForgeTable, EveryReaderRefusesAnAnswerOfTheWrongShape) {
  const uint64_t n = fake->add_pull(repo, {.title = "Fix", .head = "fix", .head_sha = sha('b')});
  ForgeRelease release;
  release.id = 1;
  struct Op {
    std::string name;
    std::function<std::optional<std::string>()> call;
    bool lists = false;  // an array of records with required members
  };
  // The calls return different types, so this reduces them to one: the error text, or nothing if
  // the call succeeded. Success is the bad outcome in this test.
  auto error_of = [](const auto& r) -> std::optional<std::string> {
    if (r) return std::nullopt;
    return r.error().to_string();
  };
  // The lambdas only store the calls. They run in the loop below, after the false answers are in
  // place. A new reader belongs in this table, with the last field set if it returns records with
  // required members.
  const std::vector<Op> ops = {
      {"list_open_changes", [&] { return error_of(client->list_open_changes(repo)); }, true},
      {"open_changes_with_statuses", [&] { return error_of(client->open_changes_with_statuses(repo)); }, true},
      {"find_closed_change", [&] { return error_of(client->find_closed_change(repo, "fix")); }, true},
      {"merged_changes", [&] { return error_of(client->merged_changes(repo, "main", 0)); }, true},
      {"close_change", [&] { return error_of(client->close_change(repo, n, "x")); }},
      {"branch_tip", [&] { return error_of(client->branch_tip(repo, "main")); }},
      {"read_file", [&] { return error_of(client->read_file(repo, "main", "a")); }},
      {"combined_status", [&] { return error_of(client->combined_status(repo, sha('b'))); }},
      {"check_states", [&] { return error_of(client->check_states(repo, sha('b'))); }, true},
      {"reviews", [&] { return error_of(client->reviews(repo, n)); }, true},
      {"approvals", [&] { return error_of(client->approvals(repo, n)); }, true},
      {"merge_methods", [&] { return error_of(client->merge_methods(repo)); }},
      {"permissions", [&] { return error_of(client->permissions(repo)); }},
      {"list_hooks", [&] { return error_of(client->list_hooks(repo)); }, true},
      {"open_issues", [&] { return error_of(client->open_issues(repo, std::nullopt)); }, true},
      {"issue_comments", [&] { return error_of(client->issue_comments(repo, n)); }},
      {"close_issue", [&] { return error_of(client->close_issue(repo, n, "x")); }},
      {"list_releases", [&] { return error_of(client->list_releases(repo)); }, true},
      {"me", [&] { return error_of(client->me()); }},
  };
  // Valid JSON and an array, as the lists expect, but the members have the wrong types, such as a
  // number for the state. This gets past a check of the top level and tests the reading of the
  // items.
  const std::string items = R"([{"number":"x","id":"x","state":7,"context":1,"tag_name":2}])";
  // The first body is a bare JSON string, wrong for every call here. The second is only tried on
  // calls marked as lists.
  for (const std::string& body : {std::string(R"("x")"), items}) {
    // POST is covered as well as GET because GraphQL queries are sent as POST requests.
    for (const char* method : {"GET", "POST"})
      for (const char* prefix : {"repos/", "graphql", "user"}) fake->answer_every(method, prefix, 200, body);
    for (const Op& op : ops) {
      if (body == items && !op.lists) continue;
      const auto error = op.call();
      ASSERT_TRUE(error.has_value()) << op.name << " took " << body;
      // Either wording will do: one for a wrong shape, the other for a missing member. Another
      // error, such as a failed connection, would not show that the answer was examined.
      EXPECT_TRUE(error->find("an answer of the wrong shape") != std::string::npos ||
                  error->find("the answer holds no") != std::string::npos)
          << op.name << ": " << *error;
    }
    // Takes the canned answers away again, so that the next body starts from a fake without them.
    for (const char* method : {"GET", "POST"})
      for (const char* prefix : {"repos/", "graphql", "user"}) fake->stop_answering(method, prefix);
  }
}

}  // namespace halvorix::forge::forge_table_test
