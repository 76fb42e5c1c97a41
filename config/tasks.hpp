#pragma once
// The tasks file: operator tasks by name, each a command with its
// environment, volume, schedule and source, and the checks a task passes
// before it is stored or run.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "config/cron.hpp"

namespace halvorix::base {
class JsonIn;
class JsonOut;
class YamlNode;
class YamlCtx;
class YamlValue;
}  // namespace halvorix::base

namespace halvorix::config {

enum class TaskPriority { idle, normal, high };

// A task's share of a forge's API budget.
struct ForgeBudget {
  std::string secret;  // tenant secret used for the task's forge calls
  std::string api;     // the forge API's URL
  std::optional<std::string> pool;
  std::optional<uint64_t> min;
  friend bool operator==(const ForgeBudget&, const ForgeBudget&) = default;
};

// A git repo and commit that the task's run works on.
struct Source {
  std::string repo;  // git URL or absolute path
  std::string rev;   // full commit id, 40 hex digits
  friend bool operator==(const Source&, const Source&) = default;
};

// `env` value naming a tenant secret: `{secret: NAME}`.
struct EnvSecret {
  std::string secret;
  friend bool operator==(const EnvSecret&, const EnvSecret&) = default;
};

// One `env` value: a text, or a secret's name.
struct Env {
  std::variant<std::string, EnvSecret> value;
  friend bool operator==(const Env&, const Env&) = default;
};

struct Task {
  std::vector<std::string> run;  // argument vector; may hold the placeholders
  std::vector<std::string> requires_;
  std::map<std::string, Env> env;
  std::optional<std::string> volume;
  std::optional<TaskPriority> priority;
  std::optional<ForgeBudget> forge_budget;
  std::optional<uint64_t> deadline_secs;
  bool continuous = false;
  std::optional<std::string> schedule;
  std::optional<Source> source;
  friend bool operator==(const Task&, const Task&) = default;
};

struct Tasks {
  std::map<std::string, Task> tasks;
};

// The placeholders a task's `run` may hold, in the order they are filled.
inline constexpr std::string_view kVolumeHole = "{volume}";
inline constexpr std::string_view kWorkdirHole = "{workdir}";
inline constexpr std::string_view kBudgetHole = "{budget}";
inline constexpr std::string_view kUntilHole = "{until}";

// The variables the program sets for a run itself; a task may not.
inline constexpr std::string_view kReservedTaskEnv[] = {
    "PATH",           "HALVORIX_JOB",    "HALVORIX_RUN",    "HALVORIX_CPUS",
    "HALVORIX_TASK",  "HALVORIX_UNTIL",  "HALVORIX_VOLUME", "HALVORIX_ATTEMPT",
    "HALVORIX_WORKDIR", "HALVORIX_FORGE_BUDGET"};

// Every task by name, or the first error (reading errors under "tasks file").
// A blank text holds no tasks.
Result<std::map<std::string, Task>> parse_tasks_file(std::string_view text);

// The checks a task passes before it is stored or run, in order.
Status validate_task(const Task& task, std::string_view name);

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool is_task_name(std::string_view name);

// `run` with the placeholders the map holds filled in, in the fixed order
// {volume}, {workdir}, {budget}, {until}; others are left as written.
std::vector<std::string> task_run_argv(const Task& task,
                                       const std::map<std::string, std::string>& values);

// The task's schedule, parsed; none without one or when it does not parse.
std::optional<CronSchedule> task_cron(const Task& task);

// The tasks file's text for these tasks (the `tasks` mapping, by name).
std::string write_tasks_file(const std::map<std::string, Task>& tasks);

// `--forge-budget <secret>@<forge API URL>`.
Result<ForgeBudget> parse_forge_budget_arg(std::string_view text);

}  // namespace halvorix::config

template <>
struct halvorix::base::Words<halvorix::config::TaskPriority> {
  using E = halvorix::config::TaskPriority;
  static constexpr std::string_view name = "TaskPriority";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{
      {{E::idle, "idle"}, {E::normal, "normal"}, {E::high, "high"}}};
};

template <>
struct halvorix::base::Shape<halvorix::config::ForgeBudget> {
  using T = halvorix::config::ForgeBudget;
  static constexpr std::string_view name = "ForgeBudget";
  static constexpr bool strict = true;
  static constexpr auto keys =
      KeyList{key("secret", &T::secret, must), key("api", &T::api, must),
                 key("pool", &T::pool, omit_empty), key("min", &T::min, omit_empty)};
};

template <>
struct halvorix::base::Shape<halvorix::config::Source> {
  using T = halvorix::config::Source;
  static constexpr std::string_view name = "Source";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("repo", &T::repo, must), key("rev", &T::rev, must)};
};

template <>
struct halvorix::base::Shape<halvorix::config::EnvSecret> {
  using T = halvorix::config::EnvSecret;
  static constexpr std::string_view name = "Env::Secret";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("secret", &T::secret, must)};
};

template <>
struct halvorix::base::Shape<halvorix::config::Task> {
  using T = halvorix::config::Task;
  static constexpr std::string_view name = "Task";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{
      key("run", &T::run, must),
      key("requires", &T::requires_, omit_empty),
      key("env", &T::env, omit_empty),
      key("volume", &T::volume, omit_empty),
      key("priority", &T::priority, omit_empty),
      key("forge_budget", &T::forge_budget, omit_empty),
      key("deadline_secs", &T::deadline_secs, omit_empty),
      key("continuous", &T::continuous, omit_empty),
      key("schedule", &T::schedule, omit_empty),
      key("source", &T::source, omit_empty)};
};

template <>
struct halvorix::base::Shape<halvorix::config::Tasks> {
  using T = halvorix::config::Tasks;
  static constexpr std::string_view name = "Tasks";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("tasks", &T::tasks)};
};

// `env` values: a text, or a mapping with the key `secret` (other keys
// skipped); anything else is "data did not match any variant of untagged
// enum Env". Written as a string or as `{secret: NAME}`.
template <>
struct halvorix::base::Codec<halvorix::config::Env> {
  using T = halvorix::config::Env;
  static halvorix::Result<T> read_yaml(const YamlNode& n, YamlCtx& ctx);
  static halvorix::Result<T> read_yaml_value(const YamlValue& v, YamlCtx& ctx);
  static YamlValue write_yaml(const T& v);
  static halvorix::Result<T> read_json(JsonIn& in);
  static void write_json(JsonOut& out, const T& v);
};

// A task is written with `run` always, the lists and maps when not empty,
// the optional keys when set and `continuous` only when true.
template <>
struct halvorix::base::Codec<halvorix::config::Task> {
  using T = halvorix::config::Task;
  static YamlValue write_yaml(const T& v);
  static void write_json(JsonOut& out, const T& v);
};
