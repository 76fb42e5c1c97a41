// The GitHub client's operations on changes (pull requests): listing, finding,
// opening, editing, merging, updating a branch, closing, labels and comments.

#include <nlohmann/json.hpp>

#include "forge/answer_readers.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/github_client.hpp"

namespace halvorix::forge {

namespace detail_github_changes {

// The repo's owner: the text before its first "/" (all of it without one).
std::string_view owner_of(std::string_view repo) { return repo.substr(0, repo.find('/')); }

// What a pull request object cannot be read without: its number, and the
// branches and commit it moves.
constexpr Need pull_needs[] = {
    {"number", Want::whole}, {"head.ref", Want::text}, {"head.sha", Want::text}, {"base.ref", Want::text}};
// A closed one, for following merges: also when it changed and was merged.
constexpr Need closed_pull_needs[] = {{"number", Want::whole},   {"head.ref", Want::text},
                                      {"head.sha", Want::text},  {"base.ref", Want::text},
                                      {"updated_at", Want::text}, {"merged_at", Want::text, true}};

}  // namespace detail_github_changes

// Collects the open changes page by page, in the order GitHub returns them, up to ten pages of
// 100, so at most 1000 changes come back. A failure on a later page fails the whole call, and what
// earlier pages gave is dropped.
Result<std::vector<ForgeChange>> GithubClient::list_open_changes(std::string_view repo) {
  std::vector<ForgeChange> out;
  for (int page = 1; page <= 10; ++page) {
    HX_ASSIGN(auto answer, github_read_items(CallClass::routine, "GET",
                                             fmt::format("repos/{}/pulls?state=open&per_page=100&page={}", repo, page),
                                             detail_github_changes::pull_needs));
    for (const auto& pull : answer) out.push_back(change_from_rest(pull));
    // A page that is not full is the last one: 37 items on page 1 end the loop after one request,
    // while exactly 100 cost a second request, which comes back empty.
    if (answer.size() < 100) break;
  }
  return out;
}

// Asks for a single item sorted by last update, newest first, so of several closed changes from
// the same head branch the one touched last is returned, merged or not. The head filter needs the
// "owner:branch" form; the owner is taken from the repo itself, so changes coming from forks are
// not found.
Result<std::optional<ForgeChange>> GithubClient::find_closed_change(std::string_view repo, std::string_view head) {
  const auto owner = detail_github_changes::owner_of(repo);
  HX_ASSIGN(auto answer,
            github_read_items(CallClass::routine, "GET",
                              fmt::format("repos/{}/pulls?state=closed&head={}:{}&sort=updated&direction=desc&per_page=1",
                                          repo, owner, component_encode(head)),
                              detail_github_changes::pull_needs));
  if (!answer.empty()) return std::optional<ForgeChange>(change_from_rest(answer.front()));
  return std::optional<ForgeChange>();
}

// Looks for an open change with the same head and base before creating one, so repeating the call
// after it has succeeded returns the existing change instead of failing on a duplicate.
Result<ForgeChange> GithubClient::open_change(std::string_view repo, std::string_view head, std::string_view base,
                                              std::string_view title, std::string_view body) {
  const auto owner = detail_github_changes::owner_of(repo);
  const std::string filter = component_encode(fmt::format("{}:{}", owner, head));
  HX_ASSIGN(auto found, github_read_items(CallClass::routine, "GET",
                                          fmt::format("repos/{}/pulls?state=open&head={}&base={}", repo, filter,
                                                      component_encode(base)),
                                          detail_github_changes::pull_needs));
  // The found change is returned as it stands; the title and body passed in are not applied to it.
  if (!found.empty()) return change_from_rest(found.front());
  const nlohmann::json request = {{"head", head}, {"base", base}, {"title", title}, {"body", body}};
  HX_ASSIGN(auto made, github_read_object(CallClass::critical, "POST", fmt::format("repos/{}/pulls", repo), &request,
                                          detail_github_changes::pull_needs));
  return change_from_rest(made);
}

// Moves the change onto another base branch. Only "base" is sent, so GitHub leaves the title, body
// and state as they are.
Status GithubClient::edit_change(std::string_view repo, uint64_t number, std::string_view base) {
  const nlohmann::json request = {{"base", base}};
  HX_TRY(github_request_strict(CallClass::critical, "PATCH", fmt::format("repos/{}/pulls/{}", repo, number), &request));
  return ok();
}

// Merges in one of two ways. With a real method GitHub's merge endpoint does the work on the
// change's number; with none, the base branch ref is moved straight to `sha` and the number plays
// no part.
Status GithubClient::merge_change(std::string_view repo, const ForgeChange& change, std::string_view sha,
                                  std::optional<MergeMethod> method) {
  // A missing method and MergeMethod::none both skip this branch. The `sha` sent here makes GitHub
  // refuse the merge when the head has moved on since the caller looked at it.
  if (method && *method != MergeMethod::none) {
    const nlohmann::json request = {{"sha", sha}, {"merge_method", merge_method_word(*method)}};
    HX_TRY(github_request_strict(CallClass::critical, "PUT", fmt::format("repos/{}/pulls/{}/merge", repo, change.number),
                                 &request));
    return ok();
  }
  // With "force" false GitHub accepts the move only as a fast-forward, so commits on the base that
  // `sha` does not contain cannot be dropped; such a refusal arrives as a failed strict request.
  const nlohmann::json request = {{"sha", sha}, {"force", false}};
  HX_TRY(github_request_strict(CallClass::critical, "PATCH",
                               fmt::format("repos/{}/git/refs/heads/{}", repo, segment_escape(change.base)), &request));
  return ok();
}

// Merges `source` into `branch` on the server. The plain request is used because three statuses
// carry a meaning here: 201 made a merge commit, 204 had nothing to merge, and 409 is a conflict,
// reported as an empty optional rather than an error.
Result<std::optional<std::string>> GithubClient::update_branch(std::string_view repo, std::string_view branch,
                                                               std::string_view source) {
  const nlohmann::json request = {{"base", branch}, {"head", source}};
  HX_ASSIGN(auto answer, github_request(CallClass::critical, "POST", fmt::format("repos/{}/merges", repo), &request));
  const auto& [status, value] = answer;
  if (status == 201) {
    // Without the merge commit the answer would read as a conflict.
    static constexpr Need needs[] = {{"sha", Want::text}};
    if (auto shaped = check_members(value, needs); !shaped)
      return fail(wrong_shape("POST", fmt::format("repos/{}/merges", repo), shaped.error()));
    return std::optional<std::string>(json_text(json_member(value, "sha")));
  }
  // A 204 has no body to take a commit from, so the tip is read separately, in the same critical
  // class as the merge it completes.
  if (status == 204) return github_branch_tip(CallClass::critical, repo, branch);
  if (status == 409) return std::optional<std::string>();
  return fail("GitHub merging {} into {}: {}", source, branch, status);
}

// Returns true only when this call closed the change, and false when it was not open to begin
// with. In the false case nothing is written, so a repeated call adds no second comment to a
// closed change.
Result<bool> GithubClient::close_change(std::string_view repo, uint64_t number, std::string_view comment_text) {
  const std::string path = fmt::format("repos/{}/pulls/{}", repo, number);
  HX_ASSIGN(auto answer, github_request(CallClass::routine, "GET", path, nullptr));
  const auto& [status, value] = answer;
  if (status != 200) return fail("GitHub close #{}: reading it: {}", number, status);
  // Without its state the change would read as closed already.
  static constexpr Need needs[] = {{"state", Want::text}};
  if (auto shaped = check_members(value, needs); !shaped) return fail(wrong_shape("GET", path, shaped.error()));
  const auto& state = json_member(value, "state");
  if (!(state.is_string() && state.get_ref<const std::string&>() == "open")) return false;
  // The comment goes first and a failure to post it returns at once, so a change is not closed
  // without its explanation.
  HX_TRY(comment(repo, number, comment_text));
  const nlohmann::json request = {{"state", "closed"}};
  // GitHub treats a pull request as an issue with the same number, so the issues endpoint can
  // close it.
  HX_TRY(github_request_strict(CallClass::routine, "PATCH", fmt::format("repos/{}/issues/{}", repo, number), &request));
  return true;
}

// Returns the changes merged into `base` at or after `since`, in seconds. GitHub is asked to sort
// by update time, not merge time, so the update time decides when to stop paging and the merge
// time decides what is kept. Ten pages of 100 are the limit.
Result<std::vector<ForgeChange>> GithubClient::merged_changes(std::string_view repo, std::string_view base,
                                                              uint64_t since) {
  std::vector<ForgeChange> out;
  for (int page = 1; page <= 10; ++page) {
    HX_ASSIGN(auto answer,
              github_read_items(
                  CallClass::routine, "GET",
                  fmt::format("repos/{}/pulls?state=closed&base={}&sort=updated&direction=desc&per_page=100&page={}",
                              repo, component_encode(base), page),
                  detail_github_changes::closed_pull_needs));
    bool older = false;
    for (const auto& pull : answer) {
      const auto& updated = json_member(pull, "updated_at");
      if (updated.is_string()) {
        // A merge counts as an update, so a change last updated before `since` cannot have been
        // merged after it, and later pages hold only older ones.
        if (json_time(updated) < since) {
          older = true;
          continue;
        }
      } else if (since != 0) {
        older = true;
        continue;
      }
      const auto& merged = json_member(pull, "merged_at");
      // Closed without merging: GitHub gives a null "merged_at", which the needs allow.
      if (!merged.is_string()) continue;
      const auto at = parse_rfc3339_seconds(merged.get_ref<const std::string&>());
      // A recent update does not prove a recent merge. With `since` 1000, a change merged at 900
      // and commented on at 1200 passes the update test but is left out here, and paging goes on.
      if (at && *at >= since) out.push_back(change_from_rest(pull));
    }
    if (answer.size() < 100 || older) break;
  }
  return out;
}

// Adding posts to the issue's label list, which keeps the labels already there. Removing takes the
// plain request, since a 404 has to be told apart from other failures.
Status GithubClient::set_label(std::string_view repo, uint64_t number, std::string_view label, bool on) {
  if (on) {
    const nlohmann::json request = {{"labels", nlohmann::json::array({label})}};
    HX_TRY(github_request_strict(CallClass::routine, "POST", fmt::format("repos/{}/issues/{}/labels", repo, number),
                                 &request));
    return ok();
  }
  HX_ASSIGN(auto answer, github_request(CallClass::routine, "DELETE",
                                        fmt::format("repos/{}/issues/{}/labels/{}", repo, number, component_encode(label)),
                                        nullptr));
  // A 404 means the label is not on the change, which is the state asked for, so removing it twice
  // succeeds.
  if (answer.first == 200 || answer.first == 404) return ok();
  return fail("GitHub removing label {}: {}", label, answer.first);
}

// Posts through the issues endpoint, which serves pull requests too; close_change relies on its
// failure being reported.
Status GithubClient::comment(std::string_view repo, uint64_t number, std::string_view text) {
  const nlohmann::json request = {{"body", text}};
  HX_TRY(github_request_strict(CallClass::routine, "POST", fmt::format("repos/{}/issues/{}/comments", repo, number),
                               &request));
  return ok();
}

}  // namespace halvorix::forge
