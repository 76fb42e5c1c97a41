/*
 * Posts a failing status on a commit as soon as one of its checks turns red, worded with the
 * check, its red rows and the command that shows the logs. early_red_hook binds the service and
 * the job's settings into a callback, and each call of it runs early_red_status. That looks up the
 * forge client and the open changes, builds the description and posts it; a step that fails just
 * ends the call.
 */
#include "daemon/service/judging/early_red.hpp"

#include <fmt/core.h>

#include "base/utf8.hpp"
#include "core/verdict_text.hpp"
#include "daemon/events/open_change_keys.hpp"
#include "forge/forge.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/forge/statuses.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

std::string early_red_description(std::string_view check, const std::vector<std::string>& rows, std::string_view on,
                                  std::optional<uint64_t> change, std::string_view repo) {
  std::string name(check);
  if (!rows.empty()) {
    name += " (";
    for (size_t i = 0; i < rows.size(); ++i) name += (i ? ", " : "") + rows[i];
    name += ")";
  }
  const std::string logs = change ? fmt::format(" \u00b7 logs: halvorix call log --change {}", *change)
                                  : fmt::format(" \u00b7 logs: halvorix call log --repo {}", repo);
  std::string text = core::status_line(core::red_line({name}, {}), std::nullopt, on) + logs;
  // The log hint stands last, so an overlong check name or row list costs the hint first. One
  // character is kept free for the ellipsis.
  if (base::utf8_length(text) > core::kStatusChars)
    text = std::string(base::utf8_prefix(text, core::kStatusChars - 1)) + "\u2026";
  return text;
}

void early_red_status(TenantService& service, const EarlyRedEnv& env, std::string_view commit,
                      std::string_view check, const std::vector<std::string>& rows, std::string_view /*result*/) {
  if (!env.early_reds || env.repo.shadow || env.fixed_target) return;
  auto conn = cached_forge_client(service, env.repo, false);
  if (!conn || !conn->forge) return;
  // The open changes: the cached list while it is fresh, else the forge's.
  auto open = events::listed_open_changes(service, env.repo.repo, *conn->forge);
  // Without a list nothing is posted. A list with no matching head still posts, and the hint then
  // names the repo instead of a change.
  if (!open) return;
  std::optional<uint64_t> change;
  for (const forge::ForgeChange& c : **open)
    if (c.head_sha == commit) {
      change = c.number;
      break;
    }
  const std::string description = early_red_description(check, rows, env.on, change, env.repo.repo);
  if (!conn->forge->set_status(env.repo.repo, commit, forge::StatusState::failure, description,
                               move_page_status_link(service, env.repo.repo, commit))) return;
  // Noted only after the forge accepted the status, so a refused one is not recorded as said.
  note_direct_status(service, env.repo.repo, commit, forge::StatusState::failure, description);
}

EarlyRedHook early_red_hook(TenantService& service, EarlyRedEnv env) {
  // The environment moves into the closure and lives as long as the hook; the service must outlive
  // it.
  return [&service, env = std::move(env)](std::string_view commit, std::string_view check,
                                          const std::vector<std::string>& rows, std::string_view result) {
    early_red_status(service, env, commit, check, rows, result);
  };
}

}  // namespace halvorix::daemon
