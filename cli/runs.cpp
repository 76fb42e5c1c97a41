#include "cli/runs.hpp"

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_member.hpp"
#include "cli/answer_text.hpp"
#include "cli/client/install_client.hpp"
#include "cli/client/saved_logins.hpp"
#include "cli/home.hpp"
#include "cli/host_op.hpp"
#include "cli/login.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_call.hpp"
#include "cli/ci_run.hpp"
#include "daemon/service/jobs/run_records.hpp"
#include "daemon/tasks/task_runs.hpp"

namespace halvorix::cli {

namespace detail_runs {

using nlohmann::json;

using base::json_member;
using base::json_text;
using base::json_whole;

// The member's text, or `missing` where it holds no text.
std::string text_or(const json& object, const char* name, std::string_view missing) {
  const json& m = json_member(object, name);
  return m.is_string() ? json_text(m) : std::string(missing);
}


Result<std::shared_ptr<daemon::Home>> open_daemon_home() {
  HX_ASSIGN(std::filesystem::path path, daemon_home());
  keep_new_files_private();
  HX_ASSIGN(daemon::Home home, daemon::open_home_store(path));
  return std::make_shared<daemon::Home>(std::move(home));
}

void print_text(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(code);
}

}  // namespace detail_runs

using namespace detail_runs;

void sleep_pause(std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }

Outcome end_with(Result<ExitCode> code) {
  if (!code) return fail(std::move(code.error()));
  if (*code != 0) end_process(*code);
  return true;
}

Result<OpCall> runs_target(const std::optional<std::string>& tenant, bool operator_, bool host_mode) {
  if (operator_) {
    if (tenant) return fail("--operator or --tenant, not both");
    HX_ASSIGN(std::shared_ptr<daemon::Home> home, open_daemon_home());
    return OpCall([home](const std::string& op, const json& args) {
      return daemon::host_call(*home, std::nullopt, fmt::format("{}_host", op), args);
    });
  }
  if (host_mode && !tenant)
    return fail("on the daemon's host, name whose run it is: --tenant <name>, or --operator for the install's own");
  // A client runs as its login's tenant: a --tenant value is not used here.
  return install_caller(host_mode, host_mode ? tenant : std::optional<std::string>());
}

Result<json> run_arguments(const cmd::Run& run) {
  json env = json::object();
  for (const std::string& e : run.env) {
    auto eq = e.find('=');
    if (eq == std::string::npos) return fail("--env is K=V");
    env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  for (const std::string& s : run.secrets) {
    auto eq = s.find('=');
    const std::string name = s.substr(0, eq);
    const std::string var = eq == std::string::npos ? name : s.substr(eq + 1);
    env[var] = json{{"secret", name}};
  }
  // Members in this order; absent options are dropped below.
  json args = json::object();
  args["task"] = base::json_text_or_null(run.task);
  args["argv"] = run.argv.empty() ? json(nullptr) : json(run.argv);
  args["requires"] = base::json_text_or_null(run.requires_);
  args["os"] = base::json_text_or_null(run.os);
  args["arch"] = base::json_text_or_null(run.arch);
  args["priority"] = base::json_text_or_null(run.priority);
  args["env"] = env.empty() ? json(nullptr) : env;
  args["forge_budget"] = base::json_text_or_null(run.forge_budget);
  args["volume"] = base::json_text_or_null(run.volume);
  args["timeout"] = base::json_text_or_null(run.timeout);
  args["continuous"] = run.continuous ? json(true) : json(nullptr);
  args["name"] = base::json_text_or_null(run.name);
  return strip_nulls(std::move(args));
}

std::string run_list_line(const json& run) {
  std::string status;
  const json& outcome = json_member(run, "outcome");
  if (!outcome.is_null()) {
    const std::string said = outcome.is_string() ? outcome.get<std::string>() : "-";
    const json& code = json_member(run, "code");
    status = code.is_null() ? said : fmt::format("{} ({})", said, code.dump());
  } else {
    status = text_or(run, "state", "-");
  }
  return fmt::format("{}  {:20} {:14} {:14} {}\n", text_or(run, "id", "-"), text_or(run, "task", "-"), status,
                     text_or(run, "backend", "-"), text_or(run, "why", "-"));
}

int run_exit_code(const json& run) {
  const json& said = json_member(run, "outcome");
  if (!said.is_string()) return 75;
  const std::string outcome = json_text(said);
  if (outcome == "ok") return 0;
  if (outcome == "cancelled") return 130;
  if (outcome != "failed") return 75;
  const json& code = json_member(run, "code");
  if (code.is_number_unsigned()) {
    auto c = code.get<std::uint64_t>();
    return c >= 255 ? 255 : c < 2 ? 1 : static_cast<int>(c);
  }
  if (code.is_number_integer()) {
    auto c = code.get<std::int64_t>();
    return c >= 255 ? 255 : c < 2 ? 1 : static_cast<int>(c);
  }
  // No code: its command was stopped at its deadline, or it failed before
  // its command ran (a secret that does not read, its source), an error.
  return json_member(run, "why") == json(std::string(daemon::kRunStoppedAtDeadline)) ? 124 : 2;
}

StopAsked stop_on_interrupt() {
  static std::atomic<int> asked{0};
  struct sigaction on{};
  on.sa_handler = [](int) { asked.fetch_add(1); };
  sigemptyset(&on.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &on, nullptr);
  return [seen = std::make_shared<int>(0)] {
    const int now = asked.load();
    if (now == *seen) return false;
    *seen = now;
    return true;
  };
}

int follow_run_code(const OpCall& call, const std::string& id, std::FILE* out, std::FILE* err, const Pause& pause,
                    const StopAsked& stop_asked) {
  std::uint64_t from = 0;
  std::optional<std::string> waits_for;
  bool cancel_sent = false;
  // Asked again every 5 ms after news and while the run is young (most
  // runs end within a second, and each longer pause would be waited out at
  // their end); less and less often once nothing has moved for a second.
  auto quiet = std::chrono::milliseconds(5);
  auto still = std::chrono::milliseconds(0);
  for (;;) {
    if (stop_asked && stop_asked()) {
      // Stopped here: the run is stopped too, and its end is still shown.
      if (cancel_sent) return 130;
      auto cancelled = call("runs_cancel", json{{"id", id}});
      if (!cancelled) {
        fmt::print(err, "halvorix: run {} is not cancelled: {}\n", id, cancelled.error().to_string());
        std::fflush(err);
        return 130;
      }
      cancel_sent = true;
      fmt::print(err, "halvorix: run {}: cancelling it\n", id);
      std::fflush(err);
    }
    auto answer = call("runs_log", json{{"id", id}, {"from", from}});
    if (!answer) {
      fmt::print(err, "halvorix: run {}: {}; asking again\n", id, answer.error().to_string());
      std::fflush(err);
      pause(std::chrono::seconds(2));
      continue;
    }
    print_text(out, json_text(json_member(*answer, "text")));
    bool moved = false;
    if (auto next = json_whole(json_member(*answer, "next")); next && *next != from) {
      from = *next;
      moved = true;
    }
    const json& run = json_member(*answer, "run");
    const std::string state = json_text(json_member(run, "state"));
    if (state == "waiting") {
      std::string why = json_text(json_member(run, "why"));
      if (waits_for != why) {
        fmt::print(err, "halvorix: run {} waits: {}\n", id, why);
        std::fflush(err);
        waits_for = std::move(why);
      }
    }
    if (state == "done" && !moved) {
      fmt::print(err, "halvorix: run {} {}: {}\n", id, json_text(json_member(run, "outcome")),
                 json_text(json_member(run, "why")));
      std::fflush(err);
      return run_exit_code(run);
    }
    if (moved) {
      quiet = std::chrono::milliseconds(5);
      still = std::chrono::milliseconds(0);
    } else {
      pause(quiet);
      still += quiet;
      if (still >= std::chrono::seconds(1))
        quiet = std::min<std::chrono::milliseconds>(quiet * 2, std::chrono::milliseconds(500));
    }
  }
}

Result<ExitCode> run_command(const cmd::Run& run, const OpCall& call, std::FILE* out, std::FILE* err,
                             const Pause& pause, const StopAsked& stop_asked) {
  HX_ASSIGN(json args, run_arguments(run));
  if (run.schedule) {
    const std::optional<std::string>& name = run.name ? run.name : run.task;
    if (!name) return fail("a scheduled command is a job of its own: give it `--name`");
    json task = args;
    task.erase("task");
    task.erase("continuous");
    task["name"] = *name;
    task["schedule"] = *run.schedule;
    HX_ASSIGN(json saved, call("tasks_save", task));
    print_answer(out, saved, {*name});
    fmt::print(err,
               "halvorix: {0} is saved with its schedule ({1}); `halvorix runs --task {0}` lists its runs, "
               "`halvorix call tasks_pause name={0}` pauses it, and the Jobs page shows it\n",
               *name, *run.schedule);
    return 0;
  }
  HX_ASSIGN(json answer, call("runs_add", args));
  if (json_member(answer, "continuous") == json(true)) {
    const std::string task = json_text(json_member(answer, "task"));
    const json& started = json_member(answer, "started");
    std::string first = "due";
    if (started.is_array() && !started.empty() && started[0].is_string()) first = started[0].get<std::string>();
    print_answer(out, answer, {task});
    fmt::print(err,
               "halvorix: {0} is kept running (first run {1}); `halvorix runs --task {0}` lists its runs, "
               "`halvorix cancel {0}` stops it\n",
               task, first);
    return 0;
  }
  const std::string id = json_text(json_member(answer, "id"));
  if (run.detach) {
    print_answer(out, answer, {id});
    return 0;
  }
  fmt::print(err, "halvorix: run {}: {}\n", id, json_text(json_member(answer, "why")));
  std::fflush(err);
  return follow_run_code(call, id, out, err, pause, stop_asked);
}

namespace detail_runs {

// An asked-for run's id ("r" and hex digits); a task run's never is one.
bool is_asked_run_id(std::string_view id) { return daemon::check_run_id(id).has_value(); }

// An asked-for run in the list: its id, repo, state (with its exit code),
// backend and why.
std::string asked_run_line(const json& run) {
  const json& code = json_member(run, "exit");
  const std::string state = text_or(run, "state", "-");
  const std::string status = code.is_null() ? state : fmt::format("{} ({})", state, code.dump());
  const std::string backend = text_or(run, "backend", "-");
  return fmt::format("{}  {:20} {:14} {:14} {}\n", text_or(run, "id", "-"), text_or(run, "repo", "-"), status,
                     backend.empty() ? "-" : backend, text_or(run, "why", "-"));
}

// An asked-for run's log: printed whole, or followed to the run's end and
// ended with its exit code.
Result<ExitCode> asked_run_log(const OpCall& call, const std::string& id, bool follow, std::FILE* out, std::FILE* err) {
  std::uint64_t after = 0;
  for (;;) {
    json args{{"id", id}, {"after", after}};
    if (follow) args["wait"] = 20;
    HX_ASSIGN(json answer, call("run_log", args));
    const std::string text = json_text(json_member(answer, "log"));
    print_text(out, text);
    const auto next = json_whole(json_member(answer, "next"));
    const bool moved = next && *next != after;
    if (next) after = *next;
    const bool done = json_member(answer, "done") == json(true);
    if (!follow && (!moved || text.empty())) return 0;
    if (follow && done && !moved) {
      const json& run = json_member(answer, "run");
      fmt::print(err, "halvorix: run {} {}: {}\n", id, json_text(json_member(run, "state")),
                 json_text(json_member(run, "why")));
      std::fflush(err);
      return ci_run_exit_code(run);
    }
  }
}

}  // namespace detail_runs

Status runs_command(const cmd::Runs& runs, const OpCall& call, std::FILE* out) {
  json args = strip_nulls(json{{"task", base::json_text_or_null(runs.task)}, {"limit", runs.limit}});
  auto answer = call("runs_list", args);
  const auto print = [&](const json& run, bool asked) {
    if (runs.json || json_output())
      fmt::print(out, "{}\n", run.dump());
    else
      fmt::print(out, "{}", asked ? asked_run_line(run) : run_list_line(run));
  };
  if (answer && answer->is_array())
    for (const json& run : *answer) print(run, false);
  // The runs asked for of the tenant's repos follow (the operator's own has
  // none). A login that may read only one of the two lists sees that one.
  std::optional<Result<json>> asked;
  if (!runs.task && !runs.operator_) asked = call("runs", json{{"limit", runs.limit}});
  if (asked && *asked && (*asked)->is_array())
    for (const json& run : **asked) print(run, true);
  if (!answer && !(asked && *asked)) return fail(std::move(answer.error()));
  return ok();
}

Result<ExitCode> logs_command(const cmd::Logs& logs, const OpCall& call, std::FILE* out, std::FILE* err,
                              const Pause& pause) {
  // A run the target does not know as a task run may be one asked for of
  // its repos (its id "r" and hex digits); when it is neither, the task
  // run's answer is the one said.
  const auto asked_run = [&] {
    return !logs.operator_ && is_asked_run_id(logs.run) &&
           call("run_log", json{{"id", logs.run}, {"lines", 1}}).has_value();
  };
  if (logs.follow) {
    if (asked_run()) return asked_run_log(call, logs.run, true, out, err);
    return follow_run_code(call, logs.run, out, err, pause);
  }
  std::uint64_t from = 0;
  for (;;) {
    auto got = call("runs_log", json{{"id", logs.run}, {"from", from}});
    if (!got && from == 0 && asked_run()) return asked_run_log(call, logs.run, false, out, err);
    HX_ASSIGN(json answer, std::move(got));
    const std::string text = json_text(json_member(answer, "text"));
    print_text(out, text);
    auto next = json_whole(json_member(answer, "next"));
    if (!next || *next == from || text.empty()) return 0;
    from = *next;
  }
}

namespace detail_runs {

std::string cancel_line(const json& answer) {
  if (answer.contains("id")) {
    const std::string id = json_text(json_member(answer, "id"));
    return json_member(answer, "cancelled") == json(true) ? fmt::format("run {}: cancelled", id)
                                                          : fmt::format("run {}: not running, nothing to cancel", id);
  }
  const std::string task = json_text(json_member(answer, "task"));
  if (json_member(answer, "stopped") == json(true)) return fmt::format("{}: stopped; it is not started again", task);
  return fmt::format("{}: its runs are cancelled; the tasks file starts it again (`halvorix call tasks_pause --name {}` "
                     "pauses it)",
                     task, task);
}

// What a cancel did, in a line (an answer of another shape, a member a line).
std::vector<std::string> cancel_lines(const json& answer) {
  if (!answer.is_object() || (!answer.contains("id") && !answer.contains("task"))) return answer_lines(answer);
  return {cancel_line(answer)};
}

}  // namespace detail_runs

Status cancel_command(const cmd::Cancel& cancel, const OpCall& call, std::FILE* out) {
  HX_ASSIGN(json answer, call("runs_cancel", json{{"id", cancel.what}}));
  print_answer(out, answer, cancel_lines(answer));
  return ok();
}

namespace detail_runs {

// Whether `watch` prints the event as a line: the loop's heartbeat is news
// only when the loop has fallen behind.
bool worth_a_line(const json& event) {
  if (json_member(event, "kind") != json("heartbeat")) return true;
  return json_member(json_member(event, "data"), "stale") == json(true);
}

}  // namespace detail_runs

Status watch_loop(const OpCall& call, bool as_json, std::FILE* out, std::FILE* err, const Pause& pause) {
  HX_ASSIGN(json first, call("watch", json::object()));
  std::uint64_t cursor = json_whole(json_member(first, "next")).value_or(0);
  for (;;) {
    auto answer = call("watch", json{{"since", cursor}});
    if (!answer) {
      const std::string said = answer.error().to_string();
      if (said.starts_with("login changed")) return fail(std::move(answer.error()));
      fmt::print(err, "watch: {}\n", said);
      std::fflush(err);
      pause(std::chrono::seconds(5));
      continue;
    }
    const json& events = json_member(*answer, "events");
    if (events.is_array()) {
      for (const json& event : events) {
        if (as_json)
          fmt::print(out, "{}\n", event.dump());
        else if (worth_a_line(event))
          fmt::print(out, "{}\n", json_text(json_member(event, "line")));
      }
      std::fflush(out);
    }
    if (auto next = json_whole(json_member(*answer, "next"))) cursor = *next;
  }
}

OpCall checked_login_call(OpCall call, LoginInUse login, std::filesystem::path path) {
  return [call = std::move(call), login = std::move(login), path = std::move(path)](const std::string& op,
                                                                                    const json& args) -> Result<json> {
    if (!login.from_env) HX_TRY(login_still_saved(login, path));
    return call(op, args);
  };
}

Status cli_watch(const std::optional<std::string>& tenant, bool as_json) {
  const bool host = is_host_mode();
  OpCall call;
  std::optional<LoginInUse> login;
  if (host && !tenant) {
    HX_ASSIGN(std::shared_ptr<daemon::Home> home, open_daemon_home());
    call = [home](const std::string&, const json& args) {
      return daemon::host_call(*home, std::nullopt, "host_watch", args);
    };
  } else if (host) {
    HX_ASSIGN(call, install_caller(true, tenant));
  } else {
    HX_ASSIGN(login, login_here(tenant));
  }
  HX_ASSIGN(std::filesystem::path path, client_config_path());
  if (login)
    call = checked_login_call(
        [l = *login](const std::string& op, const json& args) { return call_install_op(l, op, args); }, *login, path);
  return watch_loop(call, as_json, stdout, stderr, sleep_pause);
}

}  // namespace halvorix::cli
