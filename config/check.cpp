/*
 * Converts checks and debounce values between their YAML and JSON forms and the config structs. A
 * debounce takes one of two forms, a whole number or a text; both the YAML and the JSON reader
 * pass a text to debounce_text_secs, so the two formats agree on what it means. The YAML reader
 * first turns its node into a value and then uses the value reader. Checks are written by
 * write_check, which the Check codec calls, and built from a bare command by way of the JSON
 * reader, so that defaults have one source.
 */
#include "config/check.hpp"

#include <nlohmann/json.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/utf8.hpp"
#include "base/yaml_json.hpp"
#include "base/yaml_read.hpp"
#include "config/duration.hpp"

namespace halvorix::config {

// Zero is settled here before the duration parser is asked. Unit letters are stripped from the end
// in any number and order: " 0ms " is trimmed to "0ms", loses s and then m, and the stem "0" gives
// 0. For "20s" the stem is "20", so the text goes on to the parser.
Result<uint64_t> debounce_text_secs(std::string_view text) {
  std::string_view t = base::trim_unicode_space(text);
  if (t == "0") return uint64_t{0};
  std::string_view stem = t;
  while (!stem.empty() && (stem.back() == 's' || stem.back() == 'm' || stem.back() == 'h'))
    stem.remove_suffix(1);
  if (stem == "0") return uint64_t{0};
  // The text is passed on as it came, with its space and unit letters; the stem serves the zero
  // test alone.
  return parse_deadline_secs(text);
}

namespace detail_check {

base::YamlValue text_list(const std::vector<std::string>& items) {
  base::YamlValue s = base::YamlValue::sequence();
  for (const auto& i : items) s.push(base::YamlValue::string(i));
  return s;
}

}  // namespace detail_check

// Keys are put in the order of the Shape's key list. A key may be left out only while its absence
// reads back as the same value, so a changed default in Check must be matched by the condition
// here.
base::YamlValue write_check(const Check& c) {
  using base::YamlValue;
  using detail_check::text_list;
  YamlValue m = YamlValue::mapping();
  auto put = [&](std::string_view k, YamlValue v) { m.insert(YamlValue::string(std::string(k)), std::move(v)); };
  auto word = [](auto e) { return YamlValue::string(std::string(base::to_word(e))); };
  put("run", YamlValue::string(c.run));
  if (c.setup) put("setup", base::to_yaml_value(*c.setup));
  put("inputs", text_list(c.inputs));
  put("scope", word(c.scope));
  put("baseline", word(c.baseline));
  put("rules", text_list(c.rules));
  put("needs", text_list(c.needs));
  if (!c.after.empty()) put("after", text_list(c.after));
  put("backend", c.backend ? YamlValue::string(*c.backend) : YamlValue::null_value());
  if (c.always) put("always", YamlValue::boolean(true));
  if (c.supersede) put("supersede", word(*c.supersede));
  // Presence is tested, not the number: a debounce of 0 is written as 0, which differs from having
  // none.
  if (c.debounce) put("debounce", YamlValue::u64(c.debounce->secs));
  if (!c.commands.empty()) put("commands", text_list(c.commands));
  if (!c.requires_.empty()) put("requires", text_list(c.requires_));
  if (c.history != History::merge_base) put("history", word(c.history));
  if (!c.outputs.empty()) put("outputs", text_list(c.outputs));
  if (c.image) put("image", YamlValue::string(*c.image));
  put("priority", word(c.priority));
  if (c.environment != Environment::matched) put("environment", word(c.environment));
  if (c.timing) put("timing", YamlValue::boolean(true));
  // Three states are kept apart: unset writes nothing, while an explicit false is written as
  // false.
  if (c.early) put("early", YamlValue::boolean(*c.early));
  return m;
}

Result<Check> check_from_json(const nlohmann::json& v) { return base::from_json_value<Check>(v); }

Check check_from_run(std::string_view run) {
  nlohmann::json j = nlohmann::json::object();
  j["run"] = std::string(run);
  auto c = check_from_json(j);
  // Every key but `run` has a default: this read cannot fail.
  if (!c) {
    Check plain;
    plain.run = std::string(run);
    return plain;
  }
  return std::move(*c);
}

}  // namespace halvorix::config

namespace halvorix::base {

namespace detail_check {

Error ns_mismatch() {
  return yaml_error_from_text(fmt::format("data did not match any variant of untagged enum {}", config::kNsName));
}

}  // namespace detail_check

// The form is not known until the value has been seen, so the node is buffered under the choice
// rules and then judged by read_yaml_value.
Result<config::Ns> Codec<config::Ns>::read_yaml(const YamlNode& n, YamlCtx& ctx) {
  auto saved = ctx.rules;
  ctx.rules = YamlCtx::Rules::choice;
  auto buffered = yaml_value_from_node(n, ctx);
  // The rules are restored before the error test, so a failed read also leaves the context as it
  // was found.
  ctx.rules = saved;
  if (!buffered) return std::unexpected(std::move(buffered).error());
  auto r = read_yaml_value(*buffered, ctx);
  // The value reader has no node to point to, so its error is tied to n here.
  if (!r) return std::unexpected(ctx.place(std::move(r).error(), n));
  return r;
}

// Tags are refused first, so a tagged number or text never reaches the tests below. Numbers of
// another kind than u64 fall through to the mismatch error, while a refused text keeps the
// duration parser's own message.
Result<config::Ns> Codec<config::Ns>::read_yaml_value(const YamlValue& v, YamlCtx&) {
  if (detail_yaml::tagged_anywhere(v)) return std::unexpected(detail_yaml::tagged_in_choice());
  if (v.kind() == YamlValue::Kind::u64) return config::Ns{v.as_u64()};
  if (v.is_string()) {
    auto secs = config::debounce_text_secs(v.str());
    if (!secs) return std::unexpected(yaml_error_custom(secs.error().message()));
    return config::Ns{*secs};
  }
  return std::unexpected(detail_check::ns_mismatch());
}

YamlValue Codec<config::Ns>::write_yaml(const config::Ns& v) { return YamlValue::u64(v.secs); }

Result<config::Ns> Codec<config::Ns>::read_json(JsonIn& in) {
  nlohmann::json j;
  HX_TRY(in.read_value(j));
  if (j.is_number_unsigned()) return config::Ns{j.get<uint64_t>()};
  // A json value can hold a non-negative number in its signed type, so that is accepted too. The
  // sign test must precede the cast: -1 would otherwise wrap to 18446744073709551615. A float such
  // as 20.0 matches neither test and is refused.
  if (j.is_number_integer() && j.get<int64_t>() >= 0) return config::Ns{static_cast<uint64_t>(j.get<int64_t>())};
  if (j.is_string()) {
    auto secs = config::debounce_text_secs(j.get<std::string>());
    if (!secs) return std::unexpected(JsonIn::custom(secs.error().message()));
    return config::Ns{*secs};
  }
  return std::unexpected(
      JsonIn::custom(fmt::format("data did not match any variant of untagged enum {}", config::kNsName)));
}

void Codec<config::Ns>::write_json(JsonOut& out, const config::Ns& v) { out.u64(v.secs); }

YamlValue Codec<config::Check>::write_yaml(const config::Check& c) { return config::write_check(c); }

}  // namespace halvorix::base
