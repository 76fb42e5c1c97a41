// What the automatic fixes did for a tenant and what people said of them:
// `autofix`, the report of the tenant's repeating failures by signature over
// the last days (fixed for you, could fix, not yet), each marked with the
// caller's own word on it; and `fix_feedback`, a person's word that a
// signature or its fix was right or wrong, booked as a fact.

#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "core/autofix_report.hpp"
#include "core/autofix_settings.hpp"
#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "core/facts_query.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/registry.hpp"
#include "daemon/tokens.hpp"

namespace halvorix::daemon {

namespace detail_autofix_ops {

constexpr double kMaxDays = 3660;

Result<nlohmann::json> autofix_op(const OpCall& call) {
  HX_ASSIGN(auto days_arg, arg_number(call.args, "days"));
  const uint64_t days = days_arg ? static_cast<uint64_t>(std::trunc(std::clamp(*days_arg, 1.0, kMaxDays))) : 30;
  const uint64_t now = core::now_unix_secs();
  core::FactQuery q;
  q.from = now > days * 86400 ? now - days * 86400 : 0;
  q.kinds = {"signature", "fix_feedback", "alarm", "verdict"};
  HX_ASSIGN(std::vector<core::Fact> facts, core::query_facts(call.store, q));
  // A repo keeps its own failures and verdicts, a project its repos'
  // failures; the people's feedback and the alarms carry no repo and stay.
  if (auto repo = arg_str(call.args, "repo"))
    std::erase_if(facts, [&](const core::Fact& f) {
      return (f.kind == "verdict" || f.kind == "signature") && f.repo != *repo;
    });
  if (auto project = arg_str(call.args, "project"); project && *project != "all") {
    HX_ASSIGN(std::vector<Project> projects, load_projects(call.store));
    const Project* found = nullptr;
    for (const auto& p : projects)
      if (!found && p.id == *project) found = &p;
    for (const auto& p : projects)
      if (!found && p.name == *project) found = &p;
    if (!found) return fail("no such project: {}", *project);
    HX_ASSIGN(std::vector<Repo> repos, load_repos(call.store));
    std::set<std::string> names;
    for (const Repo& r : repos)
      if (r.project == found->id) names.insert(r.repo);
    std::erase_if(facts, [&](const core::Fact& f) { return f.kind == "signature" && !names.contains(f.repo); });
  }
  const core::AutofixSettings settings = core::read_autofix_settings(call.store);
  std::map<std::string, std::string> mine;
  for (const core::Fact& f : facts) {
    if (f.kind != "fix_feedback" || f.actor != call.caller.who || !f.data.is_object()) continue;
    auto sig = f.data.find("signature"), verdict = f.data.find("verdict");
    if (sig != f.data.end() && sig->is_string() && verdict != f.data.end() && verdict->is_string())
      mine[sig->get<std::string>()] = verdict->get<std::string>();
  }
  nlohmann::json report = core::autofix_report(facts, settings.on, settings.strict);
  for (const char* list : {"fixed", "could_fix", "not_yet"})
    for (auto& row : report[list])
      if (auto it = mine.find(row["signature"].get<std::string>()); it != mine.end())
        row["feedback"]["mine"] = it->second;
  return report;
}

Result<nlohmann::json> fix_feedback_op(const OpCall& call) {
  const std::optional<std::string> verdict = arg_str(call.args, "verdict");
  if (verdict != "right" && verdict != "wrong") return fail("`verdict` is right or wrong");
  core::Fact f = core::new_fact("fix_feedback", core::now_unix_secs());
  f.actor = call.caller.who;
  f = core::fact_with_provenance(std::move(f), "developer", "reported");
  HX_ASSIGN(std::string signature, arg_required_str(call.args, "signature"));
  const std::optional<std::string> note = arg_str(call.args, "note");
  f.data = nlohmann::json{{"signature", signature}, {"verdict", *verdict}, {"note", note ? nlohmann::json(*note) : nlohmann::json(nullptr)}};
  HX_TRY(core::append_fact(call.store, f));
  return nlohmann::json{{"id", f.id}};
}

constexpr OpArm kArms[] = {
    {"autofix", autofix_op},
    {"fix_feedback", fix_feedback_op},
};

}  // namespace detail_autofix_ops

std::span<const OpArm> autofix_op_arms() { return detail_autofix_ops::kArms; }

}  // namespace halvorix::daemon
