#pragma once
// One check of a branch file: the command that judges a tree and what keys
// its result, with its word lists, the debounce form shared with the branch
// file, and the written YAML form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "config/check_setup.hpp"

namespace halvorix::base {
class JsonIn;
class JsonOut;
class YamlNode;
class YamlCtx;
class YamlValue;
}  // namespace halvorix::base

namespace halvorix::config {

// What happens to a running check whose key a newer state no longer needs.
enum class Supersede : uint8_t { cancel, finish, queue };
// How much of a workspace a check covers.
enum class Scope : uint8_t { all, affected };
// What a red check is compared with.
enum class Baseline : uint8_t { none, target };
// The history a check's checkout holds.
enum class History : uint8_t { merge_base, all };
// A check's priority; `normal` is the default, not the first word.
enum class Priority : uint8_t { low, normal, high };
// Where a check's result may be reused.
enum class Environment : uint8_t { matched, independent };

// A `debounce` value once read: whole seconds, zero included (zero starts
// a check on a new head at once; an absent debounce is an empty optional).
// Written as a whole number of seconds or a duration text (`20s`, `2m`).
struct Ns {
  uint64_t secs = 0;
  friend bool operator==(const Ns&, const Ns&) = default;
};

// The name of the debounce form in refusals ("data did not match any
// variant of untagged enum Ns").
inline constexpr std::string_view kNsName = "Ns";

// The seconds of a debounce text: "0", or "0" followed only by the letters
// s, m and h, is zero; anything else is a duration text (its refusals speak
// of a deadline).
Result<uint64_t> debounce_text_secs(std::string_view text);

struct Check {
  std::string run;
  std::optional<CheckSetup> setup;  // none: the branch file's `setup`
  std::vector<std::string> inputs;
  Scope scope = Scope::all;
  Baseline baseline = Baseline::none;
  std::vector<std::string> rules;
  std::vector<std::string> needs;
  std::vector<std::string> after;
  std::optional<std::string> backend;
  bool always = false;
  std::optional<Supersede> supersede;  // none: the branch file's
  std::optional<Ns> debounce;
  std::vector<std::string> commands;
  std::vector<std::string> requires_;  // the key `requires`
  History history = History::merge_base;
  std::vector<std::string> outputs;
  std::optional<std::string> image;
  Priority priority = Priority::normal;
  Environment environment = Environment::matched;
  bool timing = false;
  std::optional<bool> early;
  friend bool operator==(const Check&, const Check&) = default;
};

// The written form of a check: `run`, `inputs`, `scope`, `baseline`,
// `rules`, `needs`, `backend` (null when unset) and `priority` always; the
// other keys only when they differ from their defaults. Read back, it gives
// an equal check.
base::YamlValue write_check(const Check& c);

// A check whose `run` is `run` and whose every other key has its default,
// read from the JSON object holding `run` alone.
Check check_from_run(std::string_view run);

// Reads a check from a JSON value (an object of its keys, or the array of its
// values in key order). Errors carry the bare message.
Result<Check> check_from_json(const nlohmann::json& v);

}  // namespace halvorix::config

template <>
struct halvorix::base::Words<halvorix::config::Supersede> {
  using E = halvorix::config::Supersede;
  static constexpr std::string_view name = "Supersede";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{
      {{E::cancel, "cancel"}, {E::finish, "finish"}, {E::queue, "queue"}}};
};
template <>
struct halvorix::base::Words<halvorix::config::Scope> {
  using E = halvorix::config::Scope;
  static constexpr std::string_view name = "Scope";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words{
      {{E::all, "all"}, {E::affected, "affected"}}};
};
template <>
struct halvorix::base::Words<halvorix::config::Baseline> {
  using E = halvorix::config::Baseline;
  static constexpr std::string_view name = "Baseline";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words{
      {{E::none, "none"}, {E::target, "target"}}};
};
template <>
struct halvorix::base::Words<halvorix::config::History> {
  using E = halvorix::config::History;
  static constexpr std::string_view name = "History";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words{
      {{E::merge_base, "merge-base"}, {E::all, "all"}}};
};
template <>
struct halvorix::base::Words<halvorix::config::Priority> {
  using E = halvorix::config::Priority;
  static constexpr std::string_view name = "Priority";
  static constexpr std::array<std::pair<E, std::string_view>, 3> words{
      {{E::low, "low"}, {E::normal, "normal"}, {E::high, "high"}}};
};
template <>
struct halvorix::base::Words<halvorix::config::Environment> {
  using E = halvorix::config::Environment;
  static constexpr std::string_view name = "Environment";
  static constexpr std::array<std::pair<E, std::string_view>, 2> words{
      {{E::matched, "matched"}, {E::independent, "independent"}}};
};

// A debounce value: a whole number of seconds, else a text; anything else is
// refused with "data did not match any variant of untagged enum Ns". A tag
// anywhere in the value is refused, as in any choice between forms.
template <>
struct halvorix::base::Codec<halvorix::config::Ns> {
  using T = halvorix::config::Ns;
  static halvorix::Result<T> read_yaml(const YamlNode& n, YamlCtx& ctx);
  static halvorix::Result<T> read_yaml_value(const YamlValue& v, YamlCtx& ctx);
  static YamlValue write_yaml(const T& v);
  static halvorix::Result<T> read_json(JsonIn& in);
  static void write_json(JsonOut& out, const T& v);
};

template <>
struct halvorix::base::Shape<halvorix::config::Check> {
  using T = halvorix::config::Check;
  static constexpr std::string_view name = "Check";
  static constexpr bool strict = true;
  static constexpr auto keys = KeyList{
      key("run", &T::run, must),
      key("setup", &T::setup),
      key("inputs", &T::inputs),
      key("scope", &T::scope),
      key("baseline", &T::baseline),
      key("rules", &T::rules),
      key("needs", &T::needs),
      key("after", &T::after),
      key("backend", &T::backend),
      key("always", &T::always),
      key("supersede", &T::supersede),
      key("debounce", &T::debounce),
      key("commands", &T::commands),
      key("requires", &T::requires_),
      key("history", &T::history),
      key("outputs", &T::outputs),
      key("image", &T::image),
      key("priority", &T::priority),
      key("environment", &T::environment),
      key("timing", &T::timing),
      key("early", &T::early)};
};

// The written YAML form of a check (write_check).
template <>
struct halvorix::base::Codec<halvorix::config::Check> {
  static YamlValue write_yaml(const halvorix::config::Check& c);
};
