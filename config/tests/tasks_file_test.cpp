/*
 * Tests the tasks file as a whole: YAML text to a map of tasks, the errors for text that can't be
 * read, and the written YAML and JSON forms. parse_ok() and parse_err() wrap parse_tasks_file,
 * which both reads the text and runs each task's own checks. Tasks land in a map sorted by name,
 * and several expectations rest on that order.
 */
#include <gtest/gtest.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/yaml_read.hpp"
#include "config/tasks.hpp"

namespace tasks_file_test {

using namespace halvorix::config;

// On failure it records the error and returns an empty map, so the calling test goes on with its
// own expectations.
std::map<std::string, Task> parse_ok(std::string_view text) {
  auto r = parse_tasks_file(text);
  EXPECT_TRUE(r) << text << "\n=> " << (r ? "" : r.error().to_string());
  return r ? *r : std::map<std::string, Task>{};
}

// If the text is read after all, it returns "(read)", which matches none of the expected errors.
std::string parse_err(std::string_view text) {
  auto r = parse_tasks_file(text);
  EXPECT_FALSE(r) << text;
  return r ? "(read)" : r.error().to_string();
}

// An empty document and a `tasks:` key with nothing after it both mean no tasks. An explicit `~`
// in the same place is refused, as the first case of Refusals shows.
TEST(TasksFile, NoTasks) {
  for (const char* text : {"", "  \n\t", "# only a comment\n", "tasks:\n", "tasks: {}\n", "{}\n"})
    EXPECT_TRUE(parse_ok(text).empty()) << text;
}

TEST(TasksFile, ReadsEveryKey) {
  auto tasks = parse_ok(
      "tasks:\n"
      "  zeta:\n"
      "    run: [/bin/sync, '{volume}', '{budget}']\n"
      "    requires: [big-disk]\n"
      "    env: {B: '5', A: plain, TOKEN: {secret: GH_TOKEN, note: skipped}}\n"
      "    volume: /srv/data\n"
      "    priority: idle\n"
      "    forge_budget: {secret: GH, api: 'https://api.github.com', pool: shared, min: 100}\n"
      "    deadline_secs: 3600\n"
      "    schedule: '0 3 * * *'\n"
      "    source: {repo: 'https://example.com/r.git', rev: " + std::string(40, 'a') + "}\n"
      "  alpha:\n"
      "    run: [true]\n"
      "    continuous: true\n"
      "  alpha:\n"
      "    run: [echo, later]\n");
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks.begin()->first, "alpha");
  EXPECT_EQ(tasks.at("alpha").run, (std::vector<std::string>{"echo", "later"}));
  // The second `alpha` replaces the first one whole instead of merging with it, so the earlier
  // `continuous: true` is gone.
  EXPECT_FALSE(tasks.at("alpha").continuous);
  const Task& z = tasks.at("zeta");
  EXPECT_EQ(z.requires_, std::vector<std::string>{"big-disk"});
  // B is quoted in the text. An unquoted 5 would be a number, which Env refuses.
  EXPECT_EQ(z.env.at("B"), Env{"5"});
  // The extra `note` key beside `secret` is skipped, although unknown keys in the task itself are
  // refused.
  EXPECT_EQ(z.env.at("TOKEN"), Env{EnvSecret{"GH_TOKEN"}});
  EXPECT_EQ(z.priority, TaskPriority::idle);
  EXPECT_EQ(z.forge_budget, (ForgeBudget{"GH", "https://api.github.com", "shared", 100}));
  EXPECT_EQ(z.deadline_secs, 3600u);
  EXPECT_EQ(z.schedule, "0 3 * * *");
}

TEST(TasksFile, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Positions often point at the enclosing map and not at the faulty key: for `runs`, column 6 is
  // the opening brace of the task. A bad `priority` is located at the value itself, column 27. A
  // repeated key inside a task is an error, unlike a repeated task name. In the last case both
  // tasks are invalid, and `a` is reported although `b` is written first; that message has no
  // "tasks file:" prefix.
  const Case cases[] = {
      {"tasks: ~\n", "tasks file: tasks: invalid type: unit value, expected a map at line 1 column 8"},
      {"jobs: {}\n", "tasks file: unknown field `jobs`, expected `tasks` at line 1 column 1"},
      {"tasks:\n  a:\n", "tasks file: tasks.a: missing field `run` at line 3 column 1"},
      {"tasks:\n  a: {run: [x], runs: 1}\n",
       "tasks file: tasks.a: unknown field `runs`, expected one of `run`, `requires`, `env`, `volume`, "
       "`priority`, `forge_budget`, `deadline_secs`, `continuous`, `schedule`, `source` at line 2 column 6"},
      {"tasks:\n  a: {run: [x], run: [y]}\n", "tasks file: tasks.a: duplicate field `run` at line 2 column 6"},
      {"tasks:\n  a: {run: [x], env: {N: 5}}\n",
       "tasks file: tasks.a.env: data did not match any variant of untagged enum Env at line 2 column 22"},
      {"tasks:\n  a: {run: [x], env: {N: true}}\n",
       "tasks file: tasks.a.env: data did not match any variant of untagged enum Env at line 2 column 22"},
      {"tasks:\n  a: {run: [x], env: {N: ~}}\n",
       "tasks file: tasks.a.env: data did not match any variant of untagged enum Env at line 2 column 22"},
      {"tasks:\n  a: {run: [x], env: {N: {key: k}}}\n",
       "tasks file: tasks.a.env: data did not match any variant of untagged enum Env at line 2 column 22"},
      {"tasks:\n  a: {run: [x], env: {N: [GH]}}\n",
       "tasks file: tasks.a.env: data did not match any variant of untagged enum Env at line 2 column 22"},
      {"tasks:\n  a: {run: [x], priority: urgent}\n",
       "tasks file: tasks.a.priority: unknown variant `urgent`, expected one of `idle`, `normal`, `high` at "
       "line 2 column 27"},
      {"tasks:\n  a: {run: [x], source: {repo: r}}\n",
       "tasks file: tasks.a.source: missing field `rev` at line 2 column 25"},
      {"tasks:\n  a: {run: [x], source: {repo: r, ref: x}}\n",
       "tasks file: tasks.a.source: unknown field `ref`, expected `repo` or `rev` at line 2 column 25"},
      {"tasks:\n  a: {run: [x], forge_budget: {secret: s, api: a, max: 1}}\n",
       "tasks file: tasks.a.forge_budget: unknown field `max`, expected one of `secret`, `api`, `pool`, `min` at "
       "line 2 column 31"},
      {"tasks: {}\n---\ntasks: {}\n",
       "tasks file: deserializing from YAML containing more than one document is not supported"},
      // Read, then refused by the task's own checks.
      {"tasks:\n  b: {run: [x], deadline_secs: 0}\n  a: {run: ['']}\n",
       "task `a` runs nothing: `run` is its argument vector"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_err(c.text), c.error) << c.text;
}

TEST(TasksFile, WrittenForms) {
  Task t;
  t.run = {"x"};
  // Fields left at their defaults don't appear in the JSON at all.
  EXPECT_EQ(halvorix::base::to_json(t), R"({"run":["x"]})");
  t.env["S"] = Env{EnvSecret{"GH"}};
  t.env["P"] = Env{"1"};
  // Zero is a set value, distinct from an unset deadline, so it has to appear in the JSON below.
  t.deadline_secs = 0;
  t.continuous = true;
  t.forge_budget = ForgeBudget{"GH", "https://api", std::nullopt, std::nullopt};
  const std::string json = halvorix::base::to_json(t);
  EXPECT_EQ(json,
            R"({"run":["x"],"env":{"P":"1","S":{"secret":"GH"}},"forge_budget":{"secret":"GH","api":"https://api"},)"
            R"("deadline_secs":0,"continuous":true})");
  // Reading JSON doesn't run the task's checks: the zero deadline comes back here, though
  // validate_task would refuse it.
  auto back = halvorix::base::from_json<Task>(json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, t);
  // Column 26 is the brace that closes `env`, right after the 5.
  EXPECT_EQ(halvorix::base::from_json<Task>(R"({"run":["x"],"env":{"A":5}})").error().message(),
            "data did not match any variant of untagged enum Env at line 1 column 26");

  // parse_tasks_file also validates, so the zero deadline must go before the round trip through
  // YAML.
  t.deadline_secs = 60;
  std::map<std::string, Task> tasks{{"nightly", t}};
  auto again = parse_tasks_file(write_tasks_file(tasks));
  ASSERT_TRUE(again) << again.error().to_string() << "\n" << write_tasks_file(tasks);
  EXPECT_EQ(*again, tasks);
}

}  // namespace tasks_file_test
