// Figures of the texts made from a failing check's output: the failure
// signature of a 10 MB failing log (the classifier with its fact and
// redacted sample, and the tripwire's signature of error lines), and the
// redaction of 50 secrets, each in all its encoded forms, from a 10 MB log
// (MB/s).

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <fmt/core.h>

#include <random>
#include <string>
#include <vector>

#include "core/failure_classify.hpp"
#include "core/failure_signature.hpp"
#include "core/redact.hpp"

namespace halvorix::core::bench_text {

constexpr size_t kLogBytes = 10 * 1024 * 1024;

// A test run's log: build chatter, passing tests, the daemon's host lines,
// and failures with their panics and assertion output near the end.
std::string failing_log() {
  std::mt19937 rng(42);
  std::string log;
  log.reserve(kLogBytes + 4096);
  size_t n = 0;
  while (log.size() < kLogBytes) {
    switch (rng() % 8) {
      case 0: log += fmt::format("   Compiling crate-{} v0.{}.{} (/home/ci/work/crates/c{})\n", n, n % 9, n % 17, n); break;
      case 1: log += fmt::format("        PASS [   0.{:03}s] zazo tests::case_{}\n", n % 1000, n); break;
      case 2: log += fmt::format("test module_{}::works ... ok\n", n); break;
      case 3: log += fmt::format("halvorix: the host during the run: {}% of its 8 CPUs in use, 0% stolen\n", n % 100); break;
      case 4:
        log += fmt::format("thread 'tests::case_{}' panicked at src/lib.rs:{}:5:\nassertion `left == right` failed\n"
                           "  left: {}\n right: {}\n",
                           n, n % 400, n, n + 1);
        break;
      case 5: log += fmt::format("warning: unused variable: `x{}`\n --> src/m{}.rs:{}:9\n", n, n % 50, n % 300); break;
      case 6: log += fmt::format("        FAIL [   1.{:03}s] zazo tests::case_{}\n", n % 1000, n); break;
      default: log += fmt::format("    {}\n", std::string(40 + n % 80, static_cast<char>('a' + n % 26))); break;
    }
    ++n;
  }
  log += "\ntest result: FAILED. 1200 passed; 37 failed; 0 ignored\nerror: test failed, to rerun pass `--lib`\n";
  return log;
}

void BM_FailureSignatureFact10MB(benchmark::State& state) {
  FailureInput in;
  in.kind = "red";
  in.check = "test";
  in.text = failing_log();
  for (auto _ : state) {
    Fact f = failure_signature_fact("acme/web:c1:test", 1, "acme/web", "c1", in, 3);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.text.size()));
}
BENCHMARK(BM_FailureSignatureFact10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TripwireSignature10MB(benchmark::State& state) {
  const std::string log = failing_log();
  for (auto _ : state) benchmark::DoNotOptimize(failure_signature(log));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log.size()));
}
BENCHMARK(BM_TripwireSignature10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

void BM_Redact10MB50Secrets(benchmark::State& state) {
  std::mt19937 rng(9);
  std::vector<std::string> secrets;
  for (int i = 0; i < 50; ++i) {
    std::string s = fmt::format("ghp_{:08x}{:08x}{:08x}", rng(), rng(), rng());
    if (i % 5 == 0) s += "/+=\"x";  // characters that encode differently
    secrets.push_back(std::move(s));
  }
  const RedactionSet set = redactor_for_secrets(secrets);
  std::string log = failing_log();
  // A few hundred occurrences, plain and encoded, spread over the log.
  for (size_t i = 0; i < 300; ++i) {
    const std::string& s = secrets[i % secrets.size()];
    const std::string shown = i % 3 == 0 ? s : i % 3 == 1 ? base64("Authorization: " + s) : "token=" + s;
    log.insert((i * 34'567) % log.size(), " " + shown + " ");
  }
  for (auto _ : state) benchmark::DoNotOptimize(redact_text(set, log));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(log.size()));
  state.counters["forms"] = double(set.size());
}
BENCHMARK(BM_Redact10MB50Secrets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace halvorix::core::bench_text
