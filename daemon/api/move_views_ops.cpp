// The merge queue's own views: `moves` (every move and how it stands),
// `move` (everything known of one move, gathered section by section from
// the service and the store) and `train` (the live train into a target).
// Nothing here changes state; each section is read on its own, so one
// answer may describe slightly different moments.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "core/clock.hpp"
#include "core/move_views.hpp"
#include "daemon/api/answer_text.hpp"
#include "daemon/service/booking/seen_marks.hpp"
#include "daemon/api/log_ops.hpp"
#include "daemon/service/moves/push_log.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/goal/goal_series.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/verdict_index.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"
#include "daemon/service/jobs/job_table.hpp"
#include "daemon/service/jobs/measurements.hpp"
#include "daemon/service/jobs/measuring.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/pass/state_since.hpp"
#include "daemon/service/work/move_report.hpp"
#include "daemon/service/train/train_records.hpp"
#include "daemon/service/train/train_refs.hpp"
#include "daemon/service/work/no_work.hpp"
#include "store/record_files.hpp"

namespace halvorix::daemon {

namespace detail_move_views_ops {

// A move reads at most this many of its verdicts.
constexpr uint64_t kMoveVerdicts = 10;

const MoveView* find_move(const std::vector<MoveView>& moves, std::string_view repo, std::string_view from) {
  for (const auto& m : moves)
    if (m.repo == repo && m.from == from) return &m;
  return nullptr;
}

// The move as `moves` and `move` show it: its JSON form with `v`: 1.
Result<nlohmann::json> move_json(const MoveView& m) {
  HX_ASSIGN(nlohmann::json j, serialize_move_view(m));
  j["v"] = 1;
  return j;
}

// How far back a move without verdicts looks for its landing: 62 days.
constexpr uint64_t kLandingLookback = 5'356'800;

// What the forge last listed of the repos' open changes, by (repo, branch):
// the change's title and the commit state of its head.
struct ListedOf {
  std::string title;
  uint8_t head_state = kHeadUnknown;
};
using TitleIndex = std::map<std::pair<std::string, std::string>, ListedOf>;

TitleIndex listed_titles(TenantService& service, const std::vector<std::string_view>& repos) {
  TitleIndex out;
  for (std::string_view repo : repos)
    for (const OpenChange& c : listed_changes_of(service, repo))
      out.emplace(std::pair{std::string(repo), c.from()}, ListedOf{c.change.title, c.head_state});
  return out;
}

// The word of a head's commit state as the forge shows it; none when not known.
const char* head_state_word(uint8_t state) {
  switch (state) {
    case kHeadPending: return "pending";
    case kHeadGreen: return "green";
    case kHeadRed: return "red";
    default: return nullptr;
  }
}

// The move's JSON with its change's title when the forge listed one, and
// the state the forge shows on its head (`head_state`) when it is known.
Result<nlohmann::json> titled_move_json(const MoveView& m, const TitleIndex& titles) {
  HX_ASSIGN(nlohmann::json j, move_json(m));
  if (auto it = titles.find({m.repo, m.from}); it != titles.end()) {
    if (!it->second.title.empty()) j["title"] = it->second.title;
    if (const char* word = head_state_word(it->second.head_state); word && m.change) j["head_state"] = word;
  }
  return j;
}

// The landing of one of the move's heads since `since`, from the landed
// changes' records: when, into what, as which commit, the change's number
// and title, and the changes that landed with it in the same commit (its
// batch, in landing order). The newest landing wins; null when none.
nlohmann::json landing_of_heads(const seam::TenantStore& store, std::string_view repo,
                                const std::vector<std::string>& heads, uint64_t since) {
  auto records = read_landed_records(store, since);
  if (!records || heads.empty()) return nullptr;
  const std::optional<LandedGoal> found = latest_landed_entry(*records, repo, "", std::nullopt, heads);
  if (!found) return nullptr;
  nlohmann::json batch = nlohmann::json::array();
  for (const LandedGoal& g : *records)
    if (g.repo == repo && g.to == found->to && g.commit == found->commit && g.change &&
        std::find(batch.begin(), batch.end(), nlohmann::json(*g.change)) == batch.end())
      batch.push_back(*g.change);
  nlohmann::json out = {{"at", found->at}, {"to", found->to}, {"head", found->head}, {"commit", found->commit}};
  out["change"] = found->change ? nlohmann::json(*found->change) : nlohmann::json(nullptr);
  if (!found->title.empty()) out["title"] = found->title;
  out["batch"] = std::move(batch);
  return out;
}

nlohmann::json pushes_of_branch(const std::vector<Push>& pushes, std::string_view from) {
  nlohmann::json out = nlohmann::json::array();
  for (const Push& p : pushes)
    if (p.from == from) out.push_back(push_value(p));
  return out;
}

// When the head was first seen: the service's memory, else the stored
// sighting (read only: asking never records a sighting).
std::optional<uint64_t> head_first_seen(TenantService& service, const seam::TenantStore& store,
                                        std::string_view repo, std::string_view head) {
  {
    auto seen = service.first_seen.lock();
    if (auto it = seen->find({std::string(repo), std::string(head)}); it != seen->end()) return it->second;
  }
  return read_first_seen(store, repo, head);
}

Result<nlohmann::json> move_op(const OpCall& call) {
  TenantService& service = *call.ctx.service;
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string from, arg_required_str(call.args, "from"));
  const auto moves = open_work_items_of(service, repo.repo);
  const MoveView* move = find_move(moves, repo.repo, from);

  HX_ASSIGN(std::vector<core::MoveVerdict> verdicts,
            branch_verdicts(call.store, repo.repo, from, kMoveVerdicts));
  std::optional<core::JudgedBy> judged_by;
  if (verdicts.empty()) {
    HX_ASSIGN(auto judging, find_judging_verdict(service, call.store, repo.repo, from, std::nullopt));
    if (judging) {
      judged_by = core::JudgedBy{judging->verdict.from, judging->verdict.commit, judging->cars};
      verdicts.push_back(std::move(judging->verdict));
    }
  }
  HX_ASSIGN(auto pushes, read_pushes(call.store, repo.repo));

  // The checks the move runs or waits to run, with when its result should
  // be in; without a job, the checks of its newest verdict.
  std::optional<std::vector<MoveCheckJob>> jobs;
  std::optional<MoveEta> eta;
  if (move) {
    jobs = move_check_jobs(service, *move, verdicts.empty() ? nullptr : &verdicts.front(), core::now_unix_secs());
    if (jobs) eta = move_eta(*move, *jobs);
  }
  nlohmann::json checks = nlohmann::json::array();
  if (jobs) {
    const auto opt = [](const std::optional<uint64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
    for (const MoveCheckJob& c : *jobs)
      checks.push_back({{"check", c.check},
                        {"state", c.state},
                        {"result", c.result ? nlohmann::json(*c.result) : nlohmann::json(nullptr)},
                        {"started", opt(c.started)},
                        {"expected", opt(c.expected)},
                        {"eta", opt(c.eta)}});
  } else if (!verdicts.empty()) {
    checks = verdict_check_entries(call.store, verdicts.front(), true, 40,
                                   [&](std::string& text) { redact_call_secrets(call, text); });
  }

  std::vector<std::string> commits;
  for (const auto& v : verdicts) commits.push_back(v.commit);
  std::optional<std::string> unit;
  if (move && move->wait && move->wait->unit) unit = move->wait->unit;
  nlohmann::json train = nlohmann::json::array();
  for (const auto& commit : core::tested_commits(commits, unit))
    if (auto recipe = read_recipe(call.store, commit)) train.push_back(base::to_json_value(*recipe));

  nlohmann::json checks_head = nullptr;
  bool checks_current = false;
  if (!verdicts.empty()) {
    checks_head = verdicts.front().head;
    checks_current = move && move->head && *move->head == verdicts.front().head;
  }

  HX_ASSIGN(std::optional<Work> work, read_open_work(call.store, repo.repo, from));

  // The landing of one of its heads, looked for back to its earliest
  // verdict (two months without one).
  std::vector<std::string> heads;
  if (move && move->head) heads.push_back(*move->head);
  for (const auto& v : verdicts)
    if (std::find(heads.begin(), heads.end(), v.head) == heads.end()) heads.push_back(v.head);
  uint64_t earliest = 0;
  for (const auto& v : verdicts) {
    const uint64_t at = v.seen != 0 ? v.seen : v.at;
    if (at != 0 && (earliest == 0 || at < earliest)) earliest = at;
  }
  if (earliest == 0) {
    const uint64_t now = core::now_unix_secs();
    earliest = now > kLandingLookback ? now - kLandingLookback : 0;
  }
  nlohmann::json landed = landing_of_heads(call.store, repo.repo, heads, earliest);

  nlohmann::json out = nlohmann::json::object();
  if (move) {
    HX_ASSIGN(out["move"], titled_move_json(*move, listed_titles(service, {repo.repo})));
  } else {
    out["move"] = nullptr;
  }
  nlohmann::json listed = nlohmann::json::array();
  for (const auto& v : verdicts) listed.push_back(base::to_json_value(v));
  out["verdicts"] = std::move(listed);
  out["checks"] = std::move(checks);
  out["train"] = std::move(train);
  if (judged_by) out["judged_by"] = base::to_json_value(*judged_by);
  // Without an estimate both keys are null.
  out["eta"] = eta ? nlohmann::json{{"verdict", eta->verdict}, {"basis", eta->basis}}
                   : nlohmann::json{{"verdict", nullptr}, {"basis", nullptr}};
  out["checks_head"] = checks_head;
  out["checks_current"] = checks_current;
  out["work_why"] = work ? nlohmann::json(nullptr) : base::to_json_value(why_no_work(service, repo.repo, from, moves));
  std::optional<uint64_t> seen;
  if (move && move->head) seen = head_first_seen(service, call.store, repo.repo, *move->head);
  out["head_seen"] = seen ? nlohmann::json(*seen) : nlohmann::json(nullptr);
  out["landed"] = std::move(landed);
  out["log"] = move_trail(service, repo.repo, from);
  out["work"] = work ? base::to_json_value(*work) : nlohmann::json(nullptr);
  const std::optional<std::string> work_text = move_red_report(service, repo.repo, from);
  out["work_text"] = work_text ? nlohmann::json(*work_text) : nlohmann::json(nullptr);
  const std::vector<Measured> measured = branch_measurements(service, call.store, repo.repo, from);
  out["measurements"] = base::to_json_value(measured);
  // The change's conflict with its target, as the conflict step keeps it.
  const auto conflict = conflicts::conflict_of(service, repo.repo, from);
  out["conflict"] = conflict ? nlohmann::json::parse(conflicts::conflict_entry_json(*conflict)) : nlohmann::json(nullptr);
  out["pushes"] = pushes_of_branch(pushes, from);
  return out;
}

// The `state` asked for, checked against the state words.
Result<std::optional<std::string>> moves_state_arg(const OpCall& call) {
  std::optional<std::string> state = arg_str(call.args, "state");
  if (state && std::find(kMoveStates.begin(), kMoveStates.end(), *state) == kMoveStates.end()) {
    std::string words;
    for (std::string_view w : kMoveStates) words += fmt::format("{}`{}`", words.empty() ? "" : ", ", w);
    return fail(op_invalid(fmt::format("`state` is a move's state word ({}), not `{}`", words, *state)));
  }
  return state;
}

// The repos of the moves, each once, in the order first met.
std::vector<std::string_view> repos_of(const std::vector<MoveView>& moves) {
  std::vector<std::string_view> repos;
  for (const auto& m : moves)
    if (repos.empty() || repos.back() != m.repo)
      if (std::find(repos.begin(), repos.end(), m.repo) == repos.end()) repos.push_back(m.repo);
  return repos;
}

Result<nlohmann::json> moves_op(const OpCall& call) {
  TenantService& service = *call.ctx.service;
  HX_ASSIGN(const std::optional<std::string> state, moves_state_arg(call));
  nlohmann::json out = nlohmann::json::array();
  const std::shared_ptr<const std::vector<MoveView>> moves_shown = shown_moves(service);
  const std::vector<MoveView>& moves = *moves_shown;
  const TitleIndex titles = listed_titles(service, repos_of(moves));
  // `since`: when each move entered its state, as this daemon saw it.
  const std::vector<std::optional<uint64_t>> since = moves_since(service, moves);
  out.get_ref<nlohmann::json::array_t&>().reserve(moves.size());
  for (size_t i = 0; i < moves.size(); ++i) {
    const MoveView& m = moves[i];
    if (state && m.state != *state) continue;
    HX_ASSIGN(nlohmann::json j, titled_move_json(m, titles));
    if (since[i]) j["since"] = *since[i];
    out.push_back(std::move(j));
  }
  return out;
}

// The same list written as text, member by member in key order: the
// records inside a move (its wait, actions, batch...) as values, the rest as
// they stand.
Status moves_text(const OpCall& call, AnswerText& text) {
  TenantService& service = *call.ctx.service;
  HX_ASSIGN(const std::optional<std::string> state, moves_state_arg(call));
  const std::shared_ptr<const std::vector<MoveView>> moves_shown = shown_moves(service);
  const std::vector<MoveView>& moves = *moves_shown;
  const TitleIndex titles = listed_titles(service, repos_of(moves));
  const std::vector<std::optional<uint64_t>> since = moves_since(service, moves);
  const auto opt_text = [](const std::optional<std::string>& v) {
    return v ? std::optional<std::string_view>(*v) : std::nullopt;
  };
  text.begin_list();
  text.expect_objects(moves.size());
  MoveViewParts parts;
  AnswerMember row[26];
  for (size_t i = 0; i < moves.size(); ++i) {
    const MoveView& m = moves[i];
    if (state && m.state != *state) continue;
    HX_TRY(move_view_parts(m, parts));
    const ListedOf* listed = nullptr;
    if (auto it = titles.find({m.repo, m.from}); it != titles.end()) listed = &it->second;
    const char* head_word = listed && m.change ? head_state_word(listed->head_state) : nullptr;
    size_t n = 0;
    row[n++] = value_member("actions", parts.actions);
    row[n++] = number_member("as_of", m.as_of);
    if (m.author) row[n++] = text_member("author", *m.author);
    if (m.author_id) row[n++] = number_member("author_id", *m.author_id);
    row[n++] = m.batch ? value_member("batch", parts.batch) : null_member("batch");
    if (!m.causes.empty()) row[n++] = value_member("causes", parts.causes);
    row[n++] = number_member("change", m.change);
    row[n++] = m.eta ? value_member("eta", parts.eta) : null_member("eta");
    if (m.first) row[n++] = text_member("first", *m.first);
    row[n++] = text_member("from", m.from);
    row[n++] = text_or_null_member("head", opt_text(m.head));
    if (head_word) row[n++] = text_member("head_state", head_word);
    if (m.held) row[n++] = text_member("held", *m.held);
    if (!m.on.empty()) row[n++] = text_member("on", m.on);
    row[n++] = m.prioritized ? value_member("prioritized", parts.prioritized) : null_member("prioritized");
    row[n++] = text_member("repo", m.repo);
    if (since[i]) row[n++] = number_member("since", *since[i]);
    if (m.stale) row[n++] = flag_member("stale", true);
    if (m.stale_reason) row[n++] = text_member("stale_reason", *m.stale_reason);
    row[n++] = text_member("state", m.state);
    if (listed && !listed->title.empty()) row[n++] = text_member("title", listed->title);
    row[n++] = text_member("to", m.to);
    row[n++] = text_or_null_member("url", opt_text(m.url));
    row[n++] = number_member("v", uint64_t{1});
    row[n++] = m.wait ? value_member("wait", parts.wait) : null_member("wait");
    row[n++] = text_member("why", m.why);
    text.object(std::span<const AnswerMember>(row, n));
  }
  text.end_list();
  return {};
}

Result<nlohmann::json> train_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string to, arg_required_str(call.args, "to"));
  return base::to_json_value(train_answer(*call.ctx.service, repo.repo, to));
}

constexpr OpArm kArms[] = {
    {"moves", moves_op},
    {"move", move_op},
    {"train", train_op},
};

constexpr OpTextArm kTextArms[] = {{"moves", moves_text}};

}  // namespace detail_move_views_ops

std::span<const OpArm> move_view_op_arms() { return detail_move_views_ops::kArms; }
std::span<const OpTextArm> move_view_op_text_arms() { return detail_move_views_ops::kTextArms; }

}  // namespace halvorix::daemon
