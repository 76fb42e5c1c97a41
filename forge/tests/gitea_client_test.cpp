// What only the Gitea client does: its request roads and their texts, the
// page walk, the readers of pull requests and statuses, the headers of both
// prefixes, branch protections and their patterns, the merge words, and the
// release files' forms and addresses. What both clients share is in
// forge_table_test.cpp.

// g++ 12 warns about members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "forge/gitea_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "forge/forge_helpers.hpp"
#include "testing/fake_gitea.hpp"

namespace halvorix::forge::gitea_client_test {

using json = nlohmann::json;
using halvorix::testing::FakePull;
using halvorix::testing::FakeRelease;
using halvorix::testing::FakeReview;
using halvorix::testing::FakeStatus;

// Expected targets below spell this name out as "repos/acme/widget/...", so a new value here means
// changing those texts too.
constexpr const char* repo = "acme/widget";

// Forty characters is the length of a SHA-1 in hex, and the letters used here, 'a' to 'f', are hex
// digits. By habit 'a' is the tip of main and 'b' the head of a pull request.
std::string sha(char c) { return std::string(40, c); }

// GoogleTest builds a new fixture for each test, so the fake's requests, queued answers and
// repositories, and whatever the client remembers, do not carry over from one test to the next.
class GiteaTest : public ::testing::Test {
 protected:
  // The body runs after both members are built, so the client exists before the repository and its
  // main branch are added.
  GiteaTest() {
    gt.add_repo(repo);
    gt.set_branch(repo, "main", sha('a'));
  }
  // The token and the certificate come from the fake itself, so only the root can differ between
  // clients. The member initializer of client calls this too.
  std::shared_ptr<GiteaClient> client_on(std::string root) {
    return gitea_new(root, gt.token(), direct_transport(gt.ca_pem()));
  }
  // The requests' targets, in order.
  std::vector<std::string> targets() const {
    // Each entry is the method, a blank and the target relative to the API root, as in "GET user".
    // Tests call clear_requests() first when they compare the whole list.
    std::vector<std::string> out;
    for (const auto& r : gt.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // Must stay declared before client: members are initialized in declaration order, and client's
  // initializer reads the root, token and certificate from this object.
  halvorix::testing::FakeGitea gt;
  std::shared_ptr<GiteaClient> client = client_on(gt.api_root());
};

TEST_F(GiteaTest, RootsRoadsAndTheirTexts) {
  // A root with one or several slashes at its end must still give the target "user", with no
  // doubled slash in it.
  for (const std::string& root : {gt.api_root() + "/", gt.api_root() + "///"}) {
    auto me = client_on(root)->me();
    ASSERT_TRUE(me) << me.error().to_string();
    EXPECT_EQ(*me, "halvorix-bot");
  }
  EXPECT_EQ(gt.requests().back().target, "user");
  EXPECT_EQ(gt.requests().back().headers.at("authorization"), "token " + gt.token());
  EXPECT_EQ(client->describe(), (ForgeInfo{"gitea", "pull request", 0}));
  EXPECT_EQ(client->pace_factor(), 1.0);
  EXPECT_EQ(client->budget_report(), std::nullopt);
  EXPECT_EQ(client->history_wait(HistoryAsk{}), std::nullopt);
  EXPECT_EQ(client->cooldown_left(), std::nullopt);

  // A queued answer replaces the fake's own for a request with that method whose target begins
  // with the given text. The client's error is then built from method, target, status and the
  // "message" of the JSON body.
  gt.answer_next("POST", "repos/acme/widget/pulls", 422, R"({"message":"branch exists"})");
  auto refused = client->gitea_request_strict("POST", "repos/acme/widget/pulls", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Gitea POST repos/acme/widget/pulls: 422 branch exists");
  // A body that is not JSON has no "message" to quote, so the text ends after the status and its
  // blank: "500 ". The HTML itself is not passed on.
  gt.answer_next("GET", "user", 500, "<html>down</html>");
  EXPECT_EQ(client->gitea_request_strict("GET", "user", nullptr).error().to_string(), "Gitea GET user: 500 ");
  // An empty body with a good status counts as success and reads as JSON null. The merge test
  // below relies on this, as its queued answers have empty bodies.
  gt.answer_next("GET", "user", 200, "");
  auto empty = client->gitea_request_strict("GET", "user", nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_null());
  gt.answer_next("GET", "user", 200, "nope");
  auto junk = client->gitea_request_strict("GET", "user", nullptr);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().to_string().starts_with("Gitea GET user: a 200 whose body is not JSON: ")) << junk.error().to_string();
}

TEST_F(GiteaTest, ThePageWalk) {
  // Exactly one full page. A page of 50 cannot show whether more follow, so the client must ask
  // for page 2, and the empty page ends the walk. With 49 pulls that second request would not be
  // tested.
  for (int i = 0; i < 50; ++i) gt.add_pull(repo, {.title = "p", .head = "h" + std::to_string(i), .head_sha = sha('b')});
  gt.clear_requests();
  auto fifty = client->list_open_changes(repo);
  ASSERT_TRUE(fifty) << fifty.error().to_string();
  EXPECT_EQ(fifty->size(), 50u);
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET repos/acme/widget/pulls?state=open&limit=50&page=1",
                                                 "GET repos/acme/widget/pulls?state=open&limit=50&page=2"}));
  // A 404 on the first page is not an error but "no such list", given as nullopt.
  // list_open_changes turns that into an empty list, as the unknown repository "acme/gone" shows.
  gt.answer_next("GET", "repos/acme/widget/pulls?state=open", 404, R"({"message":"Not Found"})");
  auto none = client->gitea_pages("repos/acme/widget/pulls?state=open", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  auto empty = client->list_open_changes("acme/gone");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A failure on a later page fails the whole call, so the 50 pulls already read are not handed
  // out as if they were the full list. The error names the path without the limit and page the
  // walk adds.
  gt.answer_next("GET", "repos/acme/widget/pulls?state=open&limit=50&page=2", 500, R"({"message":"db"})");
  auto second = client->list_open_changes(repo);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "Gitea GET repos/acme/widget/pulls?state=open: 500 db");
}

TEST_F(GiteaTest, PullRequestsAndStatusesAsRead) {
  struct Case {
    json pull;
    bool draft;
    bool cross;
  };
  // A title marks a draft only if it begins with "wip:" or "[wip]" in any case: "WIP later" lacks
  // the colon and " WIP:" starts with a blank. The "draft" flag is enough by itself. A pull is
  // cross-repo when the repository names of head and base differ, and a head with no repository
  // differs from a named base.
  const Case cases[] = {
      {{{"title", "wip: later"}}, true, false},
      {{{"title", "[Wip] mixed"}}, true, false},
      {{{"title", "WIP later"}}, false, false},
      {{{"title", " WIP: blank first"}}, false, false},
      {{{"title", "x"}, {"draft", true}}, true, false},
      {{{"title", "x"}, {"base", {{"repo", {{"full_name", "a/b"}}}}}}, false, true},
      {{{"title", "x"}, {"head", {{"repo", {{"full_name", "a/b"}}}}}, {"base", {{"repo", {{"full_name", "a/b"}}}}}}, false, false},
  };
  for (const auto& c : cases) {
    const ForgeChange change = change_from_gitea(c.pull);
    EXPECT_EQ(change.draft, c.draft) << c.pull.dump();
    EXPECT_EQ(change.cross_repo, c.cross) << c.pull.dump();
  }
  // A negative id is read as no author at all instead of being converted to some other number.
  EXPECT_EQ(change_from_gitea(json{{"user", {{"id", -1}}}}).author_id, std::nullopt);

  // The first "ci" entry decides: "warning" matches no state of ours, so the result is none, and
  // the older "success" behind it is not used in its place.
  const json warning_first = json::parse(R"([{"context":"ci","status":"warning"},{"context":"ci","status":"success"}])");
  EXPECT_EQ(gitea_own_status(warning_first), std::nullopt);
  EXPECT_EQ(gitea_own_status(json::parse(R"([{"context":"lint","status":"failure"},{"context":"ci","status":"error"}])")),
            StatusState::failure);
  // An answer that is not an array holds no status and must not throw.
  EXPECT_EQ(gitea_own_status(json::object()), std::nullopt);
  // For a check of someone else's, "warning" passes, unlike in our own status above. "skipped"
  // gives no check at all, and a status that is not a string stays pending, so a malformed entry
  // cannot count as passed.
  EXPECT_EQ(gitea_check_result("a", json{{"status", "warning"}}), (CheckResult{"a", CheckState::passed}));
  EXPECT_EQ(gitea_check_result("a", json{{"status", "skipped"}}), std::nullopt);
  EXPECT_EQ(gitea_check_result("a", json{{"status", 3}}), (CheckResult{"a", CheckState::pending}));

  // One status a context: the highest id, whatever the order.
  gt.add_status(repo, sha('b'), FakeStatus{"lint", "failure", "", std::nullopt});
  gt.add_status(repo, sha('b'), FakeStatus{"lint", "skipped", "", std::nullopt});
  gt.add_status(repo, sha('b'), FakeStatus{"ci", "failure", "", std::nullopt});
  auto checks = client->check_states(repo, sha('b'));
  ASSERT_TRUE(checks) << checks.error().to_string();
  EXPECT_TRUE(checks->empty());  // the newest lint is skipped, ci is ours
}

TEST_F(GiteaTest, DeliveryHeadersUnderBothPrefixes) {
  // Header names are matched without regard to case, hence the mixed spellings. The pair returned
  // holds the delivery id first and the event second.
  const DeliveryHeaders forgejo = {{"x-forgejo-event", "push"}, {"X-Forgejo-Delivery", "f-1"}};
  EXPECT_EQ(gitea_header(forgejo, "Event"), "push");
  EXPECT_EQ(client->delivery_headers(forgejo), (std::pair<std::string, std::string>{"f-1", "push"}));
  // With both prefixes present the Gitea one wins, so the event is "push" and not "pull_request".
  // Without a delivery id there is no pair, even though the event is known.
  const DeliveryHeaders both = {{"X-Forgejo-Event", "pull_request"}, {"X-Gitea-Event", "push"}};
  EXPECT_EQ(gitea_header(both, "Event"), "push");
  EXPECT_EQ(client->delivery_headers(both), std::nullopt);

  const std::string secret = "s";
  // The signature is the HMAC-SHA256 of the exact body bytes, so the same string must be passed to
  // parse_webhook; parsing and dumping the JSON in between could change it.
  auto signed_by = [&](const std::string& event, const std::string& body) {
    return DeliveryHeaders{{"X-Forgejo-Event", event}, {"X-Forgejo-Signature", hmac_sha256_hex(secret, body)}};
  };
  struct Case {
    std::string event;
    std::string body;
    std::optional<ForgeEvent> want;
  };
  // A push loses "refs/heads/" as often as it stands in front, while a tag keeps its full ref.
  // Fields that are absent become empty texts, and the number -4 becomes 0. The review events take
  // their number from "pull_request", not from the top level. An event that is not handled, or has
  // no name, gives nullopt.
  const Case cases[] = {
      {"push", R"({"ref":"refs/heads/feature/x","after":"a1","repository":{"full_name":"o/r"}})",
       event::Push{"o/r", "feature/x", "a1"}},
      {"push", R"({"ref":"refs/tags/release-2"})", event::Push{"", "refs/tags/release-2", ""}},
      {"push", R"({"ref":"refs/heads/refs/heads/x"})", event::Push{"", "x", ""}},
      {"pull_request", R"({"number":4,"repository":{"full_name":"o/r"}})", event::ChangeTouched{"o/r", 4, 0}},
      {"pull_request_sync", R"({"number":-4})", event::ChangeTouched{"", 0, 0}},
      {"pull_request_review_comment", R"({"pull_request":{"number":5}})", event::Review{"", 5}},
      {"pull_request_approved", R"({"pull_request":{"number":6}})", event::Review{"", 6}},
      {"pull_request_comment", R"({"pull_request":{"number":7}})", event::Review{"", 7}},
      {"issues", R"({"number":8})", std::nullopt},
      {"", R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    // Two layers are checked: the outer result says whether the signature and body were accepted,
    // the inner optional whether the event means anything to us. An "issues" delivery is therefore
    // a success without an event.
    auto got = client->parse_webhook(signed_by(c.event, c.body), c.body, secret);
    ASSERT_TRUE(got) << c.event << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.want) << c.event << " " << c.body;
  }
  // "sha256=" before the digest is taken too; no signature never checks out,
  // even with an empty secret.
  const std::string body = R"({"ref":"refs/heads/main"})";
  EXPECT_TRUE(client->parse_webhook({{"X-Gitea-Event", "push"}, {"X-Gitea-Signature", "sha256=" + hmac_sha256_hex(secret, body)}},
                                    body, secret));
  auto missing = client->parse_webhook({{"X-Gitea-Event", "push"}}, body, "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "a webhook with a bad signature");
}

TEST_F(GiteaTest, TheProtectionThatGovernsABranch) {
  struct Glob {
    std::string pattern, branch;
    bool match;
  };
  // The pattern must cover the whole branch name. "?" takes one character and "*" any run, neither
  // crossing a slash; "**" crosses slashes and also matches the empty name. So "*-hotfix" fails on
  // "x/y-hotfix", where the star would have to take "x/y".
  const Glob globs[] = {
      {"x?", "x1", true},          {"x?", "x/", false},        {"x?", "x12", false},       {"*", "main", true},
      {"*", "a/b", false},         {"**", "a/b/c", true},      {"**", "", true},           {"release/*", "release/1.2", true},
      {"release/*", "release/1.2/fix", false}, {"release/**", "release/1.2/fix", true}, {"a*c", "abbc", true},
      {"main", "main", true},      {"main", "mains", false},   {"*-hotfix", "x/y-hotfix", false},
  };
  for (const auto& g : globs) EXPECT_EQ(branch_glob_match(g.pattern, g.branch), g.match) << g.pattern << " " << g.branch;

  // An exact name beats any pattern, whatever its priority; the entry with the numeric rule_name
  // falls back to branch_name. Among patterns the lowest priority number wins: "release" matches
  // "*" (0), "rel*" (5) and "re*" (1), which gives 3 approvals. "feature" matches "*", "fe*" and
  // "f*", all at 0, so list order decides.
  const json list = json::parse(R"([
    {"rule_name":"*","priority":0,"required_approvals":3},
    {"rule_name":3,"branch_name":"main","required_approvals":1},
    {"rule_name":"rel*","priority":5,"required_approvals":5},
    {"rule_name":"re*","priority":1,"required_approvals":2},
    {"rule_name":"fe*","required_approvals":6},
    {"rule_name":"f*","required_approvals":7}])");
  auto approvals = [&](const std::string& branch) -> std::optional<uint64_t> {
    const json* p = choose_protection(list, branch);
    if (!p) return std::nullopt;
    return (*p)["required_approvals"].get<uint64_t>();
  };
  EXPECT_EQ(approvals("main"), 1u);     // named exactly, by its branch_name
  EXPECT_EQ(approvals("release"), 3u);  // "*" has priority 0
  EXPECT_EQ(approvals("feature"), 3u);  // missing priorities count as 0: the first in order
  EXPECT_EQ(approvals("a/b"), std::nullopt);

  // via_change_request is false only where this login may push directly. With push on and no
  // whitelist anyone may; with a whitelist the login must be on it, and an unknown login (nullopt)
  // counts as not listed.
  const json open_push = json::parse(R"({"enable_push":true})");
  EXPECT_FALSE(rules_from_protection(open_push, std::nullopt).via_change_request);
  const json listed = json::parse(R"({"enable_push":true,"enable_push_whitelist":true,"push_whitelist_usernames":["bot"]})");
  EXPECT_FALSE(rules_from_protection(listed, "bot").via_change_request);
  EXPECT_TRUE(rules_from_protection(listed, "ann").via_change_request);
  EXPECT_TRUE(rules_from_protection(listed, std::nullopt).via_change_request);
  EXPECT_TRUE(rules_from_protection(json::parse(R"({"enable_push":false})"), std::nullopt).via_change_request);
  // Entries of status_check_contexts that are not texts are dropped, here the 1, while duplicates
  // are kept as they come.
  const TargetRules full = rules_from_protection(
      json::parse(R"({"enable_status_check":true,"status_check_contexts":["a","a",1],"required_approvals":2,
                      "require_signed_commits":true})"),
      std::nullopt);
  EXPECT_EQ(full.required_contexts, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(full.required_approvals, 2u);
  EXPECT_TRUE(full.signed_commits);

  // The owner's login is read only for a whitelist that is on.
  gt.set_branch_protections(repo, R"([{"rule_name":"main","enable_push":true,"enable_push_whitelist":true,
                                       "push_whitelist_usernames":["halvorix-bot"]}])");
  gt.clear_requests();
  auto rules = client->branch_rules(repo, "main");
  ASSERT_TRUE(rules) << rules.error().to_string();
  EXPECT_FALSE(rules->via_change_request);
  EXPECT_EQ(targets(), (std::vector<std::string>{"GET repos/acme/widget/branch_protections", "GET user"}));
  // A 403 reads as a branch without rules, the default TargetRules. A 500 stays an error, so an
  // outage is not taken for an unprotected branch.
  gt.answer_next("GET", "repos/acme/widget/branch_protections", 403, R"({"message":"no"})");
  EXPECT_EQ(*client->branch_rules(repo, "main"), TargetRules{});
  gt.answer_next("GET", "repos/acme/widget/branch_protections", 500, R"({"message":"db"})");
  EXPECT_EQ(client->branch_rules(repo, "main").error().to_string(), "Gitea branch rules of main: 500 db");

  // These are texts a refused push or merge comes back with; rules are learned from their wording.
  // Case does not matter, as the upper-case line shows, and a text with no known wording gives no
  // rules.
  EXPECT_TRUE(client->rules_text("Not allowed to push to protected branch main")->via_change_request);
  const auto approvals_word = client->rules_text("Not enough approvals (1 of 2)");
  ASSERT_TRUE(approvals_word);
  EXPECT_EQ(approvals_word->required_approvals, 1u);
  EXPECT_TRUE(approvals_word->via_change_request);
  EXPECT_TRUE(client->rules_text("push rejected: UNSIGNED COMMIT")->signed_commits);
  EXPECT_FALSE(client->rules_text("remote: all fine"));
}

TEST_F(GiteaTest, MergesAndUpdatesAreAskedOfTheForge) {
  const uint64_t n = gt.add_pull(repo, {.title = "Fix", .head = "fix", .head_sha = sha('b')});
  // Only the number is filled in, which is all merge_change needs from the change here; the tested
  // head is passed separately.
  const ForgeChange change = change_from_gitea(json{{"number", n}});
  // The merge words by method, each with the tested head.
  for (auto [method, word] : std::vector<std::pair<std::optional<MergeMethod>, std::string>>{
           {std::nullopt, "fast-forward-only"}, {MergeMethod::squash, "squash"}}) {
    // The queued answer stands in for the fake's own handling, so the pull request stays open for
    // the next method and for the stale-head check below.
    gt.answer_next("POST", fmt::format("repos/acme/widget/pulls/{}/merge", n), 200, "");
    ASSERT_TRUE(client->merge_change(repo, change, sha('b'), method));
    // The whole body is compared, so an extra field fails the test as well as a missing one.
    EXPECT_EQ(json::parse(gt.requests().back().body), (json{{"Do", word}, {"head_commit_id", sha('b')}}));
  }
  // The head is still 'b', so asking to merge 'c' gets a 409. Sending the tested head is what
  // keeps a commit pushed after the tests from being merged untested.
  auto stale = client->merge_change(repo, change, sha('c'), MergeMethod::merge);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().to_string(), fmt::format("Gitea POST repos/acme/widget/pulls/{}/merge: 409 head out of date", n));
  // The first merge the fake handles itself with a matching head, so this is the one that closes
  // the pull request.
  ASSERT_TRUE(client->merge_change(repo, change, sha('b'), MergeMethod::merge));
  EXPECT_EQ(gt.pull(repo, n)->state, "closed");

  // A branch is updated through its open change; without one nothing is sent.
  const uint64_t m = gt.add_pull(repo, {.title = "Up", .head = "up", .head_sha = sha('d')});
  gt.clear_requests();
  auto updated = client->update_branch(repo, "up", "main");
  ASSERT_TRUE(updated) << updated.error().to_string();
  // The result has two layers: the new tip when the update worked, nullopt inside a success when
  // it conflicts, and an error when the branch has no open change to update through.
  ASSERT_TRUE(updated->has_value());
  EXPECT_NE(**updated, sha('d'));
  gt.set_update_conflict(repo, m);
  auto conflict = client->update_branch(repo, "up", "main");
  ASSERT_TRUE(conflict);
  EXPECT_EQ(*conflict, std::nullopt);
  gt.clear_requests();
  auto nothing = client->update_branch(repo, "other", "main");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().to_string(), "Gitea updates a branch through its open pull request, and there is none");
  EXPECT_EQ(gt.count("POST", "repos/"), 0u);
}

// Gitea marks a pull request merged by a push only when the repo
// autodetects manual merges (off on a new repo); one that allows manual
// merges takes the mark by a commit its base holds.
TEST_F(GiteaTest, AChangeLandedByAPushIsMarkedMergedAsTheRepoAllows) {
  // The two settings combine into one answer, and autodetection wins: with both on the result is
  // detected, so no explicit mark is needed.
  struct Case {
    bool manual, autodetect;
    PushMerge how;
  } cases[] = {{false, false, PushMerge::none},
               {true, false, PushMerge::marked},
               {false, true, PushMerge::detected},
               {true, true, PushMerge::detected}};
  for (const Case& c : cases) {
    gt.set_repo_settings(repo, {.allow_manual_merge = c.manual, .autodetect_manual_merge = c.autodetect});
    auto how = client->push_merge(repo);
    ASSERT_TRUE(how) << how.error().to_string();
    EXPECT_EQ(*how, c.how) << c.manual << c.autodetect;
  }

  const uint64_t n = gt.add_pull(repo, {.title = "Fix", .head = "fix", .head_sha = sha('b')});
  const std::string path = fmt::format("repos/acme/widget/pulls/{}/merge", n);
  // Default settings turn manual merges off again, undoing the last row of the table above;
  // otherwise the 405 would not come.
  gt.set_repo_settings(repo, {});
  auto off = client->mark_merged(repo, n, sha('a'));
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().to_string(), fmt::format("Gitea POST {}: 405 merge style manually-merged is not allowed", path));
  gt.set_repo_settings(repo, {.allow_manual_merge = true});
  // The base must hold the commit named: main's tip is 'a', set by the fixture, so 'c' is refused
  // with a 409 and the pull request stays open. The later call with 'a' succeeds.
  auto elsewhere = client->mark_merged(repo, n, sha('c'));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().to_string(), fmt::format("Gitea POST {}: 409 Wrong commit ID", path));
  EXPECT_EQ(gt.pull(repo, n)->state, "open");
  ASSERT_TRUE(client->mark_merged(repo, n, sha('a')));
  EXPECT_EQ(json::parse(gt.requests().back().body), (json{{"Do", "manually-merged"}, {"MergeCommitID", sha('a')}}));
  EXPECT_TRUE(gt.pull(repo, n)->merged);
  EXPECT_EQ(gt.pull(repo, n)->merged_commit, sha('a'));
}

TEST_F(GiteaTest, StatusesReviewsAndLabelsByTheirRules) {
  // A link that is not kept goes as the empty text.
  ASSERT_TRUE(client->set_status(repo, sha('b'), StatusState::success, "ok", std::string("ftp://x")));
  EXPECT_EQ(json::parse(gt.requests().back().body)["target_url"], "");
  // A failed post is forgotten, so the same status goes again.
  gt.answer_next("POST", "repos/acme/widget/statuses/", 500, R"({"message":"db"})");
  EXPECT_FALSE(client->set_status(repo, sha('c'), StatusState::pending, "p", std::nullopt));
  EXPECT_TRUE(client->set_status(repo, sha('c'), StatusState::pending, "p", std::nullopt));
  EXPECT_EQ(gt.statuses(repo, sha('c')).size(), 1u);
  // What the forge shows fills the memory: a status it already shows is
  // not posted again.
  gt.add_status(repo, sha('d'), FakeStatus{"ci", "success", "done", std::nullopt});
  ASSERT_TRUE(client->combined_status(repo, sha('d')));
  ASSERT_TRUE(client->set_status(repo, sha('d'), StatusState::success, "done", std::nullopt));
  EXPECT_EQ(gt.statuses(repo, sha('d')).size(), 1u);

  const uint64_t n = gt.add_pull(repo, {.title = "Fix", .head = "fix", .head_sha = sha('b'), .labels = {"a", "b"}});
  // The later dismissal replaces ann's approval, and a plain comment is no verdict, so neither
  // reviewer is left in the list and the pull request is not approved.
  gt.add_review(repo, n, FakeReview{"ann", "APPROVED", sha('b')});
  gt.add_review(repo, n, FakeReview{"ann", "DISMISSED", sha('b')});
  gt.add_review(repo, n, FakeReview{"bob", "COMMENTED", sha('b')});
  auto reviews = client->reviews(repo, n);
  ASSERT_TRUE(reviews) << reviews.error().to_string();
  EXPECT_TRUE(reviews->empty());
  EXPECT_FALSE(*client->approvals(repo, n));

  gt.clear_requests();
  // Taking off a label the pull request does not carry needs only the read of its labels; no
  // delete is sent.
  ASSERT_TRUE(client->set_label(repo, n, "c", false));
  EXPECT_EQ(targets(), (std::vector<std::string>{fmt::format("GET repos/acme/widget/issues/{}/labels", n)}));
  ASSERT_TRUE(client->set_label(repo, n, "a", false));
  EXPECT_EQ(gt.pull(repo, n)->labels, std::vector<std::string>{"b"});
}

TEST_F(GiteaTest, FilesTipsAndSettingsOnTheWire) {
  // In a path the slash of a branch name stays and the blank becomes "%20"; in the ref query below
  // the slash is escaped too, as "%2F".
  gt.set_branch(repo, "feature/a b", sha('f'));
  gt.clear_requests();
  ASSERT_TRUE(client->branch_tip(repo, "feature/a b"));
  EXPECT_EQ(targets().back(), "GET repos/acme/widget/branches/feature/a%20b");
  // Neither this branch nor the file exists in the fake, so the call also has to treat a missing
  // file as a success.
  ASSERT_TRUE(client->read_file(repo, "users/ann", "a.txt"));
  EXPECT_EQ(targets().back(), "GET repos/acme/widget/contents/a.txt?ref=users%2Fann");
  // Content that cannot be decoded reads as no file, while a failing server is an error. That
  // error has its own form, path@branch and status, with no blank after it when the body is empty.
  gt.answer_next("GET", "repos/acme/widget/contents/", 200, R"({"content":"not base64!"})");
  EXPECT_EQ(*client->read_file(repo, "main", "a.txt"), std::nullopt);
  gt.answer_next("GET", "repos/acme/widget/contents/", 502, "");
  EXPECT_EQ(client->read_file(repo, "main", "a.txt").error().to_string(), "Gitea read a.txt@main: 502");

  // A repository without "default_branch": the new branch comes from main.
  gt.answer_next("GET", "repos/acme/widget/branches/new", 404, R"({"message":"branch does not exist"})");
  gt.answer_next("GET", "repos/acme/widget", 200, R"({"full_name":"acme/widget"})");
  auto written = client->write_file(repo, "new", "f.txt", "x", "m");
  ASSERT_TRUE(written) << written.error().to_string();
  // The last request is the write itself: it names the branch to start from in "branch" and the
  // one to create in "new_branch".
  const json body = json::parse(gt.requests().back().body);
  EXPECT_EQ(body["branch"], "main");
  EXPECT_EQ(body["new_branch"], "new");
  EXPECT_EQ(gt.requests().back().method, "POST");

  // The answer has only the fast-forward key, yet merge, squash and rebase are listed too:
  // settings that are absent count as allowed. Permissions below go the other way, where an absent
  // flag reads as false.
  gt.answer_next("GET", "repos/acme/widget", 200, R"({"allow_fast_forward_only_merge":true})");
  EXPECT_EQ(*client->merge_methods(repo), (std::vector<MergeMethod>{MergeMethod::merge, MergeMethod::squash,
                                                                    MergeMethod::rebase, MergeMethod::none}));
  gt.answer_next("GET", "repos/acme/widget", 200, R"({"permissions":{"push":true}})");
  EXPECT_EQ(*client->permissions(repo), (RepoPermissions{false, true, false}));
}

TEST_F(GiteaTest, HooksByTheirRules) {
  // Ten full pages at most; hooks of other kinds count towards a page.
  json page = json::array();
  // Odd values of i are of type "gitea", so each page has 25 hooks of ours among 50. Ten pages
  // give the 250 expected. Were only our hooks counted, 25 would look like a short page and the
  // walk would stop after the first.
  for (int i = 0; i < 50; ++i)
    page.push_back({{"id", i + 1}, {"type", i % 2 ? "gitea" : "slack"}, {"active", true}, {"events", json::array()}});
  // Every page comes back full, so no short page can end the walk; only the client's limit of ten
  // does. The answer must be stopped before the real hooks are listed further down.
  gt.answer_every("GET", "repos/acme/widget/hooks?", 200, page.dump());
  gt.clear_requests();
  auto hooks = client->list_hooks(repo);
  ASSERT_TRUE(hooks) << hooks.error().to_string();
  EXPECT_EQ((*hooks)->size(), 250u);
  EXPECT_EQ(gt.requests().size(), 10u);
  gt.stop_answering("GET", "repos/acme/widget/hooks?");

  // The answer carries no id, so the one passed in is returned. The type is sent only when a hook
  // is made, not when it is changed. This change does not reach the fake's own hooks, which is why
  // just one is listed below.
  gt.answer_next("PATCH", "repos/acme/widget/hooks/4", 200, "{}");
  auto kept = client->put_hook(repo, "4", "https://x/hook", "s");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "4");
  EXPECT_FALSE(json::parse(gt.requests().back().body).contains("type"));
  auto made = client->put_hook(repo, std::nullopt, "https://x/hook", "s");
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(json::parse(gt.requests().back().body)["type"], "gitea");

  // The forge lists "pull_request" spread into its kinds: such a hook still
  // delivers what was asked for, one that lost a kind does not.
  auto listed = client->list_hooks(repo);
  ASSERT_TRUE(listed && *listed) << listed.error().to_string();
  ASSERT_EQ((*listed)->size(), 1u);
  const std::vector<std::string> events = (*listed)->front().events;
  EXPECT_NE(events, client->hook_events());
  EXPECT_TRUE(client->hook_events_match(events));
  // Each event the client asks for must also stand in the forge's list under its own name: if
  // erase found nothing, the list would be unchanged, still match, and fail the test.
  for (const std::string& lost : client->hook_events()) {
    std::vector<std::string> fewer = events;
    std::erase(fewer, lost);
    EXPECT_FALSE(client->hook_events_match(fewer)) << lost;
  }
  // A hook made in Forgejo's pages is of type "forgejo", and one of ours.
  gt.add_hook(repo, {.url = "https://x/by-hand", .events = {"push", "pull_request"}, .type = "forgejo"});
  gt.add_hook(repo, {.url = "https://x/chat", .events = {"push"}, .type = "slack"});
  listed = client->list_hooks(repo);
  ASSERT_TRUE(listed && *listed);
  ASSERT_EQ((*listed)->size(), 2u);
  EXPECT_EQ((*listed)->back().url, "https://x/by-hand");
  EXPECT_TRUE(client->hook_events_match((*listed)->back().events));
}

TEST_F(GiteaTest, IssuesLinksAndComments) {
  const uint64_t i = gt.add_issue(repo, {.title = "t"});
  // A 404 here means the repository has dependencies turned off, so the issue has no blockers and
  // the listing succeeds. A 500 on "blocks" below fails the whole listing, so missing links are
  // not mistaken for none.
  gt.answer_next("GET", fmt::format("repos/acme/widget/issues/{}/dependencies", i), 404, R"({"message":"off"})");
  auto issues = client->open_issues(repo, std::nullopt);
  ASSERT_TRUE(issues) << issues.error().to_string();
  ASSERT_EQ(issues->size(), 1u);
  EXPECT_TRUE(issues->front().blocked_by.empty());
  gt.answer_next("GET", fmt::format("repos/acme/widget/issues/{}/blocks", i), 500, R"({"message":"db"})");
  EXPECT_FALSE(client->open_issues(repo, std::nullopt));
  // One answer of comments, whatever the forge holds beyond it.
  gt.clear_requests();
  ASSERT_TRUE(client->issue_comments(repo, i));
  EXPECT_EQ(targets(), (std::vector<std::string>{fmt::format("GET repos/acme/widget/issues/{}/comments", i)}));
  gt.clear_requests();
  ASSERT_TRUE(client->open_issues(repo, std::string("a b")));
  // Only the first request is compared, since reads of each issue's links can follow it. The type
  // keeps pull requests out, and the blank in the label is escaped.
  EXPECT_EQ(targets().front(), "GET repos/acme/widget/issues?state=open&type=issues&labels=a%20b&limit=50&page=1");
}

TEST_F(GiteaTest, ReleaseFilesTheirFormsAndAddresses) {
  // The quote and the line break in the name become "_", since either could end the quoted
  // filename or the header line early.
  const MultipartBody zero = multipart_file_body("a\"b\nc", "bytes");
  EXPECT_EQ(zero.content_type, "multipart/form-data; boundary=halvorix-file-0000000000000000");
  EXPECT_EQ(zero.body,
            "--halvorix-file-0000000000000000\r\nContent-Disposition: form-data; name=\"attachment\"; filename=\"a_b_c\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nbytes\r\n--halvorix-file-0000000000000000--\r\n");
  // The body already contains the boundary numbered 0, which would cut the file short, so the
  // number goes up to 1, the first that does not occur in it.
  EXPECT_EQ(multipart_file_body("f", "x halvorix-file-0000000000000000 y").content_type,
            "multipart/form-data; boundary=halvorix-file-0000000000000001");

  // The token goes only to addresses with the same scheme, host and port as the API root, whatever
  // the path. Another port or plain http on the same port counts as a different origin and gets no
  // token. Without an accept value no Accept header is set.
  const auto bare = client->gitea_bare_request("GET", gt.api_root() + "/any/path", std::nullopt);
  EXPECT_EQ(bare.headers.at("Authorization"), "token " + gt.token());
  EXPECT_FALSE(bare.headers.contains("Accept"));
  for (const std::string& other :
       {fmt::format("https://127.0.0.1:{}/x", gt.port() + 1), fmt::format("http://127.0.0.1:{}/x", gt.port())})
    EXPECT_FALSE(client->gitea_bare_request("GET", other, "text/plain").headers.contains("Authorization")) << other;
  EXPECT_EQ(url_origin("https://h:1/a/b"), "https://h:1");
  EXPECT_EQ(url_origin("h/a"), "h");
  EXPECT_EQ(url_origin("https://h"), "https://h");

  // The file on the second page of releases takes two pages; a file no
  // release holds, on a repo of 12 releases, one.
  for (int r = 0; r < 35; ++r)
    gt.add_release(repo, FakeRelease{.tag = "v" + std::to_string(r), .assets = r == 0 ? std::vector<halvorix::testing::FakeAsset>{{0, "old.bin", "OLD"}}
                                                                                       : std::vector<halvorix::testing::FakeAsset>{}});
  const uint64_t old_id = gt.releases(repo).front().assets.front().id;
  gt.clear_requests();
  auto old = client->download_asset(repo, ReleaseAsset{"old.bin", old_id});
  ASSERT_TRUE(old) << old.error().to_string();
  EXPECT_EQ(*old, "OLD");
  EXPECT_EQ(gt.count("GET", "repos/acme/widget/releases?"), 2u);
  // A fake of its own, because the first one now holds 35 releases. Twelve are fewer than a page,
  // so the search ends after one request and reports the missing file.
  halvorix::testing::FakeGitea small;
  small.add_repo(repo);
  for (int r = 0; r < 12; ++r) small.add_release(repo, FakeRelease{.tag = "v" + std::to_string(r)});
  auto other = gitea_new(small.api_root(), small.token(), direct_transport(small.ca_pem()));
  auto missing = other->download_asset(repo, ReleaseAsset{"f.bin", 5});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Gitea download of f.bin: no release of acme/widget has file 5");
  EXPECT_EQ(small.count("GET", "repos/acme/widget/releases?"), 1u);

  // A tag among the first 30 is found; one released before them is posted.
  gt.clear_requests();
  // v30 is on the first page, so the existing release is found and nothing is posted. v0 is beyond
  // it, and create_release looks no further, so it posts and gets the forge's refusal.
  ASSERT_TRUE(client->create_release(repo, "v30", sha('b'), ""));
  EXPECT_EQ(gt.count("POST", "repos/"), 0u);
  auto older = client->create_release(repo, "v0", sha('b'), "");
  EXPECT_EQ(gt.count("POST", "repos/acme/widget/releases"), 1u);
  EXPECT_FALSE(older);  // the forge refuses the tag it has

  // An upload error quotes the raw body, cut to its first 200 characters, so 300 come back as 200.
  // Only the id of the release is filled in, as that is what the upload address needs.
  gt.answer_next("POST", "repos/acme/widget/releases/", 413, std::string(300, 'y'));
  ForgeRelease first;
  first.id = gt.releases(repo).front().id;
  auto up = client->upload_asset(repo, first, "big", "z");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().to_string(), "Gitea upload of big: 413 " + std::string(200, 'y'));
}

}  // namespace halvorix::forge::gitea_client_test
