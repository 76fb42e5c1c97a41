// The GitHub client's webhook: registration, listing and removal, the
// delivery's id and event headers, and the reading of a signed delivery.

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "forge/answer_readers.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/github_client.hpp"

namespace halvorix::forge {

namespace detail_github_webhooks {

// The first header of that name, compared with ASCII case folded.
const std::string* find_header(const DeliveryHeaders& headers, std::string_view name) {
  // The pointer returned leads into the caller's headers and is valid as long as they are.
  for (const auto& [n, v] : headers) {
    // Equal length is settled first, so the index below stays inside both strings.
    if (n.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < n.size() && same; ++i) {
      auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
      same = low(n[i]) == low(name[i]);
    }
    if (same) return &v;
  }
  return nullptr;
}

// What a hook of a listing cannot be read without. A new hook's answer must
// name it; an edited hook keeps the id it was asked by.
constexpr Need hook_needs[] = {{"id", Want::whole}, {"active", Want::flag}, {"events", Want::array}};
constexpr Need made_hook_needs[] = {{"id", Want::whole}};

}  // namespace detail_github_webhooks

// parse_webhook has a branch for each of these names. One added here alone would be delivered and
// then dropped as an event of no interest; one removed here would leave its branch without
// deliveries.
std::vector<std::string> GithubClient::hook_events() const {
  return {"push", "pull_request", "pull_request_review", "status", "check_run", "check_suite"};
}

// Reads at most ten pages of 100, so the walk ends after 1000 hooks. The inner optional is filled
// on success, even when the list is empty.
Result<std::optional<std::vector<ForgeHook>>> GithubClient::list_hooks(std::string_view repo) {
  std::vector<ForgeHook> out;
  for (int page = 1; page <= 10; ++page) {
    HX_ASSIGN(auto answer, github_read_items(CallClass::critical, "GET",
                                             fmt::format("repos/{}/hooks?per_page=100&page={}", repo, page),
                                             detail_github_webhooks::hook_needs));
    for (const auto& element : answer)
      if (auto hook = hook_from_json("web", element)) out.push_back(std::move(*hook));
    // Counts the answer and not `out`, which grows over the pages and lacks the elements
    // hook_from_json gave nothing for.
    if (answer.size() < 100) break;
  }
  return std::optional<std::vector<ForgeHook>>(std::move(out));
}

// With an id the hook is edited, without one it is made. Both send the same full settings, so an
// edit also brings the address, the secret and the events up to date.
Result<std::string> GithubClient::put_hook(std::string_view repo, const std::optional<std::string>& id,
                                           std::string_view url, std::string_view secret) {
  nlohmann::json body = {
      {"active", true},
      {"events", hook_events()},
      {"config", {{"url", url}, {"content_type", "json"}, {"secret", secret}, {"insecure_ssl", "0"}}}};
  Result<nlohmann::json> answer;
  if (id) {
    answer = github_read_object(CallClass::critical, "PATCH", fmt::format("repos/{}/hooks/{}", repo, *id), &body, {});
  } else {
    // The name belongs to creation alone, so it is added in this branch and an edit goes out
    // without it.
    body["name"] = "web";
    answer = github_read_object(CallClass::critical, "POST", fmt::format("repos/{}/hooks", repo), &body,
                                detail_github_webhooks::made_hook_needs);
  }
  if (!answer) return std::unexpected(std::move(answer).error());
  // The answer's id wins. An edit whose answer lacks one falls back to the id it was asked by;
  // creation has already demanded a whole id through made_hook_needs.
  if (auto made = json_whole(json_member(*answer, "id"))) return std::to_string(*made);
  return id.value_or(std::string());
}

// What the client's token may do on the repo, from the repository's own
// answer; none when the answer carries no `permissions`.
Result<std::optional<RepoPermissions>> GithubClient::permissions(std::string_view repo) {
  HX_ASSIGN(auto answer, github_read_object(CallClass::routine, "GET", fmt::format("repos/{}", repo), nullptr, {}));
  return read_repo_permissions(json_member(answer, "permissions"));
}

Status GithubClient::delete_hook(std::string_view repo, std::string_view id) {
  // The answer's content is not used: what counts is whether the request failed.
  HX_TRY(github_request_strict(CallClass::critical, "DELETE", fmt::format("repos/{}/hooks/{}", repo, id), nullptr));
  return ok();
}

// Without a delivery id there is nothing to know the delivery by, so the result is none. A missing
// event header is milder and gives an empty name. Both texts are copied, so the pair may outlive
// the headers.
std::optional<std::pair<std::string, std::string>> GithubClient::delivery_headers(const DeliveryHeaders& headers) const {
  using detail_github_webhooks::find_header;
  const std::string* delivery = find_header(headers, "X-GitHub-Delivery");
  if (!delivery) return std::nullopt;
  const std::string* event = find_header(headers, "X-GitHub-Event");
  return std::pair{*delivery, event ? *event : std::string()};
}

// Turns a delivery into at most one event. A bad signature is an error, while a delivery that
// needs no action, such as an unknown event or an echo of the client's own status, is a success
// holding nothing. A caller must keep those two results apart.
Result<std::optional<ForgeEvent>> GithubClient::parse_webhook(const DeliveryHeaders& headers, std::string_view body,
                                                              std::string_view secret) {
  using detail_github_webhooks::find_header;
  using Out = std::optional<ForgeEvent>;
  // The signature covers the exact bytes of the body, so it is checked on the raw text and before
  // any of it is parsed. A missing header goes in as an empty signature.
  const std::string* signature = find_header(headers, "X-Hub-Signature-256");
  if (!check_webhook_hmac(secret, body, signature ? *signature : std::string_view()))
    return fail("a webhook with a bad signature");
  // What the events below read, and no more: a push's commits are never built.
  HX_ASSIGN(const nlohmann::json delivery,
            delivery_outline(body, {"number", "pull_request", "sha", "context", "state", "description", "target_url",
                                    "ref", "after"},
                             {{"repository", "full_name"}, {"check_run", "head_sha"}, {"check_suite", "head_sha"}}));
  const std::string* event = find_header(headers, "X-GitHub-Event");
  if (!event) return Out();
  const std::string repo = json_text(json_at(delivery, {"repository", "full_name"}));

  if (*event == "pull_request") {
    // Three outcomes, from the most to the least specific. Closed with a number gives
    // ChangeClosed, which includes merged changes since their state is closed as well. Open with a
    // number and a head sha gives ChangeOpen with the whole change. The rest gives ChangeTouched:
    // change 12, open but without a head sha, is reported just as touched.
    const uint64_t number = json_u64(json_member(delivery, "number"));
    const auto& pull = json_member(delivery, "pull_request");
    const uint64_t updated_at = json_time(json_member(pull, "updated_at"));
    const std::string state = json_text(json_member(pull, "state"));
    if (state == "closed" && number != 0) return Out(event::ChangeClosed{repo, number, updated_at});
    if (state == "open" && number != 0 && json_at(pull, {"head", "sha"}).is_string())
      return Out(event::ChangeOpen{repo, change_from_rest(pull), updated_at});
    return Out(event::ChangeTouched{repo, number, updated_at});
  }
  // Carries the number and not the verdict, so whoever handles it has to read the reviews from the
  // forge.
  if (*event == "pull_request_review")
    return Out(event::Review{repo, json_u64(json_at(delivery, {"pull_request", "number"}))});
  // The event's name is also the member that holds its sha, so one line serves both events.
  if (*event == "check_run" || *event == "check_suite")
    return Out(event::ChecksChanged{repo, json_text(json_at(delivery, {*event, "head_sha"}))});
  if (*event == "status") {
    const std::string sha = json_text(json_member(delivery, "sha"));
    const auto& context = json_member(delivery, "context");
    if (context.is_string() && context.get_ref<const std::string&>() == "ci") {
      const auto& target = json_member(delivery, "target_url");
      // Rebuilt in the form of a post, so it can be compared with the remembered text. If
      // set_status posted a success with a link, the delivery carries the same state, description
      // and link, the texts match, and nothing is reported. A different description alone is
      // enough to give OwnStatus.
      const std::string echo =
          status_body(json_text(json_member(delivery, "state")), json_text(json_member(delivery, "description")),
                      target.is_string() ? std::optional<std::string>(target.get<std::string>()) : std::nullopt);
      if (status_memory_holds(repo, sha, echo)) return Out();
      return Out(event::OwnStatus{repo, sha});
    }
    // A status of another context is someone else's check and is reported like a check run.
    return Out(event::ChecksChanged{repo, sha});
  }
  if (*event == "push") {
    // Stays empty when the delivery has no textual ref. Otherwise it points into `delivery`, hence
    // the copy made for the event.
    std::string_view ref;
    const auto& r = json_member(delivery, "ref");
    if (r.is_string()) ref = r.get_ref<const std::string&>();
    while (ref.starts_with("refs/heads/")) ref.remove_prefix(11);
    return Out(event::Push{repo, std::string(ref), json_text(json_member(delivery, "after"))});
  }
  // Other events, such as the ping sent for a new hook, end here without an error.
  return Out();
}

}  // namespace halvorix::forge
