#pragma once
// How a plain YAML scalar reads: null, true/false, a number (YAML 1.2 core
// schema) or a string.

#include <cstdint>
#include <string_view>

namespace halvorix::base {

enum class YamlScalarKind : uint8_t { null, boolean, u64, i64, f64, string };

struct YamlScalar {
  YamlScalarKind kind = YamlScalarKind::string;
  bool b = false;
  uint64_t u = 0;
  int64_t i = 0;  // negative whole numbers
  double f = 0;
};

// Nothing, ~, null, Null, NULL.
bool yaml_is_null_word(std::string_view s);
// true, True, TRUE, false, False, FALSE; sets `out`.
bool yaml_is_bool_word(std::string_view s, bool& out);
// A plain scalar's meaning. Whole numbers beyond 64 bits read as doubles.
YamlScalar yaml_resolve_plain(std::string_view s);

}  // namespace halvorix::base
