// Scripts run on the judging's backend: cancels, slots and lost runs.

#include "daemon/service/judging/backend_script.hpp"

#include <gtest/gtest.h>

#include "core/error_records.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/tests/daemon_fixture.hpp"
#include "exec/machine_backend.hpp"
#include "exec/tests/exec_fixtures.hpp"

namespace halvorix::daemon {
namespace {

// A backend whose runs answer what the test sets, counting them.
struct ScriptedBackend final : exec::ComputeBackend {
  // Must be set by a test before a run can get here: run_with_sink calls it unchecked, and an
  // empty std::function throws. The cancelled test leaves it empty, so a run that slipped through
  // would not pass unseen.
  std::function<Result<exec::RunResult>(const exec::RunRequest&)> answer;
  // Holds a copy of the handle's cancel. Cancelling the copy has to reach the handle, which the
  // cancelled-while-running test relies on.
  seam::Cancel cancel_during;  // cancelled while a run goes on, when set
  std::optional<std::string> cancel_reason;
  // Counts both ways in: run_check ends in run_with_sink, so a check raises this as well as
  // `checks`.
  int runs = 0;
  int checks = 0;
  exec::BackendProfile profile() const override {
    exec::BackendProfile p;
    p.name = "scripted";
    // The slot test expects this class to reach the gate as the text "medium".
    p.size_class = exec::SizeClass::medium;
    return p;
  }
  std::optional<std::string> check_fit(const exec::JobNeed&) const override { return std::nullopt; }
  exec::FullEstimate full_reason(double) const override { return {}; }
  exec::RunningCount running_count() const override { return {}; }
  Result<exec::Lease> acquire_with(std::string_view, std::string_view, const exec::JobNeed&) override {
    return exec::Lease{};
  }
  Result<exec::RunResult> run_with_sink(const exec::RunRequest& req, const seam::Cancel&,
                                        const exec::OutputSink&) override {
    ++runs;
    // Cancels before the answer is made, so a successful answer comes back to a judging that is
    // already cancelled.
    if (cancel_reason) cancel_during.cancel(*cancel_reason);
    return answer(req);
  }
  Result<exec::RunResult> run_check(const exec::RunRequest& req, const seam::Cancel& c, const exec::OutputSink& s,
                                    const exec::CheckContext&) override {
    // Counted apart from `runs`, to tell a run made as a check from one made straight through
    // run_with_sink.
    ++checks;
    return run_with_sink(req, c, s);
  }
  void adopt(const exec::Lease&) override {}
  Result<exec::RunResult> probe(const exec::RunSlot&, std::string_view, uint64_t, std::optional<uint64_t>,
                                const seam::Cancel&) override {
    return fail("no");
  }
  void release(const exec::Lease&) override {}
  Status test_connection() override { return ok(); }
};

// A slot gate that grants each request at once and notes what it was asked for. Its guards write
// their counts back here through a plain pointer, so the gate has to outlive them.
struct CountingGate final : SlotGate {
  int acquired = 0;
  int given_back = 0;
  int completed = 0;
  std::string size;
  bool with_usage = false;
  std::vector<std::string> requirements;
  struct Guard final : SlotGuard {
    CountingGate* gate;
    explicit Guard(CountingGate* g) : gate(g) {}
    // The slot counts as given back when the guard is destroyed, not when the run ends;
    // `completed` marks that earlier moment.
    ~Guard() override { ++gate->given_back; }
    void completed() override { ++gate->completed; }
  };
  Result<std::unique_ptr<SlotGuard>> acquire_slot(const exec::RunRequest&, std::string_view size_class,
                                                  std::chrono::nanoseconds, const CheckJobContext* usage,
                                                  bool) override {
    ++acquired;
    size = size_class;
    // Keeps only whether a usage context came along. acquire_slot_with leaves this flag as it was,
    // since it is passed no context.
    with_usage = usage != nullptr;
    return std::unique_ptr<SlotGuard>(new Guard(this));
  }
  // The way in for runs with requirements. It counts and guards as acquire_slot does, and keeps
  // the list for the test to compare.
  Result<std::unique_ptr<SlotGuard>> acquire_slot_with(const exec::RunRequest&, std::string_view size_class,
                                                       std::chrono::nanoseconds, const std::vector<std::string>& reqs,
                                                       bool) override {
    ++acquired;
    size = size_class;
    requirements = reqs;
    return std::unique_ptr<SlotGuard>(new Guard(this));
  }
};

class BackendScript : public test_fixture::StoreTest {
 protected:
  // Builds a new handle per call, so a test that cancels or sets a gate must keep the one it
  // changed and pass that. No gate is set here.
  BackendHandle handle() {
    BackendHandle h;
    // Owner and store are the ones booked() reads through `ts`, so a record booked by the run
    // shows up there.
    h.meter_owner = ts.tenant;
    h.meter_store = disk;
    h.backend = backend;
    return h;
  }
  // Counts the tenant's records over a day range wide enough for any date. A failed read fails the
  // test and counts as 0.
  size_t booked() {
    auto r = core::read_usage_records(ts, "0000-00-00", "9999-12-31");
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->size() : 0;
  }
  CheckJobContext usage() {
    CheckJobContext c;
    c.tenant = ts.tenant;
    c.check = "probe";
    c.backend = "scripted";
    return c;
  }
  // Shared with the handles, so a test can still change the answer after handle() has copied the
  // pointer.
  std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
};

TEST_F(BackendScript, ACancelledJudgingNeverReachesTheBackend) {
  BackendHandle h = handle();
  // Cancelled before the call, with a reason that must come back word for word in the error.
  h.cancel.cancel("the move moved on");
  const CheckJobContext u = usage();
  auto r = run_backend_script(h, {}, "true\n", {}, std::chrono::seconds(5), &u, {});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().payload_as<core::Cancelled>());
  EXPECT_EQ(r.error().to_string(), "cancelled: the move moved on");
  EXPECT_EQ(backend->runs, 0);
  // Even with a usage context, a run that never started leaves no record.
  EXPECT_EQ(booked(), 0u);
}

TEST_F(BackendScript, OnlyALostRunWithAUsageContextIsBooked) {
  const CheckJobContext u = usage();
  struct Case {
    std::string name;
    Error error;
    bool with_usage;
    // Records this case adds, not the total after it.
    size_t booked;
  };
  // The first and last cases have the same error and differ only in the context: 0 records without
  // it, 1 with it. The two in between have a context but are refusals to start work, not lost
  // runs.
  const std::vector<Case> cases{
      {"no usage context", Error("ssh: connection reset"), false, 0},
      {"a wait", core::error_from(core::Waiting{"w", "w", {}}).context("probing"), true, 0},
      {"not taking work", exec::not_taking_work("b is draining"), true, 0},
      {"lost", Error("ssh: connection reset"), true, 1},
  };
  size_t total = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend->answer = [&](const exec::RunRequest&) -> Result<exec::RunResult> { return fail(c.error); };
    auto r = run_backend_script(handle(), {}, "true\n", {}, std::chrono::seconds(5), c.with_usage ? &u : nullptr, {});
    ASSERT_FALSE(r);
    // The caller gets the backend's error unchanged, whether or not it was booked.
    EXPECT_EQ(r.error().to_string(), c.error.to_string());
    // The cases share one store, so the count carries over: 0, 0, 0, then 1.
    total += c.booked;
    EXPECT_EQ(booked(), total);
  }
  auto records = core::read_usage_records(ts, "0000-00-00", "9999-12-31");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ(records->front().outcome, core::RunOutcome::error);
  EXPECT_EQ(records->front().waste, core::Waste::infra);
  EXPECT_EQ(records->front().life->stop, core::Stop::infra);
  // This word comes from the booked record; the case's name goes only to SCOPED_TRACE.
  EXPECT_EQ(records->front().life->detail, "lost");
}

TEST_F(BackendScript, ARunThatSucceedsWhileTheJudgingIsCancelledIsCancelled) {
  BackendHandle h = handle();
  // Taken from the same handle that is passed below. A second handle() call would have a cancel of
  // its own, and the run would then end as a success.
  backend->cancel_during = h.cancel;
  backend->cancel_reason = "a new head";
  backend->answer = [](const exec::RunRequest&) -> Result<exec::RunResult> {
    exec::RunResult r;
    r.exited = true;
    return r;
  };
  auto r = run_backend_script(h, {}, "true\n", {}, std::chrono::seconds(5), nullptr, {});
  ASSERT_FALSE(r);
  // The cancel wins over the result: the backend answered with an exited run, yet the caller sees
  // Cancelled.
  EXPECT_TRUE(r.error().payload_as<core::Cancelled>());
}

TEST_F(BackendScript, ASlotIsHeldForTheRunAndGivenBack) {
  auto gate = std::make_shared<CountingGate>();
  BackendHandle h = handle();
  h.slot_gate = gate;
  std::string seen_script;
  uint64_t seen_limit = 0;
  backend->answer = [&](const exec::RunRequest& req) -> Result<exec::RunResult> {
    seen_script = req.script;
    seen_limit = req.limit_secs;
    exec::RunResult r;
    r.exited = true;
    r.output = "ok";
    return r;
  };
  const CheckJobContext u = usage();
  {
    // 1500 ms is not a whole number of seconds. The request must carry 2, not 1, so that the run
    // is not cut short of the time asked for.
    auto r = run_backend_script(h, {}, "echo ok\n", {{"A", "1"}}, std::chrono::milliseconds(1500), &u, {});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->output.output, "ok");
    // By the time the call returns the run is marked completed, but the slot is still held,
    // because the returned value keeps the guard.
    EXPECT_EQ(gate->completed, 1);
    EXPECT_EQ(gate->given_back, 0);
  }
  // Leaving the block destroyed the result, and with it the guard.
  EXPECT_EQ(gate->given_back, 1);
  EXPECT_EQ(gate->size, "medium");
  EXPECT_TRUE(gate->with_usage);
  // With a usage context the run goes through run_check.
  EXPECT_EQ(backend->checks, 1);
  EXPECT_EQ(seen_script, "echo ok\n");
  EXPECT_EQ(seen_limit, 2u);
  // A non-empty requirement list takes the gate's other way in, acquire_slot_with.
  auto r = run_backend_script(h, {}, "true\n", {}, std::chrono::seconds(1), &u, {"docker"});
  ASSERT_TRUE(r);
  EXPECT_EQ(gate->requirements, std::vector<std::string>{"docker"});
}

TEST_F(BackendScript, RunsOnThisMachine) {
  exec::fixtures::quiet_home();
  testing::TempDir work;
  auto machine = std::make_shared<exec::MachineBackend>(exec::fixtures::unique_name("script"),
                                                        exec::fixtures::local_entry(work.path() / "w"));
  // The test takes and releases this lease itself; run_backend_script is only told where to run.
  auto lease = machine->acquire("acme", "o/r");
  ASSERT_TRUE(lease) << lease.error().to_string();
  BackendHandle h = handle();
  h.backend = machine;
  exec::RunRequest place;
  // The leased id and directory tie the run to the slot just acquired.
  place.name = lease->id;
  place.tenant = "acme";
  place.dir = lease->dir;
  // The shell expands WHAT from the environment passed beside the script, so "probe tools" in the
  // output shows that both arrived.
  auto r = run_backend_script(h, place, "echo \"probe $WHAT\"\n", {{"WHAT", "tools"}}, std::chrono::seconds(60),
                              nullptr, {});
  // Released before the assertions: a failed ASSERT returns from the test and would leave the
  // lease held.
  machine->release(*lease);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->output.exited);
  // Searched for rather than compared whole, so other output around it does no harm.
  EXPECT_NE(r->output.output.find("probe tools"), std::string::npos) << r->output.output;
}

}  // namespace
}  // namespace halvorix::daemon
