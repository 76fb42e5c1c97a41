// The ladder ops: `ladders`, each registered repo's escalation ladders per
// target, as the work items of that target would climb them.

#include <nlohmann/json.hpp>

#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/work/work_state.hpp"

namespace halvorix::daemon {

namespace detail_ladder_ops {

// Optional fields come out as null when the rung leaves them unset, so a reader can tell an unset
// budget from a budget of 0. The prompt itself is never shown: `own_prompt` is true when the rung
// carries a prompt text or a prompt file.
nlohmann::json rung_json(const config::Rung& rung) {
  return nlohmann::json{{"name", rung.name},
                        {"owner", rung.owner},
                        {"agent", rung.agent ? nlohmann::json(*rung.agent) : nlohmann::json(nullptr)},
                        {"own_prompt", rung.prompt.has_value() || rung.file.has_value()},
                        {"budget", rung.budget ? nlohmann::json(*rung.budget) : nlohmann::json(nullptr)},
                        {"timeout", rung.timeout ? nlohmann::json(*rung.timeout) : nlohmann::json(nullptr)}};
}

// The ladder an item of the kind at the repo's target climbs.
nlohmann::json ladder_view(TenantService& service, const Repo& repo, const std::string& to, core::WorkKind kind) {
  // This work item is built only to ask ladder_for_item which rungs apply. Kind, repo and target
  // are filled in and the other fields keep their defaults, so a ladder choice that depended on
  // another field would not show here.
  Work work;
  work.kind = kind;
  work.repo = repo.repo;
  work.to = to;
  nlohmann::json out = nlohmann::json::array();
  for (const config::Rung& rung : ladder_for_item(service, work)) out.push_back(rung_json(rung));
  return out;
}

Result<nlohmann::json> ladders_op(const OpCall& call) {
  std::vector<Repo> repos;
  // A named repo that can't be resolved fails the op rather than falling back to the whole list.
  if (arg_str(call.args, "repo")) {
    HX_ASSIGN(Repo one, resolve_repo_arg(call.store, call.args));
    repos.push_back(std::move(one));
  } else {
    HX_ASSIGN(repos, load_repos(call.store));
  }
  nlohmann::json out = nlohmann::json::array();
  for (const Repo& repo : repos) {
    // A repo without targets still gets one row, for "main"; one with targets "main" and "rel"
    // gets two rows.
    const std::vector<std::string> targets = repo.targets.empty() ? std::vector<std::string>{"main"} : repo.targets;
    for (const std::string& to : targets)
      out.push_back({{"repo", repo.repo},
                     {"to", to},
                     {"red", ladder_view(*call.ctx.service, repo, to, core::WorkKind::fix)},
                     {"conflict", ladder_view(*call.ctx.service, repo, to, core::WorkKind::rebase)}});
  }
  return out;
}

constexpr OpArm kArms[] = {{"ladders", ladders_op}};

}  // namespace detail_ladder_ops

std::span<const OpArm> ladder_op_arms() { return detail_ladder_ops::kArms; }

}  // namespace halvorix::daemon
