#pragma once
// A machine's capability record as the probes left it in the tenant's store,
// "capabilities/<name>.json" (the name with every character other than an
// ASCII letter, digit or "-" written "_"): when it was last written, what
// the machine was found to have, the environment digest the answers were
// taken under, its platform and observed facts. Read only here; a record
// that is absent or does not read is the empty record.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "seam/store.hpp"

namespace halvorix::exec {

struct Platform {
  std::string arch;
  std::string os;
  std::string host;
  std::vector<std::string> targets;
  uint32_t cores = 0;
  uint64_t mem_bytes = 0;
  uint32_t free_cores = 0;
  std::string xcode;
  friend bool operator==(const Platform&, const Platform&) = default;
};

struct Probed {
  uint64_t at = 0;  // 0: never probed
  std::map<std::string, bool> has;
  std::string env;
  std::optional<Platform> platform;
  std::map<std::string, std::string> facts;
  uint64_t fresh_secs = 0;
  friend bool operator==(const Probed&, const Probed&) = default;
};

struct RunnerObservation;

std::string capabilities_key(std::string_view backend);
// "{arch} {os}, {cores} cores, {GB} GB, builds for {targets}", or "unknown
// platform" when its architecture is not known.
std::string describe_platform(const Platform& p);
// The record with a later observation of the backend's runners put in: its
// answers and facts replace the record's, and its time becomes the record's;
// its freshness window halves (not below an hour) when an answer changed and
// doubles (not above a week) when answers held for a whole window.
Probed merge_observation(Probed record, const RunnerObservation& seen);
// Never fails: an absent or unreadable record is the empty one. The latest
// observation of the backend's runners is merged in (merge_observation).
Probed read_capabilities(const seam::TenantStore& store, std::string_view backend);

}  // namespace halvorix::exec

template <>
struct halvorix::base::Shape<halvorix::exec::Platform> {
  using R = halvorix::exec::Platform;
  static constexpr std::string_view name = "Platform";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("arch", &R::arch, must),       key("os", &R::os, must),
                                          key("host", &R::host),             key("targets", &R::targets),
                                          key("cores", &R::cores),           key("mem_bytes", &R::mem_bytes),
                                          key("free_cores", &R::free_cores), key("xcode", &R::xcode)};
};

template <>
struct halvorix::base::Shape<halvorix::exec::Probed> {
  using R = halvorix::exec::Probed;
  static constexpr std::string_view name = "Probed";
  static constexpr bool strict = false;
  static constexpr auto keys = KeyList{key("at", &R::at, must),
                                          key("has", &R::has, must),
                                          key("env", &R::env, omit_empty),
                                          key("platform", &R::platform, omit_empty),
                                          key("facts", &R::facts, omit_empty),
                                          key("fresh_secs", &R::fresh_secs, omit_empty)};
};
