#pragma once
// Post-merge steps of a branch file's `on.landed` list: run a check, deploy,
// push, notify or release; their records, reading, checks and written form.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::base { class YamlValue; }

namespace halvorix::config {

// Where a release is published for anyone to download.
struct Downloads {
  std::string url;              // https://<host>/<bucket>[/<prefix>]
  std::string region = "auto";  // the signing region
  std::string key;              // tenant secret: "<access key id>:<secret>"
  friend bool operator==(const Downloads&, const Downloads&) = default;
};

struct Release {
  std::string name;
  std::vector<std::string> targets;
  std::string series = "0.1";
  std::optional<std::string> since;  // still read, no effect on numbering
  std::optional<std::string> check;
  std::optional<std::string> run;
  std::string artifact;
  std::string key;  // tenant secret holding the Ed25519 signing seed
  std::optional<std::string> backend;
  std::string deadline = "60m";
  std::optional<Downloads> downloads;
  friend bool operator==(const Release&, const Release&) = default;
};

struct Deploy {
  std::string check;
  std::vector<std::string> secrets;
  friend bool operator==(const Deploy&, const Deploy&) = default;
};

struct Push {
  std::string to;
  std::optional<std::string> repo;  // owner/name on the same forge; none: this repo
  friend bool operator==(const Push&, const Push&) = default;
};

// `run: <check>`, or a bare check name in the list.
struct RunStep {
  std::string check;
  friend bool operator==(const RunStep&, const RunStep&) = default;
};

// `notify: <hook>`.
struct NotifyStep {
  std::string hook;
  friend bool operator==(const NotifyStep&, const NotifyStep&) = default;
};

// One step after a landing; the kinds in their declared order.
using Step = std::variant<Release, Push, RunStep, Deploy, NotifyStep>;

// The kind word of a step: release, push, run, deploy, notify.
std::string_view step_kind(const Step& s);

// Reads one item of `on.landed` as a step. The item is a step form when it
// is (tags looked through) a mapping of exactly one entry whose key is
// release, push, run, deploy or notify; any other item gives none (not a
// step) and is left to the event reader. A step form whose payload does not
// decode fails with "<kind>: <the decoder's message>" (no position).
Result<std::optional<Step>> read_landed_step(const base::YamlValue& item);

// Answers nothing when `name` is a check of the branch file, else the
// refusal to return; called with the label "release check".
using CheckLookup = std::function<Status(std::string_view label, std::string_view name)>;

// The checks of a release step, in order; the first failure is the answer.
Status check_release_step(const Release& r, const CheckLookup& lookup);

// `name` is not empty and holds only ASCII letters, digits, `-`, `_`, `.`.
bool is_release_name(std::string_view s);

// The whole script of a check of the branch file, or none when it has no
// check of that name.
using CheckScript = std::function<std::optional<std::string>(std::string_view check)>;

// The command that builds one target: `run` when set, else the script of
// the named check, else none.
std::optional<std::string> release_build_script(const Release& r, const CheckScript& script_of);

// The number n of a tag "v<series>.<n>" of the release's series, or none.
std::optional<uint64_t> release_tag_number(const Release& r, std::string_view tag);

// Written forms (YAML values): every key a plain string, no tags.
base::YamlValue write_downloads(const Downloads& d);
base::YamlValue write_release(const Release& r);
base::YamlValue write_deploy(const Deploy& d);
base::YamlValue write_push(const Push& p);
// A step as the one-key mapping of its kind and payload.
base::YamlValue write_step(const Step& s);

// Schema definitions of the configuration documents.
nlohmann::json step_schema();
nlohmann::json release_schema();
nlohmann::json downloads_schema();
nlohmann::json deploy_schema();
nlohmann::json push_schema();

}  // namespace halvorix::config

template <>
struct halvorix::base::Shape<halvorix::config::Downloads> {
  using T = halvorix::config::Downloads;
  static constexpr std::string_view name = "Downloads";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("url", &T::url, must), key("region", &T::region),
                                          key("key", &T::key, must)};
};

template <>
struct halvorix::base::Shape<halvorix::config::Release> {
  using T = halvorix::config::Release;
  static constexpr std::string_view name = "Release";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{
      key("name", &T::name, must),      key("targets", &T::targets, must),
      key("series", &T::series),        key("since", &T::since),
      key("check", &T::check),          key("run", &T::run),
      key("artifact", &T::artifact, must), key("key", &T::key, must),
      key("backend", &T::backend),      key("deadline", &T::deadline),
      key("downloads", &T::downloads, omit_empty)};
};

template <>
struct halvorix::base::Shape<halvorix::config::Deploy> {
  using T = halvorix::config::Deploy;
  static constexpr std::string_view name = "Deploy";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("check", &T::check, must), key("secrets", &T::secrets)};
};

template <>
struct halvorix::base::Shape<halvorix::config::Push> {
  using T = halvorix::config::Push;
  static constexpr std::string_view name = "Push";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{key("to", &T::to, must), key("repo", &T::repo)};
};

// The written forms of a release (unset optional keys as null, `downloads`
// only when set) and of a push (`repo` null when unset).
template <>
struct halvorix::base::Codec<halvorix::config::Release> {
  static YamlValue write_yaml(const halvorix::config::Release& r);
};
template <>
struct halvorix::base::Codec<halvorix::config::Push> {
  static YamlValue write_yaml(const halvorix::config::Push& p);
};
