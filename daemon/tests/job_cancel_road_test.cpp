// The built `halvorix daemon` stopping a pull request's running check: by a
// person's `job_cancel` and `move_cancel`, and by a new push to the change.
// The check starts 50 children, half in its own process group and half
// under a child shell of its own, so the test sees that a stop leaves none
// of them, that the cut-short run is booked, and what the change says.

#include <fstream>
#include <set>

#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

namespace {

// A check that notes its start, then waits on 50 sleeping children: 25 of
// its own and 25 of a child shell.
std::string spawning_branch_file(const std::string& log) {
  const std::string run = fmt::format(
      "echo \"started $HALVORIX_HEAD\" >> {0}\n"
      "for i in $(seq 25); do sleep 300 & done\n"
      "( for i in $(seq 25); do sleep 300 & done; wait ) &\n"
      "wait\n",
      log);
  return fmt::format("to: main\ndeadline: 10m\nchecks:\n  spawn:\n    run: {}\n", train_road::yaml_text(run));
}

}  // namespace

class JobCancelRoadTest : public CheckJobsRoadTest {
 protected:
  // A new commit on the change's branch, pushed, and the pull request
  // moved to it; its id.
  std::string push_head(const std::string& repo, const std::string& branch, uint64_t number, const std::string& file) {
    work->checkout(branch);
    const std::string id = work->commit_files({{file, file + "\n"}}, "more");
    work->git({"push", "-q", "-f", bare->dir().string(), "HEAD:refs/heads/" + branch});
    work->checkout("main");
    gh.set_branch(repo, branch, id);
    auto pull = gh.pull(repo, number);
    EXPECT_TRUE(pull);
    pull->head_sha = id;
    gh.add_pull(repo, *pull);
    return id;
  }
  // The job processes once the check at `head` has its 50 children up.
  std::map<pid_t, std::string> spawned(DaemonProc& d, const std::string& head) {
    const std::string tag = daemon_owner_tag(home());
    std::map<pid_t, std::string> procs;
    EXPECT_TRUE(eventually(d, [&] {
      const auto lines = log_lines();
      if (lines.empty() || lines.back() != "started " + head) return false;
      procs = job_processes(tag);
      return procs.size() >= 52;
    })) << d.err();
    return procs;
  }
  bool all_gone(DaemonProc& d, const std::map<pid_t, std::string>& procs) {
    return eventually(d, [&] {
      for (const auto& [pid, mark] : procs)
        if (alive(pid)) return false;
      return true;
    }, 30s);
  }
  // The run id `jobs` lists for the move.
  std::optional<uint64_t> job_of(const std::string& from) {
    const bound::Finished listed = call_here(home(), {"jobs"});
    auto rows = json::parse(listed.out, nullptr, false);
    if (!rows.is_array()) return std::nullopt;
    for (const json& row : rows)
      if (row.value("move", "") == from && row["job"].is_number_unsigned()) return row["job"].get<uint64_t>();
    return std::nullopt;
  }
  std::optional<testing::FakeStatus> ci_status(const std::string& sha) {
    std::optional<testing::FakeStatus> last;
    for (const auto& s : road().statuses("acme/app", sha))
      if (s.context == "ci") last = s;
    return last;
  }
  // The usage record of the cut-short check at `head`, once booked.
  std::optional<json> cut_short(DaemonProc& d, const std::string& head) {
    std::optional<json> found;
    EXPECT_TRUE(eventually(d, [&] {
      for (const json& r : usage_records(home()))
        if (r.value("check", "") == "spawn" && r.value("head", "") == head) found = r;
      return found.has_value();
    })) << d.err();
    return found;
  }
};

TEST_F(JobCancelRoadTest, ARunningCheckStopsWithItsWholeTreeIsBookedAndTheChangeSaysWhy) {
  backends(2);
  add_repo("acme/app", {{"feature", spawning_branch_file(log.string())}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  const std::string head1 = open_pull("acme/app", "feature");
  const uint64_t number = 1;

  // A person's cancel: every process of the check ends, the run is booked as
  // cancelled, and the change holds at its head, saying why.
  std::map<pid_t, std::string> procs = spawned(*daemon, head1);
  ASSERT_GE(procs.size(), 52u);
  const std::optional<uint64_t> job = job_of("feature");
  ASSERT_TRUE(job);
  bound::Finished done = call_here(home(), {"job_cancel", "--job", std::to_string(*job)});
  ASSERT_EQ(done.code(), 0) << done.err;
  EXPECT_EQ(json::parse(done.out), (json{{"cancelled", {*job}}, {"repo", "acme/app"}, {"move", "feature"}}));
  EXPECT_TRUE(all_gone(*daemon, procs)) << daemon->err();
  const std::string held = "cancelled by an operator at this head: push again";
  EXPECT_TRUE(eventually(*daemon, [&] {
    auto st = ci_status(head1);
    auto m = move_of("acme/app", "feature");
    return st && st->state == "pending" && st->description.starts_with(held) && m &&
           m->value("why", "").starts_with(held) && m->value("state", "") == "waiting";
  })) << daemon->err() << (move_of("acme/app", "feature") ? move_of("acme/app", "feature")->dump() : "");
  std::optional<json> booked = cut_short(*daemon, head1);
  ASSERT_TRUE(booked);
  EXPECT_EQ(booked->value("outcome", ""), "cancelled") << booked->dump();
  EXPECT_EQ(booked->value("waste", ""), "cancelled") << booked->dump();
  EXPECT_GE(booked->value("seconds", 0), 1) << booked->dump();
  // Held: passes go by and the head is not tested again.
  ASSERT_TRUE(passes_ran(*daemon, 2)) << daemon->err();
  EXPECT_EQ(log_lines(), std::vector<std::string>{"started " + head1});
  // The job has ended: a second cancel finds nothing.
  done = call_here(home(), {"job_cancel", "--job", std::to_string(*job)});
  EXPECT_EQ(done.code(), 2) << done.out << done.err;
  EXPECT_NE(done.err.find(fmt::format("no job {} running", *job)), std::string::npos) << done.err;

  // A new head ends the hold and is tested; a push while its check runs
  // gives that run up: its processes end and it is booked as superseded.
  const std::string head2 = push_head("acme/app", "feature", number, "second");
  procs = spawned(*daemon, head2);
  ASSERT_GE(procs.size(), 52u);
  const std::string head3 = push_head("acme/app", "feature", number, "third");
  EXPECT_TRUE(all_gone(*daemon, procs)) << daemon->err();
  booked = cut_short(*daemon, head2);
  ASSERT_TRUE(booked);
  EXPECT_EQ(booked->value("outcome", ""), "superseded") << booked->dump();
  EXPECT_EQ(booked->value("waste", ""), "superseded") << booked->dump();
  procs = spawned(*daemon, head3);
  ASSERT_GE(procs.size(), 52u);

  // A drain cancels without a hold: the head is tested again by itself.
  const std::optional<uint64_t> third = job_of("feature");
  ASSERT_TRUE(third);
  done = call_here(home(), {"move_cancel", "--repo", "acme/app", "--from", "feature", "--drain"});
  ASSERT_EQ(done.code(), 0) << done.err;
  EXPECT_EQ(json::parse(done.out),
            (json{{"cancelled", json::array({*third})}, {"repo", "acme/app"}, {"move", "feature"}, {"resumes", true}}));
  EXPECT_TRUE(all_gone(*daemon, procs)) << daemon->err();
  EXPECT_TRUE(eventually(*daemon, [&] {
    const auto lines = log_lines();
    return std::count(lines.begin(), lines.end(), "started " + head3) == 2;
  })) << daemon->err();
}

}  // namespace halvorix::daemon::check_jobs_road_test
