// The Gitea accounts the client asks about: the token's own login, and the
// numeric id of a login.

#include <nlohmann/json.hpp>

#include "forge/forge_helpers.hpp"
#include "forge/gitea_client.hpp"

namespace halvorix::forge {

Result<std::string> GiteaClient::me() {
  HX_ASSIGN(nlohmann::json answer, gitea_read_object("GET", "user", nullptr, {}));
  return json_text(json_member(answer, "login"));
}

Result<std::optional<uint64_t>> GiteaClient::user(std::string_view login) {
  HX_ASSIGN(auto answer, gitea_request("GET", fmt::format("users/{}", component_encode(login)), nullptr));
  const auto& [status, value] = answer;
  if (status == 404) return std::optional<uint64_t>{};
  if (status != 200) return fail("Gitea user {}: {}", login, status);
  return json_whole(json_member(value, "id"));
}

}  // namespace halvorix::forge
