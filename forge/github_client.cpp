/*
 * Sends the GitHub client's calls and turns their answers into results or errors. A call gets its
 * URL and headers in github_request, is labelled by purpose_of_call and goes through the budget to
 * the transport; the strict request adds the status check, and the two readers add a shape check
 * on top of that. The budget handle, the roots and the token are set at construction and shared by
 * these methods. The budget's pools also answer how far callers should slow down and how long they
 * should wait.
 */
#include "forge/github_client.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "forge/answer_readers.hpp"
#include "forge/budget_share.hpp"
#include "forge/forge_helpers.hpp"

namespace halvorix::forge {

namespace detail_github_client {

// The client's share of the budget kept for its (API root, token) pair: the
// budget it is given, joined to the pair's pools, or, given none, a budget of
// its own (counted in memory) joined to them. No client goes unmetered
// unless its maker asks for that by name.
CallBudgetHandle budget_for_pair(CallBudgetHandle given, std::string_view api_root, std::string_view token) {
  // The fallback budget starts from GitHub's hourly call count and is then attached to the same
  // pools, so two clients with the same root and token draw on shared pools even when neither was
  // given a budget.
  if (!given) return attach_forge_budget(new_forge_budget(github_hourly_calls, std::nullopt), api_root, token);
  given->attach(api_root, token);
  return given;
}

}  // namespace detail_github_client

// Reduces the path to the part after the repo and picks the purpose from its first segment, the
// method and, for some segments, the text that follows. For example "repos/o/r/pulls?state=open"
// becomes "pulls?state=open", segment "pulls", which under GET gives "changes.list". The result
// points at string literals, so it outlives the arguments.
std::string_view purpose_of_call(std::string_view method, std::string_view path) {
  std::string_view p = path;
  // Full URLs are accepted as well, since github_request lets them through: scheme and host are
  // cut off, and a URL with no slash after the host leaves an empty path.
  if (const size_t scheme = p.find("://"); scheme != std::string_view::npos) {
    p.remove_prefix(scheme + 3);
    const size_t slash = p.find('/');
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
  }
  // GitHub on an own host serves its API under this prefix, which has to go before the "repos/"
  // test can match.
  if (p.starts_with("api/v3/")) p.remove_prefix(7);
  if (p.starts_with("repos/")) {
    const std::string_view after = p.substr(6);
    const size_t first = after.find('/');
    if (first != std::string_view::npos) {
      const size_t second = after.find('/', first + 1);
      // Without a second slash, as in "repos/o/r", the path stays whole; its segment is then
      // "repos", which falls to the last line as "repo.read" or "other.write".
      if (second != std::string_view::npos) p = after.substr(second + 1);
    }
  }
  const size_t cut = p.find_first_of("/?");
  const std::string_view seg = p.substr(0, cut);
  const std::string_view rest = cut == std::string_view::npos ? std::string_view() : p.substr(cut);
  auto has = [&](std::string_view needle) { return rest.find(needle) != std::string_view::npos; };
  const bool get = method == "GET";

  if (seg == "graphql") return "changes.list";
  if (seg == "pulls") {
    if (method == "POST") return "change.open";
    if (method == "PUT") return "change.merge";
    if (get) {
      // The order of these tests matters, as a query can match several. The lookup in open_change
      // carries both "state=open" and "head=", and is "changes.find" only because "head=" is
      // tested before "state=open".
      if (has("state=closed")) return "changes.merged";
      if (has("head=")) return "changes.find";
      if (has("/reviews")) return "reviews.read";
      if (has("state=open")) return "changes.list";
      return "change.read";
    }
    return "change.update";
  }
  if (seg == "actions" && get) return has("/jobs") ? "history.jobs" : "history.runs";
  if (seg == "commits" && get) return has("/check-runs") ? "checks.read" : "status.read";
  if (seg == "git") return get ? "ref.read" : "ref.write";
  if (seg == "statuses" && method == "POST") return "status.write";
  if (seg == "contents") return get ? "file.read" : "file.write";
  if (seg == "issues") {
    // Labels are tested before the method, so both adding with POST and removing with DELETE count
    // as "label.write".
    if (has("/labels")) return "label.write";
    return get ? "issue.read" : "comment.write";
  }
  if (seg == "merges") return "merge.write";
  if (seg == "hooks") return get ? "hooks.read" : "hooks.write";
  if (seg == "releases") return get ? "release.read" : "release.write";
  if (seg == "rules" || seg == "branches") return "rules.read";
  if (seg == "user" && get) return "user.read";
  return get ? "repo.read" : "other.write";
}

// The budget comes first because it is keyed by the token, which is moved from further down;
// members are initialized in their declared order, so budget_ must stay declared ahead of token_.
// Trailing slashes are cut before the key is formed, so a root written with or without one meets
// the same pools. A null transport is replaced by the direct one.
GithubClient::GithubClient(std::string api_root, std::string web_root, std::string token, TransportHandle transport,
                           CallBudgetHandle budget)
    : budget_(detail_github_client::budget_for_pair(std::move(budget), base::without_trailing_slashes(api_root),
                                                    token)),
      api_root_(base::without_trailing_slashes(api_root)),
      web_root_(base::without_trailing_slashes(web_root)),
      token_(std::move(token)),
      transport_(transport ? std::move(transport) : direct_transport()) {}

std::shared_ptr<GithubClient> github_new(std::string token, TransportHandle transport, CallBudgetHandle budget) {
  return std::make_shared<GithubClient>(std::string(github_api_root), web_root_of_github_api(std::nullopt), std::move(token),
                                        std::move(transport), std::move(budget));
}

std::shared_ptr<GithubClient> github_with_roots(std::string_view api_root, std::string_view web_root, std::string token,
                                                TransportHandle transport, CallBudgetHandle budget) {
  return std::make_shared<GithubClient>(std::string(api_root), std::string(web_root), std::move(token),
                                        std::move(transport), std::move(budget));
}

// The road the other budgeted requests are built on. A failure here means the call got no usable
// answer; a status such as 404 or 409 is still a success, and callers like user and update_branch
// read it themselves.
Result<std::pair<uint16_t, nlohmann::json>> GithubClient::github_request(CallClass cls, std::string_view method,
                                                                         std::string_view path,
                                                                         const nlohmann::json* body) {
  TransportRequest request;
  request.method = std::string(method);
  // A path starting with "http" is taken as a complete URL; anything else is joined to the API
  // root with one slash, so relative paths must not begin with a slash.
  request.url = path.starts_with("http") ? std::string(path) : fmt::format("{}/{}", api_root_, path);
  request.headers = {{"Authorization", "Bearer " + token_},
                     {"Accept", "application/vnd.github+json"},
                     {"User-Agent", "halvorix"}};
  if (body) request.body = base::json_compact(*body);
  HX_ASSIGN(TransportAnswer answer, budget_->admit(*transport_, cls, purpose_of_call(method, path), request));
  HX_ASSIGN(nlohmann::json value, answer_json("GitHub", method, path, answer.status, answer.body));
  return std::pair{answer.status, std::move(value)};
}

Result<nlohmann::json> GithubClient::github_request_strict(CallClass cls, std::string_view method,
                                                           std::string_view path, const nlohmann::json* body) {
  HX_ASSIGN(auto answer, github_request(cls, method, path, body));
  auto& [status, value] = answer;
  // The binding above is a non-const reference so that the JSON body can be moved out here instead
  // of copied.
  if (status >= 200 && status <= 299) return std::move(value);
  return fail(failed_call_error("GitHub", method, path, status, json_text(json_member(value, "message"))));
}

Error wrong_shape(std::string_view method, std::string_view path, const Error& what) {
  return shape_error("GitHub", method, path, what);
}

// Checks the status before the shape, so a refusal is reported with GitHub's own message rather
// than as a wrong shape. Callers can then read the members they named in `needs` without testing
// for them again.
Result<nlohmann::json> GithubClient::github_read_items(CallClass cls, std::string_view method, std::string_view path,
                                                       std::span<const Need> needs) {
  HX_ASSIGN(auto value, github_request_strict(cls, method, path, nullptr));
  if (auto shaped = check_items(value, needs); !shaped) return fail(wrong_shape(method, path, shaped.error()));
  return value;
}

Result<nlohmann::json> GithubClient::github_read_object(CallClass cls, std::string_view method, std::string_view path,
                                                        const nlohmann::json* body, std::span<const Need> needs) {
  HX_ASSIGN(auto value, github_request_strict(cls, method, path, body));
  if (auto shaped = check_members(value, needs); !shaped) return fail(wrong_shape(method, path, shaped.error()));
  return value;
}

// The URL is used as given, without the API root in front. Nothing is sent or counted here.
TransportRequest GithubClient::github_raw_request(std::string_view method, std::string_view url,
                                                  std::string_view accept) const {
  TransportRequest request;
  request.method = std::string(method);
  request.url = std::string(url);
  request.headers = {{"Authorization", "Bearer " + token_}, {"Accept", std::string(accept)}, {"User-Agent", "halvorix"}};
  return request;
}

// Keeps three outcomes apart: a tip, no branch (404, an empty optional) and a failure for any
// other status. The class is a parameter so that a read inside critical work, as in update_branch,
// is admitted as critical too.
Result<std::optional<std::string>> GithubClient::github_branch_tip(CallClass cls, std::string_view repo,
                                                                   std::string_view branch) {
  const std::string path = fmt::format("repos/{}/git/ref/heads/{}", repo, segment_escape(branch));
  HX_ASSIGN(auto answer, github_request(cls, "GET", path, nullptr));
  const auto& [status, value] = answer;
  if (status == 200) {
    // A ref read that says nothing of the tip is no answer that the branch
    // is gone.
    static constexpr Need needs[] = {{"object.sha", Want::text}};
    if (auto shaped = check_members(value, needs); !shaped)
      return fail(wrong_shape("GET", path, shaped.error()));
    return std::optional<std::string>(json_text(json_at(value, {"object", "sha"})));
  }
  if (status == 404) return std::optional<std::string>();
  return fail("GitHub tip of {}: {}", branch, status);
}

ForgeInfo GithubClient::describe() const { return ForgeInfo{"github", "pull request", github_hourly_calls}; }

double GithubClient::pace_factor() {
  const double core = budget_->pool_left_fraction("core");
  const double graphql = budget_->pool_left_fraction("graphql");
  double m;
  // NaN marks a pool with no known fraction, and then the other pool decides alone. It is sorted
  // out before std::min because comparisons with NaN are false, which would make the result depend
  // on argument order.
  if (std::isnan(core)) m = graphql;
  else if (std::isnan(graphql)) m = core;
  else m = std::min(core, graphql);
  // With neither pool known there is no slowing down; without the NaN test both comparisons would
  // fail and the formula would return NaN.
  if (std::isnan(m) || m >= 0.5) return 1.0;
  if (m <= 0.15) return 10.0;
  return 1.0 + 9.0 * (0.5 - m) / 0.35;
}

std::optional<ForgeDuration> GithubClient::cooldown_left() { return budget_->longest_pool_hold(); }

// Asks only the pool that the stream is matched to, so a hold on the other pool does not delay it:
// "checks" and "changes" wait on "graphql", any other stream on "core".
std::optional<ForgeDuration> GithubClient::history_wait(const HistoryAsk& ask) {
  const bool graphql = ask.stream == "checks" || ask.stream == "changes";
  return budget_->pool_wait(graphql ? "graphql" : "core");
}

Result<std::optional<std::string>> GithubClient::branch_tip(std::string_view repo, std::string_view branch) {
  return github_branch_tip(CallClass::routine, repo, branch);
}

// The constructor removed trailing slashes from the web root, so exactly one slash stands before
// the repo. The token is not part of the URL.
std::string GithubClient::clone_url(std::string_view repo) const { return fmt::format("{}/{}.git", web_root_, repo); }

}  // namespace halvorix::forge
