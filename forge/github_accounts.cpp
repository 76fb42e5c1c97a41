// The GitHub accounts the client asks about (the token's own login, and the
// immutable numeric id of a login) and the report of its API budget.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "forge/answer_readers.hpp"
#include "forge/forge_helpers.hpp"
#include "forge/github_client.hpp"

namespace halvorix::forge {

Result<std::string> GithubClient::me() {
  HX_ASSIGN(nlohmann::json answer, github_read_object(CallClass::routine, "GET", "user", nullptr, {}));
  return json_text(json_member(answer, "login"));
}

Result<std::optional<uint64_t>> GithubClient::user(std::string_view login) {
  HX_ASSIGN(auto answer,
            github_request(CallClass::routine, "GET", fmt::format("users/{}", component_encode(login)), nullptr));
  const auto& [status, value] = answer;
  if (status == 404) return std::optional<uint64_t>{};
  if (status != 200) return fail("GitHub user {}: {}", login, status);
  return json_whole(json_member(value, "id"));
}

std::optional<nlohmann::json> GithubClient::budget_report() { return budget_->report(); }

}  // namespace halvorix::forge
