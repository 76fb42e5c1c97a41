#pragma once
// What leaves the install for the cloud is cleaned of the tenant's secrets:
// the list of secret values in the forms they could show up in (each line
// and the whole value, trimmed, of at least 6 bytes, each with every form the
// redactor hides it in: base64, percent and JSON escapes), cached until the
// secret store's stamp changes; one short line of a text with those values
// blotted out; the same for every text inside a JSON answer; and the alarm
// raised while the secrets cannot be read. Called by the cloud link.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::store {
class SecretStore;
}

namespace halvorix::daemon {

using SecretValues = std::vector<std::string>;  // distinct, longest first, then in byte order

Result<SecretValues> tenant_secret_values(const seam::TenantId& tenant, store::SecretStore& secrets);
Result<SecretValues> cached_secret_values(const seam::TenantId& tenant, store::SecretStore& secrets);
// The first line, each value replaced by "[redacted]", cut at 400 bytes
// with "…".
std::string cloud_line(std::string_view text, const SecretValues& values);
void redact_json_strings(nlohmann::json& value, const SecretValues& values);
// "the tenant's secrets could not be read, so nothing is sent to the cloud:
// {}" while the last build of the list failed.
std::optional<std::string> redaction_alarm_text(const seam::TenantId& tenant);

}  // namespace halvorix::daemon
