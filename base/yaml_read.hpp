#pragma once
// Configuration YAML: one document read into records under one set of rules.
//
//   HX_ASSIGN(auto file, base::from_yaml<BranchFile>(text));     // text rules
//   HX_ASSIGN(auto tree, base::yaml_value_from_text(text));      // generic value
//   HX_ASSIGN(auto step, base::from_yaml_value<Release>(node));  // tree rules
//
// Text rules (from_yaml, yaml_read_into over a YamlNode): any scalar is a
// text as written; true/false only as the six plain words; numbers only as
// plain scalars; null (nothing, ~, null, Null, NULL) is an absent optional;
// an empty value is an empty record, list or map. A record (base::Shape)
// refuses an unknown key when strict, a repeated key before its value is
// read, and a missing required key; absent keys take their values from a
// default-constructed record. A map of names keeps the later of a repeated
// name. An enumeration (base::Words) is a word, plain or quoted, or the word
// as a tag (`!auto`) on an empty node.
//
// Tree rules (from_yaml_value, yaml_value_read_into over a YamlValue):
// scalars are typed (a number is not a text), null stands for an empty
// record, list or map, tags are looked through except on words, which are
// a string or a tagged null.
//
// Untagged choices: a std::variant with an Untagged<V> description (or a
// Codec calling yaml_read_untagged) buffers the node as a YamlValue, refuses
// any `!tag` inside, then tries each alternative in order under the choice
// rules; none fitting gives "data did not match any variant of untagged
// enum <name>". Inside a choice a record is a mapping or the list of its
// values in key order (a shape with `static constexpr bool sequence_form =
// false` takes a mapping only), and a word is a string or a mapping of the
// word alone to null.
//
// Positional records: a shape with `static constexpr bool positional = true`
// is also read, under every rule set, from the sequence of its values in key
// order; the sequence may stop where every later key has a default, and one
// longer than the record is refused ("invalid length 41, expected struct
// Backend with 40 elements").
//
// Errors: the message, then the key path and position of the innermost node
// the error left: "checks.lint: missing field `run` at line 3 column 5". A
// refusal made by a reader of its own (yaml_error_custom, or any Error
// without a YamlErrorInfo payload) is placed by the mapping or sequence that
// holds the value. Documents hold at most 128 levels of nesting, and the
// nodes their aliases replay number at most 100 times the document's events.
//
// A Codec<T> may give:
//   static Result<T> read_yaml(const YamlNode&, YamlCtx&);        // text rules
//   static Result<T> read_yaml_value(const YamlValue&, YamlCtx&);  // tree and choice rules
//   static YamlValue write_yaml(const T&);
// A type with read_yaml only is read from a tree through a node copy of it.

#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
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

// A place in the text; line and column count from 1, 0 for no place.
struct YamlMark {
  uint32_t line = 0;
  uint32_t column = 0;
  uint64_t index = 0;  // byte offset
  bool known() const { return line != 0; }
  friend bool operator==(const YamlMark&, const YamlMark&) = default;
};

// What a failed read carries beside its message (Error::payload_as).
struct YamlErrorInfo {
  std::string message;  // the reader's text, without path and position
  std::string path;     // keys from the root joined by ".", indexes as "[i]"
  YamlMark mark;
  bool placed = false;  // false while a holding mapping or sequence may still place it
  bool syntax = false;  // the syntax layer's: `message` holds its position already
};

// ---------------------------------------------------------------------------
// The generic value: null, true/false, numbers, text, list, mapping (entries
// in order, each key once) or a tagged value. One value is 48 bytes: its
// kind, its place, and one of a number, a text or its kids.
class YamlValue {
 public:
  enum class Kind : uint8_t { null, boolean, u64, i64, f64, string, sequence, mapping, tagged };

  YamlValue() noexcept : u_(0) {}
  YamlValue(const YamlValue& o);
  YamlValue(YamlValue&& o) noexcept : u_(0) { take(std::move(o)); }
  YamlValue& operator=(const YamlValue& o);
  YamlValue& operator=(YamlValue&& o) noexcept {
    if (!owns()) take(std::move(o));
    else if (this != &o) move_from(std::move(o));
    return *this;
  }
  ~YamlValue() {
    if (owns()) drop();
  }

  static YamlValue null_value() { return YamlValue(); }
  static YamlValue boolean(bool b);
  static YamlValue u64(uint64_t n);
  static YamlValue i64(int64_t n);  // a non-negative value is held as u64
  static YamlValue f64(double d);
  static YamlValue string(std::string s);
  static YamlValue sequence(std::vector<YamlValue> items = {});
  static YamlValue mapping();
  // The tag without its leading `!` ("release" for `!release`).
  static YamlValue tagged(std::string tag, YamlValue value);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_bool() const { return kind_ == Kind::boolean; }
  bool is_number() const { return kind_ == Kind::u64 || kind_ == Kind::i64 || kind_ == Kind::f64; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_sequence() const { return kind_ == Kind::sequence; }
  bool is_mapping() const { return kind_ == Kind::mapping; }
  bool is_tagged() const { return kind_ == Kind::tagged; }

  // Of another kind: false, 0, or the empty text.
  bool as_bool() const { return kind_ == Kind::boolean && b_; }
  uint64_t as_u64() const { return kind_ == Kind::u64 ? u_ : 0; }
  int64_t as_i64() const {
    return kind_ == Kind::u64 ? static_cast<int64_t>(u_) : kind_ == Kind::i64 ? i_ : 0;
  }
  double as_f64() const;  // any number
  const std::string& str() const { return kind_ == Kind::string ? s_ : empty_text(); }  // a string's text
  const std::string& tag() const { return kind_ == Kind::tagged ? kids_[0].s_ : empty_text(); }  // a tagged value's tag
  // A tagged value's value (a value of another kind: itself).
  const YamlValue& inner() const { return kind_ == Kind::tagged ? kids_[1] : *this; }
  YamlValue& inner() { return kind_ == Kind::tagged ? kids_[1] : *this; }
  // Looks through any tags.
  const YamlValue& untagged() const;
  YamlValue& untagged() { return const_cast<YamlValue&>(static_cast<const YamlValue*>(this)->untagged()); }

  // Sequences: the items; mappings: the number of entries.
  size_t size() const { return kind_ == Kind::mapping ? kids_.size() / 2 : kind_ == Kind::sequence ? kids_.size() : 0; }
  // A sequence's items, a mapping's keys and values in turn; none for other
  // kinds. Changing them makes a value of another kind an empty sequence first.
  const std::vector<YamlValue>& items() const { return has_kids() && kind_ != Kind::tagged ? kids_ : no_items(); }
  std::vector<YamlValue>& items();
  void push(YamlValue v) { items().push_back(std::move(v)); }

  const YamlValue& key(size_t i) const { return kids_[2 * i]; }
  const YamlValue& value(size_t i) const { return kids_[2 * i + 1]; }
  YamlValue& value(size_t i) { return kids_[2 * i + 1]; }
  // The value of a key, or null when the mapping has no such key.
  const YamlValue* find(const YamlValue& key) const;
  const YamlValue* find(std::string_view key) const;
  YamlValue* find(std::string_view key);
  // Adds an entry at the end; false (nothing changed) when the key is there.
  bool insert(YamlValue key, YamlValue value);
  // Adds an entry at the end even when the key is there (a buffered node
  // keeps what the text says; its reader judges repeats).
  void append(YamlValue key, YamlValue value);
  // Sets the value of a string key, adding the entry at the end when absent.
  void set(std::string_view key, YamlValue value);
  bool erase(std::string_view key);
  // Removes the entry of the key by moving the mapping's last entry into
  // its place (the YAML mapping's own removal, so the order changes); false
  // when the key is not there.
  bool swap_remove(const YamlValue& key);

  YamlMark mark() const { return YamlMark{.line = line_, .column = column_, .index = index_}; }
  // Byte offsets past 4 GiB are kept as 4 GiB.
  void set_mark(YamlMark m);

  // Values compare by value; mappings whatever the order of their entries;
  // marks are not compared. The string "1" and the number 1 differ.
  friend bool operator==(const YamlValue& a, const YamlValue& b);
  // A hash that agrees with ==: equal values hash alike.
  friend size_t yaml_value_hash(const YamlValue& v);

 private:
  bool has_kids() const { return kind_ == Kind::sequence || kind_ == Kind::mapping || kind_ == Kind::tagged; }
  // Becomes an empty mapping or sequence unless it holds kids already.
  std::vector<YamlValue>& kids_for(Kind kind);
  // Holds a text or kids (the kinds from string on).
  bool owns() const { return kind_ >= Kind::string; }
  void drop() noexcept;
  // Takes o's content into a value that owns nothing.
  void take(YamlValue&& o) noexcept {
    kind_ = o.kind_;
    line_ = o.line_;
    column_ = o.column_;
    index_ = o.index_;
    if (o.owns()) take_owned(std::move(o));
    else u_ = o.u_;
  }
  void take_owned(YamlValue&& o) noexcept;
  void move_from(YamlValue&& o) noexcept;
  void copy(const YamlValue& o);
  static const std::string& empty_text();
  static const std::vector<YamlValue>& no_items();

  Kind kind_ = Kind::null;
  uint32_t line_ = 0;
  uint32_t column_ = 0;
  uint32_t index_ = 0;
  union {
    bool b_;
    uint64_t u_;
    int64_t i_;
    double f_;
    std::string s_;  // string text
    // Items; mapping keys and values in turn; tagged: its tag as a string,
    // then the value.
    std::vector<YamlValue> kids_;
  };
};
size_t yaml_value_hash(const YamlValue& v);

// ---------------------------------------------------------------------------
// The document as written: nodes with their tags, styles, positions and
// texts, repeated keys kept, aliases as links to their anchored node. A node
// is 40 bytes; its text, kids and tag live in its document.
class YamlNode {
 public:
  enum class Kind : uint8_t { scalar, sequence, mapping, alias };

  Kind kind() const { return kind_; }
  // A scalar written without quotes or block indicator.
  bool plain() const { return plain_; }
  // "" none; local tags as written ("!auto"); core tags in full ("tag:yaml.org,2002:str").
  std::string_view tag() const { return tag_ ? std::string_view(*tag_) : std::string_view(); }
  // A scalar's text; a plain null as written ("", "~", "null").
  std::string_view text() const {
    return kind_ == Kind::scalar ? std::string_view(static_cast<const char*>(data_), count_) : std::string_view();
  }
  YamlMark mark() const { return YamlMark{.line = line_, .column = column_, .index = index_}; }
  // Sequence items; mapping key, value, key, value, ...
  std::span<const YamlNode* const> kids() const {
    if (kind_ != Kind::sequence && kind_ != Kind::mapping) return {};
    return {static_cast<const YamlNode* const*>(data_), count_};
  }
  // An alias: the anchored node.
  const YamlNode* target() const { return kind_ == Kind::alias ? static_cast<const YamlNode*>(data_) : nullptr; }
  // The nodes written from this one to its end, itself included, an alias
  // inside counting one: what a read replays when an alias leads here.
  size_t span() const { return span_; }

  bool is_scalar() const { return kind_ == Kind::scalar; }
  bool is_sequence() const { return kind_ == Kind::sequence; }
  bool is_mapping() const { return kind_ == Kind::mapping; }
  bool is_alias() const { return kind_ == Kind::alias; }
  // Sequences: the items; mappings: the entries.
  size_t size() const { return kind_ == Kind::mapping ? kids().size() / 2 : kids().size(); }
  const YamlNode& item(size_t i) const { return *kids()[i]; }
  const YamlNode& key(size_t i) const { return *kids()[2 * i]; }
  const YamlNode& value(size_t i) const { return *kids()[2 * i + 1]; }
  // A tag of the document's own (`!word`), not a core one (`!!str`).
  bool has_local_tag() const;
  // A plain scalar that reads as null (nothing, ~, null, Null, NULL),
  // untagged or with the core null tag.
  bool is_null() const;
  // A plain scalar written as nothing at all.
  bool is_empty() const { return kind_ == Kind::scalar && plain_ && count_ == 0; }

 private:
  friend class YamlDoc;
  const void* data_ = nullptr;         // a scalar's text, a collection's kids, an alias's target
  const std::string* tag_ = nullptr;   // the document's copy of the tag
  uint32_t line_ = 0;
  uint32_t column_ = 0;
  uint32_t index_ = 0;
  uint32_t count_ = 0;  // bytes of text, or kids
  uint32_t span_ = 1;
  Kind kind_ = Kind::scalar;
  bool plain_ = true;
};

// A parsed document; its nodes live as long as it does (moving keeps them).
// Nodes are added as the text is read: a collection gets its kids once they
// are all written.
class YamlDoc {
 public:
  YamlDoc();
  YamlDoc(YamlDoc&&) noexcept;
  YamlDoc& operator=(YamlDoc&&) noexcept;
  ~YamlDoc();
  const YamlNode& root() const { return *root_; }
  // The number of node events of the document (aliases included).
  size_t events() const { return events_; }

  YamlNode& add_scalar(YamlMark mark, std::string_view text, std::string_view tag, bool plain);
  YamlNode& add_collection(YamlNode::Kind kind, YamlMark mark, std::string_view tag);
  YamlNode& add_alias(YamlMark mark, const YamlNode* target);
  void set_kids(YamlNode& n, std::span<const YamlNode* const> kids);
  void set_span(YamlNode& n, size_t span) { n.span_ = static_cast<uint32_t>(std::min<size_t>(span, UINT32_MAX)); }
  void set_root(const YamlNode* n) { root_ = n; }
  void set_events(size_t n) { events_ = n; }

 private:
  struct Store;
  YamlNode& add(YamlNode::Kind kind, YamlMark mark, std::string_view tag);
  std::unique_ptr<Store> store_;
  const YamlNode* root_ = nullptr;
  size_t events_ = 0;
};

// Parses a text holding exactly one document. Refuses: no document ("EOF
// while parsing a value"), a second one, syntax errors (the syntax layer's
// text and position), an unterminated quoted scalar, an alias before its
// anchor ("unknown anchor"), bytes that are not UTF-8, control characters.
// A node written as nothing at all stands at the token after it.
Result<YamlDoc> yaml_parse(std::string_view text);
// A document made of a value, for readers that work on nodes only.
YamlDoc yaml_doc_from_value(const YamlValue& v);

// ---------------------------------------------------------------------------
// The state of one read: the nesting budget, the alias replay bound, the key
// path, and which rules a value read follows.
class YamlCtx {
 public:
  enum class Rules : uint8_t { tree, choice };
  static constexpr int kDepth = 128;
  static constexpr size_t kReplayFactor = 100;

  // `events`: the document's event count (the alias replay bound, in nodes
  // replayed, is 100 times it); 0 for a read without aliases.
  explicit YamlCtx(size_t events = 0);

  // Spends one level of the nesting budget ("recursion limit exceeded").
  Status enter();
  void leave() { ++depth_left_; }
  // Follows aliases to the anchored node, counting the nodes each one
  // replays (the aliases inside it count again as they are followed).
  Result<const YamlNode*> follow(const YamlNode& n);
  Status replay(size_t nodes);

  void push_key(std::string_view key);
  void push_index(size_t i);
  void pop() { path_.pop_back(); }
  std::string path() const;

  // An error placed at `n` under the current path.
  Error at(const YamlNode& n, std::string message) const;
  // Places an error that has no place yet at `n` under the current path.
  Error place(Error e, const YamlNode& n) const;
  // For whole-document reads: the error as the caller gets it.
  Error finish(Error e, const YamlNode& root) const;

  Rules rules = Rules::tree;
  // Set while the data of a member chosen by a tag is read: the outer
  // type's name (may be empty) and the tag's word.
  std::optional<std::pair<std::string, std::string>> tagged_outer;

 private:
  struct Seg {
    std::string key;
    size_t index = 0;
    bool is_index = false;
  };
  int depth_left_ = kDepth;
  size_t replayed_ = 0;
  size_t replay_limit_ = 0;
  std::vector<Seg> path_;
};

// ---------------------------------------------------------------------------
// Errors and their texts.

// A refusal of a reader of its own; the holding mapping or sequence places it.
Error yaml_error_custom(std::string message);
template <class A0, class... A>
Error yaml_error_custom(fmt::format_string<A0, A...> f, A0&& a0, A&&... a) {
  return yaml_error_custom(fmt::format(f, std::forward<A0>(a0), std::forward<A>(a)...));
}
inline Error yaml_error_from_text(std::string_view text) { return yaml_error_custom(std::string(text)); }
// "unknown field `k`, expected ..." / "unknown field `k`, there are no fields".
Error yaml_error_unknown_field(std::string_view key, std::span<const std::string_view> keys);
// "unknown variant `w`, expected ..." / "unknown variant `w`, there are no variants".
Error yaml_error_unknown_variant(std::string_view word, std::span<const std::string_view> words);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string yaml_one_of(std::span<const std::string_view> names);
// The bare texts.
std::string yaml_invalid_type(std::string_view found, std::string_view expected);
std::string yaml_invalid_value(std::string_view found, std::string_view expected);
std::string yaml_invalid_length(size_t n, std::string_view expected);
// What a node is, as errors tell it: "unit value", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"x\"", "sequence", "map".
std::string yaml_describe(const YamlNode& n);
std::string yaml_describe(const YamlValue& v);
// The error's payload, or null for an error of another kind.
const YamlErrorInfo* yaml_error_info(const Error& e);
// The whole text of an error: "path: message at line L column C".
std::string yaml_error_text(const YamlErrorInfo& info);

// ---------------------------------------------------------------------------
// Generic values.

// A whole text as a generic value (a repeated key refused: "duplicate entry
// with key \"k\"").
Result<YamlValue> yaml_value_from_text(std::string_view text);
// A node as a generic value, for readers of their own. Under the choice
// rules a `!tag` anywhere in it is refused.
Result<YamlValue> yaml_value_from_node(const YamlNode& n, YamlCtx& ctx);
// Generic JSON values (objects sorted by key).
Status yaml_node_to_json(const YamlNode& n, YamlCtx& ctx, nlohmann::json& out);
Status yaml_value_to_json(const YamlValue& v, YamlCtx& ctx, nlohmann::json& out);
YamlValue yaml_value_from_json(const nlohmann::json& j);

// ---------------------------------------------------------------------------
// Untagged choices: a std::variant whose alternatives are tried in order.
//
//   template <> struct halvorix::base::Untagged<Regions> {   // std::variant<AnyRegion, std::vector<std::string>>
//     static constexpr std::string_view name = "Regions";
//   };
// The same description serves the JSON reader.
template <class V>
struct Untagged;

template <class V>
concept YamlUntagged = requires {
  { Untagged<V>::name } -> std::convertible_to<std::string_view>;
};

// ---------------------------------------------------------------------------
// Readers (declarations; the templates are defined below).

template <class T>
Status yaml_read_into(const YamlNode& n, YamlCtx& ctx, T& out);
template <class T>
Status yaml_value_read_into(const YamlValue& v, YamlCtx& ctx, T& out);

template <class T>
Result<T> yaml_read(const YamlNode& n, YamlCtx& ctx) {
  T v{};
  HX_TRY(yaml_read_into(n, ctx, v));
  return v;
}
template <class T>
Result<T> yaml_value_read(const YamlValue& v, YamlCtx& ctx) {
  T out{};
  HX_TRY(yaml_value_read_into(v, ctx, out));
  return out;
}

// V is a std::variant; `name` is told when no alternative fits.
template <class V>
Result<V> yaml_read_untagged(const YamlNode& n, YamlCtx& ctx, std::string_view name);
template <class V>
Result<V> yaml_value_read_untagged(const YamlValue& v, YamlCtx& ctx, std::string_view name);

// Whole documents.
template <class T>
Result<T> from_yaml(std::string_view text) {
  HX_ASSIGN(YamlDoc doc, yaml_parse(text));
  YamlCtx ctx(doc.events());
  T v{};
  Status st = yaml_read_into(doc.root(), ctx, v);
  if (!st) return std::unexpected(ctx.finish(std::move(st).error(), doc.root()));
  return v;
}

// A record from a value tree under the tree rules; errors carry the bare
// message (no path, no position).
template <class T>
Result<T> from_yaml_value(const YamlValue& v) {
  YamlCtx ctx;
  ctx.rules = YamlCtx::Rules::tree;
  T out{};
  HX_TRY(yaml_value_read_into(v, ctx, out));
  return out;
}

// ---------------------------------------------------------------------------
// Writing.

// A value as YAML text: block style, keys in the value's order, a final line
// feed. A string with a line break is a literal block; one whose plain form
// would read back as null, true/false or a number is quoted.
std::string yaml_text(const YamlValue& v);

// A record as a value: keys in declared order (never_write keys left out,
// omit_empty keys left out when empty, absent optionals left out), words as
// strings, maps of names in name order.
template <class T>
YamlValue to_yaml_value(const T& v);

template <class T>
std::string to_yaml(const T& v) {
  return yaml_text(to_yaml_value(v));
}

// ---------------------------------------------------------------------------
// Implementation.

namespace detail_yaml {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_list : std::false_type {};
template <class T, class A>
struct is_list<std::vector<T, A>> : std::true_type {};
template <class T, class A>
struct is_list<std::deque<T, A>> : std::true_type {};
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
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class T>
concept HasRead = requires(const YamlNode& n, YamlCtx& c) {
  { Codec<T>::read_yaml(n, c) } -> std::same_as<Result<T>>;
};
template <class T>
concept HasReadValue = requires(const YamlValue& v, YamlCtx& c) {
  { Codec<T>::read_yaml_value(v, c) } -> std::same_as<Result<T>>;
};
template <class T>
concept HasWrite = requires(const T& t) {
  { Codec<T>::write_yaml(t) } -> std::same_as<YamlValue>;
};

// Number kinds: "u64", "i32", ...
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_unsigned_v<I>) {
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

// Scalars under the text rules (the node has been followed).
Status node_string(const YamlNode& n, YamlCtx& ctx, std::string& out);
Status node_bool(const YamlNode& n, YamlCtx& ctx, bool& out);
// A whole number in [lo, hi] (given as i64/u64 bounds), named `kind`.
Status node_int(const YamlNode& n, YamlCtx& ctx, bool is_signed, int64_t lo, uint64_t hi,
                std::string_view kind, uint64_t& u, int64_t& i);
Status node_f64(const YamlNode& n, YamlCtx& ctx, double& out);
// The word of an enumeration: its index in `words`.
Result<size_t> node_word(const YamlNode& n, YamlCtx& ctx, std::string_view type,
                         std::span<const std::string_view> words);
// An empty plain scalar (true), a node of the kind (false), or the
// invalid-type error naming `expected`.
Result<bool> node_empty_or(const YamlNode& n, YamlCtx& ctx, YamlNode::Kind kind,
                           std::string_view expected);
// A key of a mapping as text (any scalar); a sequence or mapping is refused
// naming `expected`.
Result<std::string_view> node_key_text(const YamlNode& k, const YamlNode& holder, YamlCtx& ctx,
                                       std::string_view expected);
Status node_to_value(const YamlNode& n, YamlCtx& ctx, YamlValue& out);

// Values under the tree and choice rules.
Status value_string(const YamlValue& v, YamlCtx& ctx, std::string& out);
Status value_bool(const YamlValue& v, YamlCtx& ctx, bool& out);
Status value_int(const YamlValue& v, YamlCtx& ctx, bool is_signed, int64_t lo, uint64_t hi,
                 std::string_view kind, uint64_t& u, int64_t& i);
Status value_f64(const YamlValue& v, YamlCtx& ctx, double& out);
Result<size_t> value_word(const YamlValue& v, YamlCtx& ctx, std::string_view type,
                          std::span<const std::string_view> words);
// A tag on the value or anywhere inside it.
bool tagged_anywhere(const YamlValue& v);
// The key of an entry as text: tree rules take a string (tags looked
// through), choice rules a string.
Result<std::string_view> value_key_text(const YamlValue& k, std::string_view expected);

Error duplicate_field(std::string_view key);
Error missing_field(std::string_view key);
Error no_variant_fits(std::string_view name);
Error tagged_in_choice();

// Whether a record is also taken, inside a choice, as the list of its values
// (Shape<T>::sequence_form, true unless the shape says otherwise).
template <class T>
constexpr bool shape_sequence_form() {
  if constexpr (requires { Shape<T>::sequence_form; }) return Shape<T>::sequence_form;
  else return true;
}

template <class T>
const std::string& struct_text() {
  static const std::string text = "struct " + std::string(Shape<T>::name);
  return text;
}

// Whether a record is read, under every rule set, from the sequence of its
// values in key order as well (Shape<T>::positional, false unless the shape
// says so). Such a sequence may stop where every later key has a default
// and may not hold more values than the record has keys.
template <class T>
constexpr bool shape_positional() {
  if constexpr (requires { Shape<T>::positional; }) return Shape<T>::positional;
  else return false;
}
template <class T>
Status node_record_positional(const YamlNode& n, YamlCtx& ctx, T& out);
template <class T>
Status value_record_positional(const YamlValue& v, YamlCtx& ctx, T& out);

template <class T>
struct RecordInfo {
  static constexpr size_t N = shape_size<T>();
  static constexpr std::array<std::string_view, N> names = [] {
    std::array<std::string_view, N> a{};
    size_t i = 0;
    for_each_key<T>([&](const auto& k) { a[i++] = k.name; });
    return a;
  }();
  static constexpr std::array<KeyRule, N> rules = [] {
    std::array<KeyRule, N> a{};
    size_t i = 0;
    for_each_key<T>([&](const auto& k) { a[i++] = k.rule; });
    return a;
  }();
  static size_t find(std::string_view key) {
    for (size_t i = 0; i < N; ++i)
      if (names[i] == key) return i;
    return N;
  }
};

// Calls f(member) for the member of key i.
template <class T, class F, size_t... I>
Status with_member(T& obj, size_t i, F&& f, std::index_sequence<I...>) {
  Status st = ok();
  ((i == I ? (st = f(obj.*(key_at<I>(Shape<T>::keys).member)), true) : false) || ...);
  return st;
}

template <class T>
constexpr std::array<std::string_view, Words<T>::words.size()> word_names() {
  std::array<std::string_view, Words<T>::words.size()> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = Words<T>::words[i].second;
  return a;
}

// ---- records from nodes ----------------------------------------------------

template <class T>
Status node_record(const YamlNode& n, YamlCtx& ctx, T& out) {
  using Info = RecordInfo<T>;
  constexpr size_t N = Info::N;
  T obj{};
  if constexpr (shape_positional<T>())
    if (n.is_sequence()) return node_record_positional(n, ctx, out);
  if (n.is_scalar() && n.is_empty()) {
    // A key with nothing after it: every key takes its default.
  } else if (!n.is_mapping()) {
    return std::unexpected(ctx.at(n, yaml_invalid_type(yaml_describe(n), struct_text<T>())));
  }
  std::array<bool, N == 0 ? 1 : N> seen{};
  if (n.is_mapping()) {
    HX_TRY(ctx.enter());
    Status body = [&]() -> Status {
      for (size_t e = 0; e < n.size(); ++e) {
        HX_ASSIGN(std::string_view key, node_key_text(n.key(e), n, ctx, "field identifier"));
        size_t i = Info::find(key);
        if (i == N) {
          if (shape_strict<T>()) return std::unexpected(yaml_error_unknown_field(key, Info::names));
          continue;
        }
        if (seen[i]) return std::unexpected(duplicate_field(Info::names[i]));
        seen[i] = true;
        ctx.push_key(Info::names[i]);
        Status st = with_member(
            obj, i, [&](auto& m) -> Status { return yaml_read_into(n.value(e), ctx, m); },
            std::make_index_sequence<N>{});
        ctx.pop();
        HX_TRY(std::move(st));
      }
      return ok();
    }();
    ctx.leave();
    if (!body) return std::unexpected(ctx.place(std::move(body).error(), n));
  }
  for (size_t i = 0; i < N; ++i)
    if (!seen[i] && Info::rules[i].required) return std::unexpected(ctx.place(missing_field(Info::names[i]), n));
  out = std::move(obj);
  return ok();
}

// ---- records from their positional form ----------------------------------------

// What refuses a positional sequence of `count` values once they read: more
// values than keys, or an end before a key that must be given; empty when
// the length fits.
template <class T>
std::string positional_length_fault(size_t count) {
  using Info = RecordInfo<T>;
  static const std::string expected = struct_text<T>() + " with " + std::to_string(Info::N) + " elements";
  bool fits = count <= Info::N;
  for (size_t j = count; fits && j < Info::N; ++j) fits = Info::rules[j].array_default;
  return fits ? std::string() : yaml_invalid_length(count, expected);
}

template <class T>
Status node_record_positional(const YamlNode& n, YamlCtx& ctx, T& out) {
  constexpr size_t N = RecordInfo<T>::N;
  T obj{};
  HX_TRY(ctx.enter());
  Status body = [&]() -> Status {
    for (size_t i = 0; i < n.size() && i < N; ++i) {
      ctx.push_index(i);
      Status st = with_member(
          obj, i, [&](auto& m) -> Status { return yaml_read_into(n.item(i), ctx, m); },
          std::make_index_sequence<N>{});
      ctx.pop();
      HX_TRY(std::move(st));
    }
    return ok();
  }();
  ctx.leave();
  if (!body) return std::unexpected(ctx.place(std::move(body).error(), n));
  if (std::string fault = positional_length_fault<T>(n.size()); !fault.empty())
    return std::unexpected(ctx.at(n, std::move(fault)));
  out = std::move(obj);
  return ok();
}

template <class T>
Status value_record_positional(const YamlValue& v, YamlCtx& ctx, T& out) {
  constexpr size_t N = RecordInfo<T>::N;
  T obj{};
  HX_TRY(ctx.enter());
  Status body = [&]() -> Status {
    for (size_t i = 0; i < v.size() && i < N; ++i)
      HX_TRY(with_member(
          obj, i, [&](auto& m) -> Status { return yaml_value_read_into(v.items()[i], ctx, m); },
          std::make_index_sequence<N>{}));
    return ok();
  }();
  ctx.leave();
  HX_TRY(std::move(body));
  if (std::string fault = positional_length_fault<T>(v.size()); !fault.empty())
    return std::unexpected(yaml_error_custom(std::move(fault)));
  out = std::move(obj);
  return ok();
}

// ---- records from values -----------------------------------------------------

template <class T, size_t... I>
Status value_record_array(const YamlValue& v, YamlCtx& ctx, T& obj, std::index_sequence<I...>) {
  constexpr size_t N = sizeof...(I);
  static const std::string expected = struct_text<T>() + " with " + std::to_string(N) + " elements";
  if (v.size() != N) return std::unexpected(yaml_error_custom(yaml_invalid_length(v.size(), expected)));
  Status st = ok();
  auto one = [&](auto& member, size_t at) -> bool {
    st = yaml_value_read_into(v.items()[at], ctx, member);
    return static_cast<bool>(st);
  };
  (one(obj.*(key_at<I>(Shape<T>::keys).member), I) && ...);
  return st;
}

template <class T>
Status value_record(const YamlValue& raw, YamlCtx& ctx, T& out) {
  using Info = RecordInfo<T>;
  constexpr size_t N = Info::N;
  const YamlValue& v = ctx.rules == YamlCtx::Rules::tree ? raw.untagged() : raw;
  if constexpr (shape_positional<T>())
    if (v.is_sequence()) return value_record_positional(v, ctx, out);
  T obj{};
  if (v.is_sequence() && ctx.rules == YamlCtx::Rules::choice && shape_sequence_form<T>()) {
    HX_TRY(ctx.enter());
    Status st = value_record_array(v, ctx, obj, std::make_index_sequence<N>{});
    ctx.leave();
    HX_TRY(std::move(st));
    out = std::move(obj);
    return ok();
  }
  bool empty = v.is_null() && ctx.rules == YamlCtx::Rules::tree;
  if (!empty && !v.is_mapping())
    return std::unexpected(yaml_error_custom(yaml_invalid_type(yaml_describe(v), struct_text<T>())));
  std::array<bool, N == 0 ? 1 : N> seen{};
  if (v.is_mapping()) {
    HX_TRY(ctx.enter());
    Status body = [&]() -> Status {
      for (size_t e = 0; e < v.size(); ++e) {
        HX_ASSIGN(std::string_view key, value_key_text(v.key(e), "field identifier"));
        size_t i = Info::find(key);
        if (i == N) {
          if (shape_strict<T>()) return std::unexpected(yaml_error_unknown_field(key, Info::names));
          continue;
        }
        if (seen[i]) return std::unexpected(duplicate_field(Info::names[i]));
        seen[i] = true;
        HX_TRY(with_member(
            obj, i, [&](auto& m) -> Status { return yaml_value_read_into(v.value(e), ctx, m); },
            std::make_index_sequence<N>{}));
      }
      return ok();
    }();
    ctx.leave();
    HX_TRY(std::move(body));
  }
  for (size_t i = 0; i < N; ++i)
    if (!seen[i] && Info::rules[i].required) return std::unexpected(missing_field(Info::names[i]));
  out = std::move(obj);
  return ok();
}

// ---- untagged choices ----------------------------------------------------------

template <class V, size_t... I>
Result<V> try_alternatives(const YamlValue& v, YamlCtx& ctx, std::string_view name,
                           std::index_sequence<I...>) {
  std::optional<V> found;
  auto one = [&]<size_t K>(std::integral_constant<size_t, K>) -> bool {
    using A = std::variant_alternative_t<K, V>;
    A alt{};
    YamlCtx inner = ctx;
    inner.rules = YamlCtx::Rules::choice;
    if (!yaml_value_read_into(v, inner, alt)) return false;
    found.emplace(std::in_place_index<K>, std::move(alt));
    return true;
  };
  (one(std::integral_constant<size_t, I>{}) || ...);
  if (!found) return std::unexpected(no_variant_fits(name));
  return std::move(*found);
}

}  // namespace detail_yaml

template <class V>
Result<V> yaml_value_read_untagged(const YamlValue& v, YamlCtx& ctx, std::string_view name) {
  if (detail_yaml::tagged_anywhere(v)) return std::unexpected(detail_yaml::tagged_in_choice());
  return detail_yaml::try_alternatives<V>(v, ctx, name,
                                          std::make_index_sequence<std::variant_size_v<V>>{});
}

template <class V>
Result<V> yaml_read_untagged(const YamlNode& n, YamlCtx& ctx, std::string_view name) {
  auto saved = ctx.rules;
  ctx.rules = YamlCtx::Rules::choice;
  auto buffered = yaml_value_from_node(n, ctx);
  ctx.rules = saved;
  if (!buffered) return std::unexpected(std::move(buffered).error());
  return yaml_value_read_untagged<V>(*buffered, ctx, name);
}

// ---- the reader over nodes (text rules) ----------------------------------------

template <class T>
Status yaml_read_into(const YamlNode& raw, YamlCtx& ctx, T& out) {
  using namespace detail_yaml;
  HX_ASSIGN(const YamlNode* np, ctx.follow(raw));
  const YamlNode& n = *np;
  if constexpr (HasRead<T>) {
    HX_ASSIGN(out, Codec<T>::read_yaml(n, ctx));
    return ok();
  } else if constexpr (HasReadValue<T>) {
    HX_ASSIGN(YamlValue v, yaml_value_from_node(n, ctx));
    HX_ASSIGN(out, Codec<T>::read_yaml_value(v, ctx));
    return ok();
  } else if constexpr (is_variant<T>::value && YamlUntagged<T>) {
    HX_ASSIGN(out, yaml_read_untagged<T>(n, ctx, Untagged<T>::name));
    return ok();
  } else if constexpr (Described<T>) {
    return node_record(n, ctx, out);
  } else if constexpr (Worded<T>) {
    static constexpr auto names = word_names<T>();
    HX_ASSIGN(size_t i, node_word(n, ctx, Words<T>::name, names));
    out = Words<T>::words[i].first;
    return ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return node_string(n, ctx, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return node_bool(n, ctx, out);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t u = 0;
    int64_t i = 0;
    constexpr bool s = std::is_signed_v<T>;
    HX_TRY(node_int(n, ctx, s, s ? static_cast<int64_t>(std::numeric_limits<T>::min()) : 0,
                    static_cast<uint64_t>(std::numeric_limits<T>::max()), int_name<T>(), u, i));
    out = s ? static_cast<T>(i) : static_cast<T>(u);
    return ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    HX_TRY(node_f64(n, ctx, d));
    out = static_cast<T>(d);
    return ok();
  } else if constexpr (is_optional<T>::value) {
    if (n.is_null()) {
      out.reset();
      return ok();
    }
    typename T::value_type v{};
    HX_TRY(yaml_read_into(n, ctx, v));
    out = std::move(v);
    return ok();
  } else if constexpr (is_list<T>::value || is_str_set<T>::value) {
    T items{};
    HX_ASSIGN(bool empty, node_empty_or(n, ctx, YamlNode::Kind::sequence, "a sequence"));
    if (empty) {
      out = std::move(items);
      return ok();
    }
    HX_TRY(ctx.enter());
    Status body = [&]() -> Status {
      for (size_t i = 0; i < n.size(); ++i) {
        ctx.push_index(i);
        typename T::value_type item{};
        Status st = yaml_read_into(n.item(i), ctx, item);
        ctx.pop();
        HX_TRY(std::move(st));
        if constexpr (is_str_set<T>::value) items.insert(std::move(item));
        else items.push_back(std::move(item));
      }
      return ok();
    }();
    ctx.leave();
    if (!body) return std::unexpected(ctx.place(std::move(body).error(), n));
    out = std::move(items);
    return ok();
  } else if constexpr (is_str_map<T>::value || is_u64_map<T>::value) {
    T entries{};
    HX_ASSIGN(bool empty, node_empty_or(n, ctx, YamlNode::Kind::mapping, "a map"));
    if (empty) {
      out = std::move(entries);
      return ok();
    }
    HX_TRY(ctx.enter());
    Status body = [&]() -> Status {
      for (size_t e = 0; e < n.size(); ++e) {
        HX_ASSIGN(std::string_view key, node_key_text(n.key(e), n, ctx, "a string"));
        typename T::key_type k{};
        if constexpr (is_u64_map<T>::value) {
          HX_ASSIGN(const YamlNode* kn, ctx.follow(n.key(e)));
          HX_ASSIGN(k, yaml_read<uint64_t>(*kn, ctx));
        } else {
          k = std::string(key);
        }
        ctx.push_key(key);
        typename T::mapped_type v{};
        Status st = yaml_read_into(n.value(e), ctx, v);
        ctx.pop();
        HX_TRY(std::move(st));
        entries.insert_or_assign(std::move(k), std::move(v));
      }
      return ok();
    }();
    ctx.leave();
    if (!body) return std::unexpected(ctx.place(std::move(body).error(), n));
    out = std::move(entries);
    return ok();
  } else if constexpr (is_pair<T>::value || is_tuple<T>::value) {
    constexpr size_t N = std::tuple_size_v<T>;
    static const std::string expected = "a tuple of size " + std::to_string(N);
    if (!n.is_sequence()) return std::unexpected(ctx.at(n, yaml_invalid_type(yaml_describe(n), expected)));
    if (n.size() != N) return std::unexpected(ctx.at(n, yaml_invalid_length(n.size(), expected)));
    HX_TRY(ctx.enter());
    Status body = [&]<size_t... I>(std::index_sequence<I...>) -> Status {
      Status st = ok();
      auto one = [&](auto& slot, size_t at) -> bool {
        ctx.push_index(at);
        st = yaml_read_into(n.item(at), ctx, slot);
        ctx.pop();
        return static_cast<bool>(st);
      };
      (one(std::get<I>(out), I) && ...);
      return st;
    }(std::make_index_sequence<N>{});
    ctx.leave();
    if (!body) return std::unexpected(ctx.place(std::move(body).error(), n));
    return ok();
  } else if constexpr (std::is_same_v<T, YamlValue>) {
    HX_ASSIGN(out, yaml_value_from_node(n, ctx));
    return ok();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return yaml_node_to_json(n, ctx, out);
  } else {
    static_assert(sizeof(T) == 0, "no YAML reader for this type");
  }
}

// ---- the reader over values (tree and choice rules) ----------------------------

template <class T>
Status yaml_value_read_into(const YamlValue& raw, YamlCtx& ctx, T& out) {
  using namespace detail_yaml;
  const bool tree = ctx.rules == YamlCtx::Rules::tree;
  if constexpr (HasReadValue<T>) {
    HX_ASSIGN(out, Codec<T>::read_yaml_value(raw, ctx));
    return ok();
  } else if constexpr (HasRead<T>) {
    YamlDoc doc = yaml_doc_from_value(raw);
    HX_ASSIGN(out, Codec<T>::read_yaml(doc.root(), ctx));
    return ok();
  } else if constexpr (is_variant<T>::value && YamlUntagged<T>) {
    HX_ASSIGN(out, yaml_value_read_untagged<T>(raw, ctx, Untagged<T>::name));
    return ok();
  } else if constexpr (Described<T>) {
    return value_record(raw, ctx, out);
  } else if constexpr (Worded<T>) {
    static constexpr auto names = word_names<T>();
    HX_ASSIGN(size_t i, value_word(raw, ctx, Words<T>::name, names));
    out = Words<T>::words[i].first;
    return ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return value_string(raw, ctx, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value_bool(raw, ctx, out);
  } else if constexpr (std::is_integral_v<T>) {
    uint64_t u = 0;
    int64_t i = 0;
    constexpr bool s = std::is_signed_v<T>;
    HX_TRY(value_int(raw, ctx, s, s ? static_cast<int64_t>(std::numeric_limits<T>::min()) : 0,
                     static_cast<uint64_t>(std::numeric_limits<T>::max()), int_name<T>(), u, i));
    out = s ? static_cast<T>(i) : static_cast<T>(u);
    return ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    HX_TRY(value_f64(raw, ctx, d));
    out = static_cast<T>(d);
    return ok();
  } else if constexpr (is_optional<T>::value) {
    // The null test comes before tags are looked through: a tagged null is
    // a value, not an absence.
    if (raw.is_null()) {
      out.reset();
      return ok();
    }
    typename T::value_type v{};
    HX_TRY(yaml_value_read_into(raw, ctx, v));
    out = std::move(v);
    return ok();
  } else if constexpr (is_list<T>::value || is_str_set<T>::value) {
    const YamlValue& v = tree ? raw.untagged() : raw;
    T items{};
    if (v.is_null() && tree) {
      out = std::move(items);
      return ok();
    }
    if (!v.is_sequence())
      return std::unexpected(yaml_error_custom(yaml_invalid_type(yaml_describe(v), "a sequence")));
    HX_TRY(ctx.enter());
    Status body = [&]() -> Status {
      for (const YamlValue& it : v.items()) {
        typename T::value_type item{};
        HX_TRY(yaml_value_read_into(it, ctx, item));
        if constexpr (is_str_set<T>::value) items.insert(std::move(item));
        else items.push_back(std::move(item));
      }
      return ok();
    }();
    ctx.leave();
    HX_TRY(std::move(body));
    out = std::move(items);
    return ok();
  } else if constexpr (is_str_map<T>::value || is_u64_map<T>::value) {
    const YamlValue& v = tree ? raw.untagged() : raw;
    T entries{};
    if (v.is_null() && tree) {
      out = std::move(entries);
      return ok();
    }
    if (!v.is_mapping())
      return std::unexpected(yaml_error_custom(yaml_invalid_type(yaml_describe(v), "a map")));
    HX_TRY(ctx.enter());
    Status body = [&]() -> Status {
      for (size_t e = 0; e < v.size(); ++e) {
        typename T::key_type k{};
        HX_TRY(yaml_value_read_into(v.key(e), ctx, k));
        typename T::mapped_type val{};
        HX_TRY(yaml_value_read_into(v.value(e), ctx, val));
        entries.insert_or_assign(std::move(k), std::move(val));
      }
      return ok();
    }();
    ctx.leave();
    HX_TRY(std::move(body));
    out = std::move(entries);
    return ok();
  } else if constexpr (is_pair<T>::value || is_tuple<T>::value) {
    const YamlValue& v = tree ? raw.untagged() : raw;
    constexpr size_t N = std::tuple_size_v<T>;
    static const std::string expected = "a tuple of size " + std::to_string(N);
    if (!v.is_sequence())
      return std::unexpected(yaml_error_custom(yaml_invalid_type(yaml_describe(v), expected)));
    if (v.size() != N) return std::unexpected(yaml_error_custom(yaml_invalid_length(v.size(), expected)));
    return [&]<size_t... I>(std::index_sequence<I...>) -> Status {
      Status st = ok();
      auto one = [&](auto& slot, size_t at) -> bool {
        st = yaml_value_read_into(v.items()[at], ctx, slot);
        return static_cast<bool>(st);
      };
      (one(std::get<I>(out), I) && ...);
      return st;
    }(std::make_index_sequence<N>{});
  } else if constexpr (std::is_same_v<T, YamlValue>) {
    out = raw;
    return ok();
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return yaml_value_to_json(raw, ctx, out);
  } else {
    static_assert(sizeof(T) == 0, "no YAML reader for this type");
  }
}

// ---- writing -------------------------------------------------------------------

namespace detail_yaml {

template <class T>
bool write_is_empty(const T& v) {
  if constexpr (is_optional<T>::value) return !v.has_value();
  else if constexpr (std::is_same_v<T, std::string> || is_list<T>::value || is_str_map<T>::value ||
                     is_u64_map<T>::value || is_str_set<T>::value)
    return v.empty();
  // A value of its own that says when it is empty (as the JSON writer asks).
  else if constexpr (requires { v.empty(); }) return v.empty();
  else return false;
}

}  // namespace detail_yaml

template <class T>
YamlValue to_yaml_value(const T& v) {
  using namespace detail_yaml;
  if constexpr (HasWrite<T>) {
    return Codec<T>::write_yaml(v);
  } else if constexpr (is_variant<T>::value) {
    return std::visit([](const auto& a) { return to_yaml_value(a); }, v);
  } else if constexpr (Described<T>) {
    YamlValue m = YamlValue::mapping();
    for_each_key<T>([&](const auto& k) {
      const auto& member = v.*(k.member);
      if (k.rule.never_write) return;
      using M = std::remove_cvref_t<decltype(member)>;
      if constexpr (is_optional<M>::value) {
        if (!member) return;
      }
      if (k.rule.omit_empty && write_is_empty(member)) return;
      m.insert(YamlValue::string(std::string(k.name)), to_yaml_value(member));
    });
    return m;
  } else if constexpr (Worded<T>) {
    return YamlValue::string(std::string(to_word(v)));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return YamlValue::string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return YamlValue::boolean(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) return YamlValue::i64(v);
    else return YamlValue::u64(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return YamlValue::f64(v);
  } else if constexpr (is_optional<T>::value) {
    return v ? to_yaml_value(*v) : YamlValue();
  } else if constexpr (is_list<T>::value || is_str_set<T>::value) {
    YamlValue s = YamlValue::sequence();
    for (const auto& it : v) s.push(to_yaml_value(it));
    return s;
  } else if constexpr (is_str_map<T>::value || is_u64_map<T>::value) {
    YamlValue m = YamlValue::mapping();
    // A map's keys are distinct already: no look for a repeat, which would
    // make a large map quadratic to write.
    for (const auto& [k, val] : v) m.append(to_yaml_value(k), to_yaml_value(val));
    return m;
  } else if constexpr (is_pair<T>::value || is_tuple<T>::value) {
    YamlValue s = YamlValue::sequence();
    std::apply([&](const auto&... e) { (s.push(to_yaml_value(e)), ...); }, v);
    return s;
  } else if constexpr (std::is_same_v<T, YamlValue>) {
    return v;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return yaml_value_from_json(v);
  } else {
    static_assert(sizeof(T) == 0, "no YAML writer for this type");
  }
}

}  // namespace halvorix::base
