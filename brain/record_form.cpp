/*
 * Holds the parts of record reading that need no template: the error wordings, the lookup of an
 * enumeration's word and the reading of integer map keys. A key's text goes through
 * parse_key_number, which sorts it into unsigned, negative or floating, and read_u64_key or
 * read_i64_key then accepts only the kinds and ranges that fit. Apart from the plain not-a-number
 * refusal, key errors carry a column within the key text.
 */
#include "brain/record_form.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/json_read.hpp"
#include "base/json_value.hpp"

namespace halvorix::brain::form {

std::string describe(const json& v) {
  // Floats take their digits from f64_text; other kinds keep the base wording.
  if (v.is_number_float()) return fmt::format("floating point `{}`", f64_text(v.get<double>()));
  return base::describe_json_value(v);
}

Error invalid_type(const json& found, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

Error invalid_value(const json& found, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", describe(found), expected));
}

Error invalid_length(size_t n, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", n, expected));
}

Error missing_field(std::string_view key) { return Error(fmt::format("missing field `{}`", key)); }

Error unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) return Error(fmt::format("unknown variant `{}`, there are no variants", name));
  return Error(fmt::format("unknown variant `{}`, expected {}", name, base::JsonIn::one_of(names)));
}

std::string struct_text(std::string_view name) { return fmt::format("struct {}", name); }

std::string struct_length_text(std::string_view name, size_t fields) {
  return fmt::format("struct {} with {} element{}", name, fields, fields == 1 ? "" : "s");
}

// The result is a position in `names`, which read_into uses to index the enumeration's words, so
// both must share one order. With names a and b, the string "b" and the object {"b": null} both
// give 1.
Result<size_t> read_word_index(const json& v, std::span<const std::string_view> names) {
  auto lookup = [&](std::string_view name) -> Result<size_t> {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return i;
    return fail(unknown_variant(name, names));
  };
  if (v.is_string()) return lookup(v.get_ref<const std::string&>());
  if (v.is_object()) {
    const auto& obj = v.get_ref<const json::object_t&>();
    if (obj.size() != 1) return fail(Error("invalid value: map, expected map with a single key"));
    const auto& [key, val] = *obj.begin();
    // The word is looked up before its value is checked, so an unknown word is reported even when
    // its value is also wrong.
    HX_ASSIGN(size_t i, lookup(key));
    if (!val.is_null()) return fail(invalid_type(val, "unit"));
    return i;
  }
  return fail(invalid_type(v, "string or map"));
}

namespace {

constexpr std::string_view kNotNumberKey = "invalid value: expected key to be a number in quotes";

// A number read from a key text by the JSON number rule; `column` is where a
// fault was found (1-based), or the number's length.
struct KeyNumber {
  // `kind` tells which one of u, i and f holds the number; the other two stay zero.
  enum Kind { unsigned_int, negative_int, floating } kind = unsigned_int;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

Error positioned(std::string text, size_t column) {
  return Error(fmt::format("{} at line 1 column {}", text, column));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the JSON number grammar by hand before converting, since from_chars alone would accept
// forms such as "01" or stop quietly at trailing text.
Result<KeyNumber> parse_key_number(std::string_view s) {
  if (s.empty() || (!is_digit(s[0]) && s[0] != '-')) return fail(Error(std::string(kNotNumberKey)));
  size_t p = 0;
  bool negative = false;
  if (s[p] == '-') {
    negative = true;
    ++p;
  }
  // At the end of the text the column is the length: "-" alone fails at column 1.
  if (p >= s.size()) return fail(positioned("EOF while parsing a value", p));
  if (!is_digit(s[p])) return fail(positioned("invalid number", p + 1));
  const size_t int_start = p;
  if (s[p] == '0') {
    ++p;
    // A leading zero must stand alone: "01" fails at column 2.
    if (p < s.size() && is_digit(s[p])) return fail(positioned("invalid number", p + 1));
  } else {
    while (p < s.size() && is_digit(s[p])) ++p;
  }
  const size_t int_end = p;
  bool is_float = false;
  if (p < s.size() && s[p] == '.') {
    is_float = true;
    ++p;
    if (p >= s.size()) return fail(positioned("EOF while parsing a value", p));
    if (!is_digit(s[p])) return fail(positioned("invalid number", p + 1));
    while (p < s.size() && is_digit(s[p])) ++p;
  }
  if (p < s.size() && (s[p] == 'e' || s[p] == 'E')) {
    is_float = true;
    ++p;
    if (p < s.size() && (s[p] == '+' || s[p] == '-')) ++p;
    if (p >= s.size()) return fail(positioned("EOF while parsing a value", p));
    if (!is_digit(s[p])) return fail(positioned("invalid number", p + 1));
    while (p < s.size() && is_digit(s[p])) ++p;
  }
  // Text left after a complete number, as in "12x", gets the refusal without a column.
  if (p != s.size()) return fail(Error(std::string(kNotNumberKey)));
  KeyNumber n;
  const std::string_view text = s.substr(0, p);
  if (!is_float) {
    uint64_t mag = 0;
    // Converts the digits without the sign, so the magnitude of INT64_MIN still fits; on overflow
    // `ec` is set and the number falls through to the float path.
    auto res = std::from_chars(s.data() + int_start, s.data() + int_end, mag);
    if (res.ec == std::errc()) {
      if (!negative) {
        n.kind = KeyNumber::unsigned_int;
        n.u = mag;
        return n;
      }
      // "-0" is no negative integer: it is the float -0.0.
      if (mag != 0 && mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
        n.kind = KeyNumber::negative_int;
        // The magnitude 9223372036854775808 has no positive int64_t, so it maps straight to
        // INT64_MIN instead of being cast and negated.
        n.i = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
        return n;
      }
    }
    // Beyond 64 bits, or -0: the number is a float.
  }
  n.kind = KeyNumber::floating;
  // from_chars leaves n.f unchanged when out of range, for both overflow and underflow, so strtod
  // tells them apart: "1e400" is refused, "-1e-400" becomes -0.0.
  if (std::from_chars(text.data(), text.data() + text.size(), n.f).ec == std::errc::result_out_of_range) {
    // Beyond the range of a float: too large a magnitude is no number, too
    // small a one is zero.
    const double v = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isinf(v)) return fail(positioned("number out of range", s.size()));
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

json key_number_value(const KeyNumber& n) {
  switch (n.kind) {
    case KeyNumber::unsigned_int: return json(n.u);
    case KeyNumber::negative_int: return json(n.i);
    case KeyNumber::floating: break;
  }
  return json(n.f);
}

}  // namespace

// `expected` both picks the upper bound and appears in the error; a name other than the three
// narrow ones gets the full 64 bits. For "u8", the key "300" exceeds 255 and fails as an invalid
// value at column 3.
Result<uint64_t> read_u64_key(std::string_view key, std::string_view expected) {
  HX_ASSIGN(KeyNumber n, parse_key_number(key));
  uint64_t max = UINT64_MAX;
  if (expected == "u32") max = UINT32_MAX;
  else if (expected == "u16") max = UINT16_MAX;
  else if (expected == "u8") max = UINT8_MAX;
  const size_t column = key.size();
  if (n.kind == KeyNumber::unsigned_int) {
    if (n.u > max) return fail(positioned(invalid_value(key_number_value(n), expected).root(), column));
    return n.u;
  }
  if (n.kind == KeyNumber::negative_int)
    return fail(positioned(invalid_value(key_number_value(n), expected).root(), column));
  // Floats are a wrong type, not a wrong value, and that includes "1.0", "-0" and integers beyond
  // 64 bits.
  return fail(positioned(invalid_type(key_number_value(n), expected).root(), column));
}

Result<int64_t> read_i64_key(std::string_view key) {
  HX_ASSIGN(KeyNumber n, parse_key_number(key));
  const size_t column = key.size();
  // Needs no range check, because the parser makes a negative_int only down to INT64_MIN.
  if (n.kind == KeyNumber::negative_int) return n.i;
  if (n.kind == KeyNumber::unsigned_int) {
    if (n.u > static_cast<uint64_t>(INT64_MAX))
      return fail(positioned(invalid_value(key_number_value(n), "i64").root(), column));
    return static_cast<int64_t>(n.u);
  }
  return fail(positioned(invalid_type(key_number_value(n), "i64").root(), column));
}

}  // namespace halvorix::brain::form
