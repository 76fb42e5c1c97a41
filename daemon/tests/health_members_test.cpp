// The members of the health answer that follow the machines: the update's
// pause, the disks, the capacity and this machine's processor pressure, each
// read on a live tenant and changed by what causes it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "exec/cpu_grant.hpp"
#include "exec/disk_readings.hpp"
#include "exec/machine_backend.hpp"
#include "daemon/api/capacity_answer.hpp"
#include "daemon/service/disk.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/update_pause.hpp"
#include "daemon/tests/op_call_fixture.hpp"
#include "testing/small_disk.hpp"

namespace halvorix::daemon::health_members_test {

using nlohmann::json;
using op_fixture::holder;
using namespace std::chrono_literals;

class HealthMembers : public op_fixture::AcmeOpsTest {
 protected:
  void SetUp() override { open_acme("hx-health-members"); }
  json health() {
    auto r = dispatch_tenant_op(ctx, holder({TokenScope::read}), "health", json::object(), ComputeView{});
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : json();
  }
  void touch(const char* name, uint64_t secs_ago) {
    const auto p = home.path / name;
    std::ofstream(p) << "";
    const std::time_t t = std::time(nullptr) - std::time_t(secs_ago);
    struct utimbuf times {t, t};
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
  }
};

TEST_F(HealthMembers, ThePauseFollowsTheMarkersTheStagedEngineAndTheJobsRunning) {
  // Nothing staged, no marker: null.
  EXPECT_TRUE(health()["pause"].is_null()) << health()["pause"].dump();

  // A fresh pause holds work back; nothing is in flight, so the daemon is quiet.
  touch("pause", 5);
  json p = health()["pause"];
  ASSERT_TRUE(p.is_object()) << p.dump();
  EXPECT_EQ(p["paused"], true);
  EXPECT_GE(p["for_secs"].get<uint64_t>(), 5u);
  EXPECT_EQ(p["quiet"], true);
  EXPECT_TRUE(p["staged"].is_null());
  EXPECT_TRUE(p["keeps"].is_null());
  EXPECT_EQ(p["running"], json::array());

  // One job with two checks in flight: two objects, and they run on.
  {
    JobEntry job;
    job.repo = "acme/app";
    job.move = "fix";
    job.spec.target = "main";
    job.created_at = std::time(nullptr) - 30;
    for (const char* name : {"lint", "test"}) {
      JobCheck c;
      c.name = name;
      c.check_key = "k";
      c.began_secs = job.created_at;
      job.checks.push_back(c);
    }
    service->jobs.lock()->emplace(7, std::move(job));
  }
  p = health()["pause"];
  ASSERT_EQ(p["running"].size(), 2u) << p.dump();
  EXPECT_EQ(p["running"][0]["why"], "runs on; the new daemon adopts it and books its result");
  EXPECT_EQ(p["running"][1]["check"], "test");
  service->jobs.lock()->clear();

  // A marker left 700 s ago no longer holds anything: with nothing staged the
  // section is null; with a staged engine it tells the age and what it keeps.
  touch("pause", 700);
  EXPECT_TRUE(health()["pause"].is_null());
  {
    auto cache = service->staged_cache.lock();
    cache->computed = true;
    cache->answer = StagedUpdate{"1.5.0", StagedKeeps::greens};
  }
  p = update_pause_report(*service, StagedUpdate{"1.5.0", StagedKeeps::greens}, uint64_t(std::time(nullptr)));
  EXPECT_EQ(health()["pause"]["staged"], "1.5.0");
  EXPECT_EQ(p["paused"], false);
  EXPECT_GE(p["for_secs"].get<uint64_t>(), 700u);
  EXPECT_LT(p["for_secs"].get<uint64_t>(), 760u);
  EXPECT_EQ(p["quiet"], false);
  EXPECT_EQ(p["keeps"], "greens");
  // Staged with no marker at all: no age.
  std::filesystem::remove(home.path / "pause");
  p = health()["pause"];
  EXPECT_EQ(p["paused"], false);
  EXPECT_TRUE(p["for_secs"].is_null());
  // The age of the pause marker comes before the drain's.
  touch("drain", 40);
  touch("pause", 800);
  EXPECT_EQ(pause_marker_age(home.path, uint64_t(std::time(nullptr)) + 0).value_or(0) / 100, 8u);
  EXPECT_EQ(health()["pause"]["paused"], true);  // the drain is fresh
}

TEST_F(HealthMembers, CapacityShowsTheProcessorPressureTheMeterWasFed) {
  // Host samples fed to this process's meter, as its pass would take them:
  // at the set point, then twice over it.
  auto& meter = exec::process_load_meter();
  const exec::LoadMeter kept = *meter.lock();
  const auto t0 = exec::MeterClock::now();
  {
    auto m = meter.lock();
    *m = exec::new_load_meter(8, {});
    exec::update_grant(*m, 70.0, std::nullopt, t0);
  }
  json calm = health()["capacity"];
  ASSERT_TRUE(calm.is_object()) << calm.dump();
  // No backend in force: nothing listed and no load.
  EXPECT_EQ(calm["running"], 0);
  EXPECT_EQ(calm["backends"], json::array());
  EXPECT_EQ(calm["queue"], json::array());
  EXPECT_EQ(calm["load"], 0.0);
  EXPECT_TRUE(calm["machine"]["decision_secs"].is_null());
  EXPECT_TRUE(calm["machine"]["decisions_slow"].is_null());
  {
    auto m = meter.lock();
    exec::update_grant(*m, 200.0, std::nullopt, t0 + 2s);
  }
  json busy = health()["capacity"];
  *meter.lock() = kept;
  EXPECT_GT(busy["machine"]["pressure"].get<double>(), calm["machine"]["pressure"].get<double>()) << busy.dump();
  EXPECT_LT(busy["machine"]["takes"].get<uint64_t>(), calm["machine"]["takes"].get<uint64_t>()) << busy.dump();
  const json& m = busy["machine"];
  EXPECT_EQ(m["why"], fmt::format("CPU pressure {:.0f}% against {:.0f}%: P {:.2f} + I {:.2f} + D {:.2f} + memory "
                                  "pressure {:.2f} = {:.2f}, so {} CPUs of checks at once, each counted at its grant "
                                  "(and one while it runs none)",
                                  m["pressure"].get<double>(), m["pressure_setpoint"].get<double>(),
                                  m["p"].get<double>(), m["i"].get<double>(), m["d"].get<double>(),
                                  m["ff"].get<double>(), m["out"].get<double>(), m["takes"].get<uint64_t>()));
}

// The install's machines offered to the tenant and a disabled backend of the
// tenant's own: each backend's row, the totals of the enabled ones, the
// leases that are this tenant's, the queue; then the same install as the
// tenant sees it, and the queued move's wait in `jobs`.
TEST_F(HealthMembers, CapacityRowsTotalTheEnabledBackendsAndTheViewerSeesItsOwnForm) {
  const auto work = dir / "w";
  std::filesystem::create_directories(work);
  std::ofstream(home.path / "backends.yaml", std::ios::trunc) << (
      fmt::format("backends:\n  here:\n    kind: local\n    capacity: 2\n    unsafe_same_user: true\n    workdir: {0}\n"
                  "  off:\n    kind: local\n    capacity: 3\n    enabled: false\n    unsafe_same_user: true\n"
                  "    workdir: {0}\n",
                  work.string()));
  ASSERT_TRUE(home.secrets->put_secret(service->tenant_id, "RUNNER_KEY", "rk", {}));
  ASSERT_TRUE(seam::store_write(ts(), "config/backends.yaml",
                                "backends:\n  rent: {kind: brindlow, key_secret: RUNNER_KEY, capacity: 4, enabled: false}\n"));
  auto in_force = effective_backends(*service);
  ASSERT_TRUE(in_force) << in_force.error().to_string();
  std::string here, off;
  for (const auto& [id, b] : *in_force)
    if (b.backend.kind == config::Kind::local) (b.backend.enabled ? here : off) = id;
  ASSERT_FALSE(here.empty());
  ASSERT_FALSE(off.empty());
  // Two runs held on the machine: this tenant's and another's.
  const config::Backend& here_entry = in_force->at(here).backend;
  const exec::MachineBackend machine = exec::new_machine_backend(here, here_entry);
  const std::string ours = machine.base_slot_dir("acme", "j1"), theirs = machine.base_slot_dir("other", "j2");
  const std::string key = exec::machine_key_of(here, here_entry);
  (*exec::machine_tables().runs.lock())[key] = {theirs, ours};
  struct Release {
    std::string key;
    ~Release() { exec::machine_tables().runs.lock()->erase(key); }
  } release{key};
  // Nothing queued or running yet: the tenant is told no start.
  auto idle = call_as(holder({TokenScope::read}), "capacity");
  ASSERT_EQ(idle.status, 200) << idle.body;
  EXPECT_EQ(idle.body["queued"], 0);
  EXPECT_EQ(idle.body["running"], 0);
  EXPECT_TRUE(idle.body["eta_secs"].is_null());
  WaitEntry queued;
  queued.repo = "acme/app";
  queued.from = "fix";
  queued.since = uint64_t(std::time(nullptr)) - 5;
  queued.merges = 1.5;
  service->waiting_queue.lock()->push_back(queued);

  // Asked of the report itself: the health answer would also start a disk
  // reading in the work folder.
  auto reported = capacity_report(*service);
  ASSERT_TRUE(reported) << reported.error().to_string();
  const json report = *reported;
  ASSERT_EQ(report["backends"].size(), 3u) << report.dump();
  std::map<std::string, json> rows;
  for (const json& r : report["backends"]) rows[r["backend"].get<std::string>()] = r;
  const json& h = rows[here];
  EXPECT_EQ(h["kind"], "compute");
  EXPECT_EQ(h["enabled"], true);
  EXPECT_TRUE(h["accept"].is_object() && h["accept"].contains("accept")) << h.dump();
  EXPECT_EQ(h["in_use"], 2);
  EXPECT_EQ(h["capacity"], 2);
  EXPECT_EQ(h["load"], 1.0);
  EXPECT_EQ(h["leases"], json::array({ours})) << h.dump();
  EXPECT_TRUE(h["capacity_detail"].is_null());
  // Disabled: listed with its figures, no answer, and in neither sum.
  const json& o = rows[off];
  EXPECT_TRUE(o["accept"].is_null());
  EXPECT_EQ(o["capacity"], 3);
  EXPECT_EQ(o["load"], 0.0);
  EXPECT_EQ(o["leases"], json::array());
  EXPECT_EQ(rows["rent"]["kind"], "brindlow");
  EXPECT_TRUE(rows["rent"]["accept"].is_null());
  EXPECT_EQ(report["load"], 1.0);
  ASSERT_EQ(report["queue"].size(), 1u);
  EXPECT_EQ(report["queue"][0]["merges"], 1.5);
  EXPECT_EQ(report["queue"][0]["from"], "fix");
  EXPECT_EQ(report["running"], 0);

  // The tenant's caller: the offered machines first, then its own backends;
  // with nothing timed in flight no start is told.
  auto seen = call_as(holder({TokenScope::read}), "capacity");
  ASSERT_EQ(seen.status, 200) << seen.body;
  const json& list = seen.body["backends"];
  ASSERT_GE(list.size(), 2u) << seen.body;
  EXPECT_EQ(list[0]["owner"], "halvorix");
  EXPECT_EQ(list[0]["kind"], "compute");
  EXPECT_TRUE(list[0]["backend"].get<std::string>().starts_with("Halvorix compute")) << list[0];
  const json& rent = list.back();
  EXPECT_EQ(rent, (json{{"backend", "rent"}, {"owner", "tenant"}, {"kind", "brindlow"}, {"enabled", false},
                        {"accept", nullptr}, {"in_use", 0}, {"capacity", 4}}));
  EXPECT_EQ(seen.body["queued"], 1);
  EXPECT_TRUE(seen.body["eta_secs"].is_null());
  EXPECT_EQ(seen.body["queue"][0]["merges"], 1.5);
  // A check on the offered machine with 100 s expected, 30 s in: it is
  // counted on its machine and ends soonest of those that tell.
  {
    JobEntry job;
    job.repo = "acme/app";
    job.move = "other";
    job.spec.target = "main";
    job.created_at = std::time(nullptr) - 30;
    JobCheck timed, untimed;
    timed.name = "test";
    timed.backend = here;
    timed.expected_secs = 100.4;
    timed.began_secs = job.created_at;
    untimed.name = "lint";
    untimed.backend = "rent";
    untimed.began_secs = job.created_at;
    job.checks = {timed, untimed};
    service->jobs.lock()->emplace(3, std::move(job));
  }
  seen = call_as(holder({TokenScope::read}), "capacity");
  service->jobs.lock()->clear();
  const uint64_t eta = seen.body["eta_secs"].get<uint64_t>();
  EXPECT_GE(eta, 68u);
  EXPECT_LE(eta, 70u);
  EXPECT_EQ(seen.body["running"], 1);
  uint64_t on_compute = 0;
  for (const json& b : seen.body["backends"])
    if (b["owner"] == "halvorix") on_compute += b["running"].get<uint64_t>();
  EXPECT_EQ(on_compute, 1u) << seen.body;

  // The queued move in `jobs`: no wait record yet, then the one it has.
  auto jobs = [&] {
    auto r = dispatch_tenant_op(ctx, holder({TokenScope::read}), "jobs", json::object(), ComputeView{});
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->back() : json();
  };
  json row = jobs();
  EXPECT_EQ(row["state"], "queued");
  EXPECT_EQ(row["why"], "Waiting for a machine");
  EXPECT_TRUE(row["detail"].is_null());
  service->wait_notes.lock()->emplace(RepoBranch{"acme/app", "fix"},
                                      core::Waiting{"waiting on compute: 2 busy now", "Halvorix compute is busy", {}});
  row = jobs();
  EXPECT_EQ(row["why"], "waiting on compute: 2 busy now");
  EXPECT_EQ(row["detail"], "Halvorix compute is busy");
  EXPECT_EQ(row["position"], 1);
}

// The row alone: the install's compute by its prefix, a capacity of 0 with
// no load, and slot sums that stop at the top of 32 bits.
TEST(CapacityRows, ComputeByNameNoLoadWithoutSlotsAndSumsThatSaturate) {
  config::Backend entry;
  entry.kind = config::Kind::local;
  entry.workdir = "/nowhere/w";
  entry.capacity = 0;
  entry.enabled = false;
  CapacityTotals totals{7, 9};
  json row = capacity_backend_row("acme", "halvorix-small", entry, totals, 0);
  EXPECT_EQ(row["kind"], "compute");
  EXPECT_TRUE(row["capacity_detail"].is_null());
  EXPECT_TRUE(row["load"].is_null());
  EXPECT_EQ(totals.in_use, 7u);
  EXPECT_EQ(totals.slots, 9u);
  row = capacity_backend_row("acme", "halvorix", entry, totals, 0);  // too short for the prefix
  EXPECT_EQ(row["kind"], "local");
  entry.enabled = true;
  entry.capacity = 5;
  totals.slots = UINT32_MAX - 1;
  row = capacity_backend_row("acme", "box", entry, totals, 0);
  EXPECT_EQ(totals.slots, UINT32_MAX);
  EXPECT_EQ(row["load"], 0.0);
  EXPECT_TRUE(row["accept"].is_object()) << row.dump();
}

TEST_F(HealthMembers, DiskListsEnabledMachinesAndShowsASmallDiskFilling) {
  testing::SmallDisk disk(20 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of our own: " << disk.why();
  const auto work = disk.path() / "w";
  std::filesystem::create_directories(work);
  // Backends that cannot be read answer nothing.
  ASSERT_TRUE(seam::store_write(ts(), "config/backends.yaml", "backends: [not, a, map\n"));
  EXPECT_EQ(health()["disk"], json::array());
  ASSERT_TRUE(seam::store_write(ts(), "config/backends.yaml", "backends: {}\n"));
  // The operator's machines, in the install's backends file.
  std::ofstream(home.path / "backends.yaml", std::ios::trunc) << (
      fmt::format("backends:\n  here:\n    kind: local\n    unsafe_same_user: true\n    workdir: {0}\n"
                  "  off:\n    kind: local\n    enabled: false\n    unsafe_same_user: true\n    workdir: {0}\n",
                  work.string()));
  // Offered to the tenant as the install's compute, under an id of its own.
  auto in_force = effective_backends(*service);
  ASSERT_TRUE(in_force) << in_force.error().to_string();
  std::string name;
  for (const auto& [id, b] : *in_force)
    if (b.backend.kind == config::Kind::local && b.backend.enabled) name = id;
  ASSERT_FALSE(name.empty());
  const exec::MachineBackend machine = exec::new_machine_backend(name, in_force->at(name).backend);
  // A reading newer than `after`, the one the call started.
  auto reading_after = [&](uint64_t after) -> std::optional<exec::DiskFootprint> {
    for (int i = 0; i < 6000; ++i) {
      if (auto fp = exec::last_disk_footprint(machine); fp && (fp->at > after || after == 0)) return fp;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  };

  json d = health()["disk"];
  ASSERT_EQ(d.size(), 1u) << d.dump();  // the disabled one is left out
  EXPECT_EQ(d[0]["backend"], name);
  if (d[0]["measured"] == false) {
    EXPECT_EQ(d[0], (json{{"backend", name}, {"measured", false}, {"why", "the first reading is being taken"}}));
  }
  auto first = reading_after(0);
  ASSERT_TRUE(first);
  d = health()["disk"];
  EXPECT_EQ(d[0]["measured"], true) << d.dump();
  EXPECT_NEAR(d[0]["total_gb"].get<double>(), 0.0, 0.05);
  const uint64_t free_before = first->avail;
  EXPECT_GT(free_before, 10u * 1024 * 1024);

  ASSERT_GT(disk.fill(), 0u);
  // Readings are stamped in whole seconds: a later one is told by its free.
  std::optional<exec::DiskFootprint> full;
  for (int i = 0; i < 600 && !full; ++i) {
    (void)health();
    for (int j = 0; j < 100 && !full; ++j) {
      if (auto fp = exec::last_disk_footprint(machine); fp && fp->avail < free_before / 2) full = fp;
      else std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(full) << "the full disk was never read";
  d = health()["disk"];
  EXPECT_EQ(d[0]["free_gb"], 0.0);
  EXPECT_EQ(d[0]["measured"], true);
}

TEST(DiskUseView, GigabytesHaveOneDecimalAndOthersNeverGoBelowZero) {
  struct Case {
    uint64_t bytes;
    double gb;
  } cases[] = {{150'000'000, 0.2}, {149'999'999, 0.1}, {49'999'999, 0.0}, {50'000'000, 0.1}, {12'345'678'901, 12.3}};
  for (const Case& c : cases) EXPECT_EQ(disk_gb(c.bytes), c.gb) << c.bytes;

  DiskReading r;
  r.work = 1'000'000'000;
  r.builds = 500'000'000;
  r.total = 10'000'000'000;
  r.free = 4'000'000'000;
  r.at = 77;
  json v = disk_use_view("here", r);
  EXPECT_EQ(v["ours_gb"], 1.5);
  EXPECT_EQ(v["others_gb"], 4.5);
  EXPECT_TRUE(v["budget_gb"].is_null());
  EXPECT_TRUE(v["last_pruned"].is_null());
  EXPECT_EQ(v["at"], 77);
  EXPECT_FALSE(v.contains("why"));
  EXPECT_EQ(v.size(), 16u);
  // Free above total, and ours above what is used: no others.
  r.free = 11'000'000'000;
  EXPECT_EQ(disk_use_view("here", r)["others_gb"], 0.0);
  r.free = 9'000'000'000;
  EXPECT_EQ(disk_use_view("here", r)["others_gb"], 0.0);
  r.budget = 2'000'000'000;
  r.last_pruned = "old build";
  EXPECT_EQ(disk_use_view("here", r)["budget_gb"], 2.0);
  EXPECT_EQ(disk_use_view("here", r)["last_pruned"], "old build");
  EXPECT_EQ(disk_use_view("far", std::nullopt),
            (json{{"backend", "far"}, {"measured", false}, {"why", "the first reading is being taken"}}));
}

TEST(CollectMarks, ReadsTrimmedMarksThreeFoldersDeep) {
  testing::TempDir dir("hx-marks");
  const auto runs = dir.path() / "runs";
  auto put = [](const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  };
  put(runs / "mark", "  top\n");
  put(runs / "a" / "b" / "c" / "mark", "three\n");
  put(runs / "a" / "b" / "c" / "d" / "mark", "four");
  put(runs / "a" / "blank" / "mark", " \n\t");
  put(runs / "a" / "marks", "prefix");
  put(runs / "a" / "MARK", "capitals");
  std::set<std::string> marks;
  collect_marks(runs, 3, marks);
  collect_marks(dir.path() / "tasks", 3, marks);  // missing: nothing
  EXPECT_EQ(marks, (std::set<std::string>{"three", "top"}));
}

}  // namespace halvorix::daemon::health_members_test
