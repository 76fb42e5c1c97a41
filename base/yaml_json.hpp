#pragma once
// Records read from a JSON value already in memory, under the same key rules
// as the configuration readers: an object of the record's keys (unknown keys
// refused by a strict record, each key once, required keys given), or an
// array of its values in key order; words as strings, or as an object whose
// only key is the word, with null. Errors tell null as "unit value", and a
// word of another shape as an invalid type ("string or map") or value ("map
// with a single key"). Used where the program builds a record as
// JSON (a check made from a single command). Errors carry the bare message:
// a value in memory has no lines or columns.

#include <nlohmann/json_fwd.hpp>

#include "base/json_read.hpp"
#include "base/json_write.hpp"

namespace halvorix::base {

template <class T>
Result<T> from_json_value(const nlohmann::json& v) {
  const std::string text = json_compact(v);
  JsonIn in(text, false);
  in.use_value_rules();
  auto r = from_json_in<T>(in);
  if (!r) {
    if (const auto* info = r.error().template payload_as<JsonErrorInfo>())
      return std::unexpected(Error(info->text));
  }
  return r;
}

}  // namespace halvorix::base
