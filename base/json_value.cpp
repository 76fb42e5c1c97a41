/*
 * Helpers around generic JSON values: lenient reading that drops errors, and matching a value
 * against a list of allowed words with worded faults. The matching relies on the value
 * descriptions for its type errors.
 */
#include "base/json_value.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace halvorix::base {

// Text that does not read gives null, so a caller cannot tell it from a literal `null`.
nlohmann::json json_value_of_text(std::string_view text) {
  auto v = json_value_from_str(text);
  return v ? std::move(*v) : nlohmann::json();
}

std::vector<nlohmann::json> jsonl_values(std::string_view text) {
  std::vector<nlohmann::json> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // With exceptions turned off, a bad line yields a discarded value and is left out, as is a
    // blank one; result positions therefore need not match line numbers.
    nlohmann::json v = nlohmann::json::parse(line, nullptr, false);
    // Only a line with invalid UTF-8 gets a second try, on its repaired text.
    if (v.is_discarded() && !utf8_valid(line)) v = nlohmann::json::parse(utf8_lossy(line), nullptr, false);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  return out;
}

nlohmann::json word_json_value(std::string_view word) { return nlohmann::json(std::string(word)); }

std::string describe_json_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null: return "null";
    case T::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case T::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case T::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case T::number_float: return fmt::format("floating point `{}`", json_float_text(v.get<double>()));
    case T::string: {
      std::string out = "string ";
      json_write_str(out, v.get_ref<const std::string&>());
      return out;
    }
    case T::array: return "sequence";
    case T::object: return "map";
    default: return "value";
  }
}

// Accepts a bare word or a one-key object holding null: with words `a`, `b`, both `"b"` and
// `{"b":null}` give 1. The name is looked up before the payload is checked, so an unknown name is
// reported first.
Result<size_t> word_index_of_value(const nlohmann::json& v, std::span<const std::string_view> words) {
  auto lookup = [&](const std::string& w) -> Result<size_t> {
    for (size_t i = 0; i < words.size(); ++i)
      if (words[i] == w) return i;
    return fail("unknown variant `{}`, expected {}", w, JsonIn::one_of(words));
  };
  if (v.is_string()) return lookup(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return fail(detail_json::invalid_value_text("map", "map with a single key"));
    auto it = v.begin();
    HX_ASSIGN(size_t i, lookup(it.key()));
    if (!it.value().is_null())
      return fail(detail_json::invalid_type_text(describe_json_value(it.value()), "unit variant"));
    return i;
  }
  return fail(detail_json::invalid_type_text(describe_json_value(v), "string or map"));
}

}  // namespace halvorix::base
