// Disk readings and pruning on this machine: the footprint and prune
// scripts' output read back, and real prunes of a small disk of the test's
// own, whose work dirs are made with the sizes and ages each case needs.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "exec/disk_prune.hpp"
#include "exec/disk_readings.hpp"
#include "exec/machine_backend.hpp"
#include "exec/machine_reaping.hpp"
#include "exec/tests/exec_fixtures.hpp"
#include "testing/small_disk.hpp"

namespace halvorix::exec {
namespace {

namespace fs = std::filesystem;
using fixtures::bash;

TEST(DiskReadings, FootprintsPruneOutputAndFreeFigures) {
  // An unreadable "disk" line is passed over for a later good one.
  auto fp = parse_disk_footprint("m", "disk 12 x\nall 10\nbuilds 4\ndeps 4\ntools +4\ndisk 200 50\n");
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->total, 204'800u);
  EXPECT_EQ(fp->avail, 51'200u);
  EXPECT_EQ(fp->tools, 4096u);
  EXPECT_EQ(fp->other, 0u);
  EXPECT_EQ(fp->largest, 0u);
  EXPECT_FALSE(parse_disk_footprint("m", "disk 1 -2\nall 3\n"));

  const std::string m = fixtures::unique_name("freed");
  note_prune_output(m, "freed 9\npruned /w/a\nfreed x\npruned /w/b\npruned /w/c\nfreed 3\r\n");
  const auto line = freed_line(m);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->freed, 3072u);
  EXPECT_EQ(line->prunes, 2u);
  EXPECT_EQ(line->last, "/w/c");
  EXPECT_EQ(freed_in_output("freed 1\r\nfreed +2\nfreed -3\n"), 3072u);
  EXPECT_EQ(free_reading("free x\nfree +12\nfree 3\n"), 12u);
  EXPECT_FALSE(free_reading("freed 4\n"));

  EXPECT_EQ(disk_size_text(999'000'001), "1000 MB");
  EXPECT_EQ(disk_size_text(1'000'000'000), "1.0 GB");
}

// A check names the dirs of its own checkout, so a listing line is taken
// only in exactly the shape the script writes.
TEST(DiskPrune, OnlyListingLinesOfTheScriptsShapesAreTaken) {
  struct Case {
    const char* line;
    bool taken;
  };
  const Case cases[] = {
      {"build\t1700000000\t/w/t/repo\t/w/t/repo/target", true},
      {"build\t1\t/w/t/repo\t/w/t/repo/.git/halvorix-targets/x", true},
      {"build\t1\t/w/t/repo\t/w/t/repo/.git/halvorix-targets/x/y", false},
      {"build\t1\t/w/t/repo\t/w/t/repo/.git/halvorix-targets/", false},
      {"build\t1\t/w/t/repo\t/w/t/other/target", false},    // not its dir's build
      {"build\t1\t/w/t/repo\t/w/t/repo/target/../..", false},
      {"cache\t5\t/w/.tools/go/1.22\t/w/.tools/go/1.22", true},
      {"cache\t5\t/w/.cache/build/a/b\t/w/.cache/build/a/b", true},
      {"cache\t5\t/w/other/x\t/w/other/x", false},
      {"cache\t5\t/w/.tools/a\t/w/.tools/b", false},          // the two fields differ
      {"dir\t0\t/w/t/repo\t/w/t/repo", true},
      {"dir\t0\t/w/t\t/w/t", true},
      {"dir\t0\t/w/t/.hidden\t/w/t/.hidden", false},
      {"dir\t0\t/w/t/a/b\t/w/t/a/b", false},                  // three parts
      {"dir\t0\t/w/t/x.halvorix-trash\t/w/t/x.halvorix-trash", false},
      {"dir\t0\t/w/t/a\t/w/t/b", false},
      {"dir\t0\t/etc\t/etc", false},                           // outside the work root
      {"dir\t0\t/w/t//x\t/w/t//x", false},                     // an empty part
      {"dir\tnot a time\t/w/t/q\t/w/t/q", true},               // newest reads as 0
  };
  for (const Case& c : cases) {
    const PruneListing l = read_prune_listing(std::string(c.line) + "\n", "/w/");
    EXPECT_EQ(l.candidates.size(), c.taken ? 1u : 0u) << c.line;
    EXPECT_EQ(l.dropped, c.taken ? 0u : 1u) << c.line;
  }
  const PruneListing one = read_prune_listing("build\t +1700000000 \t/w/t/r\t/w/t/r/target\r\n", "/w/");
  ASSERT_EQ(one.candidates.size(), 1u);
  EXPECT_EQ(one.candidates[0].kind, PruneKind::build);
  EXPECT_EQ(one.candidates[0].newest, 1'700'000'000u);
  EXPECT_EQ(one.candidates[0].dir, "/w/t/r");
  EXPECT_EQ(read_prune_listing("dir\tx\t/w/t/q\t/w/t/q", "/w/").candidates.at(0).newest, 0u);

  // Lines of three or five fields, or of another kind, are no candidates and
  // are not counted; the last free line that reads wins in a listing, the
  // first one in `read_free_kib`.
  const std::string out =
      "dir\t2\t/w/t/q\n"
      "dir\t2\t/w/t/q\t/w/t/q\textra\n"
      "tool\t2\t/w/t/q\t/w/t/q\n"
      "free 100\n"
      "free x\n"
      "free 250\n";
  const PruneListing l = read_prune_listing(out, "/w/");
  EXPECT_TRUE(l.candidates.empty());
  EXPECT_EQ(l.dropped, 0u);
  EXPECT_EQ(l.free, 250u);
  EXPECT_EQ(read_free_kib(out), 100u);
  EXPECT_EQ(read_free_kib("free x\nfree +7"), 7u);
  EXPECT_FALSE(read_prune_listing("free x\n", "/w/").free);
}

TEST(DiskPrune, SummariesShowPathsBelowTheRootWithTheirSize) {
  EXPECT_EQ(pruned_summary("/w/", {}), "");
  EXPECT_EQ(pruned_summary("/w/", {{"/w/a/target", 600'000'000}, {"/w/b", 500'000'000}}),
            "; pruned 2 (1.1 GB freed): a/target, b");
  EXPECT_EQ(pruned_summary("/w", {{"/w//a", 1}}), "; pruned 1 (1 MB freed): a");
  EXPECT_EQ(pruned_summary("/w/", {{"/w/a", 1'000'000'000}}), "; pruned 1 (1.0 GB freed): a");
  EXPECT_EQ(pruned_summary("/w/", {{"/w/a", 999'999'999}}), "; pruned 1 (1000 MB freed): a");
  EXPECT_EQ(pruned_summary("/w/", {{"another tenant's work", 2}}), "; pruned 1 (1 MB freed): another tenant's work");
}

TEST(DiskPrune, RunningJobsArePublishedPerTenantAndPeaksOnlyGrow) {
  const std::string t = fixtures::unique_name("pub");
  const std::string other = fixtures::unique_name("pub-other");
  publish_running_jobs(other, {{"x", 1}});
  publish_running_jobs(t, {{"c", 1}});
  publish_running_jobs(t, {{"a", 2}, {"b", 0}});
  const auto table = running_jobs();
  EXPECT_EQ(table.count(t + "/c"), 0u);
  EXPECT_EQ(table.count(t + "/b"), 0u);
  EXPECT_EQ(table.at(t + "/a"), 2u);
  EXPECT_EQ(table.at(other + "/x"), 1u);

  const std::string key = fixtures::unique_name("m") + "|host|user";
  EXPECT_EQ(dir_peak(key), 0u);
  note_dir_peak(key, 10);
  note_dir_peak(key, 5);
  EXPECT_EQ(dir_peak(key), 10u);
}

// A small disk with work dirs of known sizes: the prune removes what no job
// holds, builds first, then whole dirs, oldest first, and stops once the
// job's want fits; a dir leased in the last six hours stays.
class SmallDiskPrune : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of our own: " << disk.why();
    work = disk.path() / "w";
    fs::create_directories(work / "acme");
    machine.emplace(fixtures::unique_name("disk"), fixtures::local_entry(work));
  }
  // A dir of `kib` KiB whose files and markers are `hours` old.
  void make_dir(const std::string& name, size_t kib, int hours, const std::string& inside = "") {
    const fs::path d = work / "acme" / name;
    fs::create_directories(d / inside);
    ASSERT_EQ(bash(fmt::format("head -c {}k /dev/zero > {}/blob && touch -d '-{} hours' {} {}/blob {}.halvorix-used",
                               kib, (d / inside).string(), hours, d.string(), (d / inside).string(), d.string()))
                  .status,
              0);
  }
  uint64_t free_kib() {
    auto r = bash(fmt::format("df -Pk {} | awk 'NR==2 {{ print $4 }}'", work.string()));
    return std::stoull(r.out);
  }

  testing::SmallDisk disk{8192};
  fs::path work;
  std::optional<MachineBackend> machine;
};

TEST_F(SmallDiskPrune, RoomThatFitsRunsNoListingAndPrunesNothing) {
  make_dir("old", 1024, 9);
  record_default_work_dir_bytes(machine->machine_key(), 512 * 1024);
  auto r = prune_machine_disk(*machine, (work / "acme" / "job").string());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(fs::exists(work / "acme" / "old"));
  // The job's dir is made and leased.
  EXPECT_TRUE(fs::exists(work / "acme" / "job.halvorix-lease"));
}

TEST_F(SmallDiskPrune, TheOldestGoFirstUntilTheWantFitsAndLeasedDirsStay) {
  make_dir("build-old", 1500, 10, "target");
  // Used two hours ago: as a whole dir it is newer than the others.
  ASSERT_EQ(bash(fmt::format("touch -d '-2 hours' {}.halvorix-used", (work / "acme" / "build-old").string())).status, 0);
  make_dir("dir-old", 1500, 8);
  make_dir("dir-newer", 1500, 7);
  make_dir("leased", 1500, 9);
  ASSERT_EQ(bash(fmt::format("touch {}.halvorix-lease", (work / "acme" / "leased").string())).status, 0);
  // The want is what is free now and a little more than one dir.
  const uint64_t want_kib = free_kib() + 1800;
  record_default_work_dir_bytes(machine->machine_key(), want_kib * 1024);
  auto r = prune_machine_disk(*machine, (work / "acme" / "job").string());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(*r) << **r;
  // The build went first, then the oldest whole dir; that was enough.
  EXPECT_FALSE(fs::exists(work / "acme" / "build-old" / "target"));
  EXPECT_TRUE(fs::exists(work / "acme" / "build-old"));
  EXPECT_FALSE(fs::exists(work / "acme" / "dir-old"));
  EXPECT_FALSE(fs::exists(work / "acme" / "dir-old.halvorix-used"));
  EXPECT_TRUE(fs::exists(work / "acme" / "dir-newer"));
  EXPECT_TRUE(fs::exists(work / "acme" / "leased"));
  const auto freed = freed_line(machine->machine_key());
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->prunes, 2u);
  EXPECT_GE(freed->freed, 2 * 1500 * 1024u);
  EXPECT_FALSE(machine_tables().free_disk.lock()->contains(machine->machine_key()));
}

// Builds go before whole dirs and whole dirs before caches, whatever their
// age; each removal is said.
TEST_F(SmallDiskPrune, BuildsThenDirsThenCachesAndEachRemovalIsSaid) {
  make_dir("recent", 1500, 2, "target");
  make_dir("dir-old", 1500, 8);
  const fs::path cache = work / ".tools" / "x" / "old";
  fs::create_directories(cache);
  ASSERT_EQ(bash(fmt::format("head -c 1500k /dev/zero > {0}/blob && touch -d '-20 hours' {0}/blob {0}", cache.string()))
                .status,
            0);
  const uint64_t want_kib = free_kib() + 1800;
  record_default_work_dir_bytes(machine->machine_key(), want_kib * 1024);
  ::testing::internal::CaptureStderr();
  auto r = prune_machine_disk(*machine, (work / "acme" / "job").string());
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(*r) << **r;
  EXPECT_FALSE(fs::exists(work / "acme" / "recent" / "target"));
  EXPECT_FALSE(fs::exists(work / "acme" / "dir-old"));
  // The oldest of all is a cache: it goes last, and was not needed.
  EXPECT_TRUE(fs::exists(cache));
  EXPECT_TRUE(fs::exists(work / "acme" / "recent"));
  const std::string build_said = fmt::format("disk: {}: pruned {}, no job holds it\n", machine->name,
                                             (work / "acme" / "recent" / "target").string());
  const std::string dir_said =
      fmt::format("disk: {}: pruned {}, no job holds it\n", machine->name, (work / "acme" / "dir-old").string());
  ASSERT_NE(said.find(build_said), std::string::npos) << said;
  ASSERT_NE(said.find(dir_said), std::string::npos) << said;
  EXPECT_LT(said.find(build_said), said.find(dir_said)) << said;
}

// A lease given back drops its dir's lease marker and marks its last use;
// given back twice, the markers are written once.
TEST_F(SmallDiskPrune, ALeaseGivenBackMarksItsDirUsedOnce) {
  auto lease = machine->acquire("acme", "o/r");
  ASSERT_TRUE(lease) << lease.error().to_string();
  ASSERT_TRUE(prune_machine_disk(*machine, lease->dir));
  const fs::path d = lease->dir;
  ASSERT_TRUE(fs::exists(d.string() + ".halvorix-lease"));
  machine->release(*lease);
  EXPECT_FALSE(fs::exists(d.string() + ".halvorix-lease"));
  ASSERT_TRUE(fs::exists(d.string() + ".halvorix-used"));
  fs::remove(d.string() + ".halvorix-used");
  machine->release(*lease);
  EXPECT_FALSE(fs::exists(d.string() + ".halvorix-used"));
  EXPECT_EQ(machine->machine_run_count(), 0u);
}

TEST_F(SmallDiskPrune, AWantNoPruneCanMeetIsAShortageThatSaysWhatWasPruned) {
  make_dir("dir-old", 1000, 8);
  make_dir("leased", 1000, 9);
  ASSERT_EQ(bash(fmt::format("touch {}.halvorix-lease", (work / "acme" / "leased").string())).status, 0);
  // A trash dir an interrupted prune left is cleared before anything is measured.
  fs::create_directories(work / "acme" / "gone.halvorix-trash.1");
  record_default_work_dir_bytes(machine->machine_key(), uint64_t(64) << 20);
  auto r = prune_machine_disk(*machine, (work / "acme" / "job").string());
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(*r);
  EXPECT_TRUE((*r)->starts_with(machine->name + " has ")) << **r;
  EXPECT_NE((*r)->find(" of disk free, and the work there needs 68 MB: 68 MB more for this job's work dir, 0 MB more for "
                    "the 0 running there; pruned 1 ("),
            std::string::npos)
      << **r;
  EXPECT_TRUE((*r)->ends_with(" freed): acme/dir-old")) << **r;
  EXPECT_TRUE(fs::exists(work / "acme" / "leased"));
  EXPECT_FALSE(fs::exists(work / "acme" / "gone.halvorix-trash.1"));
  EXPECT_TRUE(machine_tables().free_disk.lock()->contains(machine->machine_key()));
}

// A machine bound to its tenant whose work dir is not the tenant's room
// (the same user's local backend) keeps a job's dir a tenant's dir below the
// work dir: a prune that cannot make room takes the idle dirs there, never
// the tenant's dir that holds a running job's, nor the running job's dir.
TEST_F(SmallDiskPrune, ABoundMachineNeverPrunesTheDirOfARunningJobOrTheDirAboveIt) {
  MachineBackend bound(fixtures::unique_name("bound"), config::backend_for_tenant(fixtures::local_entry(work), "acme"));
  ASSERT_FALSE(bound.slots_in_room());
  auto running = bound.acquire("acme", "o/r");
  ASSERT_TRUE(running) << running.error().to_string();
  ASSERT_TRUE(fs::path(running->dir).parent_path() == work / "acme") << running->dir;
  ASSERT_EQ(bash(fmt::format("mkdir -p {0} && echo checkout > {0}/file", running->dir)).status, 0);
  make_dir("dir-old", 1500, 8);
  // More than the disk holds: nothing pruned can make the room.
  record_default_work_dir_bytes(bound.machine_key(), uint64_t(64) << 20);
  auto r = prune_machine_disk(bound, (work / "acme" / "job").string());
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(*r) << "a shortage, said";
  EXPECT_FALSE(fs::exists(work / "acme" / "dir-old")) << **r;
  EXPECT_TRUE(fs::exists(fs::path(running->dir) / "file")) << **r;
  EXPECT_TRUE((*r)->ends_with(" freed): acme/dir-old")) << **r;
  bound.release(*running);
}

TEST_F(SmallDiskPrune, OverItsCapTheJobsOwnBuildGoes) {
  config::Backend capped = fixtures::local_entry(work);
  capped.disk_gb = 0.002;  // 2 MB
  MachineBackend m(fixtures::unique_name("capped"), capped);
  make_dir("job", 2500, 1, "target");
  auto r = prune_machine_disk(m, (work / "acme" / "job").string());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(*r);
  EXPECT_FALSE(fs::exists(work / "acme" / "job" / "target"));
  EXPECT_TRUE(fs::exists(work / "acme" / "job"));
}

TEST_F(SmallDiskPrune, AFootprintCountsBuildsToolsAndTheLargestDir) {
  make_dir("a", 600, 1, "target");
  make_dir("b", 300, 1);
  fs::create_directories(work / ".tools" / "x");
  ASSERT_EQ(bash(fmt::format("head -c 200k /dev/zero > {}/.tools/x/t", work.string())).status, 0);
  auto fp = measure_disk_footprint(*machine);
  ASSERT_TRUE(fp) << fp.error().to_string();
  EXPECT_GE(fp->builds, 600 * 1024u);
  EXPECT_LT(fp->builds, 700 * 1024u);
  EXPECT_GE(fp->tools, 200 * 1024u);
  EXPECT_GE(fp->largest, 600 * 1024u);
  EXPECT_GT(fp->total, fp->avail);
}

// A machine whose work dir is not made yet is measured once it is (all 0);
// its footprints carry the cap, the largest need and what pruning freed,
// and the last is kept for the machine.
TEST_F(SmallDiskPrune, FootprintsOfANewDirAndTheirFigures) {
  config::Backend entry = fixtures::local_entry(work / "new");
  entry.disk_gb = 0.002;
  MachineBackend fresh(fixtures::unique_name("fresh"), entry);
  EXPECT_FALSE(last_disk_footprint(fresh));
  auto fp = measure_disk_footprint(fresh);
  ASSERT_TRUE(fp) << fp.error().to_string();
  EXPECT_TRUE(fs::is_directory(work / "new"));
  EXPECT_EQ(fp->builds + fp->deps + fp->tools + fp->largest, 0u);
  EXPECT_GT(fp->total, 0u);
  record_default_work_dir_bytes(fresh.machine_key(), 3000);
  machine_tables().slot_disk_need.lock()->insert_or_assign(SlotKey{fresh.machine_key(), "/elsewhere"}, 7000);
  note_freed(fresh.machine_key(), "acme/old", 4096);
  auto all = machine_disk_footprints(fresh);
  machine_tables().slot_disk_need.lock()->erase(SlotKey{fresh.machine_key(), "/elsewhere"});
  ASSERT_TRUE(all) << all.error().to_string();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().cap, 2'000'000u);
  EXPECT_EQ(all->front().job_size, 7000u);
  EXPECT_EQ(all->front().freed, 4096u);
  EXPECT_EQ(all->front().prunes, 1u);
  EXPECT_EQ(all->front().last_pruned, "acme/old");
  auto last = last_disk_footprint(fresh);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->total, all->front().total);
  EXPECT_EQ(last->job_size, 7000u);
}

// Slots no running check holds are given back once; a sweep of a machine
// with nothing left over reaps nothing.
TEST(MachineReaping, StaleSlotsAreGivenBackOnceAndSweepsSayWhatTheyReaped) {
  testing::TempDir dir("halvorix-reap");
  MachineBackend m(fixtures::unique_name("reap"), fixtures::local_entry(dir.path()));
  const std::string slot = (dir.path() / "acme" / "a").string();
  m.adopt(Lease{"l1", slot});
  machine_tables().slot_disk_need.lock()->insert_or_assign(SlotKey{m.machine_key(), slot}, 5);
  auto mine = [&](const std::vector<SlotKey>& all) {
    return std::count(all.begin(), all.end(), SlotKey{m.machine_key(), slot});
  };
  EXPECT_EQ(mine(stale_slots({}, std::chrono::hours(1))), 0);
  EXPECT_EQ(mine(stale_slots({slot}, std::chrono::seconds(0))), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(mine(stale_slots({}, std::chrono::seconds(0))), 1);
  EXPECT_FALSE(give_back_slot(m.machine_key(), slot, std::chrono::hours(1)));
  EXPECT_TRUE(give_back_slot(m.machine_key(), slot, std::chrono::seconds(0)));
  EXPECT_FALSE(give_back_slot(m.machine_key(), slot, std::chrono::seconds(0)));
  EXPECT_TRUE(m.machine_runs_of().empty());
  EXPECT_FALSE(machine_tables().slot_disk_need.lock()->contains(SlotKey{m.machine_key(), slot}));

  auto swept = sweep_machine(m);
  ASSERT_TRUE(swept) << swept.error().to_string();
  EXPECT_TRUE(swept->empty());
}

}  // namespace
}  // namespace halvorix::exec
