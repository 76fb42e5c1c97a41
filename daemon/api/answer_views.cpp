// The views table and the reduction of an answer by a view.
//
// The table is written in a compact notation, read once into a tree of
// nodes on first use:
//   name               a field kept as a single value
//   name=whole         kept whole; =backend a backend name; =dropped removed;
//   name=Shape         the shared shape of that name
//   name{a, b, ...}    an object of which only the listed fields survive
//   name[...]          a list whose elements follow what is inside; name[] a
//                      list of single values; name[[]] a list of lists
//   name{any: ...}     a map whose values follow what is after the colon;
//                      name{any} a map of single values
//   name(A | B)        alternatives, tried in order ("single value" is one)
// A line "Shape: ..." with a capitalised name defines a shared shape (a
// fields node); "op: ..." the view of an operation: a field list, a list
// ("[...]") or "whole".

#include "daemon/api/answer_views.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

namespace halvorix::daemon {

namespace detail_answer_views {

// The views are lists of what may pass: a field of an answer that its entry does not name is
// removed, so a new field must be added here before a viewer sees it. Each entry takes exactly one
// line, because the reader cuts the text at line breaks and an entry cannot run on. The name ends
// at the first ": " of the line; later ones, as in `{any: ...}`, belong to the notation. A capital
// first letter alone decides that a line is a shape and not an operation.
constexpr std::string_view kTable = R"views(
ItemShape: repo, branch, to, head, check, repro, excerpt, changed[], diff, attempts[{n, prompt, pushed, summary, host}], failed[], standing[], causes[{change, title, intent, commit, landed_at, files[]}]
OverlapShape: change, from, title, author, state, train_position, paths=whole, grain
QuestionShape: id, repo, from, asked_by, question, at, ruling, ruled_by, issue
ChampionShape: champion, own, since, evidence=EvidenceShape, challengers[{model, units, runs, log_e, log_threshold, screened, live_units, replayed, mean_loss, mean_loss_champion, live}], units, units_a_day, diverged, placebo{alarms, pair_units, per_pair_year}
EvidenceShape: units, runs, log_e, log_threshold, phase, mean_loss_from, mean_loss_to, since, replayed, live
StageItemShape: stage, repo, branch, to, change, head, url, state, since, age_secs, blocks{kind, why, turn{who, name, why}}
EtaShape: told, empty, p50_secs, p90_secs, lower_bound, bottleneck{stage, held, line}, red_rate, legs[{stage, work, per_hour, busy_hours, p50_secs, p90_secs, line}], missing[]
MoveShape: repo, from, to, head, change, url, title, state, why, actions[], first, on, wait{on, detail, position, of, with[], unit, unit_state, eta, sizes[], failing[], approval{head, guarded[], rules[], ci[], owners[], review, since, rejected{repo, from, head, by, at, note}}, phase, eta_secs, failed[], standing[], suspects[], culprit, bisect{from, to, of, probes}}, author, prioritized{by, at}, held, eta{position, of, start, verdict}, as_of, stale, stale_reason, since, ref, v, batch{id, position, size, in_flight}
CheckShape: check, result, log, state, started, expected, eta, tail, failed[{name, status, secs}], failed_detail[{failed, id, lines[]}], prior{any}, standing[]
WorkShape: whose, kind, repo, from, to, head, items[ItemShape], claimed_by, claimed_at, item, claimable, lease, attempts([{n, prompt, pushed, summary, host}] | single value), checks[{check, failed[], repro}], pushed, at, handed_back, age_secs, backlog, blocks, holder, why, since, heard_secs, due, stale, issue, title, url, labels[], first, opened, blocked_by[], change, number, author, body, blocking[], comments[{author, body, at}], text
TaskRunShape: id, task, argv[], requires[], priority, state, why, said=dropped, outcome, code, by, asked, started, ended, backend=backend, lease=dropped, budget, until, deadline, attempts, cpu=dropped, daemon=dropped, engine, spec=whole
RunShape: id, repo, ref, sha, state, backend=backend, file, uploaded, steps=whole, queued, started, secs, exit, by, why
health: v, last_pass, version, as_of, stale, stale_reason, passes, errors{any}, errors_said=dropped, latency{events, p50_ms, p90_ms, by_kind{any: {events, p50_ms, p90_ms}}}, push_seen{pushes, p50_ms, p95_ms, max_ms, recent[{repo, branch, sha, pushed_at_ms, seen_at_ms, ms, via}], polling{any: {every_secs, busy, stretched}}}, heals{any}, recent_heals[{at, kind, subject=dropped, detail=dropped}], stuck[{task, repo, secs, bound, op{kind, what=dropped, task, secs}}], deadlines=dropped, services=dropped, disk=dropped, alarms=dropped, alarm_channels{own{hooks, says}, operator=dropped}, canary=dropped, reach=dropped, claim_backlog{unclaimed, claimed, items, oldest_secs, p50_age_secs, normal_secs, past_normal, why{any}, hosts[]}, pause{paused, for_secs, quiet, staged, keeps, running[{tenant, job, repo, move, check, elapsed, expected, why}]}, running, capacity{backends[{backend=backend, kind, enabled, in_use, capacity, load}], queue[{repo, from, head, since}], running, load, machine{takes, pressure, pressure_setpoint}}, side_threads{any: {running, started, last_started, last_ended}}, adoption{at, engine, adopted[{repo, move, check, key, engine, elapsed, cancelled}], notes=dropped}, webhooks{any: {registered, url, result, error, registered_at, last_delivery{at, kind, id}, last_delivery_ago, silent, via, forge_last_response, open_list{listed_at, read_again_after, missed}, access{pull, push, admin, error, at}}}, landing{any: {how, says}}, forge_budget=whole, agent_budget{dollars, tokens, attempts_ceiling, spent{dollars, tokens, attempts}, reached, waiting}, flow{landed_to_live{last_secs, pending_secs, pending, normal_secs}, promotion_lag[{repo, from, to, state, lag_secs, why}], intake[{repo, target, waiting, since_advance_secs, stall_secs, normal_secs, stalled, stall{for_secs, normal_secs, doing, counts[], causes[{cause, checks[], prs[]}], first}}]}
watch: v, next, events[{v, seq, at, tenant, kind, id, replay, repo, change, ref, from, state, detail, line, data{head, to, author, author_id, owner, unowned, id, alarm, subject, kind, items[ItemShape], rung{name, n, of, agent, owner}, text, whose, reason, fix, why, label, tests[], commit, files[{file, how}], backend=backend, since, signature, changes[{repo, from, change}], cleared, at, summary[], green, red, issue, title, url, holder, change, issues[]}}]
my_work: v, who, next, items[{repo, from, change, ref, kind, item, head, rung{name, n, of, agent, owner}, line, text}], unowned[{repo, from, change, kind, head, rung{name, n, of, agent, owner}, line, text, author{forge, mapped}, claimed_by}], moves[{repo, from, change, ref, state, why, overlaps[OverlapShape]}], questions[QuestionShape], issues[{repo, issue, title, url, change, from, state, line}]
me_update: whole
jobs: [{job, state, position, tenant, repo, move, from, change, started, to, serves, head, check, backend=backend, backend_id=dropped, backend_name, elapsed, expected, key, adopted, why, detail=dropped}]
capacity: backends[{backend, owner, kind, size, price_per_min, running, accept{accept, why, start_latency, run_secs, cost}, enabled, in_use, capacity}], queue[{repo, from, head, since, demand=whole, merges}], queued, running, eta_secs
job_cancel: cancelled[], repo, move
move_cancel: cancelled[], repo, move, resumes
hold_known: held, line
holds: [{repo, from, change, head, reason, fix, by, at, live, line}]
prioritize: repo, change, first, by, ref, held, budget{landings, landed, ended, share=dropped}
brain: tenant, champion, note, models[{name, semver, role, kind, answers[], champion_of[], installed, health, learned_through{at, id}, state, runs_learned, p99_micros, card{question, intended, tuned_on, limits[], data[{kind, field, why, facts, carried, coverage}]}, scores{any: {units, mean_loss, fallback}}}], learners=dropped, questions{any: {kind, contested, unit, loss, units, runs, censored, gathering, champion, tenant=ChampionShape, repos{any: ChampionShape}, models{any: {units, mean_loss, replayed, live, fallback, finished, quantile_score, ln_err, censored, censored_loss, brier, calibration{n, brier, reliability, resolution, uncertainty, within, bins[{n, said, seen}]}, distribution{n, pit[], coverage50, coverage80, width50, width80}}}, policies{any: {decisions, slice, matched, snips, dr, ess}}, logged{decisions, slice, matched, snips, dr, ess}}}, swaps[{question, repo, from, to, reason, at, trigger, evidence=EvidenceShape}], weeks[{week, decided_by{any}}], watermark{at, id}, progress{caught_up, through, days_done, days_total}, state, rebuild{progress{caught_up, through, days_done, days_total}, state, learned_through{at, id}, models[]}, pins[{question, tenant, why, who=dropped, at}], slice{share, default, set{share, why, who=dropped, at}}, decisions{any: whole}, estimate{model, champion, duration_secs, p_green, backend=backend, size, why=dropped, confidence}
rate: target, up, by, agent, fact, learned
artifact: repo, from, onto, to, check, head, state, outputs[], missing[], sha, size, get, offset, next, data
measure: repo, from, change, check, head, state, by, at, secs, backend=backend, why, log, key, counted, to, onto, file, artifacts{sha, size, outputs[], missing[], get}
alarms: [{name, subject, detail, names[], audience, since, change{repo, branch}, group}]
flow: whole
unshipped: at, window_hours, total, stages{any}, labels[{stage, label}], oldest=StageItemShape, eta=EtaShape, repos{any: {total, stages{any}, oldest=StageItemShape, eta=EtaShape, items[StageItemShape]}}
moves: [MoveShape]
move: move=MoveShape, verdicts[{repo, from, to, head, to_sha, commit, green, checks[[]], reds[], items[ItemShape], flakes[ItemShape], backend=backend, secs, engine, config, at, culprit, seen, notes[], keys[[]], on, tree, saved_secs, saved_cost, blocked[]}], checks[CheckShape], eta{verdict, basis}, train[{commit, to, onto, cars[], rebuild[]}], judged_by{verdict_of, judged_commit, cars[]}, checks_head, checks_current, work_why{class, why, details=whole}, head_seen, landed{at, to, head, commit, change, title, batch[]}, log[], work=WorkShape, work_text, measurements[{repo, from, change, check, head, state, by, at, secs, backend=backend, why, log, counted, to, onto, file, artifacts{outputs[], missing[], sha, size, get}}], conflict{head, onto, to, attempt(single value | {resolved{commit, files[]}, real{files[]}, failed{error}}), files[], created[], regen_secs, settled[[]], why, since, timed_out}, pushes[{at, repo, from, number, old, new, to, onto, by, reason, files[[]], result}]
train: repo, to, onto, prefixes[{n, commit, cars[], verdict, rebuild[], published}], refs_failed=dropped
changes_touching: repo, from, to, tip, grain, note, changes[OverlapShape]
verdicts: [{repo, from, to, head, green, reds[], checks, secs, backend=backend, seen, at, culprit, failing[{check, result, own[], target[]}]}]
log: repo, change, ref, train{commit, to, onto, cars[], rebuild[]}, judged_by{verdict_of, judged_commit, cars[]}, from, to, head, commit, green, state, why, checks[CheckShape], check, result, lines, truncated, failed[], failed_detail[{failed, id, lines[]}], standing[], log, on, v, at, ended[{check, result}], note, measure, secs, backend=backend, onto, kept
repos: [{repo, forge=whole, config_branch, budget=whole, paused, config, shadow, theirs[], targets[], agents, issues=whole, identity=whole, forks=whole, conflicts=whole, backends_off[], webhook, project, id, config_drift[{config_branch, target, files[]}]}]
projects: [{id, name, title, auto, budget=whole, repos[]}]
tenant: tenant, title
tenant_title: tenant, title
project_set: id, name, title, auto, budget=whole, repos[]
backends: summary, text, backends=whole, compute[{backend, size, price_per_min}], compute_on
branch_files: []
branch_file: ok, error, to, matrix=whole, waves=whole, checks=whole, deadline, approve=whole, text
events: [{repo, file, to, event, sha, state, blocks, checks[[]], reds[], why, backend=backend, at, secs}]
run_event: queued[], at
branch_file_check: ok, error, to, matrix=whole, waves=whole, checks=whole, deadline, approve=whole, text
import_workflow: whole
spend: from, rows[{repo, owner, size, rollup=whole}], view{compute=whole, elastic[{backend=backend, jobs, billed_minutes, cost_actual, peak_jobs_per_hour}], agents=whole, money=whole, api{any: {left=whole, pace=whole, spend=whole, growing=whole}}}
advice: from, to, advice[whole]
usage: records[{id, tenant, repo, move, check, kind, backend=backend, backend_owner, size, started, ended, day, minutes, seconds, saved_minutes, vcpu_seconds, cost, cost_basis, outcome, waste, cache, key, picker=dropped, superseded, speculative, engine, corrects, price_ceiling, rekeyed, head, superseded_by{cause, by}}], next, more
facts: facts([{id, at, known_at, kind, repo, change, actor, source, confidence, data{branch, to, from, result, secs, backend=backend, owner, size, commit, engine, config, reds[], checks[[]], culprit, check, move, minutes, outcome, waste, attempt, attempts, pushed, number, who, why, what, verdict, note, signature, class, fingerprint, minutes_lost, failure, fix, depth, running, open, states=whole, red, rung, how, via, tip, line, left=whole, hourly=whole, repos[], change, green, id, name, state, committed, swap_secs, sample, task, run, code, priority, budget, operator, op, subject=dropped, detail=dropped}}] | single value), more, total, by_kind{any}, by_source{any}, by_kind_source[{kind, n, source}], first, last
backfill: repo, running, started, why, at, complete, calls, pages, raw_bytes, bytes, package_bytes, clone_bytes=dropped, held=dropped, covered=whole, derived=whole, harvester, schema
metrics: whole
autofix: whole
fix_feedback: id
fact: id
costs: from, to, reference=whole, prices{version, effective}, totals{runs, hits, agent_attempts, minutes, cost_actual, cost_reference, cost, records, seconds, waste_minutes}, by_day[{day, runs, hits, agent_attempts, minutes, cost_actual, cost_reference, cost}], by_backend[{backend, owner, size, runs, hits, agent_attempts, minutes, cost_actual, cost_reference, cost}], by_check[{repo, check, runs, hits, agent_attempts, minutes, cost_actual, cost_reference, cost}], by_change[{repo, move, runs, hits, agent_attempts, minutes, cost_actual, cost_reference, cost}], per_change{changes, mean, median, p90}, cache{hits, misses, hit_rate_permille, saved_minutes, saved_cost}, picker=dropped, waste[{class, runs, hits, agent_attempts, minutes, cost_actual, cost_reference, cost}], superseded=whole, saved=whole, spend=whole, superseded_work=whole, series=whole
whatif: whole
ladders: [{repo, to, red=whole, conflict=whole}]
agents: [{who, first, last, calls, last_op, holds[{repo, from, to}]}]
tenant_tokens: [{id, who, scopes[], expires, logins[], reach[], member, kind, via, forge{login, id, verified}}]
member_add: token, id, who, scope, expires, command
member_link: linked, logins=whole
member_remove: revoked
join_token: token, id, who, scope, expires, command
hub_bind: bound
hub_unbind: unbound
hosts: whole
host_set: whole
host_remove: whole
join_tokens: whole
join_token_mint: whole
join_token_revoke: whole
cloud: linked, relay, acknowledged, goes_up[], asks[], never_leaves[], managed, hub_pinned, bound=dropped, webhooks[]
cloud_claim: account, code, url, expires, next
cloud_binds: binds[{iss, sub, email, account, at}], audit[whole], bound{iss, org, fetched, keys[{kid, x}]}
cloud_console: ceiling, issuer{kind, iss, org, fetched, keys=dropped}
cloud_unbind: removed{kind, iss, org, fetched, keys=dropped}
accounts: [{name, scopes[], created}]
account_add: added, scope
account_remove: removed
account_password: changed
standing: repo, base, checks[{check, rows[], seen_on[], last_seen}]
members: [{id, who, scopes[], expires}]
work: [WorkShape]
hooks: text, events[]
secrets: [{name, scope{repos[], branches[], checks[], untrusted, as_file}, set_at, last_used_at, last_used_by{at, check, repo, branch, move, run}, use_count, recent_uses[{at, check, repo, branch, move, run}], injectable}]
landed: [{repo, to, tip, done, waiting, attempts, at, seen, secs, steps[{step, state, detail, said=dropped, secs}]}]
releases: series[{repo, from, to, name, series, since}], engine, engine_since, engine_history[{version, from, at, rolled_back, pause_secs}], releases[{repo, to, commit, landed, changes[], live, landed_to_live_secs, steps[{step, detail, state, secs}]}]
shadow: engine, compared, agree, replay=whole, live=whole, cutover_gate, differ, unexplained, code=whole, by_cause{any}, would=whole, comparisons[{repo, number, from, to, head, ours, theirs, our_reds[], their_reds[], our_blocked[], secs, backend=backend, engine, at, cause, source}]
api_usage: {any: {guest, usage=whole}}
limits: standards{version, effective}, tenant, limits[{provider, name, account, kind, value, per, unit, source, verified, note, left, used}]
latency: verdicts, p50, p90
flakes: [{test, failures, flakes, quarantined, last=whole}]
test_history: repo, test, names[], counts{runs, passed, failed, skipped}, runs[{test, outcome, secs, at, check, move, commit, own, target, backend=backend, log, prior, verdicts[{from, to, head, commit, check, own, green, at}]}]
shadow_replay: merged, queued=whole, already_compared=whole, no_verdict_of_theirs=whole, head_or_base_gone=whole
unquarantine: lifted
explain: repo, number, from, to, head, ours, theirs, our_reds[], their_reds[], our_blocked[], secs, backend=backend, engine, at, cause, source
repo_add: repo, forge=whole, config_branch, budget=whole, paused, config, shadow, theirs[], targets[], agents, issues=whole, identity=whole, forks=whole, conflicts=whole, backends_off[], webhook, project, id, landing{how, says}
webhook_sync: [{repo, result, error, url}]
webhook_secret: repo, url, content_type, secret, set, note, hook
setup_checklist: red, rows[{id, title, state, red, why, fix{label, op, args=whole, input{name, label, placeholder}}, how, needs{id, title, ok}, cost, choice, declined{by, at, note}}]
setup_choose: choices{any: {by, at, note}}
repo_remove: removed
pause: repo, forge=whole, config_branch, budget=whole, paused, config, shadow, theirs[], targets[], agents, issues=whole, identity=whole, forks=whole, conflicts=whole, backends_off[], webhook, project, id
resume: repo, forge=whole, config_branch, budget=whole, paused, config, shadow, theirs[], targets[], agents, issues=whole, identity=whole, forks=whole, conflicts=whole, backends_off[], webhook, project, id
set_budget: repo, forge=whole, config_branch, budget=whole, paused, config, shadow, theirs[], targets[], agents, issues=whole, identity=whole, forks=whole, conflicts=whole, backends_off[], webhook, project, id
backend_enable: backends=whole
backend_disable: backends=whole
release_series: series, was, next_version, save=whole
save_branch_file: commit, to, from, would, change, url, approved, takes_effect
rejudge: forgotten, comparisons_forgotten, results_forgotten
remerge: remerged[{change, from, head, state}], skipped[{change, why}], policy[{files, take}]
work_dismiss: dismissed, reset, repo, from, head, kind, handed_back, attempts, rung{name, n, of, agent, owner}, claimed_by, by, reason, fact
ladder_reset: dismissed, reset, repo, from, head, kind, handed_back, attempts, rung{name, n, of, agent, owner}, claimed_by, by, reason, fact
forget_results: forgotten, keys[]
set_hooks: whole
notify_kinds: [{kind, label, operator, fields[{name, label, secret, placeholder, required}]}]
notify_channels: [{id, kind, name, target, personal, last_test{at, ok, why}}]
notify_channel_add: id, kind, name, target, personal, last_test{at, ok, why}
notify_channel_test: ok, why, at
notify_channel_remove: removed
set_own_backends: backends=whole
tasks_list: tasks[{task, spec=whole, priority, last=TaskRunShape, last_success, source, by, schedule, cron, paused{by, at}, next{at, due, why}, live[TaskRunShape], not_running{since, why}, error}], series[{task, by, next{due, why}}], alarms[{name, subject, since, detail}], text, running[TaskRunShape]
tasks_set: tasks[]
tasks_save: task, spec=whole, created
tasks_pause: task, paused
runs_add: id, task, argv[], requires[], priority, state, why, said=dropped, outcome, code, by, asked, started(single value | []), ended, backend=backend, lease=dropped, budget, until, deadline, attempts, cpu=dropped, daemon=dropped, engine, spec=whole, continuous, run=TaskRunShape
runs_list: [TaskRunShape]
runs_log: text, next, run=TaskRunShape
runs_show: id, task, argv[], requires[], priority, state, why, said=dropped, outcome, code, by, asked, started, ended, backend=backend, lease=dropped, budget, until, deadline, attempts, cpu=dropped, daemon=dropped, engine, spec=whole
runs_cancel: id, cancelled, task, stopped
set_limits: limits[{provider, account, kind, value}]
set_secret: set, scope_only, from=whole, to=whole
delete_secret: deleted
set_forge_token: set, repo
agent_budget: dollars, tokens, attempts_ceiling, spent{dollars, tokens, attempts}, reached, waiting
set_agent_budget: dollars, tokens, attempts_ceiling, spent{dollars, tokens, attempts}, reached, waiting
set_owners: []
done: repo, branch, asked, owner, step, overlaps[OverlapShape], overlaps_after
poke: repo, branch, changed[], asked
claim: work=WorkShape, why, prompt, rulings[{question, ruling}], comments_error, rung{name, agent, budget, timeout_secs, text, n, of}
report: attempts, work, why, issue, change, holder
recheck: asked, head, checks[], results_forgotten
ask: id, issue
run: id, run=RunShape
runs: [RunShape]
run_log: run=RunShape, done, cells=whole, log, next, cut
run_cancel: id, was, stops
questions: [QuestionShape]
answer: id, repo, from, asked_by, question, at, ruling, ruled_by, issue
approve: repo, from, head, by, at
reject: repo, from, head, by, at, note
approval_diff: repo, from, to, head, files[{path, patch, cut}]
seams: whole
)views";

// Owns the nodes and the names that lead to them. Nodes refer to each other by plain pointers, so
// they live in a deque: adding at its end leaves existing elements where they are, and so does
// moving the whole deque. A vector here would leave dangling pointers as soon as it grew.
struct Table {
  std::deque<ViewNode> nodes;
  // The transparent comparison allows a lookup by string_view without making a string first.
  std::map<std::string, const ViewNode*, std::less<>> shapes;
  std::vector<std::pair<std::string, const ViewNode*>> views;  // table order
  // One shared node for each kind that has no parts of its own. Fields across the table point at
  // these four, and so a change to one of them would change all of those fields.
  const ViewNode* dropped = nullptr;
  const ViewNode* single = nullptr;
  const ViewNode* whole = nullptr;
  const ViewNode* backend = nullptr;
};

// A reader of one entry's notation. The table is the program's own text: a
// fault in it is a fault of the build, caught by the tests that read every
// view.
class Reader {
 public:
  // Reads one entry from left to right. `i_` is the position and does not pass the end of the
  // text, which the substr calls rely on. `ok_` turns false at the first fault and is not set
  // back, so a caller has to look at it once at the end and not after each step.
  Reader(Table& t, std::string_view text) : t_(t), s_(text) {}

  // Blanks at the end are passed over before the test. An entry counts as read only when this
  // holds as well as ok(), so text left over after a complete root makes the entry faulty.
  bool done() {
    skip();
    return i_ >= s_.size();
  }
  bool ok() const { return ok_; }

  // An entry's root: a list, "whole", or a field list.
  const ViewNode* root() {
    skip();
    // A bracket or brace starts a list, map or object, and node() reads those. Anything else is
    // either the bare word "whole" or the first field name of an unbraced list, as in `repo,
    // branch, asked`.
    if (peek('[') || peek('{')) return node();
    if (word_ahead("whole")) {
      i_ += 5;
      return t_.whole;
    }
    // Zero as the closing character makes the list run to the end of the text, since a root field
    // list has no brace around it.
    return field_list(0);
  }

 private:
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // Skips blanks first and so may move the position even when the answer is no. That is why the
  // notation can be spaced freely around its signs.
  bool peek(char c) {
    skip();
    return i_ < s_.size() && s_[i_] == c;
  }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }
  // Records a missing sign instead of throwing. Reading goes on until the loops that test `ok_`
  // stop, and the result is then refused as a whole by the lambda that started the reader.
  void expect(char c) {
    if (!eat(c)) ok_ = false;
  }
  // Looks without consuming; a caller that accepts the word steps over it by adding its length,
  // such as 5 for "whole" or 3 for "any".
  bool word_ahead(std::string_view w) {
    skip();
    if (s_.substr(i_, w.size()) != w) return false;
    const size_t end = i_ + w.size();
    // The word must end here, so a longer name that merely begins with it is not mistaken for it:
    // "anything" does not match "any", and neither does "any_of".
    return end >= s_.size() || !(std::isalnum(static_cast<unsigned char>(s_[end])) || s_[end] == '_');
  }
  std::string name() {
    skip();
    const size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_')) ++i_;
    // An empty name is a fault, for example where a sign stands in place of a field. The empty
    // string is still returned so that the caller can finish its step.
    if (i_ == start) ok_ = false;
    return std::string(s_.substr(start, i_ - start));
  }
  // Gives a writable pointer while the node is being filled; the rest of the table sees it as
  // const. The pointer holds through the nested calls that add more nodes, because the deque does
  // not move its elements.
  ViewNode* make_mut(ViewKind kind) {
    t_.nodes.push_back(ViewNode{kind, {}, {}, {}});
    return &t_.nodes.back();
  }

  // Fields up to the closing character (0: the end of the text).
  const ViewNode* field_list(char close) {
    ViewNode* n = make_mut(ViewKind::fields);
    while (ok_) {
      skip();
      // Tested before a name is read, so `{}` gives an object view with no fields, which lets no
      // member through, and a comma just before the end is accepted.
      if (close ? peek(close) : i_ >= s_.size()) break;
      std::string field = name();
      // A bare name means a single value. If the answer holds an object or a list under that name,
      // the reduction turns it into null, so structured fields have to be spelled out or marked
      // whole.
      const ViewNode* value = t_.single;
      if (eat('=')) {
        value = node();
      } else if (peek('{') || peek('[')) {
        value = node();
      } else if (eat('(')) {
        // The opening parenthesis has been eaten by the test; alternatives() reads on from there
        // and eats the closing one.
        value = alternatives();
      }
      bool listed = false;
      // The first mention of a field counts. A repeat is still read in full, so that the position
      // moves past it, and then left out, which keeps the names in the list distinct.
      for (const auto& f : n->fields) listed = listed || f.first == field;
      if (!listed) n->fields.emplace_back(std::move(field), value);
      // Without a comma the list ends here, whatever comes next. For "repo branch" the loop stops
      // after `repo`; the text that remains then fails expect() in a nested list or done() at the
      // root, and the entry is refused.
      if (!eat(',')) break;
    }
    // A second list of the same fields, sorted by name, for the forward search in field_node().
    // That function takes equal sizes of both lists as the sign that this one is filled, so it has
    // to be built after the last field is in.
    for (const auto& [name, value] : n->fields) n->by_name.emplace_back(name, value);
    std::sort(n->by_name.begin(), n->by_name.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return n;
  }

  // The order written is the order tried, and the first that fits is used. In `attempt(single
  // value | {resolved{...}, ...})` a text or number takes the first and an object the second. At
  // least one alternative is read, because the loop tests for the bar only after a node.
  const ViewNode* alternatives() {
    ViewNode* n = make_mut(ViewKind::alternatives);
    do {
      n->items.push_back(node());
    } while (ok_ && eat('|'));
    expect(')');
    return n;
  }

  // Reads whatever can stand as a value: a brace opens a map or an object, a bracket a list, and a
  // word names one of the shared nodes or a shape. It calls itself for what is nested, so the
  // depth of the notation is the depth of the recursion.
  const ViewNode* node() {
    skip();
    if (eat('{')) {
      // "any" right after the brace makes this a map with free keys. An object view therefore
      // cannot have a field called `any` in first place.
      if (word_ahead("any")) {
        i_ += 3;
        ViewNode* m = make_mut(ViewKind::map);
        // `{any}` has no colon and its values are single; `{any: {units, mean_loss}}` reads
        // another node, which then holds for the value under each key.
        m->items.push_back(eat(':') ? node() : t_.single);
        expect('}');
        return m;
      }
      const ViewNode* f = field_list('}');
      expect('}');
      return f;
    }
    if (eat('[')) {
      ViewNode* l = make_mut(ViewKind::list);
      // `[]` gives a list of single values. For `[[]]` the outer call sees '[' and not ']', so it
      // reads a node, and that inner call makes the list of single values.
      l->items.push_back(peek(']') ? t_.single : node());
      expect(']');
      return l;
    }
    // Checked ahead of name() because "single value" is two words and name() stops at the blank.
    // The second word may be left out.
    if (word_ahead("single")) {
      i_ += 6;
      if (word_ahead("value")) i_ += 5;
      return t_.single;
    }
    const std::string word = name();
    if (word == "whole") return t_.whole;
    if (word == "backend") return t_.backend;
    if (word == "dropped") return t_.dropped;
    // The shape's node is shared by pointer, not copied, so one shape can hang under many views.
    // It has to be in the map already, which is why shapes are read before operations.
    if (auto it = t_.shapes.find(word); it != t_.shapes.end()) return it->second;
    // An unknown word is a fault of this attempt only: for a shape it may just mean that the one
    // it names has not been read yet. The node returned is a filler that keeps pointers non-null;
    // the caller discards the result because `ok_` is false.
    ok_ = false;
    return t_.single;
  }

  Table& t_;
  std::string_view s_;
  size_t i_ = 0;
  bool ok_ = true;
};

// Built on the first call and only read afterwards. The static local makes C++ run the builder
// once even when several threads arrive together, and the nodes stay at their addresses until the
// program ends, so pointers into it may be kept.
const Table& table() {
  static const Table built = [] {
    Table t;
    // The four shared nodes have to exist before the first Reader runs, since it hands out these
    // pointers for bare names and for the words whole, backend and dropped.
    t.nodes.push_back(ViewNode{ViewKind::dropped, {}, {}, {}});
    t.dropped = &t.nodes.back();
    t.nodes.push_back(ViewNode{ViewKind::single, {}, {}, {}});
    t.single = &t.nodes.back();
    t.nodes.push_back(ViewNode{ViewKind::whole, {}, {}, {}});
    t.whole = &t.nodes.back();
    t.nodes.push_back(ViewNode{ViewKind::backend, {}, {}, {}});
    t.backend = &t.nodes.back();
    // Both lists hold views into the table's literal, which lasts as long as the program, so
    // nothing is copied at this stage. Splitting first and reading later lets an operation name a
    // shape wherever it stands in the text.
    std::vector<std::pair<std::string_view, std::string_view>> shapes, ops;  // (name, notation)
    std::string_view rest = kTable;
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      // On a last line without a break `nl` is npos, and substr then takes all that is left; the
      // next statement empties `rest`, which ends the loop.
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      const size_t colon = line.find(": ");
      // Passes over the empty line that follows the opening of the raw literal, and also any line
      // without ": ".
      if (line.empty() || colon == std::string_view::npos) continue;
      const bool shape = std::isupper(static_cast<unsigned char>(line[0]));
      (shape ? shapes : ops).emplace_back(line.substr(0, colon), line.substr(colon + 2));
    }
    // Returns the root only if the notation had no fault and was used up to its end. Nodes made by
    // an attempt that fails stay in the deque with no entry leading to them.
    const auto read = [&t](std::string_view notation) -> const ViewNode* {
      Reader r(t, notation);
      const ViewNode* root = r.root();
      return r.ok() && r.done() ? root : nullptr;  // a faulty entry has no view: refused, never shown whole
    };
    // A shape may name a shape defined after it: read the shapes again until
    // a round reads no new one.
    for (bool more = true; more;) {
      // A further round follows only if this one read something new, so the loop ends even when a
      // name can't be resolved. ChampionShape names EvidenceShape, which comes after it: the first
      // round fails on the former and reads the latter, the second reads ChampionShape, and the
      // third finds nothing new and stops.
      more = false;
      for (const auto& [name, notation] : shapes) {
        // A shape that has been read is not read again, so views that point at it keep pointing at
        // the one node; of two lines with the same name the first that reads well counts.
        if (t.shapes.contains(name)) continue;
        if (const ViewNode* root = read(notation)) {
          t.shapes.emplace(std::string(name), root);
          more = true;
        }
      }
    }
    // Operations come last, when the shapes are complete. One whose notation is faulty gets no
    // entry, so op_subject_class returns nullptr for it just as for an unknown name.
    for (const auto& [name, notation] : ops)
      if (const ViewNode* root = read(notation)) t.views.emplace_back(std::string(name), root);
    return t;
  }();
  return built;
}

// Looks only at the outer type of the value, not at its members or elements. Among alternatives
// this means that the first of two object views would take any object, even one with none of its
// fields. Null fits a single value but not a backend, which wants a string. For scalars,
// scalar_fits() in answer_text.cpp has to give the same answers.
bool fits(const ViewNode& n, const nlohmann::json& v) {
  switch (n.kind) {
    case ViewKind::dropped:
    case ViewKind::whole:
      return true;
    case ViewKind::single:
      return v.is_null() || v.is_boolean() || v.is_number() || v.is_string();
    case ViewKind::backend:
      return v.is_string();
    case ViewKind::fields:
    case ViewKind::map:
      return v.is_object();
    case ViewKind::list:
      return v.is_array();
    case ViewKind::alternatives:
      for (const ViewNode* a : n.items)
        if (fits(*a, v)) return true;
      return false;
  }
  return false;
}

}  // namespace detail_answer_views

// Finds the root view of an operation by its exact name, or nullptr when the table has none. A
// caller must treat nullptr as "no view" and not as "whole". The node belongs to the table and
// stays valid for the life of the program.
const ViewNode* op_subject_class(std::string_view op) {
  for (const auto& [name, root] : detail_answer_views::table().views)
    if (name.size() == op.size() && name == op) return root;
  return nullptr;
}

// The names come in the order of the table and are views into its strings, so they stay valid
// after the call and need no copy.
std::vector<std::string_view> ops_with_views() {
  std::vector<std::string_view> out;
  for (const auto& [name, root] : detail_answer_views::table().views) out.emplace_back(name);
  return out;
}

namespace detail_answer_views {

// The node of a field of a fields node, by the field's name; nullptr when it
// is not listed. `from` is where the search of the sorted list starts: the
// members of an object are asked for in ascending order.
const ViewNode* field_node(const ViewNode& view, std::string_view key, size_t& from) {
  // A node whose sorted list was not filled to match is searched one field at a time, and `from`
  // is then left alone. Nodes made by field_list() have equal sizes and take the faster way below.
  if (view.by_name.size() != view.fields.size()) {
    for (const auto& [name, node] : view.fields)
      if (name == key) return node;
    return nullptr;
  }
  while (from < view.by_name.size() && view.by_name[from].first < key) ++from;
  // `from` stays on the entry that was found, so asking for the same key again still works, while
  // a smaller key asked for later is not found. With the fields change, repo and state, asking for
  // "extra" moves the cursor to repo and finds nothing; "repo" is then found at once.
  if (from < view.by_name.size() && view.by_name[from].first == key) return view.by_name[from].second;
  return nullptr;
}

// Cuts the value down to what the view allows, from the top down. A part whose type does not match
// the view becomes null and raises no error, so a viewer sees a gap and not unlisted content. For
// scalars, scalar_outcome() in answer_text.cpp repeats these rules and has to change together with
// them.
void reduce_in_place(const ViewNode& view, nlohmann::json& value, const BackendLabel& label) {
  switch (view.kind) {
    case ViewKind::dropped:
      // Reached only when a dropped node is not a field, such as a root or an alternative; the
      // fields case removes a dropped member altogether, key included.
      value = nullptr;
      return;
    case ViewKind::single:
      if (!(value.is_null() || value.is_boolean() || value.is_number() || value.is_string())) value = nullptr;
      return;
    case ViewKind::whole:
      // Nothing below this point is looked at: nested names are not filtered and backend names
      // inside are not put through the label.
      return;
    case ViewKind::backend:
      // A backend that is not a text becomes null. With no label function the name stays as it
      // stands.
      if (!value.is_string()) value = nullptr;
      else if (label) value = label(value.get_ref<const std::string&>());
      return;
    case ViewKind::fields: {
      if (!value.is_object()) {
        value = nullptr;
        return;
      }
      // Works on the underlying map so that members can be erased during the walk. With the view
      // {repo, state}, the value {"extra": 1, "repo": "a", "state": [1]} loses `extra`, keeps "a",
      // and has `state` turned to null because a list is no single value. Listed fields that the
      // value lacks are not added.
      auto& members = value.get_ref<nlohmann::json::object_t&>();
      // One cursor serves the whole walk, because the JSON object keeps its keys sorted and so
      // asks for them in the ascending order that field_node() needs.
      size_t from = 0;
      for (auto it = members.begin(); it != members.end();) {
        const ViewNode* entry = field_node(view, it->first, from);
        if (!entry || entry->kind == ViewKind::dropped) {
          // erase returns the next member, so the iterator is stepped by hand only for members
          // that stay.
          it = members.erase(it);
          continue;
        }
        reduce_in_place(*entry, it->second, label);
        ++it;
      }
      return;
    }
    case ViewKind::list:
      // The test for an empty `items` also guards the front() call below.
      if (!value.is_array() || view.items.empty()) {
        value = nullptr;
        return;
      }
      // Elements that do not fit turn to null but are not removed, so the list keeps its length
      // and positions: under `reds[]`, ["a", {"x": 1}] becomes ["a", null].
      for (auto& v : value.get_ref<nlohmann::json::array_t&>()) reduce_in_place(*view.items.front(), v, label);
      return;
    case ViewKind::map:
      // The keys of a map pass through unfiltered, whatever they are; only the values are reduced.
      // A map is therefore the wrong view for an object whose key names must be withheld.
      if (!value.is_object() || view.items.empty()) {
        value = nullptr;
        return;
      }
      for (auto& [key, v] : value.get_ref<nlohmann::json::object_t&>())
        reduce_in_place(*view.items.front(), v, label);
      return;
    case ViewKind::alternatives:
      for (const ViewNode* a : view.items)
        if (fits(*a, value)) {
          // Only the first fitting alternative is applied, and its result stands even if the
          // reduction then empties it; later ones are not tried.
          reduce_in_place(*a, value, label);
          return;
        }
      // When no alternative fits, the value is withheld as null.
      value = nullptr;
      return;
  }
  value = nullptr;
}

}  // namespace detail_answer_views

// Opens field_node() to other modules. For one object, start `from` at 0 and ask for its keys in
// ascending order, as learn_shape() does, or use a fresh 0 for each single question, as keeps()
// does. A dropped field comes back as a node of that kind, not as nullptr, so the caller has to
// test for both.
const ViewNode* view_field(const ViewNode& view, std::string_view key, size_t& from) {
  return detail_answer_views::field_node(view, key, from);
}

// Leaves the caller's value untouched at the price of copying all of it, including the parts the
// view then removes. AnswerText uses this one, since it only borrows the values of its members.
nlohmann::json reduce_by_view(const ViewNode& view, const nlohmann::json& value, const BackendLabel& label) {
  nlohmann::json copy = value;
  detail_answer_views::reduce_in_place(view, copy, label);
  return copy;
}

// Reduces the caller's own value and moves it out, so no tree is copied; the argument must not be
// relied on afterwards. Suited to an answer that was built only to be sent.
nlohmann::json reduce_by_view(const ViewNode& view, nlohmann::json&& value, const BackendLabel& label) {
  detail_answer_views::reduce_in_place(view, value, label);
  return std::move(value);
}

}  // namespace halvorix::daemon
