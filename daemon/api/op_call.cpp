#include "daemon/api/op_call.hpp"
#include "daemon/service_routines.hpp"

#include "daemon/service/booking/agent_records.hpp"

#include <cctype>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "bound/fault_marks.hpp"
#include "bound/guarded.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "base/json_write.hpp"
#include "daemon/api/answer_text.hpp"
#include "daemon/api/answer_views.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/api/op_reach.hpp"
#include "daemon/api/op_table.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/judging/state_readers.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"
#include "seam/warn_once.hpp"
#include "seam/why.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_op_call {

// The scope's word with a capital: Read, Operate, Agent, Admin, Manage.
std::string capital_word(TokenScope scope) {
  std::string w(base::to_word(scope));
  if (!w.empty()) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
  return w;
}

bool agent_allowance(std::string_view op) {
  for (std::string_view n : {"log", "poke", "watch", "my_work", "measure", "artifact", "me_update"})
    if (n == op) return true;
  return false;
}

// Steps 4 to 6 of the scope check, shared with the hub's road.
Status scope_grants(const TokenHolder& token, const OpSpec& op) {
  if (token_has_scope(token, op.scope)) return {};
  if (token.scopes.has(TokenScope::agent) && agent_allowance(op.name)) return {};
  return fail(op_denied(fmt::format("`{}` needs the {} scope", op.name, capital_word(op.scope))));
}

}  // namespace detail_op_call

// A failure as the caller is answered it: refusals, API errors and plain
// messages as they are; a step that had to wait and an internal failure (an
// I/O error, a program such as git that failed, an HTTP request that got no
// answer) as a 500 naming the op, with the cause in the journal.
Error wrap_op_failure(std::string_view tenant, std::string_view op, Error error) {
  if (error.payload_as<core::ApiError>() || error.payload_as<core::Denied>() ||
      error.payload_as<core::Ambiguous>() || error.payload_as<core::ApiFailure>())
    return error;
  const auto* waiting = error.payload_as<core::Waiting>();
  if (!waiting && error.os_errno() == 0 && !bound::is_process_or_http_fault(error)) return error;
  const std::string id = core::new_unique_id();
  seam::journal_line(fmt::format("{} `{}` failed ({})", tenant, op, id), error.to_string());
  if (waiting) return op_internal(fmt::format("`{}` did not go: {}", op, waiting->shown.empty() ? waiting->why : waiting->shown));
  return op_internal(fmt::format("`{}` failed on Halvorix's side; its operator reads why under {}", op, id));
}

Result<ComputeNames> tenant_answer_gate(TenantService& service) {
  auto names = compute_names_in_use(service);
  if (names) return names;
  // A backends file of the tenant's own that does not read is the tenant's
  // to mend (its ops say why): its answers go on, with none of its backends
  // shown by name.
  if (!load_tenant_backends(service)) names = compute_names_beyond_own(service);
  if (names) return names;
  // The operator hears each distinct reason once, until it changes.
  static bound::Guarded<std::string> last_said{bound::leaf_lock_level};
  const std::string cause = names.error().to_string();
  {
    auto said = last_said.lock();
    if (*said != cause) {
      fmt::print(stderr, "{}: tenant answers refused, the install's compute does not read: {}\n", service.tenant, cause);
      *said = cause;
    }
  }
  return fail(op_unavailable(
      "this answer is held back: the install's compute does not read now, and its operator is told"));
}

Status check_op_scope(const TokenHolder& token, std::string_view name) {
  HX_ASSIGN(const OpSpec* op, find_op(name));
  if (op->hub)
    return fail("`{}` is the hub's: it is answered to a person signed in to the hub, not by a tenant", op->name);
  if (op->scope == TokenScope::admin)
    return fail(op_denied(
        fmt::format("`{}` is the host's: a tenant's token cannot call it; call it with a host token", op->name)));
  return detail_op_call::scope_grants(token, *op);
}

OpHandler find_tenant_arm(std::string_view op) {
  for (auto family : {registry_op_arms(), member_op_arms(), secret_op_arms(), work_op_arms(), move_view_op_arms(),
                      queue_op_arms(), log_op_arms(), webhook_op_arms(), conflict_op_arms(),
                      approval_op_arms(), touch_op_arms(), ladder_op_arms(),
                      agent_op_arms(), health_op_arms(), forge_claim_op_arms(), backend_op_arms(),
                      joined_host_op_arms(), brain_op_arms(), facts_op_arms(), hooks_op_arms(),
                      notify_op_arms(), cloud_op_arms(), task_op_arms(), checklist_op_arms(),
                      flow_op_arms(), cost_op_arms(), branch_file_op_arms(), autofix_op_arms(),
                      import_op_arms(), measure_op_arms(), shadow_op_arms(), run_op_arms(),
                      limits_op_arms()})
    for (const auto& arm : family)
      if (arm.name.size() == op.size() && arm.name == op) return arm.handler;
  return nullptr;
}

seam::TenantStore store_handle_api(const TenantService& service) { return service.tenant_store(); }

namespace detail_op_call {

// An op's call once its preamble passed: the op, its checked arguments, the
// caller (or the agent it stands for) and the tenant's store.
struct Prepared {
  const OpSpec* op = nullptr;
  nlohmann::json args;
  TokenHolder caller;
  seam::TenantStore store;
};

Result<Prepared> prepare_dispatch(const OpContext& ctx, const TokenHolder& token, std::string_view name,
                                  const nlohmann::json& given) {
  HX_TRY(check_op_scope(token, name));
  const OpSpec* op = lookup_op(name);
  // An op this build does not answer says so before its arguments are judged.
  HX_TRY(check_op_wired(*op));
  if (!ctx.service) return fail("`{}` needs the tenant's service, and none is running here", name);
  HX_ASSIGN(nlohmann::json args, resolve_change_args(*ctx.service, *op, given));
  HX_TRY(check_op_args(*op, args));
  const seam::TenantStore store = store_handle_api(*ctx.service);
  HX_ASSIGN(TokenHolder caller, apply_agent_arg(store, token, args));
  if (caller.scopes.has(TokenScope::agent)) {
    std::optional<std::string> via;
    if (caller.who != token.who) via = token.who;
    (void)note_agent_host(store, caller.who, via, op->name, core::now_unix_secs());
  }
  return Prepared{op, std::move(args), std::move(caller), store};
}

Error unwired_arm(const OpSpec& op) {
  auto e = core::api_error(core::ApiErrorKind::Invalid, "not_available",
                           fmt::format("`{}` is listed but not wired: it is not available in this build", op.name));
  return core::error_from(std::move(e));
}

// What the checks before any tenant answer give: the op's reviewed view and
// the compute its answers may name.
struct Checked {
  const ViewNode* reviewed = nullptr;
  std::optional<ComputeNames> names;
  ComputeView view;
};

Result<Checked> check_tenant_answer(const OpContext& ctx, const TokenHolder& token, std::string_view name) {
  HX_TRY(check_op_scope(token, name));
  HX_TRY(check_op_wired(*lookup_op(name)));
  Checked out;
  // Only what the op's reviewed view lists reaches a tenant; an op without
  // one is not answered to tenants at all.
  out.reviewed = op_subject_class(name);
  if (!out.reviewed) return fail(no_tenant_view_error(name));
  // Nothing reaches a tenant while the compute its answers may name cannot
  // be read.
  if (ctx.service) {
    HX_ASSIGN(out.names, tenant_answer_gate(*ctx.service));
    out.view.backends.assign(out.names->backends.begin(), out.names->backends.end());
    out.view.hosts.assign(out.names->hosts.begin(), out.names->hosts.end());
  }
  return out;
}

// How the answer shows a backend to this viewer. A long answer names the
// same few backends again and again: each is labelled once.
BackendLabel viewer_label(const std::optional<ComputeNames>& names) {
  if (!names) return {};
  return [viewer = backend_viewer(*names),
          labels = std::map<std::string, std::string, std::less<>>()](std::string_view backend) mutable {
    auto it = labels.find(backend);
    if (it == labels.end()) it = labels.emplace(std::string(backend), backend_label_for_viewer(viewer, backend)).first;
    return it->second;
  };
}

// Whether a call of the op reads its moves as one shown list (a
// ShownMovesCall around it): an op that only reads, on a running service.
bool shares_shown_moves(const OpContext& ctx, std::string_view name) {
  if (!ctx.service) return false;
  auto op = find_op(name);
  return op && op_only_reads(**op);
}

}  // namespace detail_op_call

Result<nlohmann::json> dispatch_tenant_op(const OpContext& ctx, const TokenHolder& token, std::string_view name,
                                          const nlohmann::json& given, const ComputeView& compute,
                                          const ComputeNames* viewer) {
  auto why = seam::push_why("op", {}, {});
  std::optional<ShownMovesCall> shown;
  if (detail_op_call::shares_shown_moves(ctx, name)) shown.emplace(*ctx.service);
  HX_ASSIGN(detail_op_call::Prepared prepared, detail_op_call::prepare_dispatch(ctx, token, name, given));
  const OpHandler arm = find_tenant_arm(prepared.op->name);
  if (!arm) return fail(detail_op_call::unwired_arm(*prepared.op));
  const OpCall call{ctx, prepared.caller, *prepared.op, prepared.args, prepared.store, compute, viewer};
  return arm(call);
}

Result<nlohmann::json> run_op_checked(const OpContext& ctx, const TokenHolder& token, std::string_view name,
                                      const nlohmann::json& args) {
  HX_ASSIGN(detail_op_call::Checked checked, detail_op_call::check_tenant_answer(ctx, token, name));
  // A tenant's own `alarms` are its report in its members' words.
  auto answer = [&]() -> Result<nlohmann::json> {
    const ComputeNames* viewer = checked.names ? &*checked.names : nullptr;
    if (name != "alarms" || !ctx.service) return dispatch_tenant_op(ctx, token, name, args, checked.view, viewer);
    HX_ASSIGN(const OpSpec* op, find_op(name));
    HX_TRY(check_op_args(*op, args));
    const ShownMovesCall shown(*ctx.service);
    return alarms_answer(*ctx.service);
  }();
  if (!answer)
    return fail(wrap_op_failure(ctx.service ? ctx.service->tenant : std::string(), name,
                                                std::move(answer).error()));
  return reduce_by_view(*checked.reviewed, std::move(*answer), detail_op_call::viewer_label(checked.names));
}

Result<nlohmann::json> call_op(const OpContext& ctx, const TokenHolder& token, std::string_view name,
                               const nlohmann::json& args) {
  nlohmann::json answer;
  if (token.reach.empty()) {
    HX_ASSIGN(answer, run_op_checked(ctx, token, name, args));
  } else {
    HX_ASSIGN(const OpSpec* op, find_op(name));
    if (!ctx.service) return fail("`{}` needs the tenant's service, and none is running here", name);
    HX_ASSIGN(ReachSet reach, load_reach_set(ctx.service->tenant_store(), token.reach));
    HX_ASSIGN(nlohmann::json narrowed, check_op_reach(ctx, *op, args, reach));
    HX_ASSIGN(answer, run_op_checked(ctx, token, name, narrowed));
    narrow_for_reach(op->name, answer, token.reach, reach);
  }
  shape_answer(answer);
  return answer;
}

OpTextHandler find_tenant_text_arm(std::string_view op) {
  using Arms = std::span<const OpTextArm> (*)();
  for (const Arms arms : {Arms{queue_op_text_arms}, Arms{move_view_op_text_arms}})
    for (const auto& arm : arms())
      if (arm.name == op) return arm.handler;
  return nullptr;
}

Result<std::string> call_op_text(const OpContext& ctx, const TokenHolder& token, std::string_view name,
                                 const nlohmann::json& args, bool pretty) {
  // A token limited to some repos has its answer narrowed as a tree.
  if (const OpTextHandler text_arm = token.reach.empty() ? find_tenant_text_arm(name) : nullptr) {
    HX_ASSIGN(detail_op_call::Checked checked, detail_op_call::check_tenant_answer(ctx, token, name));
    const ViewNode& root = *checked.reviewed;
    // The arm writes a list of objects: the view must be one.
    if (root.kind == ViewKind::list && !root.items.empty() && root.items.front()->kind == ViewKind::fields) {
      std::string text;
      auto written = [&]() -> Status {
        auto why = seam::push_why("op", {}, {});
        std::optional<ShownMovesCall> shown;
        if (detail_op_call::shares_shown_moves(ctx, name)) shown.emplace(*ctx.service);
        HX_ASSIGN(detail_op_call::Prepared prepared, detail_op_call::prepare_dispatch(ctx, token, name, args));
        if (!find_tenant_arm(prepared.op->name)) return fail(detail_op_call::unwired_arm(*prepared.op));
        const OpCall call{ctx, prepared.caller, *prepared.op, prepared.args, prepared.store, checked.view,
                          checked.names ? &*checked.names : nullptr};
        AnswerText out(text, pretty, *root.items.front(), detail_op_call::viewer_label(checked.names));
        return text_arm(call, out);
      }();
      if (!written)
        return fail(wrap_op_failure(ctx.service ? ctx.service->tenant : std::string(), name,
                                    std::move(written).error()));
      return text;
    }
  }
  HX_ASSIGN(nlohmann::json answer, call_op(ctx, token, name, args));
  return pretty ? base::json_pretty(answer) : base::json_compact(answer);
}

Result<nlohmann::json> call_hub_op(const HubAnswer& hub, const TokenHolder& token, std::string_view name,
                                   const nlohmann::json& args) {
  HX_ASSIGN(const OpSpec* op, find_op(name));
  if (!op->hub) return fail("`{}` is not a hub operation", op->name);
  HX_TRY(detail_op_call::scope_grants(token, *op));
  HX_TRY(check_op_wired(*op));
  if (!hub) return fail(op_unavailable("no hub answers here"));
  auto answer = hub(token.who, op->name, args, core::now_unix_secs());
  if (!answer && answer.error().payload_as<core::Denied>())
    return fail(op_denied(answer.error().to_string()));
  return answer;
}

}  // namespace halvorix::daemon
