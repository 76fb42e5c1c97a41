/*
 * Turns a stored file that does not read into a kept copy of its bytes and a failed heal, and
 * applies this to the tenant record, which is parsed only to learn whether it is a JSON object.
 */
#include "daemon/service/upkeep/unreadable_files.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/service/boot_calls.hpp"

namespace halvorix::daemon {

void report_unreadable(TenantService& service, std::string_view kind, std::string_view subject, std::string_view key,
                       std::string_view bytes, const Error& error, std::string_view then) {
  // The result is handed on unopened, so a failure to keep the bytes does not stop the heal from
  // being recorded.
  const Result<std::string> kept = seam::keep_unreadable(service.tenant_store(), key, bytes);
  service_failed_heal(service, kind, subject, seam::unreadable_text(key, then, kept, error));
}

void check_tenant_record(TenantService& service) {
  auto bytes = seam::store_read(service.tenant_store(), kTenantRecordKey);
  // An absent record and a failed store read both end here without a report; only bytes that were
  // read are judged.
  if (!bytes || !*bytes) return;
  auto value = base::json_value_from_bytes(**bytes);
  std::optional<Error> refused;
  if (!value) refused = std::move(value.error());
  else if (!value->is_object()) refused = Error(fmt::format("{} is not an object", kTenantRecordKey));
  if (!refused) return;
  report_unreadable(service, "tenant.unreadable", service.tenant, kTenantRecordKey, **bytes, *refused,
                    "it is left as it is until it reads, and the tenant's title cannot be read or set meanwhile");
}

}  // namespace halvorix::daemon
