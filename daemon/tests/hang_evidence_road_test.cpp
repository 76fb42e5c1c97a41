// The evidence of a hang taken from real processes: the built `halvorix
// daemon`, whose `stacks` thread answers while one of its checks hangs, and
// that hung check itself, which answers nothing; both traced by the host's
// own stack tracer, with the kernel's view of their threads.

#include <sys/stat.h>

#include <fstream>

#include "daemon/boot/hang_dump.hpp"
#include "daemon/tests/check_jobs_road_fixture.hpp"

namespace halvorix::daemon::check_jobs_road_test {

namespace {

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string comm_of(pid_t pid) {
  std::string name = slurp(fmt::format("/proc/{}/comm", pid));
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

class HangEvidenceRoadTest : public CheckJobsRoadTest {};

TEST_F(HangEvidenceRoadTest, ARunningDaemonAndItsHungCheckAreTracedWithTheirThreads) {
  const std::optional<StackTracer> tracer = stack_tracer_for(::getpid());
  if (!tracer) GTEST_SKIP() << "no eu-stack or gdb on this host's PATH";
  // The check blocks reading a fifo nobody writes until the test ends.
  const std::filesystem::path fifo = dir / "hang.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  backends(1);
  add_repo("acme/app", {{"default", fmt::format("to: main\nchecks:\n  unit: {{run: 'cat {}'}}\n", fifo.string())}});
  hold_landings("acme/app");
  auto daemon = start();
  ASSERT_TRUE(daemon->wait_for("serving 1 tenant(s)")) << daemon->err();
  open_pull("acme/app", "feat");
  const std::string tag = daemon_owner_tag(home());
  pid_t hung = -1;
  ASSERT_TRUE(eventually(*daemon, [&] {
    for (const auto& [pid, mark] : job_processes(tag))
      if (comm_of(pid) == "cat") hung = pid;
    return hung > 0;
  }, 120s)) << daemon->err();

  // The daemon answers from its own thread and lets the tracer in.
  const HangEvidence seen = hang_evidence(home(), daemon->pid(), "a test asked", std::chrono::seconds(10), stack_tracer_for(daemon->pid()));
  const std::string text = slurp(seen.file);
  EXPECT_NE(text.find(fmt::format("halvorix hang evidence: pid {}, at ", daemon->pid())), std::string::npos) << text;
  EXPECT_NE(text.find("why: a test asked\n"), std::string::npos);
  EXPECT_EQ(text.find("did not answer"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("== Stacks ({})", tracer->program)), std::string::npos) << text;
  EXPECT_NE(text.find("== Threads (/proc: tid, name, state, wait channel)"), std::string::npos);
  EXPECT_NE(text.find(" stacks "), std::string::npos) << "the daemon's stacks thread is among its threads:\n" << text;
  const std::string let_in = slurp(home() / "run" / "stacks.let-in");
  EXPECT_TRUE(let_in == "ok" || let_in.starts_with("not let in: ")) << let_in;
  EXPECT_FALSE(std::filesystem::exists(home() / "run" / "stacks.request"));
  const std::string name = std::filesystem::path(tracer->program).filename().string();
  EXPECT_NE(seen.summary.find(fmt::format("; stacks: {} (", name)), std::string::npos) << seen.summary;
  EXPECT_EQ(seen.summary.find("; stacks: " + name + " (0 threads)"), std::string::npos) << seen.summary;

  // The hung check answers nothing (asked in a home no daemon watches);
  // its stack shows where it waits.
  const std::filesystem::path elsewhere = dir / "elsewhere";
  const HangEvidence check = hang_evidence(elsewhere, hung, "a check hangs", std::chrono::milliseconds(200), stack_tracer_for(hung));
  const std::string check_text = slurp(check.file);
  EXPECT_NE(check_text.find("(the daemon did not answer within 0 s)"), std::string::npos) << check_text;
  EXPECT_TRUE(check.summary.starts_with("the daemon did not answer; stacks: " + name + " (")) << check.summary;
  EXPECT_NE(check_text.find("read"), std::string::npos) << check_text;
  EXPECT_NE(check_text.find(fmt::format("\n{} cat S ", hung)), std::string::npos) << check_text;

  // The check goes on once the fifo is written and closed.
  { std::ofstream(fifo) << "done\n"; }
}

// A tracer that cannot attach is reported by its exit and last line; a
// shell that says pid 0 is not let in.
TEST(HangEvidence, AFailingTracerGivesItsReasonAndPidZeroIsNotLetIn) {
  const std::filesystem::path home = testing::make_temp_dir("hx-hang");
  std::filesystem::create_directories(home / "run");
  const std::filesystem::path fake = home / "fake-gdb";
  std::ofstream(fake) << "#!/bin/sh\necho 'Attaching to process 1'\necho 'ptrace: Operation not permitted.'\nexit 1\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const HangEvidence got = hang_evidence(home, ::getpid(), "nobody answers", std::chrono::milliseconds(0),
                                         StackTracer{fake.string(), {}});
  const std::string reason = fake.string() + " exit status: 1: ptrace: Operation not permitted.";
  EXPECT_NE(slurp(got.file).find("== Stacks: none (" + reason + ")"), std::string::npos) << slurp(got.file);
  EXPECT_EQ(got.summary, "the daemon did not answer; stacks: none (" + reason + ")");

  std::ofstream(home / "run" / "stacks.request") << R"({"at": 1, "tracer": true})";
  std::ofstream(home / "run" / "stacks.tracer") << " 0\n";
  answer_stacks_request(home);
  EXPECT_EQ(slurp(home / "run" / "stacks.let-in"), "not let in: pid 0");
  EXPECT_FALSE(std::filesystem::exists(home / "run" / "stacks.request"));
  const json answer = json::parse(slurp(home / "run" / "stacks.json"));
  EXPECT_EQ(answer["pid"], ::getpid());
  EXPECT_TRUE(answer["locks"].is_array() && answer["ops"].is_array()) << answer.dump();
  std::filesystem::remove_all(home);
}

}  // namespace halvorix::daemon::check_jobs_road_test
