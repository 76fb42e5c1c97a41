/*
 * Checks text against the tenant-id rule and turns what passes into a TenantId. String parsing,
 * the JSON codec and the two built-in ids all go through tenant_id_from_string, the one function
 * here that constructs the type, so a refused text carries the same message on each path.
 */
#include "seam/tenant_id.hpp"

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace halvorix::seam {

bool is_tenant_id(std::string_view text) {
  if (text.empty() || text.size() > kTenantIdMaxLen) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  // The empty text has already returned, so front and back are defined: "a-b" passes, "-a" and a
  // lone "-" do not.
  return text.front() != '-' && text.back() != '-';
}

std::string tenant_id_error_text(std::string_view text) {
  return fmt::format("`{}` is not a tenant id (a-z, 0-9 and -, 1 to 40 long)", text);
}

std::string tenant_id_refusal(std::string_view text) {
  return is_tenant_id(text) ? std::string() : tenant_id_error_text(text);
}

Result<TenantId> tenant_id_from_string(std::string text) {
  if (!is_tenant_id(text)) return fail(tenant_id_error_text(text));
  return TenantId(std::move(text));
}

Result<TenantId> parse_tenant_id(std::string_view text) {
  return tenant_id_from_string(std::string(text));
}

const TenantId& install_tenant() {
  // The literal passes the rule, so the result holds a value to dereference; it is built once, on
  // the first call.
  static const TenantId id = *tenant_id_from_string("install");
  return id;
}

const TenantId& hub_tenant() {
  static const TenantId id = *tenant_id_from_string("hub");
  return id;
}

}  // namespace halvorix::seam

namespace halvorix::base {

Result<seam::TenantId> Codec<seam::TenantId>::read_json(JsonIn& in) {
  std::string text;
  HX_TRY(in.read_string(text));
  auto id = seam::tenant_id_from_string(std::move(text));
  if (!id) return std::unexpected(JsonIn::custom(id.error().to_string()));
  return id;
}

void Codec<seam::TenantId>::write_json(JsonOut& out, const seam::TenantId& id) { out.str(id.view()); }

}  // namespace halvorix::base
