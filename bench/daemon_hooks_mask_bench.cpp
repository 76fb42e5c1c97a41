// Masking the URLs of a hooks file as the hooks view shows it below
// `manage`, and of any text (errors, alarms), for many URLs.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/core.h>

#include "daemon/hooks/hooks_file.hpp"

namespace bench_daemon_hooks_mask {

using namespace halvorix::daemon::hooks;

// A hooks file of `n` webhooks; with `awkward`, every URL holds a comma, so
// that only the whole address masks it.
std::string hooks_text(int n, bool awkward) {
  std::string t = "hooks:\n";
  for (int i = 0; i < n; ++i)
    t += fmt::format("  h{:06}:\n    events: [move.red]\n    webhook: {{url: 'https://h{}.example/in/{}{}tok'}}\n", i,
                     i % 97, i, awkward ? "," : "-");
  return t;
}

void BM_HooksTextMasked(benchmark::State& state) {
  const std::string text = hooks_text(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(hooks_text_masked(text));
}
BENCHMARK(BM_HooksTextMasked)
    ->ArgsProduct({{10'000, 20'000, 40'000}, {0, 1}})
    ->ArgNames({"urls", "awkward"})
    ->Unit(benchmark::kMillisecond);

// A text of `n` plain http URLs (no https one after them).
void BM_MaskUrlsInText(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < state.range(0); ++i) text += fmt::format("see http://h{}.example/p/{} now\n", i % 97, i);
  for (auto _ : state) benchmark::DoNotOptimize(mask_urls_in_text(text));
}
BENCHMARK(BM_MaskUrlsInText)->Arg(10'000)->Arg(20'000)->Arg(40'000)->Unit(benchmark::kMillisecond);

}  // namespace bench_daemon_hooks_mask
