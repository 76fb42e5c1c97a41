#pragma once
// Descriptions of records, read by the JSON and YAML readers and writers.
//
// A record is a plain struct. Its shape is told once, by specialising Shape:
//
//   struct Tenant { std::string name; uint64_t since = 0; };
//   template <> struct halvorix::base::Shape<Tenant> {
//     static constexpr std::string_view name = "Tenant";
//     static constexpr bool strict = false;  // unknown keys: skipped
//     static constexpr auto keys = KeyList{
//         key("name", &Tenant::name, must),
//         key("since", &Tenant::since)};
//   };
//
// KeyList holds the keys (a std::tuple works too, but costs every unit that
// includes the record far more compile time and memory: each record has key
// types of its own, and std::tuple's machinery is instantiated for each).
// Keys are listed in declared order: writers write them in that order,
// readers fill absent ones from a default-constructed record (or refuse the
// record when the key is required) and accept the array form in that order.
//
// An enumeration of plain words specialises Words:
//
//   template <> struct halvorix::base::Words<Market> {
//     static constexpr std::string_view name = "Market";
//     static constexpr std::array<std::pair<Market, std::string_view>, 2> words{{
//         {Market::on_demand, "on_demand"}, {Market::spot, "spot"}}};
//   };
//
// A type with a form of its own specialises Codec<T> with any of
//   static Result<T> read_json(base::JsonIn&);
//   static void write_json(base::JsonOut&, const T&);
//   static Result<T> read_yaml(const base::YamlNode&, base::YamlCtx&);
// (see json_read.hpp, json_write.hpp, yaml_read.hpp).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace halvorix::base {

struct KeyRule {
  // Absent from the object form: refused ("missing field `k`") when true,
  // else the member keeps its default value.
  bool required = false;
  // Absent from the end of the array form: takes its default when true.
  bool array_default = true;
  // Writers leave the key out when its value is empty: an empty optional,
  // text, list or map.
  bool omit_empty = false;
  // Writers leave the key out always (read-only keys).
  bool never_write = false;
  // A float the writers spell null when it is not finite: null reads back as
  // not-a-number instead of failing the record.
  bool null_reads_nan = false;
  // A text key's own check, run right after its value is read: the message
  // that refuses the text (placed just after it), or empty when it passes.
  std::string (*check)(std::string_view) = nullptr;
  // An unsigned count kept as a machine word: the readers' errors name it
  // "usize" rather than by its width.
  bool machine_word = false;
  // A text key that holds one of these words, read as any word value is: a
  // string, or an object of the one word with null; another text is an
  // unknown variant and any other value "expected value". A text or null
  // key takes null as no word.
  const std::string_view* words = nullptr;
  size_t word_count = 0;
};

inline constexpr KeyRule must{.required = true, .array_default = false};
inline constexpr KeyRule omit_empty{.omit_empty = true};
// A required float that may have been written as null (not finite).
inline constexpr KeyRule must_float{.required = true, .array_default = false, .null_reads_nan = true};

template <class R, class M>
struct Key {
  std::string_view name;
  M R::*member;
  KeyRule rule{};
  using record_type = R;
  using member_type = M;
};

template <class R, class M>
constexpr Key<R, M> key(std::string_view name, M R::*member, KeyRule rule = {}) {
  return Key<R, M>{name, member, rule};
}

// A record's keys in order: a plain aggregate, one slot per key.
template <size_t I, class K>
struct KeySlot {
  K key;
};
template <class Seq, class... K>
struct KeyListSlots;
template <size_t... I, class... K>
struct KeyListSlots<std::index_sequence<I...>, K...> : KeySlot<I, K>... {};
template <class... K>
struct KeyList : KeyListSlots<std::index_sequence_for<K...>, K...> {
  static constexpr size_t size = sizeof...(K);
};
template <class... K>
KeyList(K...) -> KeyList<K...>;

// The key at place I.
template <size_t I, class K>
constexpr const K& key_at(const KeySlot<I, K>& slot) {
  return slot.key;
}
template <size_t I, class... K>
constexpr const auto& key_at(const std::tuple<K...>& keys) {
  return std::get<I>(keys);
}

namespace detail_record {
template <class... K, size_t... I, class F>
constexpr void apply_slots(const KeyListSlots<std::index_sequence<I...>, K...>& slots, F&& f) {
  f(static_cast<const KeySlot<I, K>&>(slots).key...);
}
template <class... A, class... B, size_t... I, size_t... J>
constexpr KeyList<A..., B...> cat_keys(const KeyList<A...>& a, const KeyList<B...>& b, std::index_sequence<I...>,
                                       std::index_sequence<J...>) {
  return {key_at<I>(a)..., key_at<J>(b)...};
}
template <class L>
struct key_count : std::tuple_size<L> {};
template <class... K>
struct key_count<KeyList<K...>> : std::integral_constant<size_t, sizeof...(K)> {};
}  // namespace detail_record

// Calls f(k...) with every key of the list.
template <class... K, class F>
constexpr void apply_keys(const KeyList<K...>& keys, F&& f) {
  detail_record::apply_slots<K...>(keys, f);
}
template <class... K, class F>
constexpr void apply_keys(const std::tuple<K...>& keys, F&& f) {
  std::apply(f, keys);
}

// The keys of a, then those of b.
template <class... A, class... B>
constexpr KeyList<A..., B...> key_list_cat(const KeyList<A...>& a, const KeyList<B...>& b) {
  return detail_record::cat_keys(a, b, std::index_sequence_for<A...>{}, std::index_sequence_for<B...>{});
}

template <class T>
struct Shape;  // specialised per record

template <class T>
concept Described = requires {
  { Shape<T>::name } -> std::convertible_to<std::string_view>;
  Shape<T>::keys;
};

template <class T>
constexpr bool shape_strict() {
  if constexpr (requires { Shape<T>::strict; }) return Shape<T>::strict;
  else return false;
}

template <class T>
constexpr size_t shape_size() {
  return detail_record::key_count<std::remove_cvref_t<decltype(Shape<T>::keys)>>::value;
}

// Calls f(key) for every key of T, in order.
template <class T, class F>
constexpr void for_each_key(F&& f) {
  apply_keys(Shape<T>::keys, [&](const auto&... k) { (f(k), ...); });
}

template <class E>
struct Words;  // specialised per enumeration of words

template <class E>
concept Worded = requires {
  Words<E>::words;
  { Words<E>::name } -> std::convertible_to<std::string_view>;
};

template <Worded E>
constexpr std::string_view to_word(E e) {
  for (const auto& [v, w] : Words<E>::words)
    if (v == e) return w;
  return {};
}

template <Worded E>
constexpr std::optional<E> from_word(std::string_view w) {
  for (const auto& [v, word] : Words<E>::words)
    if (word == w) return v;
  return std::nullopt;
}

template <class T>
struct Codec;  // specialised by types with a form of their own

}  // namespace halvorix::base
