/*
 * Turns values into JSON text by appending to a string the caller owns. Free functions write
 * strings, numbers and whole nlohmann values, compact or indented. JsonOut builds a text step by
 * step on the same functions, keeping a stack of open brackets that decides where commas and line
 * breaks go. Its calls must nest as JSON does: inside an object, key() comes before each value,
 * and each begin has its end. Nothing here checks that order. The entry writers at the end each
 * pair one key with one value.
 */
#include "base/json_write.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

namespace halvorix::base {

namespace detail_json_write {

constexpr char kHex[] = "0123456789abcdef";

void indent(std::string& buf, size_t levels) { buf.append(levels * 2, ' '); }

// The shortest decimal digits of a finite, non-zero |v| and the exponent of
// their first digit (v = d.ddd x 10^exp10).
void shortest_digits(double v, char* digits, int& len, int& exp10) {
  char tmp[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double, for
  // example "-1.5e-07".
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::scientific);
  const char* p = tmp;
  const char* end = res.ptr;
  if (*p == '-') ++p;
  len = 0;
  // Collects the digits and drops the point: "1.5e-07" gives "15", and the exponent part below
  // gives -7.
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[len++] = *p;
  // Trailing zeros are not digits of the shortest form.
  while (len > 1 && digits[len - 1] == '0') --len;
  exp10 = 0;
  if (p < end && *p == 'e') {
    ++p;
    // from_chars does not accept a leading plus, so it is stepped over; a minus is left for it to
    // read.
    std::from_chars(*p == '+' ? p + 1 : p, end, exp10);
  }
}

void write_exponent(std::string& buf, int e) {
  char tmp[16];
  // to_chars adds no plus sign and no padding zeros, so the exponents come out as in 1e16 and
  // 1.5e-7.
  auto res = std::to_chars(tmp, tmp + sizeof tmp, e);
  buf.append(tmp, res.ptr);
}

// Finite values only.
void write_finite(std::string& buf, double v) {
  // The sign bit is tested rather than v < 0, so negative zero keeps its sign and is written
  // "-0.0".
  if (std::signbit(v)) buf.push_back('-');
  if (v == 0) {
    buf += "0.0";
    return;
  }
  char d[32];
  int len = 0, e = 0;
  shortest_digits(v, d, len, e);
  int kk = e + 1;  // 10^(kk-1) <= |v| < 10^kk
  // Whole numbers below 10^16: 1200 has digits "12" and kk 4, so two zeros are added and the text
  // is "1200.0". For 1e16 kk is 17, which falls through to the exponent form.
  if (len <= kk && kk <= 16) {
    buf.append(d, len);
    buf.append(kk - len, '0');
    buf += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and kk 2, giving "12.5".
    buf.append(d, kk);
    buf.push_back('.');
    buf.append(d + kk, len - kk);
  } else if (-5 < kk && kk <= 0) {
    // Small fractions down to 0.00001, where kk is -4 and four zeros follow the point. For 1e-6 kk
    // is -5, so it is written with an exponent.
    buf += "0.";
    buf.append(-kk, '0');
    buf.append(d, len);
  } else if (len == 1) {
    buf.push_back(d[0]);
    buf.push_back('e');
    write_exponent(buf, kk - 1);
  } else {
    // Several digits with an exponent: 1.5e-7 has digits "15" and kk -6, and the exponent written
    // is kk - 1, or -7.
    buf.push_back(d[0]);
    buf.push_back('.');
    buf.append(d + 1, len - 1);
    buf.push_back('e');
    write_exponent(buf, kk - 1);
  }
}

// Whether any of the 8 bytes of `w` is a control character, '"' or '\\'.
// A word without one is written as it stands.
inline bool word_needs_escape(uint64_t w) {
  // Here ones is 0x01 in every byte and highs is 0x80 in every byte, so one subtraction tests
  // eight bytes together.
  constexpr uint64_t ones = ~uint64_t{0} / 255;
  constexpr uint64_t highs = ones * 0x80;
  // Subtracting 1 sets the top bit of a zero byte, and ~v rules out bytes whose top bit was
  // already set. A borrow can mark a wrong byte only above a true match, so the yes or no is exact
  // but the position is not.
  const auto zero_byte = [](uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  const bool control = ((w - ones * 0x20) & ~w & highs) != 0;  // a byte below 0x20
  // The xor turns a byte equal to the sought character into zero, which zero_byte then finds.
  return control || zero_byte(w ^ (ones * '"')) || zero_byte(w ^ (ones * '\\'));
}

// Whether any byte of `s` is a control character, '"' or '\\'.
inline bool text_needs_escape(std::string_view s) {
  size_t i = 0;
  for (uint64_t w; i + 8 <= s.size(); i += 8) {
    // memcpy reads the word without needing aligned data, and byte order does not matter because
    // only the presence of a match is asked.
    std::memcpy(&w, s.data() + i, 8);
    if (word_needs_escape(w)) return true;
  }
  for (; i < s.size(); ++i) {
    // The cast keeps UTF-8 bytes from 0x80 up from being negative where char is signed; they would
    // otherwise pass for control characters.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == '"' || c == '\\') return true;
  }
  return false;
}

void write_str(std::string& buf, std::string_view s) {
  // Most texts have nothing to escape: they go in with their quotes at once.
  if (!text_needs_escape(s)) {
    const size_t at = buf.size();
    const size_t size = at + s.size() + 2;
    // The string grows without first filling the new part, so the callback must write every byte
    // from at to size; what was there before at is kept.
    buf.resize_and_overwrite(size, [&](char* p, size_t) {
      p[at] = '"';
      // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
      if (!s.empty()) std::memcpy(p + at + 1, s.data(), s.size());
      p[size - 1] = '"';
      return size;
    });
    return;
  }
  buf.push_back('"');
  // Plain bytes are not copied one by one: start marks the beginning of a run not yet written,
  // which is appended when an escape or the end is reached.
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time while none of them is escaped.
    for (uint64_t w; i + 8 <= s.size(); i += 8) {
      std::memcpy(&w, s.data() + i, 8);
      if (word_needs_escape(w)) break;
    }
    // The skip can land exactly on the end, as when the last eight bytes are plain; reading s[i]
    // would then go past the view.
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    buf.append(s.data() + start, i - start);
    start = i + 1;
    switch (c) {
      case '"': buf += "\\\""; break;
      case '\\': buf += "\\\\"; break;
      case 0x08: buf += "\\b"; break;
      case 0x09: buf += "\\t"; break;
      case 0x0A: buf += "\\n"; break;
      case 0x0C: buf += "\\f"; break;
      case 0x0D: buf += "\\r"; break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        buf.append(esc, 6);
      }
    }
  }
  // The run after the last escape is still pending and is written here.
  buf.append(s.data() + start, s.size() - start);
  buf.push_back('"');
}

// Writes values other than arrays and objects. For those two it appends nothing, so the callers
// handle them before coming here.
void write_scalar(std::string& buf, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: buf += "null"; return;
    // get_ref needs the exact stored type and converts nothing; the switch has already established
    // it.
    case T::boolean: buf += v.get_ref<const bool&>() ? "true" : "false"; return;
    case T::number_unsigned: json_write_u64(buf, v.get_ref<const uint64_t&>()); return;
    case T::number_integer: json_write_i64(buf, v.get_ref<const int64_t&>()); return;
    case T::number_float: json_write_f64(buf, v.get_ref<const double&>()); return;
    case T::string: write_str(buf, v.get_ref<const std::string&>()); return;
    case T::binary: {
      // Not produced by the readers; written as its bytes.
      buf.push_back('[');
      bool first = true;
      for (uint8_t b : v.get_binary()) {
        if (!first) buf.push_back(',');
        first = false;
        json_write_u64(buf, b);
      }
      buf.push_back(']');
      return;
    }
    case T::array:
    case T::object: return;
  }
}

}  // namespace detail_json_write

namespace djw = detail_json_write;

void json_write_str(std::string& buf, std::string_view text) { djw::write_str(buf, text); }
void json_pretty_write_str(std::string& buf, std::string_view text) { djw::write_str(buf, text); }

void json_write_u64(std::string& buf, uint64_t v) {
  // 24 bytes are enough for the longest 64-bit values, which take 20 characters, sign included.
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf.append(tmp, res.ptr);
}

void json_write_i64(std::string& buf, int64_t v) {
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf.append(tmp, res.ptr);
}

void json_write_f64(std::string& buf, double v) {
  if (!std::isfinite(v)) {
    buf += "null";
    return;
  }
  djw::write_finite(buf, v);
}

std::string json_float_text(double v) {
  // NaN is tested first and loses its sign; only infinities keep theirs.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string out;
  djw::write_finite(out, v);
  return out;
}

// Recurses once per level of nesting, so the stack used grows with the depth of the value.
void json_write_value(std::string& buf, const nlohmann::json& v) {
  if (v.is_array()) {
    buf.push_back('[');
    bool first = true;
    for (const auto& e : v.get_ref<const nlohmann::json::array_t&>()) {
      if (!first) buf.push_back(',');
      first = false;
      json_write_value(buf, e);
    }
    buf.push_back(']');
  } else if (v.is_object()) {
    buf.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v.get_ref<const nlohmann::json::object_t&>()) {
      if (!first) buf.push_back(',');
      first = false;
      djw::write_str(buf, k);
      buf.push_back(':');
      json_write_value(buf, e);
    }
    buf.push_back('}');
  } else {
    djw::write_scalar(buf, v);
  }
}

// The caller has already placed the text where the value starts, so the opening bracket gets no
// indentation; indent is the level of the line holding it and is used for the children and the
// closing bracket.
void json_pretty_write_value(std::string& buf, const nlohmann::json& v, size_t indent) {
  if (v.is_array()) {
    const auto& arr = v.get_ref<const nlohmann::json::array_t&>();
    if (arr.empty()) {
      buf += "[]";
      return;
    }
    buf.push_back('[');
    bool first = true;
    for (const auto& e : arr) {
      buf += first ? "\n" : ",\n";
      first = false;
      djw::indent(buf, indent + 1);
      json_pretty_write_value(buf, e, indent + 1);
    }
    buf.push_back('\n');
    djw::indent(buf, indent);
    buf.push_back(']');
  } else if (v.is_object()) {
    const auto& obj = v.get_ref<const nlohmann::json::object_t&>();
    if (obj.empty()) {
      buf += "{}";
      return;
    }
    buf.push_back('{');
    bool first = true;
    for (const auto& [k, e] : obj) {
      buf += first ? "\n" : ",\n";
      first = false;
      djw::indent(buf, indent + 1);
      djw::write_str(buf, k);
      buf += ": ";
      json_pretty_write_value(buf, e, indent + 1);
    }
    buf.push_back('\n');
    djw::indent(buf, indent);
    buf.push_back('}');
  } else {
    djw::write_scalar(buf, v);
  }
}

std::string json_compact(const nlohmann::json& v) {
  std::string out;
  json_write_value(out, v);
  return out;
}

std::string json_pretty(const nlohmann::json& v) {
  std::string out;
  json_pretty_write_value(out, v, 0);
  return out;
}

// ---- JsonOut --------------------------------------------------------------

void JsonOut::newline_indent() {
  // The depth is the number of open frames, so open() breaks the line before pushing its frame and
  // close() after popping its own.
  buf_.push_back('\n');
  djw::indent(buf_, frames_.size());
}

void JsonOut::before_value() {
  // key() has already written the comma and line break, so the value follows directly and only the
  // flag is cleared.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (frames_.empty()) return;
  Frame& f = frames_.back();
  if (!f.empty) buf_.push_back(',');
  f.empty = false;
  if (pretty_) newline_indent();
}

void JsonOut::open(char bracket) {
  // The new container is first counted as a value of its parent; pushing the frame earlier would
  // put the comma state on the wrong level.
  before_value();
  buf_.push_back(bracket);
  // Room for the nesting most texts reach, taken once.
  if (frames_.capacity() == 0) frames_.reserve(8);
  frames_.push_back(Frame{bracket == '[', true});
}

void JsonOut::close(char bracket) {
  // Read before the pop, since it belongs to the container being closed. An empty one gets no line
  // break and stays [] or {} in pretty text.
  bool empty = frames_.empty() || frames_.back().empty;
  if (!frames_.empty()) frames_.pop_back();
  if (pretty_ && !empty) newline_indent();
  buf_.push_back(bracket);
}

void JsonOut::key(std::string_view k) {
  // A key of a compact text that needs no escape goes in with its comma,
  // quotes and colon at once.
  if (!pretty_ && !djw::text_needs_escape(k)) {
    bool comma = false;
    if (!frames_.empty()) {
      comma = !frames_.back().empty;
      frames_.back().empty = false;
    }
    const size_t at = buf_.size();
    // The 3 counts two quotes and the colon: the key id after an earlier entry takes 1 + 2 + 3 = 6
    // bytes.
    const size_t size = at + (comma ? 1 : 0) + k.size() + 3;
    buf_.resize_and_overwrite(size, [&](char* p, size_t) {
      char* o = p + at;
      if (comma) *o++ = ',';
      *o++ = '"';
      if (!k.empty()) std::memcpy(o, k.data(), k.size());
      o += k.size();
      o[0] = '"';
      o[1] = ':';
      return size;
    });
    // Without this flag before_value() would put a comma between the key and its value.
    after_key_ = true;
    return;
  }
  // Reached by pretty texts and by keys that need escaping; the comma rule is the same as above.
  if (!frames_.empty()) {
    Frame& f = frames_.back();
    if (!f.empty) buf_.push_back(',');
    f.empty = false;
    if (pretty_) newline_indent();
  }
  djw::write_str(buf_, k);
  buf_.push_back(':');
  if (pretty_) buf_.push_back(' ');
  after_key_ = true;
}

void JsonOut::null() {
  before_value();
  buf_ += "null";
}
void JsonOut::boolean(bool v) {
  before_value();
  buf_ += v ? "true" : "false";
}
void JsonOut::u64(uint64_t v) {
  before_value();
  json_write_u64(buf_, v);
}
void JsonOut::i64(int64_t v) {
  before_value();
  json_write_i64(buf_, v);
}
void JsonOut::f64(double v) {
  before_value();
  json_write_f64(buf_, v);
}
void JsonOut::str(std::string_view v) {
  before_value();
  djw::write_str(buf_, v);
}
void JsonOut::value(const nlohmann::json& v) {
  before_value();
  // The number of open frames is passed as the level, so the nested value lines up with the text
  // around it.
  if (pretty_) json_pretty_write_value(buf_, v, frames_.size());
  else json_write_value(buf_, v);
}
void JsonOut::raw(std::string_view json) {
  // The text is taken as given: it is neither checked nor indented again, even in pretty mode.
  before_value();
  // A long text held as it is (a whole record inside an event) is most of
  // the buffer: room for it and for the brackets that close around it, so
  // that closing them does not copy it again.
  buf_.reserve(buf_.size() + json.size() + 2 * frames_.size() + 16);
  buf_.append(json);
}

// ---- entry writers --------------------------------------------------------

void json_write_entry_str(JsonOut& o, std::string_view key, std::string_view v) {
  o.key(key);
  o.str(v);
}
void json_write_entry_strref(JsonOut& o, std::string_view key, std::string_view v) {
  o.key(key);
  o.str(v);
}
void json_write_entry_bool(JsonOut& o, std::string_view key, bool v) {
  o.key(key);
  o.boolean(v);
}
void json_write_entry_u64(JsonOut& o, std::string_view key, uint64_t v) {
  o.key(key);
  o.u64(v);
}
void json_write_entry_u32(JsonOut& o, std::string_view key, uint32_t v) {
  o.key(key);
  o.u64(v);
}
void json_write_entry_i64(JsonOut& o, std::string_view key, int64_t v) {
  o.key(key);
  o.i64(v);
}
void json_write_entry_i32(JsonOut& o, std::string_view key, int32_t v) {
  o.key(key);
  o.i64(v);
}
void json_write_entry_opt_u64(JsonOut& o, std::string_view key, std::optional<uint64_t> v) {
  // The key is written even when there is no value, with null after it. Leaving a key out is
  // decided by write_members, not by these entry writers.
  o.key(key);
  if (v) o.u64(*v);
  else o.null();
}
void json_write_entry_opt_u32(JsonOut& o, std::string_view key, std::optional<uint32_t> v) {
  o.key(key);
  if (v) o.u64(*v);
  else o.null();
}
void json_write_entry_opt_i32(JsonOut& o, std::string_view key, std::optional<int32_t> v) {
  o.key(key);
  if (v) o.i64(*v);
  else o.null();
}
void json_write_entry_opt_bool(JsonOut& o, std::string_view key, std::optional<bool> v) {
  o.key(key);
  if (v) o.boolean(*v);
  else o.null();
}
void json_write_entry_opt_str(JsonOut& o, std::string_view key, const std::optional<std::string>& v) {
  o.key(key);
  if (v) o.str(*v);
  else o.null();
}
void json_write_entry_f64(JsonOut& o, std::string_view key, double v) {
  o.key(key);
  // A value that is not finite comes out as null, because f64() goes through json_write_f64.
  o.f64(v);
}
void json_write_entry_opt_f64(JsonOut& o, std::string_view key, std::optional<double> v) {
  o.key(key);
  if (v) o.f64(*v);
  else o.null();
}
void json_write_entry_map(JsonOut& o, std::string_view key, const std::map<std::string, std::string>& v) {
  // The container forms pass to the generic template, which writes key and brackets through the
  // same JsonOut, so commas and indentation stay in step.
  json_write_entry(o, key, v);
}
void json_write_entry_str_list_map(JsonOut& o, std::string_view key,
                                   const std::map<std::string, std::vector<std::string>>& v) {
  json_write_entry(o, key, v);
}
void json_write_entry_str_set(JsonOut& o, std::string_view key, const std::set<std::string>& v) {
  json_write_entry(o, key, v);
}
void json_write_entry_str_list(JsonOut& o, std::string_view key, const std::vector<std::string>& v) {
  json_write_entry(o, key, v);
}
void json_write_entry_u64_map(JsonOut& o, std::string_view key, const std::map<std::string, uint64_t>& v) {
  json_write_entry(o, key, v);
}
void json_write_entry_u64_str_map(JsonOut& o, std::string_view key, const std::map<uint64_t, std::string>& v) {
  json_write_entry(o, key, v);
}
void json_write_entry_value(JsonOut& o, std::string_view key, const nlohmann::json& v) {
  o.key(key);
  o.value(v);
}

}  // namespace halvorix::base
