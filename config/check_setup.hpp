#pragma once
// A check's own setup commands, the `${cache}` text and the script a check
// runs: the cache prologue, the setup commands, then the check's `run`.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::base {
class JsonIn;
class JsonOut;
class YamlNode;
class YamlCtx;
class YamlValue;
}  // namespace halvorix::base

namespace halvorix::config {

// A check's `setup` when it has one: off (`false`: no setup) or its own
// list of commands, run in place of the branch file's. A check without one
// runs the branch file's `setup`.
struct CheckSetup {
  enum class Form { off, commands };
  Form form = Form::off;
  std::vector<std::string> commands;

  static CheckSetup off() { return {}; }
  static CheckSetup list(std::vector<std::string> cmds) { return {Form::commands, std::move(cmds)}; }
  friend bool operator==(const CheckSetup&, const CheckSetup&) = default;
};

// The expectation of a refused `setup` value.
inline constexpr std::string_view kCheckSetupExpected =
    "`false` (no setup) or a list of commands (instead of the file's)";
inline constexpr std::string_view kSetupTrueMessage =
    "`setup: true` says nothing: the file's setup is the default; write `false` to run none, or a "
    "list of commands to run instead";

// The text that stands for the job's cache directory.
inline constexpr std::string_view kCacheRef = "${cache}";

// The text with every `${cache}` replaced by `"$cache"`.
std::string quote_cache_ref(std::string_view text);

// The commands a check runs before its `run`: the branch file's when the
// check has no setup of its own, none when it is off, else its own list.
std::vector<std::string> check_setup_commands(std::span<const std::string> file_setup,
                                              const std::optional<CheckSetup>& own);

// A check's whole script: the cache prologue when `${cache}` occurs in a
// value of `env`, in `run` or in a setup command (with the `env` entries
// that hold it exported again), each setup command without its trailing
// white space on a line of its own, then `run` unchanged.
std::string assemble_check_script(const std::map<std::string, std::string>& env,
                                  std::span<const std::string> setup_commands, std::string_view run);

// The schema of a check's `setup` key.
nlohmann::json setup_schema();

// Reads a check's `setup` from a JSON value: null gives none, false off,
// an array of strings the list; true and any other value are refused.
Result<std::optional<CheckSetup>> check_setup_from_json(const nlohmann::json& v);

}  // namespace halvorix::config

// A check's `setup` as read from YAML (text or tree rules) and JSON, and as
// written: `false`, or the sequence of its commands. A null value is an
// absent setup, handled by the optional that holds it.
template <>
struct halvorix::base::Codec<halvorix::config::CheckSetup> {
  using T = halvorix::config::CheckSetup;
  static halvorix::Result<T> read_yaml(const YamlNode& n, YamlCtx& ctx);
  static halvorix::Result<T> read_yaml_value(const YamlValue& v, YamlCtx& ctx);
  static YamlValue write_yaml(const T& v);
  static halvorix::Result<T> read_json(JsonIn& in);
  static void write_json(JsonOut& out, const T& v);
};
