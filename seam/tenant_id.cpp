#include "seam/tenant_id.hpp"

namespace halvorix::seam {

bool is_tenant_id(std::string_view text) {
  if (text.empty() || text.size() > kTenantIdMaxLen) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return text.front() != '-' && text.back() != '-';
}

std::string tenant_id_error_text(std::string_view text) {
  return fmt::format("`{}` is not a tenant id (a-z, 0-9 and -, 1 to 40 long)", text);
}

Result<TenantId> tenant_id_from_string(std::string text) {
  if (!is_tenant_id(text)) return fail(tenant_id_error_text(text));
  return TenantId(std::move(text));
}

Result<TenantId> parse_tenant_id(std::string_view text) {
  return tenant_id_from_string(std::string(text));
}

const TenantId& install_tenant() {
  static const TenantId id = *tenant_id_from_string("install");
  return id;
}

const TenantId& hub_tenant() {
  static const TenantId id = *tenant_id_from_string("hub");
  return id;
}

}  // namespace halvorix::seam
