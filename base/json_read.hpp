#pragma once
// Whole-document JSON readers.
//
// A document is read whole: one value of the shape the caller expects, with
// only white space (space, tab, line feed, carriage return) around it. Every
// failure is an Error whose message is the reader's text followed by
// " at line L column C"; the column counts the bytes of the line up to and
// including the byte where the fault was found. The error also carries a
// JsonErrorInfo payload with the bare text and the position.
//
//   HX_ASSIGN(auto tenant, base::from_json<Tenant>(line));        // text
//   HX_ASSIGN(auto tenants, base::from_json_bytes<std::vector<Tenant>>(file));
//   HX_ASSIGN(auto v, base::json_value_from_str(body));           // generic value
//
// The readers know the members listed in api.md; a record (base::Shape) is
// read from an object or from an array of its values in key order; an
// enumeration of words (base::Words) from a string; a std::variant with a
// base::Tagged description from a tagged object; any other type through
// its Codec<T>::read_json(JsonIn&).
//
// Writing a Codec: read with the JsonIn members below. Inside read_object's
// member callback, the value of the member is read by the next read_* or
// skip_value call (the `:` is taken then). A check of the reader's own is
// refused with in.custom("text"): the enclosing object or array gives it the
// position where it was found.

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "base/record.hpp"

namespace halvorix::base {

// What a failed read carries beside its message (Error::payload_as).
struct JsonErrorInfo {
  std::string text;   // the reader's text, without the position
  uint64_t line = 0;  // 0: the error carries no position
  uint64_t column = 0;
  bool placed = false;  // false while an enclosing value may still place it
  bool io = false;      // a failure of the pull source (its own text)
};

// Whether the error (whatever context was added around it) is a JSON read
// or write error, not a failure of the source it was read from.
bool is_json_error(const Error& error);

// A pull source: each call gives the next piece of the input (the view
// lives until the next call), an empty view at the end, or the source's
// error, which then ends the read as it stands.
using JsonPull = std::function<Result<std::string_view>()>;

// A number as the reader found it.
struct JsonNumber {
  enum class Kind : uint8_t { u64, i64, f64 } kind = Kind::u64;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

// The cursor every reader works on. One reader lives for one document.
class JsonIn {
 public:
  // Over text (strings are not checked again) or bytes (every string must be
  // UTF-8).
  JsonIn(std::string_view input, bool check_utf8);
  // Over a pull source; strings are checked as UTF-8.
  explicit JsonIn(JsonPull pull);
  JsonIn(const JsonIn&) = delete;
  JsonIn& operator=(const JsonIn&) = delete;
  ~JsonIn();

  // ---- the cursor -------------------------------------------------------
  // Skips white space (and takes a pending `:` after an object key); the
  // next byte, not taken, or none at the end of the input.
  Result<std::optional<char>> peek();
  // Takes the byte that peek() gave.
  void bump() { ++pos_; }

  // ---- values (each skips the white space before it) --------------------
  // A string; the view lives until the next call on this reader.
  Result<std::string_view> read_str(std::string_view expected = "a string");
  Status read_string(std::string& out, std::string_view expected = "a string");
  Result<bool> read_bool();
  // Any JSON number; anything else is the invalid-type error naming
  // `expected` ("u64", "f64", ...).
  Result<JsonNumber> read_number(std::string_view expected);
  Result<uint64_t> read_u64();
  Result<uint32_t> read_u32();
  Result<int64_t> read_i64();
  Result<int32_t> read_i32();
  Result<double> read_f64();
  // The literal null, then true; false (nothing taken) for anything else.
  Result<bool> read_null();
  // A generic value (objects ordered by key, a repeated key keeps its last value).
  Status read_value(nlohmann::json& out);
  // A value checked for syntax only and dropped (its depth is not counted).
  Status skip_value();
  // A value checked as read_value would check it, without keeping it; its
  // text is given as a view of the input (lives until the next call).
  Result<std::string_view> check_value();
  // A word among `words` given as a string: its index. Another value is the
  // invalid-type error naming "variant identifier".
  Result<size_t> read_variant(std::span<const std::string_view> words);
  // An enumeration of words: a string, or an object holding one word with
  // null (`{"word":null}`).
  Result<size_t> read_unit_enum(std::span<const std::string_view> words);
  // The start of a word value, for words that carry content: a string
  // (`bare` set), or `{`, a key naming one of `words` and its colon (one
  // unit of the nesting budget), after which the caller reads the content
  // and calls close_word_object(). Anything else is "expected value".
  Result<size_t> open_word(std::span<const std::string_view> words, bool& bare);
  // The `}` after a word's content ("expected value" for a second key).
  Status close_word_object();

  // ---- objects and arrays -----------------------------------------------
  // Calls member(key) for each key of an object; the callback reads or skips
  // the value. Anything but an object is the invalid-type error naming
  // `expected`.
  template <class F>
  Status read_object(std::string_view expected, F&& member);
  // Calls element() for each value of an array (the callback reads it).
  template <class F>
  Status read_array(std::string_view expected, F&& element);

  // The steps read_object and read_array are made of, for readers that take
  // either form or a fixed number of values.
  // Takes `{` or `[` (one unit of the nesting budget).
  Status open(char bracket, std::string_view expected);
  // The next key (true) or the closing `}` (false, not taken).
  Result<bool> next_key(std::string_view& key);
  // The same for a key that holds an unsigned number ("12").
  Result<bool> next_u64_key(uint64_t& key);
  // Before the next value of an array: true when there is one, false at
  // `]` (not taken).
  Result<bool> next_element();
  // Ends the object or array opened last, giving back the unit of budget.
  // After a failed body (`body` holds its error) the error is placed where
  // the reader stands, past the closing bracket when it follows.
  Status close(char bracket, Status body);

  // ---- errors -----------------------------------------------------------
  // The invalid-type error for the value ahead (a scalar ahead is taken).
  Error invalid_type(std::string_view expected);
  // A reader's own refusal, placed by the enclosing object or array.
  static Error custom(std::string text);
  // An error placed here (just after what was read last).
  Error error_here(std::string text);
  // Places an error that has no position yet at the current position.
  Error place(Error e);
  // The words of "unknown variant" / "unknown field" listings.
  static std::string one_of(std::span<const std::string_view> names);
  // How a found number is told in errors: "integer `5`", "floating point `1.0`".
  static std::string describe(const JsonNumber& n);

  // ---- the document -----------------------------------------------------
  // End-of-document rule: only white space may follow.
  Status end();
  // The error a document read gives: positioned, or bare when nothing placed
  // it; an error of the pull source wins.
  Error finish(Error e);

  bool checks_utf8() const { return check_utf8_; }
  // The rules of a value already in memory rather than of text: null is told
  // "unit value", and a word that is neither a string nor an object of one
  // key is an invalid type ("string or map") or value ("map with a single
  // key"), not a syntax error.
  void use_value_rules() { value_rules_ = true; }

 private:
  bool more();  // pulls the next piece of a stream; false at the end
  // The next byte after white space (-1 at the end), not taken.
  int ws_peek() {
    for (;;) {
      if (pos_ >= size_ && !more()) return -1;
      char c = data_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
      ++pos_;
    }
  }
  // The next byte (-1 at the end), not taken.
  int raw_peek() {
    if (pos_ >= size_ && !more()) return -1;
    return static_cast<unsigned char>(data_[pos_]);
  }
  // Takes the `:` after a key when one is due.
  Status pre() {
    if (!colon_pending_) return {};
    colon_pending_ = false;
    return take_colon();
  }
  bool& first() { return first_[128 - depth_left_]; }
  uint32_t& taken() { return taken_[128 - depth_left_]; }
  Result<bool> key_start();
  Error syntax_peek(std::string_view text);
  Error syntax_here(std::string_view text);
  Error placed_at(std::string text, size_t index);
  Status take_colon();
  Status parse_ident(const char* rest);
  Result<JsonNumber> parse_number(bool positive);
  Result<std::string_view> parse_string_body();
  Status check_utf8_span(std::string_view s);
  Status ignore_string();
  Status ignore_number();
  Status parse_escape();
  Status ignore_escape();
  Result<uint16_t> hex4();
  Status value_into(nlohmann::json& out);
  Status check_into();

  const char* data_ = nullptr;
  size_t pos_ = 0;
  size_t size_ = 0;
  bool check_utf8_ = false;
  bool colon_pending_ = false;
  bool value_rules_ = false;
  int depth_left_ = 128;
  bool first_[130] = {};
  uint32_t taken_[130] = {};  // the values an open array gave so far
  std::string scratch_;
  std::string stack_;  // brackets of a skipped value
  // A stream keeps what it has read in `owned_`.
  JsonPull pull_;
  std::string owned_;
  std::optional<Error> io_error_;
};

// ---------------------------------------------------------------------------
// Descriptions of tagged variants.
//
// A std::variant whose alternatives are told apart by a tag word:
//
//   template <> struct halvorix::base::Tagged<Claim> {   // Claim = std::variant<Fresh, Unclaimed, Claimed>
//     static constexpr std::string_view name = "Claim";  // "internally tagged enum Claim"
//     static constexpr std::string_view tag = "state";
//     static constexpr std::string_view content = "";    // set: adjacently tagged ("t" + "c")
//     static constexpr std::array<std::string_view, 3> words{"fresh", "unclaimed", "claimed"};
//   };
//
// Internally tagged: the object holds the tag and the members of the
// alternative (a Described struct whose Shape name is the variant's name,
// told as "struct variant Claim::Claimed"; std::monostate for none). The
// array form is the word, then the alternative's values.
// Adjacently tagged: `{tag: word, content: value}` or `[word, value]`; a
// std::monostate alternative has no content.
template <class V>
struct Tagged;

template <class V>
concept TaggedVariant = requires {
  { Tagged<V>::name } -> std::convertible_to<std::string_view>;
  { Tagged<V>::tag } -> std::convertible_to<std::string_view>;
  Tagged<V>::words;
};

template <class V>
constexpr bool tagged_adjacently() {
  if constexpr (requires { Tagged<V>::content; }) return !Tagged<V>::content.empty();
  else return false;
}

// A std::variant read as whichever alternative the value fits, tried in
// order ("data did not match any variant of untagged enum Merges" when none
// does). std::monostate stands for null.
//
//   template <> struct halvorix::base::Untagged<Merges> {
//     static constexpr std::string_view name = "Merges";
//   };
template <class V>
struct Untagged;

template <class V>
concept UntaggedVariant = requires {
  { Untagged<V>::name } -> std::convertible_to<std::string_view>;
};

// The errors of a reader's own checks: they carry the message as it is and
// are placed by the enclosing object or array, like JsonIn::custom.
Error json_error_from_str(std::string_view message);
template <class... A>
Error json_error_from_args(fmt::format_string<A...> f, A&&... a) {
  return json_error_from_str(fmt::format(f, std::forward<A>(a)...));
}
template <class T>
Error json_error_from_display(const T& v) {
  return json_error_from_str(fmt::format("{}", v));
}

// ---------------------------------------------------------------------------
// The generic reader.

template <class T>
Status json_read_into(JsonIn& in, T& out);

template <class T>
Result<T> json_read(JsonIn& in) {
  T v{};
  HX_TRY(json_read_into(in, v));
  return v;
}

// Whole documents.
template <class T>
Result<T> from_json_in(JsonIn& in) {
  T v{};
  auto st = json_read_into(in, v);
  if (st) st = in.end();
  if (!st) return std::unexpected(in.finish(std::move(st).error()));
  return v;
}
template <class T>
Result<T> from_json(std::string_view text) {
  JsonIn in(text, false);
  return from_json_in<T>(in);
}
template <class T>
Result<T> from_json_bytes(std::string_view bytes) {
  JsonIn in(bytes, true);
  return from_json_in<T>(in);
}
template <class T>
Result<T> from_json_pull(JsonPull pull) {
  JsonIn in(std::move(pull));
  return from_json_in<T>(in);
}

Result<nlohmann::json> json_value_from_str(std::string_view text);
Result<nlohmann::json> json_value_from_bytes(std::string_view bytes);
// A generic value pulled piece by piece (an HTTP answer body); the source is
// read to its end.
Result<nlohmann::json> json_value_from_pull(JsonPull pull);

// The texts readers name their shapes with.
std::string json_struct_text(std::string_view name);                           // "struct X"
std::string json_variant_text(std::string_view enum_name, std::string_view v);  // "struct variant E::V"
std::string json_length_text(std::string_view shape, size_t count);             // "... with N elements"

// ---------------------------------------------------------------------------
// Implementation.

template <class F>
Status JsonIn::read_object(std::string_view expected, F&& member) {
  HX_TRY(open('{', expected));
  Status body = [&]() -> Status {
    std::string_view key;
    for (;;) {
      HX_ASSIGN(bool more, next_key(key));
      if (!more) return ok();
      HX_TRY(member(key));
    }
  }();
  return close('}', std::move(body));
}

template <class F>
Status JsonIn::read_array(std::string_view expected, F&& element) {
  HX_TRY(open('[', expected));
  Status body = [&]() -> Status {
    for (;;) {
      HX_ASSIGN(bool more, next_element());
      if (!more) return ok();
      HX_TRY(element());
    }
  }();
  return close(']', std::move(body));
}

namespace detail_json {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_deque : std::false_type {};
template <class T, class A>
struct is_deque<std::deque<T, A>> : std::true_type {};
template <class T>
struct is_str_map : std::false_type {};
template <class V, class C, class A>
struct is_str_map<std::map<std::string, V, C, A>> : std::true_type {};
template <class T>
struct is_u64_map : std::false_type {};
template <class V, class C, class A>
struct is_u64_map<std::map<uint64_t, V, C, A>> : std::true_type {};
template <class T>
struct is_str_set : std::false_type {};
template <class C, class A>
struct is_str_set<std::set<std::string, C, A>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_tuple : std::false_type {};
template <class... A>
struct is_tuple<std::tuple<A...>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class T, size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class T>
concept HasJsonCodecRead = requires(JsonIn& in) {
  { Codec<T>::read_json(in) } -> std::same_as<Result<T>>;
};

template <class T>
using is_json_value = std::is_same<T, nlohmann::json>;

// "u8" .. "i64"
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, bool>) return "a boolean";
  else if constexpr (std::is_unsigned_v<I>) {
    if constexpr (sizeof(I) == 1) return "u8";
    else if constexpr (sizeof(I) == 2) return "u16";
    else if constexpr (sizeof(I) == 4) return "u32";
    else return "u64";
  } else {
    if constexpr (sizeof(I) == 1) return "i8";
    else if constexpr (sizeof(I) == 2) return "i16";
    else if constexpr (sizeof(I) == 4) return "i32";
    else return "i64";
  }
}

std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_length_text(size_t n, std::string_view expected);
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
std::string unknown_field_text(std::string_view key, std::span<const std::string_view> keys);

template <class I>
Status read_int(JsonIn& in, I& out, std::string_view name = int_name<I>()) {
  HX_ASSIGN(JsonNumber n, in.read_number(name));
  using L = std::numeric_limits<I>;
  switch (n.kind) {
    case JsonNumber::Kind::u64:
      if (n.u > static_cast<uint64_t>(L::max()))
        return std::unexpected(in.error_here(invalid_value_text(JsonIn::describe(n), name)));
      out = static_cast<I>(n.u);
      return ok();
    case JsonNumber::Kind::i64:
      if constexpr (std::is_unsigned_v<I>) {
        return std::unexpected(in.error_here(invalid_value_text(JsonIn::describe(n), name)));
      } else {
        if (n.i < static_cast<int64_t>(L::min()))
          return std::unexpected(in.error_here(invalid_value_text(JsonIn::describe(n), name)));
        out = static_cast<I>(n.i);
        return ok();
      }
    case JsonNumber::Kind::f64:
      break;
  }
  return std::unexpected(in.error_here(invalid_type_text(JsonIn::describe(n), name)));
}

template <class T, size_t... I>
constexpr auto key_names(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{key_at<I>(Shape<T>::keys).name...};
}
template <class T, size_t... I>
constexpr auto key_rules(std::index_sequence<I...>) {
  return std::array<KeyRule, sizeof...(I)>{key_at<I>(Shape<T>::keys).rule...};
}

template <class T>
struct RecordInfo {
  static constexpr size_t n = shape_size<T>();
  static constexpr auto names = key_names<T>(std::make_index_sequence<n>{});
  static constexpr auto rules = key_rules<T>(std::make_index_sequence<n>{});
};

template <class T, size_t I>
Status read_member(JsonIn& in, T& out) {
  constexpr auto k = key_at<I>(Shape<T>::keys);
  if constexpr (k.rule.null_reads_nan) {
    static_assert(std::is_floating_point_v<typename decltype(k)::member_type>, "null_reads_nan is for floats");
    HX_ASSIGN(bool null, in.read_null());
    if (null) {
      out.*(k.member) = std::numeric_limits<typename decltype(k)::member_type>::quiet_NaN();
      return ok();
    }
  }
  if constexpr (k.rule.machine_word) {
    using M = typename decltype(k)::member_type;
    static_assert(std::is_unsigned_v<M> && !std::is_same_v<M, bool>, "a machine word is an unsigned count");
    return read_int(in, out.*(k.member), "usize");
  } else if constexpr (k.rule.words != nullptr) {
    using M = typename decltype(k)::member_type;
    static_assert(std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>,
                  "a key's words are texts");
    const std::span<const std::string_view> words(k.rule.words, k.rule.word_count);
    if constexpr (std::is_same_v<M, std::optional<std::string>>) {
      HX_ASSIGN(bool null, in.read_null());
      if (null) {
        out.*(k.member) = std::nullopt;
        return ok();
      }
    }
    HX_ASSIGN(size_t which, in.read_unit_enum(words));
    out.*(k.member) = std::string(words[which]);
    return ok();
  } else if constexpr (k.rule.check != nullptr) {
    using M = typename decltype(k)::member_type;
    static_assert(std::is_same_v<M, std::string> || std::is_same_v<M, std::optional<std::string>>,
                  "a key's check is for texts");
    HX_TRY(json_read_into(in, out.*(k.member)));
    std::string refusal;
    if constexpr (std::is_same_v<M, std::string>) refusal = k.rule.check(out.*(k.member));
    else if (out.*(k.member)) refusal = k.rule.check(*(out.*(k.member)));
    if (!refusal.empty()) return std::unexpected(JsonIn::custom(std::move(refusal)));
    return ok();
  } else {
    return json_read_into(in, out.*(k.member));
  }
}
template <class T, size_t... I>
constexpr auto member_readers(std::index_sequence<I...>) {
  return std::array<Status (*)(JsonIn&, T&), sizeof...(I)>{&read_member<T, I>...};
}

inline size_t find_key(std::span<const std::string_view> names, std::string_view key) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i].size() == key.size() && std::memcmp(names[i].data(), key.data(), key.size()) == 0)
      return i;
  return names.size();
}

template <Described T>
const std::string& struct_text() {
  static const std::string text = json_struct_text(Shape<T>::name);
  return text;
}

// Reads a record from its object or array form; `expected` names it.
template <Described T>
Status read_record(JsonIn& in, T& out, std::string_view expected, bool strict) {
  using Info = RecordInfo<T>;
  constexpr size_t N = Info::n;
  static constexpr auto readers = member_readers<T>(std::make_index_sequence<N>{});
  HX_ASSIGN(auto c, in.peek());
  if (c && *c == '[') {
    HX_TRY(in.open('[', expected));
    Status body = [&]() -> Status {
      for (size_t i = 0; i < N; ++i) {
        HX_ASSIGN(bool more, in.next_element());
        if (!more) {
          for (size_t j = i; j < N; ++j)
            if (!Info::rules[j].array_default)
              return std::unexpected(
                  JsonIn::custom(invalid_length_text(j, json_length_text(expected, N))));
          return ok();
        }
        HX_TRY(readers[i](in, out));
      }
      return ok();
    }();
    return in.close(']', std::move(body));
  }
  std::array<bool, N + 1> seen{};
  HX_TRY(in.read_object(expected, [&](std::string_view key) -> Status {
    size_t i = find_key(Info::names, key);
    if (i == N) {
      if (strict) return std::unexpected(JsonIn::custom(unknown_field_text(key, Info::names)));
      return in.skip_value();
    }
    if (seen[i]) return std::unexpected(JsonIn::custom(duplicate_field_text(Info::names[i])));
    seen[i] = true;
    return readers[i](in, out);
  }));
  for (size_t i = 0; i < N; ++i)
    if (!seen[i] && Info::rules[i].required)
      return std::unexpected(in.place(JsonIn::custom(missing_field_text(Info::names[i]))));
  return ok();
}

template <class Tup, size_t... I>
Status read_tuple(JsonIn& in, Tup& out, std::index_sequence<I...>) {
  constexpr size_t N = sizeof...(I);
  static const std::string expected = "a tuple of size " + std::to_string(N);
  HX_TRY(in.open('[', expected));
  Status body = [&]() -> Status {
    Status st = ok();
    size_t at = 0;
    auto one = [&](auto& slot) -> bool {
      if (!st) return false;
      auto more = in.next_element();
      if (!more) { st = std::unexpected(std::move(more).error()); return false; }
      if (!*more) {
        st = std::unexpected(JsonIn::custom(invalid_length_text(at, expected)));
        return false;
      }
      st = json_read_into(in, slot);
      ++at;
      return static_cast<bool>(st);
    };
    (one(std::get<I>(out)) && ...);
    return st;
  }();
  return in.close(']', std::move(body));
}

template <class T, size_t N>
Status read_fixed_array(JsonIn& in, std::array<T, N>& out) {
  static const std::string expected = "an array of length " + std::to_string(N);
  HX_TRY(in.open('[', expected));
  Status body = [&]() -> Status {
    for (size_t i = 0; i < N; ++i) {
      HX_ASSIGN(bool more, in.next_element());
      if (!more) return std::unexpected(JsonIn::custom(invalid_length_text(i, expected)));
      HX_TRY(json_read_into(in, out[i]));
    }
    return ok();
  }();
  return in.close(']', std::move(body));
}

// Tagged variants -----------------------------------------------------------

template <class V>
const std::string& tagged_text() {
  static const std::string text =
      std::string(tagged_adjacently<V>() ? "adjacently tagged enum " : "internally tagged enum ") +
      std::string(Tagged<V>::name);
  return text;
}

template <class V, class A>
const std::string& alternative_text() {
  static const std::string text = json_variant_text(Tagged<V>::name, Shape<A>::name);
  return text;
}

// Emplaces alternative `i` of V and reads it with f(in, alternative&).
template <class V, class F, size_t... I>
Status with_alternative(V& out, size_t i, F&& f, std::index_sequence<I...>) {
  Status st = ok();
  ((i == I ? (st = f(out.template emplace<I>()), true) : false) || ...);
  return st;
}

template <class V, size_t... I>
constexpr std::array<bool, sizeof...(I)> unit_alternatives(std::index_sequence<I...>) {
  return {std::is_same_v<std::variant_alternative_t<I, V>, std::monostate>...};
}

// A buffered member of a tagged object, read once the tag is known.
struct KeptMember {
  std::string key;
  std::string raw;
};

// Builds the object or array text of kept members, for a second reader.
std::string kept_text(const std::vector<KeptMember>& kept, bool as_array);
// Re-reads kept members: the error of the second reader is placed where
// `outer` stands.
Error replace_kept_error(JsonIn& outer, Error inner);

template <class V, class A>
Status read_tagged_alternative(JsonIn& in, A& alt) {
  if constexpr (std::is_same_v<A, std::monostate>) {
    // No members: whatever the object holds besides the tag is dropped.
    HX_ASSIGN(auto c, in.peek());
    if (c && *c == '[')
      return in.read_array("a sequence", [&]() -> Status { return in.skip_value(); });
    return in.read_object("a map", [&](std::string_view) -> Status { return in.skip_value(); });
  } else if constexpr (Described<A>) {
    return read_record(in, alt, alternative_text<V, A>(), shape_strict<A>());
  } else {
    return json_read_into(in, alt);
  }
}

template <class V>
Status read_internally_tagged(JsonIn& in, V& out) {
  constexpr size_t N = std::variant_size_v<V>;
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(Tagged<V>::words)>> == N,
                "one word per alternative");
  static constexpr std::array<std::string_view, N> words = [] {
    std::array<std::string_view, N> w{};
    for (size_t i = 0; i < N; ++i) w[i] = Tagged<V>::words[i];
    return w;
  }();
  const std::string& expected = tagged_text<V>();
  constexpr std::string_view tag = Tagged<V>::tag;
  HX_ASSIGN(auto c, in.peek());
  bool as_array = c && *c == '[';
  std::optional<size_t> which;
  std::vector<KeptMember> kept;
  if (as_array) {
    HX_TRY(in.open('[', expected));
    Status body = [&]() -> Status {
      HX_ASSIGN(bool more, in.next_element());
      if (!more) return std::unexpected(JsonIn::custom(missing_field_text(tag)));
      HX_ASSIGN(which, in.read_variant(words));
      for (;;) {
        HX_ASSIGN(bool more2, in.next_element());
        if (!more2) return ok();
        HX_ASSIGN(auto raw, in.check_value());
        kept.push_back({{}, std::string(raw)});
      }
    }();
    HX_TRY(in.close(']', std::move(body)));
  } else {
    if (!c || *c != '{') return std::unexpected(in.invalid_type(expected));
    HX_TRY(in.read_object(expected, [&](std::string_view key) -> Status {
      if (key == tag) {
        if (which) return std::unexpected(JsonIn::custom(duplicate_field_text(tag)));
        HX_ASSIGN(which, in.read_variant(words));
        return ok();
      }
      std::string k(key);
      HX_ASSIGN(auto raw, in.check_value());
      kept.push_back({std::move(k), std::string(raw)});
      return ok();
    }));
    if (!which) return std::unexpected(in.place(JsonIn::custom(missing_field_text(tag))));
  }
  std::string text = kept_text(kept, as_array);
  JsonIn second(text, false);
  Status st = with_alternative(
      out, *which,
      [&](auto& alt) -> Status {
        using A = std::remove_cvref_t<decltype(alt)>;
        HX_TRY((read_tagged_alternative<V, A>(second, alt)));
        return second.end();
      },
      std::make_index_sequence<N>{});
  if (!st) return std::unexpected(replace_kept_error(in, std::move(st).error()));
  return ok();
}

template <class V>
Status read_adjacently_tagged(JsonIn& in, V& out) {
  constexpr size_t N = std::variant_size_v<V>;
  static constexpr std::array<std::string_view, N> words = [] {
    std::array<std::string_view, N> w{};
    for (size_t i = 0; i < N; ++i) w[i] = Tagged<V>::words[i];
    return w;
  }();
  const std::string& expected = tagged_text<V>();
  constexpr std::string_view tag = Tagged<V>::tag;
  constexpr std::string_view content = Tagged<V>::content;
  auto read_content = [&](JsonIn& src, size_t which) -> Status {
    return with_alternative(
        out, which,
        [&](auto& alt) -> Status {
          using A = std::remove_cvref_t<decltype(alt)>;
          if constexpr (std::is_same_v<A, std::monostate>) {
            HX_ASSIGN(bool null, src.read_null());
            if (!null) return std::unexpected(src.invalid_type("unit"));
            return ok();
          } else if constexpr (Described<A>) {
            return read_record(src, alt, alternative_text<V, A>(), shape_strict<A>());
          } else {
            return json_read_into(src, alt);
          }
        },
        std::make_index_sequence<N>{});
  };
  static constexpr auto units = unit_alternatives<V>(std::make_index_sequence<N>{});
  HX_ASSIGN(auto c, in.peek());
  if (c && *c == '[') {
    HX_TRY(in.open('[', expected));
    Status body = [&]() -> Status {
      HX_ASSIGN(bool more, in.next_element());
      if (!more) return std::unexpected(JsonIn::custom(invalid_length_text(0, expected)));
      HX_ASSIGN(size_t which, in.read_variant(words));
      HX_ASSIGN(bool more2, in.next_element());
      if (!more2) return std::unexpected(JsonIn::custom(invalid_length_text(1, expected)));
      return read_content(in, which);
    }();
    return in.close(']', std::move(body));
  }
  if (!c || *c != '{') return std::unexpected(in.invalid_type(expected));
  std::optional<size_t> which;
  bool have_content = false;
  std::optional<std::string> buffered;
  HX_TRY(in.read_object(expected, [&](std::string_view key) -> Status {
    if (key == tag) {
      if (which) return std::unexpected(JsonIn::custom(duplicate_field_text(tag)));
      HX_ASSIGN(which, in.read_variant(words));
      return ok();
    }
    if (key == content) {
      if (have_content) return std::unexpected(JsonIn::custom(duplicate_field_text(content)));
      have_content = true;
      if (which) return read_content(in, *which);
      HX_ASSIGN(auto raw, in.check_value());
      buffered = std::string(raw);
      return ok();
    }
    return in.skip_value();
  }));
  if (!which) return std::unexpected(in.place(JsonIn::custom(missing_field_text(tag))));
  if (!have_content) {
    if (units[*which])
      return with_alternative(out, *which, [](auto&) -> Status { return ok(); },
                              std::make_index_sequence<N>{});
    return std::unexpected(in.place(JsonIn::custom(missing_field_text(content))));
  }
  if (buffered) {
    JsonIn second(*buffered, false);
    Status st = read_content(second, *which);
    if (st) st = second.end();
    if (!st) return std::unexpected(replace_kept_error(in, std::move(st).error()));
  }
  return ok();
}

template <class V>
Status read_untagged(JsonIn& in, V& out) {
  constexpr size_t N = std::variant_size_v<V>;
  HX_ASSIGN(auto raw, in.check_value());
  std::string text(raw);
  bool matched = false;
  [&]<size_t... I>(std::index_sequence<I...>) {
    auto attempt = [&]<size_t J>() -> bool {
      using A = std::variant_alternative_t<J, V>;
      JsonIn second(text, false);
      A alt{};
      Status st;
      if constexpr (std::is_same_v<A, std::monostate>) {
        auto null = second.read_null();
        st = !null ? Status(std::unexpected(std::move(null).error()))
                   : (*null ? Status() : Status(std::unexpected(second.invalid_type("unit"))));
      } else if constexpr (Described<A>) {
        static const std::string expected = json_variant_text(Untagged<V>::name, Shape<A>::name);
        st = read_record(second, alt, expected, shape_strict<A>());
      } else {
        st = json_read_into(second, alt);
      }
      if (st) st = second.end();
      if (!st) return false;
      out.template emplace<J>(std::move(alt));
      return true;
    };
    matched = (attempt.template operator()<I>() || ...);
  }(std::make_index_sequence<N>{});
  if (!matched)
    return std::unexpected(
        JsonIn::custom(fmt::format("data did not match any variant of untagged enum {}", Untagged<V>::name)));
  return ok();
}

}  // namespace detail_json

template <class T>
Status json_read_into(JsonIn& in, T& out) {
  using namespace detail_json;
  if constexpr (HasJsonCodecRead<T>) {
    HX_ASSIGN(out, Codec<T>::read_json(in));
    return ok();
  } else if constexpr (Described<T>) {
    return read_record(in, out, struct_text<T>(), shape_strict<T>());
  } else if constexpr (Worded<T>) {
    static constexpr auto names = [] {
      constexpr size_t n = Words<T>::words.size();
      std::array<std::string_view, n> a{};
      for (size_t i = 0; i < n; ++i) a[i] = Words<T>::words[i].second;
      return a;
    }();
    HX_ASSIGN(size_t i, in.read_unit_enum(names));
    out = Words<T>::words[i].first;
    return ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return in.read_string(out);
  } else if constexpr (std::is_same_v<T, bool>) {
    HX_ASSIGN(out, in.read_bool());
    return ok();
  } else if constexpr (std::is_integral_v<T>) {
    return read_int(in, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    HX_ASSIGN(double d, in.read_f64());
    out = static_cast<T>(d);
    return ok();
  } else if constexpr (is_optional<T>::value) {
    HX_ASSIGN(bool null, in.read_null());
    if (null) {
      out.reset();
      return ok();
    }
    if (!out) out.emplace();
    return json_read_into(in, *out);
  } else if constexpr (is_vector<T>::value || is_deque<T>::value) {
    out.clear();
    return in.read_array("a sequence", [&]() -> Status {
      out.emplace_back();
      return json_read_into(in, out.back());
    });
  } else if constexpr (is_str_set<T>::value) {
    out.clear();
    std::string item;
    return in.read_array("a sequence", [&]() -> Status {
      HX_TRY(in.read_string(item));
      out.insert(item);
      return ok();
    });
  } else if constexpr (is_str_map<T>::value) {
    out.clear();
    return in.read_object("a map", [&](std::string_view key) -> Status {
      typename T::mapped_type v{};
      std::string k(key);
      HX_TRY(json_read_into(in, v));
      out.insert_or_assign(std::move(k), std::move(v));
      return ok();
    });
  } else if constexpr (is_u64_map<T>::value) {
    out.clear();
    HX_TRY(in.open('{', "a map"));
    Status body = [&]() -> Status {
      uint64_t k = 0;
      for (;;) {
        HX_ASSIGN(bool more, in.next_u64_key(k));
        if (!more) return ok();
        typename T::mapped_type v{};
        HX_TRY(json_read_into(in, v));
        out.insert_or_assign(k, std::move(v));
      }
    }();
    return in.close('}', std::move(body));
  } else if constexpr (is_pair<T>::value) {
    std::tuple<typename T::first_type&, typename T::second_type&> refs{out.first, out.second};
    return read_tuple(in, refs, std::make_index_sequence<2>{});
  } else if constexpr (is_tuple<T>::value) {
    return read_tuple(in, out, std::make_index_sequence<std::tuple_size_v<T>>{});
  } else if constexpr (is_std_array<T>::value) {
    return read_fixed_array(in, out);
  } else if constexpr (is_variant<T>::value && TaggedVariant<T>) {
    if constexpr (tagged_adjacently<T>()) return read_adjacently_tagged(in, out);
    else return read_internally_tagged(in, out);
  } else if constexpr (is_variant<T>::value && UntaggedVariant<T>) {
    return read_untagged(in, out);
  } else if constexpr (is_json_value<T>::value) {
    return in.read_value(out);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

}  // namespace halvorix::base
