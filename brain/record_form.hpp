#pragma once
// The brain's records in their three forms, made from each record's shape
// (base::Shape, fields in declared order) and read back by one set of rules:
//
//   to_value(r)         a value tree (objects keep their keys in byte order;
//                       a float that is not finite is null)
//   write_text(out, r)  compact text in the fields' declared order
//   read_value<T>(v)    the record back from a value tree
//
// Reading follows the brain's reading frame: a record comes from an object
// (entries in key order, unknown keys skipped unread, absent fields none,
// their default or "missing field `k`") or from an array of its fields in
// declared order ("invalid length i, expected struct X with N elements" at
// the first absent field without a default; "..., expected fewer elements in
// array" when too long); every other value is "invalid type: {found},
// expected struct X". Enumerations are a string or an object of one entry
// whose value is null. The first error ends the read; an error names no
// position (only a number key of a map carries one).
//
// A field's rule (base::KeyRule): `must` (absent: an error in both forms),
// `opt` (absent from an object: none; an array must hold it, null for none)
// or the default rule (absent from either form: its default value).
//
// A record with a form of its own specialises Form<T> with any of
//   static Status read(nlohmann::json&, T&);
//   static nlohmann::json value(const T&);
//   static void text(TextOut&, const T&);
//
// This header carries the full JSON library: include it from .cpp files only.

#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/record.hpp"
#include "brain/json_text.hpp"
#include "brain/record_types.hpp"

namespace halvorix::brain {

template <class T>
struct Form;

namespace form {

using json = nlohmann::json;

// "null", "boolean `true`", "integer `5`", "floating point `3.0`",
// "string \"x\"", "sequence", "map".
std::string describe(const json& v);
Error invalid_type(const json& found, std::string_view expected);
Error invalid_value(const json& found, std::string_view expected);
Error invalid_length(size_t n, std::string_view expected);
Error missing_field(std::string_view key);
Error unknown_variant(std::string_view name, std::span<const std::string_view> names);
// "struct X" and "struct X with N elements".
std::string struct_text(std::string_view name);
std::string struct_length_text(std::string_view name, size_t fields);

// A number key of a map, read from its decimal text by the JSON number rule.
Result<uint64_t> read_u64_key(std::string_view key, std::string_view expected);
Result<int64_t> read_i64_key(std::string_view key);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_seq : std::false_type {};
template <class T, class A>
struct is_seq<std::vector<T, A>> : std::true_type {};
template <class T, class A>
struct is_seq<std::deque<T, A>> : std::true_type {};
// A map, or a type of our own that reads and writes as one (kFormMap).
template <class T>
struct is_map : std::bool_constant<requires { T::kFormMap; }> {};
template <class K, class V, class C, class A>
struct is_map<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct is_set : std::false_type {};
template <class K, class C, class A>
struct is_set<std::set<K, C, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_farray : std::false_type {};
template <class T, size_t N>
struct is_farray<std::array<T, N>> : std::true_type {};

template <class T>
concept HasRead = requires(json& v, T& out) {
  { Form<T>::read(v, out) } -> std::same_as<Status>;
};
template <class T>
concept HasValue = requires(const T& r) {
  { Form<T>::value(r) } -> std::same_as<json>;
};
template <class T>
concept HasText = requires(TextOut& o, const T& r) { Form<T>::text(o, r); };

template <class I>
constexpr std::string_view uint_name() {
  if constexpr (std::is_same_v<I, Usize>) return "usize";
  else if constexpr (sizeof(I) == 1) return "u8";
  else if constexpr (sizeof(I) == 2) return "u16";
  else if constexpr (sizeof(I) == 4) return "u32";
  else return "u64";
}

template <base::Worded E>
constexpr auto word_names() {
  constexpr size_t n = base::Words<E>::words.size();
  std::array<std::string_view, n> a{};
  for (size_t i = 0; i < n; ++i) a[i] = base::Words<E>::words[i].second;
  return a;
}

// The variant a value names, by the enumeration rule.
Result<size_t> read_word_index(const json& v, std::span<const std::string_view> names);

// ---- reading ----------------------------------------------------------------
//
// A reader works on a value it owns (json: texts and lists are moved out of
// it) or on one it may only look at (const json: they are copied), such as a
// fact's data.

template <class J>
using ArrayOf = std::conditional_t<std::is_const_v<J>, const json::array_t, json::array_t>;
template <class J>
using ObjectOf = std::conditional_t<std::is_const_v<J>, const json::object_t, json::object_t>;

template <class T, class J>
Status read_into(J& v, T& out);

// The record from a value tree it takes over.
template <class T>
Result<T> read_value(json&& v) {
  T out{};
  json owned = std::move(v);
  HX_TRY(read_into(owned, out));
  return out;
}

// The record from a value tree it only looks at.
template <class T>
Result<T> read_value_of(const json& v) {
  T out{};
  HX_TRY(read_into(v, out));
  return out;
}

template <class J, class T, size_t I>
Status read_member(J& v, T& out) {
  constexpr auto k = base::key_at<I>(base::Shape<T>::keys);
  return read_into(v, out.*(k.member));
}

template <class J, class T, size_t... I>
constexpr auto member_readers(std::index_sequence<I...>) {
  return std::array<Status (*)(J&, T&), sizeof...(I)>{&read_member<J, T, I>...};
}

template <class T, size_t... I>
constexpr auto member_names(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{base::key_at<I>(base::Shape<T>::keys).name...};
}

template <class T, size_t... I>
constexpr auto member_rules(std::index_sequence<I...>) {
  return std::array<base::KeyRule, sizeof...(I)>{base::key_at<I>(base::Shape<T>::keys).rule...};
}

template <base::Described T, class J>
Status read_record(J& v, T& out) {
  constexpr size_t N = base::shape_size<T>();
  static constexpr auto readers = member_readers<J, T>(std::make_index_sequence<N>{});
  static constexpr auto names = member_names<T>(std::make_index_sequence<N>{});
  static constexpr auto rules = member_rules<T>(std::make_index_sequence<N>{});
  if (v.is_array()) {
    auto& arr = v.template get_ref<ArrayOf<J>&>();
    for (size_t i = 0; i < N; ++i) {
      if (i >= arr.size()) {
        for (size_t j = i; j < N; ++j)
          if (!rules[j].array_default)
            return fail(invalid_length(j, struct_length_text(base::Shape<T>::name, N)));
        return ok();
      }
      HX_TRY(readers[i](arr[i], out));
    }
    if (arr.size() > N) return fail(invalid_length(arr.size(), "fewer elements in array"));
    return ok();
  }
  if (!v.is_object()) return fail(invalid_type(v, struct_text(base::Shape<T>::name)));
  std::array<bool, N + 1> seen{};
  for (auto& [key, val] : v.template get_ref<ObjectOf<J>&>()) {
    size_t i = 0;
    while (i < N && names[i] != key) ++i;
    if (i == N) continue;
    seen[i] = true;
    HX_TRY(readers[i](val, out));
  }
  for (size_t i = 0; i < N; ++i)
    if (!seen[i] && rules[i].required) return fail(missing_field(names[i]));
  return ok();
}

template <class T, class J>
Status read_into(J& v, T& out) {
  if constexpr (HasRead<T>) {
    return Form<T>::read(v, out);
  } else if constexpr (base::Described<T>) {
    out = T{};
    return read_record(v, out);
  } else if constexpr (base::Worded<T>) {
    static constexpr auto names = word_names<T>();
    HX_ASSIGN(size_t i, read_word_index(v, names));
    out = base::Words<T>::words[i].first;
    return ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    if constexpr (std::is_const_v<J>) out = v.template get_ref<const std::string&>();
    else out = std::move(v.template get_ref<std::string&>());
    return ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
    out = v.template get<bool>();
    return ok();
  } else if constexpr (std::is_same_v<T, Usize> || (std::is_integral_v<T> && std::is_unsigned_v<T>)) {
    constexpr std::string_view name = uint_name<T>();
    using L = std::numeric_limits<std::conditional_t<std::is_same_v<T, Usize>, size_t, T>>;
    // A value built in memory may hold a non-negative integer as signed.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.template get<int64_t>() >= 0)) {
      uint64_t n = v.template get<uint64_t>();
      if (n > static_cast<uint64_t>(L::max())) return fail(invalid_value(v, name));
      out = static_cast<decltype(L::max())>(n);
      return ok();
    }
    if (v.is_number_integer()) return fail(invalid_value(v, name));
    return fail(invalid_type(v, name));
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return fail(invalid_type(v, "f64"));
    out = v.template get<double>();
    return ok();
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return ok();
    }
    typename T::value_type inner{};
    HX_TRY(read_into(v, inner));
    out = std::move(inner);
    return ok();
  } else if constexpr (is_seq<T>::value) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    auto& arr = v.template get_ref<ArrayOf<J>&>();
    out.clear();
    if constexpr (requires { out.reserve(size_t{}); })
      out.reserve(std::min<size_t>(arr.size(), 1048576 / sizeof(typename T::value_type)));
    for (auto& e : arr) {
      typename T::value_type x{};
      HX_TRY(read_into(e, x));
      out.push_back(std::move(x));
    }
    return ok();
  } else if constexpr (is_set<T>::value) {
    if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
    out.clear();
    for (auto& e : v.template get_ref<ArrayOf<J>&>()) {
      typename T::value_type x{};
      if constexpr (is_pair<typename T::value_type>::value) {
        if (!e.is_array()) return fail(invalid_type(e, "a tuple of size 2"));
      }
      HX_TRY(read_into(e, x));
      out.insert(std::move(x));
    }
    return ok();
  } else if constexpr (is_pair<T>::value) {
    if (!v.is_array()) return fail(invalid_type(v, "a tuple of size 2"));
    auto& arr = v.template get_ref<ArrayOf<J>&>();
    if (arr.empty()) return fail(invalid_length(0, "a tuple of size 2"));
    HX_TRY(read_into(arr[0], out.first));
    if (arr.size() < 2) return fail(invalid_length(1, "a tuple of size 2"));
    HX_TRY(read_into(arr[1], out.second));
    if (arr.size() > 2) return fail(invalid_length(arr.size(), "fewer elements in array"));
    return ok();
  } else if constexpr (is_farray<T>::value) {
    constexpr size_t N = std::tuple_size_v<T>;
    static const std::string expected = "an array of length " + std::to_string(N);
    if (!v.is_array()) return fail(invalid_type(v, expected));
    auto& arr = v.template get_ref<ArrayOf<J>&>();
    for (size_t i = 0; i < N; ++i) {
      if (i >= arr.size()) return fail(invalid_length(i, expected));
      HX_TRY(read_into(arr[i], out[i]));
    }
    if (arr.size() > N) return fail(invalid_length(arr.size(), "fewer elements in array"));
    return ok();
  } else if constexpr (is_map<T>::value) {
    using K = typename T::key_type;
    if (!v.is_object()) return fail(invalid_type(v, "a map"));
    out.clear();
    for (auto& [key, val] : v.template get_ref<ObjectOf<J>&>()) {
      K k{};
      if constexpr (std::is_same_v<K, std::string>) {
        k = key;
      } else if constexpr (std::is_same_v<K, int64_t>) {
        HX_ASSIGN(k, read_i64_key(key));
      } else {
        static_assert(std::is_unsigned_v<K>, "map keys are texts or integers");
        HX_ASSIGN(uint64_t n, read_u64_key(key, uint_name<K>()));
        k = static_cast<K>(n);
      }
      typename T::mapped_type x{};
      HX_TRY(read_into(val, x));
      out.insert_or_assign(std::move(k), std::move(x));
    }
    return ok();
  } else if constexpr (std::is_same_v<T, json>) {
    if constexpr (std::is_const_v<J>) out = v;
    else out = std::move(v);
    return ok();
  } else {
    static_assert(sizeof(T) == 0, "no brain reader for this type");
  }
}

// ---- value trees --------------------------------------------------------------

template <class T>
json to_value(const T& v);

template <class T>
bool empty_member(const T& v) {
  if constexpr (is_optional<T>::value) return !v.has_value();
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

template <class K>
std::string key_text(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) return k;
  else return std::to_string(k);
}

template <class T>
json to_value(const T& v) {
  if constexpr (HasValue<T>) {
    return Form<T>::value(v);
  } else if constexpr (base::Described<T>) {
    json obj = json::object();
    base::for_each_key<T>([&](const auto& k) {
      if (k.rule.never_write) return;
      const auto& m = v.*(k.member);
      if (k.rule.omit_empty && empty_member(m)) return;
      json_map_insert(obj, std::string(k.name), to_value(m));
    });
    return obj;
  } else if constexpr (base::Worded<T>) {
    return json(std::string(base::to_word(v)));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return json(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return json(v);
  } else if constexpr (std::is_same_v<T, Usize>) {
    return json(static_cast<uint64_t>(v.n));
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    return json(static_cast<uint64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    if (v >= 0) return json(static_cast<uint64_t>(v));
    return json(static_cast<int64_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    if (!std::isfinite(v)) return json(nullptr);
    return json(v);
  } else if constexpr (is_optional<T>::value) {
    if (!v) return json(nullptr);
    return to_value(*v);
  } else if constexpr (is_seq<T>::value || is_set<T>::value || is_farray<T>::value) {
    json arr = json::array();
    arr.get_ref<json::array_t&>().reserve(v.size());
    for (const auto& e : v) arr.push_back(to_value(e));
    return arr;
  } else if constexpr (is_pair<T>::value) {
    json arr = json::array();
    arr.push_back(to_value(v.first));
    arr.push_back(to_value(v.second));
    return arr;
  } else if constexpr (is_map<T>::value) {
    json obj = json::object();
    for (const auto& [k, e] : v) json_map_insert(obj, key_text(k), to_value(e));
    return obj;
  } else if constexpr (std::is_same_v<T, json>) {
    return json_value_reserialize(v);
  } else {
    static_assert(sizeof(T) == 0, "no brain value writer for this type");
  }
}

// ---- compact text ---------------------------------------------------------------

template <class T>
void write_text(TextOut& o, const T& v) {
  if constexpr (HasText<T>) {
    Form<T>::text(o, v);
  } else if constexpr (base::Described<T>) {
    o.begin_object();
    base::for_each_key<T>([&](const auto& k) {
      if (k.rule.never_write) return;
      const auto& m = v.*(k.member);
      if (k.rule.omit_empty && empty_member(m)) return;
      o.key(k.name);
      write_text(o, m);
    });
    o.end_object();
  } else if constexpr (base::Worded<T>) {
    o.str(base::to_word(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    o.str(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    o.boolean(v);
  } else if constexpr (std::is_same_v<T, Usize>) {
    o.u64(v.n);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    o.u64(v);
  } else if constexpr (std::is_integral_v<T>) {
    o.i64(v);
  } else if constexpr (std::is_same_v<T, double>) {
    o.f64(v);
  } else if constexpr (is_optional<T>::value) {
    if (v) write_text(o, *v);
    else o.null();
  } else if constexpr (is_seq<T>::value || is_set<T>::value || is_farray<T>::value) {
    o.begin_array();
    for (const auto& e : v) write_text(o, e);
    o.end_array();
  } else if constexpr (is_pair<T>::value) {
    o.begin_array();
    write_text(o, v.first);
    write_text(o, v.second);
    o.end_array();
  } else if constexpr (is_map<T>::value) {
    o.begin_object();
    for (const auto& [k, e] : v) {
      o.key(key_text(k));
      write_text(o, e);
    }
    o.end_object();
  } else if constexpr (std::is_same_v<T, json>) {
    o.value(v);
  } else {
    static_assert(sizeof(T) == 0, "no brain text writer for this type");
  }
}

template <class T>
std::string text_of(const T& v) {
  std::string buf;
  TextOut o(buf);
  write_text(o, v);
  return buf;
}

}  // namespace form

}  // namespace halvorix::brain
