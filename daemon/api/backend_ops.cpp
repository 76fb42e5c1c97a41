// A tenant's compute: `backends` (its own backends beside the install's
// compute offered to it), `set_own_backends`, `backend_enable` and
// `backend_disable` for its own, and `seams` (the adapters the operator
// allows). The install's own compute is the operator's: a tenant sees it
// only as "Halvorix compute" and never names or switches it here.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "config/backend_json.hpp"
#include "daemon/api/answer_rows.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/boot/compute_switch.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tenant_backends.hpp"
#include "exec/install_compute.hpp"
#include "seam/seams_file.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {

namespace detail_backend_ops {

// A map the config writer cannot turn into JSON comes out as an empty object, so the ops that
// answer with it still answer instead of failing.
nlohmann::json backends_json(const std::map<std::string, config::Backend>& backends) {
  auto written = config::backends_to_json(backends);
  return written ? std::move(*written) : nlohmann::json::object();
}

}  // namespace detail_backend_ops

// A missing or wrongly typed size reads "?" and a missing or non-numeric price 0, so a profile
// that is no object at all gives "? ($0.00/min)". With size "large" and price 0.5 the text is
// "large ($0.50/min)"; the price is rounded to two decimals, so 0.004 shows as $0.00.
std::string compute_profile_text(const nlohmann::json& profile) {
  std::string size = "?";
  double price = 0;
  if (profile.is_object()) {
    if (auto s = profile.find("size"); s != profile.end() && s->is_string()) size = s->get<std::string>();
    if (auto p = profile.find("price_per_min"); p != profile.end() && p->is_number()) price = p->get<double>();
  }
  return fmt::format("{} (${:.2f}/min)", size, price);
}

// Both an empty list and a value that is no array read as "none". Two profiles give, for example,
// "small ($0.10/min), large ($0.40/min)".
std::string compute_profiles_summary(const nlohmann::json& profiles) {
  std::string out;
  if (profiles.is_array())
    for (const nlohmann::json& p : profiles) out += (out.empty() ? "" : ", ") + compute_profile_text(p);
  return out.empty() ? "none" : out;
}

namespace detail_backend_ops {

// When the repos cannot be loaded, nothing is marked and no error reaches the caller; by then the
// callers have already saved their change.
void mark_all_due(const OpCall& call) {
  if (auto repos = load_repos(call.store))
    for (const Repo& r : *repos) events::mark_repo_due(*call.ctx.service, r.repo, "mark");
}

Result<nlohmann::json> backends(const OpCall& call) {
  HX_ASSIGN(auto own, load_tenant_backends(*call.ctx.service));
  const bool on = compute_on_for_tenant(call.ctx.service->home, call.ctx.service->tenant);
  HX_ASSIGN(auto compute, exec::install_compute_cached(call.ctx.service->home));
  nlohmann::json entries = nlohmann::json::array();
  if (on) {
    // Several names can lead to the same id. The set keeps each id once, so one offer gives one
    // entry, and the entries come in id order.
    std::set<std::string> ids;
    for (const auto& [name, id] : compute->ids) ids.insert(id);
    for (const std::string& id : ids) {
      auto offer = compute->by_id.find(id);
      // An id without an offer has no size or price to show and is left out.
      if (offer == compute->by_id.end()) continue;
      // The entry carries the label, size and price but neither the id nor the install's name for
      // it. An offer without a size shows the bare label.
      const std::string& size = offer->second.first;
      entries.push_back({{"backend", size.empty() ? std::string(kOwnComputeLabel)
                                                  : fmt::format("{} ({})", kOwnComputeLabel, size)},
                         {"size", size},
                         {"price_per_min", offer->second.second}});
    }
  }
  std::string own_names;
  for (const auto& [name, b] : own) own_names += (own_names.empty() ? "" : ", ") + name;
  nlohmann::json answer = nlohmann::json::object();
  // The summary reads `entries` before they are moved into the answer below. With compute off the
  // list is empty, so a tenant without backends gets "own backends: none; Halvorix compute: none
  // (off for this tenant)".
  answer["summary"] = fmt::format("own backends: {}; Halvorix compute: {}{}", own_names.empty() ? "none" : own_names,
                                  compute_profiles_summary(entries), on ? "" : " (off for this tenant)");
  answer["compute"] = std::move(entries);
  answer["compute_on"] = on;
  // `backends` and `text` are in the answer only when the tenant has backends of its own; a reader
  // must expect both to be absent.
  if (!own.empty()) {
    answer["backends"] = backends_json(own);
    HX_ASSIGN(answer["text"], read_tenant_backends_text(call.store));
  }
  return answer;
}

Result<nlohmann::json> set_own_backends(const OpCall& call) {
  HX_ASSIGN(std::string text, arg_required_str(call.args, "text"));
  // The whole text is parsed and each named secret looked up before anything is saved, so a
  // refusal leaves the stored backends as they were.
  HX_ASSIGN(auto parsed, parse_tenant_backends(text));
  for (const auto& [name, backend] : parsed) {
    if (!backend.key_secret) continue;
    const std::string& secret = *backend.key_secret;
    // The prefix is nine characters long, so a secret named by the bare prefix is refused too.
    if (secret.size() >= 9 && secret.starts_with("HALVORIX_"))
      return fail(op_invalid(fmt::format("backend `{}`: secrets named {}\u2026 are the daemon's own", name, "HALVORIX_")));
    // This is reached only for a backend that names a secret; a text naming none can be saved
    // without the secret store.
    if (!call.ctx.secrets) return fail("the tenant's secrets are not open here");
    HX_ASSIGN(auto found, call.ctx.secrets->get_secret(call.store.tenant, secret));
    if (!found)
      return fail(op_invalid(fmt::format("backend `{}`: no secret `{}`: set it first (set_secret)", name, secret)));
  }
  // The text is stored as the caller wrote it, while the answer shows its parsed form. Repos are
  // marked due after the save, so that a pass begun by the mark finds the new text.
  HX_TRY(save_tenant_backends(call.store, text));
  mark_all_due(call);
  return nlohmann::json{{"backends", backends_json(parsed)}};
}

Result<nlohmann::json> switch_arm(const OpCall& call, bool on) {
  HX_ASSIGN(std::string name, arg_required_str(call.args, "name"));
  // The refusal comes before the switch, so a name of the install's compute never reaches
  // `switch_backend`.
  if (is_own_compute_name(name))
    return fail(op_denied(fmt::format("`{}` is the install's {}, the operator's alone: a tenant cannot see, name, "
                                      "configure, enable or disable it",
                                      name, "backend")));
  const std::optional<std::string> repo = arg_str(call.args, "repo");
  HX_TRY(switch_backend(call.store, name, repo, on));
  // A switch for one repo marks that repo alone; without `repo` each of the tenant's repos is
  // marked.
  if (repo) events::mark_repo_due(*call.ctx.service, *repo, "mark");
  else mark_all_due(call);
  // The backends are read again after the switch, so the answer shows what is stored now.
  HX_ASSIGN(auto own, daemon::load_tenant_backends(call.store));
  return nlohmann::json{{"backends", backends_json(own)}};
}

Result<nlohmann::json> backend_enable(const OpCall& call) { return switch_arm(call, true); }
Result<nlohmann::json> backend_disable(const OpCall& call) { return switch_arm(call, false); }

Result<nlohmann::json> seams(const OpCall& call) {
  HX_ASSIGN(seam::Installed record, seam::read_seams_yaml(call.ctx.service->home));
  nlohmann::json whole = seam::seams_to_json(record);
  nlohmann::json answer = nlohmann::json::object();
  // Only these four entries of the record are passed on. One the record lacks comes out as null,
  // because indexing a mutable JSON object adds the key.
  for (const char* seam : {"agent", "auth", "forge", "notify"}) answer[seam] = whole[seam];
  return answer;
}

constexpr OpArm kArms[] = {
    {"backends", backends},
    {"set_own_backends", set_own_backends},
    {"backend_enable", backend_enable},
    {"backend_disable", backend_disable},
    {"seams", seams},
};

}  // namespace detail_backend_ops

// The span points into the static table and copies nothing, so it stays valid for the life of the
// program.
std::span<const OpArm> backend_op_arms() { return detail_backend_ops::kArms; }

}  // namespace halvorix::daemon
