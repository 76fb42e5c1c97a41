/*
 * Looks up and converts JSON values, answering with an empty default where the shape does not fit.
 * Lookups return references, either into the given value, which must outlive them, or to one
 * shared null.
 */
#include "base/json_member.hpp"

#include <nlohmann/json.hpp>

namespace halvorix::base {

namespace detail_json_member {

// One object for the whole process, so references stay good.
const nlohmann::json& null_value() {
  static const nlohmann::json null;
  return null;
}

}  // namespace detail_json_member

const nlohmann::json& json_member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return detail_json_member::null_value();
  auto it = value.find(name);
  return it == value.end() ? detail_json_member::null_value() : *it;
}

const nlohmann::json& json_at(const nlohmann::json& value, std::initializer_list<std::string_view> path) {
  const nlohmann::json* v = &value;
  // A missing step yields null, which is no object, so later steps stay null and nothing fails.
  for (std::string_view step : path) v = &json_member(*v, step);
  return *v;
}

std::string json_text(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::string json_text_member(const nlohmann::json& value, std::string_view name) {
  return json_text(json_member(value, name));
}

std::optional<uint64_t> json_whole(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  // A signed 5 counts as well; -5 and the float 5.0 give none.
  if (value.is_number_integer()) {
    const auto v = value.get<int64_t>();
    if (v >= 0) return uint64_t(v);
  }
  return std::nullopt;
}

uint64_t json_u64(const nlohmann::json& value) { return json_whole(value).value_or(0); }

bool json_true(const nlohmann::json& value) { return value.is_boolean() && value.get<bool>(); }

nlohmann::json json_text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace halvorix::base
