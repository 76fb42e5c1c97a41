#pragma once
// The records a backend entry holds besides its own keys: shared services,
// pinned binaries, build-cache store, bundle bucket, tools and provider
// limits, with the billing and lifecycle words.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/record.hpp"

namespace halvorix::config {

// A shared service on the backend's machine, kept up for its checks.
struct Service {
  std::string canary;        // succeeds while the service is up
  std::string restart;       // brings it back
  uint64_t canary_secs = 60;  // time allowed to one canary run
  friend bool operator==(const Service&, const Service&) = default;
};

// An executable an ephemeral backend's runners fetch, keyed by its command.
struct Binary {
  std::string url;
  std::string sha256;
  std::optional<std::string> path;
  friend bool operator==(const Binary&, const Binary&) = default;
};

// The store of the backend's build cache.
struct Cache {
  std::string url;
  std::string region = "auto";
  std::string key_file;
  std::vector<std::string> keys;
  std::vector<std::string> paths{"target"};
  friend bool operator==(const Cache&, const Cache&) = default;
};

// The bucket whose bundles carry repositories to remote runners.
struct Bundles {
  std::string url;
  std::string region = "auto";
  std::string key_file;
  friend bool operator==(const Bundles&, const Bundles&) = default;
};

// A tool the backend keeps for its checks, keyed by its name.
struct Tool {
  std::string key;
  std::string fetch;  // empty: none
  std::string env;
  std::string path;   // empty: none
  friend bool operator==(const Tool&, const Tool&) = default;
};

// The provider's limits on the backend's jobs, as the operator states them.
struct Limits {
  uint32_t concurrency = 0;         // 0: none stated
  uint32_t creations_per_hour = 0;  // 0: none stated
  bool clock_hour = false;          // the hour is counted by the clock
  friend bool operator==(const Limits&, const Limits&) = default;
};

enum class Billing { per_minute, per_hour_min, sunk };
enum class Lifecycle { persistent, ephemeral };

// The region a Bundles or Cache takes when none is given.
inline std::string default_text_auto() { return "auto"; }
// The paths a Cache takes when none are given.
inline std::vector<std::string> default_targets_list() { return {"target"}; }

}  // namespace halvorix::config

template <>
struct halvorix::base::Shape<halvorix::config::Service> {
  using T = halvorix::config::Service;
  static constexpr std::string_view name = "Service";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("canary", &T::canary, must), key("restart", &T::restart, must),
                                          key("canary_secs", &T::canary_secs)};
};

template <>
struct halvorix::base::Shape<halvorix::config::Binary> {
  using T = halvorix::config::Binary;
  static constexpr std::string_view name = "Binary";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("url", &T::url, must), key("sha256", &T::sha256, must),
                                          key("path", &T::path)};
};

template <>
struct halvorix::base::Shape<halvorix::config::Cache> {
  using T = halvorix::config::Cache;
  static constexpr std::string_view name = "Cache";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto keys =
      KeyList{key("url", &T::url, must), key("region", &T::region), key("key_file", &T::key_file, must),
                 key("keys", &T::keys), key("paths", &T::paths)};
};

template <>
struct halvorix::base::Shape<halvorix::config::Bundles> {
  using T = halvorix::config::Bundles;
  static constexpr std::string_view name = "Bundles";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("url", &T::url, must), key("region", &T::region),
                                          key("key_file", &T::key_file, must)};
};

template <>
struct halvorix::base::Shape<halvorix::config::Tool> {
  using T = halvorix::config::Tool;
  static constexpr std::string_view name = "Tool";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("key", &T::key, must), key("fetch", &T::fetch),
                                          key("env", &T::env, must), key("path", &T::path)};
};

template <>
struct halvorix::base::Shape<halvorix::config::Limits> {
  using T = halvorix::config::Limits;
  static constexpr std::string_view name = "Limits";
  static constexpr bool positional = true;
  static constexpr bool strict = true;
  static constexpr auto keys =
      KeyList{key("concurrency", &T::concurrency), key("creations_per_hour", &T::creations_per_hour),
                 key("clock_hour", &T::clock_hour)};
};

template <>
struct halvorix::base::Words<halvorix::config::Billing> {
  using E = halvorix::config::Billing;
  static constexpr std::string_view name = "Billing";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{
      {{E::per_minute, "per_minute"}, {E::per_hour_min, "per_hour_min"}, {E::sunk, "sunk"}}};
};

template <>
struct halvorix::base::Words<halvorix::config::Lifecycle> {
  using E = halvorix::config::Lifecycle;
  static constexpr std::string_view name = "Lifecycle";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words{
      {{E::persistent, "persistent"}, {E::ephemeral, "ephemeral"}}};
};
