// The built `halvorix daemon` running a branch file's triggered checks: a
// push to the target (no change, no move) fires the `on: push` checks as a
// check job on the local backend, and the entry's result is booked once,
// also when the daemon is killed after the check did its work and before
// the daemon booked it.

#include <signal.h>

#include <fstream>

#include "daemon/service/booking/trigger_records.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

class TriggeredRoadTest : public CheckJobsRoadTest {
 protected:
  // A commit pushed straight to main on the forge; its id.
  std::string push_main(const std::string& what) {
    work->checkout("main");
    const std::string id = work->commit_files({{"pushed-" + what, what + "\n"}}, "push " + what);
    work->git({"push", "-q", "-f", bare->dir().string(), "HEAD:refs/heads/main"});
    gh.set_branch("acme/app", "main", id);
    return id;
  }
  // The entry records `events` lists.
  std::vector<json> events() {
    const bound::Finished listed = call_here(home(), {"events"});
    if (!listed.success()) return {};
    const json answer = json::parse(listed.out, nullptr, false);
    if (!answer.is_array()) return {};
    return std::vector<json>(answer.begin(), answer.end());
  }
  std::optional<json> booked_push(const std::string& sha) {
    for (const json& e : events())
      if (e.value("event", "") == "push" && e.value("sha", "") == sha && e.value("state", "") != "running") return e;
    return std::nullopt;
  }
  bool looked() {
    auto bytes = seam::store_read(ts(), seen_key("acme/app"));
    return bytes && *bytes;
  }
  // Usage records of the check `unit` (no change runs it here: only the
  // triggered runs do).
  size_t push_usage() {
    size_t n = 0;
    for (const json& r : usage_records(home())) n += r.value("check", "") == "unit";
    return n;
  }
  size_t lines_saying(const std::string& text) const {
    size_t n = 0;
    for (const std::string& line : log_lines()) n += line == text;
    return n;
  }
};

TEST_F(TriggeredRoadTest, APushToTheTargetRunsItsPushChecksAndBooksTheirResultOnce) {
  backends(1);
  put(home() / "poll.json", R"({"min": 1, "max": 2})");
  add_repo("acme/app",
           {{"default",
             fmt::format("to: main\non:\n  move: [unit, slow]\n  push: [unit]\nchecks:\n  unit: {{run: {}}}\n"
                         "  slow: {{run: 'false'}}\n",
                         yaml_text(fmt::format("echo \"ran $(git rev-parse HEAD)\" >> {}", log.string())))}});
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  ASSERT_TRUE(eventually(*daemon, [&] { return looked(); }, 120s)) << daemon->err();
  const std::string pushed = push_main("one");
  std::optional<json> booked;
  ASSERT_TRUE(eventually(*daemon, [&] { return (booked = booked_push(pushed)).has_value(); }, 120s)) << daemon->err();
  EXPECT_EQ(booked->value("state", ""), "green") << booked->dump();
  EXPECT_EQ(booked->value("file", ""), "default") << booked->dump();
  EXPECT_EQ(booked->value("to", ""), "main") << booked->dump();
  EXPECT_EQ((*booked)["checks"], json::parse(R"([["unit","green"]])")) << "only the checks push runs";
  EXPECT_FALSE(booked->value("backend", "").empty()) << booked->dump();
  ASSERT_TRUE(passes_ran(*daemon, 2)) << daemon->err();
  daemon->kill_now();
  EXPECT_EQ(lines_saying("ran " + pushed), 1u);
  EXPECT_EQ(push_usage(), 1u);
}

// The check kills the daemon with SIGKILL as its last act: the run did its
// work, and the daemon never heard of its end. The daemon started again
// finds the fire started and not booked, puts it back and starts it; its
// job takes over the run the killed daemon left, and the result is booked
// once.
TEST_F(TriggeredRoadTest, ARunWhoseDaemonWasKilledBeforeItsBookingIsBookedOnceByTheNextDaemon) {
  backends(1);
  put(home() / "poll.json", R"({"min": 1, "max": 2})");
  const std::filesystem::path pid_file = dir / "daemon.pid", killed = dir / "killed";
  const std::string script = fmt::format(
      "echo \"ran $(git rev-parse HEAD)\" >> {0}; if [ -f {1} ] && [ ! -f {2} ]; then touch {2}; kill -9 \"$(cat "
      "{1})\"; fi",
      log.string(), pid_file.string(), killed.string());
  add_repo("acme/app",
           {{"default", fmt::format("to: main\non:\n  move: [unit]\n  push: [unit]\nchecks:\n  unit: {{run: {}}}\n",
                                    yaml_text(script))}});
  std::string pushed;
  {
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
    ASSERT_TRUE(eventually(*daemon, [&] { return looked(); }, 120s)) << daemon->err();
    std::ofstream(pid_file) << daemon->pid() << "\n";
    pushed = push_main("one");
    ASSERT_EQ(daemon->wait_exit(120s), -1) << daemon->err();
    ASSERT_TRUE(std::filesystem::exists(killed)) << daemon->err();
  }
  EXPECT_EQ(lines_saying("ran " + pushed), 1u);
  // Left as the kill found it: the entry running, the fire started.
  {
    auto left = seam::store_read(ts(), event_run_key("acme/app", "main", "default: push"));
    ASSERT_TRUE(left && *left);
    auto record = read_event_run_text(**left);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, "running");
    auto marks = seam::store_read(ts(), started_key("acme/app"));
    ASSERT_TRUE(marks && *marks);
    EXPECT_EQ(read_started_text(**marks)->size(), 1u);
  }
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  std::optional<json> booked;
  ASSERT_TRUE(eventually(*daemon, [&] { return (booked = booked_push(pushed)).has_value(); }, 120s)) << daemon->err();
  EXPECT_EQ(booked->value("state", ""), "green") << booked->dump();
  ASSERT_TRUE(passes_ran(*daemon, 2)) << daemon->err();
  const std::vector<json> listed = events();
  daemon->kill_now();
  EXPECT_EQ(listed.size(), 1u);
  // The fire ran again takes over the check job the killed daemon left (its
  // run had ended): the check is not run a second time.
  EXPECT_EQ(lines_saying("ran " + pushed), 1u) << booked->dump();
  EXPECT_EQ(push_usage(), 1u) << "booked once";
  auto marks = seam::store_read(ts(), started_key("acme/app"));
  EXPECT_TRUE(marks && !*marks) << "no run is left started";
}

}  // namespace halvorix::daemon::check_jobs_road_test
