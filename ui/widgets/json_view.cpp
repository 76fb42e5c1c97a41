/*
 * Reads JSON without throwing on a missing member or an unexpected type. The keyed readers look up
 * through member and then apply a type check, and the two-level readers add object_of in front.
 * Texts, lists and objects come back as views or references into the document, so it must outlive
 * them unchanged.
 */
#include "ui/widgets/json_view.hpp"

#include <nlohmann/json.hpp>

namespace halvorix::ui {

namespace detail_json_view {

// One shared object, created on first use and kept for the life of the program, so object_of can
// return a reference even when there is nothing to refer to.
const Json& empty_object() {
  static const Json value = Json::object();
  return value;
}

}  // namespace detail_json_view

const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::string_view as_text(const Json& value) {
  if (!value.is_string()) return {};
  return value.get_ref<const std::string&>();
}

std::optional<uint64_t> as_count(const Json& value) {
  // Unsigned must be tested first: is_number_integer is true for it as well, and a value above
  // INT64_MAX would turn negative in the signed read. Floating-point numbers give none, even 3.0.
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
  return std::nullopt;
}

bool is_count(const Json& value) { return as_count(value).has_value(); }

std::string_view text_of(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m ? as_text(*m) : std::string_view();
}

std::optional<uint64_t> count_of(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m ? as_count(*m) : std::nullopt;
}

bool flag_of(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_boolean() && m->get<bool>();
}

std::span<const Json> items(const Json& value) {
  if (!value.is_array()) return {};
  const auto& list = value.get_ref<const Json::array_t&>();
  return {list.data(), list.size()};
}

std::span<const Json> list_of(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m ? items(*m) : std::span<const Json>();
}

// Never fails, so lookups can be chained: a missing outer member yields the empty object, in which
// the inner lookup then finds nothing.
const Json& object_of(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && m->is_object() ? *m : detail_json_view::empty_object();
}

bool present(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  return m && !m->is_null();
}

std::string_view text_in(const Json& value, std::string_view outer, std::string_view inner) {
  return text_of(object_of(value, outer), inner);
}

std::optional<uint64_t> count_in(const Json& value, std::string_view outer, std::string_view inner) {
  return count_of(object_of(value, outer), inner);
}

std::string json_text(const Json* value) {
  if (!value) return "null";
  // Invalid UTF-8 is replaced rather than left to the default handler, which would throw in the
  // middle of building a page.
  return value->dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace halvorix::ui
