// The backend a job's runs go through: a cancelled job starts nothing on the
// backend it wraps and a run that ends after the cancel is answered as
// cancelled, while what is not a run still reaches the backend.

#include <gtest/gtest.h>

#include <atomic>

#include "core/error_records.hpp"
#include "daemon/service/judging/job_backend.hpp"

namespace halvorix::daemon::job_backend_test {

// Counts what reaches it; its run sets `cancel_during` (the job's flag, as a
// cancel from another thread would) and answers `run_fails` or a clean run.
class Inner final : public exec::ComputeBackend {
 public:
  int runs = 0, prunes = 0, clones = 0, releases = 0;
  std::optional<seam::Cancel> cancel_during;
  bool run_fails = false;
  bool watched_job_flag = false;
  seam::Cancel job;

  exec::BackendProfile profile() const override {
    exec::BackendProfile p;
    p.name = "inner";
    return p;
  }
  std::optional<std::string> check_fit(const exec::JobNeed&) const override { return "inner is full"; }
  exec::FullEstimate full_reason(double) const override { return {}; }
  exec::RunningCount running_count() const override { return {}; }
  Result<exec::Lease> acquire_with(std::string_view, std::string_view, const exec::JobNeed&) override {
    return exec::Lease{"l", "/w"};
  }
  Result<exec::RunResult> run_with_sink(const exec::RunRequest&, const seam::Cancel& c, const exec::OutputSink&) override {
    return ran(c);
  }
  Result<exec::RunResult> run_check(const exec::RunRequest&, const seam::Cancel& c, const exec::OutputSink&,
                                    const exec::CheckContext&) override {
    return ran(c);
  }
  void adopt(const exec::Lease&) override {}
  Result<exec::RunResult> probe(const exec::RunSlot&, std::string_view, uint64_t, std::optional<uint64_t>,
                                const seam::Cancel&) override {
    return exec::RunResult{};
  }
  void release(const exec::Lease&) override { ++releases; }
  Status test_connection() override { return ok(); }
  Result<std::optional<exec::PruneReport>> prune_disk(const exec::PruneRequest&) override {
    ++prunes;
    return std::nullopt;
  }
  Result<std::optional<std::string>> prepare_clone(const exec::RunRequest&, std::string_view,
                                                   const std::vector<std::string>&) override {
    ++clones;
    return std::nullopt;
  }

 private:
  Result<exec::RunResult> ran(const seam::Cancel& c) {
    ++runs;
    watched_job_flag = c.same_as(job);
    if (cancel_during) cancel_during->cancel("a new push");
    if (run_fails) return fail("the host went away");
    exec::RunResult r;
    r.exited = true;
    return r;
  }
};

std::optional<std::string> cancel_reason(const Error& e) {
  if (const auto* c = e.payload_as<core::Cancelled>()) return c->text;
  return std::nullopt;
}

TEST(JobBackend, ACancelledJobStartsNothingAndARunEndingAfterTheCancelIsCancelled) {
  // Cancelled before: no run, prune or clone reaches the backend; the rest does.
  {
    Inner inner;
    inner.job.cancel("job_cancel by ops");
    int saves = 0;
    JobBackend job(inner, inner.job, [&] { ++saves; });
    auto ran = job.run_check(exec::RunRequest{}, seam::new_cancel(), {}, exec::CheckContext{});
    ASSERT_FALSE(ran);
    EXPECT_EQ(cancel_reason(ran.error()), "job_cancel by ops");
    EXPECT_FALSE(job.run(exec::RunRequest{}));
    EXPECT_FALSE(job.prune_disk(exec::PruneRequest{}));
    EXPECT_FALSE(job.prepare_clone(exec::RunRequest{}, "src", {}));
    EXPECT_EQ(inner.runs + inner.prunes + inner.clones, 0);
    EXPECT_EQ(saves, 0);
    EXPECT_EQ(job.profile().name, "inner");
    job.release(exec::Lease{});
    EXPECT_EQ(inner.releases, 1);
  }
  // Cancelled while it runs: the run watched the job's flag, not the
  // caller's; a clean end is cancelled, a failed one keeps its error.
  for (const bool fails : {false, true}) {
    Inner inner;
    inner.cancel_during = inner.job;
    inner.run_fails = fails;
    int saves = 0;
    JobBackend job(inner, inner.job, [&] { ++saves; });
    auto ran = job.run_with_sink(exec::RunRequest{}, seam::new_cancel(), {});
    ASSERT_FALSE(ran);
    EXPECT_TRUE(inner.watched_job_flag);
    EXPECT_EQ(saves, 1);
    if (fails) EXPECT_EQ(ran.error().to_string(), "the host went away");
    else EXPECT_EQ(cancel_reason(ran.error()), "a new push");
  }
  // Not cancelled, no fair-share book: the run's own answer.
  Inner inner;
  JobBackend job(inner, inner.job);
  auto ran = job.run(exec::RunRequest{});
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_TRUE(ran->exited);
  EXPECT_EQ(job.check_fit(exec::JobNeed{}), std::nullopt) << "a placed job fits its backend";
}

}  // namespace halvorix::daemon::job_backend_test
