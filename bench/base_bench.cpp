// Figures of base/: JSON reading and writing.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace base_bench {

namespace hb = halvorix::base;

// A record shaped like a line of the facts log.
struct Fact {
  uint64_t at = 0;
  std::string kind;
  std::string source;
  std::string repo;
  std::optional<uint64_t> change;
  double confidence = 0;
  std::vector<std::string> checks;
  std::map<std::string, uint64_t> counts;
  std::string note;
};

}  // namespace base_bench

template <>
struct halvorix::base::Shape<base_bench::Fact> {
  using F = base_bench::Fact;
  static constexpr std::string_view name = "Fact";
  static constexpr auto keys = std::tuple{
      key("at", &F::at, must),         key("kind", &F::kind, must), key("source", &F::source),
      key("repo", &F::repo),           key("change", &F::change),   key("confidence", &F::confidence),
      key("checks", &F::checks),       key("counts", &F::counts),   key("note", &F::note)};
};

namespace base_bench {

Fact fact(uint64_t i) {
  Fact f;
  f.at = 1700000000 + i * 37;
  f.kind = i % 3 ? "check_finished" : "move_landed";
  f.source = "daemon";
  f.repo = "acme/widgets-" + std::to_string(i % 17);
  if (i % 2) f.change = 1000 + i;
  f.confidence = 0.5 + static_cast<double>(i % 50) / 100.0;
  f.checks = {"lint", "unit", "integration-" + std::to_string(i % 5)};
  f.counts = {{"green", i % 7}, {"red", i % 3}};
  f.note = i % 5 ? "ran on host-" + std::to_string(i % 9) : "said \"flaky\"\tretried";
  return f;
}

// About 1 MB of facts: as JSON lines and as one array document.
struct Corpus {
  std::vector<Fact> facts;
  std::vector<std::string> lines;
  std::string array;
  size_t line_bytes = 0;
  Corpus() {
    for (uint64_t i = 0; array.size() < (1u << 20); ++i) {
      facts.push_back(fact(i));
      lines.push_back(hb::to_json(facts.back()));
      line_bytes += lines.back().size() + 1;
      array += array.empty() ? "[" : ",";
      array += lines.back();
    }
    array += "]";
  }
};

const Corpus& corpus() {
  static const Corpus c;
  return c;
}

void BM_ReadRecordLines(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    for (const auto& line : c.lines) {
      auto r = hb::from_json<Fact>(line);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.line_bytes));
}
BENCHMARK(BM_ReadRecordLines);

void BM_ReadRecordDocumentBytes(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    auto r = hb::from_json_bytes<std::vector<Fact>>(c.array);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.array.size()));
}
BENCHMARK(BM_ReadRecordDocumentBytes);

void BM_ReadGenericValue(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    auto r = hb::json_value_from_str(c.array);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.array.size()));
}
BENCHMARK(BM_ReadGenericValue);

// The library's own parser, for comparison.
void BM_ReadGenericValueLibrary(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    auto r = nlohmann::json::parse(c.array);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.array.size()));
}
BENCHMARK(BM_ReadGenericValueLibrary);

void BM_WriteRecords(benchmark::State& state) {
  const auto& c = corpus();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string buf;
    hb::JsonOut out(buf);
    out.begin_array();
    for (const auto& f : c.facts) hb::json_write(out, f);
    out.end_array();
    bytes = buf.size();
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteRecords);

void BM_WriteGenericValue(benchmark::State& state) {
  const auto& c = corpus();
  auto v = hb::json_value_from_str(c.array).value();
  for (auto _ : state) {
    auto s = hb::json_compact(v);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.array.size()));
}
BENCHMARK(BM_WriteGenericValue);

}  // namespace base_bench

// ---------------------------------------------------------------------------
// Configuration YAML: a file of 300 named records of about ten keys each.

#include "base/yaml_read.hpp"

namespace base_bench {

struct YamlCheck {
  std::string run;
  std::vector<std::string> needs;
  std::vector<std::string> inputs;
  bool always = false;
  std::optional<std::string> image;
  std::optional<uint64_t> timing;
  std::string backend;
  std::vector<std::string> requires_;
  std::map<std::string, std::string> env;
  double share = 0.5;
};

struct YamlChecks {
  std::map<std::string, YamlCheck> checks;
};

}  // namespace base_bench

template <>
struct halvorix::base::Shape<base_bench::YamlCheck> {
  using C = base_bench::YamlCheck;
  static constexpr std::string_view name = "Check";
  static constexpr bool strict = true;
  static constexpr auto keys = std::tuple{
      key("run", &C::run, must),   key("needs", &C::needs),     key("inputs", &C::inputs),
      key("always", &C::always),   key("image", &C::image),     key("timing", &C::timing),
      key("backend", &C::backend), key("requires", &C::requires_), key("env", &C::env),
      key("share", &C::share)};
};

template <>
struct halvorix::base::Shape<base_bench::YamlChecks> {
  static constexpr std::string_view name = "Checks";
  static constexpr bool strict = true;
  static constexpr auto keys = std::tuple{key("checks", &base_bench::YamlChecks::checks)};
};

namespace base_bench {

const std::string& yaml_file() {
  static const std::string text = [] {
    std::string s = "checks:\n";
    for (int i = 0; i < 300; ++i) {
      s += fmt::format(
          "  check-{0}:\n"
          "    run: |\n"
          "      cargo test -p crate-{0} -- --nocapture\n"
          "      echo done {0}\n"
          "    needs: [check-{1}, check-{2}]\n"
          "    inputs:\n"
          "      - src/crate-{0}/**\n"
          "      - Cargo.lock\n"
          "    always: {3}\n"
          "    image: \"rust:1.{0}\"\n"
          "    timing: {0}\n"
          "    backend: local\n"
          "    requires: [docker, git-history]\n"
          "    env: {{RUST_LOG: debug, SHARD: '{0}'}}\n"
          "    share: 0.25\n",
          i, (i + 1) % 300, (i + 7) % 300, i % 2 ? "true" : "false");
    }
    return s;
  }();
  return text;
}

void BM_YamlReadRecords(benchmark::State& state) {
  const std::string& text = yaml_file();
  for (auto _ : state) {
    auto r = hb::from_yaml<YamlChecks>(text);
    if (!r || r->checks.size() != 300) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_YamlReadRecords)->Unit(benchmark::kMillisecond);

// The same file parsed into its node tree only: the parser's share of a read.
void BM_YamlParseTree(benchmark::State& state) {
  const std::string& text = yaml_file();
  for (auto _ : state) {
    auto doc = hb::yaml_parse(text);
    if (!doc) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_YamlParseTree)->Unit(benchmark::kMillisecond);

}  // namespace base_bench

// ---------------------------------------------------------------------------
// Hostile YAML: texts made to blow a reader up. Each must read or be refused
// in well under a second; the figure is the time of one read, and `refused`
// says which way it went.

namespace base_bench {

enum class Hostile { alias_product, many_keys, deep_flow, deep_flow_at_limit, tags_closed_late };

std::string hostile_yaml(Hostile kind) {
  std::string s;
  switch (kind) {
    case Hostile::alias_product: {
      // Aliases of aliases: 200 × 200 copies of a list of 400 in 2 KB.
      s = "a: &a [1";
      for (int i = 1; i < 400; ++i) s += ",1";
      s += "]\nb: &b [*a";
      for (int i = 1; i < 200; ++i) s += ",*a";
      s += "]\nc: [*b";
      for (int i = 1; i < 200; ++i) s += ",*b";
      s += "]\n";
      break;
    }
    case Hostile::many_keys:
      for (int i = 0; i < 20000; ++i) s += fmt::format("key-{}: {}\n", i, i);
      break;
    case Hostile::deep_flow: s.assign(50000, '['); break;
    case Hostile::deep_flow_at_limit:
      // 1 MB of lists nested as deep as a read allows.
      s = "[";
      while (s.size() < (1u << 20)) s += std::string(127, '[') + std::string(127, ']') + ",";
      s.back() = ']';
      break;
    case Hostile::tags_closed_late:
      // Tags that run into a flow list's end (`[!a]`), after 1 MB of list.
      while (s.size() < (1u << 20)) s += "- a\n";
      for (int i = 0; i < 64; ++i) s += "- [!a]\n";
      break;
  }
  return s;
}

void BM_YamlHostile(benchmark::State& state, Hostile kind) {
  const std::string text = hostile_yaml(kind);
  bool refused = false;
  for (auto _ : state) {
    auto v = hb::yaml_value_from_text(text);
    refused = !v;
    benchmark::DoNotOptimize(v);
  }
  state.SetLabel(fmt::format("{} bytes, {}", text.size(), refused ? "refused" : "read"));
}
BENCHMARK_CAPTURE(BM_YamlHostile, alias_product, Hostile::alias_product)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_YamlHostile, many_keys, Hostile::many_keys)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_YamlHostile, deep_flow, Hostile::deep_flow)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_YamlHostile, deep_flow_at_limit, Hostile::deep_flow_at_limit)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_YamlHostile, tags_closed_late, Hostile::tags_closed_late)->Unit(benchmark::kMillisecond);

}  // namespace base_bench
