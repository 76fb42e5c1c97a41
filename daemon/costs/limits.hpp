#pragma once
// The limits outside providers hold an account to: the standard-limits
// document (providers, each with its limits) and the overrides the operator
// (`limits.yaml` in the home) or a tenant (`config/limits.yaml`) sets on
// single limits, each tied to a limit of the standard table when read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "daemon/words.hpp"

namespace halvorix::daemon {

struct Standard {
  std::string kind;
  uint64_t value = 0;  // 0: no limit
  std::string per;
  std::string unit;
  std::optional<std::string> observe;
  bool verified = true;
  std::string note;
};

struct Provider {
  std::string id;
  std::string name;
  std::string klass;  // "forge", "compute", "agent"
  std::vector<Standard> limits;
};

struct Standards {
  std::string version;
  std::string effective;
  std::vector<Provider> providers;
};

// The document read whole; anything but white space after it is refused.
Result<Standards> standards_from_json(std::string_view text);

struct Override {
  std::string provider;
  std::string account;
  std::string kind;
  uint64_t value = 0;
  friend bool operator==(const Override&, const Override&) = default;
};

struct Overrides {
  std::vector<Override> limits;
};

// One row of the `limits` answer: the value in force for one limit of an
// account, where it came from, and the standard limit's own words.
struct ProviderLimit {
  std::string provider;
  std::string account;
  std::string kind;
  uint64_t value = 0;
  std::string per;
  std::string unit;
  PriceSource source = PriceSource::standard;
  bool verified = false;
  std::string note;
  friend bool operator==(const ProviderLimit&, const ProviderLimit&) = default;
};

// One YAML document of overrides.
Result<Overrides> read_overrides_yaml(std::string_view text);
// The overrides of a limits file, each found in the standard table: none for
// an empty text; "no limit `{}` of provider `{}`" for the first that is not.
Result<std::vector<Override>> parse_limit_overrides(std::string_view text, const Standards& standards);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::Standard> {
  using R = daemon::Standard;
  static constexpr std::string_view name = "Standard";
  static constexpr bool strict = false;
  static constexpr bool positional = true;
  static constexpr auto keys = KeyList{key("kind", &R::kind, must),         key("value", &R::value, must),
                                       key("per", &R::per, must),           key("unit", &R::unit, must),
                                       key("observe", &R::observe),         key("verified", &R::verified),
                                       key("note", &R::note)};
};

template <>
struct Shape<daemon::Provider> {
  using R = daemon::Provider;
  static constexpr std::string_view name = "Provider";
  static constexpr bool strict = false;
  static constexpr bool positional = true;
  static constexpr auto keys = KeyList{key("id", &R::id, must), key("name", &R::name, must),
                                       key("class", &R::klass, must), key("limits", &R::limits, must)};
};

template <>
struct Shape<daemon::Standards> {
  using R = daemon::Standards;
  static constexpr std::string_view name = "Standards";
  static constexpr bool strict = false;
  static constexpr bool positional = true;
  static constexpr auto keys = KeyList{key("version", &R::version, must), key("effective", &R::effective, must),
                                       key("providers", &R::providers, must)};
};

template <>
struct Shape<daemon::Override> {
  using R = daemon::Override;
  static constexpr std::string_view name = "Override";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("provider", &R::provider, must), key("account", &R::account),
                                       key("kind", &R::kind, must), key("value", &R::value, must)};
};

template <>
struct Shape<daemon::ProviderLimit> {
  using R = daemon::ProviderLimit;
  static constexpr std::string_view name = "ProviderLimit";
  static constexpr auto keys = KeyList{
      key("provider", &R::provider, must), key("account", &R::account, must), key("kind", &R::kind, must),
      key("value", &R::value, must),       key("per", &R::per, must),         key("unit", &R::unit, must),
      key("source", &R::source, must),     key("verified", &R::verified, must), key("note", &R::note, must)};
};

template <>
struct Shape<daemon::Overrides> {
  using R = daemon::Overrides;
  static constexpr std::string_view name = "Overrides";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("limits", &R::limits)};
};

}  // namespace halvorix::base
