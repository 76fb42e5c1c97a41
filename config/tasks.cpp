/*
 * Turns the tasks file's YAML into a map of checked tasks and back, and derives a run's argument
 * vector and cron schedule from a task. parse_tasks_file reads the text through the record codecs,
 * then hands each task to validate_task, which holds the rules on content and stops at the first
 * one broken. The codecs at the end fix how an `env` value and a whole task look in YAML and JSON.
 */
#include "config/tasks.hpp"

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "base/yaml_read.hpp"
#include "config/reading.hpp"

namespace halvorix::config {

namespace detail_tasks {

// Plain range tests keep the locale out of it and refuse bytes above 127, whether char is signed
// or not.
bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// `CI_2` passes; `2CI`, `a-b` and an empty name fail.
bool is_env_name(std::string_view n) {
  if (n.empty() || (n.front() >= '0' && n.front() <= '9')) return false;
  for (char c : n)
    if (!ascii_alnum(c) && c != '_') return false;
  // The match is exact and case-sensitive: `PATH` is refused, `path` is not.
  for (auto r : kReservedTaskEnv)
    if (n == r) return false;
  return true;
}

// Judges the text alone, without touching the disk.
bool is_volume(std::string_view v) {
  if (v.empty() || v.front() != '/' || v.find('\n') != std::string_view::npos) return false;
  size_t pos = 0;
  // The bound is <= because a trailing slash leaves pos at size(), where find and substr are still
  // valid and give an empty last part.
  while (pos <= v.size()) {
    size_t slash = v.find('/', pos);
    auto part = v.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // Only a whole part counts: `/a/../b` fails, while `/a/..b` and `/a//b` pass.
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return true;
}

// Searches inside each argument, so `--dir={volume}/x` counts as using the hole.
bool run_holds(const Task& t, std::string_view hole) {
  for (const auto& a : t.run)
    if (a.find(hole) != std::string::npos) return true;
  return false;
}

// The search resumes after the inserted text, so a value that holds `what` itself is not filled
// again and the loop ends. `what` must not be empty, as an empty pattern would match forever.
void replace_all(std::string& s, std::string_view what, std::string_view with) {
  size_t pos = 0;
  while ((pos = s.find(what, pos)) != std::string::npos) {
    s.replace(pos, what.size(), with);
    pos += with.size();
  }
}

// True when the text holds no YAML document: blank lines and comments only.
bool only_comments(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // Trimming first lets an indented `#` count as a comment; a line such as `---` counts as
    // content.
    auto line = base::trim_unicode_space(text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (!line.empty() && line.front() != '#') return false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return true;
}

Error env_no_fit() { return base::yaml_error_custom("data did not match any variant of untagged enum Env"); }

// The choice on a buffered value (choice rules: scalars keep their kinds).
Result<Env> env_from_value(const base::YamlValue& v, base::YamlCtx& ctx) {
  if (v.is_string()) return Env{v.str()};
  if (v.is_mapping()) {
    // The rules change on a copy, so the caller's context keeps its own. The inner read's error is
    // dropped in favour of the choice's message.
    base::YamlCtx inner = ctx;
    inner.rules = base::YamlCtx::Rules::choice;
    if (auto s = base::yaml_value_read<EnvSecret>(v, inner)) return Env{std::move(*s)};
  }
  return std::unexpected(env_no_fit());
}

}  // namespace detail_tasks

bool is_task_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!detail_tasks::ascii_alnum(c) && c != '-' && c != '_') return false;
  return true;
}

// The name is checked first, as the later messages quote it. `requires` and `priority` have no
// check here.
Status validate_task(const Task& task, std::string_view name) {
  using namespace detail_tasks;
  if (!is_task_name(name)) return fail("`{}` is not a task name (letters, digits, - and _)", name);
  // The empty() test must come first, since front() on an empty vector is undefined. Only the
  // program must be more than white space; later arguments may be empty.
  if (task.run.empty() || base::trim_unicode_space(task.run.front()).empty())
    return fail("task `{}` runs nothing: `run` is its argument vector", name);
  for (const auto& [var, value] : task.env)
    if (!is_env_name(var)) return fail("task `{}`: `{}` is not a variable it may set", name, var);
  if (task.volume && !is_volume(*task.volume))
    return fail("task `{}`: its volume `{}` is not an absolute path", name, *task.volume);
  // The need runs one way: a volume may be set without `run` using it. The doubled braces are
  // format escapes and print as single ones.
  if (run_holds(task, kVolumeHole) && !task.volume)
    return fail("task `{}` uses {{volume}} and names no volume", name);
  if (run_holds(task, kBudgetHole) && !task.forge_budget)
    return fail("task `{}` uses {{budget}} and asks for no forge_budget", name);
  if (const auto& fb = task.forge_budget) {
    // The URL only has to contain `://`; `pool` and `min` are not checked.
    if (base::trim_unicode_space(fb->secret).empty() || fb->api.find("://") == std::string::npos)
      return fail("task `{}`: forge_budget names a secret and the forge API's URL", name);
  }
  if (task.deadline_secs && *task.deadline_secs == 0)
    return fail("task `{}`: a deadline of 0 s runs nothing", name);
  if (const auto& src = task.source) {
    std::string_view repo = base::trim_unicode_space(src->repo);
    bool scheme = false;
    // The match is case-sensitive, and the short form `git@host:path` starts with none of these,
    // so it is refused.
    for (std::string_view p : {"https://", "http://", "file://", "ssh://", "/"})
      scheme = scheme || repo.starts_with(p);
    if (!scheme || base::has_unicode_space(repo))
      return fail("task `{}`: its source repo `{}` is not a git URL or an absolute path", name, repo);
    if (auto sep = repo.find("://"); sep != std::string_view::npos) {
      auto authority = repo.substr(sep + 3);
      authority = authority.substr(0, authority.find('/'));
      if (authority.find('@') != std::string_view::npos)
        return fail(
            "task `{}`: its source repo carries credentials; name a repo the daemon can read without "
            "them",
            name);
    }
    // Starts as the length test, and a character outside hex can only turn it off. Branch names
    // and shortened ids fail.
    bool full = src->rev.size() == 40;
    for (char c : src->rev)
      full = full && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!full)
      return fail("task `{}`: its source rev `{}` is not a full commit id (40 hex digits)", name, src->rev);
  }
  if (task.schedule) {
    if (task.continuous) return fail("task `{}`: a schedule or continuous, not both", name);
    // Parsed only to learn whether it is valid; task_cron parses it again for use. The parser's
    // own error is kept, with the task's name as context.
    auto cron = parse_cron(*task.schedule);
    if (!cron) return fail(std::move(cron.error()).context(fmt::format("task `{}`", name)));
  }
  return ok();
}

Result<std::map<std::string, Task>> parse_tasks_file(std::string_view text) {
  // Returns before the YAML reader sees a text with no document, so such a file is an empty map
  // and not an error.
  if (base::trim_unicode_space(text).empty() || detail_tasks::only_comments(text))
    return std::map<std::string, Task>{};
  auto file = base::from_yaml<Tasks>(text);
  if (!file) return fail(config_file_error(std::move(file.error()), kTasksFileLabel));
  // One bad task refuses the whole file, and the first in name order is reported. These errors
  // already name the task, so they get no file label.
  for (const auto& [name, task] : file->tasks) HX_TRY(validate_task(task, name));
  return std::move(file->tasks);
}

// Does not call validate_task: a task that breaks its rules would be written here and refused by
// parse_tasks_file later.
std::string write_tasks_file(const std::map<std::string, Task>& tasks) {
  Tasks file{tasks};
  return base::to_yaml(file);
}

std::vector<std::string> task_run_argv(const Task& task,
                                       const std::map<std::string, std::string>& values) {
  std::vector<std::string> out;
  out.reserve(task.run.size());
  for (const auto& arg : task.run) {
    std::string a = arg;
    // The holes are filled in turn in the same text, so order matters: a volume of `/v/{until}`
    // has its {until} filled too, but a `{volume}` inside the budget's value stays. The map's keys
    // include the braces.
    for (auto hole : {kVolumeHole, kWorkdirHole, kBudgetHole, kUntilHole})
      if (auto it = values.find(std::string(hole)); it != values.end())
        detail_tasks::replace_all(a, hole, it->second);
    out.push_back(std::move(a));
  }
  return out;
}

// A schedule that does not parse looks the same as none; validate_task is where its error is told.
std::optional<CronSchedule> task_cron(const Task& task) {
  if (!task.schedule) return std::nullopt;
  auto c = parse_cron(*task.schedule);
  if (!c) return std::nullopt;
  return *c;
}

Result<ForgeBudget> parse_forge_budget_arg(std::string_view text) {
  auto at = text.find('@');
  if (at == std::string_view::npos) return fail("--forge-budget is <secret>@<forge API URL>");
  ForgeBudget fb;
  fb.secret = std::string(base::trim_unicode_space(text.substr(0, at)));
  fb.api = std::string(base::trim_unicode_space(text.substr(at + 1)));
  return fb;
}

}  // namespace halvorix::config

namespace halvorix::base {

Result<config::Env> Codec<config::Env>::read_yaml(const YamlNode& n, YamlCtx& ctx) {
  auto saved = ctx.rules;
  ctx.rules = YamlCtx::Rules::choice;
  auto v = yaml_value_from_node(n, ctx);
  // Restored before the error test, so the caller gets its own rules back on both paths.
  ctx.rules = saved;
  if (!v) return std::unexpected(std::move(v).error());
  return config::detail_tasks::env_from_value(*v, ctx);
}

Result<config::Env> Codec<config::Env>::read_yaml_value(const YamlValue& v, YamlCtx& ctx) {
  // A tag anywhere in a choice is refused, as on the text path.
  YamlDoc doc = yaml_doc_from_value(v);
  return read_yaml(doc.root(), ctx);
}

YamlValue Codec<config::Env>::write_yaml(const config::Env& v) {
  if (const auto* s = std::get_if<std::string>(&v.value)) return YamlValue::string(*s);
  YamlValue m = YamlValue::mapping();
  m.insert(YamlValue::string("secret"), YamlValue::string(std::get<config::EnvSecret>(v.value).secret));
  return m;
}

Result<config::Env> Codec<config::Env>::read_json(JsonIn& in) {
  HX_ASSIGN(auto c, in.peek());
  auto no_fit = [] { return JsonIn::custom("data did not match any variant of untagged enum Env"); };
  if (c && *c == '"') {
    std::string s;
    HX_TRY(in.read_string(s));
    return config::Env{std::move(s)};
  }
  if (!c || *c != '{') {
    // The value is read past before the refusal, and one that is malformed gives its syntax error
    // instead.
    HX_TRY(in.skip_value());
    return std::unexpected(no_fit());
  }
  // The object is kept whole and read again, so that a failure inside it
  // (a repeated or missing `secret`) gives the choice's own message.
  HX_ASSIGN(std::string_view raw, in.check_value());
  // An error from check_value has already gone up unchanged; from here on each failure becomes the
  // choice's message.
  auto secret = from_json<config::EnvSecret>(raw);
  if (!secret) return std::unexpected(no_fit());
  return config::Env{std::move(*secret)};
}

void Codec<config::Env>::write_json(JsonOut& out, const config::Env& v) {
  if (const auto* s = std::get_if<std::string>(&v.value)) {
    out.str(*s);
    return;
  }
  out.begin_object();
  json_write_entry_str(out, "secret", std::get<config::EnvSecret>(v.value).secret);
  out.end_object();
}

// Keys are put in a fixed order. A new field of Task needs a line here and in write_json, or it is
// lost on writing.
YamlValue Codec<config::Task>::write_yaml(const config::Task& t) {
  YamlValue m = YamlValue::mapping();
  auto put = [&](const char* k, YamlValue v) { m.insert(YamlValue::string(k), std::move(v)); };
  put("run", to_yaml_value(t.run));
  if (!t.requires_.empty()) put("requires", to_yaml_value(t.requires_));
  if (!t.env.empty()) put("env", to_yaml_value(t.env));
  if (t.volume) put("volume", YamlValue::string(*t.volume));
  if (t.priority) put("priority", to_yaml_value(*t.priority));
  if (t.forge_budget) put("forge_budget", to_yaml_value(*t.forge_budget));
  // Tests whether the value is set, not what it is, so a 0 would be written.
  if (t.deadline_secs) put("deadline_secs", YamlValue::u64(*t.deadline_secs));
  if (t.continuous) put("continuous", YamlValue::boolean(true));
  if (t.schedule) put("schedule", YamlValue::string(*t.schedule));
  if (t.source) put("source", to_yaml_value(*t.source));
  return m;
}

// Keeps the same keys, order and conditions as write_yaml, so both forms of a task say the same.
void Codec<config::Task>::write_json(JsonOut& out, const config::Task& t) {
  out.begin_object();
  json_write_entry(out, "run", t.run);
  if (!t.requires_.empty()) json_write_entry(out, "requires", t.requires_);
  if (!t.env.empty()) json_write_entry(out, "env", t.env);
  if (t.volume) json_write_entry_str(out, "volume", *t.volume);
  if (t.priority) json_write_entry_word(out, "priority", *t.priority);
  if (t.forge_budget) json_write_entry(out, "forge_budget", *t.forge_budget);
  if (t.deadline_secs) json_write_entry_u64(out, "deadline_secs", *t.deadline_secs);
  if (t.continuous) json_write_entry_bool(out, "continuous", true);
  if (t.schedule) json_write_entry_str(out, "schedule", *t.schedule);
  if (t.source) json_write_entry(out, "source", *t.source);
  out.end_object();
}

}  // namespace halvorix::base
