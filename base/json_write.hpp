#pragma once
// JSON writers: compact text (no white space anywhere) and the pretty form
// (two-space indentation, `"key": value`, empty containers as [] and {}, no
// final newline).
//
//   std::string line = base::to_json(tenant);          // keys in declared order
//   std::string file = base::to_json_pretty(tenants);
//
// Records written by hand use a JsonOut and the entry writers:
//
//   std::string buf;
//   base::JsonOut o(buf);
//   o.begin_object();
//   base::json_write_entry_str(o, "repo", v.repo);
//   base::json_write_entry_opt_u64(o, "change", v.change);
//   o.end_object();
//
// Spelling: strings escape `"`, `\` and the bytes below 0x20 (\b \t \n \f \r
// or \u00xx), all other bytes as they are; floats in their shortest form that
// reads back (2.0, 0.1, 1e16, 1.5e-7), not finite as null; maps in ascending
// key order (number keys quoted, in numeric order); sets sorted.
//
// A type with a form of its own specialises Codec<T> with
//   static void write_json(base::JsonOut&, const T&);

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/json_read.hpp"
#include "base/record.hpp"

namespace halvorix::base {

// Appends a JSON string (the shared string writer).
void json_write_str(std::string& buf, std::string_view text);
// The same escaping, used by the pretty writer.
void json_pretty_write_str(std::string& buf, std::string_view text);
// Appends the compact text of a generic value (objects in the value's key order).
void json_write_value(std::string& buf, const nlohmann::json& v);
// Appends the pretty text of a generic value, indented from `indent` levels.
void json_pretty_write_value(std::string& buf, const nlohmann::json& v, size_t indent = 0);
// Numbers.
void json_write_u64(std::string& buf, uint64_t v);
void json_write_i64(std::string& buf, int64_t v);
// Shortest text that reads back (2.0, 1e16); `null` when not finite.
void json_write_f64(std::string& buf, double v);
// The same digits, for texts: "inf", "-inf" and "NaN" when not finite.
std::string json_float_text(double v);

std::string json_compact(const nlohmann::json& v);
std::string json_pretty(const nlohmann::json& v);

// The writer a record's writer appends through: compact or pretty.
class JsonOut {
 public:
  explicit JsonOut(std::string& buf, bool pretty = false) : buf_(buf), pretty_(pretty) {}

  std::string& buffer() { return buf_; }
  bool pretty() const { return pretty_; }

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // Starts an entry of the object being written: `,` when needed, the key, `:`.
  void key(std::string_view k);

  // Values (inside an array each one is an element).
  void null();
  void boolean(bool v);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);
  void str(std::string_view v);
  void value(const nlohmann::json& v);
  // Text that is already JSON (one value).
  void raw(std::string_view json);

 private:
  struct Frame {
    bool array;
    bool empty;
  };
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();

  std::string& buf_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<Frame> frames_;
};

template <class T>
void json_write(JsonOut& out, const T& v);

template <class T>
std::string to_json(const T& v) {
  std::string buf;
  JsonOut out(buf);
  json_write(out, v);
  return buf;
}

template <class T>
std::string to_json_pretty(const T& v) {
  std::string buf;
  JsonOut out(buf, true);
  json_write(out, v);
  return buf;
}

// ---- entry writers ------------------------------------------------------
void json_write_entry_str(JsonOut& o, std::string_view key, std::string_view v);
void json_write_entry_strref(JsonOut& o, std::string_view key, std::string_view v);
void json_write_entry_bool(JsonOut& o, std::string_view key, bool v);
void json_write_entry_u64(JsonOut& o, std::string_view key, uint64_t v);
void json_write_entry_u32(JsonOut& o, std::string_view key, uint32_t v);
void json_write_entry_i64(JsonOut& o, std::string_view key, int64_t v);
void json_write_entry_i32(JsonOut& o, std::string_view key, int32_t v);
void json_write_entry_opt_u64(JsonOut& o, std::string_view key, std::optional<uint64_t> v);
void json_write_entry_opt_u32(JsonOut& o, std::string_view key, std::optional<uint32_t> v);
void json_write_entry_opt_i32(JsonOut& o, std::string_view key, std::optional<int32_t> v);
void json_write_entry_opt_bool(JsonOut& o, std::string_view key, std::optional<bool> v);
void json_write_entry_opt_str(JsonOut& o, std::string_view key, const std::optional<std::string>& v);
void json_write_entry_f64(JsonOut& o, std::string_view key, double v);
void json_write_entry_opt_f64(JsonOut& o, std::string_view key, std::optional<double> v);
void json_write_entry_map(JsonOut& o, std::string_view key, const std::map<std::string, std::string>& v);
void json_write_entry_str_list_map(JsonOut& o, std::string_view key,
                                   const std::map<std::string, std::vector<std::string>>& v);
void json_write_entry_str_set(JsonOut& o, std::string_view key, const std::set<std::string>& v);
void json_write_entry_str_list(JsonOut& o, std::string_view key, const std::vector<std::string>& v);
void json_write_entry_u64_map(JsonOut& o, std::string_view key, const std::map<std::string, uint64_t>& v);
void json_write_entry_u64_str_map(JsonOut& o, std::string_view key, const std::map<uint64_t, std::string>& v);
void json_write_entry_value(JsonOut& o, std::string_view key, const nlohmann::json& v);

// A value with a text form (fmt-formattable): its text as a string.
template <class T>
void json_write_entry_display(JsonOut& o, std::string_view key, const T& v) {
  o.key(key);
  o.str(fmt::format("{}", v));
}
// Any value the generic writer knows (records, words, lists, maps of records...).
template <class T>
void json_write_entry(JsonOut& o, std::string_view key, const T& v) {
  o.key(key);
  json_write(o, v);
}
template <class T>
void json_write_entry_record(JsonOut& o, std::string_view key, const T& v) { json_write_entry(o, key, v); }
template <class T>
void json_write_entry_record_map(JsonOut& o, std::string_view key, const std::map<std::string, T>& v) {
  json_write_entry(o, key, v);
}
template <class T>
void json_write_entry_deque(JsonOut& o, std::string_view key, const std::deque<T>& v) {
  json_write_entry(o, key, v);
}
template <Worded E>
void json_write_entry_word(JsonOut& o, std::string_view key, E v) {
  o.key(key);
  o.str(to_word(v));
}
template <class T>
void json_write_entry_opt_record(JsonOut& o, std::string_view key, const std::optional<T>& v) {
  json_write_entry(o, key, v);
}

// ---- the generic writer -------------------------------------------------

namespace detail_json {

template <class T>
concept HasJsonCodecWrite = requires(JsonOut& out, const T& v) { Codec<T>::write_json(out, v); };

template <class T>
bool is_empty_value(const T& v) {
  if constexpr (is_optional<T>::value) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

template <class T>
void write_members(JsonOut& out, const T& v) {
  for_each_key<T>([&](const auto& k) {
    if (k.rule.never_write) return;
    const auto& m = v.*(k.member);
    if (k.rule.omit_empty && is_empty_value(m)) return;
    out.key(k.name);
    json_write(out, m);
  });
}

}  // namespace detail_json

template <class T>
void json_write(JsonOut& out, const T& v) {
  using namespace detail_json;
  if constexpr (HasJsonCodecWrite<T>) {
    Codec<T>::write_json(out, v);
  } else if constexpr (Described<T>) {
    out.begin_object();
    write_members(out, v);
    out.end_object();
  } else if constexpr (Worded<T>) {
    out.str(to_word(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    out.str(v);
  } else if constexpr (std::is_same_v<T, const char*>) {
    out.str(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    out.u64(v);
  } else if constexpr (std::is_integral_v<T>) {
    out.i64(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    out.f64(static_cast<double>(v));
  } else if constexpr (is_optional<T>::value) {
    if (v) json_write(out, *v);
    else out.null();
  } else if constexpr (is_vector<T>::value || is_deque<T>::value || is_str_set<T>::value ||
                       is_std_array<T>::value) {
    out.begin_array();
    for (const auto& e : v) json_write(out, e);
    out.end_array();
  } else if constexpr (is_str_map<T>::value) {
    out.begin_object();
    for (const auto& [k, e] : v) {
      out.key(k);
      json_write(out, e);
    }
    out.end_object();
  } else if constexpr (is_u64_map<T>::value) {
    out.begin_object();
    for (const auto& [k, e] : v) {
      out.key(std::to_string(k));
      json_write(out, e);
    }
    out.end_object();
  } else if constexpr (is_pair<T>::value) {
    out.begin_array();
    json_write(out, v.first);
    json_write(out, v.second);
    out.end_array();
  } else if constexpr (is_tuple<T>::value) {
    out.begin_array();
    std::apply([&](const auto&... e) { (json_write(out, e), ...); }, v);
    out.end_array();
  } else if constexpr (is_variant<T>::value && TaggedVariant<T>) {
    out.begin_object();
    out.key(Tagged<T>::tag);
    out.str(Tagged<T>::words[v.index()]);
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (tagged_adjacently<T>()) {
            if constexpr (!std::is_same_v<A, std::monostate>) {
              out.key(Tagged<T>::content);
              json_write(out, alt);
            }
          } else if constexpr (Described<A>) {
            write_members(out, alt);
          } else {
            static_assert(std::is_same_v<A, std::monostate>,
                          "an internally tagged alternative is a record or std::monostate");
          }
        },
        v);
    out.end_object();
  } else if constexpr (is_variant<T>::value && UntaggedVariant<T>) {
    std::visit(
        [&](const auto& alt) {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (std::is_same_v<A, std::monostate>) out.null();
          else json_write(out, alt);
        },
        v);
  } else if constexpr (is_json_value<T>::value) {
    out.value(v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type");
  }
}

}  // namespace halvorix::base
