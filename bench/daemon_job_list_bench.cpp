// The `jobs` answer over a job table of 10,000 jobs: the op called as a
// token holder calls it (scope, view, the walk under the job lock, the
// queued rows) and its answer written as text, as the API sends it; and the
// walk of the table alone. Half the jobs run two checks, a quarter prepare,
// the rest are cancelled, superseded or debouncing. The walk alone is given
// the 500 open moves the jobs serve (each row names its change).
//
// Counters: p50_ms, p99_ms (per answer), rows (objects in the answer),
// bytes (the answer as text). The answer is written as text straight from
// the table (BM_JobsAnswerOf10kJobs, and its pretty form); the tree it was
// built as before is measured beside it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "daemon/api/op_call.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/service/jobs/job_views.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tokens.hpp"
#include "testing/temp_home.hpp"

namespace bench_daemon_job_list {

using namespace halvorix;
using namespace halvorix::daemon;

constexpr uint64_t kJobs = 10'000;

JobEntry job_number(uint64_t i, uint64_t now) {
  JobEntry job;
  job.repo = fmt::format("acme/app-{}", i % 20);
  job.move = fmt::format("change-{}", i % 500);
  job.spec.target = "main";
  job.spec.head = fmt::format("{:040x}", i);
  job.created_at = now - 60;
  job.runs_on = "box-1";
  switch (i % 8) {
    case 0:
    case 1:
      break;  // preparing
    case 2:
      job.cancel.cancel("stop");
      break;
    case 3:
      job.superseded_by = core::SupersededBy{core::SupersessionCause::push, std::string("ff00")};
      break;
    case 4:
      job.waiting_until = now + 30;
      break;
    default:
      for (const char* name : {"lint", "unit"}) {
        JobCheck c;
        c.name = name;
        c.check_key = fmt::format("{:032x}{}", i, name);
        c.backend = i % 2 ? "halvorix-small-1" : "box-1";
        c.expected_secs = 90.5;
        c.began_secs = now - 30;
        job.checks.push_back(std::move(c));
      }
  }
  return job;
}

struct Fixture {
  std::filesystem::path dir = halvorix::testing::make_temp_dir("hx-job-list-bench");
  Home home;
  ServiceHandle service;
  OpContext ctx;
  TokenHolder token;
  Fixture() {
    home = *open_home_store(dir / "home");
    (void)add_tenant(home, "acme");
    service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), home.path, home.store,
                                              ForgeClientFactory{});
    ctx = OpContext{service, home.secrets, CallerVia::token};
    token.id = "t0";
    token.who = "ann";
    token.scopes = TokenScopes{TokenScope::read};
    token.via = TokenVia::shell;
    const uint64_t now = core::now_unix_secs();
    auto jobs = service->jobs.lock();
    for (uint64_t i = 1; i <= kJobs; ++i) jobs->emplace(i, job_number(i, now));
  }
  ~Fixture() {
    ctx = {};
    service.reset();
    std::filesystem::remove_all(dir);
  }
};

void latency_counters(benchmark::State& state, std::vector<double>& ms, size_t rows) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["rows"] = static_cast<double>(rows);
}

// The answer as the API sends it: `call_op_text`, compact (the bytes of
// the answer's tree written with dump()), and pretty (the HTTP API's form).
void jobs_answer(benchmark::State& state, bool pretty) {
  static Fixture f;
  std::vector<double> ms;
  size_t rows = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto text = call_op_text(f.ctx, f.token, "jobs", nlohmann::json::object(), pretty);
    const auto t1 = std::chrono::steady_clock::now();
    if (!text) {
      state.SkipWithError(text.error().to_string().c_str());
      return;
    }
    if (rows == 0) rows = static_cast<size_t>(std::count(text->begin(), text->end(), '{'));
    state.counters["bytes"] = static_cast<double>(text->size());
    benchmark::DoNotOptimize(text);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  latency_counters(state, ms, rows);
}

void BM_JobsAnswerOf10kJobs(benchmark::State& state) { jobs_answer(state, false); }
BENCHMARK(BM_JobsAnswerOf10kJobs)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JobsAnswerPrettyOf10kJobs(benchmark::State& state) { jobs_answer(state, true); }
BENCHMARK(BM_JobsAnswerPrettyOf10kJobs)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

// The answer's tree (call_op) and its text, as the op layer built it before.
void BM_JobsAnswerTreeOf10kJobs(benchmark::State& state) {
  static Fixture f;
  std::vector<double> ms;
  size_t rows = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto answer = call_op(f.ctx, f.token, "jobs", nlohmann::json::object());
    std::string text = answer ? answer->dump() : std::string();
    const auto t1 = std::chrono::steady_clock::now();
    if (!answer) {
      state.SkipWithError(answer.error().to_string().c_str());
      return;
    }
    rows = answer->size();
    state.counters["bytes"] = static_cast<double>(text.size());
    benchmark::DoNotOptimize(text);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  latency_counters(state, ms, rows);
}
BENCHMARK(BM_JobsAnswerTreeOf10kJobs)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JobEntriesWalkOf10kJobs(benchmark::State& state) {
  static Fixture f;
  const std::vector<MoveView> moves = [] {
    std::vector<MoveView> out;
    for (uint64_t i = 0; i < 500; ++i) {
      MoveView m;
      m.repo = fmt::format("acme/app-{}", i % 20);
      m.from = fmt::format("change-{}", i);
      m.change = i + 1;
      out.push_back(std::move(m));
    }
    return out;
  }();
  const uint64_t now = core::now_unix_secs();
  std::vector<double> ms;
  size_t rows = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    nlohmann::json out = nlohmann::json::array();
    {
      auto jobs = f.service->jobs.lock();
      job_entries(out, *jobs, JobViewContext{"acme", moves, nullptr, now});
    }
    const auto t1 = std::chrono::steady_clock::now();
    rows = out.size();
    benchmark::DoNotOptimize(out);
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  latency_counters(state, ms, rows);
}
BENCHMARK(BM_JobEntriesWalkOf10kJobs)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace bench_daemon_job_list
