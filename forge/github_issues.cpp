// The GitHub client's issues: the open issues of a repository with their
// labels and links (GraphQL), an issue's comments, and closing an issue with
// a closing comment (REST).

#include <nlohmann/json.hpp>

#include "forge/answer_readers.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/github_client.hpp"

namespace halvorix::forge {

namespace detail_github_issues {

constexpr std::string_view open_issues_query =
    "query($owner:String!,$name:String!,$after:String,$labels:[String!]){repository(owner:$owner,name:$name){issues("
    "states:OPEN,first:100,after:$after,labels:$labels,orderBy:{field:CREATED_AT,direction:ASC}){pageInfo{hasNextPage "
    "endCursor}nodes{number url title body createdAt author{login}labels(first:30){nodes{name}}blockedBy(first:50){"
    "nodes{number state repository{nameWithOwner}}}blocking(first:50){nodes{number state repository{nameWithOwner}}}"
    "}}}}";

constexpr size_t comments_per_page = 100;

// A page of open issues cannot be read without its nodes and whether
// another page follows; an issue without its number is no issue.
constexpr Need node_needs[] = {{"number", Want::whole}};
constexpr Need page_needs[] = {{"nodes", Want::array, false, node_needs}, {"pageInfo.hasNextPage", Want::flag}};
constexpr Need state_needs[] = {{"state", Want::text}};

OpenIssue issue_from_graphql(const nlohmann::json& node) {
  OpenIssue i;
  i.url = json_text(json_member(node, "url"));
  i.title = json_text(json_member(node, "title"));
  i.body = json_text(json_member(node, "body"));
  i.author = json_text(json_at(node, {"author", "login"}));
  i.labels = name_list(json_at(node, {"labels", "nodes"}));
  i.blocked_by = github_blockers(json_at(node, {"blockedBy", "nodes"}));
  i.blocking = github_blockers(json_at(node, {"blocking", "nodes"}));
  i.number = json_u64(json_member(node, "number"));
  i.created_at = int64_t(json_time(json_member(node, "createdAt")));
  return i;
}

}  // namespace detail_github_issues

Result<std::vector<OpenIssue>> GithubClient::open_issues(std::string_view repo,
                                                         const std::optional<std::string>& label) {
  namespace d = detail_github_issues;
  HX_ASSIGN(auto parts, split_repo(repo));
  const nlohmann::json labels = label ? nlohmann::json::array({*label}) : nlohmann::json();
  std::vector<OpenIssue> out;
  nlohmann::json cursor;  // null for the first page
  for (;;) {
    const nlohmann::json request = {
        {"query", d::open_issues_query},
        {"variables", {{"owner", parts.first}, {"name", parts.second}, {"after", cursor}, {"labels", labels}}}};
    HX_ASSIGN(auto answer, github_request_strict(CallClass::routine, "POST", "graphql", &request));
    const auto& errors = json_member(answer, "errors");
    if (errors.is_array() && !errors.empty())
      return fail("GitHub GraphQL: {}", json_text(json_member(errors.front(), "message")));
    const auto& issues = json_at(answer, {"data", "repository", "issues"});
    // Without its issues the answer is not the one asked for: an empty list
    // here would read as "no issue is open".
    if (!issues.is_object())
      return fail("GitHub GraphQL open issues of {}: the answer holds no `data.repository.issues`", repo);
    if (auto shaped = check_members(issues, d::page_needs); !shaped)
      return fail("GitHub GraphQL open issues of {}: an answer of the wrong shape: {}", repo, shaped.error().to_string());
    for (const auto& node : json_member(issues, "nodes")) out.push_back(d::issue_from_graphql(node));
    const auto& info = json_member(issues, "pageInfo");
    if (!json_true(json_member(info, "hasNextPage"))) break;
    const auto& next = json_member(info, "endCursor");
    // A next page without a cursor would ask for the first page again, for
    // ever.
    if (next.is_null() || next == cursor)
      return fail("GitHub GraphQL open issues of {}: a next page without a new `pageInfo.endCursor`", repo);
    cursor = next;
  }
  return out;
}

Result<std::vector<IssueComment>> GithubClient::issue_comments(std::string_view repo, uint64_t number) {
  std::vector<IssueComment> out;
  for (uint64_t page = 1;; ++page) {
    HX_ASSIGN(auto answer,
              github_read_items(CallClass::routine, "GET",
                                fmt::format("repos/{}/issues/{}/comments?per_page={}&page={}", repo, number,
                                            detail_github_issues::comments_per_page, page),
                                {}));
    auto got = comment_list(answer);
    const size_t n = answer.size();
    for (auto& c : got) out.push_back(std::move(c));
    if (n < detail_github_issues::comments_per_page) break;
  }
  return out;
}

Result<bool> GithubClient::close_issue(std::string_view repo, uint64_t number, std::string_view comment_text) {
  const std::string path = fmt::format("repos/{}/issues/{}", repo, number);
  HX_ASSIGN(auto answer, github_request(CallClass::routine, "GET", path, nullptr));
  const auto& [status, value] = answer;
  if (status != 200) return fail("GitHub close issue #{}: reading it: {}", number, status);
  // Without its state the issue would read as closed already.
  if (auto shaped = check_members(value, detail_github_issues::state_needs); !shaped)
    return fail(wrong_shape("GET", path, shaped.error()));
  const auto& state = json_member(value, "state");
  if (!(state.is_string() && state.get_ref<const std::string&>() == "open")) return false;
  HX_TRY(comment(repo, number, comment_text));
  const nlohmann::json request = {{"state", "closed"}, {"state_reason", "completed"}};
  HX_TRY(github_request_strict(CallClass::routine, "PATCH", path, &request));
  return true;
}

}  // namespace halvorix::forge
