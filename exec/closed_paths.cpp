/*
 * Gathers the paths closed to one tenant and decides what happens when that list could not be
 * made. `closed_paths` adds up the home, the other tenants' rooms and caches, the install's rooms
 * and the task volumes; a backends or tasks file that cannot be read or parsed fails the whole
 * list, so a caller does not get a shortened one. The caller keeps the list or the error's text
 * and passes it to `closed_paths_for_rooms` before making rooms.
 */
#include "exec/closed_paths.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "config/backends_file.hpp"
#include "config/tasks.hpp"
#include "exec/cache_adapters.hpp"
#include "core/error_records.hpp"
#include "exec/install_backends.hpp"
#include "seam/tenant_id.hpp"
#include "store/disk_store.hpp"

namespace halvorix::exec {

namespace detail_closed_paths {

bool has_room(const config::Backend& b) { return b.kind == config::Kind::local || b.kind == config::Kind::host; }

// Adds the tenant's room and one cache directory for each adapter. With workdir "/w/" and tenant
// "acme", the caches are "/w/.cache/build/{adapter}/acme". The cache base depends on a "{tenant}"
// in the workdir, while the room depends on one in `run_as`.
void add_rooms_of(std::vector<std::string>& out, const config::Backend& b, std::string_view tenant) {
  out.push_back(tenant_room_path(b, tenant));
  const std::string base = b.workdir.find("{tenant}") != std::string::npos
                               ? config::backend_for_tenant(b, tenant).workdir
                               : base::without_trailing_slashes(b.workdir);
  for (std::string_view adapter : cache_adapter_names())
    out.push_back(fmt::format("{}/.cache/build/{}/{}", base, adapter, tenant));
}

}  // namespace detail_closed_paths

Result<std::map<std::string, config::Backend>> load_tenant_backends(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, "config/backends.yaml"));
  if (!bytes || base::trim_unicode_space(*bytes).empty()) return std::map<std::string, config::Backend>{};
  return config::parse_backends_file(*bytes);
}

// When `run_as` names a user for each tenant, the filled-in workdir is the room itself and no name
// is added. Otherwise the tenants share the workdir, and "/w/" with "acme" gives "/w/acme".
std::string tenant_room_path(const config::Backend& backend, std::string_view tenant) {
  if (backend.run_as && backend.run_as->find("{tenant}") != std::string::npos)
    return config::backend_for_tenant(backend, tenant).workdir;
  return fmt::format("{}/{}", base::without_trailing_slashes(backend.workdir), tenant);
}

Result<std::vector<std::string>> closed_paths(const fs::path& home, const std::shared_ptr<seam::Store>& install_store,
                                              std::string_view tenant) {
  using namespace detail_closed_paths;
  std::vector<std::string> out;
  out.push_back(home.string());
  for (std::string_view name : {"master.key", "secrets", "store", "jobs", "mirrors", "updates"})
    out.push_back((home / name).string());

  auto listed = store::names_holding(*install_store, "t", "tenant.json");
  if (!listed) return fail(std::move(listed.error()).context("listing the tenants"));
  std::vector<std::string> others;
  for (std::string& other : *listed)
    if (other != tenant) others.push_back(std::move(other));

  auto install = load_backends(home);
  if (!install) return fail(std::move(install.error()).context("reading the install's backends"));

  for (const std::string& other : others) {
    auto id = seam::parse_tenant_id(other);
    if (!id) continue;
    auto own = load_tenant_backends(seam::TenantStore{*id, install_store});
    if (!own) return fail(std::move(own.error()).context(fmt::format("reading {}'s backends", other)));
    // Another tenant may have rooms on its own machines and on the install's, so both lists are
    // walked. This can give the same path twice; the end of the method removes repeats.
    for (const auto* backends : {&*own, &*install})
      for (const auto& [name, backend] : *backends)
        if (has_room(backend)) add_rooms_of(out, backend, other);
  }

  // The install's own checks must still reach their room, so it is closed only to other tenants.
  if (tenant != kInstallTenant)
    for (const auto& [name, backend] : *install)
      if (backend.kind == config::Kind::local) out.push_back(tenant_room_path(backend, kInstallTenant));

  // A missing tasks file adds no volumes, while one that cannot be read or parsed is an error.
  auto tasks_text = base::read_file_if_exists(home / "tasks.yaml");
  if (!tasks_text) return fail(std::move(tasks_text.error()).context("reading the install's tasks"));
  if (*tasks_text) {
    auto tasks = config::parse_tasks_file(**tasks_text);
    if (!tasks) return fail(std::move(tasks.error()).context("parsing the install's tasks"));
    for (const auto& [name, task] : *tasks)
      if (task.volume) out.push_back(*task.volume);
  }

  // `std::unique` drops only neighbouring repeats, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A computed list passes through whatever the backend is. With the text "disk error" instead, a
// local backend with `run_as` gives the Isolation error quoting it, and one without `run_as` gives
// an empty list.
Result<std::vector<std::string>> closed_paths_for_rooms(std::string_view named, const config::Backend& backend,
                                                        const std::variant<std::vector<std::string>, std::string>& closed) {
  if (const auto* list = std::get_if<std::vector<std::string>>(&closed)) return *list;
  if (detail_closed_paths::has_room(backend) && backend.run_as)
    return core::fail_with(core::Isolation{
        fmt::format("{}: what its checks must not reach could not be listed ({}): none starts until it can", named,
                    std::get<std::string>(closed))});
  return std::vector<std::string>{};
}

}  // namespace halvorix::exec
