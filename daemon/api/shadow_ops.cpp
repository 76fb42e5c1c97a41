// A shadow repo's comparisons with the other CI: `shadow` summarises them
// (how many agree, the differences by cause, the agreement on the code with
// its run, and whether the repo may cut over) and lists them with what the
// install would have done; `shadow_replay` queues the changes merged into a
// branch lately to be judged again and compared; `explain` gives a
// comparison its cause, or a move's check order and why.

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "base/json_write.hpp"
#include "core/engine_stamp.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/shadow_records.hpp"
#include "daemon/service/forge/branch_files.hpp"
#include "daemon/service/pass/shadow_replays.hpp"

namespace halvorix::daemon {

namespace detail_shadow_ops {

using json = nlohmann::json;

// The run the code's agreement is held to.
constexpr uint64_t kRunGate = 20;
// Replayed comparisons a cut-over needs at least.
constexpr uint64_t kCutoverReplays = 15;

// The cause text up to its first white space, "," or ":".
std::string cause_word(const Agreement& a) {
  if (!a.cause) return {};
  const size_t end = a.cause->find_first_of(" \t\r\n,:");
  return a.cause->substr(0, end);
}

bool explained_away(const Agreement& a) {
  const std::string word = cause_word(a);
  return word == "actions-only" || word == "theirs-flake" || word == "judged-nothing";
}

// Both sides red without a red check in common (or with a list empty).
bool red_apart(const Agreement& a) {
  if (a.ours || a.theirs) return false;
  for (const std::string& r : a.our_reds)
    if (std::find(a.their_reds.begin(), a.their_reds.end(), r) != a.their_reds.end()) return false;
  return true;
}

bool full_agreement(const Agreement& a) { return a.ours == a.theirs && !red_apart(a); }

json source_summary(const std::vector<Agreement>& all, std::string_view source) {
  uint64_t compared = 0, code_compared = 0, code_agree = 0, ours_or_unexplained = 0;
  for (const Agreement& a : all) {
    // "replay" asks for the replays; any other word for every other record.
    if ((a.source == "replay") != (source == "replay")) continue;
    ++compared;
    if (explained_away(a)) continue;
    ++code_compared;
    if (full_agreement(a)) ++code_agree;
    if (a.ours != a.theirs && (!a.cause || cause_word(a) == "ours")) ++ours_or_unexplained;
  }
  return json{{"compared", compared},
              {"code_compared", code_compared},
              {"code_agree", code_agree},
              {"ours_or_unexplained", ours_or_unexplained}};
}

json summarize_comparisons(const std::vector<Agreement>& all) {
  uint64_t agree = 0, unexplained = 0;
  std::map<std::string, uint64_t> by_cause;
  for (const Agreement& a : all) {
    const std::string word = cause_word(a);
    if (a.ours == a.theirs && word != "judged-nothing") ++agree;
    if (a.ours != a.theirs && !a.cause) ++unexplained;
    if (a.ours != a.theirs) ++by_cause[a.cause ? word : std::string("unexplained")];
    else if (explained_away(a)) ++by_cause[word];
    else if (red_apart(a)) ++by_cause["agree-verdict"];
  }
  uint64_t code_compared = 0, code_agree = 0;
  for (const Agreement& a : all) {
    if (explained_away(a)) continue;
    ++code_compared;
    if (full_agreement(a)) ++code_agree;
  }
  std::vector<const Agreement*> walk;
  for (const Agreement& a : all) walk.push_back(&a);
  std::stable_sort(walk.begin(), walk.end(), [](const Agreement* x, const Agreement* y) {
    return std::pair(x->at, x->number) < std::pair(y->at, y->number);
  });
  uint64_t run = 0, best_run = 0;
  for (const Agreement* a : walk) {
    if (explained_away(*a) || red_apart(*a)) continue;
    run = a->ours == a->theirs ? run + 1 : 0;
    best_run = std::max(best_run, run);
  }
  json replay = source_summary(all, "replay");
  json live = source_summary(all, "live");
  const bool gate = replay["compared"].get<uint64_t>() >= kCutoverReplays &&
                    replay["ours_or_unexplained"].get<uint64_t>() == 0 && live["ours_or_unexplained"].get<uint64_t>() == 0;
  json causes = json::object();
  for (const auto& [word, n] : by_cause) causes[word] = n;
  return json{{"engine", core::engine_stamp()},
              {"compared", all.size()},
              {"agree", agree},
              {"differ", all.size() - agree},
              {"unexplained", unexplained},
              {"by_cause", std::move(causes)},
              {"replay", std::move(replay)},
              {"live", std::move(live)},
              {"code",
               json{{"compared", code_compared},
                    {"agree", code_agree},
                    {"rate", code_compared == 0 ? 0.0 : double(code_agree) / double(code_compared)},
                    {"run", run},
                    {"best_run", best_run},
                    {"gate", kRunGate}}},
              {"cutover_gate", gate}};
}

Result<json> shadow_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::vector<Agreement> all, list_agreements(call.store, repo.repo));
  std::erase_if(all, [](const Agreement& a) { return !core::engine_is_current(a.engine, a.ours); });
  json out = summarize_comparisons(all);
  HX_ASSIGN(std::vector<json> would, read_shadow_log(call.store, repo.repo));
  out["would"] = std::move(would);
  json comparisons = json::array();
  for (const Agreement& a : all) comparisons.push_back(json::parse(base::to_json(a)));
  out["comparisons"] = std::move(comparisons);
  return out;
}

Result<json> shadow_replay_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  std::string base;
  if (const json* given = arg_value(call.args, "base"); given && given->is_string()) {
    base = given->get<std::string>();
  } else {
    if (repo.targets.empty()) return fail("give `base`: the repo names no target");
    base = repo.targets.front();
  }
  HX_ASSIGN(std::optional<double> days, arg_number(call.args, "days"));
  HX_ASSIGN(ReplayCounts counts, shadow_replay(*call.ctx.service, repo, base, replay_window_days(days)));
  return replay_counts_json(counts);
}

// A head shorter than this matches no comparison.
constexpr size_t kShortestHead = 7;

// The comparison `head` begins (7 characters or more), else the latest of
// `change`.
Result<Agreement> asked_comparison(const std::vector<Agreement>& all, const std::optional<std::string>& head,
                                   std::optional<double> change) {
  if (head) {
    if (head->size() >= kShortestHead)
      for (const Agreement& a : all)
        if (a.head.starts_with(*head)) return a;
    return fail("no comparison on {}", *head);
  }
  const uint64_t number = *change < 0 ? 0 : static_cast<uint64_t>(*change);
  const Agreement* latest = nullptr;
  for (const Agreement& a : all)
    if (a.number == number && (!latest || a.at > latest->at)) latest = &a;
  if (!latest) return fail("no comparison of change {}", number);
  return *latest;
}

Result<json> explain_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  const std::optional<std::string> cause = arg_str(call.args, "cause");
  const std::optional<std::string> head = arg_str(call.args, "head");
  HX_ASSIGN(std::optional<double> change, arg_number(call.args, "change"));
  if (cause) {
    if (!head && !change) return fail("give `head` or `change`");
    HX_ASSIGN(std::vector<Agreement> all, list_agreements(call.store, repo.repo));
    HX_ASSIGN(Agreement found, asked_comparison(all, head, change));
    found.cause = *cause;
    HX_TRY(write_agreement(call.store, found));
    return json::parse(base::to_json(found));
  }
  if (const std::optional<std::string> from = arg_str(call.args, "from")) {
    return explain_from(*call.ctx.service, repo, *from);
  }
  if (head || change) return fail("`{}` is required", "cause");
  return fail("give `from` for a move's check order, or `head` (or `change`) and `cause` for a shadow comparison");
}

constexpr OpArm kArms[] = {
    {"shadow", shadow_op},
    {"shadow_replay", shadow_replay_op},
    {"explain", explain_op},
};

}  // namespace detail_shadow_ops

std::span<const OpArm> shadow_op_arms() { return detail_shadow_ops::kArms; }

}  // namespace halvorix::daemon
