// The Gitea client's issues: the open issues of a repository with their
// labels and links (two link walks an issue), an issue's comments, and
// closing an issue with a closing comment.

#include <nlohmann/json.hpp>

#include "forge/forge_helpers.hpp"
#include "forge/gitea_client.hpp"

namespace halvorix::forge {

namespace detail_gitea_issues {

// Turns Gitea's issue answers into the forge's own issue types. open_issues walks the listing,
// drops pull requests, builds each issue with issue_from_gitea and then asks issue_links twice for
// its blockers and for what it blocks. Those link paths are built from the issue's number, which
// is why the listing is checked for a whole one first.
constexpr Need issue_needs[] = {{"number", Want::whole}};

OpenIssue issue_from_gitea(const nlohmann::json& issue) {
  OpenIssue i;
  i.url = json_text(json_member(issue, "html_url"));
  i.title = json_text(json_member(issue, "title"));
  i.body = json_text(json_member(issue, "body"));
  i.author = json_text(json_at(issue, {"user", "login"}));
  i.labels = name_list(json_member(issue, "labels"));
  i.number = json_u64(json_member(issue, "number"));
  i.created_at = int64_t(json_time(json_member(issue, "created_at")));
  return i;
}

}  // namespace detail_gitea_issues

Result<std::vector<IssueRef>> GiteaClient::issue_links(std::string_view repo, uint64_t number, std::string_view kind) {
  HX_ASSIGN(auto pages, gitea_pages(fmt::format("repos/{}/issues/{}/{}?state=open", repo, number, kind), {}));
  // No pages at all counts as no links, not as a failure.
  if (!pages) return std::vector<IssueRef>{};
  return gitea_blockers(nlohmann::json(std::move(*pages)), repo);
}

Result<std::vector<OpenIssue>> GiteaClient::open_issues(std::string_view repo, const std::optional<std::string>& label) {
  std::string path = fmt::format("repos/{}/issues?state=open&type=issues", repo);
  // The label is encoded so that a "&" or a space in it stays part of the value and does not start
  // another query parameter.
  if (label) path += "&labels=" + component_encode(*label);
  HX_ASSIGN(auto pages, gitea_pages(path, detail_gitea_issues::issue_needs));
  std::vector<OpenIssue> out;
  if (!pages) return out;
  for (const auto& issue : *pages) {
    // Pull requests can come along in the listing.
    if (!json_member(issue, "pull_request").is_null()) continue;
    OpenIssue i = detail_gitea_issues::issue_from_gitea(issue);
    // A failed link walk ends the whole listing, so an issue is not handed on looking unblocked
    // because its links could not be read.
    HX_ASSIGN(i.blocked_by, issue_links(repo, i.number, "dependencies"));
    HX_ASSIGN(i.blocking, issue_links(repo, i.number, "blocks"));
    out.push_back(std::move(i));
  }
  return out;
}

Result<std::vector<IssueComment>> GiteaClient::issue_comments(std::string_view repo, uint64_t number) {
  const std::string path = fmt::format("repos/{}/issues/{}/comments", repo, number);
  HX_ASSIGN(auto answer, gitea_request_strict("GET", path, nullptr));
  // No members are demanded of the comments; what is checked is the shape of the list itself,
  // before comment_list reads it.
  if (auto shaped = check_items(answer, {}); !shaped) return fail(shape_error("Gitea", "GET", path, shaped.error()));
  return comment_list(answer);
}

Result<bool> GiteaClient::close_issue(std::string_view repo, uint64_t number, std::string_view comment_text) {
  // The work is handed to the shared close_with_comment with Gitea's issue path filled in, and its
  // result is passed on unchanged.
  return close_with_comment(repo, number, fmt::format("repos/{}/issues/{}", repo, number), "Gitea close issue",
                            comment_text);
}

}  // namespace halvorix::forge
