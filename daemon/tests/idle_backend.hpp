#pragma once
// A compute backend for tests that does nothing: it fits every job, leases
// "l" at "/w" and ends every run at once. Tests override what they look at.

#include <optional>
#include <string>
#include <string_view>

#include "exec/compute_backend.hpp"

namespace halvorix::daemon::testing_backends {

class IdleBackend : public exec::ComputeBackend {
 public:
  exec::BackendProfile profile() const override { return {}; }
  std::optional<std::string> check_fit(const exec::JobNeed&) const override { return std::nullopt; }
  exec::FullEstimate full_reason(double) const override { return {}; }
  exec::RunningCount running_count() const override { return {}; }
  Result<exec::Lease> acquire_with(std::string_view, std::string_view, const exec::JobNeed&) override {
    return exec::Lease{"l", "/w"};
  }
  Result<exec::RunResult> run_with_sink(const exec::RunRequest&, const seam::Cancel&, const exec::OutputSink&) override {
    return exec::RunResult{};
  }
  Result<exec::RunResult> run_check(const exec::RunRequest&, const seam::Cancel&, const exec::OutputSink&,
                                    const exec::CheckContext&) override {
    return exec::RunResult{};
  }
  void adopt(const exec::Lease&) override {}
  Result<exec::RunResult> probe(const exec::RunSlot&, std::string_view, uint64_t, std::optional<uint64_t>,
                                const seam::Cancel&) override {
    return exec::RunResult{};
  }
  void release(const exec::Lease&) override {}
  Status test_connection() override { return ok(); }
};

}  // namespace halvorix::daemon::testing_backends
