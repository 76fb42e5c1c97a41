#include "daemon/service/moves/asks.hpp"

#include <atomic>
#include <map>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "bound/guarded.hpp"
#include "daemon/service/moves/wanted.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "forge/forge.hpp"

namespace halvorix::daemon {

namespace detail_asks {

AskTables& ask_tables(TenantService& service) { return service.asks; }

}  // namespace detail_asks

Status ask_branch_checks(TenantService& service, std::string_view repo, std::string_view branch) {
  using namespace detail_asks;
  HX_ASSIGN(std::optional<Repo> found, find_repo(service.tenant_store(), repo));
  if (!found) return fail("{} is not registered", repo);
  auto conn = cached_forge_client(service, *found, found->shadow);
  if (!conn || !conn->forge)
    return fail((conn ? Error("no forge client") : std::move(conn.error()))
                    .context(fmt::format("could not check that `{}` is on {}", branch, repo)));
  auto tip = conn->forge->branch_tip(repo, branch);
  if (!tip) return fail(std::move(tip.error()).context(fmt::format("could not check that `{}` is on {}", branch, repo)));
  if (!*tip)
    return fail("branch `{}` is not on {}: nothing was asked. Push it (`git push -u origin {}`), then run `halvorix "
                "done` again",
                branch, repo, branch);
  AskTables& tables = ask_tables(service);
  {
    auto asked = tables.asked_branches.lock();
    HX_TRY(set_wanted(service.tenant_store(), repo, branch, true));
    const uint64_t number = tables.next_ask_number.fetch_add(1);
    (*asked)[{std::string(repo), std::string(branch)}] = number;
  }
  events::mark_repo_due(service, repo, "mark");
  return ok();
}

void note_ask_mark(TenantService& service, std::string_view repo) {
  using namespace detail_asks;
  AskTables& tables = ask_tables(service);
  const uint64_t mark = tables.next_ask_number.load();
  (*tables.ask_mark_at_step.lock())[std::string(repo)] = mark;
}

std::optional<uint64_t> ask_mark_of(TenantService& service, std::string_view repo) {
  auto marks = detail_asks::ask_tables(service).ask_mark_at_step.lock();
  auto it = marks->find(std::string(repo));
  if (it == marks->end()) return std::nullopt;
  return it->second;
}

std::optional<uint64_t> ask_number_of(TenantService& service, std::string_view repo, std::string_view branch) {
  auto asked = detail_asks::ask_tables(service).asked_branches.lock();
  auto it = asked->find({std::string(repo), std::string(branch)});
  if (it == asked->end()) return std::nullopt;
  return it->second;
}

Result<bool> mark_change_wanted(TenantService& service, std::string_view repo, std::string_view branch) {
  using namespace detail_asks;
  const std::optional<uint64_t> mark = ask_mark_of(service, repo);
  AskTables& tables = ask_tables(service);
  auto asked = tables.asked_branches.lock();
  const std::pair<std::string, std::string> key{std::string(repo), std::string(branch)};
  auto it = asked->find(key);
  // The mark is the number the next ask was to take when the step read the
  // forge, so an ask numbered at the mark or above came after that read.
  if (it != asked->end() && (!mark || it->second >= *mark)) return true;
  if (it != asked->end()) asked->erase(it);
  HX_TRY(set_wanted(service.tenant_store(), repo, branch, false));
  return false;
}

}  // namespace halvorix::daemon
