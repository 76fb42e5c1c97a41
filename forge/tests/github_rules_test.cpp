// The GitHub client's reading of a branch's rules and a repository's merge
// methods, against the fake GitHub.

// g++ 12 warns about members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "forge/tests/github_fixture.hpp"

namespace halvorix::forge {
namespace {

using github_fixture::GithubTest;
using github_fixture::repo;

// The methods come in a fixed order, merge, squash, rebase, and switching one off removes it
// without moving the others.
TEST_F(GithubTest, MergeMethodsFollowTheRepositoryFlags) {
  EXPECT_EQ(*client->merge_methods(repo), (std::vector<MergeMethod>{MergeMethod::merge, MergeMethod::squash,
                                                                    MergeMethod::rebase}));
  gh.add_repo("acme/other", {.allow_squash_merge = false});
  EXPECT_EQ(*client->merge_methods("acme/other"), (std::vector<MergeMethod>{MergeMethod::merge, MergeMethod::rebase}));
}

// Several rules may bear on one branch, and the strictest reading wins. Flags hold if a single
// rule sets them, the approvals are the larger of 1 and 2, and the merge methods are those every
// listing rule allows: {merge, squash} and {squash, rebase} leave squash. The "deletion" rule adds
// nothing to the result.
TEST_F(GithubTest, BranchRulesCombineEveryRuleOfTheBranch) {
  gh.set_branch_rules(repo, "main", R"([
    {"type":"pull_request","parameters":{"required_approving_review_count":1,"require_code_owner_review":true,
                                          "allowed_merge_methods":["merge","squash"]}},
    {"type":"pull_request","parameters":{"required_approving_review_count":2,"allowed_merge_methods":["squash","rebase"]}},
    {"type":"required_linear_history"},
    {"type":"required_signatures"},
    {"type":"merge_queue","parameters":{}},
    {"type":"deletion"},
    {"type":"required_status_checks","parameters":{"required_status_checks":[
        {"context":"lint"},{"context":"build","integration_id":42},{"context":"lint"}]}}
  ])");
  // The rule knows the app by the number 42 alone; its name is learned from a check run on the
  // commit main points to.
  gh.add_check_run(repo, sha('a'), {.name = "x", .app_id = 42, .app_name = "Lint Bot"});
  auto rules = client->branch_rules(repo, "main");
  ASSERT_TRUE(rules) << rules.error().to_string();
  EXPECT_TRUE(rules->via_change_request && rules->code_owner_review && rules->linear_history && rules->signed_commits &&
              rules->merge_queue);
  EXPECT_EQ(rules->required_approvals, 2u);
  EXPECT_EQ(rules->merge_methods, (std::vector<MergeMethod>{MergeMethod::squash}));
  // "lint" is required twice but listed once, in the order of first mention.
  EXPECT_EQ(rules->required_contexts, (std::vector<std::string>{"lint", "build"}));
  // "lint" names no app and so has no entry here.
  EXPECT_EQ(rules->context_apps, (std::map<std::string, std::string>{{"build", "the Lint Bot app"}}));
}

TEST_F(GithubTest, BranchRulesWithoutAppsAskNoCheckRuns) {
  gh.set_branch_rules(repo, "main", "[]");
  auto empty = client->branch_rules(repo, "main");
  ASSERT_TRUE(empty);
  // No rules is a success with every field at its default, not an error.
  EXPECT_EQ(*empty, TargetRules{});
  gh.set_branch_rules(repo, "main",
                      R"([{"type":"required_status_checks","parameters":{"required_status_checks":[{"context":"build","integration_id":7}]}}])");
  auto bound = client->branch_rules(repo, "main");
  ASSERT_TRUE(bound);
  // Without a name to show, the number itself is used, so the reader still learns that an app is
  // demanded.
  EXPECT_EQ(bound->context_apps.at("build"), "app 7");  // no check run of app 7
  // One request for two readings: the empty rules bind no context to an app, so that reading had
  // no name to look up.
  EXPECT_EQ(gh.count("GET", "repos/acme/widget/commits/main/check-runs"), 1u);
}

}  // namespace
}  // namespace halvorix::forge
