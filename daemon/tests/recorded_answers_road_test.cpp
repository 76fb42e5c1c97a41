// The records the daemon hands out whole through its ops (task runs and the
// hosts settings), recorded from the built daemon (real git, the fake forge) and read back through the readers
// the daemon's own loaders use: each recorded answer reads, and written out
// again it is the answer; broken copies of the recorded answers are refused
// with the readers' own words.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/pull/host_records.hpp"
#include "daemon/record_readers.hpp"
#include "daemon/tasks/task_runs.hpp"
#include "daemon/tests/daemon_road_fixture.hpp"

namespace halvorix::daemon::daemon_road_test {
namespace {

using ::testing::HasSubstr;

class RecordedAnswersRoadTest : public DaemonRoadTest {
 protected:
  // One op's answer from the running daemon, kept as the text it came as.
  std::string record(const std::optional<std::string>& tenant, const std::string& op, const json& args) {
    const Home at_home{home(), store, nullptr, nullptr};
    auto answer = host_call(at_home, tenant, op, args);
    EXPECT_TRUE(answer) << op << ": " << (answer ? "" : answer.error().to_string());
    if (!answer) return "null";
    const std::string text = answer->dump();
    recorded.emplace_back(op, text);
    return text;
  }
  std::vector<std::pair<std::string, std::string>> recorded;
};

// The value read, written out again, is the same JSON as the recorded text.
template <class T>
void reads_back(const std::string& what, const Result<T>& read, const std::string& text) {
  ASSERT_TRUE(read) << what << ": " << read.error().to_string() << "\n" << text;
  EXPECT_EQ(json::parse(base::to_json(*read)), json::parse(text)) << what;
}

TEST_F(RecordedAnswersRoadTest, RecordsTheDaemonHandsOutReadBackThroughTheirReaders) {
  add_repo("acme/app");
  auto d = start();
  ASSERT_TRUE(d->wait_for("serving 1 tenant(s)")) << d->err();
  // The ops go to the daemon once its health answer counts passes.
  ASSERT_TRUE(eventually(*d, [&] { return loop_passes().has_value(); })) << d->err();

  // Task runs: a task with a plain and a secret variable and a forge budget,
  // a run of it and a run of a bare command.
  record("acme", "set_secret", {{"name", "S1"}, {"value", "v"}, {"checks", "task:nightly"}});
  record("acme", "tasks_save",
         {{"name", "nightly"},
          {"argv", {"sh", "-c", "echo hi"}},
          {"priority", "high"},
          {"timeout", 90},
          {"env", {{"PLAIN", "1"}, {"KEPT", {{"secret", "S1"}}}}}});
  const json added = json::parse(record("acme", "runs_add", {{"task", "nightly"}}));
  ASSERT_TRUE(added.contains("id")) << added.dump();
  record("acme", "runs_add", {{"argv", {"true"}}, {"priority", "idle"}});
  const std::string shown = record("acme", "runs_show", {{"id", added["id"]}});
  reads_back("runs_show", task_run_from_json(shown), shown);
  auto run = task_run_from_json(shown);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->task, "nightly");
  EXPECT_EQ(run->priority, "high");
  ASSERT_EQ(run->spec.env.size(), 2u);
  EXPECT_EQ(run->spec.env.begin()->first, "KEPT");

  const std::string listed = record("acme", "runs_list", json::object());
  const json runs = json::parse(listed);
  ASSERT_EQ(runs.size(), 2u) << listed;
  for (const json& one : runs) reads_back("runs_list", task_run_from_json(one.dump()), one.dump());
  reads_back("runs_list", base::from_json_bytes<std::vector<daemon::Run>>(listed), listed);

  // The hosts settings, set and read back.
  const std::string settings =
      record(std::nullopt, "host_settings_host", {{"proxies", "10.0.0.0/8"}, {"tenant", "acme"}, {"quota", 3}});
  reads_back("host_settings_host", base::from_json_bytes<HostsConfig>(settings), settings);

  // The recorded texts, kept beside the test's home, and broken copies of
  // them: each refused with the readers' words.
  std::ofstream kept(dir / "recorded-answers.jsonl", std::ios::binary);
  for (const auto& [op, text] : recorded) kept << op << '\t' << text << '\n';

  json cut_task = json::parse(shown);
  cut_task.erase("task");
  cut_task.erase("spec");
  json bad_spec = json::parse(shown);
  bad_spec["spec"]["timeout"] = 5;
  json bad_priority = json::parse(shown);
  bad_priority["priority"] = "low";
  json bad_env = json::parse(shown);
  bad_env["spec"]["env"]["KEPT"] = {{"name", "S1"}};
  json bad_lease = json::parse(shown);
  bad_lease["lease"] = {{"id", "a"}};
  json bad_quota = json::parse(settings);
  bad_quota["quota"]["acme"] = -1;
  struct Broken {
    std::string what;
    std::function<std::string(std::string_view)> read;
    std::string text;
    std::string want;
  };
  auto run_reader = [](std::string_view s) {
    auto r = task_run_from_json(s);
    return r ? std::string() : r.error().to_string();
  };
  auto settings_reader = [](std::string_view s) {
    auto r = base::from_json_bytes<HostsConfig>(s);
    return r ? std::string() : r.error().to_string();
  };
  const std::vector<Broken> broken = {
      {"cut short", run_reader, shown.substr(0, shown.size() / 2), "EOF while parsing"},
      {"trailing", run_reader, shown + " x", "trailing characters"},
      {"task and spec gone", run_reader, cut_task.dump(), "missing field `task`"},
      {"unknown key in spec", run_reader, bad_spec.dump(),
       "unknown field `timeout`, expected one of `run`, `requires`, `env`, `volume`, `priority`, `forge_budget`, "
       "`deadline_secs`, `continuous`, `schedule`, `source`"},
      {"priority word", run_reader, bad_priority.dump(), "unknown variant `low`, expected one of `idle`, `normal`, `high`"},
      {"env value", run_reader, bad_env.dump(), "data did not match any variant of untagged enum Env"},
      {"lease", run_reader, bad_lease.dump(), "missing field `dir`"},
      {"quota", settings_reader, bad_quota.dump(), "invalid value: integer `-1`, expected u32"},
      {"proxies as text", settings_reader, R"({"proxies":"10.0.0.0/8"})", "invalid type: string \"10.0.0.0/8\", expected a sequence"},
  };
  for (const auto& b : broken) EXPECT_THAT(b.read(b.text), HasSubstr(b.want)) << b.what << ": " << b.text;
}

}  // namespace
}  // namespace halvorix::daemon::daemon_road_test
