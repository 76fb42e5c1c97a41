/*
 * Reads, checks, stores and switches the backends a tenant keeps as one text in its store. New and
 * stored texts go through the same parser, which differs only in refusing or dropping reserved
 * names. A tenant-wide switch edits that text, while a switch for one repo changes only the
 * registry.
 */
#include "daemon/tenant_backends.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "config/backends_file.hpp"
#include "daemon/registry.hpp"

#include "daemon/service/jobs/install_compute.hpp"

namespace halvorix::daemon {

Result<std::string> read_tenant_backends_text(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kTenantBackendsKey));
  if (!bytes) return std::string();
  return base::utf8_lossy(*bytes);
}

namespace detail_tenant_backends {

// A stored file may hold a name of the install's compute (written before
// the rule, or by hand): it is passed over. A new text naming one is refused.
Result<std::map<std::string, config::Backend>> parse(std::string_view text, bool refuse_reserved) {
  // A missing file was read as "", so a tenant that never stored one ends here with no backends
  // and no parse error.
  if (base::trim_unicode_space(text).empty()) return std::map<std::string, config::Backend>{};
  HX_ASSIGN(auto backends, config::parse_backends_file(text));
  // Must come before the drop below, which would remove the very names to be refused.
  if (refuse_reserved)
    for (const auto& [name, backend] : backends)
      if (is_install_compute_name(name))
        return fail("`{}`: a name starting `{}` is Halvorix compute's: name the backend otherwise", name,
                    "halvorix-");
  drop_install_compute(backends);
  HX_TRY(config::check_tenant_backends(backends));
  return backends;
}

}  // namespace detail_tenant_backends

Result<std::map<std::string, config::Backend>> parse_tenant_backends(std::string_view text) {
  return detail_tenant_backends::parse(text, true);
}

Result<std::map<std::string, config::Backend>> load_tenant_backends(const seam::TenantStore& store) {
  HX_ASSIGN(std::string text, read_tenant_backends_text(store));
  return detail_tenant_backends::parse(text, false);
}

Result<std::map<std::string, config::Backend>> parse_stored_tenant_backends(std::string_view text) {
  return detail_tenant_backends::parse(text, false);
}

Status write_tenant_backends(const seam::TenantStore& store, std::string_view text) {
  // Only the verdict of the parse is used: the text is stored as it came, and one that fails
  // leaves the stored file untouched.
  HX_TRY(parse_tenant_backends(text));
  return seam::store_write(store, kTenantBackendsKey, text);
}

Status save_tenant_backends(const seam::TenantStore& store, std::string_view text) {
  auto guard = registry_lock().lock();
  return write_tenant_backends(store, text);
}

Status switch_backend(const seam::TenantStore& store, std::string_view name, const std::optional<std::string>& repo,
                      bool on) {
  // Held from the first read to the last write, so no other holder of the lock can change the file
  // or registry in between; the end therefore calls the write that does not lock.
  auto guard = registry_lock().lock();
  HX_ASSIGN(auto backends, load_tenant_backends(store));
  auto backend = backends.find(std::string(name));
  if (backend == backends.end()) return fail("no backend `{}`", name);
  if (repo) {
    HX_ASSIGN(Registry reg, load_registry(store));
    auto it = std::ranges::find_if(reg.repos, [&](const Repo& r) { return r.repo == *repo; });
    if (it == reg.repos.end()) return fail("{} is not registered", *repo);
    // Only turning on is refused here; a repo can be turned off even while the whole tenant is
    // off.
    if (on && !backend->second.enabled) return fail("`{}` is off for the whole tenant: turn it on there", name);
    // Erasing first keeps the name in the list at most once: off twice leaves one entry, and on
    // leaves none.
    std::erase(it->backends_off, std::string(name));
    if (!on) it->backends_off.emplace_back(name);
    return save_registry(store, reg);
  }
  HX_ASSIGN(std::string text, read_tenant_backends_text(store));
  HX_ASSIGN(std::string switched, config::set_backend_enabled(text, name, on));
  return write_tenant_backends(store, switched);
}

uint64_t own_backends_count(const std::map<std::string, config::Backend>& backends) {
  uint64_t n = 0;
  // An enabled `a`, a disabled `b` and an enabled `halvorix-c` count as 1.
  for (const auto& [name, b] : backends) n += b.enabled && !name.starts_with("halvorix-") ? 1 : 0;
  return n;
}

}  // namespace halvorix::daemon
