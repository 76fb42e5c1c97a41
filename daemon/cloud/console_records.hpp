#pragma once
// The stored forms of the cloud console link: the link's settings
// (`cloud/console.json`, also the `cloud_console` answer) with its ceiling
// and the issuer it trusts, and the claims the console presented
// (`cloud/claims.json`), each with the issuer's pinned public keys. Read
// and written by cloud_console.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/json_read.hpp"
#include "base/record.hpp"
#include "daemon/cloud/cloud_assertion.hpp"
#include "daemon/cloud/cloud_console.hpp"
#include "daemon/words.hpp"

namespace halvorix::daemon {

// Whose tokens the link trusts, tagged by `kind`: only the cloud's, with its
// pinned keys.
using Issuer = std::variant<ConsolePin>;

struct ConsoleLink {
  Ceiling ceiling = Ceiling::read;
  std::optional<Issuer> issuer;  // none: written as null
};

// One claim the console presented (not the install's own claim).
struct ConsoleClaim {
  std::string hash;
  uint64_t expires = 0;
  std::string iss;
  std::vector<CloudKey> keys;
  friend bool operator==(const ConsoleClaim&, const ConsoleClaim&) = default;
};

ConsoleLink console_link_of(const ConsoleConfig& config);
ConsoleConfig console_config_of(const ConsoleLink& link);

// The settings file's text (indented) and the claims file's.
std::string console_link_text(const ConsoleLink& link);
std::string console_claims_text(const std::vector<ConsoleClaim>& claims);
// The texts read back; the reader's errors as they stand.
Result<ConsoleLink> read_console_link(std::string_view text);
Result<std::vector<ConsoleClaim>> read_console_claims(std::string_view text);

// One entry of the console's tenant list: its `name` when that is a valid
// tenant id (else the entry is skipped), `alarms` when an unsigned whole
// number, and `online` only when it is the boolean true.
struct ConsoleTenant {
  std::string tenant;
  std::optional<uint64_t> alarms;
  bool online = false;
  friend bool operator==(const ConsoleTenant&, const ConsoleTenant&) = default;
};
std::optional<ConsoleTenant> console_tenant_entry(const nlohmann::json& entry);

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Shape<daemon::CloudKey> {
  using R = daemon::CloudKey;
  static constexpr std::string_view name = "Key";
  static constexpr auto keys = KeyList{key("kid", &R::kid, must), key("x", &R::x, must)};
};

template <>
struct Shape<daemon::ConsolePin> {
  using R = daemon::ConsolePin;
  static constexpr std::string_view name = "Pin";
  static constexpr auto keys = KeyList{key("iss", &R::iss, must), key("keys", &R::keys, must),
                                       key("org", &R::org, must), key("fetched", &R::fetched)};
};

template <>
struct Tagged<daemon::Issuer> {
  static constexpr std::string_view name = "Issuer";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 1> words{"cloud"};
};

template <>
struct Shape<daemon::ConsoleLink> {
  using R = daemon::ConsoleLink;
  static constexpr std::string_view name = "ConsoleLink";
  static constexpr auto keys = KeyList{key("ceiling", &R::ceiling, must), key("issuer", &R::issuer)};
};

template <>
struct Shape<daemon::ConsoleClaim> {
  using R = daemon::ConsoleClaim;
  static constexpr std::string_view name = "Claim";
  static constexpr auto keys = KeyList{key("hash", &R::hash, must), key("expires", &R::expires, must),
                                       key("iss", &R::iss, must), key("keys", &R::keys, must)};
};

}  // namespace halvorix::base
