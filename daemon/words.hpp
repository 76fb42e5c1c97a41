#pragma once
// The words of the daemon's small enumerations, and the kind of forge a repo
// lives on.
//
// Every enumeration here is stored and shown as a lower-case word, read from
// a string or from an object of one entry whose key is the word and whose
// value is null. Words are case-sensitive. A field of several forms tries its
// forms in order on the whole value; when none fits it reports only
// "data did not match any variant of untagged enum <Name>".
//
// The enumerations that lower layers already carry keep their words there:
// a backend's `Kind`, `Lifecycle`, `Connect`, `SpotCap`, `Regions`, `SshFrom`,
// `InstanceTypes` and a task's `Env` in config/, `BackendOwner` in core/.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "base/json_read.hpp"
#include "base/record.hpp"

namespace halvorix::daemon {

// Where the value of a provider limit in force comes from.
enum class PriceSource : uint8_t { standard, override, observed };
// The highest scope a cloud link's claim may use.
enum class Ceiling : uint8_t { read, operate };
// Who an answer of the tenant-op dispatcher is meant for.
enum class Audience : uint8_t { developer, operator_ };

// The forge a repo lives on: GitHub (with the API root of an Enterprise
// server, none for GitHub itself) or a Gitea or Forgejo server.
struct GithubForge {
  std::optional<std::string> api;
  friend bool operator==(const GithubForge&, const GithubForge&) = default;
};
struct GiteaForge {
  std::string root;
  friend bool operator==(const GiteaForge&, const GiteaForge&) = default;
};
using ForgeKind = std::variant<GithubForge, GiteaForge>;

}  // namespace halvorix::daemon

namespace halvorix::base {

template <>
struct Words<daemon::PriceSource> {
  using E = daemon::PriceSource;
  static constexpr std::string_view name = "PriceSource";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{
      {{E::standard, "standard"}, {E::override, "override"}, {E::observed, "observed"}}};
};

template <>
struct Words<daemon::Ceiling> {
  using E = daemon::Ceiling;
  static constexpr std::string_view name = "Ceiling";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words{{{E::read, "read"}, {E::operate, "operate"}}};
};

template <>
struct Words<daemon::Audience> {
  using E = daemon::Audience;
  static constexpr std::string_view name = "Audience";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words{
      {{E::developer, "developer"}, {E::operator_, "operator"}}};
};

// `api` is always written, null included, and may be absent on reading.
template <>
struct Shape<daemon::GithubForge> {
  static constexpr std::string_view name = "Github";
  static constexpr auto keys = KeyList{key("api", &daemon::GithubForge::api)};
};

template <>
struct Shape<daemon::GiteaForge> {
  static constexpr std::string_view name = "Gitea";
  static constexpr auto keys = KeyList{key("root", &daemon::GiteaForge::root, must)};
};

// {"kind": "github", "api": null} or {"kind": "gitea", "root": "..."}.
template <>
struct Tagged<daemon::ForgeKind> {
  static constexpr std::string_view name = "ForgeKind";
  static constexpr std::string_view tag = "kind";
  static constexpr std::array<std::string_view, 2> words{"github", "gitea"};
};

}  // namespace halvorix::base
