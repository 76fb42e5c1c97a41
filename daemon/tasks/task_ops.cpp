// The task and run operations of a scope (the tenant's, or with "_host" the
// install's): the tasks file, saved and paused jobs, runs asked for, listed,
// shown, followed and cancelled, and continuous series.

#include <algorithm>
#include <fstream>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/text.hpp"
#include "base/json_value.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/tasks/task_entries.hpp"
#include "daemon/tasks/task_jobs.hpp"
#include "daemon/tasks/task_views.hpp"
#include "seam/durable.hpp"

namespace halvorix::daemon {

namespace detail_task_ops {

using nlohmann::json;

const json* member(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> text_arg(const json& args, std::string_view key) {
  const json* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

bool blank(std::string_view s) { return base::trim_unicode_space(s).empty(); }

std::string names_of(const std::map<std::string, config::Task>& tasks) {
  std::vector<std::string> names;
  for (const auto& [n, t] : tasks) names.push_back(n);
  return core::joined(names, ", ");
}

json task_json(const config::Task& task) { return json::parse(base::to_json(task)); }

// ---- series ---------------------------------------------------------------

struct Series {
  std::string name;
  config::Task spec;
  std::string by;
  uint64_t since = 0;
};

std::string series_key(std::string_view name) { return fmt::format("tasks/series/{}.json", name); }
std::string paused_key(std::string_view name) { return fmt::format("tasks/paused/{}.json", name); }
std::string slot_key(std::string_view name) { return fmt::format("tasks/schedule/{}.json", name); }

}  // namespace detail_task_ops

}  // namespace halvorix::daemon

template <>
struct halvorix::base::Shape<halvorix::daemon::detail_task_ops::Series> {
  using T = halvorix::daemon::detail_task_ops::Series;
  static constexpr std::string_view name = "Series";
  static constexpr auto keys = KeyList{key("name", &T::name, must), key("spec", &T::spec, must),
                                          key("by", &T::by, must), key("since", &T::since, must)};
};

namespace halvorix::daemon {

namespace detail_task_ops {

Status start_series(const TaskScope& scope, std::string_view name, config::Task task, std::string_view by) {
  task.continuous = true;
  task.schedule.reset();
  HX_TRY(config::validate_task(task, name));
  const Series s{std::string(name), std::move(task), std::string(by), core::now_unix_secs()};
  return seam::store_write(scope.tenant_store(), series_key(name), base::to_json(s));
}

Result<bool> stop_series(const TaskScope& scope, std::string_view name, std::string_view by) {
  const seam::TenantStore ts = scope.tenant_store();
  HX_ASSIGN(auto found, seam::store_read(ts, series_key(name)));
  if (found) HX_TRY(seam::store_remove(ts, series_key(name)));
  HX_ASSIGN(std::vector<Run> runs, list_task_runs(scope, std::string(name), 20));
  for (const Run& r : runs)
    if (r.state != "done") (void)cancel_task_run(scope, r.id, by);
  return found.has_value();
}

Result<bool> series_exists(const TaskScope& scope, std::string_view name) {
  HX_ASSIGN(auto found, seam::store_read(scope.tenant_store(), series_key(name)));
  return found.has_value();
}

std::optional<std::string> run_continuous_now(const TaskScope& scope, std::string_view name, uint64_t now) {
  auto jobs = continuous_jobs(scope);
  if (!jobs) return std::nullopt;
  auto it = jobs->find(std::string(name));
  if (it == jobs->end()) return std::nullopt;
  return keep_continuous_job(scope, name, it->second.task, it->second.label, now);
}

// ---- the operations -------------------------------------------------------

Result<json> tasks_set(const TaskScope& scope, const json& args) {
  const std::optional<std::string> text = text_arg(args, "text");
  if (!text) return fail("`text` is the YAML");
  HX_ASSIGN(auto tasks, write_tasks_text(scope, *text));
  json names = json::array();
  for (const auto& [n, t] : tasks) names.push_back(n);
  return json{{"tasks", names}};
}

Result<json> save_job(const TaskScope& scope, const json& args) {
  const json* n = member(args, "name");
  const std::string name = n && n->is_string() ? std::string(base::trim_unicode_space(n->get<std::string>())) : "";
  if (name.empty()) return fail("`name` is required: the job's name");
  HX_ASSIGN(auto tasks, config::parse_tasks_file(read_tasks_text(scope)));
  auto existing = tasks.find(name);
  config::Task task;
  const json* argv = member(args, "argv");
  if (argv && !argv->is_null()) {
    json copy = args;
    copy["task"] = nullptr;
    HX_ASSIGN(auto request, parse_run_request(scope, copy));
    task = std::move(request.second);
    if (existing != tasks.end()) {
      task.schedule = existing->second.schedule;
      task.continuous = existing->second.continuous;
    }
  } else if (existing != tasks.end()) {
    task = existing->second;
  } else {
    return fail("no job `{}`: give its command (`argv`) to create it", name);
  }
  if (const json* s = member(args, "schedule"); s && s->is_string()) {
    const std::string mode = s->get<std::string>();
    if (mode == "continuous") {
      task.continuous = true;
      task.schedule.reset();
    } else if (mode == "manual" || mode.empty()) {
      task.continuous = false;
      task.schedule.reset();
    } else {
      task.schedule = mode;
      task.continuous = false;
    }
  }
  HX_TRY(config::validate_task(task, name));
  const bool created = existing == tasks.end();
  tasks[name] = task;
  HX_TRY(write_tasks_text(scope, config::write_tasks_file(tasks)));
  return json{{"task", name}, {"spec", task_json(task)}, {"created", created}};
}

Result<json> set_job_paused(const TaskScope& scope, const std::string& name, bool paused, std::string_view by) {
  HX_ASSIGN(auto tasks, load_tasks(scope));
  if (!tasks.contains(name)) {
    HX_ASSIGN(auto jobs, continuous_jobs(scope));
    if (!jobs.contains(name)) return fail("no job `{}`", name);
  }
  const seam::TenantStore ts = scope.tenant_store();
  if (paused) {
    json marker = json::object();
    marker["by"] = std::string(by);
    marker["at"] = core::now_unix_secs();
    HX_TRY(seam::store_write(ts, paused_key(name), fmt::format("{{\"by\":{},\"at\":{}}}", marker["by"].dump(),
                                                               marker["at"].dump())));
  } else {
    HX_TRY(seam::store_remove(ts, paused_key(name)));
    HX_TRY(seam::store_remove(ts, slot_key(name)));
  }
  return json{{"task", name}, {"paused", paused}};
}

Result<json> tasks_pause(const TaskScope& scope, const json& args, std::string_view caller) {
  const std::optional<std::string> name = text_arg(args, "name");
  if (!name || name->empty()) return fail("`name` is required: the job");
  bool paused = true;
  if (const json* p = member(args, "paused")) {
    if (p->is_boolean()) paused = p->get<bool>();
    else if (p->is_string()) {
      const std::string t = p->get<std::string>();
      paused = !(t == "0" || t == "no" || t == "off" || t == "false");
    }
  }
  return set_job_paused(scope, *name, paused, caller);
}

Result<json> runs_add(const TaskScope& scope, const json& args, std::string_view caller) {
  HX_ASSIGN(auto request, parse_run_request(scope, args));
  auto& [name, task] = request;
  const json* once = member(args, "once");
  const json* cont = member(args, "continuous");
  bool continuous = false;
  if (!(once && once->is_boolean() && once->get<bool>()))
    continuous = cont && cont->is_boolean() ? (cont->get<bool>() || task.continuous) : task.continuous;
  if (!continuous) {
    HX_ASSIGN(Run run, create_task_run(scope, name, task, caller));
    return run_json(run);
  }
  std::string series = name;
  if (!text_arg(args, "task") || blank(*text_arg(args, "task"))) {
    const std::optional<std::string> given = text_arg(args, "name");
    if (!given || given->empty()) return fail("a continuous run of a command is a task of its own: give it a `name`");
    series = *given;
  }
  HX_TRY(start_series(scope, series, task, caller));
  json started = json::array();
  json first = nullptr;
  if (auto id = run_continuous_now(scope, series, core::now_unix_secs())) {
    started.push_back(*id);
    if (auto run = read_task_run(scope, *id); run && *run) first = run_json(**run);
  }
  return json{{"task", series}, {"continuous", true}, {"started", started}, {"run", first}};
}

Result<std::string> id_arg(const json& args) {
  const std::optional<std::string> id = text_arg(args, "id");
  if (!id || id->empty()) return fail("`id` is required: the run");
  return *id;
}

Result<json> runs_cancel(const TaskScope& scope, const json& args, std::string_view caller) {
  HX_ASSIGN(std::string id, id_arg(args));
  HX_ASSIGN(std::optional<Run> run, read_task_run(scope, id));
  if (run) {
    const bool cancelled = run->state != "done" && cancel_task_run(scope, id, caller);
    return json{{"id", id}, {"cancelled", cancelled}};
  }
  HX_ASSIGN(bool series, series_exists(scope, id));
  bool known = series;
  if (!known) {
    HX_ASSIGN(auto tasks, load_tasks(scope));
    known = tasks.contains(id);
  }
  if (!known) return fail("no run or task `{}`", id);
  HX_ASSIGN(bool stopped, stop_series(scope, id, caller));
  return json{{"task", id}, {"stopped", stopped}};
}

// The jobs and what runs now, then the series, the jobs' alarms and the
// tasks file's text.
Result<json> tasks_list(const TaskScope& scope, uint64_t now) {
  HX_ASSIGN(json out, jobs_view(scope, now));
  HX_ASSIGN(auto continuous, continuous_jobs(scope));
  json series = json::array();
  for (const auto& [n, e] : continuous)
    if (e.label != "tasks file") series.push_back(json{{"task", n}, {"by", e.label}});
  out["series"] = std::move(series);
  out["alarms"] = task_alarms(scope, now);
  out["text"] = read_tasks_text(scope);
  return out;
}

}  // namespace detail_task_ops

using namespace detail_task_ops;

std::string read_tasks_text(const TaskScope& scope) {
  if (scope.is_host) {
    std::ifstream in(scope.home / "tasks.yaml", std::ios::binary);
    if (!in) return {};
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  auto stored = seam::store_read(scope.tenant_store(), "config/tasks.yaml");
  if (!stored || !*stored) return {};
  return **stored;
}

Result<std::map<std::string, config::Task>> load_tasks(const TaskScope& scope) {
  return config::parse_tasks_file(read_tasks_text(scope));
}

Result<std::map<std::string, config::Task>> write_tasks_text(const TaskScope& scope, std::string_view text) {
  HX_ASSIGN(auto tasks, config::parse_tasks_file(text));
  if (scope.is_host) {
    HX_TRY(seam::write_file_atomic(scope.home / "tasks.yaml", text));
    return tasks;
  }
  for (const auto& [name, task] : tasks)
    if (task.volume)
      return fail("task `{}`: a volume is the operator's alone; a tenant's task keeps its work in its work dir "
                  "({{workdir}})",
                  name);
  HX_TRY(seam::store_write(scope.tenant_store(), "config/tasks.yaml", text));
  return tasks;
}

Result<std::pair<std::string, config::Task>> parse_run_request(const TaskScope& scope, const json& args) {
  std::vector<std::string> argv;
  if (const json* a = member(args, "argv"); a && !a->is_null()) {
    if (!a->is_array()) return fail("`argv` is a list of strings: the command and its arguments");
    for (const json& w : *a) {
      if (!w.is_string()) return fail("`argv` is a list of strings");
      argv.push_back(w.get<std::string>());
    }
  }
  std::string name = "run";
  config::Task task;
  if (const std::optional<std::string> t = text_arg(args, "task"); t && !blank(*t)) {
    if (!argv.empty()) return fail("give a named task or an argv, not both");
    HX_ASSIGN(auto tasks, load_tasks(scope));
    auto found = tasks.find(*t);
    if (found == tasks.end()) return fail("no task `{}` (its tasks file names {})", *t, names_of(tasks));
    task = found->second;
    name = *t;
  } else {
    task.run = std::move(argv);
  }
  if (const json* r = member(args, "requires")) {
    if (r->is_string()) {
      const std::string listed = r->get<std::string>();
      for (std::string_view piece : base::split_at(listed, ',')) {
        const std::string_view p = base::trim_unicode_space(piece);
        if (!p.empty()) task.requires_.emplace_back(p);
      }
    } else if (r->is_array()) {
      for (const json& w : *r)
        if (w.is_string()) task.requires_.push_back(w.get<std::string>());
    }
  }
  for (std::string& w : platform_requirements(text_arg(args, "os"), text_arg(args, "arch")))
    task.requires_.push_back(std::move(w));
  std::sort(task.requires_.begin(), task.requires_.end());
  task.requires_.erase(std::unique(task.requires_.begin(), task.requires_.end()), task.requires_.end());
  if (const std::optional<std::string> p = text_arg(args, "priority"); p && !blank(*p)) {
    if (*p == "idle" || *p == "low") task.priority = config::TaskPriority::idle;
    else if (*p == "normal") task.priority = config::TaskPriority::normal;
    else if (*p == "high") task.priority = config::TaskPriority::high;
    else return fail("`{}` is not a priority (idle, normal, high)", *p);
  }
  if (const std::optional<std::string> fb = text_arg(args, "forge_budget"); fb && !blank(*fb)) {
    HX_ASSIGN(config::ForgeBudget budget, config::parse_forge_budget_arg(*fb));
    task.forge_budget = std::move(budget);
  }
  if (const json* t = member(args, "timeout"); t && !t->is_null()) {
    if (t->is_number_unsigned()) task.deadline_secs = t->get<uint64_t>();
    else if (t->is_number_integer() && t->get<int64_t>() >= 0) task.deadline_secs = t->get<uint64_t>();
    else if (t->is_number()) task.deadline_secs.reset();
    else if (t->is_string()) {
      HX_ASSIGN(uint64_t secs, parse_duration_text(t->get<std::string>()));
      task.deadline_secs = secs;
    } else {
      return fail("`timeout` is seconds, or a duration (90s, 30m, 2h)");
    }
  }
  if (const std::optional<std::string> v = text_arg(args, "volume"); v && !blank(*v)) task.volume = *v;
  if (const json* e = member(args, "env"); e && e->is_object()) {
    for (const auto& [var, value] : e->items()) {
      if (value.is_string()) {
        task.env[var] = config::Env{value.get<std::string>()};
      } else if (value.is_object() && value.contains("secret") && value["secret"].is_string()) {
        task.env[var] = config::Env{config::EnvSecret{value["secret"].get<std::string>()}};
      } else {
        return fail("`env.{}` is a value or {{\"secret\": NAME}}", var);
      }
    }
  }
  return std::pair{std::move(name), std::move(task)};
}

Result<json> task_op(const TaskScope& scope, std::string_view op, const json& args, std::string_view caller) {
  if (op == "tasks_list") return tasks_list(scope, core::now_unix_secs());
  if (op == "tasks_set") return tasks_set(scope, args);
  if (op == "tasks_save") return save_job(scope, args);
  if (op == "tasks_pause") return tasks_pause(scope, args, caller);
  if (op == "runs_add") return runs_add(scope, args, caller);
  if (op == "runs_list") {
    uint64_t limit = 50;
    if (const json* l = member(args, "limit"); l && l->is_number_integer() && l->get<int64_t>() >= 0)
      limit = l->get<uint64_t>();
    HX_ASSIGN(std::vector<Run> runs, list_task_runs(scope, text_arg(args, "task"), limit));
    json out = json::array();
    for (const Run& r : runs) out.push_back(run_json(r));
    return out;
  }
  if (op == "runs_show") {
    HX_ASSIGN(std::string id, id_arg(args));
    HX_ASSIGN(std::optional<Run> run, read_task_run(scope, id));
    if (!run) return fail("no run `{}`", id);
    return run_json(*run);
  }
  if (op == "runs_log") {
    HX_ASSIGN(std::string id, id_arg(args));
    uint64_t from = 0;
    if (const json* f = member(args, "from"); f && f->is_number_integer() && f->get<int64_t>() >= 0)
      from = f->get<uint64_t>();
    return task_run_log(scope, id, from);
  }
  if (op == "runs_cancel") return runs_cancel(scope, args, caller);
  return fail("`{}` is not a task operation", op);
}

Result<std::map<std::string, TaskJob>> continuous_jobs(const TaskScope& scope) {
  HX_ASSIGN(auto tasks, load_tasks(scope));
  std::map<std::string, TaskJob> out;
  for (const auto& [n, t] : tasks)
    if (t.continuous) out.emplace(n, TaskJob{t, "tasks file"});
  const seam::TenantStore ts = scope.tenant_store();
  HX_ASSIGN(std::vector<std::string> keys, seam::store_list(ts, "tasks/series/"));
  for (const std::string& key : keys) {
    HX_ASSIGN(auto bytes, seam::store_read(ts, key));
    if (!bytes) continue;
    auto s = base::from_json<Series>(*bytes);
    if (!s || out.contains(s->name)) continue;
    out.emplace(s->name, TaskJob{s->spec, s->by});
  }
  return out;
}

}  // namespace halvorix::daemon
