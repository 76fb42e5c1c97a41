/*
 * Checks how a machine backend decides whether a job may run on it, and what it promises the job
 * about price, time, directory and processor share. acquire and acquire_with take a slot and write
 * it to machine_tables(), check_fit answers from the same tables without taking one, and release
 * gives the slot back. Those tables are shared by the process and keyed by machine, so tests write
 * to them directly to stand for runs, waits and service states from elsewhere. They use unique
 * machine names, or undo what they set, to stay apart from each other.
 */
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "exec/check_fit.hpp"
#include "exec/compute_backend.hpp"
#include "exec/host_link.hpp"
#include "exec/machine_backend.hpp"
#include "exec/runner_seams.hpp"
#include "exec/tests/exec_fixtures.hpp"

namespace halvorix::exec::machine_admission_test {

using namespace std::chrono_literals;
using config::Kind;

config::Backend entry_of(Kind kind) {
  config::Backend b;
  b.kind = kind;
  b.workdir = "/w";
  // A zero price is what the profile test starts from: brindlow then falls back to its built-in
  // price, while ec2 reports its price as unknown.
  if (kind == Kind::brindlow || kind == Kind::ec2) b.price_per_min = 0;
  return b;
}

TEST(BackendProfile, KindDefaultsAndSizes) {
  const BackendProfile runner = backend_profile("r", entry_of(Kind::brindlow));
  EXPECT_EQ(runner.max_job_secs, 7200u);
  EXPECT_EQ(runner.limits.concurrency, 80u);
  EXPECT_EQ(runner.start_latency_secs, 75);
  EXPECT_EQ(runner.min_billed_secs, 60u);
  EXPECT_TRUE(runner.ephemeral);
  EXPECT_EQ(runner.size_class, SizeClass::small);
  // Prices are kept in millionths per minute, so 2500 is 0.0025.
  EXPECT_EQ(runner.price_per_min_micros, 2500u);  // the built-in small price
  EXPECT_EQ(runner.prices.at("xlarge"), 0.02);

  config::Backend unpriced = entry_of(Kind::brindlow);
  // A price table that gives zero for the size in use makes the price unknown; the built-in price
  // does not step in for it.
  unpriced.prices = {{"small", 0}};
  EXPECT_TRUE(backend_profile("r", unpriced).price_unknown);

  const BackendProfile ec2 = backend_profile("e", entry_of(Kind::ec2));
  EXPECT_EQ(ec2.start_latency_secs, 90);
  EXPECT_EQ(ec2.min_billed_secs, 60u);
  EXPECT_TRUE(ec2.price_unknown);

  config::Backend local = entry_of(Kind::local);
  local.capacity = 6;
  local.memory_gb = 2.5;
  // 1.5 millionths is rounded to the nearest whole one, so the profile shows 2 and not 1.
  local.reference_price = 0.0000015;
  BackendProfile p = backend_profile("l", local);
  EXPECT_FALSE(p.price_unknown);
  EXPECT_EQ(p.limits.concurrency, 6u);
  // Gigabytes are decimal here: 2.5 GB is 2,500,000,000 bytes.
  EXPECT_EQ(p.memory_bytes, 2500000000u);
  EXPECT_EQ(p.reference_price_micros, 2u);
  EXPECT_EQ(p.start_latency_secs, 0);
  EXPECT_FALSE(p.ephemeral);

  // Size words are case-sensitive, and a word that is not known falls back to large, which is why
  // "GPU" and "gpu" differ.
  const std::pair<const char*, SizeClass> sizes[] = {
      {"GPU", SizeClass::large}, {"gpu", SizeClass::gpu}, {"xlarge", SizeClass::xlarge}, {"medium", SizeClass::medium}};
  for (const auto& [word, want] : sizes) {
    local.size = word;
    EXPECT_EQ(backend_profile("l", local).size_class, want) << word;
  }
}

TEST(OpenBackend, KindsAndDefaults) {
  auto runner = open_backend("r", entry_of(Kind::brindlow));
  EXPECT_EQ(runner->profile().name, "r");
  EXPECT_FALSE(runner->check_fit(JobNeed{}).has_value());  // a job that names no shape fits any size
  EXPECT_TRUE(backend_runs("r", entry_of(Kind::brindlow)).empty());
  EXPECT_EQ(backend_busy_count("r", entry_of(Kind::brindlow)), 0u);
  // A machine's busy count is its run table's, found by its name and work path.
  {
    const config::Backend box = entry_of(Kind::local);
    config::Backend elsewhere = box;
    elsewhere.workdir = "/v";
    auto held = open_backend("busy", box);
    // adopt enters a run in the table under the given lease without asking for a slot, which is
    // enough to make the machine count as busy.
    held->adopt(Lease{"t/job", ""});
    EXPECT_EQ(backend_busy_count("busy", box), 1u);
    // The work path is part of the machine's identity: the same name on /v is another machine with
    // no runs.
    EXPECT_EQ(backend_busy_count("busy", elsewhere), 0u);
    EXPECT_EQ(backend_busy_count("other", box), 0u);
    held->release(Lease{"t/job", ""});
    EXPECT_EQ(backend_busy_count("busy", box), 0u);
  }

  auto local = open_backend("l", entry_of(Kind::local));
  EXPECT_TRUE(local->sizes().empty());
  EXPECT_TRUE(local->take_events().empty());
  // A machine with its own work dir answers calls meant for staged work with an error that carries
  // its name, while preparing a clone and pruning, below, succeed with false.
  EXPECT_EQ(local->stage_path(RunRequest{}, "", {}).error().to_string(), "l keeps its work dir: prepare it there");
  EXPECT_EQ(local->stage_more(config::Backend{}, {}).error().to_string(), "l keeps its work dir: prepare it there");
  EXPECT_EQ(local->bill(0, 1).error().to_string(), "l has no bill Halvorix reads");
  EXPECT_FALSE(*local->prepare_clone(RunRequest{}, "/c", {}));
  EXPECT_FALSE(*local->prune_disk(PruneRequest{}));
  EXPECT_TRUE(local->daemon_connects());
  EXPECT_FALSE(open_backend("h", entry_of(Kind::host))->daemon_connects());
  const Quote q = local->quote(JobNeed{});
  EXPECT_EQ(q.price_per_min_micros, 0u);
  EXPECT_FALSE(q.interruptible);
}

TEST(MachineBackend, KeysTenantsAndEstimates) {
  config::Backend shared = entry_of(Kind::local);
  // The placeholder is filled in for each tenant, but both copies still mean one machine, so their
  // runs must be counted together.
  shared.workdir = "/w/{tenant}";
  shared.run_as = "ci-{tenant}";
  const config::Backend a = config::backend_for_tenant(shared, "acme");
  const config::Backend b = config::backend_for_tenant(shared, "bolt");
  EXPECT_EQ(a.workdir, "/w/acme");
  // The key keeps the unfilled path. With /w/acme in it, each tenant would have a run count of its
  // own and the capacity would apply to each instead of to the machine.
  EXPECT_EQ(MachineBackend("m", a).machine_key(), "m||/w/{tenant}");
  EXPECT_EQ(MachineBackend("m", a).machine_key(), MachineBackend("m", b).machine_key());
  // Services belong to the account they run under, so this key adds the filled-in user and differs
  // between tenants.
  EXPECT_EQ(MachineBackend("m", a).services_key(), "m||/w/{tenant}|ci-acme");

  // A copy bound to a tenant's own room still tells whose each run is.
  config::Backend rooms = entry_of(Kind::local);
  rooms.workdir = "/w";
  rooms.run_as = "ci-{tenant}";
  const MachineBackend bound_a("m", config::backend_for_tenant(rooms, "acme"));
  // A slot directory is the tenant's directory under the work root with the job's slashes written
  // as "__", so a job takes one path level whatever its name.
  EXPECT_EQ(bound_a.base_slot_dir("acme", "o/r"), "/w/acme/o__r");
  EXPECT_EQ(bound_a.slot_tenant("/w/acme/o__r"), "acme");
  EXPECT_EQ(bound_a.slot_tenant("/w/bolt/o__r"), "bolt");

  MachineBackend plain("m", entry_of(Kind::local));
  // A trailing slash on the work root must not stop slot directories from being recognised.
  plain.entry.workdir = "/w/";
  EXPECT_EQ(plain.slot_tenant("/w/acme/o__r"), "acme");
  EXPECT_EQ(plain.slot_tenant("/x/acme"), std::nullopt);
  // The root has to match as a whole path part: /wx begins with /w but is a different directory.
  EXPECT_EQ(plain.slot_tenant("/wx/acme"), std::nullopt);
  // The separator is added even though the root ends in a slash, and each slash in the job name is
  // replaced, not just the first.
  EXPECT_EQ(plain.base_slot_dir("acme", "o/r/check"), "/w//acme/o__r__check");

  MachineBackend m("m", entry_of(Kind::local));
  m.entry.slowness = 0;
  m.entry.price_per_min = 0.0000004;
  FullEstimate e = m.full_reason(100);
  // A slowness of 0 would make the estimate 0 seconds, so it is held at a minimum of 1. One second
  // at 0.4 millionths a minute rounds to nothing, and the job counts as free.
  EXPECT_EQ(e.expected_secs, 1);
  EXPECT_EQ(e.cost_low_micros, 0u);
  EXPECT_TRUE(e.free);
  m.entry.slowness = 2;
  m.entry.price_per_min = 0.5;
  e = m.full_reason(90);
  // 90 seconds at slowness 2 are 180, or 3 minutes; at 0.5 a minute that costs 1.5, which is
  // 1,500,000 millionths.
  EXPECT_EQ(e.expected_secs, 180);
  EXPECT_EQ(e.cost_high_micros, 1500000u);
}

// A meter with fixed figures that records what it is asked.
class FakeMeter final : public MachineMeter {
 public:
  uint32_t cpus_ = 16;
  double urgent = 8;
  // Holds the running shares handed to the latest grant or grant_for call. Both overwrite it, so a
  // test has to read it before it triggers the next one.
  std::vector<RunningShare> last_peers;
  std::optional<std::string> pressure;
  uint32_t cpus() override { return cpus_; }
  std::optional<double> default_demand() override { return std::nullopt; }
  double urgent_weight() override { return urgent; }
  bool has_view(std::string_view) override { return false; }
  std::optional<std::string> room_test(std::string_view, const std::vector<CpuShare>&, uint64_t, double) override {
    return std::nullopt;
  }
  std::optional<std::string> memory_test(uint64_t) override { return std::nullopt; }
  // Reports pressure only while runs are held, so an idle machine is not kept from its first job.
  std::optional<std::string> memory_pressure_gate(std::string_view, uint32_t held) override {
    return held ? pressure : std::nullopt;
  }
  // Gives a share, or a text when the run is refused; this one grants 3 cores each time. The
  // weight is the urgent one or 1.0, and the backend may still replace it, as it does for
  // background work.
  std::variant<RunningShare, std::string> grant(std::string_view, const std::optional<config::Tuning>&,
                                                const std::vector<RunningShare>& peers, std::optional<double>,
                                                bool urgent_run) override {
    last_peers = peers;
    return RunningShare{urgent_run ? urgent : 1.0, 3, urgent_run};
  }
  // Returns 5, unlike the 3 of grant, so a test can tell which of the two calls an answer came
  // from.
  uint32_t grant_for(const std::vector<RunningShare>& peers, std::optional<double>, bool) override {
    last_peers = peers;
    return 5;
  }
  void learn(const ScopeFigures&, double) override {}
};

// Installs the fake meter for the length of a scope. The destructor puts back the plain seams, not
// the ones that were set before, so two of these must not be nested.
struct WithMeter {
  std::shared_ptr<FakeMeter> meter = std::make_shared<FakeMeter>();
  WithMeter() {
    RunnerSeams s = plain_runner_seams();
    s.meter = meter;
    set_runner_seams(s);
  }
  ~WithMeter() { set_runner_seams(plain_runner_seams()); }
};

// The unique name gives each machine its own key in the shared tables, so runs left over from one
// test do not fill the machine of another.
MachineBackend fresh(Kind kind, uint32_t capacity) {
  config::Backend e = entry_of(kind);
  e.capacity = capacity;
  if (kind == Kind::ssh) e.host = "build@box";
  if (kind == Kind::host) {
    // The link tests register their fake link under this same name; without one the host counts as
    // offline.
    e.host = "host-1";
    e.run_as = "halvorix-check-acme";
  }
  return MachineBackend(fixtures::unique_name("m"), e);
}

TEST(Admission, CapacityAndSlotDirectories) {
  MachineBackend m = fresh(Kind::local, 3);
  const Lease a = *m.acquire("acme", "o/r");
  EXPECT_EQ(a.id, "acme/o/r");
  EXPECT_EQ(a.dir, "/w/acme/o__r");
  // The same job again gets the next free number behind its directory, so two runs do not share a
  // work dir.
  EXPECT_EQ(m.acquire("acme", "o/r")->dir, "/w/acme/o__r~2");
  *machine_tables().dirs_in_use.lock() = std::vector<std::string>{"/w/acme/o__r~3"};
  // ~3 is not held by a run here but is listed as in use, so the numbering steps over it to ~4.
  EXPECT_EQ(m.acquire("acme", "o/r")->dir, "/w/acme/o__r~4");
  *machine_tables().dirs_in_use.lock() = std::nullopt;
  // The count follows the runs held, not the highest number: three runs, although the last
  // directory ends in ~4.
  EXPECT_EQ(m.machine_run_count(), 3u);
  // The fit and the acquire refuse for the same reason but word it differently.
  EXPECT_EQ(m.check_fit(JobNeed{}), fmt::format("{} full (3 running of 3)", m.name));
  EXPECT_EQ(m.acquire("acme", "o/r").error().to_string(), fmt::format("{} is running 3 jobs, its capacity", m.name));
  m.release(a);
  // The released lease frees the plain directory, and the search starts there again before it
  // looks at numbered ones.
  EXPECT_EQ(m.acquire("acme", "o/r")->dir, "/w/acme/o__r");
  EXPECT_EQ(m.running_count().running, 3u);
}

// While a RunCountLook lives, the first read of a machine's count is kept and repeated. Runs
// entered elsewhere stay unseen until the look ends or this thread itself takes or gives back a
// slot.
TEST(Admission, ARunCountLookAnswersFromItsOneReadUntilItEndsOrThisThreadTakesASlot) {
  MachineBackend m = fresh(Kind::local, 3);
  MachineBackend other = fresh(Kind::local, 3);
  // Writes to the run table without going through acquire, as if another part of the program had
  // taken the slot, so the look is not told of it.
  const auto held_elsewhere = [](const MachineBackend& b, std::string dir) {
    (*machine_tables().runs.lock())[b.machine_key()].push_back(std::move(dir));
  };
  {
    RunCountLook look;
    EXPECT_EQ(m.running_count().running, 0u);
    held_elsewhere(m, "/w/elsewhere/1");
    held_elsewhere(other, "/w/elsewhere/2");
    {
      RunCountLook inner;  // the outer look stands
      EXPECT_EQ(m.running_count().running, 0u);
    }
    EXPECT_EQ(m.running_count().running, 0u);
    // The kept count belongs to one machine: `other` had not been read yet, so its first read
    // already sees the run entered above.
    EXPECT_EQ(other.running_count().running, 1u);  // each machine is read once, by its own key
    // One name on another work dir is another machine; on a shared work dir
    // of the same path it is the same one, read by the look already.
    MachineBackend twin(m.name, m.entry);
    twin.entry.workdir = "/w2";
    held_elsewhere(twin, "/w2/elsewhere/1");
    held_elsewhere(twin, "/w2/elsewhere/2");
    EXPECT_EQ(twin.running_count().running, 2u);
    MachineBackend shared(m.name, m.entry);
    shared.entry.shared_workdir = "/w";
    // The shared path /w gives the same machine key as m, so this repeats the 0 kept for m
    // although one run is in the table.
    EXPECT_EQ(shared.running_count().running, 0u);
    EXPECT_EQ(m.running_count().running, 0u);
    EXPECT_EQ(m.check_fit(JobNeed{}), std::nullopt);
    const Lease own = *m.acquire("acme", "o/r");
    // Taking a slot drops the kept count: the new read finds the run entered elsewhere and this
    // one.
    EXPECT_EQ(m.running_count().running, 2u);
    m.release(own);
    // Giving the slot back also leads to a correct count, with just the run from elsewhere left.
    EXPECT_EQ(m.running_count().running, 1u);
  }
  held_elsewhere(m, "/w/elsewhere/3");
  // The look has ended, so the run entered a line above is seen at once.
  EXPECT_EQ(m.running_count().running, 2u);
}

// A walk's fit over a machine's own profile asks its own check past the
// shared rule. The rule is left out only while a look at the run counts
// answers what the fit read; without one the counts are read again.
TEST(Admission, TheOwnCheckPastTheSharedRuleReadsTheCountsAgainWithoutALook) {
  const auto held_elsewhere = [](const MachineBackend& b, std::string dir) {
    (*machine_tables().runs.lock())[b.machine_key()].push_back(std::move(dir));
  };
  {
    // With a capacity of 1, a single run from elsewhere decides between room and full.
    MachineBackend m = fresh(Kind::local, 1);
    EXPECT_EQ(m.running_count().running, 0u);  // the fit's read
    held_elsewhere(m, "/w/elsewhere/1");
    // The run came after the fit's read. Without a look nothing ties the two reads together, so
    // the capacity has to be checked again here.
    EXPECT_EQ(m.check_fit_past_profile(JobNeed{}), fmt::format("{} full (1 running of 1)", m.name));
  }
  {
    MachineBackend m = fresh(Kind::local, 1);
    RunCountLook look;
    EXPECT_EQ(m.running_count().running, 0u);
    held_elsewhere(m, "/w/elsewhere/1");
    // Under the look the count stays at the 0 that the fit saw, so this check agrees with it
    // although a run is in the table.
    EXPECT_EQ(m.check_fit_past_profile(JobNeed{}), std::nullopt);
    EXPECT_EQ(m.check_fit(JobNeed{}), std::nullopt);  // as the whole check under the look
  }
  // Whatever refuses, the walk's fit answers as the backend's.
  struct Case {
    const char* name;
    // Changes the machine, the need or the shared tables before either fit is asked, so both start
    // from the same state.
    std::function<void(MachineBackend&, JobNeed&)> set;
  };
  const std::vector<Case> cases = {
      {"free", [](MachineBackend&, JobNeed&) {}},
      {"full", [&](MachineBackend& m, JobNeed&) { held_elsewhere(m, "/w/elsewhere/1"); }},
      {"too much memory", [](MachineBackend& m, JobNeed& n) {
         m.entry.memory_gb = 1;
         n.memory = 2'000'000'000;
       }},
      {"too long a job", [](MachineBackend& m, JobNeed& n) {
         m.entry.max_job_secs = 10;
         n.secs = 20;
       }},
      {"services checked", [](MachineBackend& m, JobNeed&) {
         m.entry.services = {{"db", config::Service{}}};
         machine_tables().services_checking.lock()->insert(m.services_key());
       }},
  };
  // Each case runs with and without a look, because the shorter path leaves out a rule in just one
  // of the two.
  for (const Case& c : cases)
    for (const bool looked : {false, true}) {
      MachineBackend m = fresh(Kind::local, 1);
      JobNeed n;
      c.set(m, n);
      std::optional<RunCountLook> look;
      // The look starts after the case has set its state, so its first read includes the run of
      // the "full" case.
      if (looked) look.emplace();
      const BackendProfile p = m.profile();
      // Compares the two answers with each other and not with a fixed text, so the rows also hold
      // when a message changes.
      EXPECT_EQ(backend_fit_own_profile(m, p, n, 100), backend_fit(m, p, n, 100)) << c.name << " " << looked;
      // Removes the mark that one of the cases sets; for the others there is nothing to erase.
      machine_tables().services_checking.lock()->erase(m.services_key());
    }
}

TEST(Admission, FairShareYieldsToAWaitingTenant) {
  MachineBackend m = fresh(Kind::local, 3);
  ASSERT_TRUE(m.acquire("acme", "a"));
  const auto now = std::chrono::steady_clock::now();
  {
    // The block releases the lock on the table before the next acquire, which needs the same
    // table.
    auto w = machine_tables().waiting_tenants.lock();
    (*w)[m.machine_key()] = {{"bolt", now}, {"cask", now}};
  }
  // Fair share 3 / 3 = 1: acme holds 1 and yields to bolt, who holds 0.
  EXPECT_EQ(m.acquire("acme", "b").error().to_string(),
            fmt::format("{} yields its next slot to tenant bolt, waiting with 0 of a fair share of 1 (acme holds 1; 3 "
                        "tenants have work for it)",
                        m.name));
  // bolt holds 0, below the fair share, so it gets the slot that acme was refused, and its own
  // entry among the waiting goes away.
  ASSERT_TRUE(m.acquire("bolt", "x"));  // bolt's turn; it stops waiting
  // cask still waits: acme holds 1, cask 0.
  EXPECT_FALSE(m.acquire("acme", "b"));

  // A tenant refused 200 s ago no longer counts as waiting.
  MachineBackend n = fresh(Kind::local, 3);
  // A wait this old no longer stands for work, so the slot is not kept free for a tenant that may
  // never come back.
  ASSERT_TRUE(n.acquire("acme", "a"));
  (*machine_tables().waiting_tenants.lock())[n.machine_key()] = {{"bolt", now - 200s}};
  EXPECT_TRUE(n.acquire("acme", "b"));
}

TEST(Admission, TheYieldGoesToTheLeastLoadedWaitingTenant) {
  MachineBackend m = fresh(Kind::local, 9);
  // Builds the list of held directories that yield_target counts: n jobs for each tenant under the
  // work root, and one outside it that must count for no tenant.
  const auto dirs = [&](std::map<std::string, size_t> loads) {
    std::vector<std::string> held;
    for (const auto& [t, n] : loads)
      for (size_t i = 0; i < n; ++i) held.push_back(m.base_slot_dir(t, fmt::format("j{}", i)));
    held.push_back("/elsewhere/acme/j9");  // outside the work root: no one's
    return held;
  };
  struct Case {
    std::map<std::string, size_t> loads;
    std::vector<std::string> waiting;
    // `fair` is the fair share and `holds` what the asking tenant has; both are passed in and not
    // worked out from the directories.
    size_t fair, holds;
    std::optional<std::pair<std::string, size_t>> want;
  };
  using P = std::pair<std::string, size_t>;
  // A waiting tenant is a target when its load is below both the fair share and what the asker
  // holds. With a at 4, b at 2 and a fair share of 4, b qualifies at 2; in the last row the asker
  // holds 0, so no load can be lower.
  const std::vector<Case> cases = {
      {{{"a", 1}}, {"b"}, 1, 1, P{"b", 0}},
      {{{"a", 3}}, {"b", "c"}, 2, 3, P{"b", 0}},                // equal loads: the first name
      {{{"a", 3}, {"b", 1}}, {"b", "c"}, 2, 3, P{"c", 0}},      // the smaller load
      {{{"a", 4}, {"b", 2}}, {"b"}, 4, 4, P{"b", 2}},
      {{{"a", 4}, {"b", 4}}, {"b"}, 4, 4, std::nullopt},        // not below the fair share
      {{{"a", 1}, {"b", 1}}, {"b", "c"}, 2, 1, P{"c", 0}},      // b is not below what a holds
      {{}, {"b"}, 1, 0, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(yield_target(m, dirs(c.loads), c.waiting, c.fair, c.holds), c.want)
        << c.waiting.size() << " " << c.fair << " " << c.holds;
}

// A joined host that runs one tenant's work at a time refuses another
// tenant while one holds it; this machine does not.
struct FakeLink final : HostLink {
  // No job is started through the link here: admission needs a registered link, not one that
  // works.
  Result<std::shared_ptr<HostJob>> start(std::string_view, std::string_view, bool) override {
    return fail("not in this test");
  }
  HostReport report() override { return HostReport{}; }
};

TEST(Admission, OneTenantAtATime) {
  MachineBackend host = fresh(Kind::host, 0);
  // check_fit takes no tenant, so it uses the one the entry is bound to, while acquire is told the
  // tenant by its caller.
  host.entry.bound_tenant = "acme";
  host.entry.one_tenant = true;
  // No link is registered yet, and that is reported before the question of tenants comes up.
  EXPECT_EQ(host.check_fit(JobNeed{}), fmt::format("{} is offline (its host has not connected)", host.name));
  auto link = std::make_shared<FakeLink>();
  register_host_link("host-1", link);
  ASSERT_TRUE(host.acquire("bolt", "x"));
  EXPECT_EQ(host.acquire("acme", "y").error().to_string(),
            fmt::format("{} runs one tenant's work at a time, and another tenant's job runs there now", host.name));
  EXPECT_EQ(host.check_fit(JobNeed{}),
            fmt::format("{} runs one tenant's work at a time, and another tenant's job runs there now", host.name));
  // The links are shared by the process, so this one has to go, or host-1 would look connected to
  // other tests.
  forget_host_link("host-1", link);

  MachineBackend local = fresh(Kind::local, 0);
  local.entry.bound_tenant = "acme";
  local.entry.one_tenant = true;
  ASSERT_TRUE(local.acquire("bolt", "x"));
  // The same setting on a local machine does not keep a second tenant out.
  EXPECT_TRUE(local.acquire("acme", "y"));
}

// While a tenant holds a shared host, another tenant's recent wait stops it
// taking more, in the fit as in the acquire; old notes, own notes, a free
// host and machines of other kinds are never refused by the turn.
TEST(Admission, TurnsPassToAWaitingTenant) {
  const auto now = std::chrono::steady_clock::now();
  auto link = std::make_shared<FakeLink>();
  register_host_link("host-1", link);
  MachineBackend host = fresh(Kind::host, 0);
  host.entry.bound_tenant = "acme";
  host.entry.one_tenant = true;
  // Replaces the machine's whole list of waits, so each step below starts without notes from the
  // one before.
  auto waiting = [&](const MachineBackend& m, std::map<std::string, SteadyTime> notes) {
    (*machine_tables().waiting_tenants.lock())[m.machine_key()] = std::move(notes);
  };
  const std::string turn =
      fmt::format("{} finishes what runs and goes to another tenant's waiting work before it takes more of this "
                  "tenant's",
                  host.name);

  waiting(host, {{"bolt", now - 60s}});
  EXPECT_EQ(host.check_fit(JobNeed{}), std::nullopt);  // acme holds nothing there yet
  // The first slot is still granted while bolt waits, because acme holds nothing on the host; the
  // refusals start once it does.
  const Lease held = *host.acquire("acme", "a");
  EXPECT_EQ(host.check_fit(JobNeed{}), turn);
  EXPECT_EQ(host.acquire("acme", "b").error().to_string(), turn);
  host.release(held);
  // The copy has the same name and work path and so the same machine key: it sees the host's runs
  // and waits as another tenant would.
  MachineBackend bolt = host;
  bolt.entry.bound_tenant = "bolt";
  EXPECT_EQ(bolt.check_fit(JobNeed{}), std::nullopt);  // acme's runs ended: bolt's job fits

  const Lease again = *host.acquire("acme", "a");
  // A note of 60 seconds still blocked acme; at 180 seconds it has run out.
  waiting(host, {{"bolt", now - 180s}});
  EXPECT_EQ(host.check_fit(JobNeed{}), std::nullopt);
  EXPECT_TRUE(machine_tables().waiting_tenants.lock()->at(host.machine_key()).empty());  // the old note is gone
  // acme's own note must not make it give way to itself.
  waiting(host, {{"acme", now}});
  EXPECT_EQ(host.check_fit(JobNeed{}), std::nullopt);
  host.release(again);
  forget_host_link("host-1", link);

  // The machines are taken by value because the elements of the list are const and their entries
  // are changed here.
  for (MachineBackend m : {fresh(Kind::ssh, 0), fresh(Kind::local, 0)}) {
    m.entry.bound_tenant = "acme";
    m.entry.one_tenant = true;
    ASSERT_TRUE(m.acquire("acme", "a"));
    waiting(m, {{"bolt", now}});
    EXPECT_TRUE(m.acquire("acme", "b")) << m.name;
  }
}

TEST(Admission, RemoteShellOverrideReplacesProgramAndOptions) {
  MachineBackend m = fresh(Kind::ssh, 0);
  m.ssh_args = {"-o", "BatchMode=yes"};
  // Returns a changed copy: the options are replaced, not added to, and the machine passed in
  // keeps its own ssh.
  const MachineBackend o = with_remote_shell(m, "/usr/bin/ssh", {"-i", "key"});
  EXPECT_EQ(o.ssh, "/usr/bin/ssh");
  EXPECT_EQ(o.ssh_args, (std::vector<std::string>{"-i", "key"}));
  EXPECT_EQ(o.name, m.name);
  EXPECT_EQ(m.ssh, "ssh");
}

TEST(Admission, SharedServicesAndDisk) {
  MachineBackend m = fresh(Kind::ssh, 0);
  m.entry.services = {{"cache", config::Service{}}, {"db", config::Service{}}};
  (*machine_tables().services_down.lock())[m.services_key()] = {{"db", "its canary exited 1"}};
  // Just the service that is down is named, with its reason; `cache` is declared too but has no
  // failure.
  const std::string down =
      fmt::format("{}: its shared service `db` is down (its canary exited 1); checks wait until its canary passes", m.name);
  EXPECT_EQ(m.check_fit(JobNeed{}), down);
  EXPECT_EQ(m.acquire("acme", "x").error().to_string(), down);
  // The failure has to go first, so that the next answer comes from the check in progress alone.
  machine_tables().services_down.lock()->erase(m.services_key());
  machine_tables().services_checking.lock()->insert(m.services_key());
  EXPECT_TRUE(m.check_fit(JobNeed{})->ends_with("checks wait for their canaries"));
  machine_tables().services_checking.lock()->erase(m.services_key());

  // The disk test only counts while runs are held; an ssh host gets no reservation.
  (*machine_tables().free_disk.lock())[m.machine_key()] = 1'000'000'000;
  JobNeed big;
  big.disk = 5'000'000'000;
  // Granted although the job wants 5 GB and 1 GB is free: with no runs held, waiting would not
  // free any room.
  const Lease first = *m.acquire_with("acme", "x", big);
  EXPECT_FALSE(machine_tables().slot_reservation.lock()->contains({m.machine_key(), first.dir}));
  // The need is recorded by machine and slot directory for a remote host too, even though it gets
  // no processor reservation.
  EXPECT_EQ(machine_tables().slot_disk_need.lock()->at({m.machine_key(), first.dir}), 5'000'000'000u);
  // Now one run is held, so the free 1.0 GB is compared with the 5.0 GB needed and the job has to
  // wait.
  EXPECT_EQ(m.acquire_with("acme", "y", big).error().to_string(),
            fmt::format("{} has room on its disk for a work dir of 1.0 GB while its 1 running jobs run, the check needs "
                        "5.0 GB",
                        m.name));
}

TEST(Room, GrantsAndNiceness) {
  WithMeter w;
  MachineBackend four = fresh(Kind::local, 4);
  const Lease l4 = *four.acquire("acme", "x");
  // A fixed capacity splits the cores evenly: 16 cores over 4 slots give 4 each, without asking
  // the meter for a grant.
  EXPECT_EQ(machine_tables().slot_reservation.lock()->at({four.machine_key(), l4.dir}), (RunningShare{1.0, 4, false}));
  MachineBackend many = fresh(Kind::local, 32);
  JobNeed urgent;
  urgent.urgent = true;
  const Lease l32 = *many.acquire_with("acme", "x", urgent);
  // 16 cores over 32 slots would round down to 0, so each run gets at least 1. The weight 8.0 is
  // the meter's urgent weight.
  EXPECT_EQ(machine_tables().slot_reservation.lock()->at({many.machine_key(), l32.dir}), (RunningShare{8.0, 1, true}));

  // capacity 0: the controller grants; a background need keeps every pair.
  MachineBackend open = fresh(Kind::local, 0);
  JobNeed bg;
  bg.background = true;
  const Lease b1 = *open.acquire_with("acme", "a", bg);
  // The 3 cores are the meter's grant, but its weight of 1.0 is replaced by 0.01 for background
  // work.
  EXPECT_EQ(machine_tables().slot_reservation.lock()->at({open.machine_key(), b1.dir}), (RunningShare{0.01, 3, false}));
  ASSERT_TRUE(open.acquire_with("acme", "b", bg));
  // The second background run is weighed against the first, so the 0.01 share is passed on; an
  // ordinary run, next, does not see such shares.
  EXPECT_EQ(w.meter->last_peers, (std::vector<RunningShare>{{0.01, 3, false}}));
  ASSERT_TRUE(open.acquire("acme", "c"));
  EXPECT_TRUE(w.meter->last_peers.empty());  // shares below 1.0 dropped
  // A held urgent run reaches the controller with its urgent mark.
  MachineBackend rush = fresh(Kind::local, 0);
  ASSERT_TRUE(rush.acquire_with("acme", "u1", urgent));
  ASSERT_TRUE(rush.acquire_with("acme", "u2", urgent));
  EXPECT_EQ(w.meter->last_peers, (std::vector<RunningShare>{{8.0, 3, true}}));
  // Asks what a run would get without taking a slot. There is an answer only where the meter
  // decides: the machine with a fixed capacity and the ssh host give none.
  EXPECT_EQ(open.cpu_grant(JobNeed{}), 5u);
  EXPECT_EQ(four.cpu_grant(JobNeed{}), std::nullopt);
  EXPECT_EQ(fresh(Kind::ssh, 0).cpu_grant(JobNeed{}), std::nullopt);

  // The memory-pressure gate holds new checks while some run.
  w.meter->pressure = "held back by memory pressure";
  // The machine still holds its three runs, which the gate needs before it reports pressure.
  EXPECT_EQ(open.acquire("acme", "d").error().to_string(), "held back by memory pressure");
  w.meter->pressure.reset();

  // Niceness from the weight against the urgent weight: 10 + steps of 1.25, at most 19.
  w.meter->urgent = 1;
  // Weight 0.01 is 100 times below the urgent weight of 1, which is more than 20 steps of 1.25, so
  // 10 plus the steps is capped at 19.
  EXPECT_EQ(open.job_cpu_grant(b1.dir)->nice, 19);
  // Weight 1.0 equals the urgent weight now, so there are no steps to add and the base value 10
  // remains.
  EXPECT_EQ(four.job_cpu_grant(l4.dir)->nice, 10);
  EXPECT_EQ(four.job_cpu_grant("/w/none"), std::nullopt);
}

}  // namespace halvorix::exec::machine_admission_test
