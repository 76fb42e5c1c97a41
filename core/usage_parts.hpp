#pragma once
// The parts of a usage record: where and at what price a job ran (Placement,
// Quote, Job, Cpu), and how the run went, what it used and what its caches
// did (Life, Used, SupersededBy, BuildCache, DirUse); and the work-dir lease
// that records of running jobs carry beside them (Lease).
//
// A placement's quotes are a map by backend name, written as one object in
// byte order of the names; the usage ledger's stored lines rely on that form.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/record.hpp"
#include "core/usage_words.hpp"

namespace halvorix::core {

// What one candidate backend offered for a job.
// A `secs` that is not finite is written as null and reads back as NaN, so
// the usage line that holds it still reads (so does a processor grant's
// `weight`).
struct Quote {
  double secs = 0;      // expected run time
  uint64_t cost = 0;    // expected cost, micro-dollars
  bool available = false;
  uint64_t booked = 0;  // what the backend choice books with the quote
  std::string why;      // a note on the quote; empty = none
  friend bool operator==(const Quote&, const Quote&) = default;
};

// How the backend of a job was chosen.
struct Placement {
  std::string picked;
  std::string because;                  // "named for this change" when named
  std::map<std::string, Quote> quotes;  // by backend name, ascending
  std::optional<std::string> decision;  // the decision engine's, when one stands behind
  friend bool operator==(const Placement&, const Placement&) = default;
};

inline constexpr std::string_view kNamedForThisChange = "named for this change";

// The job as the provider of a rented runner reported and billed it.
struct Job {
  std::string id;
  std::string size;  // the provider's own size name
  uint64_t duration_ms = 0;
  uint64_t start_ms = 0;
  uint64_t list_price = 0;
  std::optional<uint64_t> billed_ms;
  std::optional<bool> cache_hit;  // written as null when unknown
  std::optional<std::string> infra;
  friend bool operator==(const Job&, const Job&) = default;
};

// The processor grant a job ran under.
struct Cpu {
  uint32_t cpus = 0;
  double weight = 0;
  std::string held;
  std::optional<double> used_secs;
  friend bool operator==(const Cpu&, const Cpu&) = default;
};

// Why and how a run ended, its limit, and its queue and admission figures.
struct Life {
  Stop stop = Stop::completed;
  std::optional<std::string> detail;
  std::optional<uint64_t> limit;
  std::optional<uint64_t> queued;
  std::optional<uint64_t> admitted;
  std::optional<std::string> undecided;
  friend bool operator==(const Life&, const Life&) = default;
};

// The resources a run had and used.
struct Used {
  std::optional<uint32_t> vcpus;
  std::optional<uint64_t> memory_total;
  std::optional<double> cpu_avg;
  std::optional<double> cpu_peak;
  std::optional<uint64_t> rss_peak;
  std::optional<uint64_t> oom_kills;
  friend bool operator==(const Used&, const Used&) = default;
};

// What superseded a run stopped as no longer needed.
struct SupersededBy {
  SupersessionCause cause = SupersessionCause::push;
  std::optional<std::string> by;
  friend bool operator==(const SupersededBy&, const SupersededBy&) = default;
};

// What the build cache did for a run.
struct BuildCache {
  std::string tool;
  std::string slot;
  std::string start;  // a CacheStart word, kept as text
  std::optional<std::string> layer;
  uint64_t compile_secs = 0;
  uint32_t deps_built = 0;
  uint64_t restore_secs = 0;
  uint64_t saved_secs = 0;
  std::optional<uint64_t> restore_bytes;
  std::optional<uint64_t> restore_ms;
  std::optional<uint64_t> compile_ms;
  std::optional<double> cold_secs;
  std::optional<bool> unsaved;
  std::optional<std::string> save;
  friend bool operator==(const BuildCache&, const BuildCache&) = default;
};

// One work dir a cache adapter restored or reused for a run.
struct DirUse {
  std::string adapter;
  std::string class_;  // "class" in the JSON form
  std::string start;   // a CacheStart word, kept as text
  std::optional<std::string> layer;
  uint64_t restore_secs = 0;
  friend bool operator==(const DirUse&, const DirUse&) = default;
};

// A work dir lent to a run: the lease's id and the dir (both required).
struct Lease {
  std::string id;
  std::string dir;
  friend bool operator==(const Lease&, const Lease&) = default;
};

// A life of the stop word; the detail is absent when empty.
Life new_life(Stop stop, std::string_view detail);
// The same life with `undecided` set (an empty text stays present).
Life life_with_undecided(Life life, std::string_view undecided);
// The measurement's six values as they are; none when all six are absent.
std::optional<Used> used_from(std::optional<uint32_t> vcpus, std::optional<uint64_t> memory_total,
                              std::optional<double> cpu_avg, std::optional<double> cpu_peak,
                              std::optional<uint64_t> rss_peak, std::optional<uint64_t> oom_kills);
// A dir's use: restore seconds rounded (halves away from zero) for a "hit" or
// "partial" start, 0 for "warm" and "miss" whatever was measured.
DirUse new_dir_use(std::string_view adapter, std::string_view dir_class, CacheStart start,
                   std::optional<std::string> layer, double restore_secs);

}  // namespace halvorix::core

namespace halvorix::base {

// The keys a usage record and the usage row made from it share, in their
// order (what job it was, where it ran and when), for any record type whose
// members have these names.
template <class R>
constexpr auto usage_identity_keys() {
  return KeyList{key("id", &R::id, must),           key("tenant", &R::tenant, must),
                    key("repo", &R::repo, must),       key("move", &R::move, must),
                    key("check", &R::check, must),     key("kind", &R::kind, must),
                    key("backend", &R::backend, must), key("backend_owner", &R::backend_owner, must),
                    key("size", &R::size, must),       key("started", &R::started, must),
                    key("ended", &R::ended, must)};
}

template <>
struct Shape<core::Quote> {
  using R = core::Quote;
  static constexpr std::string_view name = "Quote";
  static constexpr auto keys = KeyList{
      key("secs", &R::secs, must_float), key("cost", &R::cost, must),
      key("available", &R::available, must), key("booked", &R::booked),
      key("why", &R::why, omit_empty)};
};

template <>
struct Shape<core::Placement> {
  using R = core::Placement;
  static constexpr std::string_view name = "Placement";
  static constexpr auto keys = KeyList{
      key("picked", &R::picked, must), key("because", &R::because, must),
      key("quotes", &R::quotes), key("decision", &R::decision, omit_empty)};
};

template <>
struct Shape<core::Job> {
  using R = core::Job;
  static constexpr std::string_view name = "Job";
  static constexpr auto keys = KeyList{
      key("id", &R::id, must), key("size", &R::size, must),
      key("duration_ms", &R::duration_ms, must), key("start_ms", &R::start_ms, must),
      key("list_price", &R::list_price, must), key("billed_ms", &R::billed_ms, omit_empty),
      key("cache_hit", &R::cache_hit), key("infra", &R::infra, omit_empty)};
};

template <>
struct Shape<core::Cpu> {
  using R = core::Cpu;
  static constexpr std::string_view name = "Cpu";
  static constexpr auto keys = KeyList{
      key("cpus", &R::cpus, must), key("weight", &R::weight, must_float), key("held", &R::held, must),
      key("used_secs", &R::used_secs, omit_empty)};
};

template <>
struct Shape<core::Life> {
  using R = core::Life;
  static constexpr std::string_view name = "Life";
  static constexpr auto keys = KeyList{
      key("stop", &R::stop, must), key("detail", &R::detail, omit_empty),
      key("limit", &R::limit, omit_empty), key("queued", &R::queued, omit_empty),
      key("admitted", &R::admitted, omit_empty), key("undecided", &R::undecided, omit_empty)};
};

template <>
struct Shape<core::Used> {
  using R = core::Used;
  static constexpr std::string_view name = "Used";
  static constexpr auto keys = KeyList{
      key("vcpus", &R::vcpus, omit_empty), key("memory_total", &R::memory_total, omit_empty),
      key("cpu_avg", &R::cpu_avg, omit_empty), key("cpu_peak", &R::cpu_peak, omit_empty),
      key("rss_peak", &R::rss_peak, omit_empty), key("oom_kills", &R::oom_kills, omit_empty)};
};

template <>
struct Shape<core::SupersededBy> {
  using R = core::SupersededBy;
  static constexpr std::string_view name = "SupersededBy";
  static constexpr auto keys =
      KeyList{key("cause", &R::cause, must), key("by", &R::by, omit_empty)};
};

template <>
struct Shape<core::BuildCache> {
  using R = core::BuildCache;
  static constexpr std::string_view name = "BuildCache";
  static constexpr auto keys = KeyList{
      key("tool", &R::tool, must), key("slot", &R::slot, must), key("start", &R::start, must),
      key("layer", &R::layer, omit_empty), key("compile_secs", &R::compile_secs, must),
      key("deps_built", &R::deps_built, must), key("restore_secs", &R::restore_secs, must),
      key("saved_secs", &R::saved_secs, must),
      key("restore_bytes", &R::restore_bytes, omit_empty),
      key("restore_ms", &R::restore_ms, omit_empty), key("compile_ms", &R::compile_ms, omit_empty),
      key("cold_secs", &R::cold_secs, omit_empty), key("unsaved", &R::unsaved, omit_empty),
      key("save", &R::save, omit_empty)};
};

template <>
struct Shape<core::DirUse> {
  using R = core::DirUse;
  static constexpr std::string_view name = "DirUse";
  static constexpr auto keys = KeyList{
      key("adapter", &R::adapter, must), key("class", &R::class_, must),
      key("start", &R::start, must), key("layer", &R::layer, omit_empty),
      key("restore_secs", &R::restore_secs, must)};
};

template <>
struct Shape<core::Lease> {
  using R = core::Lease;
  static constexpr std::string_view name = "Lease";
  static constexpr auto keys = KeyList{key("id", &R::id, must), key("dir", &R::dir, must)};
};

}  // namespace halvorix::base
