// The ops of limits and budgets: each provider's limits in force for the
// tenant's accounts (`limits`), the tenant's limit overrides (`set_limits`),
// a repo's daily cap (`set_budget`), and the install's limit overrides
// (`host_limits`, `set_host_limits`).

#include <cmath>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/api/host_arms.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/costs/limits.hpp"
#include "base/json_value.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/forge_clients.hpp"
#include "daemon/service/moves/stored_moves.hpp"
#include "daemon/service/service.hpp"
#include "forge/forge.hpp"

namespace halvorix::daemon {

namespace detail_limits_ops {

using nlohmann::json;

// The text argument as given, the empty text included.
Result<std::string> text_or_empty(const json& args) {
  const json* v = arg_value(args, "text");
  if (!v || !v->is_string()) return fail(op_invalid("`text` is required"));
  return v->get<std::string>();
}

// The tenant's limits: the book with the usage answers of the live forge
// clients of its repos (the last repo of each forge kind speaks for it).
Result<json> limits_view(TenantService& service, const std::optional<std::string>& filter) {
  const std::string tenant = service.tenant;
  HX_ASSIGN(LimitBook book, load_limit_book(service.home, service.tenant_store(), tenant));
  std::map<std::string, json> usage;
  HX_ASSIGN(auto repos, load_shared_repos(service.tenant_store()));
  for (const Repo& repo : *repos) {
    std::string provider = forge_settings_of(repo).kind;
    if (provider != "github" && provider != "gitea") provider.clear();
    auto client = cached_forge_client(service, repo, false);
    if (!client || !client->forge) continue;
    std::optional<json> answer = client->forge->budget_report();
    if (!answer || answer->is_null()) continue;
    note_observed_limits(book, provider, tenant, *answer);
    usage[provider] = std::move(*answer);
  }
  return json{{"limits", limit_rows(book, usage, filter)},
              {"standards", {{"version", book.standards.version}, {"effective", book.standards.effective}}},
              {"tenant", tenant}};
}

Result<json> limits_op(const OpCall& call) { return limits_view(*call.ctx.service, arg_str(call.args, "provider")); }

Result<json> set_limits_op(const OpCall& call) {
  HX_ASSIGN(std::string text, text_or_empty(call.args));
  auto saved = set_tenant_limits(call.store, text);
  if (!saved) return fail(op_invalid(saved.error().to_string()));
  return overrides_answer(*saved);
}

// A repo's daily caps: dollars with their fraction, minutes whole; a cap not
// given keeps its value, 0 is none.
Result<json> set_budget_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  auto dollars = arg_number(call.args, "dollars");
  if (!dollars) return fail(op_invalid(dollars.error().to_string()));
  auto minutes = arg_number(call.args, "minutes");
  if (!minutes) return fail(op_invalid(minutes.error().to_string()));
  if (*minutes && **minutes < 0) return fail(op_invalid("minutes are 0 or more"));
  if (*dollars) repo.budget.dollars = **dollars;
  if (*minutes)
    repo.budget.minutes = **minutes >= 18446744073709551616.0 ? UINT64_MAX : static_cast<uint64_t>(std::trunc(**minutes));
  if (auto saved = save_repo(call.store, repo, std::nullopt); !saved) return fail(op_invalid(saved.error().to_string()));
  HX_ASSIGN(auto kept, find_repo(call.store, repo.repo));
  if (!kept) return fail("the repo was not kept");
  note_repo_changed(*call.ctx.service, *kept);
  return base::to_json_value(*kept);
}

constexpr OpArm kArms[] = {
    {"limits", limits_op},
    {"set_limits", set_limits_op},
    {"set_budget", set_budget_op},
};

Result<json> host_limits_op(const HostCall& call) {
  return json{{"standards", std::string(builtin_standards_text())},
              {"text", read_install_limits_text(call.ctx.home.path)}};
}

Result<json> set_host_limits_op(const HostCall& call) {
  HX_ASSIGN(std::string text, text_or_empty(call.args));
  auto saved = set_install_limits(call.ctx.home.path, text);
  if (!saved) return fail(op_invalid(saved.error().to_string()));
  return overrides_answer(*saved);
}

constexpr HostArmRow kHostArms[] = {
    {"host_limits", host_limits_op},
    {"set_host_limits", set_host_limits_op},
};

}  // namespace detail_limits_ops

std::span<const OpArm> limits_op_arms() { return detail_limits_ops::kArms; }
std::span<const HostArmRow> limits_host_arms() { return detail_limits_ops::kHostArms; }

}  // namespace halvorix::daemon
