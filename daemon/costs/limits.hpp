#pragma once
// The limits outside providers hold an account to: the standard-limits
// document compiled in (providers, each with its limits), the overrides the
// operator (`limits.yaml` in the home) or a tenant (`config/limits.yaml`)
// sets on single limits, each tied to a limit of the standard table when
// read, and the values a live forge client reports. A limit book resolves,
// for one provider, account and kind, the value in force and its source.
// The limits are only shown and edited: nothing else reads them.
// Calls: the store seam, the YAML reader. Called by: the limits ops.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "daemon/words.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct Standard {
  std::string kind;
  uint64_t value = 0;  // 0: no limit
  std::string per;
  std::string unit;
  std::optional<std::string> observe;
  bool verified = true;
  std::string note;
  friend bool operator==(const Standard&, const Standard&) = default;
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

using LimitSource = PriceSource;

// The value in force for one limit of an account, where it came from, and
// the standard limit's own words (`per`, `unit`, `verified`, `note` are the
// standard's whatever the source).
struct EffectiveLimit {
  std::string provider;
  std::string account;
  std::string kind;
  uint64_t value = 0;
  std::string per;
  std::string unit;
  PriceSource source = PriceSource::standard;
  bool verified = false;
  std::string note;
  friend bool operator==(const EffectiveLimit&, const EffectiveLimit&) = default;
};

// For a standard limit with an `observe` key: its kind and the unsigned
// whole number at `limit`.{key} of a usage answer; none for no key, a
// missing value or any other kind of value (a fraction, a text, a negative).
std::optional<std::pair<std::string, uint64_t>> standard_limit_value(const Standard& standard,
                                                                     const nlohmann::json& usage);

// One YAML document of overrides.
Result<Overrides> read_overrides_yaml(std::string_view text);
// The overrides of a limits file, each found in the standard table: none for
// an empty text; "no limit `{}` of provider `{}`" for the first that is not.
Result<std::vector<Override>> parse_limit_overrides(std::string_view text, const Standards& standards);

// ---- the built-in standards --------------------------------------------------------

// The compiled-in `standards.json`, as text.
std::string_view builtin_standards_text();
// The same parsed; a build whose document does not parse stops here.
Standards builtin_standards();

// ---- the book of one tenant ----------------------------------------------------------

inline constexpr std::string_view kInstallLimitsFile = "limits.yaml";
inline constexpr std::string_view kTenantLimitsKey = "config/limits.yaml";

// (provider, account, kind).
using LimitKey = std::tuple<std::string, std::string, std::string>;

struct LimitBook {
  Standards standards;
  std::string account;  // the tenant's own account: the tenant id
  std::vector<Override> install_overrides;
  std::vector<Override> tenant_overrides;
  std::map<LimitKey, uint64_t> observed;
};

LimitBook new_limit_book(std::string account);
// The install's overrides text: `limits.yaml` in the home, the empty text
// when it cannot be read.
std::string read_install_limits_text(const std::filesystem::path& home);
// The tenant's overrides text (invalid UTF-8 replaced); empty when absent.
Result<std::string> read_tenant_limits_text(const seam::TenantStore& store);
// Both overrides files read and checked: "limits.yaml" or
// "config/limits.yaml" around the first that does not pass.
Result<LimitBook> load_limit_book(const std::filesystem::path& home, const seam::TenantStore& store,
                                  std::string account);
// None when the provider or the kind is not in the standards.
std::optional<EffectiveLimit> effective_limit(const LimitBook& book, std::string_view provider,
                                              std::string_view account, std::string_view kind);
// Keeps the pools a live client's usage answer reports (`limit`.<observe>),
// skipping what is not a whole number above 0.
void note_observed_limits(LimitBook& book, std::string_view provider, std::string_view account,
                          const nlohmann::json& usage);

// `set_limits`: checks the text and stores it unchanged; the parsed list.
Result<std::vector<Override>> set_tenant_limits(const seam::TenantStore& store, std::string_view text);
// `set_host_limits`: the same for the install's file in the home.
Result<std::vector<Override>> set_install_limits(const std::filesystem::path& home, std::string_view text);
// {"limits": [{provider, account, kind, value}]}.
nlohmann::json overrides_answer(const std::vector<Override>& list);

// ---- the view ---------------------------------------------------------------------------

// The rows of the `limits` answer: each provider (only `filter` when given),
// for the book's account and then each account a tenant override names,
// every standard resolved, with `name`, `left` and `used`. `usage` is the
// last usage answer of each provider.
nlohmann::json limit_rows(const LimitBook& book, const std::map<std::string, nlohmann::json>& usage,
                          const std::optional<std::string>& filter);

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
struct Shape<daemon::EffectiveLimit> {
  using R = daemon::EffectiveLimit;
  static constexpr std::string_view name = "EffectiveLimit";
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
