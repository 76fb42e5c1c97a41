// The entries running check jobs leave under runs/, their listing and
// removal; the runs an earlier daemon left, read back and given up; the
// home's owner tag and the sweep of an earlier daemon's job processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <thread>

#include "bound/outbound.hpp"
#include "core/clock.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/leftover_jobs.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/service/jobs/carried_runs.hpp"
#include "daemon/service/jobs/job_entries.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "exec/job_marks.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::job_entries_test {

using plain_service_test::PlainServiceTest;

JobRunEntry entry(std::string id, std::string tenant = "acme", uint32_t daemon = 1) {
  JobRunEntry e;
  e.id = std::move(id);
  e.tenant = std::move(tenant);
  e.repo = "acme/app";
  e.from = "feature";
  e.serves = JobServes::move;
  e.to = "main";
  e.head = "0123456789abcdef";
  e.on = "box";
  e.backend = "box";
  e.lease = "/w/acme/app";
  e.lease_id = "acme/app";
  e.started = 10;
  e.deadline = 70;
  e.run = 3;
  e.engine = "e1";
  e.daemon = daemon;
  return e;
}

using JobEntriesTest = PlainServiceTest;

TEST_F(JobEntriesTest, AnEntryIsWrittenInItsKeyOrderAndReadsBack) {
  JobRunEntry e = entry("acme.3");
  e.head.reset();
  e.expected = std::nan("");
  const std::string text = write_job_entry_text(e);
  EXPECT_EQ(text,
            R"({"id":"acme.3","tenant":"acme","repo":"acme/app","from":"feature","serves":"move","to":"main","head":null,"commit":null,"config":null,"on":"box","backend":"box","lease":"/w/acme/app","lease_id":"acme/app","started":10,"deadline":70,"pgid":null,"run":3,"job":null,"engine":"e1","daemon":1,"booking":null,"supersede":"cancel","expected":null})");
  auto back = read_job_entry(text);
  ASSERT_TRUE(back) << back.error().to_string();
  e.expected.reset();
  EXPECT_EQ(*back, e);
}

// The reading rules of an entry: the required keys, the words of `serves`
// and `supersede`, the tenant id, the unsigned process group, and the array
// form's elements that may not be cut off.
TEST(JobEntryReading, KeysWordsAndArrayLengths) {
  const std::string required =
      R"("id":"acme.3","tenant":"acme","repo":"acme/app","from":"f","serves":"move","to":"main",)"
      R"("backend":"box","lease":"/w","started":1,"deadline":2,"engine":"e","daemon":7,"supersede":"cancel")";
  auto object = [&](std::string_view extra) { return "{" + required + std::string(extra) + "}"; };
  auto replacing = [&](std::string_view from, std::string_view to) {
    std::string t = object("");
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The 24 elements, then shorter arrays.
  const std::string first9 = R"("acme.3","acme","acme/app","f","move","main",null,null,null)";
  const std::string first23 = first9 + R"(,"","box","/w","",1,2,null,null,null,"e",7,null,[],"cancel")";
  struct Case {
    std::string text;
    std::string error;  // the whole message before " at line"; "" reads
  };
  const Case cases[] = {
      {object(""), ""},
      {object(R"(,"serves":"x")"), "duplicate field `serves`"},
      {replacing(R"("serves":"move")", R"("serves":"train")"),
       "unknown variant `train`, expected one of `move`, `batch`, `bisect`, `replay`, `event`, `run`"},
      {replacing(R"("serves":"move")", R"("serves":{"bisect":null})"), ""},
      {replacing(R"("supersede":"cancel")", R"("supersede":"stop")"),
       "unknown variant `stop`, expected one of `cancel`, `finish`, `queue`"},
      {replacing(R"("tenant":"acme")", R"("tenant":"a_b")"),
       "`a_b` is not a tenant id (a-z, 0-9 and -, 1 to 40 long)"},
      {replacing(R"("daemon":7)", R"("daemon":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {object(R"(,"pgid":null)"), ""},
      {object(R"(,"pgid":4294967295)"), ""},
      {object(R"(,"pgid":-1)"), "invalid value: integer `-1`, expected u32"},
      {object(R"(,"pgid":4294967296)"), "invalid value: integer `4294967296`, expected u32"},
      {object(R"(,"expected":12)"), ""},
      {object(R"(,"expected":true)"), "invalid type: boolean `true`, expected f64"},
      {object(R"(,"shares":[])"), ""},
      {object(R"(,"shares":[{}])"), "missing field `tenant`"},
      {replacing(R"("repo":"acme/app",)", ""), "missing field `repo`"},
      {"[" + first23 + ",null]", ""},
      {"[" + first23 + ",null,1]", "trailing characters"},
      {"[" + first23 + "]", "invalid length 23, expected struct Entry with 24 elements"},
      {"[" + first9 + "]", "invalid length 10, expected struct Entry with 24 elements"},
      {"7", "invalid type: integer `7`, expected struct Entry"},
      {object("") + " x", "trailing characters"},
      // Texts are read as bytes: they must be UTF-8.
      {replacing(R"("from":"f")", "\"from\":\"\xff\""), "invalid unicode code point"},
  };
  for (const auto& c : cases) {
    auto r = read_job_entry(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.text << "\n" << r.error().to_string();
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_TRUE(r.error().to_string().starts_with(c.error + " at line 1 column ")) << r.error().to_string();
    }
  }
  const JobRunEntry least = read_job_entry(object("")).value();
  EXPECT_TRUE(least.on.empty() && least.lease_id.empty() && least.shares.empty());
  EXPECT_FALSE(least.head || least.commit || least.config || least.pgid || least.run || least.job ||
               least.booking || least.expected);
  EXPECT_EQ(read_job_entry(replacing(R"("serves":"move")", R"("serves":{"bisect":null})"))->serves, JobServes::bisect);
  EXPECT_EQ(read_job_entry(replacing(R"("supersede":"cancel")", R"("supersede":"queue")"))->supersede,
            config::Supersede::queue);
  EXPECT_EQ(read_job_entry("[" + first23 + ",null]").value(), least);
}

TEST_F(JobEntriesTest, TheListingReadsEveryRunFolderInIdOrder) {
  EXPECT_TRUE(list_job_run_dirs(home).empty());  // no runs/ yet
  ASSERT_TRUE(write_job_entry(home, entry("acme.9")));
  ASSERT_TRUE(write_job_entry(home, entry("acme.10")));
  std::filesystem::create_directories(home / "runs" / "acme.5");  // no entry
  std::filesystem::create_directories(home / "runs" / "broken");
  std::ofstream(home / "runs" / "broken" / "entry.json") << "{\"id\":";
  std::ofstream(home / "runs" / "carry-acme.json") << "[]";  // a file, not a folder
  auto listed = list_job_run_dirs(home);
  std::vector<std::string> dirs;
  for (const ListedJob& l : listed) dirs.push_back(l.dir + (l.entry ? "+" : ""));
  EXPECT_EQ(dirs, (std::vector<std::string>{"acme.10+", "acme.5", "acme.9+", "broken"}));

  // Removal leaves everything when the id names no single folder below runs/.
  for (const char* bad : {"", "a/b", "..", "."}) remove_job_run_dir(home, bad);
  EXPECT_EQ(list_job_run_dirs(home).size(), 4u);
  EXPECT_TRUE(std::filesystem::exists(home / "runs" / "carry-acme.json"));
  EXPECT_FALSE(write_job_entry(home, entry("..")));
  remove_job_run_dir(home, "acme.9");
  EXPECT_EQ(list_job_run_dirs(home).size(), 3u);
}

TEST_F(JobEntriesTest, RunsAnotherDaemonLeftAreGivenUpAndTheirMovesJudgedAgain) {
  const uint32_t me = static_cast<uint32_t>(::getpid());
  ASSERT_TRUE(write_job_entry(home, entry("acme.3", "acme", me + 1)));  // an earlier daemon's
  ASSERT_TRUE(write_job_entry(home, entry("acme.4", "acme", me)));      // this process's own
  ASSERT_TRUE(write_job_entry(home, entry("other.3", "other", me + 1)));
  service->version = "v9";
  read_back_carried_runs(*service);
  std::vector<std::string> left;
  for (const ListedJob& l : list_job_run_dirs(home)) left.push_back(l.dir);
  EXPECT_EQ(left, (std::vector<std::string>{"acme.4", "other.3"}));
  const core::Waiting note = service->wait_notes.lock()->at({"acme/app", "feature"});
  EXPECT_EQ(note.why, "interrupted by an update before a run preparing its work dir started; it runs again under v9");
  EXPECT_EQ(note.shown, "its run could not be carried across the daemon's update; it is judged again");
  EXPECT_EQ(service->carried_notes.lock()->at({"acme/app", "feature"}), note.shown);
  {
    std::lock_guard held(service->run_ids.mu);
    EXPECT_GE(service->run_ids.next, 4u);
  }
  EXPECT_FALSE(service->events.lock()->pending_reasons.at("acme/app").empty());
  // The report `health` shows: nothing taken over, the run given up.
  const std::optional<AdoptionReport> report = *service->adoption.lock();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->engine, "v9");
  EXPECT_TRUE(report->adopted.empty());
  EXPECT_EQ(report->notes, (std::vector<std::string>{"acme/app feature: " + note.why}));
  // Once per service.
  ASSERT_TRUE(write_job_entry(home, entry("acme.7", "acme", me + 1)));
  read_back_carried_runs(*service);
  EXPECT_EQ(list_job_run_dirs(home).size(), 3u);
}

TEST_F(JobEntriesTest, ATenantReadsBackOnlyItsOwnRunFoldersAndThoseOfNoTenant) {
  const uint32_t me = static_cast<uint32_t>(::getpid());
  ASSERT_TRUE(write_job_entry(home, entry("other.3", "other", me + 1)));
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  for (const char* dir : {"other.4", "acme.5", "stray", "Bad.6"}) {
    std::filesystem::create_directories(home / "runs" / dir);  // no entry, an hour old
    std::filesystem::last_write_time(home / "runs" / dir, old);
  }
  std::filesystem::create_directories(home / "runs" / "other.7");  // another tenant's, unreadable
  std::ofstream(home / "runs" / "other.7" / "entry.json") << "{\"id\":";
  std::filesystem::last_write_time(home / "runs" / "other.7", old);

  std::vector<std::string> listed;
  for (const ListedJob& l : list_tenant_job_run_dirs(home, "acme")) listed.push_back(l.dir);
  EXPECT_EQ(listed, (std::vector<std::string>{"Bad.6", "acme.5", "stray"}));

  // The read-back clears its own and the nameless stale folders; the other
  // tenant's are its own to read back, entries or not.
  read_back_carried_runs(*service);
  std::vector<std::string> left;
  for (const ListedJob& l : list_job_run_dirs(home)) left.push_back(l.dir);
  EXPECT_EQ(left, (std::vector<std::string>{"other.3", "other.4", "other.7"}));
}

// A job process as a backend leaves one: `sleep 30` in a process group of its
// own, running with the job mark `mark`.
pid_t start_marked_sleep(const std::string& mark) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("HALVORIX_JOB", mark.c_str(), 1);
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  return pid;
}

TEST(LeftoverJobs, TheSweepTakesAnEarlierDaemonsJobProcessesOnly) {
  // Homes of this run alone (not made): another run's sweep at the same
  // moment must not take these jobs, nor this sweep its.
  const std::filesystem::path root = testing::make_temp_dir("hx-leftover");
  ASSERT_FALSE(root.empty());
  const std::filesystem::path home = root / "home";
  const std::string tag = daemon_owner_tag(home);
  EXPECT_EQ(tag.size(), 13u);
  EXPECT_EQ(tag[0], 'd');
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef", 1), std::string::npos);

  // A job of an earlier daemon of this home, and one of another home.
  const pid_t ours = start_marked_sleep(tag + ".1.1");
  const pid_t theirs = start_marked_sleep(daemon_owner_tag(root / "elsewhere") + ".1.1");
  // Both are the job they stand for once they run with its mark.
  auto marked = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return env.starts_with("HALVORIX_JOB=") || env.find(std::string("\0HALVORIX_JOB=", 14)) != std::string::npos;
  };
  ASSERT_TRUE(testing::eventually([&] { return marked(ours) && marked(theirs); }, std::chrono::seconds(60)));
  auto took = take_leftover_jobs_here(home, {});
  ASSERT_TRUE(took) << took.error().to_string();
  EXPECT_EQ(exec::owner_tag(), tag);
  ASSERT_EQ(took->size(), 1u);
  EXPECT_EQ((*took)[0], fmt::format("halvorix: took 1 leftover job process(es) of an earlier daemon: {}", ours));
  int status = 0;
  EXPECT_EQ(::waitpid(ours, &status, 0), ours);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(::waitpid(theirs, &status, WNOHANG), 0) << "another home's job runs on";
  ::kill(theirs, SIGKILL);
  ::waitpid(theirs, &status, 0);
  std::filesystem::remove_all(root);
}

// Before a daemon starts, the supervisor's sweep takes this home's job
// processes on each local backend, one sweep a command prefix, sparing the
// marks a run folder keeps (up to three folders deep, white space no mark).
TEST(LeftoverJobs, TheSupervisorTakesWhatNoRunFolderKeepsOncePerPrefix) {
  const std::filesystem::path root = testing::make_temp_dir("hx-leftover-sup");
  ASSERT_FALSE(root.empty());
  const std::filesystem::path home = root / "home";
  // No store: no install here, nothing looked at or made.
  std::filesystem::create_directories(home);
  EXPECT_EQ(take_leftover_jobs(home), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(home / "master.key"));

  Home opened;
  ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(opened, home, {"acme"}));
  const std::string tag = daemon_owner_tag(home);
  const auto mark_file = [&](const std::filesystem::path& rel, const std::string& text) {
    std::filesystem::create_directories((home / rel).parent_path());
    std::ofstream(home / rel) << text;
  };
  mark_file("runs/acme.3/mark", " " + tag + ".9.1\n");
  mark_file("tasks/acme/1-2/mark", tag + ".9.2");
  mark_file("runs/a/b/c/mark", tag + ".9.3");    // three folders down: read
  mark_file("runs/a/b/c/d/mark", tag + ".9.4");  // four: not read
  mark_file("tasks/acme/1-3/mark", " \n\t");
  EXPECT_EQ(marks_in_use(home), (std::set<std::string>{tag + ".9.1", tag + ".9.2", tag + ".9.3"}));

  // Two backends with no prefix are one machine; two with the same broken
  // prefix are one failure.
  std::ofstream(home / "backends.yaml") << fmt::format(
      "backends:\n"
      "  a: {{kind: local, workdir: {0}, unsafe_same_user: true}}\n"
      "  b: {{kind: local, workdir: {0}, unsafe_same_user: true}}\n"
      "  c: {{kind: local, workdir: {0}, unsafe_same_user: true, prefix: [{1}/missing]}}\n"
      "  d: {{kind: local, workdir: {0}, unsafe_same_user: true, prefix: [{1}/missing]}}\n",
      root.string(), root.string());
  const pid_t kept = start_marked_sleep(tag + ".9.1");
  const pid_t deep = start_marked_sleep(tag + ".9.4");
  auto marked = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return env.find("HALVORIX_JOB=") != std::string::npos;
  };
  ASSERT_TRUE(testing::eventually([&] { return marked(kept) && marked(deep); }, std::chrono::seconds(60)));
  const std::vector<std::string> lines = take_leftover_jobs(home);
  ASSERT_EQ(lines.size(), 2u) << fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_EQ(lines[0],
            fmt::format("took 1 process(es) jobs of an earlier daemon left on backend `a` of install: {}", deep));
  EXPECT_TRUE(lines[1].starts_with("leftover jobs on backend `c` of install not taken: ")) << lines[1];
  int status = 0;
  EXPECT_EQ(::waitpid(deep, &status, 0), deep);
  EXPECT_EQ(::waitpid(kept, &status, WNOHANG), 0) << "a job a run folder keeps runs on";
  ::kill(kept, SIGKILL);
  ::waitpid(kept, &status, 0);
  std::filesystem::remove_all(root);
}

// The kept check jobs an earlier daemon left are spared for the services
// of the tenants served now; those of a tenant no longer served are swept
// as any leftover, so their marks never stay live.
TEST_F(JobEntriesTest, TheSweepSparesTheKeptJobsOfServedTenantsOnly) {
  const std::string tag = daemon_owner_tag(home);
  const uint32_t me = static_cast<uint32_t>(::getpid());
  auto kept = [&](const std::string& id, const std::string& tenant, int n) {
    const std::string mark = fmt::format("{}.{}.1", tag, n);
    const pid_t pid = start_marked_sleep(mark);
    JobRunEntry e = entry(id, tenant, me + 1);
    e.commit = std::string(40, 'a');
    EXPECT_TRUE(write_job_entry(home, e));
    const std::filesystem::path dir = home / "runs" / id;
    std::ofstream(dir / std::string(kCarriedChecksFile)) << "lint\n";
    std::ofstream(dir / "pgid") << pid << "\n";
    std::ofstream(dir / "mark") << mark;
    return pid;
  };
  const pid_t served = kept("acme.1", "acme", 7);
  const pid_t gone = kept("gone.1", "gone", 8);
  ASSERT_TRUE(testing::eventually([&] { return ::getpgid(served) == served && ::getpgid(gone) == gone; },
                                  std::chrono::seconds(60)));
  // Both run with their marks before the sweep looks.
  auto marked = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return env.find("HALVORIX_JOB=") != std::string::npos;
  };
  ASSERT_TRUE(testing::eventually([&] { return marked(served) && marked(gone); }, std::chrono::seconds(60)));
  auto took = take_leftover_jobs_here(home, {"acme"});
  ASSERT_TRUE(took) << took.error().to_string();
  ASSERT_EQ(took->size(), 1u);
  EXPECT_EQ((*took)[0], fmt::format("halvorix: took 1 leftover job process(es) of an earlier daemon: {}", gone));
  int status = 0;
  EXPECT_EQ(::waitpid(gone, &status, 0), gone);
  EXPECT_EQ(::waitpid(served, &status, WNOHANG), 0) << "a served tenant's kept job runs on";
  ::kill(served, SIGKILL);
  ::waitpid(served, &status, 0);
  exec::drop_mark(fmt::format("{}.7.1", tag));
}

// A kept check job of an engine whose results this one keeps none of is
// stopped at the read-back, listed as cancelled, and its move judged again.
TEST_F(JobEntriesTest, AKeptJobOfAnEngineWhoseResultsAreNotKeptIsCancelled) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  ASSERT_TRUE(testing::eventually([&] { return ::getpgid(pid) == pid; }, std::chrono::seconds(60)));
  JobRunEntry e = entry("acme.5", "acme", static_cast<uint32_t>(::getpid()) + 1);
  e.commit = std::string(40, 'a');
  e.engine = "an engine of old";
  e.started = core::now_unix_secs() - 20;
  ASSERT_TRUE(write_job_entry(home, e));
  std::ofstream(home / "runs" / "acme.5" / std::string(kCarriedChecksFile)) << "lint\n";
  std::ofstream(home / "runs" / "acme.5" / "pgid") << pid << "\n";
  service->version = "v9";
  read_back_carried_runs(*service);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(list_job_run_dirs(home).empty());
  const std::string why =
      "engine v9 keeps none of engine an engine of old's results: lint (0123456789) was cancelled at the update and "
      "runs again under v9";
  EXPECT_EQ(service->wait_notes.lock()->at({"acme/app", "feature"}).why, why);
  const std::optional<AdoptionReport> report = *service->adoption.lock();
  ASSERT_TRUE(report);
  ASSERT_EQ(report->adopted.size(), 1u);
  const AdoptedRun& a = report->adopted[0];
  EXPECT_EQ(a.check, std::optional<std::string>("lint"));
  EXPECT_EQ(a.engine, "an engine of old");
  EXPECT_TRUE(a.cancelled);
  EXPECT_GE(a.elapsed, 20u);
  EXPECT_EQ(report->notes, (std::vector<std::string>{"acme/app feature: " + why}));
}

// Following a carried job runs under a catcher: a panic is kept with the
// thread's label and becomes the follow's failure, which the waiting
// judging takes as the runner's failure and runs again; a normal end is
// handed back as it came.
TEST(AdoptRunsBody, APanicWhileFollowingIsKeptAndEndsTheFollowAsAFailure) {
  PanicLog panics;
  ::testing::internal::CaptureStderr();
  Result<exec::RunResult> ended = [&] {
    bound::ThreadLabelScope labelled("acme carried acme/app");
    return adopt_runs_body(&panics, []() -> Result<exec::RunResult> { panic("the lease went missing"); });
  }();
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().to_string(), "the daemon failed following it (a panic, caught): the lease went missing");
  EXPECT_TRUE(said.starts_with("panic caught in acme carried acme/app at ")) << said;
  const std::vector<CaughtPanic> kept = recent_panics(panics, core::now_unix_secs());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].thread, "acme carried acme/app");
  EXPECT_EQ(kept[0].message, "the lease went missing");

  Result<exec::RunResult> thrown =
      adopt_runs_body(nullptr, []() -> Result<exec::RunResult> { throw 7; });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().to_string(), "the daemon failed following it (a panic, caught): (no message)");

  exec::RunResult done;
  done.exited = true;
  done.code = 3;
  Result<exec::RunResult> normal = adopt_runs_body(&panics, [&]() -> Result<exec::RunResult> { return done; });
  ASSERT_TRUE(normal);
  EXPECT_EQ(normal->code, 3);
}

}  // namespace halvorix::daemon::job_entries_test
