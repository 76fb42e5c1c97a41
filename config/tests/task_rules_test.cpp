/*
 * Tests the rules for a single task: its name, its validation, the filling of placeholders in its
 * arguments, its schedule and the command-line form of a forge budget. Validation cases edit a
 * fresh base_task() and compare the outermost message in full, under the fixed name `t`. No file
 * is read here; the tasks are built directly in code.
 */
#include <gtest/gtest.h>

#include "config/tasks.hpp"

namespace task_rules_test {

using halvorix::config::ForgeBudget;
using halvorix::config::is_task_name;
using halvorix::config::parse_forge_budget_arg;
using halvorix::config::Source;
using halvorix::config::Task;
using halvorix::config::task_cron;
using halvorix::config::task_run_argv;
using halvorix::config::validate_task;

// Forty hex digits, the length a source rev must have, so cases using it test the repo alone.
const std::string kRev(40, 'a');

// The least a valid task needs: a program to run. The "plain" case confirms that it passes
// unedited.
Task base_task() {
  Task t;
  t.run = {"/bin/true"};
  return t;
}

// A name has 1 to 64 ASCII letters, digits, dashes or underscores, and a dash may come first. The
// last bad name holds an accented letter in UTF-8, whose bytes fall outside that set.
TEST(TaskRules, Names) {
  EXPECT_TRUE(is_task_name(std::string(64, 'a')));
  EXPECT_FALSE(is_task_name(std::string(65, 'a')));
  EXPECT_TRUE(is_task_name("-x"));
  EXPECT_TRUE(is_task_name("_"));
  for (const char* bad : {"", "a.b", "a b", "caf\xc3\xa9"}) EXPECT_FALSE(is_task_name(bad)) << bad;
}

TEST(TaskRules, ValidateInOrder) {
  using Edit = void (*)(Task&);
  struct Case {
    const char* what;
    Edit edit;
    const char* message;  // nullptr: valid
  };
  // Near misses show where a rule ends. Only the program, the first item of `run`, must not be
  // blank. A volume is refused for a part that is exactly `..`, so `/a/..b/c..` passes. The
  // credentials message leaves the URL out, unlike the other source messages, which quote the
  // value. The bad schedule expects just the task's name, so message() doesn't give the reason
  // there.
  const Case cases[] = {
      {"plain", [](Task&) {}, nullptr},
      {"empty run", [](Task& t) { t.run.clear(); }, "task `t` runs nothing: `run` is its argument vector"},
      {"blank program", [](Task& t) { t.run = {" \t", "x"}; },
       "task `t` runs nothing: `run` is its argument vector"},
      {"blank later argument", [](Task& t) { t.run = {"ls", " "}; }, nullptr},
      {"env empty name", [](Task& t) { t.env[""] = {}; }, "task `t`: `` is not a variable it may set"},
      {"env digit", [](Task& t) { t.env["1A"] = {}; }, "task `t`: `1A` is not a variable it may set"},
      {"env dash", [](Task& t) { t.env["A-B"] = {}; }, "task `t`: `A-B` is not a variable it may set"},
      {"env reserved", [](Task& t) { t.env["HALVORIX_RUN"] = {}; },
       "task `t`: `HALVORIX_RUN` is not a variable it may set"},
      {"env lower path", [](Task& t) { t.env["path"] = {}; }, nullptr},
      {"relative volume", [](Task& t) { t.volume = "data"; },
       "task `t`: its volume `data` is not an absolute path"},
      {"dotdot volume", [](Task& t) { t.volume = "/a/../b"; },
       "task `t`: its volume `/a/../b` is not an absolute path"},
      {"dots in a part", [](Task& t) { t.volume = "/a/..b/c.."; }, nullptr},
      {"volume hole", [](Task& t) { t.run = {"x", "{volume}/y"}; },
       "task `t` uses {volume} and names no volume"},
      {"volume hole filled", [](Task& t) { t.run = {"x", "{volume}"}; t.volume = "/v"; }, nullptr},
      {"budget hole", [](Task& t) { t.run = {"x", "--b={budget}"}; },
       "task `t` uses {budget} and asks for no forge_budget"},
      {"blank budget secret",
       [](Task& t) { t.forge_budget = ForgeBudget{" ", "https://api", {}, {}}; },
       "task `t`: forge_budget names a secret and the forge API's URL"},
      {"budget api", [](Task& t) { t.forge_budget = ForgeBudget{"S", "api.example", {}, {}}; },
       "task `t`: forge_budget names a secret and the forge API's URL"},
      {"zero deadline", [](Task& t) { t.deadline_secs = 0; }, "task `t`: a deadline of 0 s runs nothing"},
      {"credentials",
       [](Task& t) { t.source = Source{"https://me@example.com/r.git", kRev}; },
       "task `t`: its source repo carries credentials; name a repo the daemon can read without them"},
      {"ssh url", [](Task& t) { t.source = Source{"ssh://example.com/r.git", kRev}; }, nullptr},
      {"path", [](Task& t) { t.source = Source{" /srv/r.git ", kRev}; }, nullptr},
      {"scp form", [](Task& t) { t.source = Source{"git@example.com:r.git", kRev}; },
       "task `t`: its source repo `git@example.com:r.git` is not a git URL or an absolute path"},
      {"short rev", [](Task& t) { t.source = Source{"/r", std::string(39, 'a')}; },
       "task `t`: its source rev `aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa` is not a full commit id (40 hex "
       "digits)"},
      {"rev past f", [](Task& t) { t.source = Source{"/r", std::string(39, 'a') + "g"}; },
       "task `t`: its source rev `aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaag` is not a full commit id (40 hex "
       "digits)"},
      {"schedule and continuous", [](Task& t) { t.schedule = "0 3 * * *"; t.continuous = true; },
       "task `t`: a schedule or continuous, not both"},
      {"bad schedule", [](Task& t) { t.schedule = "0 3 * *"; }, "task `t`"},
  };
  for (const auto& c : cases) {
    Task t = base_task();
    c.edit(t);
    auto st = validate_task(t, "t");
    if (!c.message) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().to_string();
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().message(), c.message) << c.what;
    }
  }
  // A bad task name is refused with its own message, without the "task" prefix the other refusals
  // carry.
  EXPECT_EQ(validate_task(base_task(), "a b").error().message(),
            "`a b` is not a task name (letters, digits, - and _)");
}

TEST(TaskRules, RunArgvAndCron) {
  Task t = base_task();
  t.run = {"{volume}/{volume}", "{workdir}", "{until}"};
  // A placeholder is replaced wherever it occurs, even twice in one argument, and one without a
  // supplied value stays as written.
  EXPECT_EQ(task_run_argv(t, {{"{volume}", "/v"}}), (std::vector<std::string>{"/v//v", "{workdir}", "{until}"}));
  // A value holding a later placeholder is filled in turn.
  EXPECT_EQ(task_run_argv(t, {{"{volume}", "{until}"}, {"{until}", "9"}})[0], "9/9");
  // A missing schedule and an unreadable one both give nullopt, so a caller can't tell them apart
  // from this result; validate_task is what refuses the bad one.
  EXPECT_EQ(task_cron(t), std::nullopt);
  t.schedule = "bad";
  EXPECT_EQ(task_cron(t), std::nullopt);
  t.schedule = "0 3 * * *";
  EXPECT_TRUE(task_cron(t));
}

TEST(TaskRules, ForgeBudgetArg) {
  // The text is split at the first `@`, so a later one stays in the URL, and blanks around both
  // halves are trimmed.
  auto fb = parse_forge_budget_arg(" GH @ https://a@b ");
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->secret, "GH");
  EXPECT_EQ(fb->api, "https://a@b");
  EXPECT_EQ(parse_forge_budget_arg("GH").error().message(), "--forge-budget is <secret>@<forge API URL>");
}

}  // namespace task_rules_test
