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

// The specialization has to stand in a namespace that encloses the primary template, so base_bench
// is closed before it and reopened after. Only `at` and `kind` are marked `must`.
template <>
struct halvorix::base::Shape<base_bench::Fact> {
  using F = base_bench::Fact;
  static constexpr std::string_view name = "Fact";
  static constexpr auto keys = KeyList{
      key("at", &F::at, must),         key("kind", &F::kind, must), key("source", &F::source),
      key("repo", &F::repo),           key("change", &F::change),   key("confidence", &F::confidence),
      key("checks", &F::checks),       key("counts", &F::counts),   key("note", &F::note)};
};

namespace base_bench {

// Builds the i-th record from i alone, so each run measures the same data. The different moduli
// vary the fields against each other: fact(0) is a "move_landed" with no change and a note with
// quotes, fact(1) a "check_finished" with change 1001 and the note "ran on host-1".
Fact fact(uint64_t i) {
  Fact f;
  f.at = 1700000000 + i * 37;
  f.kind = i % 3 ? "check_finished" : "move_landed";
  f.source = "daemon";
  f.repo = "acme/widgets-" + std::to_string(i % 17);
  // Set for odd i only, so that both the present and the absent optional are written and read.
  if (i % 2) f.change = 1000 + i;
  // Runs from 0.50 to 0.99 in steps of a hundredth, then repeats after 50 records.
  f.confidence = 0.5 + static_cast<double>(i % 50) / 100.0;
  f.checks = {"lint", "unit", "integration-" + std::to_string(i % 5)};
  f.counts = {{"green", i % 7}, {"red", i % 3}};
  // One note in five holds quotes and a tab, which JSON must escape; the other notes are plain
  // text.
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
    // The array's size ends the loop, so the number of records follows from their length. `facts`,
    // `lines` and the array's elements keep the same order and count.
    for (uint64_t i = 0; array.size() < (1u << 20); ++i) {
      facts.push_back(fact(i));
      lines.push_back(hb::to_json(facts.back()));
      // The extra byte stands for the newline that would end each line in a log; the strings in
      // `lines` do not hold it.
      line_bytes += lines.back().size() + 1;
      array += array.empty() ? "[" : ",";
      array += lines.back();
    }
    // The loop runs at least once, as the array starts empty, so the opening bracket is there to
    // be closed.
    array += "]";
  }
};

// Built at the first call and shared by the JSON benchmarks. Each calls it before its timing loop,
// which keeps the building out of the figures.
const Corpus& corpus() {
  static const Corpus c;
  return c;
}

// One iteration reads the whole corpus with a separate call per line, so the cost of starting and
// ending a read counts once per record.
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

// Reads the same records as one document in a single call, to set against the line-by-line figure.
void BM_ReadRecordDocumentBytes(benchmark::State& state) {
  const auto& c = corpus();
  for (auto _ : state) {
    auto r = hb::from_json_bytes<std::vector<Fact>>(c.array);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.array.size()));
}
BENCHMARK(BM_ReadRecordDocumentBytes);

// Reads the same array into a generic value, without going through Shape<Fact>, so the gap to the
// record read shows what the typed path costs or saves.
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
    // A fresh buffer each time, so the string's growth is part of the measured write.
    std::string buf;
    hb::JsonOut out(buf);
    out.begin_array();
    for (const auto& f : c.facts) hb::json_write(out, f);
    out.end_array();
    // The rate is taken from the bytes really written, not from the size of the corpus text.
    bytes = buf.size();
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteRecords);

void BM_WriteGenericValue(benchmark::State& state) {
  const auto& c = corpus();
  // Parsed once ahead of the loop, so that only the writing is timed.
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
  // `requires` is a C++20 keyword, hence the underscore; the key in the text stays "requires", as
  // the Shape below names it.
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
  // These ten keys are the ten that yaml_file() writes for each record; keep the two in step.
  static constexpr auto keys = KeyList{
      key("run", &C::run, must),   key("needs", &C::needs),     key("inputs", &C::inputs),
      key("always", &C::always),   key("image", &C::image),     key("timing", &C::timing),
      key("backend", &C::backend), key("requires", &C::requires_), key("env", &C::env),
      key("share", &C::share)};
};

template <>
struct halvorix::base::Shape<base_bench::YamlChecks> {
  static constexpr std::string_view name = "Checks";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("checks", &base_bench::YamlChecks::checks)};
};

namespace base_bench {

// The text is made once, on first use. Each record mixes block and flow lists, a literal block, a
// flow mapping and quoted scalars, so a read passes through many of the forms found in
// configuration.
const std::string& yaml_file() {
  static const std::string text = [] {
    std::string s = "checks:\n";
    for (int i = 0; i < 300; ++i) {
      // Doubled braces come out of fmt as single ones. The remainders wrap `needs` round to checks
      // that exist: check-299 needs check-0 and check-6. The 300 here, in the loop and in
      // BM_YamlReadRecords must change together.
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
    // The count catches a read that succeeds but loses records. `r` is dereferenced only after it
    // has tested as good.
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
// Hostile YAML: texts made to blow a reader up, and plain but dense texts of
// 1 MB. Each must read or be refused in well under a second and well under
// 100 MB; the figure is the time of one read, `refused` says which way it
// went, and `peak_MB` how far the read raised the process's peak memory
// (run one case alone, with --benchmark_filter, for a figure of its own:
// the peak is the process's high-water mark).

#include <sys/resource.h>

namespace base_bench {

// A new case also needs a branch in hostile_yaml(), which otherwise returns an empty text, and a
// line in the HX_YAML_HOSTILE list, without which it is not run.
enum class Hostile {
  alias_product,
  many_keys,
  deep_flow,
  deep_flow_at_limit,
  tags_closed_late,
  nested_flow_lists,
  nested_block_lists,
  tiny_scalars_flow,
  tiny_scalars_block,
  flow_mapping_pairs,
  block_mapping_lines,
  small_mappings,
  anchors,
  aliases,
  tagged_scalars,
  empty_values,
  long_plain_scalar,
  long_literal_block,
  comments,
  non_ascii_scalars,
  documents,
};

// About 1 MB of `unit` repeated between `head` and `tail`; `unit` may use
// {} for a running number.
std::string dense(std::string_view head, std::string_view unit, std::string_view tail) {
  std::string s(head);
  // `unit` is a format string known only at run time, so a literal brace in it must be doubled,
  // while `head` and `tail` are copied as they stand. A unit that formats to nothing would loop
  // forever.
  for (size_t i = 0; s.size() < (1u << 20); ++i) s += fmt::format(fmt::runtime(unit), i);
  s += tail;
  return s;
}

std::string hostile_yaml(Hostile kind) {
  std::string s;
  switch (kind) {
    // Fully expanded, `b` holds 200 × 400 = 80,000 scalars and `c` 200 × 80,000 = 16 million.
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
      // The keys are all distinct. Comparing each with all those before it would take about 200
      // million comparisons.
      for (int i = 0; i < 20000; ++i) s += fmt::format("key-{}: {}\n", i, i);
      break;
    // None of the brackets is closed, so a reader that recursed without a limit would go 50,000
    // levels down.
    case Hostile::deep_flow: s.assign(50000, '['); break;
    case Hostile::deep_flow_at_limit:
      // 1 MB of lists nested as deep as a read allows.
      s = "[";
      while (s.size() < (1u << 20)) s += std::string(127, '[') + std::string(127, ']') + ",";
      // The last comma becomes the bracket that closes the outer list. With that list, the 127
      // inner ones make a depth of 128.
      s.back() = ']';
      break;
    case Hostile::tags_closed_late:
      // Tags that run into a flow list's end (`[!a]`), after 1 MB of list.
      while (s.size() < (1u << 20)) s += "- a\n";
      for (int i = 0; i < 64; ++i) s += "- [!a]\n";
      break;
    case Hostile::nested_flow_lists:
      // The outer bracket again brings the depth to 128, here with a scalar at the bottom. The
      // tail's 0 gives the last comma an item to precede.
      s = dense("[", std::string(127, '[') + "1" + std::string(127, ']') + ",", "0]");
      break;
    case Hostile::nested_block_lists: {
      std::string line;
      // Each "- " opens a list inside the one before, so a single line nests 128 deep.
      for (int i = 0; i < 128; ++i) line += "- ";
      s = dense("", line + "1\n", "");
      break;
    }
    case Hostile::tiny_scalars_flow: s = dense("[", "1,", "1]"); break;
    case Hostile::tiny_scalars_block: s = dense("", "- 1\n", ""); break;
    case Hostile::flow_mapping_pairs: s = dense("{", "k{}: 1, ", "k: 1}"); break;
    case Hostile::block_mapping_lines: s = dense("", "k{}: 1\n", ""); break;
    case Hostile::small_mappings: s = dense("", "- a: 1\n  b: x\n", ""); break;
    case Hostile::anchors: s = dense("", "- &a{} 1\n", ""); break;
    // All the aliases point at one scalar, so the result grows only in line with the text, unlike
    // alias_product.
    case Hostile::aliases: s = dense("- &a 1\n", "- *a\n", ""); break;
    case Hostile::tagged_scalars: s = dense("", "- !t 1\n", ""); break;
    case Hostile::empty_values: s = dense("", "-\n", ""); break;
    case Hostile::long_plain_scalar: s = dense("a: ", "x", "\n"); break;
    case Hostile::long_literal_block: s = dense("a: |\n", "  x\n", ""); break;
    case Hostile::comments: s = dense("", "# a comment\n", "a: 1\n"); break;
    case Hostile::non_ascii_scalars: s = dense("", "- \xC3\xA9\n", ""); break;
    // Each line starts a new document, about 175,000 of them in the stream.
    case Hostile::documents: s = dense("", "--- 1\n", ""); break;
  }
  return s;
}

// How far one read raises the process's peak memory, in MB.
double peak_growth_mb(const std::string& text) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  {
    auto v = hb::yaml_value_from_text(text);
    benchmark::DoNotOptimize(v);
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // Linux gives ru_maxrss in kilobytes. The mark never falls, so freeing `v` first does not hide
  // its cost, but a read that stays below an earlier peak shows as 0.
  return static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024;
}

void BM_YamlHostile(benchmark::State& state, Hostile kind) {
  const std::string text = hostile_yaml(kind);
  // Measured by the first run of a case only: later runs find the peak raised.
  static std::map<Hostile, double> peaks;
  // The library may call this function several times for one case while it settles the iteration
  // count; the static map carries the first figure over to the call that is reported.
  if (!peaks.contains(kind)) peaks[kind] = peak_growth_mb(text);
  bool refused = false;
  for (auto _ : state) {
    auto v = hb::yaml_value_from_text(text);
    refused = !v;
    benchmark::DoNotOptimize(v);
  }
  state.counters["peak_MB"] = peaks[kind];
  state.SetLabel(fmt::format("{} bytes, {}", text.size(), refused ? "refused" : "read"));
}
// `kind` serves both as the enum member and as the case's name, giving names such as
// BM_YamlHostile/alias_product for --benchmark_filter to match.
#define HX_YAML_HOSTILE(kind) \
  BENCHMARK_CAPTURE(BM_YamlHostile, kind, Hostile::kind)->Unit(benchmark::kMillisecond)
HX_YAML_HOSTILE(alias_product);
HX_YAML_HOSTILE(many_keys);
HX_YAML_HOSTILE(deep_flow);
HX_YAML_HOSTILE(deep_flow_at_limit);
HX_YAML_HOSTILE(tags_closed_late);
HX_YAML_HOSTILE(nested_flow_lists);
HX_YAML_HOSTILE(nested_block_lists);
HX_YAML_HOSTILE(tiny_scalars_flow);
HX_YAML_HOSTILE(tiny_scalars_block);
HX_YAML_HOSTILE(flow_mapping_pairs);
HX_YAML_HOSTILE(block_mapping_lines);
HX_YAML_HOSTILE(small_mappings);
HX_YAML_HOSTILE(anchors);
HX_YAML_HOSTILE(aliases);
HX_YAML_HOSTILE(tagged_scalars);
HX_YAML_HOSTILE(empty_values);
HX_YAML_HOSTILE(long_plain_scalar);
HX_YAML_HOSTILE(long_literal_block);
HX_YAML_HOSTILE(comments);
HX_YAML_HOSTILE(non_ascii_scalars);
HX_YAML_HOSTILE(documents);
#undef HX_YAML_HOSTILE

}  // namespace base_bench
