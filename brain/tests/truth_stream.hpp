#pragma once
// A seeded stream of a tenant's work whose truth is known, for measuring
// the models against it: one repo, three checks run on every pushed change,
// each run placed on one of two backends, "fast" being truly twice as fast
// as "slow"; "e2e" fails one run in ten whatever the change (a flake, run
// again on the same head), "unit" fails one run in twenty for real (fixed by
// the next push to its branch), "lint" never fails. Runs are given 2, 4 or
// 8 vCPUs ("small", "medium", "large"): "unit" and "lint" keep fewer than
// two busy, "e2e" up to 7.6, so its time halves from 2 to 4 vCPUs but not
// again from 4 to 8. Each run is a decision
// with both offers, a start, an end with the cores and memory it used, and
// for a red its failure text; each change ends with its verdict (a red
// one is fixed by a later push to its branch). The same seed gives the same
// stream.

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brain/seed.hpp"
#include "brain/tests/fact_stream.hpp"
#include "core/fact.hpp"

namespace halvorix::brain::testing {

struct TruthCheck {
  std::string name;
  double slow_secs;  // median seconds on "slow" with 2 vCPUs; half that on "fast"
  double red;        // the chance a run is red
  bool flaky;        // a red passes when run again on the same head
  double cores;      // the cores it keeps busy when it has them; its time
                     // shrinks with the cores it is given up to these
};

inline const std::array<TruthCheck, 3>& truth_checks() {
  static const std::array<TruthCheck, 3> checks{{{"unit", 120, 0.05, false, 1.9},
                                                 {"e2e", 400, 0.10, true, 7.6},
                                                 {"lint", 40, 0.0, false, 0.9}}};
  return checks;
}

inline constexpr double kTruthNoise = 0.2;    // sd of a run's ln seconds
inline constexpr double kTruthFastFactor = 0.5;
inline constexpr const char* kTruthRepo = "acme/app";

inline nlohmann::json json_order(size_t first, size_t second) { return nlohmann::json::array({first, second}); }

class TruthStream {
 public:
  explicit TruthStream(uint64_t seed) : rng_(seed) {}

  // The facts of the next n pushed changes, in time order.
  std::vector<core::Fact> take(size_t changes) {
    std::vector<core::Fact> out;
    for (size_t i = 0; i < changes; ++i) change(out);
    return out;
  }

 private:
  std::string id() { return fmt::format("f-{:08}", ++serial_); }

  core::Fact fact(std::string kind, std::string change, nlohmann::json data) {
    core::Fact f = make_fact(std::move(kind), at_, id(), kTruthRepo, std::move(data));
    f.change = std::move(change);
    return f;
  }

  void change(std::vector<core::Fact>& out) {
    at_ += 600;
    const std::string branch = fmt::format("topic-{}", rng_.next() % 6);
    const std::string head = fmt::format("c{:05}", ++changes_);
    out.push_back(fact("push", head, {{"branch", branch}, {"paths", {"src/app.rs"}}}));
    bool red_for_real = false;
    for (const TruthCheck& c : truth_checks()) {
      bool red = run(out, c, head, false);
      if (red && c.flaky) red = run(out, c, head, true);
      red_for_real = red_for_real || red;
    }
    at_ += 30;
    out.push_back(fact("verdict", head, {{"result", red_for_real ? "red" : "green"}, {"branch", branch}}));
  }

  // One run of a check, placed on a backend, with its outcome; whether it
  // was red.
  bool run(std::vector<core::Fact>& out, const TruthCheck& c, const std::string& head, bool again) {
    at_ += 20;
    const std::string did = fmt::format("d-{:06}", ++runs_);
    const std::string run_id = fmt::format("r{:06}", runs_);
    const bool fast = rng_.uniform() < 0.5;
    const std::string backend = fast ? "fast" : "slow";
    static const std::array<uint32_t, 3> vcpus{2, 4, 8};
    static const std::array<std::string, 3> sizes{"small", "medium", "large"};
    const size_t shape = rng_.next() % vcpus.size();
    const uint32_t given = vcpus[shape];
    const std::string& size = sizes[shape];
    nlohmann::json offers = nlohmann::json::array();
    // Both backends quote the same seconds: only the runs show the truth.
    offers.push_back(offer_json("slow", size, 5, c.slow_secs, 1000));
    offers.push_back(offer_json("fast", size, 5, c.slow_secs, 1000));
    nlohmann::json d{{"decision", did},
                     {"check", c.name},
                     {"offers", offers},
                     {"acted", backend},
                     // What the decider picked, as every decision the brain
                     // records carries it.
                     {"decided_by", "baseline"},
                     {"models", {{"baseline", {{"semver", 3}, {"order", fast ? json_order(1, 0) : json_order(0, 1)}}}}},
                     {"description", {{"kind", "test"}, {"family", "rust"}, {"input", 2}, {"secs", 6}}}};
    core::Fact decision = fact("brain_decision", head, std::move(d));
    out.push_back(std::move(decision));
    out.push_back(fact("check_start", head, {{"check", c.name}, {"backend", backend}, {"decision", did}}));
    out.back().id = "usage-start:" + run_id;

    // Whole seconds, as run records give them.
    const double cores_used = std::min(c.cores, static_cast<double>(given));
    const double secs = std::round(c.slow_secs * (fast ? kTruthFastFactor : 1.0) * std::min(c.cores, 2.0) /
                                   cores_used * std::exp(kTruthNoise * rng_.normal()));
    const bool red = rng_.uniform() < c.red;
    at_ += static_cast<uint64_t>(secs) + 5;
    const double busy = cores_used * (0.95 + 0.05 * rng_.uniform());
    nlohmann::json e{{"check", c.name},
                     {"backend", backend},
                     {"size", size},
                     {"kind", "check"},
                     {"outcome", red ? "red" : "green"},
                     {"stop", "completed"},
                     {"seconds", static_cast<uint64_t>(secs)},
                     {"decision", did},
                     {"used",
                      {{"vcpus", given},
                       {"cpu_avg", busy},
                       {"rss_peak", 900'000'000 + rng_.next() % 100'000'000},
                       {"memory_total", 16'000'000'000}}}};
    if (again) e["rerun"] = true;
    core::Fact end = fact("check_end", head, std::move(e));
    end.id = "usage:" + run_id;
    out.push_back(std::move(end));
    if (red) {
      static const std::array<std::string, 3> flaky{
          "Error: connect ECONNREFUSED 127.0.0.1:5432 while waiting for the database; timed out after 30s",
          "test e2e::checkout timed out after 120 seconds: connection reset by peer",
          "The runner lost communication with the server: heartbeat missed, job abandoned"};
      static const std::array<std::string, 3> real{
          "assertion `left == right` failed: left: 41, right: 42 at src/cart.rs:88",
          "thread 'cart::tests::total' panicked: assertion failed: total.is_positive()",
          "error[E0308]: mismatched types: expected `u64`, found `i32` in src/cart.rs"};
      const std::string& text = c.flaky ? flaky[rng_.next() % 3] : real[rng_.next() % 3];
      out.push_back(fact("signature", head,
                         {{"failure", "red"},
                          {"check", c.name},
                          {"sample", text},
                          {"fingerprint", fmt::format("{}:{}", c.name, rng_.next() % 3)}}));
    }
    return red;
  }

  SplitMix rng_;
  uint64_t at_ = 1'700'000'000;
  uint64_t serial_ = 0;
  uint64_t changes_ = 0;
  uint64_t runs_ = 0;
};

}  // namespace halvorix::brain::testing
