// The GitHub client's roads: roots, purposes, the plain and strict requests,
// errors, pacing, and what never carries the token.

// g++ 12 warns about members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "bound/outbound.hpp"
#include "forge/budget_share.hpp"
#include "forge/tests/github_fixture.hpp"

namespace halvorix::forge::github_core_test {

using github_fixture::GithubTest;
using github_fixture::repo;

// Two shapes of API root are mapped back to the site people browse: a trailing "/api/v3" path and
// a leading "api." host label are each dropped once closing slashes are gone. An absent or empty
// root stands for the public service. A root with neither shape loses just its closing slash, and
// one without a scheme gets none added.
TEST(GithubRoots, WebRootOfAnApiRoot) {
  EXPECT_EQ(web_root_of_github_api(std::nullopt), "https://github.com");
  EXPECT_EQ(web_root_of_github_api(""), "https://github.com");
  EXPECT_EQ(web_root_of_github_api("https://ghe.example/api/v3"), "https://ghe.example");
  // Slashes go first: with "///" still in place the "/api/v3" ending would not be recognised.
  EXPECT_EQ(web_root_of_github_api("https://ghe.example/api/v3///"), "https://ghe.example");
  // The label is matched without regard to letter case, so "API." counts as "api.".
  EXPECT_EQ(web_root_of_github_api("https://API.ghe.example/"), "https://ghe.example");
  // "/api/v3" counts as the API part at the very end of the root alone; with "/x" behind it the
  // root comes back whole.
  EXPECT_EQ(web_root_of_github_api("https://ghe.example/api/v3/x"), "https://ghe.example/api/v3/x");
  EXPECT_EQ(web_root_of_github_api("https://git.example/"), "https://git.example");
  EXPECT_EQ(web_root_of_github_api("ghe.example/api/v3"), "ghe.example");
}

// Purposes are worked out from the method and the path, with no sight of the body. The budget is
// given these strings at each admission, so a changed one shows up in its records and in its
// refusals.
TEST(GithubPurpose, EveryPathHasItsPurpose) {
  struct Case {
    const char* method;
    const char* path;
    const char* purpose;
  };
  // Near-identical rows pin what decides. Among pull listings, "state=closed" with a head means
  // changes.merged, an open listing with "head=" means changes.find, and one without it
  // changes.list. The method splits others: GET on a ref is ref.read and PATCH ref.write, while
  // reading labels still counts as label.write. Reads that fit nothing narrower end as repo.read,
  // writes as other.write. A full URL is judged like the relative path.
  const Case cases[] = {
      {"GET", "repos/o/n/pulls?state=closed&head=o:b&sort=updated&direction=desc&per_page=1", "changes.merged"},
      {"GET", "repos/o/n/pulls?state=open&head=o%3Ab&base=main", "changes.find"},
      {"GET", "repos/o/n/pulls?state=open&per_page=100&page=1", "changes.list"},
      {"GET", "repos/o/n/pulls/7/reviews?per_page=100&page=1", "reviews.read"},
      {"GET", "repos/o/n/pulls/7", "change.read"},
      {"POST", "repos/o/n/pulls", "change.open"},
      {"PUT", "repos/o/n/pulls/7/merge", "change.merge"},
      {"PATCH", "repos/o/n/pulls/7", "change.update"},
      {"POST", "graphql", "changes.list"},
      {"GET", "repos/o/n/issues/7/labels", "label.write"},
      {"DELETE", "repos/o/n/issues/7/labels/x", "label.write"},
      {"POST", "repos/o/n/issues/7/comments", "comment.write"},
      {"GET", "repos/o/n/issues?state=open", "issue.read"},
      {"GET", "repos/o/n/branches/main", "rules.read"},
      {"PUT", "repos/o/n/rules/x", "rules.read"},
      {"GET", "https://ghe.example/api/v3/repos/o/n/pulls/7", "change.read"},
      {"GET", "users/x", "repo.read"},
      {"GET", "user", "user.read"},
      {"GET", "user/repos", "user.read"},
      {"PATCH", "user", "other.write"},
      {"GET", "repos/o/n/actions/runs/5/jobs?page=1", "history.jobs"},
      {"GET", "repos/o/n/actions/runs?page=1", "history.runs"},
      {"POST", "repos/o/n/actions/runs", "other.write"},
      {"GET", "repos/o/n/commits/abc/check-runs?per_page=100", "checks.read"},
      {"GET", "repos/o/n/commits/abc/status?per_page=100", "status.read"},
      {"POST", "repos/o/n/statuses/abc", "status.write"},
      {"GET", "repos/o/n/statuses/abc", "repo.read"},
      {"GET", "repos/o/n/git/ref/heads/main", "ref.read"},
      {"PATCH", "repos/o/n/git/refs/heads/main", "ref.write"},
      {"POST", "repos/o/n/merges", "merge.write"},
      {"GET", "repos/o/n/contents/a.txt?ref=main", "file.read"},
      {"PUT", "repos/o/n/contents/a.txt", "file.write"},
      {"GET", "repos/o/n/hooks?per_page=100&page=1", "hooks.read"},
      {"DELETE", "repos/o/n/hooks/3", "hooks.write"},
      {"GET", "repos/o/n/releases", "release.read"},
      {"POST", "repos/o/n/releases", "release.write"},
      {"GET", "repos/o/n", "repo.read"},
  };
  // The rows carry no names, so the method and path are printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(purpose_of_call(c.method, c.path), c.purpose) << c.method << " " << c.path;
}

// Clone URLs are built from the web root, not the API root, which is why the client holds both.
TEST_F(GithubTest, DescribeAndCloneUrl) {
  EXPECT_EQ(client->describe(), (ForgeInfo{"github", "pull request", 5000}));
  EXPECT_EQ(client->web_root(), gh.web_root());
  EXPECT_EQ(client->clone_url(repo), gh.web_root() + "/acme/widget.git");
  // Nothing is sent through this client, so it can do without a transport and a budget; it shows
  // the default public roots.
  const auto plain = github_new("t", nullptr, nullptr);
  EXPECT_EQ(plain->api_root(), "https://api.github.com");
  EXPECT_EQ(plain->clone_url("o/n"), "https://github.com/o/n.git");
}

// Two ways to make the same request: the strict one turns a refusal into an error reading
// "GitHub", method, path, status and the forge's message, while the plain one leaves the status to
// the caller.
TEST_F(GithubTest, StrictRequestFailsWithTheForgeMessage) {
  // No pull request 7 was added, so the fake itself answers 404 here; nothing is scripted.
  auto missing = client->github_request_strict(CallClass::routine, "GET", "repos/acme/widget/pulls/7", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "GitHub GET repos/acme/widget/pulls/7: 404 Not Found");

  // The plain road gives the status and the body whatever the status.
  auto plain = client->github_request(CallClass::routine, "GET", "repos/acme/widget/pulls/7", nullptr);
  // Success here means that an answer arrived, not that the forge agreed. Callers of the plain
  // request must look at the status themselves.
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->first, 404);
  EXPECT_EQ(plain->second.value("message", ""), "Not Found");

  // A refusal whose body is not JSON: the message is empty.
  gh.answer_next("GET", "repos/acme/widget/pulls/8", 502, "<html>bad gateway</html>");
  auto html = client->github_request_strict(CallClass::routine, "GET", "repos/acme/widget/pulls/8", nullptr);
  ASSERT_FALSE(html);
  // The blank after 502 belongs to the expected text: the separator is written even when no
  // message follows it.
  EXPECT_EQ(html.error().to_string(), "GitHub GET repos/acme/widget/pulls/8: 502 ");
}

TEST_F(GithubTest, AnAnswerThatIsNotJsonNamesTheCall) {
  // The scripted path is a beginning, not the whole target: the call that takes this answer goes
  // on with "&per_page=100&page=1", as the error below shows.
  gh.answer_next("GET", "repos/acme/widget/pulls?state=open", 200, "<html>oops</html>");
  auto listed = client->list_open_changes(repo);
  ASSERT_FALSE(listed);
  const std::string text = listed.error().to_string();
  // Just the start is compared, because the JSON reader's own wording follows it.
  EXPECT_TRUE(text.starts_with("GitHub GET repos/acme/widget/pulls?state=open&per_page=100&page=1: a 200 whose body "
                               "is not JSON: "))
      << text;
  // The reader's position must survive into the error, so that a maintainer can see where the body
  // stopped being JSON.
  EXPECT_NE(text.find("line 1 column"), std::string::npos) << text;

  // A GraphQL answer without the pull requests names the member it lacks.
  gh.answer_next("POST", "graphql", 200, R"({"data":{"repository":null}})");
  // A null repository comes with status 200 and valid JSON. It has to fail rather than read as an
  // empty list, or a repository that cannot be seen would look like one without open changes.
  auto open = client->open_changes_with_statuses(repo);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().to_string(),
            "GitHub GraphQL open changes of acme/widget: the answer holds no `data.repository.pullRequests`");
}

TEST_F(GithubTest, TheTokenTravelsOnlyInTheAuthorizationHeader) {
  // A wrong token: the refusal names the call, never the token.
  const std::string secret_token = "ghp_wrongtoken_never_printed";
  // Same roots, transport and budget as the fixture's client; the token is the one difference, so
  // the 401 can come from nothing else.
  auto wrong = github_with_roots(gh.api_root(), gh.web_root(), secret_token, direct_transport(gh.ca_pem()), budget);
  auto refused = wrong->list_open_changes(repo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "GitHub GET repos/acme/widget/pulls?state=open&per_page=100&page=1: 401 Bad credentials");
  EXPECT_EQ(refused.error().to_string().find(secret_token), std::string::npos);

  // Now the fixture's client, with the right token, so that the last recorded request is one the
  // forge accepted.
  ASSERT_TRUE(client->list_open_changes(repo));
  // Kept in a local because `last` refers into it and must not outlive it.
  const auto requests = gh.requests();
  ASSERT_FALSE(requests.empty());
  const auto& last = requests.back();
  // The fake's record is looked up by lower-case header names.
  EXPECT_EQ(last.headers.at("authorization"), "Bearer " + gh.token());
  EXPECT_EQ(last.headers.at("accept"), "application/vnd.github+json");
  EXPECT_EQ(last.headers.at("user-agent"), "halvorix");
  // A token in the query would end up in logs and errors that print the target, so the target is
  // searched as well.
  EXPECT_EQ(last.target.find(gh.token()), std::string::npos);

  // A request that cannot reach the forge fails with the method and the URL
  // alone; the registry of calls in flight never shows a header.
  auto gone = github_with_roots("https://127.0.0.1:1/api/v3", "https://127.0.0.1:1", secret_token,
                                direct_transport(gh.ca_pem()), nullptr);
  // A failure to connect reads differently from a refusal: it has the full URL and no leading
  // "GitHub", where a refusal shows the path relative to the API root.
  auto failed = gone->branch_tip(repo, "main");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("GET https://127.0.0.1:1/api/v3/repos/acme/widget/git/ref/heads/main: "))
      << failed.error().to_string();
  EXPECT_EQ(failed.error().to_string().find(secret_token), std::string::npos);
  for (const auto& call : bound::outbound_calls_snapshot()) EXPECT_EQ(call.target.find(secret_token), std::string::npos);
}

// Nine client calls give ten records, because check_states asks twice, for check runs and for
// statuses. The budget notes calls in the order they are admitted, so the expected list must
// follow the order of the calls below.
TEST_F(GithubTest, EveryCallCarriesItsClassAndPurpose) {
  // The head commit is forty times 'b', the same commit that the status, check and merge calls
  // name.
  const auto n = gh.add_pull(repo, {.title = "Fix", .head = "fix", .head_sha = sha('b')});
  ASSERT_TRUE(client->list_open_changes(repo));
  ASSERT_TRUE(client->open_changes_with_statuses(repo));
  ASSERT_TRUE(client->set_status(repo, sha('b'), StatusState::pending, "queued", std::nullopt));
  // Both requests of this call are background work, whereas combined_status reads the same kind of
  // status as routine work. The class thus depends on the client method and not on the purpose.
  ASSERT_TRUE(client->check_states(repo, sha('b')));
  ASSERT_TRUE(client->combined_status(repo, sha('b')));
  ASSERT_TRUE(client->reviews(repo, n));
  ASSERT_TRUE(client->comment(repo, n, "hello"));
  ASSERT_TRUE(client->branch_tip(repo, "main"));
  ForgeChange change{.number = n, .base = "main"};
  ASSERT_TRUE(client->merge_change(repo, change, sha('b'), MergeMethod::merge));

  using C = CallClass;
  const std::vector<std::tuple<C, std::string, std::string>> want = {
      {C::routine, "changes.list", "GET"},   {C::routine, "changes.list", "POST"},
      {C::critical, "status.write", "POST"}, {C::background, "checks.read", "GET"},
      {C::background, "status.read", "GET"}, {C::routine, "status.read", "GET"},
      {C::routine, "reviews.read", "GET"},   {C::routine, "comment.write", "POST"},
      {C::routine, "ref.read", "GET"},       {C::critical, "change.merge", "PUT"},
  };
  const auto calls = budget->calls();
  // Fatal on purpose: the loop indexes `calls` by the length of `want` and would run past the end
  // of a shorter list.
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].cls, std::get<0>(want[i])) << i;
    EXPECT_EQ(calls[i].purpose, std::get<1>(want[i])) << i;
    EXPECT_EQ(calls[i].method, std::get<2>(want[i])) << i;
    // What reaches the budget is the full URL, already joined to the API root.
    EXPECT_TRUE(calls[i].url.starts_with(gh.api_root() + "/")) << calls[i].url;
  }
}

// The pace follows the scarcer of the two pools: factor 1 from half full upwards, 10 at 0.15 or
// less, and a straight line between. With 0.3 left that is 1 + 9 * (0.5 - 0.3) / (0.5 - 0.15),
// about 6.14.
TEST_F(GithubTest, PaceCooldownAndHistoryWaitAskTheBudget) {
  struct Case {
    double core, graphql, factor;
  };
  // In the second row core is at 0.6, which alone would give 1, but GraphQL at 0.1 forces 10. In
  // the last row a fraction that is not a number is passed over and the other pool decides.
  const Case cases[] = {{1.0, 1.0, 1.0}, {0.6, 0.1, 10.0}, {0.5, 0.9, 1.0}, {0.15, 0.9, 10.0},
                        {0.3, 0.3, 1.0 + 9.0 * 0.2 / 0.35}, {std::nan(""), 0.3, 1.0 + 9.0 * 0.2 / 0.35}};
  for (const auto& c : cases) {
    budget->core_left = c.core;
    budget->graphql_left = c.graphql;
    EXPECT_NEAR(client->pace_factor(), c.factor, 1e-9) << c.core << " " << c.graphql;
  }
  EXPECT_EQ(client->cooldown_left(), std::nullopt);
  budget->hold = std::chrono::seconds(42);
  EXPECT_EQ(client->cooldown_left(), std::chrono::seconds(42));
  budget->graphql_wait = std::chrono::seconds(7);
  // The checks and changes streams wait on the GraphQL pool, so both report its 7 seconds.
  EXPECT_EQ(client->history_wait(HistoryAsk{.stream = "checks"}), std::chrono::seconds(7));
  EXPECT_EQ(client->history_wait(HistoryAsk{.stream = "changes"}), std::chrono::seconds(7));
  // The runs stream waits on the core pool, whose wait was left unset, so the GraphQL wait must
  // not hold it back.
  EXPECT_EQ(client->history_wait(HistoryAsk{.stream = "runs"}), std::nullopt);
}

TEST_F(GithubTest, TheHistoryReaderRefusesWhatItCannotAskAndAsksNothingForNoCommits) {
  // Calling error() straight away relies on the refusal; a repository without a slash fails before
  // anything is asked.
  EXPECT_EQ(client->history("acme", HistoryAsk{.stream = "runs"}).error().to_string(), "repo is owner/name");
  EXPECT_EQ(client->history(repo, HistoryAsk{.stream = "jobs"}).error().to_string(), "a jobs cursor is the run");
  // Pieces shorter than 7 or not hexadecimal do not count: nothing to read.
  auto none = client->history(repo, HistoryAsk{.stream = "checks", .cursor = "abc123,zzzzzzz1"});
  ASSERT_TRUE(none);
  // The result itself succeeded; what it holds is empty. Callers must test both levels.
  EXPECT_FALSE(*none);
  // A stream name the reader does not know also yields success with nothing in it, not an error.
  EXPECT_FALSE(*client->history(repo, HistoryAsk{.stream = "pushes"}));
  // The window has its two bounds but lacks `end`, and the cursor is refused by naming that member
  // instead of assuming a value.
  auto bad = client->history(repo, HistoryAsk{.stream = "changes", .cursor = R"({"w":{"from":0,"to":5}})"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "a history cursor: missing field `end`");
  // A budget that keeps no figures reports none.
  EXPECT_EQ(client->budget_report(), std::nullopt);
  // Stands last so that it covers each call above: neither the refusals nor the empty readings
  // reached the forge.
  EXPECT_TRUE(gh.requests().empty());
}

TEST(GithubBudget, TheReportShowsTheFiguresOfTheClientsBudget) {
  // A token of this test alone: the pools of a pair live as long as the process.
  halvorix::testing::FakeGitHub gh({.token = "ghp_report_" + std::to_string(::getpid())});
  gh.add_repo(repo);
  gh.set_branch(repo, "main", std::string(40, 'a'));
  // The budget is attached under the same API root and token the client uses, so its figures are
  // those of this client's pools.
  auto client = github_with_roots(gh.api_root(), gh.web_root(), gh.token(), direct_transport(gh.ca_pem()),
                                  attach_forge_budget(new_forge_budget(github_hourly_calls, std::nullopt),
                                                      gh.api_root(), gh.token()));
  auto before = client->budget_report();
  ASSERT_TRUE(before);
  for (const char* member : {"left", "limit", "hour", "spend", "pace", "growing"})
    EXPECT_TRUE(before->contains(member)) << member << " in " << before->dump();
  // A limit stays null until an answer's headers have told it, which lets a reader tell "not known
  // yet" from a real figure.
  EXPECT_TRUE((*before)["limit"]["core"].is_null());
  EXPECT_TRUE((*before)["limit"]["graphql"].is_null());
  // With nothing learned yet a pool counts as full, so a fresh client is not slowed down.
  EXPECT_EQ((*before)["left"]["core"], 1.0);
  EXPECT_EQ((*before)["spend"]["hour"]["hours"], 1);
  EXPECT_EQ((*before)["spend"]["day"]["hours"], 24);

  // The reset is given in epoch seconds and lies an hour ahead, so the figures are still current
  // when the report is read.
  const std::string reset = std::to_string(::time(nullptr) + 3600);
  gh.answer_next("GET", "repos/acme/widget/git/ref/heads/main", 200, R"({"object":{"sha":"abc"}})",
                 {{"X-RateLimit-Limit", "5000"}, {"X-RateLimit-Remaining", "4000"}, {"X-RateLimit-Reset", reset},
                  {"X-RateLimit-Resource", "core"}});
  ASSERT_TRUE(client->branch_tip(repo, "main"));
  auto after = client->budget_report();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["limit"]["core"], 5000);
  // 4000 remaining of 5000 gives 0.8.
  EXPECT_DOUBLE_EQ((*after)["left"]["core"].get<double>(), 0.8);
  // The answer named "core" as its resource, so the GraphQL pool must have learned nothing from
  // it.
  EXPECT_TRUE((*after)["limit"]["graphql"].is_null());
  // One call, the branch_tip above; asking for the report does not count as spending.
  EXPECT_EQ((*after)["spend"]["hour"]["total"]["calls"], 1);
  EXPECT_EQ((*after)["pace"]["core"]["pool"], "core");
}

TEST(GithubBudget, AClientMadeWithoutABudgetIsMeteredOnThePoolsOfItsPair) {
  // A token of this test alone: the pools of a pair live as long as the process.
  halvorix::testing::FakeGitHub gh({.token = "ghp_pair_" + std::to_string(::getpid()) + "_" +
                                             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())});
  gh.add_repo(repo);
  auto first = github_with_roots(gh.api_root(), gh.web_root(), gh.token(), direct_transport(gh.ca_pem()), nullptr);
  // The API root has an extra closing slash here, yet this client must land on the same pools as
  // the first.
  auto second =
      github_with_roots(gh.api_root() + "/", gh.web_root(), gh.token(), direct_transport(gh.ca_pem()), nullptr);
  // Nothing has been learned for this pair yet, so the pace is the unslowed 1.
  EXPECT_EQ(second->pace_factor(), 1.0);

  // What one client learns of the allowance, the other of the pair sees.
  const auto reset = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count() +
                                    3000);
  // No resource is named in these headers; the figures are booked on core, as the refusal further
  // down shows.
  gh.answer_next("GET", "repos/acme/widget/pulls?state=open", 200, "[]",
                 {{"X-RateLimit-Remaining", "100"}, {"X-RateLimit-Limit", "5000"}, {"X-RateLimit-Reset", reset}});
  ASSERT_TRUE(first->list_open_changes(repo));
  // 100 of 5000 is 0.02, well under the 0.15 at which the factor reaches its top of 10.
  EXPECT_EQ(first->pace_factor(), 10.0);
  EXPECT_EQ(second->pace_factor(), 10.0);

  // With 100 calls left, routine work yields to the reserve kept for
  // critical work, on either client: refused by the budget, never sent.
  const size_t sent = gh.count("GET", "repos/acme/widget/pulls");
  auto held = second->list_open_changes(repo);
  ASSERT_FALSE(held);
  EXPECT_NE(held.error().to_string().find("changes.list yields to critical work: 100 of core left"), std::string::npos)
      << held.error().to_string();
  EXPECT_EQ(gh.count("GET", "repos/acme/widget/pulls"), sent);
}

// Rules are picked out of the text a refused push prints, without asking the forge: the client has
// no transport to ask with.
TEST(GithubRulesText, ReadsRulesFromARefusal) {
  const auto client = github_new("t", nullptr, nullptr);
  const auto pr = client->rules_text(
      "remote: error: GH006: Protected branch update failed.\n- Changes must be made through a pull request.\n"
      "- Required status check \"lint\" is expected.\n- Required status check \"lint\" is expected.");
  ASSERT_TRUE(pr);
  EXPECT_TRUE(pr->via_change_request);
  // The refusal names "lint" twice; a context is kept once.
  EXPECT_EQ(pr->required_contexts, std::vector<std::string>{"lint"});
  const auto reviews = client->rules_text("At least 1 approving review is required by reviewers with write access.");
  ASSERT_TRUE(reviews);
  // A demand for approvals implies a pull request even though the text does not mention one.
  EXPECT_TRUE(reviews->via_change_request);
  EXPECT_EQ(reviews->required_approvals, 1u);
  // Text that states no rule gives no value at all, which differs from a set of rules that is
  // empty.
  EXPECT_EQ(client->rules_text("fatal: could not read from remote repository"), std::nullopt);
}

}  // namespace halvorix::forge::github_core_test
