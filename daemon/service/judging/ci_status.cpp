/*
 * Takes a pushed branch through a change request, a judging and a posted commit status, and turns
 * a judgement into that status. The rules are read first, because they may supply the target that
 * both the change request and the judging use. The status goes on the head the judgement reports,
 * and its text comes from the outcomes of the checks. A failure before the verdict is returned as
 * an error, while a failure to post afterwards is only reported.
 */
#include "daemon/service/judging/ci_status.hpp"

#include <chrono>

#include <fmt/core.h>

#include "bound/outbound.hpp"
#include "config/event_checks.hpp"
#include "core/check_outcome.hpp"
#include "core/error_records.hpp"
#include "daemon/service/jobs/plans.hpp"
#include "daemon/service/judging/branch_file_at.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "forge/forge.hpp"
#include "zazo/object_names.hpp"

namespace halvorix::daemon {

namespace detail_ci_status {

std::string joined_names(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

}  // namespace detail_ci_status

// The order of the tests matters: a missing commit means a conflict and is settled before any
// check is looked at, and a move blocked by its target is pending rather than failed. With lint
// and unit red on main the text is "blocked by target: main is red on lint, unit".
std::pair<forge::StatusState, std::string> ci_status_of(const Judgement& j) {
  using detail_ci_status::joined_names;
  if (!j.commit) return {forge::StatusState::failure, fmt::format("conflicts with {}", j.to)};
  if (j.green) return {forge::StatusState::success, "green"};
  std::vector<core::NamedOutcome> outcomes;
  // The cast carries the number over unchanged, so both enums must give the same value to the same
  // state.
  for (const JudgeCheck& c : j.checks) outcomes.emplace_back(c.name, static_cast<core::CheckOutcome>(c.state));
  if (core::is_blocked_by_target(outcomes, j.green))
    return {forge::StatusState::pending,
            fmt::format("blocked by target: {} is red on {}", j.to, joined_names(core::blocked_by_target_names(outcomes)))};
  // Every failing check is named, the blocked ones too.
  const std::vector<std::string> failing = core::names_of_other_kinds(outcomes);
  if (core::is_config_only(outcomes)) return {forge::StatusState::failure, fmt::format("config: {}", joined_names(failing))};
  return {forge::StatusState::failure, fmt::format("red: {}", joined_names(failing))};
}

Result<Judgement> judge_and_post_ci_status(TenantService& service, const CiJudging& request,
                                           const JudgeResources& resources, const LogSink& sink) {
  const JudgedMove& move = request.move;
  bound::ThreadLabelScope label(fmt::format("judge {} {}", move.repo, move.from));
  auto say = [&](std::string_view line) {
    if (sink) sink(line);
  };
  // Without a forge the move is judged as given: no rules are loaded here and an empty `to` is not
  // filled in.
  if (!request.forge) return judge_move_on_backend(service, move, resources, nullptr, sink);

  std::error_code ec;
  const std::filesystem::path checkout = std::filesystem::canonical(move.git_dir, ec);
  if (ec) return fail("{}: {}", move.git_dir.string(), ec.message());
  std::string rules_commit;
  // An unset config branch is made a failed result, so it takes the same fallback as a branch that
  // does not resolve.
  if (auto c = request.config_branch ? zazo::rev_parse_commit(checkout, *request.config_branch)
                                     : Result<std::string>(fail("no config branch"));
      c) {
    rules_commit = *c;
  } else {
    auto fallback = origin_default_branch(checkout, request.config_branch.value_or(""));
    if (!fallback)
      return core::fail_with(
          core::Config{fmt::format("no config branch `{}` and no default branch", request.config_branch.value_or(""))});
    rules_commit = *fallback;
  }
  HX_ASSIGN(LoadedBranchFile rules,
            load_branch_file_at(checkout, move.from, move.repo, rules_commit, rules_commit, config::Event::move()));
  const std::string target = move.to.empty() ? rules.file.to : move.to;
  // The change's recorded title and description are not kept by this build:
  // the defaults stand.
  const std::string title = fmt::format("{} → {}", move.from, target);
  HX_ASSIGN(forge::ForgeChange change, request.forge->open_change(move.repo, move.from, target, title, "Opened by Halvorix."));
  say(fmt::format("change request #{} {}", change.number, change.url));

  JudgedMove judged_move = move;
  // The judging gets the resolved target, so it judges against the branch the change request
  // names.
  judged_move.to = target;
  HX_ASSIGN(Judgement verdict, judge_move_on_backend(service, judged_move, resources, nullptr, sink));
  const auto [state, description] = ci_status_of(verdict);
  using namespace std::chrono_literals;
  Status posted = set_status_with_retries(*request.forge, move.repo, verdict.head, state, description, std::nullopt,
                                          {250ms, 1000ms});
  // The verdict is returned even when posting fails, so a forge outage does not lose a finished
  // judging.
  if (!posted) {
    say(fmt::format("the `ci` status could not be posted ({}); the check result stands, and the next run posts it",
                    posted.error().to_string()));
    return verdict;
  }
  // This only tells the person what follows; no merge is started here.
  if (verdict.green && rules.file.on_green == config::OnGreen::merge)
    say(fmt::format("green: it merges into {} through the daemon's merge queue, as tested (`halvorix done`)", target));
  return verdict;
}

}  // namespace halvorix::daemon
