#pragma once
// Shared pieces of the backend-choice tests: a backend whose answers the test
// sets (profile, load, own refusal, quote, sizes, grant, acquire answers) and
// that records what it was asked, and profile builders.

#include <deque>
#include <string>
#include <vector>

#include "exec/chooser_brain.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::exec::chooser_fixtures {

// A machine of our own: no price, nothing to wait for, no limit.
inline BackendProfile own_profile(std::string name) {
  BackendProfile p;
  p.name = std::move(name);
  p.billing = config::Billing::sunk;
  return p;
}

// A rented backend billed by the started minute.
inline BackendProfile rented_profile(std::string name, uint64_t price_per_min, double start_latency = 75) {
  BackendProfile p;
  p.name = std::move(name);
  p.billing = config::Billing::per_minute;
  p.price_per_min_micros = price_per_min;
  p.start_latency_secs = start_latency;
  p.min_billed_secs = 60;
  p.size_class = SizeClass::small;
  p.ephemeral = true;
  return p;
}

class FakeBackend final : public ComputeBackend {
 public:
  explicit FakeBackend(BackendProfile p) : prof(std::move(p)) {}

  BackendProfile prof;
  RunningCount load;
  std::optional<std::string> own_refusal;  // what its own `check_fit` says
  std::optional<Quote> offer;              // none: the interface's default
  std::vector<SizePrice> size_list;
  std::optional<uint32_t> grant;
  std::deque<Result<Lease>> acquire_answers;  // answered in order; then a lease

  mutable int status_notes = 0;
  mutable int fit_asks = 0;  // calls of its own `check_fit`
  std::vector<std::string> status_tenants;
  std::vector<JobNeed> acquired_with;
  std::vector<std::string> acquired_labels;

  BackendProfile profile() const override { return prof; }
  std::vector<SizePrice> sizes() const override { return size_list; }
  std::optional<std::string> check_fit(const JobNeed&) const override {
    ++fit_asks;
    return own_refusal;
  }
  FullEstimate full_reason(double secs) const override { return FullEstimate{std::nullopt, secs, 0, 0, true}; }
  RunningCount running_count() const override { return load; }
  Quote quote(const JobNeed& need) const override { return offer ? *offer : ComputeBackend::quote(need); }
  std::optional<uint32_t> cpu_grant(const JobNeed&) const override { return grant; }
  Result<Lease> acquire_with(std::string_view tenant, std::string_view job, const JobNeed& need) override {
    acquired_with.push_back(need);
    acquired_labels.emplace_back(job);
    if (!acquire_answers.empty()) {
      Result<Lease> r = std::move(acquire_answers.front());
      acquire_answers.pop_front();
      return r;
    }
    return Lease{fmt::format("{}/{}", tenant, job), fmt::format("/work/{}/{}", prof.name, job)};
  }
  void note_machine_status(std::string_view tenant) override {
    ++status_notes;
    status_tenants.emplace_back(tenant);
  }
  Result<RunResult> run_with_sink(const RunRequest&, const seam::Cancel&, const OutputSink&) override {
    return fail("not run here");
  }
  Result<RunResult> run_check(const RunRequest&, const seam::Cancel&, const OutputSink&,
                              const CheckContext&) override {
    return fail("not run here");
  }
  void adopt(const Lease&) override {}
  Result<RunResult> probe(const RunSlot&, std::string_view, uint64_t, std::optional<uint64_t>,
                          const seam::Cancel&) override {
    return fail("not run here");
  }
  void release(const Lease&) override {}
  Status test_connection() override { return ok(); }
};

inline std::vector<ComputeBackend*> handles(std::vector<FakeBackend>& backends) {
  std::vector<ComputeBackend*> out;
  for (auto& b : backends) out.push_back(&b);
  return out;
}

// A brain whose answers the test sets, recording what it was asked.
class ScriptedBrain final : public ChoiceBrain {
 public:
  std::vector<Need> needs;
  std::optional<std::vector<size_t>> order;  // none: keep the prior's
  std::optional<std::string> why;
  std::optional<std::string> subject;
  bool ask = false;

  std::vector<Offer> offers_seen;
  ChoiceRequest request_seen;
  RankAnswer prior_seen;
  int decided = 0;

  RankAnswer decide(const ChoiceRequest& request, std::span<const Offer> offers, const RankAnswer& prior) override {
    ++decided;
    request_seen = request;
    offers_seen.assign(offers.begin(), offers.end());
    prior_seen = prior;
    RankAnswer a = prior;
    if (order) a.order = *order;
    if (why) a.why = *why;
    a.subject = subject;
    a.ask_person = ask;
    return a;
  }
  std::vector<Need> sizing(const ChoiceRequest&, std::span<const SizePrice>) override { return needs; }
};

}  // namespace halvorix::exec::chooser_fixtures
