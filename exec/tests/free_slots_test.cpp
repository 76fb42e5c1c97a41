#include "exec/free_slots.hpp"

#include <tuple>

#include <gtest/gtest.h>

#include "exec/tests/chooser_fixtures.hpp"

namespace halvorix::exec {
namespace test_free_slots {

using chooser_fixtures::FakeBackend;

TEST(FreeSlots, SlotsOfOneBackend) {
  FakeBackend b(chooser_fixtures::own_profile("m"));
  EXPECT_EQ(backend_free_slots(b, {}), 1u);  // no limit at all
  b.prof.limits.concurrency = 4;
  b.load.running = 6;
  EXPECT_EQ(backend_free_slots(b, {}), 1u);  // never 0
  b.load.running = 1;
  EXPECT_EQ(backend_free_slots(b, {}), 3u);
  b.prof.limits.concurrency = 0;
  b.prof.capacity = 5;
  EXPECT_EQ(backend_free_slots(b, {}), 4u);
  b.load.status = 2;  // unreadable: nothing counted as running
  EXPECT_EQ(backend_free_slots(b, {}), 5u);
  b.grant = 3;
  EXPECT_EQ(backend_free_slots(b, {}), 3u);  // the grant, whatever runs
  b.grant = 0;
  EXPECT_EQ(backend_free_slots(b, {}), 1u);
}

TEST(FreeSlots, CountAndReasonsOfAJobShape) {
  std::vector<FakeBackend> b;
  b.emplace_back(chooser_fixtures::own_profile("a"));
  b.emplace_back(chooser_fixtures::own_profile("b"));
  b.emplace_back(chooser_fixtures::own_profile("c"));
  b[0].prof.capacity = 3;
  b[1].prof.memory_bytes = 1'000'000'000;
  b[2].own_refusal = "c: the machine's memory pressure is high";
  JobNeed need;
  need.memory = 2'000'000'000;
  EXPECT_EQ(free_slots_for_job(chooser_fixtures::handles(b), need),
            (FreeSlots{3, {"b has 1.0 GB of memory, the check needs 2.0 GB", "c: the machine's memory pressure is high"}}));
  EXPECT_EQ(free_slots_for_job({}, need),
            (FreeSlots{0,
                       {"no machine is set up to run checks: add your own (`set_own_backends`), or ask the operator to "
                        "turn on Halvorix compute"}}));
}

// Two backends: "small" with 1 GB of memory and "big" with two slots.
std::vector<FakeBackend> small_and_big() {
  std::vector<FakeBackend> b;
  b.emplace_back(chooser_fixtures::own_profile("small"));
  b.emplace_back(chooser_fixtures::own_profile("big"));
  b[0].prof.memory_bytes = 1'000'000'000;
  b[1].prof.capacity = 2;
  return b;
}

TEST(FreeSlots, QueuedJobsTakeSlotsInQueueOrder) {
  std::vector<FakeBackend> b = small_and_big();
  JobNeed plain, large;
  large.memory = 4'000'000'000;
  const std::vector<JobNeed> queued = {plain, large, large, large};
  EXPECT_EQ(queue_wait_reasons(queued, chooser_fixtures::handles(b)),
            (std::vector<QueueAnswer>{
                QueueSlot{"small"}, QueueSlot{"big"}, QueueSlot{"big"},
                QueueWait{"small has 1.0 GB of memory, the check needs 4.0 GB; big is busy with the work ahead of this "
                          "(all 2 of its slots)"}}));

  // No backend fits: the reasons in backend order.
  b[1].load.running = 2;
  EXPECT_EQ(queue_wait_reasons(std::vector<JobNeed>{large}, chooser_fixtures::handles(b)),
            (std::vector<QueueAnswer>{
                QueueWait{"small has 1.0 GB of memory, the check needs 4.0 GB; big full (2 running of 2)"}}));
  EXPECT_EQ(queue_wait_reasons(std::vector<JobNeed>{plain}, {}),
            (std::vector<QueueAnswer>{QueueWait{"no machine is set up to run checks: add your own (`set_own_backends`), "
                                                "or ask the operator to turn on Halvorix compute"}}));
}

TEST(FreeSlots, TheLastJobsAnswerIsTheQueuesLastAnswer) {
  std::vector<FakeBackend> b = small_and_big();
  JobNeed plain, large;
  large.memory = 4'000'000'000;
  const std::vector<std::vector<JobNeed>> queues = {
      {plain},
      {large},
      {plain, plain, plain, plain},                // every slot taken: the rest waits
      {large, large, large, plain},                // small never asked by the large ones
      {plain, large, large, large},
      {large, plain, large, plain, plain, large},  // small first fits late
      {plain, plain, plain, plain, plain, plain, plain, large},
  };
  for (const auto& queued : queues) {
    const std::span<const JobNeed> ahead(queued.data(), queued.size() - 1);
    EXPECT_EQ(queue_answer_after(ahead, queued.back(), chooser_fixtures::handles(b)),
              queue_wait_reasons(queued, chooser_fixtures::handles(b)).back())
        << queued.size() << " queued";
  }
  EXPECT_EQ(queue_answer_after({}, plain, {}), queue_wait_reasons(std::vector<JobNeed>{plain}, {}).back());
  // A busy backend and a queue deeper than the slots, of alternating shapes.
  b[1].own_refusal = "big: busy";
  for (const auto& queued : queues) {
    std::vector<JobNeed> deep;
    for (int k = 0; k < 4; ++k) deep.insert(deep.end(), queued.begin(), queued.end());
    const std::span<const JobNeed> ahead(deep.data(), deep.size() - 1);
    EXPECT_EQ(queue_answer_after(ahead, deep.back(), chooser_fixtures::handles(b)),
              queue_wait_reasons(deep, chooser_fixtures::handles(b)).back())
        << deep.size() << " queued, big busy";
  }
}

TEST(FreeSlots, TheFirstJobsAnswerOnlyWhenTheyTakeEverySlot) {
  std::vector<FakeBackend> b = small_and_big();
  JobNeed plain, large;
  large.memory = 4'000'000'000;
  // (the queue, how many of its first jobs are asked, whether they answer)
  const std::vector<std::tuple<std::vector<JobNeed>, size_t, bool>> cases = {
      {{plain, plain, plain, plain, large}, 3, true},          // 3 slots taken by 3: the rest waits
      {{plain, plain, plain, plain, large}, 2, false},         // one slot left: the rest counts
      {{large, large, large, plain, plain, plain}, 3, false},  // small never taken by the large ones
      {{large, large, large, plain, plain, plain}, 4, true},
      {{plain, plain}, 0, false},
  };
  for (const auto& [queued, first, answers] : cases) {
    const std::span<const JobNeed> ahead(queued.data(), queued.size() - 1);
    const auto within = queue_answer_within(ahead.first(first), queued.back(), chooser_fixtures::handles(b));
    EXPECT_EQ(within.has_value(), answers) << first << " of " << queued.size();
    if (within) {
      EXPECT_EQ(*within, queue_answer_after(ahead, queued.back(), chooser_fixtures::handles(b)));
    }
  }
}

// A long queue of a few shapes behind a busy backend: each shape is fitted
// once a walk, the answer is the one every job asked in turn gives, and the
// next walk reads the backends again.
TEST(FreeSlots, AWalkFitsEachShapeOnceAndTheNextWalkReadsAgain) {
  std::vector<FakeBackend> b = small_and_big();
  b[1].own_refusal = "big: the machine's memory pressure is high";
  JobNeed plain, large, urgent;
  large.memory = 4'000'000'000;
  urgent.urgent = true;
  std::vector<JobNeed> queued;
  for (int i = 0; i < 300; ++i) queued.push_back(i % 7 == 3 ? large : i % 5 == 1 ? urgent : plain);
  queued.push_back(plain);
  const std::span<const JobNeed> ahead(queued.data(), queued.size() - 1);
  const QueueAnswer waits = queue_wait_reasons(queued, chooser_fixtures::handles(b)).back();
  b[1].fit_asks = 0;
  EXPECT_EQ(queue_answer_after(ahead, queued.back(), chooser_fixtures::handles(b)), waits);
  EXPECT_EQ(waits, (QueueAnswer{QueueWait{"small is busy with the work ahead of this (all 1 of its slots); big: the "
                                          "machine's memory pressure is high"}}));
  EXPECT_LE(b[1].fit_asks, 3);  // plain, urgent, large
  // The machine's state changes: the next walk sees it.
  b[1].own_refusal.reset();
  EXPECT_EQ(queue_answer_after(ahead, queued.back(), chooser_fixtures::handles(b)),
            queue_wait_reasons(queued, chooser_fixtures::handles(b)).back());
  EXPECT_EQ(queue_answer_after(std::span<const JobNeed>(queued.data(), 2), plain, chooser_fixtures::handles(b)),
            (QueueAnswer{QueueSlot{"big"}}));
  b[0].prof.memory_bytes = 8'000'000'000;
  b[1].load.running = 2;
  const std::vector<JobNeed> three_then_large = {queued[0], queued[1], queued[2], large};
  EXPECT_EQ(queue_answer_after(ahead.first(3), large, chooser_fixtures::handles(b)),
            queue_wait_reasons(three_then_large, chooser_fixtures::handles(b)).back());
  // Runs of one shape answer as the jobs one by one.
  b[1].load.running = 0;
  const std::vector<NeedRun> runs = {{plain, 2}, {large, 3}, {plain, 1}};
  const std::vector<JobNeed> one_by_one = {plain, plain, large, large, large, plain};
  for (const JobNeed& own : {plain, large}) {
    EXPECT_EQ(queue_answer_after_runs(runs, own, chooser_fixtures::handles(b)),
              queue_answer_after(one_by_one, own, chooser_fixtures::handles(b)));
    EXPECT_EQ(queue_answer_within_runs(std::span<const NeedRun>(runs).first(1), own, chooser_fixtures::handles(b)),
              queue_answer_within(std::span<const JobNeed>(one_by_one).first(2), own, chooser_fixtures::handles(b)));
  }
}

// Runs of one shape that take several slots of a backend, run over from
// one backend to the next, fill every slot or find none: each answer is
// the one the jobs asked one by one give.
TEST(FreeSlots, RunsTakingManySlotsAnswerAsTheirJobsOneByOne) {
  std::vector<FakeBackend> b;
  b.emplace_back(chooser_fixtures::own_profile("pair"));
  b.emplace_back(chooser_fixtures::own_profile("small"));
  b.emplace_back(chooser_fixtures::own_profile("one"));
  b[0].prof.capacity = 2;
  b[1].prof.capacity = 3;
  b[1].prof.memory_bytes = 1'000'000'000;
  b[2].prof.capacity = 1;
  JobNeed plain, large, urgent;
  large.memory = 4'000'000'000;
  urgent.urgent = true;
  const std::vector<std::vector<NeedRun>> cases = {
      {{plain, 5}},                               // pair, then small: one slot left
      {{plain, 6}},                               // every slot, run ended
      {{plain, 20}},                              // every slot, run goes on
      {{large, 2}, {plain, 1}},                   // pair by the large ones, then small
      {{large, 4}, {plain, 2}},                   // large ones left over; plain takes small
      {{large, 10}, {urgent, 2}, {large, 1}},     // a large one again after the urgent ones
      {{plain, 1}, {large, 3}, {plain, 4}},       // over to one, then small is full
      {{urgent, 2}, {plain, 2}, {urgent, 2}},     // shapes taking turns on the same slots
      {{JobNeed{}, 8}, {large, 32}},              // the jobs starting take every slot
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    std::vector<JobNeed> one_by_one;
    for (const auto& [need, count] : cases[c]) one_by_one.insert(one_by_one.end(), count, need);
    for (const JobNeed& own : {plain, large}) {
      std::vector<JobNeed> queued = one_by_one;
      queued.push_back(own);
      EXPECT_EQ(queue_answer_after_runs(cases[c], own, chooser_fixtures::handles(b)),
                queue_wait_reasons(queued, chooser_fixtures::handles(b)).back())
          << "case " << c << ", own large: " << (own == large);
      // Asked of the first run alone: an answer only when that run takes
      // every slot, and then the whole queue's.
      const auto within =
          queue_answer_within_runs(std::span<const NeedRun>(cases[c]).first(1), own, chooser_fixtures::handles(b));
      const auto first_one_by_one = queue_answer_within(
          std::span<const JobNeed>(one_by_one).first(cases[c][0].second), own, chooser_fixtures::handles(b));
      EXPECT_EQ(within, first_one_by_one) << "case " << c;
      // With the profiles read by the caller, the same answers.
      std::vector<BackendProfile> profiles;
      for (ComputeBackend* h : chooser_fixtures::handles(b)) profiles.push_back(h->profile());
      EXPECT_EQ(queue_answer_after_runs(cases[c], own, chooser_fixtures::handles(b), profiles),
                queue_wait_reasons(queued, chooser_fixtures::handles(b)).back())
          << "case " << c;
      EXPECT_EQ(queue_answer_within_runs(std::span<const NeedRun>(cases[c]).first(1), own, chooser_fixtures::handles(b),
                                         profiles),
                first_one_by_one)
          << "case " << c;
    }
  }
}

TEST(FreeSlots, PolicyAdmits) {
  BackendProfile p = chooser_fixtures::rented_profile("cloud", 10'000);
  PlacementPolicy policy;
  EXPECT_TRUE(policy_admits(policy, p));
  policy.price_cap = 10'000;  // exactly at the cap
  EXPECT_TRUE(policy_admits(policy, p));
  policy.price_cap = 9'999;
  EXPECT_FALSE(policy_admits(policy, p));
  policy.price_cap.reset();
  policy.allowed_backends = {"own"};
  EXPECT_FALSE(policy_admits(policy, p));
  policy.allowed_backends = {"own", "cloud"};
  EXPECT_TRUE(policy_admits(policy, p));
  policy.backend_reasons["cloud"] = "cloud is paused by the operator";
  EXPECT_FALSE(policy_admits(policy, p));
  policy.backend_reasons.clear();
  policy.agent_own_backends = {"cloud"};
  EXPECT_FALSE(policy_admits(policy, p));
}

}  // namespace test_free_slots
}  // namespace halvorix::exec
