#include "daemon/service/forge/open_change.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/judging/move_judging.hpp"
#include "forge/forge.hpp"
#include "seam/why.hpp"

namespace halvorix::daemon {

Status open_change(TenantService& service, const Repo& repo, std::string_view from, std::string_view to,
                   std::string_view reason, const ChangeTexts& texts) {
  seam::WhyGuard why = seam::push_why("open", repo.repo, from);
  if (repo.shadow)
    return append_shadow_record(service.tenant_store(), repo.repo,
                                nlohmann::json{{"at", core::now_unix_secs()},
                                               {"from", std::string(from)},
                                               {"to", std::string(to)},
                                               {"would", "open"}});
  HX_ASSIGN(ForgeConnection conn, cached_forge_client(service, repo, false));
  if (!conn.forge) return fail("{}: no forge client", repo.repo);
  const std::string title = texts.title ? *texts.title : fmt::format("{} → {}", from, to);
  const std::string body = texts.body ? *texts.body : fmt::format("Opened by Halvorix: {}.", reason);
  HX_TRY(conn.forge->open_change(repo.repo, from, to, title, body));
  return ok();
}

}  // namespace halvorix::daemon
