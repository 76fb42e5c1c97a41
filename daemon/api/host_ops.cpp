#include "daemon/api/host_ops.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/error_records.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

namespace detail_host_ops {

Result<nlohmann::json> tenant_add(const Home& home, const nlohmann::json& args) {
  HX_ASSIGN(std::string name, arg_required_str(args, "name"));
  HX_TRY(add_tenant(home, name));
  return nlohmann::json{{"tenant", name}};
}

Result<nlohmann::json> cloud_connect_op(const Home& home, const nlohmann::json& args) {
  HX_ASSIGN(std::string tenant, arg_required_str(args, "tenant"));
  HX_ASSIGN(std::string url, arg_required_str(args, "url"));
  HX_ASSIGN(CloudLink link, cloud_connect(home, tenant, url));
  return nlohmann::json{{"tenant", tenant}, {"link", link.url}, {"hash", link.token_sha256}};
}

Result<nlohmann::json> cloud_disconnect_op(const Home& home, const nlohmann::json& args) {
  HX_ASSIGN(std::string tenant, arg_required_str(args, "tenant"));
  HX_TRY(cloud_disconnect(home, tenant));
  return nlohmann::json{{"tenant", tenant}};
}

}  // namespace detail_host_ops

Result<nlohmann::json> dispatch_host_op(const Home& home, std::string_view, std::string_view name,
                                        const nlohmann::json& args) {
  HX_ASSIGN(const OpSpec* op, find_op(name));
  if (op_class(*op) != OpClass::host) return fail("`{}` is not a host operation", op->name);
  HX_TRY(check_op_args(*op, args));
  if (op->name == "tenant_add") return detail_host_ops::tenant_add(home, args);
  if (op->name == "cloud_connect") return detail_host_ops::cloud_connect_op(home, args);
  if (op->name == "cloud_disconnect") return detail_host_ops::cloud_disconnect_op(home, args);
  auto e = core::api_error(core::ApiErrorKind::Invalid, "not_available",
                           fmt::format("`{}` is listed but not wired: it is not available in this build", op->name));
  return fail(core::error_from(std::move(e)));
}

}  // namespace halvorix::daemon
