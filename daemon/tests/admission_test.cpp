// Admission of check jobs: a free machine admits, a busy one or none queues
// the move with its reasons, the queue's order by class, merges and aging,
// the starts it keeps, the train's spare slots; and the queue estimates made
// from the queue and the recent starts.

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "bound/checked_lock.hpp"
#include "core/clock.hpp"
#include "daemon/events/events.hpp"
#include "daemon/service/event_links.hpp"
#include "daemon/service/jobs/admission.hpp"
#include "daemon/service/jobs/backend_breaker.hpp"
#include "daemon/service/jobs/backends.hpp"
#include "daemon/service/jobs/job_lookups.hpp"
#include "daemon/service/jobs/queue_eta.hpp"
#include "daemon/service/judging/judging_ops.hpp"
#include "daemon/service/moves/priority.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/tests/plain_service_fixture.hpp"
#include "daemon/service/judging/move_judge.hpp"
#include "exec/chooser.hpp"
#include "exec/compute_backend.hpp"
#include "exec/fair_share.hpp"
#include "store/series.hpp"

namespace halvorix::daemon::admission_test {

class AdmissionTest : public plain_service_test::PlainServiceTest {
 protected:
  void SetUp() override {
    PlainServiceTest::SetUp();
    repo = *new_repo("acme/app");
    violations = bound::lock_violation_summary().count;
  }
  void TearDown() override {
    const auto after = bound::lock_violation_summary();
    EXPECT_EQ(after.count, violations) << after.latest.value_or("");
    PlainServiceTest::TearDown();
  }
  void machine(uint32_t capacity) {
    install_backends(fmt::format("backends:\n  box: {{kind: local, run_as: ci, workdir: /w, capacity: {}}}\n", capacity));
  }
  void starting_job(uint64_t id) {
    JobEntry j;
    j.run_id = id;
    j.repo = repo.repo;
    j.move = fmt::format("job{}", id);
    service->jobs.lock()->emplace(id, j);
  }
  bool admit(std::string_view move, WorkRequest request = {}, double merges = 0) {
    return admit_or_queue(*service, repo, move, std::string("head"), request, merges);
  }
  std::vector<std::string> queue() {
    std::vector<std::string> out;
    for (const WaitEntry& e : *service->waiting_queue.lock()) out.push_back(e.from);
    return out;
  }
  core::Waiting note(std::string_view move) { return service->wait_notes.lock()->at({repo.repo, std::string(move)}); }

  Repo repo;
  uint64_t violations = 0;
};

TEST_F(AdmissionTest, AFreeMachineAdmitsAndNoneOrABusyOneQueuesWithTheReason) {
  // No machine at all.
  EXPECT_FALSE(admit("a"));
  EXPECT_EQ(queue(), std::vector<std::string>{"a"});
  const std::string none = fmt::format("Waiting for a machine: {}", exec::kNoMachineText);
  EXPECT_EQ(note("a"), (core::Waiting{none, none, {}}));
  EXPECT_EQ(queued_check_counts()["acme/acme/app"], 1u);

  // A machine with a free slot: admitted, the queue's entry goes, one start kept.
  machine(1);
  EXPECT_TRUE(admit("a"));
  EXPECT_TRUE(queue().empty());
  EXPECT_EQ(service->recent_starts.lock()->size(), 1u);
  EXPECT_FALSE(queued_check_counts().contains("acme/acme/app"));

  // Its slot taken by a job that is starting: the next one waits for it.
  starting_job(1);
  EXPECT_EQ(starting_job_count(*service), 1u);
  EXPECT_FALSE(admit("b"));
  EXPECT_EQ(note("b").why, "Waiting for a machine: halvorix-1 is busy with the work ahead of this (all 1 of its slots)");
  // Once the job runs on the machine it is no longer starting.
  service->jobs.lock()->at(1).runs_on = "halvorix-1";
  EXPECT_EQ(starting_job_count(*service), 0u);
}

// A starting job whose placement probes a machine holds the probe's slot and
// no other: the machine counts the probe's lease, so the job is not counted
// again as starting, and a second move gets the machine's other slot.
TEST_F(AdmissionTest, AStartingJobProbingTheMachineTakesOneSlotNotTwo) {
  machine(2);
  auto usable = usable_backends(*service, repo);
  ASSERT_TRUE(usable) << usable.error().to_string();
  auto box = exec::open_backend("halvorix-1", usable->at("halvorix-1").backend);
  auto probe = box->acquire_with("acme", "acme__app-probe", exec::JobNeed{});
  ASSERT_TRUE(probe) << probe.error().to_string();
  starting_job(1);
  EXPECT_FALSE(admit("b")) << "unmarked, the probe's slot and the job's own count apart";
  service->jobs.lock()->at(1).probe_lease = probe->id;
  EXPECT_EQ(starting_job_count(*service), 0u);
  EXPECT_TRUE(admit("b")) << note("b").why;
  box->release(*probe);
}

// A deep queue: work ahead that no machine can run takes no slot, so the
// one entry that can, however far back, holds the machine's only slot.
TEST_F(AdmissionTest, ADeepQueueCountsWhateverTakesASlotHoweverFarBack) {
  install_backends("backends:\n  box: {kind: local, run_as: ci, workdir: /w, capacity: 1, memory_gb: 1}\n");
  WorkRequest large;
  large.memory = 4'000'000'000;
  // (how many large entries, then whether a plain one follows, then whether
  // the move is admitted behind them)
  const std::vector<std::tuple<size_t, bool, bool>> cases = {
      {40, false, true}, {32, true, false}, {45, true, false}, {0, true, false}};
  for (const auto& [n, plain_after, admitted] : cases) {
    {
      auto q = service->waiting_queue.lock();
      q->clear();
      for (size_t i = 0; i < n; ++i) q->push_back(WaitEntry{repo.repo, fmt::format("large{}", i), "h", 1, large, 0});
      if (plain_after) q->push_back(WaitEntry{repo.repo, "plain", "h", 1, WorkRequest{}, 0});
    }
    const bool got = admit("own");
    EXPECT_EQ(got, admitted) << n << " large ahead";
    if (!got) {
      EXPECT_EQ(note("own").why, "Waiting for a machine: halvorix-1 is busy with the work ahead of this (all 1 of its slots)");
    }
  }
}

// The jobs starting are asked first: when they take every slot the queue
// ahead changes nothing; when they leave one, the entries ahead count, near
// or far back.
TEST_F(AdmissionTest, JobsStartingTakeTheirSlotsBeforeTheQueueAhead) {
  install_backends("backends:\n  box: {kind: local, run_as: ci, workdir: /w, capacity: 2, memory_gb: 1}\n");
  WorkRequest large;
  large.memory = 4'000'000'000;
  // (jobs starting, large entries ahead, whether a plain one follows them,
  // whether the move is admitted, the slots the wait names)
  const std::vector<std::tuple<uint64_t, size_t, bool, bool, int>> cases = {
      {2, 40, true, false, 2},  // the jobs starting hold both slots
      {2, 0, false, false, 2},
      {1, 40, true, false, 2},  // the plain one far back takes the last slot
      {1, 3, true, false, 2},   // ... or near
      {1, 40, false, true, 0},  // the large ones take none
      {1, 0, false, true, 0},
      {0, 40, true, true, 0},
  };
  for (const auto& [starting, n, plain_after, admitted, slots] : cases) {
    service->jobs.lock()->clear();
    for (uint64_t id = 1; id <= starting; ++id) starting_job(id);
    {
      auto q = service->waiting_queue.lock();
      q->clear();
      for (size_t i = 0; i < n; ++i) q->push_back(WaitEntry{repo.repo, fmt::format("large{}", i), "h", 1, large, 0});
      if (plain_after) q->push_back(WaitEntry{repo.repo, "plain", "h", 1, WorkRequest{}, 0});
    }
    const bool got = admit("own");
    EXPECT_EQ(got, admitted) << starting << " starting, " << n << " large ahead, plain after: " << plain_after;
    if (!got) {
      EXPECT_EQ(note("own").why,
                fmt::format("Waiting for a machine: halvorix-1 is busy with the work ahead of this (all {} of its slots)",
                            slots));
    }
  }
}

TEST_F(AdmissionTest, FairShareKeysTheRepoAndWakesTheTenantsWaitingRepos) {
  const exec::FairKey key = repo_fair_key(*service, repo);
  EXPECT_EQ(key, (exec::FairKey{home.string(), "acme", "acme/acme/app"}));
  repo.project = "shop";
  EXPECT_EQ(repo_fair_key(*service, repo).key, "acme/shop");

  // The install's lists, as the paths closed to the tenant's checks.
  const InstallRoster roster = load_install_roster(*service);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(roster)) << std::get<std::string>(roster);
  EXPECT_EQ(std::get<std::vector<std::string>>(roster).front(), home.string());

  // The event threads register the tenant's waker; a wake for one of its
  // projects marks the repos with work waiting for a machine due ("slot").
  link_event_hooks(service);
  EXPECT_FALSE(admit("a"));
  events::events_hooks(*service)->fair_register(events::events_of(*service).fair_key, service);
  exec::fair_wake(home.string(), {key.key});
  {
    auto events = service->events.lock();
    ASSERT_TRUE(events->pending_reasons.contains("acme/app"));
    EXPECT_EQ(events->pending_reasons.at("acme/app").back().reason, "slot");
  }
  // A service that is gone is not woken.
  std::weak_ptr<TenantService> weak = service;
  service.reset();
  EXPECT_TRUE(weak.expired());
  exec::fair_wake(home.string(), {key.key});
}

// Work that waits is counted among the waiting of each machine of the
// install's compute that could ever take it: a machine that is full, or
// whose slot a job starting holds, counts it; one too small for it never
// does.
TEST_F(AdmissionTest, WorkWaitsForTheMachinesThatCouldEverTakeIt) {
  install_backends("backends:\n  box: {kind: local, run_as: ci, workdir: /w, capacity: 1, memory_gb: 2}\n");
  auto usable = usable_backends(*service, repo);
  ASSERT_TRUE(usable) << usable.error().to_string();
  auto box = exec::open_backend("halvorix-1", usable->at("halvorix-1").backend);
  const auto waits = [&] {
    const auto entry = exec::fair_entry_snapshot(home.string(), "halvorix-1");
    return entry && entry->slot_waiting.contains(repo_fair_key(*service, repo).key);
  };
  WorkRequest large, middling;
  large.memory = 4'000'000'000;
  middling.memory = 1'500'000'000;
  // (the work, whether a job is starting, whether the box runs one, whether
  // the work waits for the box)
  const std::vector<std::tuple<WorkRequest, bool, bool, bool>> cases = {
      {large, false, false, false},  // too much memory: never
      {large, false, true, false},
      {middling, false, true, true},  // fits the box, which is full
      {WorkRequest{}, false, true, true},
      {WorkRequest{}, true, false, true},  // its slot held by the job starting
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const auto& [request, starting, running, counted] = cases[c];
    repo = *new_repo(fmt::format("acme/app{}", c));  // a fair key of its own
    service->jobs.lock()->clear();
    if (starting) starting_job(1);
    const exec::Lease run{"acme/run", ""};
    if (running) box->adopt(run);
    EXPECT_FALSE(admit(fmt::format("m{}", c), request)) << c;
    EXPECT_EQ(waits(), counted) << c;
    if (running) box->release(run);
  }
}

TEST_F(AdmissionTest, BackendsThatDoNotReadAreNamedInTheWait) {
  write_key("config/backends.yaml", "backends: [not, a, map]\n");
  EXPECT_FALSE(admit("a"));
  EXPECT_TRUE(note("a").why.starts_with(fmt::format("Waiting for a machine: {}; the backends could not be read: ",
                                                    exec::kNoMachineText)))
      << note("a").why;
}

// A machine a check of the repo judged nothing on is left out with a note
// while another may take the work; when every machine is such a one, all
// stay, and placement tries them again or says what their breakers hold.
TEST_F(AdmissionTest, MachinesWhereTheRepoStalledAreLeftOutWithANote) {
  install_backends(
      "backends:\n  box: {kind: local, run_as: ci, workdir: /w, capacity: 1}\n"
      "  spare: {kind: local, run_as: ci, workdir: /v, capacity: 1}\n");
  const auto names_and_notes = [&] {
    MachinesWithNotes found = backends_with_notes(*service, repo);
    std::vector<std::string> names;
    for (const auto& m : found.machines) names.push_back(m->profile().name);
    std::vector<std::string> details;
    for (const BackendNote& n : found.notes) {
      details.push_back(n.detail);
      EXPECT_TRUE(n.shortly.ends_with(": a check of this repo stalled there; it runs again on other compute"))
          << n.shortly;
    }
    return std::pair{names, details};
  };
  const std::vector<std::string> all = names_and_notes().first;
  ASSERT_EQ(all.size(), 2u);
  const std::string& first = all[0];
  const std::string& second = all[1];
  const std::string judged_nothing =
      fmt::format("{}: a check of this repo stalled there; it runs again on other compute", first);
  struct Case {
    std::string record;
    std::vector<std::string> machines;
    std::vector<std::string> notes;
  };
  const std::vector<Case> cases = {
      {"", all, {}},
      {first + "\nno-such-backend\n", {second}, {judged_nothing}},
      {first + "\n" + second, all, {}},
  };
  for (const Case& c : cases) {
    write_key(stalled_record_key(repo.repo), c.record);
    EXPECT_EQ(names_and_notes(), (std::pair{c.machines, c.notes})) << c.record;
  }
  // The note is part of the wait the move is told.
  write_key(stalled_record_key(repo.repo), first);
  starting_job(1);
  EXPECT_FALSE(admit("a"));
  EXPECT_TRUE(note("a").why.ends_with("; " + judged_nothing)) << note("a").why;
}

TEST_F(AdmissionTest, ARoundReadsTheBackendsOnceAndPublishesItsCountsAsItEnds) {
  {
    const AdmissionRound round;
    machine(1);
    EXPECT_TRUE(admit("a"));
    // Gone from the file within the round: its admissions still see it.
    install_backends("backends: {}\n");
    starting_job(1);
    EXPECT_FALSE(admit("b"));
    EXPECT_EQ(note("b").why,
              "Waiting for a machine: halvorix-1 is busy with the work ahead of this (all 1 of its slots)");
  }
  // The counts the round's admissions changed are out once it ends.
  EXPECT_EQ(queued_check_counts()["acme/acme/app"], 1u);
  EXPECT_FALSE(admit("c"));
  EXPECT_EQ(note("c").why, fmt::format("Waiting for a machine: {}", exec::kNoMachineText));
  EXPECT_EQ(queued_check_counts()["acme/acme/app"], 2u);
}

// A round keeps an index of the queue between its admissions: it must give
// what the walks give however the queue changes meanwhile. The same steps
// (admissions of every kind of place, writes to the queue from outside,
// estimates, a slot taken) run within a round and without one, and each
// step leaves the same queue and estimates.
TEST_F(AdmissionTest, ARoundsAdmissionsPlaceAsThoseWithoutOne) {
  machine(1);
  const uint64_t now = core::now_unix_secs();
  const auto run = [&](bool in_round) {
    service->waiting_queue.lock()->clear();
    service->jobs.lock()->clear();
    starting_job(1);
    (*repo_tables(*service).first_listed.lock())[{repo.repo, "old"}] = now - 100;
    std::optional<AdmissionRound> round;
    if (in_round) round.emplace();
    std::vector<std::string> seen;
    const auto look = [&](std::string_view why) {
      std::string line = fmt::format("{}:", why);
      for (const std::string& m : queue()) line += " " + m;
      for (const char* m : {"a", "b", "c", "d", "x", "old", "gone"}) {
        const auto eta = queue_eta(*service, repo.repo, m, false, 0);
        line += fmt::format(" {}@{}", m, eta ? eta->position : 0);
      }
      seen.push_back(line);
    };
    const auto outside = [&](const auto& change) {
      auto q = service->waiting_queue.lock();
      change(*q);
    };
    WorkRequest quick;
    quick.secs = 10;
    for (const char* m : {"a", "b", "c"}) EXPECT_FALSE(admit(m)) << m;
    look("three");
    EXPECT_FALSE(admit("d", {}, 2));
    look("more merges go first");
    outside([](std::vector<WaitEntry>& q) { std::erase_if(q, [](const WaitEntry& e) { return e.from == "b"; }); });
    EXPECT_FALSE(admit("b"));
    look("taken out from outside, asked again");
    outside([](std::vector<WaitEntry>& q) {
      std::reverse(q.begin(), q.end());
      q.back().merges = -1;
    });
    EXPECT_FALSE(admit("x"));
    look("reordered and changed from outside");
    EXPECT_FALSE(admit("old", quick));
    look("aged");
    EXPECT_FALSE(admit_merged_step(*service, repo, "abc"));
    EXPECT_FALSE(admit("c", {}, 1));
    look("merged step, asked again with more merges");
    EXPECT_FALSE(admit("a", quick));
    look("asked again in place");
    outside([&](std::vector<WaitEntry>& q) { q.push_back(WaitEntry{repo.repo, "gone", "h", now, WorkRequest{}, 5}); });
    EXPECT_FALSE(admit("gone", {}, 5));
    look("put in from outside, asked again");
    // The starting job gone: the first in line takes the slot and leaves.
    service->jobs.lock()->clear();
    const std::string first = queue().front();
    EXPECT_TRUE(admit(first)) << first;
    starting_job(1);
    EXPECT_FALSE(admit("b"));
    look("one admitted");
    return seen;
  };
  const std::vector<std::string> walked = run(false);
  const std::vector<std::string> indexed = run(true);
  EXPECT_EQ(indexed, walked);
  ASSERT_EQ(walked.size(), 9u);
  EXPECT_EQ(walked[1], "more merges go first: d a b c a@2 b@3 c@4 d@1 x@0 old@0 gone@0");
  EXPECT_EQ(walked[3], "reordered and changed from outside: b c a x d a@3 b@1 c@2 d@5 x@4 old@0 gone@0");
}

TEST_F(AdmissionTest, AskingAgainKeepsThePlaceAndTheWaitingTime) {
  EXPECT_FALSE(admit("a"));
  EXPECT_FALSE(admit("b"));
  const uint64_t since = service->waiting_queue.lock()->front().since;
  WorkRequest second;
  second.secs = 42;
  EXPECT_FALSE(admit("a", second));
  auto q = *service->waiting_queue.lock();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].from, "a");
  EXPECT_EQ(q[0].since, since);
  EXPECT_EQ(q[0].demand.secs, 42);
}

TEST_F(AdmissionTest, TheQueueGoesByClassThenMergesAndLongWaitsAge) {
  const uint64_t now = core::now_unix_secs();
  EXPECT_FALSE(admit("plain"));
  EXPECT_FALSE(admit("more", {}, 3));  // same class, more merges: first
  EXPECT_EQ(queue(), (std::vector<std::string>{"more", "plain"}));
  // A merged step's class is 0: ahead of everything.
  EXPECT_FALSE(admit_merged_step(*service, repo, "abc"));
  EXPECT_EQ(queue().front(), "merged step @abc");
  EXPECT_TRUE(service->waiting_queue.lock()->front().demand.urgent);

  // A move that has waited longer than its expected seconds ages to class 1
  // and is urgent; one whose seconds are 0 never ages.
  (*repo_tables(*service).first_listed.lock())[{repo.repo, "old"}] = now - 100;
  (*repo_tables(*service).first_listed.lock())[{repo.repo, "never"}] = now - 100;
  WorkRequest quick;
  quick.secs = 10;
  EXPECT_FALSE(admit("old", quick));
  EXPECT_FALSE(admit("never", WorkRequest{}));
  EXPECT_EQ(queue(), (std::vector<std::string>{"merged step @abc", "old", "more", "plain", "never"}));
  EXPECT_TRUE(service->waiting_queue.lock()->at(1).demand.urgent);
  EXPECT_EQ(service->waiting_queue.lock()->at(1).since, now - 100);
}

// An entry's class is the one found when it was queued until a priority
// changes; then it is found again.
TEST_F(AdmissionTest, AQueuedEntrysClassIsFoundAgainOnceAPriorityChanges) {
  EXPECT_FALSE(admit("b"));
  rebuild_put_first(*service, repo.repo, {{1, {"urgent"}, "b"}, {2, {"urgent"}, "x"}});
  // Both class 2 now, with no merges: the new one goes behind.
  EXPECT_FALSE(admit("x"));
  EXPECT_EQ(queue(), (std::vector<std::string>{"b", "x"}));
  // b is class 3 again: a new class 2 entry goes ahead of it.
  rebuild_put_first(*service, repo.repo, {{2, {"urgent"}, "x"}, {3, {"urgent"}, "z"}});
  EXPECT_FALSE(admit("z"));
  EXPECT_EQ(queue(), (std::vector<std::string>{"z", "b", "x"}));
}

// Within a round a move's class is found once while no priority changes:
// a change makes the next admission of the move find it again and take its
// place by it; the same move of another repo, or another count, is its own.
TEST_F(AdmissionTest, ARoundFindsAMovesClassAgainOnceAPriorityChanges) {
  const AdmissionRound round;
  const auto cls = [&](std::string_view r, std::string_view m) {
    return round_priority_class(*service, r, m, priority_change_count(*service));
  };
  EXPECT_FALSE(admit("b"));
  EXPECT_FALSE(admit("x"));
  EXPECT_FALSE(admit("x"));
  EXPECT_EQ(queue(), (std::vector<std::string>{"b", "x"}));
  EXPECT_EQ(cls(repo.repo, "x"), 3);
  // x put first: asked again in the same round, it goes ahead of b.
  rebuild_put_first(*service, repo.repo, {{2, {"urgent"}, "x"}});
  EXPECT_EQ(cls(repo.repo, "x"), 2);
  EXPECT_FALSE(admit("x"));
  EXPECT_EQ(queue(), (std::vector<std::string>{"x", "b"}));
  // Another repo's x is found for itself: class 3, behind b.
  const Repo other = *new_repo("acme/other");
  WorkRequest request;
  EXPECT_FALSE(admit_or_queue(*service, other, "x", std::string("head"), request, 0));
  EXPECT_EQ(queue(), (std::vector<std::string>{"x", "b", "x"}));
  EXPECT_EQ(cls(other.repo, "x"), 3);
  // Taken back: x is class 3 again at the next count (asked again, its
  // entry keeps its place: nothing ahead of it is of a greater class).
  rebuild_put_first(*service, repo.repo, {});
  EXPECT_EQ(cls(repo.repo, "x"), 3);
  EXPECT_FALSE(admit("x"));
  EXPECT_EQ(queue(), (std::vector<std::string>{"x", "b", "x"}));
  // A count the memo was not found at is asked again, whatever it holds.
  EXPECT_EQ(round_priority_class(*service, repo.repo, "x", priority_change_count(*service) + 1), 3);
}

// The fair share key a round keeps is the repo's own: repos of one project
// share it, another project or repo waits under its own.
TEST_F(AdmissionTest, ARoundsAdmissionsWaitUnderEachReposOwnFairKey) {
  machine(1);
  starting_job(1);
  const auto waiting = [&] {
    std::set<std::string> keys;
    if (const auto entry = exec::fair_entry_snapshot(home.string(), "halvorix-1"))
      for (const auto& [key, at] : entry->slot_waiting) keys.insert(key);
    return keys;
  };
  const AdmissionRound round;
  // (repo, project, the key it waits under)
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"acme/a", "", "acme/acme/a"},   {"acme/b", "", "acme/acme/b"},   {"acme/c", "shop", "acme/shop"},
      {"acme/d", "shop", "acme/shop"}, {"acme/e", "mall", "acme/mall"}, {"acme/a", "", "acme/acme/a"},
  };
  std::set<std::string> expected;
  for (const auto& [name, project, key] : cases) {
    Repo r = *new_repo(name);
    r.project = project;
    WorkRequest request;
    EXPECT_FALSE(admit_or_queue(*service, r, "m", std::string("head"), request, 0)) << name;
    expected.insert(key);
    EXPECT_EQ(waiting(), expected) << name;
    EXPECT_EQ(repo_fair_key(*service, r).key, key);
  }
}

// A round's admissions ask the machines its first admission opened: each
// still reads what runs there at its own ask, so a slot taken or given back
// between two admissions of the round counts at once, for this repo and
// for another that reads the same backends.
TEST_F(AdmissionTest, ARoundsMachinesSeeTheSlotsTakenAndGivenBackBetweenItsAdmissions) {
  machine(1);
  auto usable = usable_backends(*service, repo);
  ASSERT_TRUE(usable) << usable.error().to_string();
  auto box = exec::open_backend("halvorix-1", usable->at("halvorix-1").backend);
  const exec::Lease run{"acme/run", ""};
  const Repo other = *new_repo("acme/other");
  const std::string busy = "halvorix-1 is busy with the work ahead of this (all 1 of its slots)";
  const std::string full = "halvorix-1 full (1 running of 1)";
  const AdmissionRound round;
  // (a run holds the box's slot, a job is starting, the other repo asks;
  // why it waits, none when admitted)
  const std::vector<std::tuple<bool, bool, bool, std::string>> cases = {
      {false, false, false, ""}, {true, false, false, full}, {false, false, false, ""},
      {false, true, false, busy}, {false, false, true, ""}, {true, false, true, full},
      {false, false, false, ""}, {true, false, false, full},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const auto& [held, starting, other_asks, why] = cases[c];
    service->jobs.lock()->clear();
    service->waiting_queue.lock()->clear();
    if (starting) starting_job(1);
    if (held) box->adopt(run);
    WorkRequest request;
    const std::string move = fmt::format("m{}", c);
    const Repo& asking = other_asks ? other : repo;
    EXPECT_EQ(admit_or_queue(*service, asking, move, std::string("head"), request, 0), why.empty()) << c;
    if (!why.empty()) {
      EXPECT_EQ(service->wait_notes.lock()->at({asking.repo, move}).why, "Waiting for a machine: " + why) << c;
    }
    if (held) box->release(run);
  }
}

TEST_F(AdmissionTest, RecentStartsKeepTheLastFiftyAndTheTrainSeesSpareSlots) {
  EXPECT_EQ(spare_slots_for_train(*service, repo),
            (std::pair<uint64_t, std::vector<std::string>>{0, {std::string(exec::kNoMachineText)}}));
  machine(100);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(admit(fmt::format("m{}", i)));
  EXPECT_EQ(service->recent_starts.lock()->size(), kRecentStartsKept);
  machine(3);
  starting_job(1);
  EXPECT_EQ(spare_slots_for_train(*service, repo).first, 2u);
}

TEST_F(AdmissionTest, RequestsAndEntriesHaveTheirJsonForms) {
  WorkRequest r;
  r.secs = 30;
  r.urgent = true;
  EXPECT_EQ(work_request_json(r).dump(),
            R"({"disk":0,"memory":0,"secs":30.0,"steady":false,"urgent":true})");
  r.cpus = 2;
  r.idle = true;
  r.need = WorkNeed{4, 1024};
  EXPECT_EQ(work_request_json(r).dump(),
            R"({"cpus":2.0,"disk":0,"idle":true,"memory":0,"need":{"memory":1024,"vcpus":4},"secs":30.0,"steady":false,"urgent":true})");
  const WaitEntry e{"acme/app", "feature", std::nullopt, 7, WorkRequest{}, 1.5};
  EXPECT_EQ(wait_entry_json(e).dump(),
            R"({"demand":{"disk":0,"memory":0,"secs":0.0,"steady":false,"urgent":false},"from":"feature","head":null,"merges":1.5,"repo":"acme/app","since":7})");
}

TEST_F(AdmissionTest, QueueEstimatesComeFromThePlaceAndTheStartRate) {
  EXPECT_EQ(queue_eta(*service, repo.repo, "a", true, 10), std::nullopt);
  EXPECT_FALSE(admit("x"));
  EXPECT_FALSE(admit("y"));
  EXPECT_FALSE(admit("a"));
  // Fewer than two starts: the place is known, the start is not.
  auto eta = queue_eta(*service, repo.repo, "a", true, 10);
  ASSERT_TRUE(eta);
  EXPECT_EQ(eta->position, 3u);
  EXPECT_EQ(eta->of, 3u);
  EXPECT_FALSE(eta->start_known);
  EXPECT_FALSE(eta->verdict_known);
  EXPECT_EQ(queue_position_text(*eta, 0), "position 3 of 3 in line");

  // Ten starts over the last 100 s: one every 10 s, so the third starts in 30 s.
  const uint64_t now = core::now_unix_secs();
  {
    auto starts = service->recent_starts.lock();
    starts->clear();
    for (int i = 0; i < 10; ++i) starts->push_back(now - 100 + i * 10);
  }
  eta = queue_eta(*service, repo.repo, "a", true, 90.5);
  ASSERT_TRUE(eta);
  ASSERT_TRUE(eta->start_known);
  EXPECT_NEAR(double(eta->start), double(now + 30), 1.0);
  EXPECT_TRUE(eta->verdict_known);
  EXPECT_EQ(eta->verdict_at, eta->start + 91);
  EXPECT_EQ(queue_position_text(*eta, eta->start - 30), "position 3 of 3 in line, starts in under a minute, results in about 3 min");
  // Without every duration known, no verdict time.
  EXPECT_FALSE(queue_eta(*service, repo.repo, "a", false, 90.5)->verdict_known);
  // The same pace, but nothing has started for the last 400 s: the line
  // stands, so no start is promised; the wait so far is said instead.
  {
    auto starts = service->recent_starts.lock();
    starts->clear();
    for (int i = 0; i < 10; ++i) starts->push_back(now - 500 + i * 10);
  }
  for (auto& entry : *service->waiting_queue.lock())
    if (entry.from == "a") entry.since = now - 400;
  eta = queue_eta(*service, repo.repo, "a", true, 90.5);
  ASSERT_TRUE(eta);
  EXPECT_FALSE(eta->start_known);
  EXPECT_FALSE(eta->verdict_known);
  EXPECT_EQ(queue_position_text(*eta, now), "position 3 of 3 in line, waiting 6 min");
  EXPECT_EQ(merged_step_eta_text(*service, repo.repo, "abc"), std::nullopt);
}

TEST_F(AdmissionTest, ADurationEstimateKeptForTheRoundFollowsEachTimingWrite) {
  const seam::TenantStore store = service->tenant_store();
  const std::set<std::string> lint{"lint"}, both{"lint", "unit"};
  // The answer read afresh from the series, as every judging asked it
  // before the sums were kept.
  const auto afresh = [&](const std::set<std::string>& checks) {
    double total = 0;
    for (const std::string& c : checks) {
      const auto median = store::median_recent_duration(store, hashed_run_key(repo.repo, "main", c));
      if (!median) return std::pair{false, total};
      total += *median;
    }
    return std::pair{true, total};
  };
  const auto asked = [&](const std::set<std::string>& checks) {
    return zazo_duration_estimate(*service, repo.repo, "main", checks);
  };
  EXPECT_EQ(asked(lint), std::pair(false, 0.0));
  // Each write is seen by the next ask, for the same checks and for others;
  // asking twice between writes gives the same answer.
  for (const auto& [check, secs] : std::vector<std::pair<std::string, double>>{
           {"lint", 10}, {"lint", 30}, {"unit", 4}, {"lint", 50}, {"unit", 8}}) {
    ASSERT_TRUE(store::record_duration(store, hashed_run_key(repo.repo, "main", check), secs).has_value());
    for (const auto* checks : {&lint, &both, &lint}) EXPECT_EQ(asked(*checks), afresh(*checks)) << check << " " << secs;
  }
  EXPECT_TRUE(asked(both).first);
  // Another target's series is its own.
  EXPECT_EQ(zazo_duration_estimate(*service, repo.repo, "release", lint), std::pair(false, 0.0));
}

}  // namespace halvorix::daemon::admission_test
