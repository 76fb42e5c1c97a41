/*
 * Checks the rule that decides whether a job fits a backend now, later or not at all, and at what
 * wait, run time and price. A table changes a default backend, its load and the job, then compares
 * the whole result of the pure function, which is given the time. A fake backend then shows how a
 * backend's own refusal combines with that rule, and the last test covers the text of the hourly
 * limit.
 */
#include "exec/check_fit.hpp"

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "exec/tests/chooser_fixtures.hpp"

namespace halvorix::exec {
namespace test_check_fit {

using chooser_fixtures::FakeBackend;

// A fixed present, so that the cases about paid hours can sit exactly on the boundary.
constexpr uint64_t kNow = 1'700'000'000;

// Each case changes only what it is about; the rest keeps the defaults set in the loop.
struct FitCase {
  const char* name;
  std::function<void(BackendProfile&, RunningCount&, JobNeed&)> set;
  Fit want;
};

TEST(CheckFit, SharedRuleByCase) {
  const std::vector<FitCase> cases = {
      {"memory short", [](auto& p, auto&, auto& n) { p.memory_bytes = 4'000'000'000; n.memory = 8'000'000'000; },
       No{"b has 4.0 GB of memory, the check needs 8.0 GB"}},
      {"memory and disk unknown never refuse",
       [](auto&, auto&, auto& n) { n.memory = 8'000'000'000; n.disk = 1'000'000'000'000; }, Fits{0, 100, 0}},
      {"disk short", [](auto& p, auto&, auto& n) { p.disk_bytes = 5; n.disk = 10; },
       No{"b has too little disk for the check"}},
      {"job too long for it", [](auto& p, auto&, auto&) { p.slowness = 1.5; p.max_job_secs = 120; },
       No{"b runs a job for at most 120 s, the check takes 150 s"}},
      {"slowness 0 counts as 0.01", [](auto& p, auto&, auto&) { p.slowness = 0; }, Fits{0, 1, 0}},
      {"slowness not a number counts as 0.01", [](auto& p, auto&, auto&) { p.slowness = std::nan(""); },
       Fits{0, 1, 0}},
      {"unreachable is busy, not never",
       [](auto&, auto& s, auto&) { s.status = 1; s.error = "asking the service: connection refused"; },
       Busy{"b unreachable: asking the service: connection refused"}},
      {"capacity is the limit without a concurrency", [](auto& p, auto& s, auto&) { p.capacity = 4; s.running = 4; },
       Busy{"b full (4 running of 4)"}},
      {"concurrency before capacity",
       [](auto& p, auto& s, auto&) { p.capacity = 4; p.limits.concurrency = 8; s.running = 4; }, Fits{0, 100, 0}},
      {"no limit at all", [](auto&, auto& s, auto&) { s.running = 40; }, Fits{0, 100, 0}},
      {"hourly creations", [](auto& p, auto& s, auto&) { p.limits.creations_per_hour = 3; s.created = 3; },
       Busy{"b at its hourly limit (3 created in the last hour of 3)"}},
      {"per minute: 61 s is two minutes",
       [](auto& p, auto&, auto& n) {
         // Started minutes are billed in full: 61 s is two minutes, and 2 x 1000 gives 2000.
         p.billing = config::Billing::per_minute;
         p.price_per_min_micros = 1000;
         p.min_billed_secs = 60;
         n.secs = 61;
       },
       Fits{0, 61, 2000}},
      {"per minute: 0 s is the billing minimum",
       [](auto& p, auto&, auto& n) {
         // Zero seconds are raised to the 60 s minimum, so one minute is charged.
         p.billing = config::Billing::per_minute;
         p.price_per_min_micros = 1000;
         p.min_billed_secs = 60;
         n.secs = 0;
       },
       Fits{0, 0, 1000}},
      {"per hour: a new hour",
       [](auto& p, auto& s, auto&) {
         // An hour paid until exactly now is already over, so a new one is bought whole: 60 x 1000
         // = 60'000, though the job takes 100 s.
         p.billing = config::Billing::per_hour_min;
         p.price_per_min_micros = 1000;
         p.min_billed_secs = 60;
         s.billed_until = kNow;
       },
       Fits{0, 100, 60'000}},
      {"per hour: within a paid hour",
       [](auto& p, auto& s, auto&) {
         // One second of the paid hour is left, which is enough for a price of 0 even though the
         // job outlasts it. The 90 s start latency shows up as the wait.
         p.billing = config::Billing::per_hour_min;
         p.price_per_min_micros = 1000;
         p.start_latency_secs = 90;
         s.billed_until = kNow + 1;
       },
       Fits{90, 100, 0}},
  };
  for (const FitCase& c : cases) {
    BackendProfile p = chooser_fixtures::own_profile("b");
    RunningCount s;
    JobNeed n;
    // The default must be set before the case runs, since some cases replace it. With 100 s, a
    // slowness of 1.5 gives 150 s and one of 0.01 gives 1 s.
    n.secs = 100;
    c.set(p, s, n);
    EXPECT_EQ(fit_by_profile(p, s, n, kNow), c.want) << c.name;
  }
}

TEST(CheckFit, TheBackendsOwnRefusalIsNotNowAndComesAfterTheSharedRule) {
  FakeBackend b(chooser_fixtures::own_profile("m"));
  b.own_refusal = "m: its shared service `db` is down (canary failed); checks wait until its canary passes";
  JobNeed n;
  n.secs = 10;
  EXPECT_EQ(backend_fit(b, n), Fit(Busy{*b.own_refusal}));
  // Both refusals now apply. The lasting one wins, because waiting for the service would not make
  // the job short enough.
  b.prof.max_job_secs = 5;
  EXPECT_EQ(backend_fit(b, n), Fit(No{"m runs a job for at most 5 s, the check takes 10 s"}));
}

TEST(CheckFit, HourlyLimitTextWithoutALimit) {
  EXPECT_EQ(hourly_limit_text("b", 2, 0), "b at its hourly limit (2 created in the last hour (no limit seen yet))");
}

}  // namespace test_check_fit
}  // namespace halvorix::exec
