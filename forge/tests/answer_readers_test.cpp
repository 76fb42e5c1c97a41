// g++ 12 warns about members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "forge/answer_readers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "forge/github_client.hpp"

namespace halvorix::forge::answer_readers_test {

using nlohmann::json;
using MM = MergeMethod;

// Words are matched whole and by case: "error" and "ERROR" both read as failure, but "Success" and
// the empty text give none instead of a default state.
TEST(ForgeWords, StatusWordsAreExact) {
  EXPECT_EQ(read_status_state("EXPECTED"), StatusState::pending);
  EXPECT_EQ(read_status_state("PENDING"), StatusState::pending);
  EXPECT_EQ(read_status_state("SUCCESS"), StatusState::success);
  EXPECT_EQ(read_status_state("error"), StatusState::failure);
  EXPECT_EQ(read_status_state("ERROR"), StatusState::failure);
  EXPECT_EQ(read_status_state("Success"), std::nullopt);
  EXPECT_EQ(read_status_state(""), std::nullopt);
  EXPECT_EQ(status_word(StatusState::failure), "failure");
}

TEST(TargetRulesMerge, CombinesMethodsContextsAndFlags) {
  TargetRules a{.required_contexts = {"build", "lint"}, .merge_methods = {MM::merge, MM::squash}, .context_apps = {{"build", "app 1"}},
                .required_approvals = 2, .via_change_request = true};
  TargetRules b{.required_contexts = {"test", "lint"}, .merge_methods = {MM::squash, MM::rebase},
                .context_apps = {{"build", "app 9"}, {"test", "app 3"}}, .required_approvals = 1, .signed_commits = true};
  // Contexts are united, with the shared "lint" kept once; methods are intersected, leaving
  // squash; the larger approval count wins, and a flag set on either side stays set. Where both
  // sides name an app for "build", the first argument's app is kept, so the order of the arguments
  // matters there.
  const auto m = merge_target_rules(a, b);
  EXPECT_EQ(m.required_contexts, (std::vector<std::string>{"build", "lint", "test"}));
  EXPECT_EQ(m.merge_methods, std::vector<MM>{MM::squash});
  EXPECT_EQ(m.context_apps.at("build"), "app 9");
  EXPECT_EQ(m.required_approvals, 2u);
  EXPECT_TRUE(m.via_change_request);
  EXPECT_TRUE(m.signed_commits);
  EXPECT_FALSE(m.linear_history);
  // An empty method list on one side sets no limit: the other side's list comes through as it is.
  EXPECT_EQ(merge_target_rules(TargetRules{.merge_methods = {MM::merge}}, {}).merge_methods, std::vector<MM>{MM::merge});
  EXPECT_EQ(merge_target_rules({}, TargetRules{.merge_methods = {MM::rebase}}).merge_methods, std::vector<MM>{MM::rebase});
  EXPECT_TRUE(merge_target_rules(TargetRules{.merge_methods = {MM::merge}}, TargetRules{.merge_methods = {MM::rebase}})
                  .merge_methods.empty());
  EXPECT_EQ(merge_target_rules({}, {}), TargetRules{});
  // Neither input changes.
  EXPECT_EQ(a.required_contexts, (std::vector<std::string>{"build", "lint"}));
  EXPECT_EQ(b.context_apps.at("build"), "app 9");
}

TEST(ReleaseAssets, AreFoundByTheirExactName) {
  // Two assets share a name on purpose: the look-up returns the first, with id 1, and never
  // reaches id 3.
  const std::vector<ReleaseAsset> assets = {{"halvorix-x86_64", 1}, {"halvorix-x86_64.sig", 2}, {"halvorix-x86_64", 3}};
  ASSERT_NE(find_entry_by_name(assets, "halvorix-x86_64.sig"), nullptr);
  EXPECT_EQ(find_entry_by_name(assets, "halvorix-x86_64")->id, 1u);
  EXPECT_EQ(find_entry_by_name(assets, "Halvorix-x86_64"), nullptr);
  EXPECT_EQ(find_entry_by_name(assets, "halvorix-x86_64.sig.old"), nullptr);
  EXPECT_EQ(find_entry_by_name({}, "halvorix-x86_64"), nullptr);
}

TEST(Permissions, OnlyTheJsonTrueCounts) {
  // A value that is no object gives none, meaning the permissions are unknown; an empty object is
  // known and grants nothing.
  EXPECT_EQ(read_repo_permissions(json()), std::nullopt);
  EXPECT_EQ(read_repo_permissions(json::array()), std::nullopt);
  // "yes" and null count as false without spoiling the rest, so only push, the middle member, is
  // granted.
  EXPECT_EQ(read_repo_permissions(json{{"push", true}, {"admin", "yes"}, {"pull", nullptr}}),
            (RepoPermissions{false, true, false}));
  EXPECT_EQ(read_repo_permissions(json{{"push", "true"}, {"pull", 1}}), (RepoPermissions{false, false, false}));
  EXPECT_EQ(read_repo_permissions(json::object()), (RepoPermissions{false, false, false}));
}

TEST(AnswerReaders, ListsSkipWhatTheyCannotRead) {
  EXPECT_EQ(text_list(json::parse(R"(["push", 7, null, "status"])")), (std::vector<std::string>{"push", "status"}));
  EXPECT_TRUE(text_list(json()).empty());
  EXPECT_EQ(name_list(json::parse(R"([{"name":"docs"},{"id":3},{"name":null}])")), std::vector<std::string>{"docs"});
  // Unlike the text and name lists, comments are not skipped for a missing member: an absent user
  // gives an empty login, and an absent time or a bare date without a clock time gives 0.
  const auto comments = comment_list(json::parse(R"([{"body":"hi"},{"body":"x","created_at":"2024-05-01"},
      {"user":{"login":"ann"},"body":"y","created_at":"2024-03-01T12:00:00Z"}])"));
  ASSERT_EQ(comments.size(), 3u);
  EXPECT_EQ(comments[0], (IssueComment{"", "hi", 0}));
  EXPECT_EQ(comments[1].created_at, 0u);
  EXPECT_EQ(comments[2], (IssueComment{"ann", "y", 1709294400}));
}

TEST(AnswerReaders, MergeMethods) {
  // Order and repeats are kept, so squash appears twice; "Squash" and the number 3 are dropped.
  EXPECT_EQ(rule_merge_methods(json::parse(R"(["squash","Squash","merge","squash",3])")),
            (std::vector<MM>{MM::squash, MM::merge, MM::squash}));
  // A missing or null flag leaves its method allowed; only a JSON false takes it away.
  EXPECT_EQ(github_repo_merge_methods(json::object()), (std::vector<MM>{MM::merge, MM::squash, MM::rebase}));
  EXPECT_EQ(github_repo_merge_methods(json{{"allow_squash_merge", false}}), (std::vector<MM>{MM::merge, MM::rebase}));
  EXPECT_EQ(github_repo_merge_methods(json{{"allow_rebase_merge", nullptr}}),
            (std::vector<MM>{MM::merge, MM::squash, MM::rebase}));
  // The fast-forward-only flag works the other way round: its method, written as none, appears
  // when the flag is true and is absent when the flag is missing, as the next case shows. There
  // "no" is not a JSON false, so rebase stays.
  EXPECT_EQ(gitea_repo_merge_methods(json{{"allow_fast_forward_only_merge", true}}),
            (std::vector<MM>{MM::merge, MM::squash, MM::rebase, MM::none}));
  EXPECT_EQ(gitea_repo_merge_methods(json{{"allow_rebase", "no"}, {"allow_merge_commits", false}}),
            (std::vector<MM>{MM::squash, MM::rebase}));
}

TEST(AnswerReaders, BlockersAndReleases) {
  const auto nodes = json::parse(R"([
      {"state":"CLOSED","number":1,"repository":{"nameWithOwner":"a/b"}},
      {"state":"OPEN","number":12},
      {"state":"OPEN","number":-1,"repository":{"nameWithOwner":"a/b"}},
      {"state":"OPEN","number":4,"repository":{"nameWithOwner":"c/d"}}])");
  // Only the last node survives: the first is closed, the second names no repository and the third
  // has a negative number.
  EXPECT_EQ(github_blockers(nodes), (std::vector<IssueRef>{{"c/d", 4}}));
  const auto deps = json::parse(R"([{"state":"open","number":5},{"state":"closed","number":6},
      {"state":"open","number":7,"repository":{"full_name":"x/y"}},{"state":"open","number":"8"}])");
  // Here a missing repository means the caller's own, so issue 5 lands in "me/repo"; the number
  // given as text is skipped.
  EXPECT_EQ(gitea_blockers(deps, "me/repo"), (std::vector<IssueRef>{{"me/repo", 5}, {"x/y", 7}}));
  const auto rel = release_from_json(json::parse(
      R"({"tag_name":"v1","target_commitish":"main","body":7,"id":9,"draft":"yes","assets":[{"name":"a.tgz","id":3},{}]})"));
  // Members of the wrong type fall back to defaults: the numeric body becomes empty and the draft
  // flag "yes" becomes false. The empty asset object is kept, with an empty name and id 0.
  EXPECT_EQ(rel, (ForgeRelease{"v1", "main", "", {{"a.tgz", 3}, {"", 0}}, 9, false}));
  // Elements are not filtered: even the number 5 yields a release, so the length matches the
  // input.
  EXPECT_EQ(release_list(json::parse(R"([{}, 5])")).size(), 2u);
}

TEST(AnswerReaders, ReviewListIsByLogin) {
  // The map orders its keys, so adam comes before zoe whatever the order of insertion; bob has no
  // review and is left out.
  std::map<std::string, std::optional<ForgeReview>> by_login;
  by_login["zoe"] = ForgeReview{"zoe", "c1", true, false};
  by_login["adam"] = ForgeReview{"adam", "c2", false, true};
  by_login["bob"] = std::nullopt;
  const auto list = review_list(by_login);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].login, "adam");
  EXPECT_EQ(list[1].login, "zoe");
}

TEST(AnswerReaders, HookElements) {
  const auto hook = hook_from_json("web", json::parse(R"({"type":"Repository","name":"web","id":42,"active":true,
      "config":{"url":"https://ci.example/hook"},"events":["push",7,"status"],
      "last_response":{"code":502,"message":"  Bad gateway  "}})"));
  ASSERT_TRUE(hook);
  // The numeric id becomes text, the event that is no text is skipped, and the last response joins
  // the code and the trimmed message with one space.
  EXPECT_EQ(*hook, (ForgeHook{"42", "https://ci.example/hook", {"push", "status"}, "502 Bad gateway", true}));
  const auto bare = hook_from_json("web", json::parse(R"({"name":"web","last_response":{"code":200,"message":""}})"));
  ASSERT_TRUE(bare);
  // An empty message adds no trailing space after the code.
  EXPECT_EQ(bare->last_response, "200");
  EXPECT_EQ(bare->id, "");
  EXPECT_FALSE(bare->active);
  // Without a numeric code there is no last response at all, though the hook itself is still read.
  EXPECT_EQ(hook_from_json("web", json::parse(R"({"name":"web","last_response":{"code":null}})"))->last_response,
            std::nullopt);
  EXPECT_EQ(hook_from_json("web", json::parse(R"({"type":"App","name":"slack"})")), std::nullopt);
  const std::string long_message(300, 'm');
  // The message is cut to 200 characters; the code and the space before it come on top of that.
  EXPECT_EQ(hook_from_json("web", json{{"name", "web"}, {"last_response", {{"code", 1}, {"message", long_message}}}})
                ->last_response,
            "1 " + std::string(200, 'm'));
}

TEST(ChangeFromRest, ReadsLenientlyAndTellsForks) {
  const auto same = change_from_rest(json::parse(R"({"number":7,"html_url":"u","draft":true,
      "head":{"ref":"fix","sha":"h1","repo":{"full_name":"o/n"}},"base":{"ref":"main","sha":"b1","repo":{"full_name":"o/n"}},
      "user":{"login":"ann","id":5},"labels":[{"name":"ci"}],"title":"T","body":null})"));
  EXPECT_EQ(same, (ForgeChange{.number = 7, .url = "u", .head = "fix", .head_sha = "h1", .base = "main", .draft = true,
                               .cross_repo = false, .author = "ann", .author_id = 5, .labels = {"ci"}, .title = "T",
                               .body = "", .base_sha = "b1"}));
  // A null head repository has no name to equal "o/n", so the change counts as coming from a fork.
  const auto fork = change_from_rest(json::parse(R"({"head":{"repo":null},"base":{"repo":{"full_name":"o/n"}},
      "user":{"login":"x","id":-3}})"));
  EXPECT_TRUE(fork.cross_repo);
  EXPECT_EQ(fork.author_id, std::nullopt);
  // An author id must be a whole number that is not negative: 1.5 here and -3 above both give
  // none, while the rest of the change is still read.
  const auto bare = change_from_rest(json::parse(R"({"user":{"id":1.5}})"));
  EXPECT_FALSE(bare.cross_repo);  // both repositories absent
  EXPECT_EQ(bare.author, "");
  EXPECT_EQ(bare.author_id, std::nullopt);
  EXPECT_EQ(bare.number, 0u);
}

// A delivery is read for the members its reader names: those kept whole,
// those kept with one member of their own; the rest is checked as JSON and
// dropped. A body whose top level is no object is read whole.
TEST(DeliveryOutline, KeepsWhatItsReaderNamesAndChecksTheRest) {
  // "ref" and "pull_request" are kept whole, while "repository" is narrowed to its "full_name".
  const auto outline = [](const std::string& body) {
    return delivery_outline(body, {"ref", "pull_request"}, {{"repository", "full_name"}});
  };
  struct Case {
    std::string body;
    // A JSON null is a value and not a refusal: the body "null" wants json(), which differs from
    // an empty optional.
    std::optional<json> want;  // none: refused
  };
  // In the first case the commits and the repository's id and owner vanish, but everything inside
  // "pull_request" stays. In the second, the later repository has no full name and takes nothing
  // from the earlier one, so an empty object remains. A repository that is plain text has no
  // member to pick and is kept as it is.
  const std::vector<Case> cases{
      {R"({"ref":"refs/heads/main","commits":[{"id":"a","added":["x"]},{"id":"b"}],
          "repository":{"id":1,"full_name":"acme/app","owner":{"login":"acme"}},"pull_request":{"n":[1,{"b":null}]}})",
       json{{"ref", "refs/heads/main"}, {"repository", {{"full_name", "acme/app"}}},
            {"pull_request", {{"n", json::array({1, {{"b", nullptr}}})}}}}},
      // A member given twice counts as its last value, as a whole read has it.
      {R"({"ref":"a","ref":"b","repository":{"full_name":"x"},"repository":{"id":2}})",
       json{{"ref", "b"}, {"repository", json::object()}}},
      {R"({"repository":"acme/app"})", json{{"repository", "acme/app"}}},
      {R"(["not", "an", "object"])", json::array({"not", "an", "object"})},
      {"null", json()},
      // What is dropped is still checked: broken JSON, a string that is no
      // UTF-8, or anything after the object is refused.
      {R"({"ref":"a","commits":[{"id":"a"},]})", std::nullopt},
      {"{\"ref\":\"a\",\"commits\":[\"\xff\xfe\"]}", std::nullopt},
      {R"({"ref":"a"} {})", std::nullopt},
      {R"({"ref":"a")", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = outline(c.body);
    if (!c.want) {
      EXPECT_FALSE(got) << c.body;
      // A refused body has no value to compare, so the case ends here.
      continue;
    }
    // A failed assertion leaves the whole test, which keeps the next line from reading a value
    // that is not there.
    ASSERT_TRUE(got) << c.body << ": " << got.error().to_string();
    EXPECT_EQ(*got, *c.want) << c.body;
  }
}

}  // namespace halvorix::forge::answer_readers_test
