// The `log` op: the log of one check of a change (the tail, the whole log,
// each failed row's own lines), or the checks of its check result. Kept logs
// are scrubbed of the tenant's secrets once more on the way out: a log
// booked before a secret was set, or printed by a check the secret was not
// handed to, never shows its value. Beside it the ops over the flake ledger
// the judge keeps of the tests that failed in their suites: `flakes` and
// `unquarantine`; `test_history`, one test's runs from the per-test history
// joined with the check results that used them; and `forget_results`, which
// forgets stored results so that they run again.

#include "daemon/api/log_ops.hpp"
#include "core/per_test.hpp"
#include "daemon/api/check_rows.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_value.hpp"
#include "base/utf8.hpp"
#include "core/check_outcome.hpp"
#include "core/clock.hpp"
#include "core/failure_detail.hpp"
#include "core/redact.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/api/op_args.hpp"
#include "daemon/api/host_views.hpp"
#include "daemon/api/op_arms.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/booking/test_history.hpp"
#include "daemon/service/booking/verdict_files.hpp"
#include "daemon/service/booking/verdict_index.hpp"
#include "daemon/service/forge/mirror.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/judging/flake_ledger.hpp"
#include "daemon/service/jobs/measurements.hpp"
#include "daemon/service/moves/moves_shown.hpp"
#include "daemon/service/service.hpp"
#include "daemon/service/train/boarding.hpp"
#include "daemon/service/train/train_records.hpp"
#include "daemon/tokens.hpp"
#include "exec/output_cap.hpp"
#include "store/secret_store.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {

namespace detail_log_ops {

constexpr uint64_t kDefaultTail = 200;
constexpr uint64_t kMaxTail = 5000;
// The lines of one failed row cut from a log, at most.
constexpr size_t kRowLines = 40;
// The lines of a red check's log its entry shows.
constexpr size_t kTailLines = 40;

bool head_matches(std::string_view head, std::optional<std::string_view> prefix) {
  return !prefix || head.starts_with(*prefix);
}

const MoveView* find_move(const std::vector<MoveView>& moves, std::string_view repo, std::string_view from) {
  for (const auto& m : moves)
    if (m.repo == repo && m.from == from) return &m;
  return nullptr;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  if (text.empty()) return out;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) {
      if (at < text.size()) out.push_back(text.substr(at));
      break;
    }
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

bool passed_word(std::string_view word) {
  auto o = core::outcome_from_word(word);
  if (!o) return false;
  switch (*o) {
    case core::CheckOutcome::green:
    case core::CheckOutcome::reused:
    case core::CheckOutcome::not_affected:
    case core::CheckOutcome::flaky:
    case core::CheckOutcome::quarantined:
      return true;
    default:
      return false;
  }
}

// The store key of the check's kept log in the check result; none when the
// result records no run of it.
std::optional<std::string> log_key_of(const core::MoveVerdict& v, std::string_view check) {
  for (const auto& [name, key, third] : v.keys)
    if (name == check && !key.empty()) return key;
  return std::nullopt;
}

// A measurement named in `from`: "measure:<branch>:<check>" or
// "measure:<branch>><onto>:<check>".
struct MeasureName {
  std::string branch;
  std::optional<std::string> onto;
  std::string check;
};
std::optional<MeasureName> parse_measure_name(std::string_view from) {
  constexpr std::string_view lead = "measure:";
  if (!from.starts_with(lead)) return std::nullopt;
  const std::string_view rest = from.substr(lead.size());
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view branch = rest.substr(0, colon);
  const std::string_view check = rest.substr(colon + 1);
  MeasureName out;
  if (const size_t gt = branch.find('>'); gt != std::string_view::npos) {
    out.onto = std::string(branch.substr(gt + 1));
    branch = branch.substr(0, gt);
  }
  if (branch.empty() || check.empty()) return std::nullopt;
  out.branch = std::string(branch);
  out.check = std::string(check);
  return out;
}

// Every value of the tenant's secrets, to scrub what a log answer shows;
// empty when the call has no secret store.
std::vector<std::string> tenant_secret_values(const OpCall& call) {
  std::vector<std::string> values;
  if (!call.ctx.secrets || !call.ctx.service) return values;
  const auto& tenant = call.ctx.service->tenant_id;
  auto listed = call.ctx.secrets->list_secrets(tenant);
  if (!listed) return values;
  for (const auto& info : *listed) {
    auto got = call.ctx.secrets->get_secret(tenant, info.name);
    if (got && *got && !(*got)->first.empty()) values.push_back((*got)->first);
  }
  return values;
}

// Scrubs every value of the tenant's secrets from the text.
void redact_tenant_secrets(const OpCall& call, std::string& text) {
  const auto secrets = tenant_secret_values(call);
  if (!secrets.empty()) text = core::redact_text(core::redactor_for_secrets(secrets), text);
}

// Each failed row with the lines of the log that belong to it: the lines
// the log's own reading picks for the item of that label, else the lines
// that name it.
nlohmann::json failed_detail_of(std::string_view log, const std::vector<std::string>& failed) {
  nlohmann::json out = nlohmann::json::array();
  const auto lines = split_lines(log);
  const std::vector<core::FailureDetail> details = core::failure_details(log);
  uint64_t id = 0;
  for (const auto& row : failed) {
    ++id;
    nlohmann::json cut = nlohmann::json::array();
    auto detail = std::find_if(details.begin(), details.end(),
                               [&](const core::FailureDetail& d) { return d.label == row; });
    if (detail != details.end()) {
      for (const std::string& line : detail->lines) {
        if (cut.size() >= kRowLines) break;
        cut.push_back(line);
      }
    } else if (!row.empty()) {
      for (auto line : lines) {
        if (cut.size() >= kRowLines) break;
        if (line.find(row) != std::string_view::npos) cut.push_back(std::string(line));
      }
    }
    out.push_back({{"failed", row}, {"id", fmt::format("{}", id)}, {"lines", std::move(cut)}});
  }
  return out;
}

// The failed and standing rows the check result recorded for the check.
std::pair<std::vector<std::string>, std::vector<std::string>> rows_of(const core::MoveVerdict& v,
                                                                      std::string_view check) {
  std::vector<std::string> failed, standing;
  for (const auto& item : v.items) {
    if (item.check != check) continue;
    failed.insert(failed.end(), item.failed.begin(), item.failed.end());
    standing.insert(standing.end(), item.standing.begin(), item.standing.end());
  }
  return {std::move(failed), std::move(standing)};
}

// The first of the branch's measurements (newest first) of the check and
// `onto`, measured after `after`, finished, at a head with the prefix.
Result<std::optional<Measured>> finished_measurement(const seam::TenantStore& store, std::string_view repo,
                                                     std::string_view branch, std::string_view check,
                                                     const std::optional<std::string>& onto, uint64_t after,
                                                     std::optional<std::string_view> head_prefix) {
  HX_ASSIGN(std::vector<Measured> all, move_measurements(store, repo, branch));
  for (Measured& m : all) {
    if (m.check != check || m.onto != onto || m.at <= after) continue;
    if (m.state == "error" || m.state == "measuring" || !head_matches(m.head, head_prefix)) continue;
    return std::optional<Measured>(std::move(m));
  }
  return std::optional<Measured>{};
}

// A measurement as `log` shows it: shown, never counted. It keeps no whole
// log of its own, so what it shows is the tail it carried.
nlohmann::json measurement_answer(const OpCall& call, std::string_view repo, const Measured& m, uint64_t tail,
                                  bool full) {
  std::string text = m.log.value_or("");
  redact_tenant_secrets(call, text);
  const LogTail shown = tail_of_log(text, tail, full);
  nlohmann::json out = nlohmann::json::object();
  out["v"] = 1;
  out["repo"] = repo;
  out["from"] = m.from;
  out["head"] = m.head;
  out["check"] = m.check;
  out["state"] = "measured";
  out["result"] = m.state;
  out["at"] = m.at;
  out["secs"] = m.secs;
  out["backend"] = m.backend;
  out["measure"] = true;
  out["why"] = fmt::format("a measurement of {} (`measure`): shown, never counted as a check result", m.check);
  out["lines"] = shown.lines;
  out["truncated"] = true;
  out["failed_detail"] = nlohmann::json::array();
  out["failed"] = nlohmann::json::array();
  out["log"] = shown.text;
  if (m.onto) out["onto"] = *m.onto;
  out["kept"] =
      "only the tail a measurement carried: it was measured before its whole log was kept; `measure --again` keeps it";
  if (m.change) out["change"] = *m.change;
  return out;
}

// A check that ended on the head's own run before any check result of the
// head was booked.
Result<nlohmann::json> early_run_answer(const OpCall& call, std::string_view repo, std::string_view from,
                                        std::string_view head, std::string_view check, const EarlyResult& run,
                                        std::optional<uint64_t> change, uint64_t tail, bool full) {
  std::optional<std::string> text =
      run.run.log_key.empty() ? std::nullopt : store::read_run_log(call.store, run.run.log_key);
  if (!text) return fail(log_gone_error(check));
  redact_tenant_secrets(call, *text);
  const LogTail shown = tail_of_log(*text, tail, full);
  const std::string_view result = run.passed ? "green" : "red";
  nlohmann::json out = nlohmann::json::object();
  out["v"] = 1;
  out["repo"] = repo;
  out["from"] = from;
  out["head"] = head;
  out["check"] = check;
  out["state"] = "ended";
  out["result"] = result;
  out["at"] = run.run.at;
  out["why"] = fmt::format(
      "not a check result yet: {} ended {} on this head's own run, and no check result for the head is booked yet "
      "(a red is compared with the target before it is charged)",
      check, result);
  out["lines"] = shown.lines;
  out["truncated"] = shown.truncated;
  out["failed_detail"] = failed_detail_of(*text, run.run.failed);
  out["failed"] = run.run.failed;
  out["log"] = shown.text;
  if (change) out["change"] = *change;
  return out;
}

Result<nlohmann::json> log_op(const OpCall& call) {
  TenantService& service = *call.ctx.service;
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string from, arg_required_str(call.args, "from"));
  const std::optional<std::string> head = arg_str(call.args, "head");
  const std::optional<std::string> check = arg_str(call.args, "check");
  HX_ASSIGN(auto tail_arg, arg_number(call.args, "tail"));
  const bool full = arg_flag(call.args, "full");
  uint64_t tail = kDefaultTail;
  if (tail_arg) tail = static_cast<uint64_t>(std::trunc(std::clamp(*tail_arg, 1.0, double(kMaxTail))));
  const std::optional<std::string_view> head_prefix =
      head ? std::optional<std::string_view>(*head) : std::nullopt;

  // A measurement: shown, never counted.
  if (auto measure = parse_measure_name(from)) {
    HX_ASSIGN(auto found, finished_measurement(call.store, repo.repo, measure->branch, measure->check, measure->onto,
                                               0, head_prefix));
    if (found) return measurement_answer(call, repo.repo, *found, tail, full);
    std::string msg = fmt::format("no finished measurement of {} on {}", measure->check, measure->branch);
    if (head) msg += fmt::format(" at {}", *head);
    return fail(op_not_found("not_found", std::move(msg)));
  }

  HX_ASSIGN(auto change_arg, arg_number_at_most(call.args, "change", kArgCountMax));
  std::optional<uint64_t> change;
  if (change_arg && *change_arg >= 0) change = static_cast<uint64_t>(std::trunc(*change_arg));
  const std::shared_ptr<const std::vector<MoveView>> moves_shown = shown_moves(service);
  const std::vector<MoveView>& moves = *moves_shown;
  const MoveView* move = find_move(moves, repo.repo, from);
  if (!change && move && move->change) change = move->change;

  // The check result: the branch's own newest, or a later one of a unit
  // naming the change, or the one that judged it.
  HX_ASSIGN(std::optional<core::MoveVerdict> picked,
            latest_branch_verdict(call.store, repo.repo, from, head_prefix));
  std::optional<std::vector<std::string>> cars;
  bool others = false;
  if (change) {
    HX_ASSIGN(auto all, list_repo_verdicts(call.store, repo.repo));
    for (auto& v : all) {
      if (v.from == from || !head_matches(v.head, head_prefix)) continue;
      if (!core::on_names_change(v.on, *change)) continue;
      if (picked && v.at <= picked->at) continue;
      picked = std::move(v);
      others = true;
      break;
    }
  }
  if (!picked) {
    HX_ASSIGN(auto judging, find_judging_verdict(service, call.store, repo.repo, from, head_prefix));
    if (judging) {
      picked = std::move(judging->verdict);
      cars = std::move(judging->cars);
      others = picked->from != from;
    }
  }
  if (others && !cars) cars = unit_cars_of(picked->on);

  // A measurement of the check taken after the check result shows instead.
  if (check) {
    HX_ASSIGN(auto measured, finished_measurement(call.store, repo.repo, from, *check, std::nullopt,
                                                  picked ? picked->at : 0, head_prefix));
    if (measured) return measurement_answer(call, repo.repo, *measured, tail, full);
  }

  nlohmann::json out = nlohmann::json::object();
  out["v"] = 1;
  out["repo"] = repo.repo;
  out["from"] = from;

  if (!picked) {
    // The checks that ran on the move's own head ahead of the queue: the
    // head asked for, else its open work item's.
    const std::string run_head = head ? *head : move && move->head ? *move->head : std::string();
    const EarlyRuns runs = early_check_runs(service, repo.repo, from, run_head);
    if (check)
      if (auto run = runs.checks.find(*check); run != runs.checks.end())
        return early_run_answer(call, repo.repo, from, runs.head, *check, run->second, change, tail, full);
    out["state"] = "not_judged";
    out["why"] = head ? fmt::format("no check result for {} at {} yet", from, *head)
                      : fmt::format("no check result for {} yet", from);
    out["checks"] = nlohmann::json::array();
    std::map<std::string, bool> passed;
    for (const auto& [name, run] : runs.checks) passed.emplace(name, run.passed);
    out["ended"] = log_check_list(passed);
    // The text the branch's last check left at this head (any head of the
    // branch when none is known).
    std::string note = latest_check_text(service, repo.repo, check_note_field(from, run_head), from);
    if (!note.empty()) {
      redact_tenant_secrets(call, note);
      out["note"] = std::move(note);
    }
    if (change) out["change"] = *change;
    return out;
  }

  const core::MoveVerdict& v = *picked;
  out["to"] = v.to;
  out["head"] = v.head;
  out["commit"] = v.commit;
  out["green"] = v.green;
  out["on"] = v.on;
  if (auto recipe = read_recipe(call.store, v.commit)) out["train"] = base::to_json_value(*recipe);
  if (others) {
    out["judged_by"] = {{"verdict_of", v.from},
                        {"judged_commit", v.commit},
                        {"cars", cars ? nlohmann::json(*cars) : nlohmann::json(nullptr)}};
  }
  if (change) out["change"] = *change;

  if (!check) {
    out["checks"] = verdict_check_entries(call.store, v, false, kTailLines,
                                          [&](std::string& text) { redact_tenant_secrets(call, text); });
    return out;
  }
  const auto word = std::find_if(v.checks.begin(), v.checks.end(), [&](const auto& c) { return c.first == *check; });
  const auto key = log_key_of(v, *check);
  if (word == v.checks.end() && !key) {
    out["check"] = *check;
    out["state"] = "not_run";
    out["lines"] = 0;
    out["log"] = "";
    return out;
  }
  std::optional<std::string> text = check_log_text(call.store, v, *check);
  if (!text) return fail(log_gone_error(*check));
  redact_tenant_secrets(call, *text);
  const LogTail shown = tail_of_log(*text, tail, full);
  auto [failed, standing] = rows_of(v, *check);
  out["check"] = *check;
  out["result"] = word != v.checks.end() ? nlohmann::json(word->second) : nlohmann::json(nullptr);
  out["lines"] = shown.lines;
  out["truncated"] = shown.truncated;
  out["failed_detail"] = failed_detail_of(*text, failed);
  out["failed"] = failed;
  if (!standing.empty()) out["standing"] = standing;
  out["log"] = shown.text;
  return out;
}

// One row per test of the ledger, in key order: its failures in the suite,
// those that passed alone since its quarantine was last lifted, whether it
// is quarantined, and its newest failure (null when it has none).
Result<nlohmann::json> flakes_op(const OpCall& call) {
  HX_ASSIGN(std::vector<FlakeEntry> entries, read_flake_records(call.store));
  nlohmann::json rows = nlohmann::json::array();
  for (const FlakeEntry& e : entries) {
    nlohmann::json last = nullptr;
    if (!e.seen.empty())
      last = {{"at", e.seen.back().at}, {"repo", e.seen.back().repo}, {"head", e.seen.back().head},
              {"flaked", e.seen.back().flaked}};
    rows.push_back({{"test", e.test},
                    {"failures", e.seen.size()},
                    {"flakes", flakes_since_lift(e)},
                    {"quarantined", is_quarantined(e)},
                    {"last", std::move(last)}});
  }
  return rows;
}

// A person lifts a test's quarantine (once its fix merged): its sightings
// so far stop counting. `lifted` says whether the ledger knew the test.
Result<nlohmann::json> unquarantine_op(const OpCall& call) {
  if (!is_person_token(call.caller))
    return fail(op_invalid("a quarantine is lifted by a person, never an agent's token"));
  HX_ASSIGN(std::string test, arg_required_str(call.args, "test"));
  HX_ASSIGN(bool had, update_flake_record(call.store, test, core::now_unix_secs()));
  return nlohmann::json{{"lifted", had}};
}

// ---- forget_results --------------------------------------------------------------

// Forgets stored check results, so that the next run runs them again: one
// result by its key, or every red one whose log holds a text.
Result<nlohmann::json> forget_results_op(const OpCall& call) {
  const std::optional<std::string> key = arg_str(call.args, "key");
  const std::optional<std::string> red_log = arg_str(call.args, "red_log");
  const bool blank_log = red_log && base::trim_unicode_space(*red_log).empty();
  if (key.has_value() == red_log.has_value() || blank_log)
    return fail(op_invalid("give `key` or `red_log` (one of them, not empty)"));
  std::vector<std::string> keys;
  if (key) {
    if (Status checked = seam::check_store_key(*key); !checked) return fail(op_invalid(checked.error().to_string()));
    HX_ASSIGN(bool existed, store::forget_result(call.store, *key));
    if (existed) keys.push_back(*key);
  } else {
    HX_ASSIGN(keys, store::forget_failed_results(call.store, *red_log));
  }
  return nlohmann::json{{"forgotten", keys.size()}, {"keys", keys}};
}

// ---- test_history -----------------------------------------------------------------

constexpr uint64_t kDefaultTestRuns = 50;
constexpr uint64_t kMaxTestRuns = 500;

// One test's runs in a repo, newest first, with the check results that used
// each run; the counts cover every run, the list the newest `limit`.
Result<nlohmann::json> test_history_op(const OpCall& call) {
  HX_ASSIGN(Repo repo, resolve_repo_arg(call.store, call.args));
  HX_ASSIGN(std::string test, arg_required_str(call.args, "test"));
  HX_ASSIGN(std::optional<double> limit_arg, arg_number(call.args, "limit"));
  uint64_t limit = kDefaultTestRuns;
  if (limit_arg) limit = static_cast<uint64_t>(std::trunc(std::clamp(*limit_arg, 1.0, double(kMaxTestRuns))));

  HX_ASSIGN(std::vector<TestRun> runs, test_runs_of(call.store, repo.repo, test));
  std::set<std::string, std::less<>> logs;
  for (const TestRun& run : runs) logs.insert(run.key);
  HX_ASSIGN(std::vector<core::MoveVerdict> verdicts, list_repo_verdicts(call.store, repo.repo));
  VerdictsByLog uses;
  for (const core::MoveVerdict& v : verdicts)
    for (const auto& [check, key, note] : v.keys) {
      if (!logs.contains(key)) continue;
      bool green = false;
      for (const auto& [name, word] : v.checks)
        if (name == check) {
          const auto outcome = core::outcome_from_word(word);
          green = outcome && !core::is_failing(*outcome);
        }
      nlohmann::json& list = uses[key];
      if (!list.is_array()) list = nlohmann::json::array();
      list.push_back({{"from", v.from}, {"to", v.to}, {"head", v.head}, {"commit", v.commit}, {"check", check},
                      {"own", v.from != v.to}, {"green", green}, {"at", v.at}});
    }

  std::set<std::string> names;
  uint64_t total = 0, passed = 0, failed = 0, skipped = 0;
  nlohmann::json rows = nlohmann::json::array();
  for (const TestRun& run : runs) {
    TestRunSeen seen{run.at, run.check, run.move, run.commit, run.own, run.target, run.backend, run.key, run.prior};
    for (const core::Test& t : run.tests) {
      names.insert(t.name);
      ++total;
      std::string outcome = "skip";
      if (t.status == core::TestStatus::pass) {
        outcome = "pass";
        ++passed;
      } else if (t.status == core::TestStatus::fail) {
        outcome = "fail";
        ++failed;
      } else {
        ++skipped;
      }
      if (rows.size() < limit) rows.push_back(test_run_row(seen, TestResultSeen{t.name, outcome, t.secs}, uses));
    }
  }
  return nlohmann::json{{"repo", repo.repo},
                        {"test", test},
                        {"names", names},
                        {"counts", {{"runs", total}, {"passed", passed}, {"failed", failed}, {"skipped", skipped}}},
                        {"runs", std::move(rows)}};
}

constexpr OpArm kArms[] = {
    {"log", log_op},
    {"flakes", flakes_op},
    {"unquarantine", unquarantine_op},
    {"forget_results", forget_results_op},
    {"test_history", test_history_op},
};

}  // namespace detail_log_ops

std::optional<std::string> check_log_text(const seam::TenantStore& store, const core::MoveVerdict& verdict,
                                          std::string_view check) {
  if (const auto key = detail_log_ops::log_key_of(verdict, check))
    if (auto text = store::read_run_log(store, *key)) return text;
  return read_kept_log_copy(store, verdict.repo, verdict.from, check);
}

std::optional<std::vector<std::string>> unit_cars_of(std::string_view subject) {
  const size_t with = subject.find(" with ");
  if (with == std::string_view::npos) return std::nullopt;
  std::vector<std::string> words;
  std::string_view rest = subject.substr(with + 6);
  size_t at = 0;
  while (at < rest.size()) {
    while (at < rest.size() && std::isspace(static_cast<unsigned char>(rest[at]))) ++at;
    size_t end = at;
    while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
    if (end > at) words.emplace_back(rest.substr(at, end - at));
    at = end;
  }
  if (words.empty()) return std::nullopt;
  return words;
}

void redact_call_secrets(const OpCall& call, std::string& text) { detail_log_ops::redact_tenant_secrets(call, text); }

nlohmann::json failed_test_records(std::string_view log, const std::vector<std::string>& failed) {
  const std::vector<core::Test> reported = core::per_test_results(log);
  nlohmann::json out = nlohmann::json::array();
  for (const std::string& name : failed) {
    core::Test test{name, core::TestStatus::fail, std::nullopt};
    for (const core::Test& t : reported)
      if (t.name == name || core::test_names_match(t.name, name)) {
        test.secs = t.secs;
        break;
      }
    out.push_back(base::json_value_of_text(core::write_test(test)));
  }
  return out;
}

nlohmann::json verdict_check_entries(const seam::TenantStore& store, const core::MoveVerdict& verdict, bool with_tail,
                                     size_t tail_lines, const std::function<void(std::string&)>& redact) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [name, word] : verdict.checks) {
    const auto key = detail_log_ops::log_key_of(verdict, name);
    nlohmann::json entry = {{"check", name},   {"result", word},     {"state", "done"},
                            {"started", nullptr}, {"expected", nullptr}, {"eta", nullptr}};
    const bool red = std::find(verdict.reds.begin(), verdict.reds.end(), name) != verdict.reds.end();
    if (!red) {
      entry["log"] = (key && store::has_run_log(store, *key)) ||
                     has_kept_log_copy(store, verdict.repo, verdict.from, name);
      out.push_back(std::move(entry));
      continue;
    }
    std::optional<std::string> text = check_log_text(store, verdict, name);
    entry["log"] = text.has_value();
    if (text) {
      if (redact) redact(*text);
      if (with_tail) entry["tail"] = tail_of_log(*text, tail_lines, false).text;
      auto [failed, standing] = detail_log_ops::rows_of(verdict, name);
      if (key) {
        nlohmann::json prior = nlohmann::json::object();
        if (auto priors = latest_test_priors(store, verdict.repo, *key))
          for (const auto& test : failed)
            if (auto p = priors->find(test); p != priors->end()) prior[test] = base::to_json_value(p->second);
        if (!prior.empty()) entry["prior"] = std::move(prior);
      }
      entry["failed_detail"] = detail_log_ops::failed_detail_of(*text, failed);
      entry["failed"] = failed_test_records(*text, failed);
      if (!standing.empty()) entry["standing"] = standing;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

LogTail tail_of_log(std::string_view text, uint64_t tail, bool full) {
  const auto lines = detail_log_ops::split_lines(text);
  LogTail out;
  out.lines = lines.size();
  // A log whose middle was cut while its check ran holds only part of what
  // it printed, whatever is shown of it.
  out.truncated = exec::cut_marker_in_log(text);
  if (full) {
    out.text = std::string(text);
    return out;
  }
  const size_t keep = std::min<size_t>(lines.size(), std::max<uint64_t>(tail, 1));
  out.truncated = out.truncated || lines.size() > keep;
  const size_t first = lines.size() - keep;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.text += '\n';
    out.text.append(lines[i]);
  }
  return out;
}

Result<std::optional<JudgingVerdict>> find_judging_verdict(TenantService& service, const seam::TenantStore& store,
                                                           std::string_view repo, std::string_view from,
                                                           std::optional<std::string_view> head) {
  using detail_log_ops::head_matches;
  HX_ASSIGN(auto list, list_repo_verdicts(store, repo));
  // 1. The branch's own.
  for (const auto& v : list)
    if (v.from == from && head_matches(v.head, head)) return JudgingVerdict{v, std::nullopt};
  // 2. The unit its open move waits on.
  const auto moves = open_work_items_of(service, repo);
  const MoveView* item = detail_log_ops::find_move(moves, repo, from);
  if (!item) return std::optional<JudgingVerdict>{};
  if (item->wait && item->wait->unit && !item->wait->unit->empty()) {
    for (const auto& v : list) {
      if (v.commit != *item->wait->unit) continue;
      std::optional<std::vector<std::string>> cars;
      if (!item->wait->with.empty()) {
        cars.emplace();
        for (uint64_t n : item->wait->with) cars->push_back(fmt::format("#{}", n));
      } else {
        cars = unit_cars_of(v.on);
      }
      return JudgingVerdict{v, std::move(cars)};
    }
  }
  // 3. A unit naming its change whose commit is in its head's history.
  if (item->head && item->change && head_matches(*item->head, head)) {
    const std::string named = fmt::format("#{}", *item->change);
    const auto mirror = repo_mirror_path(service, repo);
    for (const auto& v : list) {
      auto cars = unit_cars_of(v.on);
      if (!cars || std::find(cars->begin(), cars->end(), named) == cars->end()) continue;
      if (is_ancestor_cached(service, repo, mirror, v.commit, *item->head)) return JudgingVerdict{v, std::move(cars)};
    }
  }
  return std::optional<JudgingVerdict>{};
}

std::span<const OpArm> log_op_arms() { return detail_log_ops::kArms; }

}  // namespace halvorix::daemon
