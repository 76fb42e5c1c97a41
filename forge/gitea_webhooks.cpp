// The Gitea client's webhook: registration, listing and removal, the
// delivery's id and event headers (under the Gitea or the Forgejo prefix),
// and the reading of a signed delivery.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "forge/answer_readers.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/gitea_client.hpp"

namespace halvorix::forge {

namespace detail_gitea_webhooks {

constexpr size_t hook_pages = 10;
constexpr Need hook_needs[] = {{"id", Want::whole}, {"active", Want::flag}, {"events", Want::array}};
constexpr Need made_hook_needs[] = {{"id", Want::whole}};

// A hook of the forge's own kind: "gitea", or "forgejo" for one made in
// Forgejo's pages (its client's own hooks are "gitea" there too).
std::optional<ForgeHook> own_kind_hook(const nlohmann::json& element) {
  if (auto hook = hook_from_json("gitea", element)) return hook;
  return hook_from_json("forgejo", element);
}

}  // namespace detail_gitea_webhooks

std::vector<std::string> GiteaClient::hook_events() const {
  return {"push",
          "pull_request",
          "pull_request_sync",
          "pull_request_review_approved",
          "pull_request_review_rejected",
          "pull_request_review_comment"};
}

// The forge lists a hook's events as it keeps them: "pull_request" comes
// back spread into its kinds ("pull_request_assign", "pull_request_label",
// ...), and what it lists differs between versions. A hook delivers what
// the daemon asks for when it lists every event asked for.
bool GiteaClient::hook_events_match(const std::vector<std::string>& listed) const {
  return std::ranges::all_of(hook_events(),
                             [&](const std::string& e) { return std::ranges::find(listed, e) != listed.end(); });
}

Result<std::optional<std::vector<ForgeHook>>> GiteaClient::list_hooks(std::string_view repo) {
  std::vector<ForgeHook> out;
  for (size_t page = 1; page <= detail_gitea_webhooks::hook_pages; ++page) {
    const std::string path = fmt::format("repos/{}/hooks?limit={}&page={}", repo, gitea_page_size, page);
    HX_ASSIGN(auto answer, gitea_request_strict("GET", path, nullptr));
    if (auto shaped = check_items(answer, detail_gitea_webhooks::hook_needs); !shaped)
      return fail(shape_error("Gitea", "GET", path, shaped.error()));
    for (const auto& element : answer)
      if (auto hook = detail_gitea_webhooks::own_kind_hook(element)) out.push_back(std::move(*hook));
    if (answer.size() < gitea_page_size) break;
  }
  return std::optional<std::vector<ForgeHook>>(std::move(out));
}

Result<std::string> GiteaClient::put_hook(std::string_view repo, const std::optional<std::string>& id,
                                          std::string_view url, std::string_view secret) {
  nlohmann::json body = {{"active", true},
                         {"events", hook_events()},
                         {"config", {{"url", url}, {"content_type", "json"}, {"secret", secret}}}};
  Result<nlohmann::json> answer;
  if (id) {
    answer = gitea_read_object("PATCH", fmt::format("repos/{}/hooks/{}", repo, *id), &body, {});
  } else {
    body["type"] = "gitea";
    answer = gitea_read_object("POST", fmt::format("repos/{}/hooks", repo), &body, detail_gitea_webhooks::made_hook_needs);
  }
  if (!answer) return std::unexpected(std::move(answer).error());
  if (auto made = json_whole(json_member(*answer, "id"))) return std::to_string(*made);
  return id.value_or(std::string());
}

Status GiteaClient::delete_hook(std::string_view repo, std::string_view id) {
  HX_TRY(gitea_request_strict("DELETE", fmt::format("repos/{}/hooks/{}", repo, id), nullptr));
  return ok();
}

Result<std::optional<ForgeEvent>> GiteaClient::parse_webhook(const DeliveryHeaders& headers, std::string_view body,
                                                             std::string_view secret) {
  using Out = std::optional<ForgeEvent>;
  const std::string signature = gitea_header(headers, "Signature").value_or(std::string());
  if (!check_webhook_hmac(secret, body, signature)) return fail("a webhook with a bad signature");
  // What the events below read, and no more: a push's commits are never built.
  HX_ASSIGN(const nlohmann::json delivery,
            delivery_outline(body, {"ref", "after", "number", "pull_request"}, {{"repository", "full_name"}}));
  const std::string repo = json_text(json_at(delivery, {"repository", "full_name"}));
  const std::string event = gitea_header(headers, "Event").value_or(std::string());
  if (event == "push") {
    std::string_view ref;
    const auto& r = json_member(delivery, "ref");
    if (r.is_string()) ref = r.get_ref<const std::string&>();
    while (ref.starts_with("refs/heads/")) ref.remove_prefix(11);
    return Out(event::Push{repo, std::string(ref), json_text(json_member(delivery, "after"))});
  }
  if (event == "pull_request" || event == "pull_request_sync")
    return Out(event::ChangeTouched{repo, json_u64(json_member(delivery, "number")), 0});
  if (event == "pull_request_comment" || event == "pull_request_approved" || event == "pull_request_rejected" ||
      event.starts_with("pull_request_review"))
    return Out(event::Review{repo, json_u64(json_at(delivery, {"pull_request", "number"}))});
  return Out();
}

}  // namespace halvorix::forge
