// An agent's actions on its own work: `done` (a branch is ready: its owner,
// its declared fix and the words its change opens with), `ask` (a question
// to the repo's owner about a move or an issue item), `poke` (look at a
// repo's refs now), `recheck` (a red judged again at its head, once, on the
// change owner's word), the agent hosts that call the tenant and what they
// hold (`agents`), and the agents' daily budget (`agent_budget`,
// `set_agent_budget`).

#include <cmath>
#include <limits>
#include <map>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "daemon/api/issue_ops.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/ref_watch.hpp"
#include "base/json_value.hpp"
#include "bound/checked_lock.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/agent_records.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/asks.hpp"
#include "daemon/service/moves/touches.hpp"
#include "daemon/service/moves/questions.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/work/agent_budget.hpp"
#include "daemon/service/work/fix_lane.hpp"
#include "daemon/service/work/issue_store.hpp"
#include "daemon/service/work/recheck_outcomes.hpp"
#include "daemon/service/work/work_state.hpp"
#include "daemon/tokens.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_agent_ops {

using nlohmann::json;

constexpr size_t question_limit = 8192;

}  // namespace detail_agent_ops
}  // namespace halvorix::daemon

namespace halvorix::daemon {
namespace detail_agent_ops {

std::string trimmed(std::string_view text) { return std::string(base::trim_unicode_space(text)); }

Status declare_fix(TenantService& service, std::string_view repo, std::string_view branch, std::string_view who,
                   const std::optional<std::string>& check, uint64_t now) {
  const std::string c = check ? trimmed(*check) : std::string();
  return edit_fix_declarations(service, repo, [&](std::map<std::string, Declared>& fixes) {
    if (!c.empty()) fixes[std::string(branch)] = Declared{c, std::string(who), now};
    else fixes.erase(std::string(branch));
    return true;
  });
}

Result<json> done(const OpCall& call) {
  TenantService& service = *call.ctx.service;
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string branch, arg_required_str(call.args, "branch"));
  if (auto ok = check_branch_name(branch); !ok) return fail(op_invalid(ok.error().to_string()));
  const uint64_t now = work_now(service);
  HX_ASSIGN(auto owner, read_branch_owner(call.store, repo.repo, branch));
  if (!owner) {
    HX_TRY(write_move_author(call.store, repo.repo, branch, call.caller.who, now));
    owner = call.caller.who;
  }
  HX_TRY(declare_fix(service, repo.repo, branch, call.caller.who, arg_str(call.args, "fixes"), now));
  HX_TRY(write_ask_text(call.store, repo.repo, branch,
                        optional_title_body(arg_str(call.args, "title"), arg_str(call.args, "body"))));
  // The change is asked for: the branch goes on the wanted list, so the next
  // pass opens its change request (with the words above when given).
  if (auto asked = ask_branch_checks(service, repo.repo, branch); !asked)
    return fail(op_invalid(asked.error().to_string()));
  json answer{{"repo", repo.repo},
              {"branch", branch},
              {"asked", true},
              {"owner", *owner},
              {"step", "the next pass opens its change request, and tries again each pass until it exists"}};
  // The branch's touched lines are kept by the pass that judges its move:
  // until then the overlaps are not known.
  if (auto overlaps = branch_overlaps(service, repo.repo, branch)) {
    answer["overlaps"] = std::move(*overlaps);
  } else {
    answer["overlaps"] = nullptr;
    answer["overlaps_after"] = "the next pass: `my_work` carries them";
  }
  return answer;
}

Result<std::string> question_arg(const json& args) {
  HX_ASSIGN(std::string question, arg_required_str(args, "question"));
  if (question.size() > question_limit) return fail("a question is at most {} bytes", question_limit);
  return question;
}

Question new_question(std::string_view repo, std::string_view from, std::string_view who, std::string question,
                      uint64_t now, std::optional<uint64_t> issue) {
  Question q;
  q.id = "q" + core::new_unique_id();
  q.repo = std::string(repo);
  q.from = std::string(from);
  q.asked_by = std::string(who);
  q.question = std::move(question);
  q.at = now;
  q.issue = issue;
  return q;
}

// Asks on moves never interleave between the check and the write.
bound::CheckedMutex& move_ask_lock() {
  static bound::CheckedMutex lock{320};
  return lock;
}

Result<json> ask(const OpCall& call) {
  TenantService& service = *call.ctx.service;
  const std::string& caller = call.caller.who;
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  const uint64_t now = work_now(service);
  if (const json* raw = arg_value(call.args, "issue")) {
    HX_ASSIGN(auto n, arg_count(call.args, "issue"));
    if (!n || raw->is_null()) return fail(op_invalid("`issue` is required"));
    const uint64_t number = *n;
    auto question = question_arg(call.args);
    if (!question) return fail(op_invalid(question.error().to_string()));
    auto held = service.open_work.lock();
    HX_ASSIGN(auto item, read_issue_work(call.store, repo.repo, number));
    if (!item) return fail(issue_not_work_error(repo.repo, number));
    HX_ASSIGN(auto questions, list_questions(call.store));
    for (const auto& q : questions)
      if (!q.ruling && !q.closed && q.repo == repo.repo && q.issue && *q.issue == number && q.asked_by == caller) {
        if (q.question == *question) return json{{"id", q.id}};
        return fail(op_invalid(fmt::format("{} already waits for a ruling on issue #{} ({}); ask again once it is "
                                           "answered",
                                           caller, number, q.id)));
      }
    Question q = new_question(repo.repo, "", caller, std::move(*question), now, number);
    HX_TRY(write_question(call.store, q));
    return json{{"id", q.id}, {"issue", number}};
  }
  auto from = arg_required_str(call.args, "from");
  if (!from) return fail(op_invalid(from.error().to_string()));
  auto question = question_arg(call.args);
  if (!question) return fail(op_invalid(question.error().to_string()));
  auto held = move_ask_lock().lock();
  HX_ASSIGN(auto work, read_open_work(call.store, repo.repo, *from));
  if (!work)
    return fail(op_invalid(fmt::format("no work out on {} in {}: a question is about a move's work", *from, repo.repo)));
  HX_ASSIGN(auto questions, list_questions(call.store));
  for (const auto& q : questions)
    if (!q.ruling && !q.closed && q.repo == repo.repo && !q.issue && q.from == *from && q.asked_by == caller) {
      if (q.question == *question) return json{{"id", q.id}};
      return fail(op_invalid(
          fmt::format("{} already waits for a ruling on {} ({}); ask again once it is answered", caller, *from, q.id)));
    }
  Question q = new_question(repo.repo, *from, caller, std::move(*question), now, std::nullopt);
  HX_TRY(write_question(call.store, q));
  return json{{"id", q.id}};
}

Result<json> poke(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  const std::optional<std::string> branch = arg_str(call.args, "branch");
  if (branch)
    if (auto ok = check_branch_name(*branch); !ok) return fail(op_invalid(ok.error().to_string()));
  auto answer = events::poke_refs(*call.ctx.service, repo.repo, branch);
  if (!answer) return fail(op_invalid(answer.error().to_string()));
  return base::to_json_value(*answer);
}

// The claim of the change's author is compared with the member the token
// belongs to (the token's own name when it belongs to nobody).
Result<json> recheck(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  auto from = arg_required_str(call.args, "from");
  if (!from) return fail(op_invalid(from.error().to_string()));
  auto reason = arg_required_str(call.args, "reason");
  if (!reason) return fail(op_invalid(reason.error().to_string()));
  const std::string& who = call.caller.who;
  const std::string member = call.caller.member.value_or(who);
  auto answer = ask_recheck(*call.ctx.service, who, member, repo.repo, *from, *reason);
  if (!answer) return fail(op_invalid(answer.error().to_string()));
  return std::move(*answer);
}

Result<json> agent_budget(const OpCall& call) { return agent_budget_view(*call.ctx.service); }

// A number of tokens as a whole one: the fraction dropped, below 0 counted
// as 0, above the largest count as the largest.
std::optional<uint64_t> whole_tokens(std::optional<double> n) {
  if (!n) return std::nullopt;
  if (*n <= 0) return uint64_t{0};
  if (*n >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(std::trunc(*n));
}

Result<json> set_budget(const OpCall& call) {
  HX_ASSIGN(auto dollars, arg_number(call.args, "dollars"));
  HX_ASSIGN(auto tokens, arg_number(call.args, "tokens"));
  HX_TRY(write_agent_budget(call.store, dollars, whole_tokens(tokens)));
  return agent_budget_view(*call.ctx.service);
}

// The agent hosts that called this tenant, in the order their records
// read, each with the work items it holds.
Result<json> agents(const OpCall& call) {
  HX_ASSIGN(std::vector<Work> works, list_open_work(*call.ctx.service));
  HX_ASSIGN(std::vector<core::AgentSeen> hosts, list_agents_at_work(*call.ctx.service));
  json out = json::array();
  for (const core::AgentSeen& host : hosts) {
    json holds = json::array();
    for (const Work& w : works)
      if (w.claimed_by && *w.claimed_by == host.who) holds.push_back({{"repo", w.repo}, {"from", w.from}});
    out.push_back({{"who", host.who},
                   {"first", host.first},
                   {"last", host.last},
                   {"calls", host.calls},
                   {"last_op", host.last_op},
                   {"holds", std::move(holds)}});
  }
  return out;
}

json question_json(const Question& q) {
  json out = {{"id", q.id},
              {"repo", q.repo},
              {"from", q.from},
              {"asked_by", q.asked_by},
              {"question", q.question},
              {"at", q.at},
              {"ruling", q.ruling ? json(*q.ruling) : json(nullptr)},
              {"ruled_by", q.ruled_by ? json(*q.ruled_by) : json(nullptr)},
              {"closed", q.closed.has_value()}};
  if (q.closed) out["closed_at"] = *q.closed;
  if (q.closed_why) out["closed_why"] = *q.closed_why;
  if (q.issue) out["issue"] = *q.issue;
  return out;
}

// The questions, oldest first: those not closed, and with `all` the closed
// ones too.
Result<json> questions(const OpCall& call) {
  const std::optional<std::string> all = arg_str(call.args, "all");
  const bool with_closed = all && !all->empty() && *all != "false" && *all != "0";
  HX_ASSIGN(auto listed, list_questions(call.store));
  json out = json::array();
  for (const auto& q : listed)
    if (with_closed || !q.closed) out.push_back(question_json(q));
  return out;
}

// A person's ruling on an open question; an agent's token only asks.
Result<json> answer(const OpCall& call) {
  if (!is_person_token(call.caller)) return fail(op_invalid("rulings come from people, never an agent's token"));
  HX_ASSIGN(std::string id, arg_required_str(call.args, "id"));
  HX_ASSIGN(std::string ruling, arg_required_str(call.args, "ruling"));
  const std::string said(base::trim_unicode_space(ruling));
  if (said.empty()) return fail(op_invalid("`ruling` says what the agent is to do"));
  if (said.size() > question_limit) return fail(op_invalid(fmt::format("a ruling is at most {} bytes", question_limit)));
  auto held = move_ask_lock().lock();
  HX_ASSIGN(auto listed, list_questions(call.store));
  for (auto& q : listed) {
    if (q.id != id) continue;
    if (q.ruling) return fail(op_invalid(fmt::format("{} is already ruled: {}", id, *q.ruling)));
    if (q.closed) return fail(op_invalid(fmt::format("{} is closed: {}", id, q.closed_why.value_or("closed"))));
    q.ruling = said;
    q.ruled_by = call.caller.who;
    HX_TRY(write_question(call.store, q));
    events::mark_repo_due(*call.ctx.service, q.repo, "mark");
    return question_json(q);
  }
  return fail(op_not_found("not_found", fmt::format("no question {}", id)));
}

constexpr OpArm kArms[] = {
    {"done", done},
    {"ask", ask},
    {"questions", questions},
    {"answer", answer},
    {"poke", poke},
    {"recheck", recheck},
    {"agent_budget", agent_budget},
    {"set_agent_budget", set_budget},
    {"agents", agents},
};

}  // namespace detail_agent_ops

std::span<const OpArm> agent_op_arms() { return detail_agent_ops::kArms; }

}  // namespace halvorix::daemon
