/*
 * Serves the jobs page, a single run's log page and the forms that act on them, for a tenant or
 * for the whole install. `jobs_page` derives the caller's rights and a `JobForms` (base address
 * and form token) from the request, runs a posted action through `act`, then reads tasks and runs
 * and hands them to the row builders. Operations here go through `jobs_op_call`, which picks the
 * install's variant by role, so tenant and operator share the rest of the code. The `do` values
 * and input names written by the form builders are the ones `act` reads, so the two sides have to
 * change together.
 */
#include "ui/jobs/jobs_page.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "ui/jobs/job_blocks.hpp"
#include "ui/shell.hpp"
#include "ui/widgets/html.hpp"
#include "ui/widgets/page_services.hpp"
#include "ui/widgets/json_view.hpp"
#include "ui/widgets/small.hpp"
#include "ui/widgets/text.hpp"

namespace halvorix::ui {

namespace detail_jobs_page {

// Holds markup of its own, so it is handed on as HTML and must not be escaped.
constexpr std::string_view kTenantLead =
    "Everything Halvorix runs for you besides checking PRs: scheduled, continuous and one-off runs "
    "(<code>halvorix run</code>).";
constexpr std::string_view kInstallLead = "The install's own jobs: scheduled, continuous and one-off runs, on its backends.";

// Gives an owned string rather than the view `text_of` returns, so the value can be stored or
// moved into arguments freely.
std::string field(const Json& fields, std::string_view key) { return std::string(text_of(fields, key)); }

// A run with no task name, or with the name "run", belongs to no saved job. `job_cell` relies on
// this to show the command instead of a link to a job's page.
bool one_off(const Json& run) {
  const std::string_view task = text_of(run, "task");
  return task.empty() || task == "run";
}

// The command lines of a creation form: one argument a line, trimmed, the
// blank ones dropped.
Json command_lines(std::string_view text) {
  // For example "make\r\n\r\n  report  " gives ["make", "report"]. Blanks inside a line stay, so
  // "a b" is a single argument, and no shell splitting or quoting takes place.
  Json out = Json::array();
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // With no newline left, `nl` is npos and `substr` takes the whole rest. The next line then has
    // to test for npos, as npos + 1 would wrap to 0 and the loop would read the same text again.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Browsers send the lines of a textarea ending in CR LF, so splitting at the newline leaves a
    // carriage return behind.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = ui_trim_text(line);
    if (!line.empty()) out.push_back(std::string(line));
  }
  return out;
}

// The result is plain text, not HTML: callers escape it or pass it to something that does, as
// `run_link` does.
std::string ago_or(const Json& value, std::string_view key, uint64_t now, std::string_view otherwise) {
  const auto t = count_of(value, key);
  return t ? format_ago(*t, now) : std::string(otherwise);
}

// The message of a posted action, or none when `do` names none.
std::optional<std::string> act(const PageCtx& ctx, const Json& fields) {
  const std::string action = field(fields, "do");
  const std::string job = field(fields, "job");
  // Each branch only fills in the operation, its arguments and the wording of success; the single
  // call below does the work. An unknown `do` returns before that call, so nothing is run for it.
  std::string op, message;
  Json args;
  if (action == "run") {
    op = "runs_add", args = {{"task", job}, {"once", true}}, message = fmt::format("{} started: it runs now.", job);
  } else if (action == "pause") {
    // Pausing and resuming are one operation told apart by the `paused` flag, so the two branches
    // differ only in that and in the message.
    op = "tasks_pause", args = {{"name", job}, {"paused", true}};
    message = fmt::format("{} is paused: no run starts by itself.", job);
  } else if (action == "resume") {
    op = "tasks_pause", args = {{"name", job}, {"paused", false}};
    message = fmt::format("{} is resumed: its schedule runs from now.", job);
  } else if (action == "cancel") {
    const std::string id = field(fields, "id");
    op = "runs_cancel", args = {{"id", id}}, message = fmt::format("Run {} is being cancelled.", id);
  } else if (action == "create") {
    const std::string name = field(fields, "name");
    op = "tasks_save";
    // Creating sends the command and the schedule together. The "schedule" action below uses the
    // same operation with just the name and the schedule, and no `argv`.
    args = {{"name", name}, {"argv", command_lines(text_of(fields, "command"))}, {"schedule", field(fields, "schedule")}};
    message = fmt::format("{} is created.", name);
  } else if (action == "schedule") {
    op = "tasks_save", args = {{"name", job}, {"schedule", field(fields, "schedule")}};
    message = fmt::format("{}'s schedule is saved.", job);
  } else {
    return std::nullopt;
  }
  auto answer = jobs_op_call(ctx, op, args);
  // The success text was prepared before the call but is shown only if the call succeeded. It is
  // escaped as a whole because it contains names and ids from the form.
  if (!answer) return "<p class=err>" + html_escape(op_error_text(answer.error())) + "</p>";
  return "<p class=ok>" + html_escape(message) + "</p>";
}

// A job with no `last` object has not run, so the cell is just "never". Otherwise the link's text
// is the time since the run ended, which `run_link` escapes.
std::string last_run_cell(const JobForms& forms, const Json& task, uint64_t now) {
  const Json* last = member(task, "last");
  if (!last || !last->is_object()) return "never";
  return fmt::format("{} {} <span class=sub>took {}</span>", run_link(forms, *last, ago_or(*last, "ended", now, "never")),
                     run_state_chip(*last), html_escape(format_secs_short(run_duration(*last, now))));
}

LedgerRow running_run_row(const JobForms& forms, uint64_t now, bool can_act, const Json& run) {
  const Json* backend = member(run, "backend");
  // A waiting run may have no backend yet, so this is tested before the name is used, both in the
  // sentence and in the backend cell.
  const bool placed = backend && backend->is_string();
  std::string why;
  // A running run tells how long it has run and where, such as "running for ... on" its backend.
  // Any other state is told as waiting, with the time it was asked for and the reason given.
  if (text_of(run, "state") == "running")
    why = fmt::format("running for {} on {}", format_secs_short(run_duration(run, now)),
                      placed ? as_text(*backend) : std::string_view("a backend"));
  else
    why = fmt::format("waiting since {}: {}", ago_or(run, "asked", now, "never"), text_of(run, "why"));
  // The sentence is escaped only here, as it mixes in the backend's name and the `why` text.
  // Without the right to act the last cell is empty but still present, so the row keeps its six
  // columns.
  return {job_cell(forms, run),
          run_link(forms, run, text_of(run, "id")),
          run_state_chip(run),
          placed ? html_escape(as_text(*backend)) : std::string("not placed yet"),
          "<span class=why>" + html_escape(why) + "</span>",
          can_act ? job_action_form(forms, "cancel", "Cancel", {{"id", std::string(text_of(run, "id"))}}, false)
                  : std::string()};
}

LedgerRow job_task_row(const JobForms& forms, uint64_t now, bool can_act, const Json& task) {
  const std::string_view name = text_of(task, "task");
  // The command sits at `spec.run` of the task. If it is missing, a null goes to `argv_code`,
  // which draws an empty code element.
  const Json* run = member(object_of(task, "spec"), "run");
  return {fmt::format("<a href=\"{}?job={}\">{}</a> <span class=sub>{}</span>", forms.base, url_encode_component(name),
                      html_escape(name), argv_code(run ? *run : Json())),
          schedule_cell(task), next_run_cell(task, now), last_run_cell(forms, task, now),
          can_act ? task_actions_cell(forms, task) : std::string()};
}

}  // namespace detail_jobs_page

// The eight cells follow the column heads of the history table in `jobs_page`. The first and last
// cells both link to the run's log page, once by id and once by the word "log".
LedgerRow job_run_row(const JobForms& forms, uint64_t now, const nlohmann::json& run) {
  const Json* backend = member(run, "backend");
  return {run_link(forms, run, text_of(run, "id")),
          job_cell(forms, run),
          html_escape(format_ago(count_of(run, "started").value_or(0), now)),
          html_escape(format_secs_short(run_duration(run, now))),
          run_state_chip(run),
          backend && backend->is_string() ? html_escape(as_text(*backend)) : std::string("-"),
          run_cost_cell(run),
          run_link(forms, run, "log")};
}

namespace detail_jobs_page {

// The input names `name`, `command` and `schedule` are what the "create" branch of `act` reads.
// `job_form_open` leaves the form open, so the closing tag is written here.
std::string create_form(const JobForms& forms) {
  return job_form_open(forms, "") +
         "<label>Name <input name=name required pattern=\"[A-Za-z0-9_-]+\" placeholder=\"nightly-report\"></label>"
         "<label>Command, one argument per line (no shell) <textarea name=command rows=4 required "
         "placeholder=\"make&#10;report\"></textarea></label>"
         // The label's words in one box: laid out as a column, its code
         // pieces would each take a line of their own.
         "<label><span>Schedule: cron in UTC (<code>0 3 * * *</code>), <code>continuous</code>, or empty to run it "
         "only when asked</span> <input name=schedule placeholder=\"0 3 * * *\"></label>"
         "<div><button class=\"btn btn-ink\" name=do value=create>Create job</button></div></form>";
}

// Returns a complete page, also when the log can't be read: then it holds the heading, the link
// back and the error.
std::string log_view(const PageCtx& ctx, const JobForms& forms, bool can_act, const std::string& id) {
  std::string body = main_head(fmt::format("Run {}", id), fmt::format("<a href=\"{}\">All jobs</a>", forms.base), "");
  auto answer = jobs_op_call(ctx, "runs_log", Json{{"id", id}, {"from", 0}});
  if (!answer) {
    body += "<p class=err>" + html_escape(op_error_text(answer.error())) + "</p>";
    return project_page_shell(ctx, NavId::jobs, "Jobs", std::nullopt, body);
  }
  const Json& run = object_of(*answer, "run");
  // Only "done" ends the live view; a missing or unknown state counts as live, so the page keeps
  // reloading and offers the cancel button to those who may act.
  const bool live = text_of(run, "state") != "done";
  const Json* argv = member(run, "argv");
  const Json* backend = member(run, "backend");
  body += kv_table({
      {"Job", job_cell(forms, run)},
      {"Command", argv_code(argv ? *argv : Json())},
      {"Result", run_state_chip(run) + " " + html_escape(text_of(run, "why"))},
      {"Started", html_escape(ago_or(run, "started", ctx.now, "not yet"))},
      {"Duration", html_escape(format_secs_short(run_duration(run, ctx.now)))},
      {"Backend", backend && backend->is_string() ? html_escape(as_text(*backend)) : std::string("not placed yet")},
      {"Cost", run_cost_cell(run)},
      {"Asked by", html_escape(text_of(run, "by"))},
  });
  if (live && can_act) body += job_action_form(forms, "cancel", "Cancel this run", {{"id", id}}, false);
  const std::string_view outcome = text_of(run, "outcome");
  // The reason is handed to the panel only when the run failed or its machine did; for other
  // outcomes that argument is empty, though the table above still shows `why`.
  body += log_file_panel(id, live ? "live: this page reloads" : "",
                         outcome == "infra" || outcome == "failed" ? text_of(run, "why") : std::string_view(),
                         text_of(*answer, "text"));
  // A live run's page reloads every 5 seconds. Once the run is done no reload is asked for, so a
  // finished log stays still while it is read.
  return project_page_shell(ctx, NavId::jobs, "Jobs", live ? std::optional<uint32_t>(5) : std::nullopt, body);
}

}  // namespace detail_jobs_page

// A run from 100 to 160 took 60 seconds; one still going, read at 130, counts 30 so far. One that
// hasn't started gives 0.
uint64_t run_duration(const nlohmann::json& run, uint64_t now) {
  const auto started = count_of(run, "started");
  if (!started) return 0;
  const uint64_t end = count_of(run, "ended").value_or(now);
  // An end before the start, as clocks that disagree can produce, gives 0; the unsigned
  // subtraction would otherwise wrap to a huge number.
  return end > *started ? end - *started : 0;
}

// At role level 3 the operation's name gets the suffix, so "tasks_list" is called as
// "tasks_list_host". Calling `ctx.call` directly from a jobs page would skip this choice and reach
// the tenant's operation.
Result<nlohmann::json> jobs_op_call(const PageCtx& ctx, std::string_view op, const nlohmann::json& args) {
  if (role_level(ctx.scopes) == 3) return ctx.call(fmt::format("{}_host", op), args);
  return ctx.call(op, args);
}

// The caller adds the inputs, a button and the closing tag. An empty token is passed on as no
// token at all, rather than as a token that is blank.
std::string job_form_open(const JobForms& forms, std::string_view extra_class) {
  return csrf_form_open(forms.base, forms.token.empty() ? std::nullopt : std::optional<std::string>(forms.token),
                        extra_class);
}

std::string job_action_form(const JobForms& forms, std::string_view action, std::string_view button,
                            const std::vector<std::pair<std::string, std::string>>& hidden, bool ink) {
  // The hidden values and the button's label are escaped, but `action` and the hidden names are
  // pasted unquoted as they are, so they must be fixed words without blanks.
  return job_form_open(forms, " inline-block") + hidden_inputs(hidden) + fmt::format("<button class=\"btn{}\" name=do value={}>{}</button></form>", ink ? " btn-ink" : "", action,
                           html_escape(button));
}

std::string job_cell(const JobForms& forms, const nlohmann::json& run) {
  if (!detail_jobs_page::one_off(run)) {
    const std::string_view task = text_of(run, "task");
    // The task name is used in two ways: URL-encoded in the query, where "&" or "#" would cut it
    // short, and HTML-escaped as the link's text.
    return fmt::format("<a href=\"{}?job={}\">{}</a>", forms.base, url_encode_component(task), html_escape(task));
  }
  const Json* argv = member(run, "argv");
  return "one-off " + argv_code(argv ? *argv : Json());
}

// `text` is escaped here, so pass plain text; markup would show up as characters.
std::string run_link(const JobForms& forms, const nlohmann::json& run, std::string_view text) {
  return fmt::format("<a href=\"{}?log={}\">{}</a>", forms.base, url_encode_component(text_of(run, "id")),
                     html_escape(text));
}

// The state is looked at before the outcome, so a run still running or waiting is never shown with
// a result. Only then does the outcome decide the chip.
std::string run_state_chip(const nlohmann::json& run) {
  const std::string_view state = text_of(run, "state");
  if (state == "running") return chip_html("run", "running");
  if (state == "waiting") return chip_html("wait", "waiting");
  const std::string_view outcome = text_of(run, "outcome");
  if (outcome == "ok") return chip_html("green", "succeeded");
  if (outcome == "infra") return chip_html("red", "machine fault");
  if (outcome == "failed") {
    const Json* code = member(run, "code");
    // With an integer `code` of 2 the chip reads "failed (exit 2)"; without one it says just
    // "failed", rather than making up an exit code.
    if (code && code->is_number_integer()) return chip_html("red", fmt::format("failed (exit {})", code->get<int64_t>()));
    return chip_html("red", "failed");
  }
  if (outcome == "cancelled") return chip_html("wait", "cancelled");
  // An outcome unknown here is shown in its own words on a neutral chip, not passed off as success
  // or failure.
  return chip_html("wait", outcome);
}

// For reading only: ["make", "report"] shows as "make report". Arguments are not quoted, so one
// holding a blank looks like two, and the text must not be split back into a command. Non-string
// elements are skipped.
std::string argv_code(const nlohmann::json& argv) {
  std::string joined;
  for (const auto& a : items(argv)) {
    if (!a.is_string()) continue;
    if (!joined.empty()) joined += ' ';
    joined += as_text(a);
  }
  return "<code>" + html_escape(joined) + "</code>";
}

// A missing cost or minute count shows as 0, so a run that has neither still fills its cell.
std::string run_cost_cell(const nlohmann::json& run) {
  return fmt::format("{} <span class=sub>{} min</span>", html_escape(format_usd_micros(count_of(run, "cost").value_or(0))),
                     count_of(run, "minutes").value_or(0));
}

// Any schedule other than "continuous" or "cron" reads as manual, including a missing one. The
// pause and the command-line origin are added behind it, so a paused job still shows the schedule
// it will go back to.
std::string schedule_cell(const nlohmann::json& task) {
  const std::string_view schedule = text_of(task, "schedule");
  std::string out;
  if (schedule == "continuous") out = "continuous";
  else if (schedule == "cron") out = "<code>" + html_escape(text_of(task, "cron")) + "</code> UTC";
  else out = "manual";
  if (present(task, "paused"))
    out += fmt::format(" {} <span class=sub>by {}</span>", chip_html("wait", "paused"),
                       html_escape(text_of(object_of(task, "paused"), "by")));
  if (text_of(task, "source") == "command line")
    out += " <span class=sub>started from the command line by " + html_escape(text_of(task, "by")) + "</span>";
  return out;
}

// The first case that fits wins. Pausing comes first, so a paused job doesn't announce a next time
// even if `next` still holds one; a job with neither a known `due` nor an `at` runs only when
// asked.
std::string next_run_cell(const nlohmann::json& task, uint64_t now) {
  std::string out;
  const Json& next = object_of(task, "next");
  if (present(task, "paused")) {
    out = "paused";
  } else if (text_of(next, "due") == "now") {
    out = "due now";
  } else if (text_of(next, "due") == "running") {
    out = "running now";
  } else if (const auto at = count_of(next, "at")) {
    const std::string_view why = text_of(next, "why");
    out = html_escape(due_in_text(*at, now));
    if (!why.empty()) out += " <span class=sub>" + html_escape(why) + "</span>";
  } else {
    out = "when someone runs it";
  }
  const Json& stopped = object_of(task, "not_running");
  // These notices are added under whichever line was chosen above, and both can appear: one for a
  // job that is not running, one for a start that failed.
  if (const auto since = count_of(stopped, "since"))
    out += fmt::format("<br><span class=why>Not running since {}: {}</span>", html_escape(format_ago(*since, now)),
                       html_escape(text_of(stopped, "why")));
  if (const Json* error = member(task, "error"); error && error->is_string())
    out += "<br><span class=why>Not started at its last time: " + html_escape(as_text(*error)) + "</span>";
  return out;
}

// Offers either "Pause" or "Resume", by the job's present state, then "Run now" and the schedule
// form. Each is a separate form that names the job in a hidden `job` field.
std::string task_actions_cell(const JobForms& forms, const nlohmann::json& task) {
  const std::string name(text_of(task, "task"));
  const bool paused = present(task, "paused");
  std::string out = paused ? job_action_form(forms, "resume", "Resume", {{"job", name}}, false)
                           : job_action_form(forms, "pause", "Pause", {{"job", name}}, false);
  out += job_action_form(forms, "run", "Run now", {{"job", name}}, true);
  const std::string_view schedule = text_of(task, "schedule");
  // Prefills the input in the form it is typed: the cron text itself, the word "continuous", or
  // nothing for manual. Saving without a change therefore sends the current schedule back; the
  // word "cron" is not itself put in the field.
  const std::string current = schedule == "cron"         ? std::string(text_of(task, "cron"))
                              : schedule == "continuous" ? std::string("continuous")
                                                         : std::string();
  out += job_form_open(forms, " row mid flush") +
         fmt::format("<input type=hidden name=job value=\"{0}\"><input name=schedule value=\"{1}\" placeholder=\"0 3 * * "
                     "*\" aria-label=\"Schedule of {0}: cron (UTC), continuous, or empty for manual\"><button class=btn "
                     "name=do value=schedule>Save schedule</button></form>",
                     html_escape(name), html_escape(current));
  return out;
}

// A posted action runs before anything is read, so the lists below already reflect it. With a
// `job` field the same page narrows to that job, and with a `log` field on a GET it becomes the
// log page.
std::string jobs_page(const PageCtx& ctx, const nlohmann::json& fields, bool post) {
  namespace d = detail_jobs_page;
  const uint8_t level = role_level(ctx.scopes);
  // Level 3 is the install's own view, and level 2 or more may act. Below 2 the page is read-only:
  // action cells stay empty and the creation form is left out.
  const bool install = level == 3;
  const bool can_act = level >= 2;
  // The base address decides where links and forms lead, and the token is taken from the request's
  // `csrf` field for the install alone; for a tenant it stays empty.
  const JobForms forms{install ? "/operator/jobs" : "/jobs", install ? d::field(fields, "csrf") : std::string()};
  const std::string job = d::field(fields, "job");
  std::optional<std::string> message;
  if (post) message = d::act(ctx, fields);
  else if (const std::string log = d::field(fields, "log"); !log.empty()) return d::log_view(ctx, forms, can_act, log);

  std::string body = main_head("Jobs", install ? d::kInstallLead : d::kTenantLead, "");
  if (message) body += *message;
  auto listed = jobs_op_call(ctx, "tasks_list", Json::object());
  // Without the task list there is nothing to show, so the page ends here, still with the message
  // of a posted action. A failing `runs_list` below only adds an error line and leaves the history
  // empty.
  if (!listed) {
    body += "<p class=err>" + html_escape(op_error_text(listed.error())) + "</p>";
    return project_page_shell(ctx, NavId::jobs, "Jobs", std::nullopt, body);
  }
  // At most 50 runs are asked for. For a single job the filter goes into the request, so those 50
  // are not used up by other jobs' runs.
  Json runs_args{{"limit", 50}};
  if (!job.empty()) runs_args["task"] = job;
  auto history_answer = jobs_op_call(ctx, "runs_list", runs_args);
  if (!history_answer) body += "<p class=err>" + html_escape(op_error_text(history_answer.error())) + "</p>";
  const Json history = history_answer && history_answer->is_array() ? *history_answer : Json::array();
  // `tasks_list` is called without a filter, so its entries are narrowed here. An empty `job`
  // keeps everything; with a job chosen, one-off runs without a task name drop out.
  const auto keep = [&](const Json& v) { return job.empty() || text_of(v, "task") == job; };

  uint64_t running = 0, live = 0, jobs = 0, scheduled = 0, paused = 0, cost = 0, minutes = 0;
  std::vector<LedgerRow> live_rows, job_rows, history_rows;
  for (const auto& run : list_of(*listed, "running")) {
    if (!keep(run)) continue;
    ++live;
    // The comparison adds 1 or 0. `running` can't pass `live`, which grows by one on every kept
    // run, so the subtraction for the waiting figure can't wrap: 5 live with 3 running gives "2
    // waiting".
    running += text_of(run, "state") == "running";
    live_rows.push_back(d::running_run_row(forms, ctx.now, can_act, run));
  }
  for (const auto& task : list_of(*listed, "tasks")) {
    if (!keep(task)) continue;
    ++jobs;
    scheduled += text_of(task, "schedule") == "cron";
    paused += present(task, "paused");
    job_rows.push_back(d::job_task_row(forms, ctx.now, can_act, task));
  }
  for (const auto& run : items(history)) history_rows.push_back(job_run_row(forms, ctx.now, run));
  // A run still going has not settled its cost: the figure adds up the
  // finished ones.
  const Json done = done_runs(history);
  // The sum covers only runs in the fetched history, which is why the figure is labelled as the
  // cost of the runs below and not as a total.
  for (const auto& run : items(done)) {
    cost += count_of(run, "cost").value_or(0);
    minutes += count_of(run, "minutes").value_or(0);
  }
  body += kpi_row({{"Running now", std::to_string(running), fmt::format("{} waiting", live - running), true},
                   {"Jobs", std::to_string(jobs), fmt::format("{} scheduled, {} paused", scheduled, paused), false},
                   {"Cost of the runs below", html_escape(format_usd_micros(cost)),
                    fmt::format("{} machine minutes over {} runs", minutes, history_rows.size()), false}});
  body += panel_head("Running now");
  body += ledger_table("Runs running or waiting now",
                       {{"Job", "", false, false},
                        {"Run", "", false, false},
                        {"State", "", false, false},
                        {"Backend", "", false, false},
                        {"For how long, or what it waits for", "grow", false, false},
                        {"Actions", "", false, true}},
                       live_rows, "Nothing is running.");
  body += "<div class=spacer></div>";
  // When the page is narrowed to one job, the panel head gains a link back to the full list.
  body += job.empty() ? panel_head("Jobs") : panel_head("Jobs", std::pair<std::string, std::string>{forms.base, "All jobs"});
  body += ledger_table("Each job, its schedule, next run and last run",
                       {{"Job", "", false, false},
                        {"Schedule", "", false, false},
                        {"Next run", "grow", false, false},
                        {"Last run", "", false, false},
                        {"Actions", "", false, true}},
                       job_rows, "No jobs yet: create one below, or add one to the tasks file.");
  body += "<div class=spacer></div>";
  body += panel_head(job.empty() ? "History" : "This job's runs");
  body += ledger_table("Each run, newest first",
                       {{"Run", "", false, false},
                        {"Job", "", false, false},
                        {"Started", "", false, false},
                        {"Duration", "", true, false},
                        {"Result", "c-v", false, false},
                        {"Backend", "", false, false},
                        {"Cost", "c-cost", true, false},
                        {"Log", "", false, true}},
                       history_rows, "No run has finished yet.");
  if (can_act) body += "<div class=spacer></div>" + panel_head("Create a job") + d::create_form(forms);
  // No timed reload, unlike the live log page, as one could wipe what is being typed into the
  // creation or schedule forms.
  return project_page_shell(ctx, NavId::jobs, "Jobs", std::nullopt, body);
}

}  // namespace halvorix::ui
