// Resolution of plain YAML scalars.

#include "base/yaml_scalar.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace halvorix::base {

// Decides what an unquoted YAML word means: null, a boolean, a whole number, a double or, when
// nothing matches, a string. yaml_resolve_plain tries the forms in a fixed order, null and boolean
// words first, then prefixed and decimal integers, the infinity and NaN words, and the general
// float form last. A result starts as a string, so a branch that gives up just returns it
// unchanged.
bool yaml_is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// `out` is written only on a match; on false the caller's value stays as it was.
bool yaml_is_bool_word(std::string_view s, bool& out) {
  if (s == "true" || s == "True" || s == "TRUE") {
    out = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

namespace detail_yaml_scalar {

// False for empty input, so a lone "-" or "+" is no integer once its sign is cut off.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool is_dec(char c) { return c >= '0' && c <= '9'; }
bool is_oct(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) {
  return is_dec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool float_form(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t digits = 0;
  while (i < s.size() && is_dec(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t frac = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++frac;
    // A dot needs a digit on at least one side: "5." and ".5" pass, "." does not.
    if (digits == 0 && frac == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && is_dec(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace detail_yaml_scalar

YamlScalar yaml_resolve_plain(std::string_view s) {
  using namespace detail_yaml_scalar;
  YamlScalar r;
  if (yaml_is_null_word(s)) {
    r.kind = YamlScalarKind::null;
    return r;
  }
  if (yaml_is_bool_word(s, r.b)) {
    r.kind = YamlScalarKind::boolean;
    return r;
  }
  // 0o17 and 0x1F.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    std::string_view digits = s.substr(2);
    int base = s[1] == 'o' ? 8 : 16;
    if (all_of(digits, base == 8 ? is_oct : is_hex)) {
      uint64_t u = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
      if (ec == std::errc() && p == digits.data() + digits.size()) {
        r.kind = YamlScalarKind::u64;
        r.u = u;
        return r;
      }
    }
    return r;
  }
  bool negative = !s.empty() && s[0] == '-';
  std::string_view body = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? s.substr(1) : s;
  if (all_of(body, is_dec)) {
    uint64_t u = 0;
    auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), u);
    if (ec == std::errc() && p == body.data() + body.size()) {
      if (!negative) {
        r.kind = YamlScalarKind::u64;
        r.u = u;
        return r;
      }
      // The magnitude of the smallest int64_t, 9223372036854775808. It does not fit a positive
      // int64_t, so that one value is set directly instead of by negation.
      constexpr uint64_t most = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1;
      if (u <= most) {
        // "-0" becomes the unsigned 0, which leaves i64 to numbers below zero.
        if (u == 0) {
          r.kind = YamlScalarKind::u64;
          return r;
        }
        r.kind = YamlScalarKind::i64;
        r.i = u == most ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(u);
        return r;
      }
    }
    // Too large for 64 bits: a double, below.
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    r.kind = YamlScalarKind::f64;
    r.f = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return r;
  }
  // Compared against `s`, not `body`, so a signed ".nan" stays a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    r.kind = YamlScalarKind::f64;
    r.f = std::numeric_limits<double>::quiet_NaN();
    return r;
  }
  if (float_form(s)) {
    // std::from_chars accepts no leading '+', and strtod below needs the terminating null that a
    // string_view does not promise.
    std::string text(s[0] == '+' ? s.substr(1) : s);
    double d = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (p == text.data() + text.size() && (ec == std::errc() || ec == std::errc::result_out_of_range)) {
      // On a range error from_chars leaves `d` untouched. strtod gives a usable limit instead:
      // "1e999" becomes infinity.
      if (ec == std::errc::result_out_of_range) d = std::strtod(text.c_str(), nullptr);
      r.kind = YamlScalarKind::f64;
      r.f = d;
      return r;
    }
  }
  return r;
}

}  // namespace halvorix::base
