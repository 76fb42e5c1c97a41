/*
 * Carries the client's calls to the server's REST API and reads the pieces of its answers that
 * several operations share. gitea_request builds, sends and parses one call; gitea_request_strict
 * adds the demand for a 2xx, and gitea_read_object adds a shape check to that. gitea_pages builds
 * on the plain request instead, because it gives a 404 a meaning of its own. The calls share the
 * root, token and transport fixed at construction.
 */
#include "forge/gitea_client.hpp"

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "base/text.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::forge {

namespace detail_gitea_client {

// A value of another type is no match; testing the type first keeps get_ref from throwing.
bool is_text(const nlohmann::json& v, std::string_view want) {
  return v.is_string() && v.get_ref<const std::string&>() == want;
}

// ASCII a-z upper-cased.
std::string upper(std::string_view s) {
  // Works byte by byte on a copy and changes ASCII letters only, so the bytes of UTF-8 characters
  // pass through whatever the locale.
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

bool same_name(std::string_view a, std::string_view b) {
  // Besides being a quick answer, equal sizes keep the index into `b` within range below.
  if (a.size() != b.size()) return false;
  auto low = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (low(a[i]) != low(b[i])) return false;
  return true;
}

std::optional<std::string> find_header(const DeliveryHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return std::nullopt;
}

}  // namespace detail_gitea_client

// Starts from the shared REST reader and only adds to its draft mark, never clears it. The title
// is upper-cased just for the comparison, so "wip: parser" marks a draft while `c.title` keeps its
// spelling; "WIP parser", without the colon, does not.
ForgeChange change_from_gitea(const nlohmann::json& pull) {
  ForgeChange c = change_from_rest(pull);
  // A title that begins "WIP:" or "[WIP]", in any case, marks a draft.
  const std::string title = detail_gitea_client::upper(c.title);
  c.draft = c.draft || title.starts_with("WIP:") || title.starts_with("[WIP]");
  return c;
}

std::optional<StatusState> gitea_own_status(const nlohmann::json& statuses) {
  if (!statuses.is_array()) return std::nullopt;
  for (const auto& s : statuses) {
    // The first "ci" entry decides alone: if its word is missing or unknown, the answer is none
    // and later entries are not tried.
    if (!detail_gitea_client::is_text(json_member(s, "context"), "ci")) continue;
    const auto& word = json_member(s, "status");
    if (!word.is_string()) return std::nullopt;
    const std::string& w = word.get_ref<const std::string&>();
    if (w == "pending") return StatusState::pending;
    if (w == "success") return StatusState::success;
    if (w == "failure" || w == "error") return StatusState::failure;
    return std::nullopt;
  }
  return std::nullopt;
}

// Starts from pending and moves away only for a known word, so a new or malformed status holds a
// check open rather than passing it. None means the check is to be left out, not that it failed.
std::optional<CheckResult> gitea_check_result(std::string_view context, const nlohmann::json& status) {
  const std::string word = json_text(json_member(status, "status"));
  const bool text = json_member(status, "status").is_string();
  CheckState state = CheckState::pending;
  if (text && (word == "success" || word == "warning")) state = CheckState::passed;
  else if (text && (word == "failure" || word == "error")) state = CheckState::failed;
  else if (text && word == "skipped") return std::nullopt;
  return CheckResult{std::string(context), state};
}

std::string url_origin(std::string_view url) {
  const size_t scheme = url.find("://");
  // Skips the "://" so that its slashes are not taken for the start of the path: after "https" it
  // stands at 5 and the search begins at 8. Without a "/" after that, the whole text is the
  // origin.
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t slash = url.find('/', from);
  return std::string(url.substr(0, slash));
}

std::optional<std::string> gitea_header(const DeliveryHeaders& headers, std::string_view suffix) {
  if (auto v = detail_gitea_client::find_header(headers, fmt::format("X-Gitea-{}", suffix))) return v;
  return detail_gitea_client::find_header(headers, fmt::format("X-Forgejo-{}", suffix));
}

// Trailing slashes go because the root is joined to paths with a "/" of its own. Without a
// transport the client falls back to the direct one, so `transport_` can be used without a test.
GiteaClient::GiteaClient(std::string_view root, std::string token, TransportHandle transport)
    : root_(base::without_trailing_slashes(root)),
      token_(std::move(token)),
      transport_(transport ? std::move(transport) : direct_transport()) {}

std::shared_ptr<GiteaClient> gitea_new(std::string_view root, std::string token, TransportHandle transport) {
  return std::make_shared<GiteaClient>(root, std::move(token), std::move(transport));
}

// Hands back whatever status the server gave, so callers can treat a 404 or 409 as an answer; only
// a failed send or an unreadable answer is an error. The path enters the URL as it stands, so
// callers must encode the parts that need it. A null `body` sends none.
Result<std::pair<uint16_t, nlohmann::json>> GiteaClient::gitea_request(std::string_view method, std::string_view path,
                                                                       const nlohmann::json* body) {
  TransportRequest request;
  request.method = std::string(method);
  request.url = fmt::format("{}/api/v1/{}", root_, path);
  request.headers = {{"Authorization", "token " + token_}, {"Accept", "application/json"}};
  if (body) request.body = base::json_compact(*body);
  HX_ASSIGN(TransportAnswer answer, transport_->send(request));
  HX_ASSIGN(nlohmann::json value, answer_json("Gitea", method, path, answer.status, answer.body));
  return std::pair{answer.status, std::move(value)};
}

Result<nlohmann::json> GiteaClient::gitea_request_strict(std::string_view method, std::string_view path,
                                                         const nlohmann::json* body) {
  HX_ASSIGN(auto answer, gitea_request(method, path, body));
  auto& [status, value] = answer;
  // Only here is the status judged: 200 to 299 gives the JSON, while a 304 or 404 becomes an error
  // that carries the server's "message".
  if (status >= 200 && status <= 299) return std::move(value);
  return fail(failed_call_error("Gitea", method, path, status, json_text(json_member(value, "message"))));
}

Result<nlohmann::json> GiteaClient::gitea_read_object(std::string_view method, std::string_view path,
                                                      const nlohmann::json* body, std::span<const Need> needs) {
  HX_ASSIGN(auto value, gitea_request_strict(method, path, body));
  if (auto shaped = check_members(value, needs); !shaped) return fail(shape_error("Gitea", method, path, shaped.error()));
  return value;
}

// Walks until a page comes back short: 120 items take pages of 50, 50 and 20, and exactly 50 take
// a second, empty page. Callers can tell none, for a 404, from an empty list.
Result<std::optional<std::vector<nlohmann::json>>> GiteaClient::gitea_pages(std::string_view path,
                                                                           std::span<const Need> needs) {
  std::vector<nlohmann::json> out;
  for (uint64_t page = 1;; ++page) {
    const char sep = path.find('?') == std::string_view::npos ? '?' : '&';
    const std::string paged = fmt::format("{}{}limit={}&page={}", path, sep, gitea_page_size, page);
    HX_ASSIGN(auto answer, gitea_request("GET", paged, nullptr));
    auto& [status, value] = answer;
    if (status == 404) return std::optional<std::vector<nlohmann::json>>();
    if (status < 200 || status > 299)
      return fail(failed_call_error("Gitea", "GET", path, status, json_text(json_member(value, "message"))));
    // A page that is not a list is no empty page: it would read as "none".
    if (auto shaped = check_items(value, needs); !shaped) return fail(shape_error("Gitea", "GET", paged, shaped.error()));
    // The count is of this page alone, not of `out`, since only a short page shows that the
    // listing has ended.
    const size_t count = value.size();
    for (auto& element : value) out.push_back(std::move(element));
    if (count < gitea_page_size) break;
  }
  return std::optional<std::vector<nlohmann::json>>(std::move(out));
}

TransportRequest GiteaClient::gitea_bare_request(std::string_view method, std::string_view url,
                                                 std::optional<std::string_view> content_type) const {
  TransportRequest request;
  request.method = std::string(method);
  request.url = std::string(url);
  // The token never goes to another host, scheme or port.
  if (url_origin(url) == url_origin(root_)) request.headers.emplace("Authorization", "token " + token_);
  if (content_type) request.headers.emplace("Content-Type", std::string(*content_type));
  return request;
}

ForgeInfo GiteaClient::describe() const { return ForgeInfo{"gitea", "pull request", 0}; }

std::string GiteaClient::clone_url(std::string_view repo) const { return fmt::format("{}/{}.git", root_, repo); }

// The transport keeps the waiting time, asked for by root, so the client holds no timer of its
// own.
std::optional<ForgeDuration> GiteaClient::cooldown_left() { return transport_->backoff_left(root_); }

std::optional<std::pair<std::string, std::string>> GiteaClient::delivery_headers(const DeliveryHeaders& headers) const {
  auto delivery = gitea_header(headers, "Delivery");
  // A delivery without an id under either prefix gives none, while a missing event name is passed
  // on as an empty text.
  if (!delivery) return std::nullopt;
  return std::pair{std::move(*delivery), gitea_header(headers, "Event").value_or(std::string())};
}


}  // namespace halvorix::forge
