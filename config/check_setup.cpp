/*
 * Reads and writes a check's own setup and builds the shell script the check runs. The YAML and
 * JSON readers accept `false` or a list of commands and refuse `true` with the same message.
 * check_setup_commands then chooses between the file's commands and the check's own, and its
 * result is meant for assemble_check_script, which joins cache prologue, setup and `run` into one
 * text. Because they share one shell, variables and directory changes made by the setup still hold
 * in `run`.
 */
#include "config/check_setup.hpp"

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "base/yaml_read.hpp"

namespace halvorix::config {

// Copies the text between markers and puts the quoted variable in place of each marker: ${cache}/x
// becomes "$cache"/x. A text without the marker comes back unchanged. The quotes keep a directory
// name with spaces one word in the export lines of the script.
std::string quote_cache_ref(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (true) {
    size_t at = text.find(kCacheRef, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append("\"$cache\"");
    // The search goes on behind the marker in the source text, so inserted text is never searched
    // again.
    pos = at + kCacheRef.size();
  }
  out.append(text.substr(pos));
  return out;
}

// An absent setup and one that is off are different cases: the first inherits the file's commands,
// the second runs none. An own list that is empty also runs none.
std::vector<std::string> check_setup_commands(std::span<const std::string> file_setup,
                                              const std::optional<CheckSetup>& own) {
  if (!own) return {file_setup.begin(), file_setup.end()};
  if (own->form == CheckSetup::Form::off) return {};
  return own->commands;
}

// Setup commands and `run` keep their `${cache}` as written, and the shell expands it from the
// variable `cache` set in the prologue. Env values are not expanded by the shell when they arrive
// as environment, so those holding the marker are exported again with the reference replaced.
std::string assemble_check_script(const std::map<std::string, std::string>& env,
                                  std::span<const std::string> setup_commands, std::string_view run) {
  auto names_cache = [](std::string_view s) { return s.find(kCacheRef) != std::string_view::npos; };
  bool needs_cache = names_cache(run);
  for (const auto& [name, value] : env) needs_cache = needs_cache || names_cache(value);
  for (const auto& c : setup_commands) needs_cache = needs_cache || names_cache(c);
  std::string script;
  if (needs_cache) {
    // An unset and an empty HALVORIX_CACHE both lead to the directory under .git, and the `:-`
    // keeps the test from failing under `set -u`. The removal stands inside the `if`, so a
    // directory given from outside keeps its contents.
    script +=
        "if [ -z \"${HALVORIX_CACHE:-}\" ]; then HALVORIX_CACHE=\"$PWD/.git/halvorix-cache\"; rm -rf "
        "\"$HALVORIX_CACHE\"; fi\n";
    script += "mkdir -p \"$HALVORIX_CACHE\"\n";
    // This must come before the exports, since the shell expands $cache as it runs each of them.
    script += "cache=$HALVORIX_CACHE\n";
    // For DIR with the value ${cache}/t the line is: export DIR="$cache"/t. Entries without the
    // marker are not repeated.
    for (const auto& [name, value] : env)
      if (names_cache(value)) script += fmt::format("export {}={}\n", name, quote_cache_ref(value));
  }
  for (const auto& c : setup_commands) {
    // Trimming the end first means a command read as "make deps\n" still takes one line and leaves
    // no blank one behind it. Leading space and inner line breaks stay.
    script += base::trim_unicode_space_end(c);
    script += '\n';
  }
  script += run;
  return script;
}

// `const: false` rather than a boolean type keeps `true` out of the schema, as the readers do.
nlohmann::json setup_schema() {
  return nlohmann::json{
      {"oneOf",
       nlohmann::json::array(
           {{{"const", false}, {"description", "No setup for this check."}},
            {{"description", "Commands run before this check's `run`, in the same shell, instead of the file's."},
             {"items", {{"type", "string"}}},
             {"type", "array"}}})}};
}

namespace detail_check_setup {

// Gives the "invalid type" messages their wording. Unsigned and signed integers are fetched
// separately so that values above the int64 range print correctly; dump() puts a string in quotes
// with its escapes.
std::string describe_json(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "unit value";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", v.dump());
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

}  // namespace detail_check_setup

// The result has two layers: the outer one carries a refusal, the inner one is empty for null. One
// item that is not a string refuses the whole list: ["a", 3] gives "invalid type: integer `3`,
// expected a string".
Result<std::optional<CheckSetup>> check_setup_from_json(const nlohmann::json& v) {
  using detail_check_setup::describe_json;
  if (v.is_null()) return std::optional<CheckSetup>{};
  if (v.is_boolean()) {
    if (v.get<bool>()) return fail(std::string(kSetupTrueMessage));
    return std::optional<CheckSetup>{CheckSetup::off()};
  }
  if (v.is_array()) {
    std::vector<std::string> cmds;
    for (const auto& item : v) {
      if (!item.is_string())
        return fail("invalid type: {}, expected a string", describe_json(item));
      cmds.push_back(item.get<std::string>());
    }
    return std::optional<CheckSetup>{CheckSetup::list(std::move(cmds))};
  }
  return fail("invalid type: {}, expected {}", describe_json(v), kCheckSetupExpected);
}

}  // namespace halvorix::config

namespace halvorix::base {

Result<config::CheckSetup> Codec<config::CheckSetup>::read_yaml(const YamlNode& n, YamlCtx& ctx) {
  if (n.is_scalar()) {
    // A failed bool read is dropped on purpose: control falls to the last line, whose message
    // names both accepted forms. A lone command such as `make` is refused that way, as it must
    // stand in a list.
    if (auto b = yaml_read<bool>(n, ctx)) {
      if (*b) return std::unexpected(ctx.at(n, std::string(config::kSetupTrueMessage)));
      return config::CheckSetup::off();
    }
  }
  if (n.is_sequence()) {
    HX_ASSIGN(auto cmds, yaml_read<std::vector<std::string>>(n, ctx));
    return config::CheckSetup::list(std::move(cmds));
  }
  return std::unexpected(ctx.at(n, yaml_invalid_type(yaml_describe(n), config::kCheckSetupExpected)));
}

Result<config::CheckSetup> Codec<config::CheckSetup>::read_yaml_value(const YamlValue& raw, YamlCtx& ctx) {
  // A tag on the setup value itself is set aside here, unlike in the debounce reader, which
  // refuses it.
  const YamlValue& v = raw.untagged();
  if (v.is_bool()) {
    if (v.as_bool()) return std::unexpected(yaml_error_custom(std::string(config::kSetupTrueMessage)));
    return config::CheckSetup::off();
  }
  if (v.is_sequence()) {
    HX_ASSIGN(auto cmds, yaml_value_read<std::vector<std::string>>(v, ctx));
    return config::CheckSetup::list(std::move(cmds));
  }
  return std::unexpected(yaml_error_custom(yaml_invalid_type(yaml_describe(v), config::kCheckSetupExpected)));
}

// An empty own list is written as an empty sequence, not as `false`, so the two forms stay
// distinct when read back.
YamlValue Codec<config::CheckSetup>::write_yaml(const config::CheckSetup& v) {
  if (v.form == config::CheckSetup::Form::off) return YamlValue::boolean(false);
  YamlValue s = YamlValue::sequence();
  for (const auto& c : v.commands) s.push(YamlValue::string(c));
  return s;
}

Result<config::CheckSetup> Codec<config::CheckSetup>::read_json(JsonIn& in) {
  nlohmann::json j;
  HX_TRY(in.read_value(j));
  auto r = config::check_setup_from_json(j);
  if (!r) return std::unexpected(JsonIn::custom(r.error().message()));
  // A null here is read by the optional around the setup; standing alone it
  // is refused like any other value that is not a setup.
  if (!*r) return std::unexpected(JsonIn::custom(
      yaml_invalid_type("unit value", config::kCheckSetupExpected)));
  // The first star opens the result, the second the optional; both were tested above.
  return std::move(**r);
}

void Codec<config::CheckSetup>::write_json(JsonOut& out, const config::CheckSetup& v) {
  if (v.form == config::CheckSetup::Form::off) {
    out.boolean(false);
    return;
  }
  out.begin_array();
  for (const auto& c : v.commands) out.str(c);
  out.end_array();
}

}  // namespace halvorix::base
