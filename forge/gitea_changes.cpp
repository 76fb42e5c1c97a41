// The Gitea client's operations on changes (pull requests), on the
// program's own commit status and foreign statuses, on reviews, comments and
// labels. Every listing is walked 50 at a time; open changes and their
// statuses cost one request per change; every merge, a fast-forward
// included, is asked of the forge.

#include <map>

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/gitea_client.hpp"

namespace halvorix::forge {

namespace detail_gitea_changes {

// What a pull request object cannot be read without.
constexpr Need pull_needs[] = {
    {"number", Want::whole}, {"head.ref", Want::text}, {"head.sha", Want::text}, {"base.ref", Want::text}};
// A closed one, for following merges: also when it changed and was merged.
constexpr Need closed_pull_needs[] = {{"number", Want::whole},    {"head.ref", Want::text},
                                      {"head.sha", Want::text},   {"base.ref", Want::text},
                                      {"updated_at", Want::text}, {"merged_at", Want::text, true}};
// The items of a commit's statuses are held to these two members before open_changes_with_statuses
// or check_states reads them, so a status without a context cannot slip in under an empty name.
constexpr Need status_needs[] = {{"context", Want::text}, {"status", Want::text}};
// The nested list holds the entries of "statuses" to status_needs as well; combined_status still
// tests for an array before it walks them.
constexpr Need combined_needs[] = {{"statuses", Want::array, true, status_needs}};
constexpr Need review_needs[] = {{"state", Want::text}};
constexpr Need state_needs[] = {{"state", Want::text}};
// Only the name is required, since set_label finds a label by its name and reads the id
// separately.
constexpr Need label_needs[] = {{"name", Want::text}};

// The type test must come first: get_ref throws on a value that is not a string, while here such a
// value, null included, simply does not match.
bool is_text(const nlohmann::json& v, std::string_view want) {
  return v.is_string() && v.get_ref<const std::string&>() == want;
}

// The word of the merge a method asks for; none moves the base to the
// tested head, which the forge does as a fast-forward.
std::string_view merge_word(std::optional<MergeMethod> method) {
  // An absent method and MergeMethod::none are treated alike. Testing for absence first also keeps
  // the dereferences here and below valid.
  if (!method || *method == MergeMethod::none) return "fast-forward-only";
  return merge_method_word(*method);
}

}  // namespace detail_gitea_changes

// The text does double duty: set_status sends it, and the status memory compares it with what was
// sent or shown before. Equal statuses must therefore give equal text. The JSON object sorts its
// keys, so the order of the members here does not matter, and an absent link becomes an empty
// "target_url" rather than a missing member.
std::string GiteaClient::status_body(StatusState state, std::string_view description,
                                     const std::optional<std::string>& link) {
  const nlohmann::json body = {{"state", status_word(state)},
                               {"context", "ci"},
                               {"description", description},
                               {"target_url", link.value_or(std::string())}};
  return base::json_compact(body);
}

Result<std::vector<ForgeChange>> GiteaClient::list_open_changes(std::string_view repo) {
  // The path already has a query part, so gitea_pages appends its limit and page with "&". A 404
  // comes back as no pages and ends as an empty list, not as an error.
  HX_ASSIGN(auto pages, gitea_pages(fmt::format("repos/{}/pulls?state=open", repo), detail_gitea_changes::pull_needs));
  std::vector<ForgeChange> out;
  if (pages)
    for (const auto& pull : *pages) out.push_back(change_from_gitea(pull));
  return out;
}

// Fails only when the listing itself fails. Each change is then completed in place with one
// request for the statuses of its head commit.
Result<std::vector<ForgeChange>> GiteaClient::open_changes_with_statuses(std::string_view repo) {
  HX_ASSIGN(auto changes, list_open_changes(repo));
  for (ForgeChange& c : changes) {
    // A change whose statuses do not read keeps none; the others go on.
    auto answer = gitea_request_strict("GET", fmt::format("repos/{}/commits/{}/statuses?limit={}", repo, c.head_sha,
                                                          gitea_page_size),
                                       nullptr);
    // Skipping here leaves the status memory untouched too, so a failed read is not taken for a
    // forge that shows no status.
    if (!answer || !check_items(*answer, detail_gitea_changes::status_needs)) continue;
    c.own_status = gitea_own_status(*answer);
    // The memory is told what the forge shows for this head, so that set_status does not hold back
    // a post on the strength of an entry that no longer fits.
    status_memory_.forget_drifted(repo, c.head_sha, c.own_status);
  }
  return changes;
}

// Asking twice for the same head and base gives the change that is already open, with its own
// status filled in; the title and body are then not used. Only when no open change fits is one
// created, and that one comes back without an own status.
Result<ForgeChange> GiteaClient::open_change(std::string_view repo, std::string_view head, std::string_view base,
                                             std::string_view title, std::string_view body) {
  HX_ASSIGN(auto open, open_changes_with_statuses(repo));
  for (ForgeChange& c : open)
    if (!c.cross_repo && c.head == head && c.base == base) return std::move(c);
  const nlohmann::json request = {{"head", head}, {"base", base}, {"title", title}, {"body", body}};
  HX_ASSIGN(auto made, gitea_read_object("POST", fmt::format("repos/{}/pulls", repo), &request,
                                         detail_gitea_changes::pull_needs));
  return change_from_gitea(made);
}

// Uses the strict request, so a 404 is an error here, unlike in gitea_pages. Both callers depend
// on the sort order: find_closed_change takes the first match as the most recently updated, and
// merged_changes stops once it meets an older entry.
Result<nlohmann::json> GiteaClient::closed_pulls_page(std::string_view repo, uint64_t page,
                                                     std::span<const Need> needs) {
  const std::string path =
      fmt::format("repos/{}/pulls?state=closed&sort=recentupdate&limit={}&page={}", repo, gitea_page_size, page);
  HX_ASSIGN(auto answer, gitea_request_strict("GET", path, nullptr));
  if (auto shaped = check_items(answer, needs); !shaped) return fail(shape_error("Gitea", "GET", path, shaped.error()));
  return answer;
}

Result<std::optional<ForgeChange>> GiteaClient::find_closed_change(std::string_view repo, std::string_view head) {
  // Walked by hand: the first page with a match ends the walk.
  for (uint64_t page = 1;; ++page) {
    HX_ASSIGN(auto answer, closed_pulls_page(repo, page, detail_gitea_changes::pull_needs));
    for (const auto& pull : answer) {
      ForgeChange c = change_from_gitea(pull);
      // The match is on the head alone, whatever the base, and it need not have been merged: a
      // change closed without a merge is returned as well.
      if (!c.cross_repo && c.head == head) return std::optional<ForgeChange>(std::move(c));
    }
    // A page below the full size is the last one. With exactly 50 closed changes, a second and
    // empty page is asked for before the answer is none.
    if (answer.size() < gitea_page_size) return std::optional<ForgeChange>();
  }
}

// Collects the changes merged into the base at or after `since`, in seconds. The walk can stop
// early because a merge also updates the change: one last updated before `since` cannot have been
// merged after it.
Result<std::vector<ForgeChange>> GiteaClient::merged_changes(std::string_view repo, std::string_view base,
                                                             uint64_t since) {
  std::vector<ForgeChange> out;
  for (uint64_t page = 1;; ++page) {
    HX_ASSIGN(auto answer, closed_pulls_page(repo, page, detail_gitea_changes::closed_pull_needs));
    bool older = false;
    for (const auto& pull : answer) {
      if (json_time(json_member(pull, "updated_at")) < since) {
        // The rest of the page is still read; the flag only stops the next page from being
        // fetched. With `since` at 1000 and updates at 1200, 1050 and 900, the first two are
        // examined, the third is skipped and the walk ends after this page.
        older = true;
        continue;
      }
      if (json_text(json_at(pull, {"base", "ref"})) != base) continue;
      const auto& merged = json_member(pull, "merged_at");
      // A change closed without a merge has no text here and is left out.
      if (!merged.is_string()) continue;
      const auto at = parse_rfc3339_seconds(merged.get_ref<const std::string&>());
      // Being updated recently is not enough, since a later comment can touch an old merge. The
      // merge time itself must parse and reach `since`, with equality counted in.
      if (at && *at >= since) out.push_back(change_from_gitea(pull));
    }
    if (answer.size() < gitea_page_size || older) break;
  }
  return out;
}

// Sends the new base and nothing else, so the title and body are not part of the edit.
Status GiteaClient::edit_change(std::string_view repo, uint64_t number, std::string_view base) {
  const nlohmann::json request = {{"base", base}};
  HX_TRY(gitea_request_strict("PATCH", fmt::format("repos/{}/pulls/{}", repo, number), &request));
  return ok();
}

// Passes the tested commit along as "head_commit_id", which ties the merge to that head: if the
// branch has moved on, the forge refuses instead of merging commits nobody tested. The refusal
// arrives as the strict request's error.
Status GiteaClient::merge_change(std::string_view repo, const ForgeChange& change, std::string_view sha,
                                 std::optional<MergeMethod> method) {
  const nlohmann::json request = {{"Do", detail_gitea_changes::merge_word(method)}, {"head_commit_id", sha}};
  HX_TRY(gitea_request_strict("POST", fmt::format("repos/{}/pulls/{}/merge", repo, change.number), &request));
  return ok();
}

// Posts to the same address as merge_change, but asks the forge to record the given commit as the
// merge instead of making one.
Status GiteaClient::mark_merged(std::string_view repo, uint64_t number, std::string_view commit) {
  const nlohmann::json request = {{"Do", "manually-merged"}, {"MergeCommitID", commit}};
  HX_TRY(gitea_request_strict("POST", fmt::format("repos/{}/pulls/{}/merge", repo, number), &request));
  return ok();
}

Result<bool> GiteaClient::close_with_comment(std::string_view repo, uint64_t number, std::string_view read,
                                            std::string_view what, std::string_view comment_text) {
  // The plain request is used so that a refused read can be worded with `what` and the number: a
  // 404 on change 7 read by close_change gives "Gitea close #7: reading it: 404".
  HX_ASSIGN(auto answer, gitea_request("GET", read, nullptr));
  const auto& [status, value] = answer;
  if (status != 200) return fail("{} #{}: reading it: {}", what, number, status);
  // Without its state it would read as closed already.
  if (auto shaped = check_members(value, detail_gitea_changes::state_needs); !shaped)
    return fail(shape_error("Gitea", "GET", read, shaped.error()));
  if (!detail_gitea_changes::is_text(json_member(value, "state"), "open")) return false;
  // The comment goes out before the close, so a comment that fails leaves the change open and the
  // error is returned.
  HX_TRY(comment(repo, number, comment_text));
  const nlohmann::json request = {{"state", "closed"}};
  // Changes and issues share one numbering, so the issue path closes a pull request as well.
  HX_TRY(gitea_request_strict("PATCH", fmt::format("repos/{}/issues/{}", repo, number), &request));
  return true;
}

Result<bool> GiteaClient::close_change(std::string_view repo, uint64_t number, std::string_view comment_text) {
  return close_with_comment(repo, number, fmt::format("repos/{}/pulls/{}", repo, number), "Gitea close", comment_text);
}

// The forge merges a pull request's base into its head, so the change looked for has `branch` as
// its head and `source` as its base. The result is the new tip after a 200, none after a 409, and
// an error for other statuses or when no such change is open.
Result<std::optional<std::string>> GiteaClient::update_branch(std::string_view repo, std::string_view branch,
                                                              std::string_view source) {
  HX_ASSIGN(auto open, list_open_changes(repo));
  const ForgeChange* change = nullptr;
  for (const ForgeChange& c : open)
    if (!c.cross_repo && c.head == branch && c.base == source) {
      // Points into `open`, which must stay alive and unchanged until the number has been used
      // below.
      change = &c;
      break;
    }
  if (!change) return fail("Gitea updates a branch through its open pull request, and there is none");
  HX_ASSIGN(auto answer,
            gitea_request("POST", fmt::format("repos/{}/pulls/{}/update?style=merge", repo, change->number), nullptr));
  if (answer.first == 200) return branch_tip(repo, branch);
  if (answer.first == 409) return std::optional<std::string>();
  return fail("Gitea updating {} from {}: {}", branch, source, answer.first);
}

Status GiteaClient::set_status(std::string_view repo, std::string_view sha, StatusState state,
                               std::string_view description, const std::optional<std::string>& link) {
  // The description and link are put into their final form before the text is built, so the memory
  // compares exactly what would be sent.
  const std::string body = status_body(state, status_description(description), status_link(link));
  // Claiming comes before the post. When the memory already holds this text for the commit,
  // nothing is sent and the call succeeds.
  if (!status_memory_.claim(repo, sha, body)) return ok();
  const nlohmann::json request = nlohmann::json::parse(body);
  auto posted = gitea_request_strict("POST", fmt::format("repos/{}/statuses/{}", repo, sha), &request);
  if (!posted) {
    // The claim was made for a post that did not succeed. Without dropping it, a retry with the
    // same status would be held back as already sent.
    status_memory_.forget(repo, sha);
    return std::unexpected(std::move(posted).error());
  }
  return ok();
}

Result<std::optional<StatusState>> GiteaClient::combined_status(std::string_view repo, std::string_view sha) {
  HX_ASSIGN(auto answer, gitea_read_object("GET", fmt::format("repos/{}/commits/{}/status", repo, sha), nullptr,
                                           detail_gitea_changes::combined_needs));
  const auto& statuses = json_member(answer, "statuses");
  const std::optional<StatusState> shown = gitea_own_status(statuses);
  // What the forge shows fills the memory, so a start posts only what
  // differs from it.
  const nlohmann::json* own = nullptr;
  // gitea_own_status gives only the state, so the entry is looked up again for its link and
  // description. Both searches take the first "ci" entry and so speak of the same status.
  if (statuses.is_array())
    for (const auto& s : statuses)
      if (detail_gitea_changes::is_text(json_member(s, "context"), "ci")) {
        own = &s;
        break;
      }
  if (!sha.empty()) {
    if (own && shown) {
      const auto& link = json_member(*own, "target_url");
      std::optional<std::string> kept;
      // status_body writes an absent link as an empty text; reading an empty one back as absent
      // makes the rebuilt text equal to the one set_status would build.
      if (link.is_string() && !link.get_ref<const std::string&>().empty()) kept = link.get<std::string>();
      status_memory_.remember_shown(repo, sha, status_body(*shown, json_text(json_member(*own, "description")), kept));
    } else {
      // The forge shows no usable own status, so the entry goes and the next set_status posts.
      status_memory_.forget(repo, sha);
    }
  }
  return shown;
}

// Gives the foreign checks of a commit, leaving out the program's own "ci" status. The map holds
// pointers into `pages`, which must not change before the results are built; its order makes the
// results sorted by context.
Result<std::vector<CheckResult>> GiteaClient::check_states(std::string_view repo, std::string_view sha) {
  HX_ASSIGN(auto pages,
            gitea_pages(fmt::format("repos/{}/commits/{}/statuses", repo, sha), detail_gitea_changes::status_needs));
  // One status per context: the one of the highest id.
  std::map<std::string, const nlohmann::json*> kept;
  if (pages)
    for (const auto& s : *pages) {
      const std::string context = json_text(json_member(s, "context"));
      if (context == "ci") continue;
      auto it = kept.find(context);
      if (it == kept.end()) {
        kept.emplace(context, &s);
        continue;
      }
      const auto id = json_whole(json_member(s, "id"));
      const auto held = json_whole(json_member(*it->second, "id"));
      // An entry with an id replaces one with a lower id or with none. Ids 7, 9 and 8 under one
      // context leave 9, whatever order they are listed in.
      if (id && (!held || *id > *held)) it->second = &s;
    }
  std::vector<CheckResult> out;
  for (const auto& [context, status] : kept)
    if (auto r = gitea_check_result(context, *status)) out.push_back(std::move(*r));
  return out;
}

Result<std::vector<nlohmann::json>> GiteaClient::review_pages(std::string_view repo, uint64_t number) {
  HX_ASSIGN(auto pages, gitea_pages(fmt::format("repos/{}/pulls/{}/reviews", repo, number),
                                    detail_gitea_changes::review_needs));
  // A 404 reads as a change without reviews.
  return pages ? std::move(*pages) : std::vector<nlohmann::json>{};
}

// Keeps one verdict per login, the last one listed. Reviews in other states, such as plain
// comments, are passed over and leave an earlier verdict standing.
Result<std::vector<ForgeReview>> GiteaClient::reviews(std::string_view repo, uint64_t number) {
  using detail_gitea_changes::is_text;
  HX_ASSIGN(auto all, review_pages(repo, number));
  std::map<std::string, std::optional<ForgeReview>> by_login;
  for (const auto& r : all) {
    const auto& state = json_member(r, "state");
    const bool approve = is_text(state, "APPROVED");
    if (!approve && !is_text(state, "REQUEST_CHANGES")) continue;
    const std::string login = json_text(json_at(r, {"user", "login"}));
    if (json_true(json_member(r, "dismissed"))) {
      // A dismissed review overwrites the login's earlier verdict instead of being skipped;
      // otherwise an older approval would count again.
      by_login[login] = std::nullopt;
      continue;
    }
    const auto& id = json_at(r, {"user", "id"});
    // One of three signs is enough to mark a bot: the id -2, the type "Bot" or a true "is_bot".
    // The integer test guards the conversion.
    const bool bot = (id.is_number_integer() && id.get<int64_t>() == -2) || is_text(json_at(r, {"user", "type"}), "Bot") ||
                     json_true(json_at(r, {"user", "is_bot"}));
    by_login[login] = ForgeReview{login, json_text(json_member(r, "commit_id")), approve, bot};
  }
  return review_list(by_login);
}

// Folds the reviews as `reviews` does, one last word per login, and asks for at least one approval
// and no standing request for changes. With no reviews the answer is false.
Result<bool> GiteaClient::approvals(std::string_view repo, uint64_t number) {
  using detail_gitea_changes::is_text;
  HX_ASSIGN(auto all, review_pages(repo, number));
  std::map<std::string, std::string> latest;
  for (const auto& r : all) {
    const auto& state = json_member(r, "state");
    if (!is_text(state, "APPROVED") && !is_text(state, "REQUEST_CHANGES")) continue;
    latest[json_text(json_at(r, {"user", "login"}))] =
        json_true(json_member(r, "dismissed")) ? std::string("DISMISSED") : state.get<std::string>();
  }
  bool approved = false;
  for (const auto& [login, word] : latest) {
    // One login's request for changes outweighs all approvals. "DISMISSED" matches neither test,
    // so it neither blocks nor approves.
    if (word == "REQUEST_CHANGES") return false;
    if (word == "APPROVED") approved = true;
  }
  return approved;
}

// Pull requests take their comments through the issue path, so this serves changes and issues
// alike.
Status GiteaClient::comment(std::string_view repo, uint64_t number, std::string_view text) {
  const nlohmann::json request = {{"body", text}};
  HX_TRY(gitea_request_strict("POST", fmt::format("repos/{}/issues/{}/comments", repo, number), &request));
  return ok();
}

// Adding goes by name in one request. Removing needs the label's id, so the labels are listed
// first and the name is looked up there; a label that is not on the item counts as already
// removed.
Status GiteaClient::set_label(std::string_view repo, uint64_t number, std::string_view label, bool on) {
  const std::string path = fmt::format("repos/{}/issues/{}/labels", repo, number);
  if (on) {
    const nlohmann::json request = {{"labels", nlohmann::json::array({label})}};
    HX_TRY(gitea_request_strict("POST", path, &request));
    return ok();
  }
  HX_ASSIGN(auto listed, gitea_request_strict("GET", path, nullptr));
  if (auto shaped = check_items(listed, detail_gitea_changes::label_needs); !shaped)
    return fail(shape_error("Gitea", "GET", path, shaped.error()));
  for (const auto& l : listed) {
    if (!detail_gitea_changes::is_text(json_member(l, "name"), label)) continue;
    const auto id = json_whole(json_member(l, "id"));
    if (!id) return ok();
    HX_TRY(gitea_request_strict("DELETE", fmt::format("{}/{}", path, *id), nullptr));
    return ok();
  }
  return ok();
}

}  // namespace halvorix::forge
