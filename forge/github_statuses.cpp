// The GitHub client's verdicts: posting and reading the program's own commit
// status "ci", reading every other check on a commit, reviews and approval,
// and the one GraphQL read of all open changes with their own status.

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "forge/answer_readers.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/github_client.hpp"

namespace halvorix::forge {

namespace detail_github_statuses {

// change_from_graphql looks these names up as plain text, so a field renamed here must be renamed
// there and, where it is demanded, in node_needs. `commits(last:1)` brings the newest commit
// alone, which is why the own status read from it belongs to the head. An id is asked of a User or
// a Bot, so an author of another kind arrives without one, and a change with more than 30 labels
// shows its first 30.
constexpr std::string_view open_changes_query =
    "query($owner:String!,$name:String!,$after:String){repository(owner:$owner,name:$name){pullRequests(states:OPEN,"
    "first:100,after:$after){pageInfo{hasNextPage endCursor}nodes{number url headRefName headRefOid baseRefName "
    "isDraft isCrossRepository title body author{login ...on User{databaseId} ...on Bot{databaseId}}labels(first:30)"
    "{nodes{name}}commits(last:1){nodes{commit{status{contexts{context state}}}}}}}}}";

// What each answer cannot be read without.
constexpr Need status_needs[] = {{"context", Want::text}, {"state", Want::text}};
constexpr Need combined_needs[] = {{"statuses", Want::array, false, status_needs}};
// A run that has not ended has a null conclusion, which is why that member carries the extra
// `true`: demanding text there would refuse the whole answer while a check is still going.
constexpr Need run_needs[] = {
    {"id", Want::whole}, {"name", Want::text}, {"status", Want::text}, {"conclusion", Want::text, true}};
constexpr Need runs_needs[] = {{"check_runs", Want::array, false, run_needs}};
// Both readers of reviews decide on the state word, so a review without one could not be weighed.
constexpr Need review_needs[] = {{"state", Want::text}};
// An open change of the GraphQL listing: its number, its branches and head,
// and whether it comes from a fork (which is never run).
constexpr Need node_needs[] = {{"number", Want::whole},      {"headRefName", Want::text},
                               {"headRefOid", Want::text},   {"baseRefName", Want::text},
                               {"isCrossRepository", Want::flag}};
constexpr Need page_needs[] = {{"nodes", Want::array, false, node_needs}, {"pageInfo.hasNextPage", Want::flag}};
// Kept apart from page_needs because the cursor is null when the listing is empty. Demanded on
// every page, it would turn a repository without open changes into an error, so it is checked once
// hasNextPage has said yes.
constexpr Need next_page_needs[] = {{"pageInfo.endCursor", Want::text}};

// A value that is not a string equals no word, so a null conclusion or a missing context gives
// false instead of a type error. The reference spares a copy per comparison.
bool is_text(const nlohmann::json& v, std::string_view want) {
  return v.is_string() && v.get_ref<const std::string&>() == want;
}

// Expects a node that has passed node_needs, so number, branches, head and the fork flag are known
// to be there. The other members may be missing and are read one by one without failing the
// change.
ForgeChange change_from_graphql(const nlohmann::json& node) {
  ForgeChange c;
  c.number = json_u64(json_member(node, "number"));
  c.url = json_text(json_member(node, "url"));
  c.head = json_text(json_member(node, "headRefName"));
  c.head_sha = json_text(json_member(node, "headRefOid"));
  c.base = json_text(json_member(node, "baseRefName"));
  c.draft = json_true(json_member(node, "isDraft"));
  c.cross_repo = json_true(json_member(node, "isCrossRepository"));
  c.author = json_text(json_at(node, {"author", "login"}));
  c.author_id = json_whole(json_at(node, {"author", "databaseId"}));
  c.labels = name_list(json_at(node, {"labels", "nodes"}));
  c.title = json_text(json_member(node, "title"));
  c.body = json_text(json_member(node, "body"));
  const auto& commits = json_at(node, {"commits", "nodes"});
  // The emptiness test must come before front(), which is undefined on an empty array.
  if (commits.is_array() && !commits.empty()) {
    // A commit that nobody has posted a status on has a null `status`, so the contexts are no
    // array and own_status keeps its initial value.
    const auto& contexts = json_at(commits.front(), {"commit", "status", "contexts"});
    if (contexts.is_array())
      for (const auto& ctx : contexts)
        if (is_text(json_member(ctx, "context"), "ci")) {
          c.own_status = read_status_state(json_text(json_member(ctx, "state")));
          break;
        }
  }
  return c;
}

// The body this client would post for the status the forge shows; none for a
// state it does not post.
std::optional<std::string> shown_body(std::optional<StatusState> shown, const nlohmann::json& status) {
  // A state that read_status_state could not read has no word to post, so there is no body to
  // compare with.
  if (!shown) return std::nullopt;
  const auto& link = json_member(status, "target_url");
  // Built by the same function as a real post, so the result can be compared as text with what
  // set_status remembered. A link that is not a string is left out, just as set_status leaves out
  // an absent one.
  return GithubClient::status_body(status_word(*shown), json_text(json_member(status, "description")),
                                   link.is_string() ? std::optional<std::string>(link.get<std::string>()) : std::nullopt);
}

// An unreadable state counts as pending: it neither lets a change through nor fails it.
CheckState check_of_status(std::optional<StatusState> s) {
  if (!s) return CheckState::pending;
  switch (*s) {
    case StatusState::pending: return CheckState::pending;
    case StatusState::success: return CheckState::passed;
    case StatusState::failure: return CheckState::failed;
  }
  // Reached only by a value outside the three enumerators, and then it gives the same cautious
  // answer as an unreadable state.
  return CheckState::pending;
}

}  // namespace detail_github_statuses

// The one place that gives the status its text form. set_status, shown_body and parse_webhook all
// compare their bodies through it, so a member added, dropped or formatted differently here
// changes all three together. Building the text elsewhere would make equal statuses look
// different.
std::string GithubClient::status_body(std::string_view state_word, std::string_view description,
                                      const std::optional<std::string>& link) {
  nlohmann::json body = {{"state", state_word}, {"context", "ci"}, {"description", description}};
  // Without a link the member is absent, not null or empty, so a body with a link and one without
  // never compare equal.
  if (link) body["target_url"] = *link;
  return base::json_compact(body);
}

// parse_webhook asks this to tell the echo of the client's own post from a status that someone
// else set.
bool GithubClient::status_memory_holds(std::string_view repo, std::string_view sha, std::string_view body) {
  return status_memory_.holds(repo, sha, body);
}

// Posts at most what the memory does not already hold. The description and link go through their
// helpers before the body is built, so the text remembered is the text sent, and a later echo can
// match it.
Status GithubClient::set_status(std::string_view repo, std::string_view sha, StatusState state,
                                std::string_view description, const std::optional<std::string>& link) {
  const std::string body = status_body(status_word(state), status_description(description), status_link(link));
  // The claim comes before the request because the webhook for a post can arrive before the post's
  // own answer; remembered later, the echo would pass for a foreign change. A refused claim means
  // nothing is sent and the caller still gets success.
  if (!status_memory_.claim(repo, sha, body)) return ok();
  // Parsed back from the claimed text, so what goes out cannot differ from what is remembered.
  const nlohmann::json request = nlohmann::json::parse(body);
  auto posted = github_request_strict(CallClass::critical, "POST", fmt::format("repos/{}/statuses/{}", repo, sha), &request);
  if (!posted) {
    // The claim was made in advance, so a failed post must take it back. Otherwise a retry with
    // the same body would be refused by the claim and reported as success without a request.
    status_memory_.forget(repo, sha);
    return std::unexpected(std::move(posted).error());
  }
  return ok();
}

// Besides answering, this brings the status memory in line with the forge. Empty is returned both
// when the commit has no "ci" status and when its state could not be read, so a caller cannot tell
// the two apart.
Result<std::optional<StatusState>> GithubClient::combined_status(std::string_view repo, std::string_view sha) {
  HX_ASSIGN(auto answer, github_read_object(CallClass::routine, "GET",
                                            fmt::format("repos/{}/commits/{}/status?per_page=100", repo, sha), nullptr,
                                            detail_github_statuses::combined_needs));
  for (const auto& s : json_member(answer, "statuses"))
    if (detail_github_statuses::is_text(json_member(s, "context"), "ci")) {
      const auto shown = read_status_state(json_text(json_member(s, "state")));
      // Whatever the forge shows replaces what was remembered, so a status overwritten by another
      // party no longer blocks a fresh post.
      status_memory_.remember_shown(repo, sha, detail_github_statuses::shown_body(shown, s));
      return shown;
    }
  // No status of this program on the commit: a remembered post did not stay.
  if (!sha.empty()) status_memory_.forget(repo, sha);
  return std::optional<StatusState>();
}

// Joins two sources into one list: check runs, reduced to one per name, then commit statuses other
// than "ci". The two are not matched against each other, so a name used in both appears twice.
Result<std::vector<CheckResult>> GithubClient::check_states(std::string_view repo, std::string_view sha) {
  using detail_github_statuses::is_text;
  HX_ASSIGN(auto runs, github_read_object(CallClass::background, "GET",
                                          fmt::format("repos/{}/commits/{}/check-runs?per_page=100", repo, sha), nullptr,
                                          detail_github_statuses::runs_needs));
  // The run of the highest id per name.
  std::map<std::string, const nlohmann::json*> latest;
  // The map keeps pointers into `runs`, which therefore has to outlive the loop that builds `out`
  // and must not be changed before it.
  for (const auto& run : json_member(runs, "check_runs")) {
      const std::string name = json_text(json_member(run, "name"));
      const auto id = json_whole(json_member(run, "id"));
      auto it = latest.find(name);
      if (it == latest.end()) {
        latest.emplace(name, &run);
        continue;
      }
      if (!id) continue;
      const auto kept = json_whole(json_member(*it->second, "id"));
      // A rerun gets a new, higher id, so the order of the answer does not matter. With ids 7, 12
      // and 9 under one name, 7 is stored first, 12 replaces it and 9 is passed over.
      if (!kept || *id > *kept) it->second = &run;
    }
  std::vector<CheckResult> out;
  for (const auto& [name, run] : latest) {
    const auto& conclusion = json_member(*run, "conclusion");
    // Tested after the newest run per name is chosen, so a skipped newest run also hides an older
    // result of that name.
    if (is_text(conclusion, "skipped")) continue;
    CheckState state;
    // Status is asked before conclusion, since a run has no verdict until it is completed. Once
    // completed, success and neutral pass, and any other conclusion, such as cancelled or
    // timed_out, fails.
    if (!is_text(json_member(*run, "status"), "completed")) state = CheckState::pending;
    else if (is_text(conclusion, "success") || is_text(conclusion, "neutral")) state = CheckState::passed;
    else state = CheckState::failed;
    out.push_back(CheckResult{name, state});
  }
  HX_ASSIGN(auto combined, github_read_object(CallClass::background, "GET",
                                              fmt::format("repos/{}/commits/{}/status?per_page=100", repo, sha), nullptr,
                                              detail_github_statuses::combined_needs));
  for (const auto& s : json_member(combined, "statuses")) {
    const auto& context = json_member(s, "context");
    // The program's own verdict is not a check it should wait for: its own pending status would
    // otherwise count among the results.
    if (is_text(context, "ci")) continue;
    out.push_back(CheckResult{json_text(context), detail_github_statuses::check_of_status(
                                                      read_status_state(json_text(json_member(s, "state"))))});
  }
  return out;
}

// Gathers the pages in the order the forge gives them. reviews and approvals let a later entry
// replace an earlier one, so that order has to be kept.
Result<std::vector<nlohmann::json>> GithubClient::review_pages(std::string_view repo, uint64_t number) {
  std::vector<nlohmann::json> all;
  for (uint64_t page = 1;; ++page) {
    HX_ASSIGN(auto answer,
              github_read_items(CallClass::routine, "GET",
                                fmt::format("repos/{}/pulls/{}/reviews?per_page=100&page={}", repo, number, page),
                                detail_github_statuses::review_needs));
    const size_t count = answer.size();
    for (auto& r : answer) all.push_back(std::move(r));
    // A page short of 100 is the last. With 250 reviews the third page holds 50 and ends the loop;
    // with exactly 200 a third, empty page is asked for.
    if (count < 100) break;
  }
  return all;
}

// Replays the reviews in order and keeps one verdict per login. An approval or a request for
// changes replaces the earlier one, a dismissal removes it, and another state, such as a plain
// comment, leaves it standing.
Result<std::vector<ForgeReview>> GithubClient::reviews(std::string_view repo, uint64_t number) {
  using detail_github_statuses::is_text;
  HX_ASSIGN(auto all, review_pages(repo, number));
  std::map<std::string, std::optional<ForgeReview>> by_login;
  for (const auto& r : all) {
    const std::string login = json_text(json_at(r, {"user", "login"}));
    const auto& state = json_member(r, "state");
    const bool bot = is_text(json_at(r, {"user", "type"}), "Bot");
    if (is_text(state, "APPROVED") || is_text(state, "CHANGES_REQUESTED"))
      by_login[login] = ForgeReview{login, json_text(json_member(r, "commit_id")), is_text(state, "APPROVED"), bot};
    else if (is_text(state, "DISMISSED"))
      by_login.erase(login);
  }
  return review_list(by_login);
}

// True needs at least one standing approval and no standing request for changes. With one reviewer
// approving and another asking for changes the answer is false; without reviews it is false too.
Result<bool> GithubClient::approvals(std::string_view repo, uint64_t number) {
  HX_ASSIGN(auto all, review_pages(repo, number));
  std::map<std::string, std::string> latest;
  for (const auto& r : all) {
    const std::string state = json_text(json_member(r, "state"));
    // A comment made after an approval must not replace it as that reviewer's latest word.
    if (state == "COMMENTED") continue;
    // A dismissal is stored like a verdict. It then matches neither word below, which cancels what
    // the reviewer said before.
    latest[json_text(json_at(r, {"user", "login"}))] = state;
  }
  bool approved = false;
  for (const auto& [login, state] : latest) {
    if (state == "CHANGES_REQUESTED") return false;
    if (state == "APPROVED") approved = true;
  }
  return approved;
}

// Walks the listing 100 changes at a time and, along the way, lets the status memory drop what the
// forge no longer shows.
Result<std::vector<ForgeChange>> GithubClient::open_changes_with_statuses(std::string_view repo) {
  HX_ASSIGN(auto parts, split_repo(repo));
  std::vector<ForgeChange> out;
  nlohmann::json cursor;  // null for the first page
  for (;;) {
    // Rebuilt on each turn because the cursor changes. The nested pairs become JSON objects since
    // each has a string first, and the null cursor of the first turn is sent as `"after": null`,
    // which starts at the beginning.
    const nlohmann::json request = {
        {"query", detail_github_statuses::open_changes_query},
        {"variables", {{"owner", parts.first}, {"name", parts.second}, {"after", cursor}}}};
    HX_ASSIGN(auto answer, github_request_strict(CallClass::routine, "POST", "graphql", &request));
    // GraphQL reports a failed query inside an answer that is successful as HTTP, so the request's
    // own success does not settle it.
    const auto& errors = json_member(answer, "errors");
    if (errors.is_array() && !errors.empty())
      return fail("GitHub GraphQL: {}", json_text(json_member(errors.front(), "message")));
    const auto& pulls = json_at(answer, {"data", "repository", "pullRequests"});
    // Without its pull requests the answer is not the one asked for: an empty
    // list here would read as "no change is open".
    if (!pulls.is_object())
      return fail("GitHub GraphQL open changes of {}: the answer holds no `data.repository.pullRequests`", repo);
    if (auto shaped = check_members(pulls, detail_github_statuses::page_needs); !shaped)
      return fail("GitHub GraphQL open changes of {}: an answer of the wrong shape: {}", repo,
                  shaped.error().to_string());
    for (const auto& node : json_member(pulls, "nodes")) {
      out.push_back(detail_github_statuses::change_from_graphql(node));
      // This reference lasts until the next push_back, which may move the vector's elements.
      const ForgeChange& c = out.back();
      status_memory_.forget_drifted(repo, c.head_sha, c.own_status);
    }
    const auto& info = json_member(pulls, "pageInfo");
    if (!json_true(json_member(info, "hasNextPage"))) break;
    // A next page without a cursor would ask for the first page again, for
    // ever.
    if (auto shaped = check_members(pulls, detail_github_statuses::next_page_needs); !shaped)
      return fail("GitHub GraphQL open changes of {}: an answer of the wrong shape: {}", repo,
                  shaped.error().to_string());
    cursor = json_member(info, "endCursor");
  }
  return out;
}

}  // namespace halvorix::forge
