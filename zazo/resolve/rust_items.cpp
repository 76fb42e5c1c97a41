/*
 * Turns a parsed Rust file into the keyed ranges that the item merge works on. rust_nodes groups a
 * list's children with the attributes in front of them; rust_item, impl_member or trait_member
 * then gives each group a key and, where it declares members, a body to merge member by member. A
 * module leads through braced_body back to rust_item, so nesting in the source becomes nesting of
 * spans. An item that cannot be read makes its whole list fail with an empty optional, while
 * unreadable struct literals merely leave their item without bodies. The text passed along must be
 * the one the tree was parsed from, since nodes hold byte offsets into it.
 */
#include "zazo/resolve/rust_items.hpp"

#include <algorithm>
#include <set>

#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace halvorix::zazo {

namespace detail_rust_items {

bool has_field(TSNode node, const char* field) { return field_child(node, field).has_value(); }

// The Rust grammar marks a doc comment by a field on the comment node, "outer" for `///` and
// "inner" for `//!`; a plain comment has neither field.
bool is_doc_comment(TSNode node, const char* side) { return is_comment_node(node) && has_field(node, side); }

bool is_outer_attr(TSNode node) {
  return sitter_kind(node) == "attribute_item" || is_doc_comment(node, "outer");
}

// Appends the tokens under the node depth first, with one blank before each token except the first
// in `out`. Layout therefore has no influence on a key: `f( a,b )` and `f(a, b)` both give "( a ,
// b )" for their arguments.
void token_text_into(TSNode node, std::string_view text, std::string& out) {
  std::string_view kind = sitter_kind(node);
  auto add = [&](std::string_view token) {
    if (!out.empty()) out += ' ';
    out += token;
  };
  if (is_comment_node(node)) {
    // A doc comment is one token. Trimming keeps a line end or blank at its edge, if the node
    // covers one, out of the key.
    if (has_field(node, "outer") || has_field(node, "inner")) add(base::trim_unicode_space(node_text(node, text)));
    return;
  }
  // Literals have child nodes for their quotes and content but are taken verbatim. Walking into
  // them would put blanks between the parts and could lose spaces that belong to the value.
  if (ts_node_child_count(node) == 0 || kind == "string_literal" || kind == "raw_string_literal" ||
      kind == "char_literal") {
    add(node_text(node, text));
    return;
  }
  for (TSNode child : all_children(node)) token_text_into(child, text, out);
}

std::string name_of(TSNode node, std::string_view text) { return std::string(field_text(node, "name", text)); }

// The kinds of items a block may declare; their insides are not walked.
bool is_item_kind(std::string_view kind) {
  static const std::set<std::string_view> kinds{
      "function_item",        "function_signature_item", "struct_item",     "enum_item",
      "union_item",           "impl_item",               "trait_item",      "mod_item",
      "const_item",           "static_item",             "type_item",       "use_declaration",
      "macro_definition",     "extern_crate_declaration", "foreign_mod_item", "associated_type",
      "attribute_item",       "inner_attribute_item"};
  return kinds.contains(kind);
}

// Builds the body of one `Name { ... }` expression with a member per initialiser, keyed by field
// name. Returns none when the braces cannot be located.
std::optional<BodySpan> struct_literal(TSNode node, std::string_view text) {
  auto list = field_child(node, "body");
  if (!list) return std::nullopt;
  auto range = interior(*list, "{", "}");
  if (!range) return std::nullopt;
  std::vector<std::pair<TSNode, ItemSpan>> pairs;
  for (TSNode m : item_children(*list)) {
    std::string_view kind = sitter_kind(m);
    std::string key;
    if (kind == "field_initializer") {
      key = std::string(field_text(m, "field", text));
    } else if (kind == "shorthand_field_initializer") {
      auto names = item_children(m);
      if (names.empty()) return std::nullopt;
      // In a shorthand initialiser such as `S { x }` the field name is the last named child, as
      // attributes come before it.
      key = std::string(node_text(names.back(), text));
    } else {
      continue;  // the «..rest» base, and attributes the initialisers hold
    }
    ItemSpan span;
    span.key = std::move(key);
    span.start = ts_node_start_byte(m);
    span.end = ts_node_end_byte(m);
    pairs.emplace_back(m, std::move(span));
  }
  auto name = field_child(node, "name");
  // The label is the type's token text, so `a::B { x: 1 }` is labelled "a :: B".
  return list_body(range->first, range->second, pairs, name ? rust_token_text(*name, text) : std::string());
}

// Collects the outermost struct literals below the node, but does not test the node itself;
// struct_literal_bodies does that first. A literal inside another literal is not listed, as it
// already lies within a member of the outer one, and bodies must not overlap.
void find_struct_literals(TSNode node, std::string_view text, std::vector<BodySpan>& out, bool& failed) {
  for (TSNode child : named_children(node)) {
    if (failed) return;
    std::string_view kind = sitter_kind(child);
    // The arguments of a macro call are a bare token tree in the grammar, so there are no struct
    // expressions to find in them.
    if (is_item_kind(kind) || kind == "macro_invocation" || is_comment_node(child)) continue;
    if (kind == "struct_expression") {
      auto body = struct_literal(child, text);
      // One unreadable literal ends the walk at every level through the shared flag, and the
      // caller then discards what was collected so far.
      if (!body) failed = true;
      else out.push_back(std::move(*body));
      continue;
    }
    find_struct_literals(child, text, out, failed);
  }
}

// A missing field, such as the body of a function signature, gives an empty list and is not an
// error.
std::vector<BodySpan> struct_bodies_of_field(TSNode node, const char* field, std::string_view text) {
  auto child = field_child(node, field);
  return child ? struct_literal_bodies(*child, text) : std::vector<BodySpan>{};
}

// The range runs from the first attribute to the end of the item's node. A comment after the item
// on the same line is not part of it.
ItemSpan span_of(const RustNode& item, std::string key) {
  ItemSpan span;
  span.key = std::move(key);
  span.start = item.start;
  span.end = item.end;
  return span;
}

// The item's token text with its attributes.
std::string whole_token_text(const RustNode& item, std::string_view text) {
  std::string out;
  for (TSNode a : item.attrs) {
    if (!out.empty()) out += ' ';
    out += rust_token_text(a, text);
  }
  if (!out.empty()) out += ' ';
  out += rust_token_text(item.node, text);
  return out;
}

// Reads an enum's variants or a struct's named fields. A member of another kind makes the whole
// body fail, because its name and comma could not be relied on.
std::optional<BodySpan> comma_members_body(TSNode list, const char* member_kind, std::string_view text) {
  auto range = interior(list, "{", "}");
  if (!range) return std::nullopt;
  auto nodes = rust_nodes(list);
  if (!nodes) return std::nullopt;
  std::vector<std::pair<TSNode, ItemSpan>> pairs;
  for (const RustNode& m : *nodes) {
    if (sitter_kind(m.node) != member_kind) return std::nullopt;
    // The node is kept beside its span because list_body looks for the comma at the node's next
    // sibling.
    pairs.emplace_back(m.node, span_of(m, name_of(m.node, text)));
  }
  return list_body(range->first, range->second, pairs, "");
}

// Shared by modules, impls and traits, which differ just in the function that reads a member. One
// member without a span fails the body, so no part of the text between the braces is silently left
// out of the members.
template <class MemberOf>
std::optional<BodySpan> braced_body(TSNode list, std::string_view text, MemberOf member_of) {
  auto range = interior(list, "{", "}");
  if (!range) return std::nullopt;
  auto nodes = rust_nodes(list);
  if (!nodes) return std::nullopt;
  std::vector<ItemSpan> members;
  for (const RustNode& m : *nodes) {
    auto span = member_of(m, text);
    if (!span) return std::nullopt;
    members.push_back(std::move(*span));
  }
  return block_body(range->first, range->second, std::move(members));
}

// A use tree as its path segments and what ends it.
struct UseShape {
  // For `a::b::C as D` the segments are a and b, the name is C and the rename is D. A group keeps
  // its members as nodes, which use_order_key reads in turn.
  std::vector<std::string> segments;
  enum class End { name, rename, glob, group } end = End::name;
  std::string name, rename;
  std::vector<TSNode> members;
};

// Recurses into the left part first, so the segments come out in source order: `a::b::c` is the
// path `a::b` with the name c and gives a, b, c.
void path_segments(TSNode path, std::string_view text, std::vector<std::string>& out) {
  if (sitter_kind(path) == "scoped_identifier") {
    if (auto inner = field_child(path, "path")) path_segments(*inner, text, out);
    out.emplace_back(field_text(path, "name", text));
  } else {
    out.emplace_back(node_text(path, text));
  }
}

UseShape use_shape(TSNode tree, std::string_view text) {
  UseShape shape;
  std::string_view kind = sitter_kind(tree);
  if (kind == "scoped_identifier") {
    if (auto path = field_child(tree, "path")) path_segments(*path, text, shape.segments);
    shape.name = std::string(field_text(tree, "name", text));
  } else if (kind == "use_as_clause") {
    if (auto path = field_child(tree, "path")) {
      path_segments(*path, text, shape.segments);
      // The path of a rename includes the imported name. It is split in full and its last segment
      // is then moved to the name, so that `a::b as c` has the same segments as `a::b`.
      if (!shape.segments.empty()) {
        shape.name = shape.segments.back();
        shape.segments.pop_back();
      }
    }
    shape.end = UseShape::End::rename;
    shape.rename = std::string(field_text(tree, "alias", text));
  } else if (kind == "use_wildcard") {
    // The `::` and `*` are unnamed nodes, so the path is what remains here; a bare `*` leaves the
    // segments empty.
    for (TSNode c : item_children(tree)) path_segments(c, text, shape.segments);
    shape.end = UseShape::End::glob;
  } else if (kind == "scoped_use_list") {
    if (auto path = field_child(tree, "path")) path_segments(*path, text, shape.segments);
    shape.end = UseShape::End::group;
    if (auto list = field_child(tree, "list")) shape.members = item_children(*list);
  } else if (kind == "use_list") {
    shape.end = UseShape::End::group;
    shape.members = item_children(tree);
  } else {
    // A single word, such as an identifier or `self` within a group, has no path and is the name
    // as it stands.
    shape.name = std::string(node_text(tree, text));
  }
  return shape;
}

}  // namespace detail_rust_items

bool is_rust_inner_attr(TSNode node) {
  return sitter_kind(node) == "inner_attribute_item" || detail_rust_items::is_doc_comment(node, "inner");
}

// Attributes wait in `pending` until the next item takes them. A plain comment between an
// attribute and its item does not separate the two, and since the item starts at its first
// attribute, that comment falls inside its range.
std::optional<std::vector<RustNode>> rust_nodes(TSNode list) {
  std::vector<RustNode> out;
  std::vector<TSNode> pending;
  for (TSNode child : all_children(list)) {
    if (!ts_node_is_named(child)) continue;
    if (detail_rust_items::is_outer_attr(child)) {
      pending.push_back(child);
      continue;
    }
    if (is_comment_node(child) || is_rust_inner_attr(child)) continue;
    RustNode item{child, std::move(pending), 0, ts_node_end_byte(child)};
    // A moved-from vector has an unspecified content, so it is cleared before it collects the
    // attributes of the next item.
    pending.clear();
    item.start = item.attrs.empty() ? ts_node_start_byte(child) : ts_node_start_byte(item.attrs.front());
    out.push_back(std::move(item));
  }
  // Attributes after the last item belong to nothing, and dropping them here would hide them from
  // the merge, so the list is refused.
  if (!pending.empty()) return std::nullopt;
  return out;
}

std::string rust_token_text(TSNode node, std::string_view text) {
  std::string out;
  detail_rust_items::token_text_into(node, text, out);
  return out;
}

// Puts the `cfg` attributes, in source order, in front of a key. Two functions `open`, one under
// `#[cfg(unix)]` and one under `#[cfg(windows)]`, thus get different keys; the first is "# [ cfg (
// unix ) ] fn open". Other attributes, `cfg_attr` among them, leave the key as it is, so editing
// them does not turn the item into another one.
std::string cfg_prefix(const std::vector<TSNode>& attrs, std::string_view text) {
  std::string out;
  for (TSNode a : attrs) {
    if (sitter_kind(a) != "attribute_item") continue;
    auto inner = item_children(a);
    if (inner.empty()) continue;
    auto path = item_children(inner.front());
    if (path.empty() || sitter_kind(path.front()) != "identifier" || node_text(path.front(), text) != "cfg") continue;
    out += rust_token_text(a, text);
    out += ' ';
  }
  return out;
}

// The node may itself be a literal, as in `const A: S = S { x: 1 };`, or hold some deeper down, as
// a function's block does.
std::vector<BodySpan> struct_literal_bodies(TSNode node, std::string_view text) {
  std::vector<BodySpan> out;
  bool failed = false;
  if (sitter_kind(node) == "struct_expression") {
    auto body = detail_rust_items::struct_literal(node, text);
    if (!body) return {};
    out.push_back(std::move(*body));
    return out;
  }
  detail_rust_items::find_struct_literals(node, text, out, failed);
  if (failed) return {};
  std::stable_sort(out.begin(), out.end(), [](const BodySpan& a, const BodySpan& b) { return a.start < b.start; });
  return out;
}

// The keyword in front of the name keeps kinds apart, so a struct and a function of the same name
// do not collide. Kinds without a usable name fall back on their token text, which means that an
// edit to such an item also changes its key.
std::optional<ItemSpan> rust_item(const RustNode& item, std::string_view text) {
  using namespace detail_rust_items;
  TSNode node = item.node;
  std::string_view kind = sitter_kind(node);
  std::string p = cfg_prefix(item.attrs, text);
  std::string name = name_of(node, text);
  if (kind == "const_item" || kind == "static_item") {
    ItemSpan span = span_of(item, p + (kind == "const_item" ? "const " : "static ") + name);
    span.bodies = struct_bodies_of_field(node, "value", text);
    return span;
  }
  if (kind == "function_item") {
    ItemSpan span = span_of(item, p + "fn " + name);
    span.bodies = struct_bodies_of_field(node, "body", text);
    return span;
  }
  if (kind == "enum_item" || kind == "struct_item") {
    ItemSpan span = span_of(item, p + std::string(kind == "enum_item" ? "enum " : "struct ") + name);
    auto body = field_child(node, "body");
    // Tuple and unit structs have no named fields to key members by, so they stay one span without
    // a body.
    if (kind == "struct_item" && (!body || sitter_kind(*body) != "field_declaration_list")) return span;
    if (!body) return std::nullopt;
    return with_body(std::move(span),
                          comma_members_body(*body, kind == "enum_item" ? "enum_variant" : "field_declaration", text));
  }
  if (kind == "extern_crate_declaration") return span_of(item, p + "extern crate " + name);
  if (kind == "impl_item") {
    // The key is made of the generics, the trait and the type: `impl<T> Show for Vec<T>` becomes
    // "impl< T > Show for Vec < T >". Several impls for one type stay apart as long as one of
    // these differs.
    std::string key = p + "impl";
    if (auto g = field_child(node, "type_parameters")) key += rust_token_text(*g, text);
    key += ' ';
    if (auto trait = field_child(node, "trait")) {
      // A negative impl such as `impl !Send for X` has its `!` as an unnamed child. The position
      // test counts just those in front of the trait.
      for (TSNode c : all_children(node))
        if (sitter_kind(c) == "!" && ts_node_end_byte(c) <= ts_node_start_byte(*trait)) key += '!';
      key += rust_token_text(*trait, text) + " for ";
    }
    if (auto self = field_child(node, "type")) key += rust_token_text(*self, text);
    auto body = field_child(node, "body");
    if (!body) return std::nullopt;
    return with_body(span_of(item, key), braced_body(*body, text, impl_member));
  }
  if (kind == "macro_definition") return span_of(item, p + "macro " + name);
  if (kind == "macro_invocation") return span_of(item, p + rust_token_text(node, text));
  if (kind == "expression_statement") {
    auto inner = item_children(node);
    // A macro call ending in `;` is wrapped in a statement. Unwrapping it keeps the semicolon out
    // of the key.
    if (inner.size() == 1 && sitter_kind(inner.front()) == "macro_invocation")
      return span_of(item, p + rust_token_text(inner.front(), text));
    return span_of(item, whole_token_text(item, text));
  }
  if (kind == "mod_item") {
    ItemSpan span = span_of(item, p + "mod " + name);
    auto body = field_child(node, "body");
    if (!body) {
      // A module without a body gets an order key, as `use` declarations do, but with 1 where they
      // have 0, so the two kinds never share an equal one.
      span.order_key = OrderKey{{name}, 1};
      return span;
    }
    return with_body(std::move(span), braced_body(*body, text, rust_item));
  }
  if (kind == "trait_item") {
    auto body = field_child(node, "body");
    if (!body) return std::nullopt;
    return with_body(span_of(item, p + "trait " + name), braced_body(*body, text, trait_member));
  }
  if (kind == "type_item") return span_of(item, p + "type " + name);
  if (kind == "union_item") return span_of(item, p + "union " + name);
  if (kind == "use_declaration") {
    std::string v;
    for (TSNode c : item_children(node))
      if (sitter_kind(c) == "visibility_modifier") v = rust_token_text(c, text);
    // The visibility goes into the key but not into the order key, so `pub use a::b` and `use
    // a::b` are separate items that sort by the same path.
    auto tree = field_child(node, "argument");
    if (!tree) return std::nullopt;
    ItemSpan span = span_of(item, p + v + "use " + use_key(*tree, text));
    span.order_key = OrderKey{use_order_key(*tree, text), 0};
    return span;
  }
  return span_of(item, whole_token_text(item, text));
}

// Like rust_item, for what may stand in an impl. Values and function bodies still offer their
// struct literals as bodies.
std::optional<ItemSpan> impl_member(const RustNode& item, std::string_view text) {
  using namespace detail_rust_items;
  std::string_view kind = sitter_kind(item.node);
  std::string p = cfg_prefix(item.attrs, text);
  std::string name = name_of(item.node, text);
  if (kind == "const_item") {
    ItemSpan span = span_of(item, p + "const " + name);
    span.bodies = struct_bodies_of_field(item.node, "value", text);
    return span;
  }
  if (kind == "function_item") {
    ItemSpan span = span_of(item, p + "fn " + name);
    span.bodies = struct_bodies_of_field(item.node, "body", text);
    return span;
  }
  if (kind == "type_item" || kind == "associated_type") return span_of(item, p + "type " + name);
  return span_of(item, whole_token_text(item, text));
}

// A signature and a function with a default body share the "fn" key, so giving a method a default
// body keeps its identity.
std::optional<ItemSpan> trait_member(const RustNode& item, std::string_view text) {
  using namespace detail_rust_items;
  std::string_view kind = sitter_kind(item.node);
  std::string p = cfg_prefix(item.attrs, text);
  std::string name = name_of(item.node, text);
  if (kind == "const_item") return span_of(item, p + "const " + name);
  if (kind == "function_item" || kind == "function_signature_item") {
    ItemSpan span = span_of(item, p + "fn " + name);
    span.bodies = struct_bodies_of_field(item.node, "body", text);
    return span;
  }
  if (kind == "type_item" || kind == "associated_type") return span_of(item, p + "type " + name);
  return span_of(item, whole_token_text(item, text));
}

// A group is written as "{}" whatever it holds: `a::{b, c}` gives "a::{}". Adding or removing a
// name in the braces therefore leaves the key unchanged.
std::string use_key(TSNode tree, std::string_view text) {
  using detail_rust_items::UseShape;
  UseShape shape = detail_rust_items::use_shape(tree, text);
  std::string out;
  for (const auto& s : shape.segments) out += s + "::";
  switch (shape.end) {
    case UseShape::End::name: out += shape.name; break;
    case UseShape::End::rename: out += shape.name + " as " + shape.rename; break;
    case UseShape::End::glob: out += "*"; break;
    case UseShape::End::group: out += "{}"; break;
  }
  return out;
}

// Gives one string per path segment, to be compared in order. The leading digit ranks what stands
// at that place: self, super and crate as 0 to 2, names as 3, a glob as 4 and a group as 5.
std::vector<std::string> use_order_key(TSNode tree, std::string_view text) {
  using detail_rust_items::UseShape;
  UseShape shape = detail_rust_items::use_shape(tree, text);
  std::vector<std::string> parts;
  for (const auto& s : shape.segments) parts.push_back(use_segment_key(s, std::nullopt));
  switch (shape.end) {
    case UseShape::End::name: parts.push_back(use_segment_key(shape.name, std::nullopt)); break;
    case UseShape::End::rename: parts.push_back(use_segment_key(shape.name, shape.rename)); break;
    case UseShape::End::glob: parts.emplace_back("4"); break;
    case UseShape::End::group: {
      std::vector<std::vector<std::string>> members;
      for (TSNode m : shape.members) members.push_back(use_order_key(m, text));
      // Members are sorted first, so `a::{c, b}` and `a::{b, c}` get the same key: "30a", then "5"
      // followed by "30b", the byte 2 and "30c".
      std::sort(members.begin(), members.end());
      std::string group = "5";
      for (size_t i = 0; i < members.size(); ++i) {
        // Byte 2 parts the members and byte 1 the segments of a member. Both are lower than any
        // character of an identifier, so a name sorts ahead of longer names that begin with it.
        if (i > 0) group += '\x02';
        for (size_t j = 0; j < members[i].size(); ++j) {
          if (j > 0) group += '\x01';
          group += members[i][j];
        }
      }
      parts.push_back(std::move(group));
      break;
    }
  }
  return parts;
}

// Ranks a name by its case, lower case first, then a leading capital, then all capitals: `vec`
// gives "30vec", `Vec` "31Vec" and `MAX_2` "32MAX_2". A single capital such as `T` counts as all
// capitals.
std::string use_segment_key(std::string_view name, std::optional<std::string_view> rename) {
  // The keywords have their own rank just when nothing is renamed; `self as x` is ranked as an
  // ordinary name.
  if (!rename) {
    if (name == "self") return "0";
    if (name == "super") return "1";
    if (name == "crate") return "2";
  }
  // A raw identifier sorts by its plain name, so `r#type` gives "30type".
  std::string_view m = name.starts_with("r#") ? name.substr(2) : name;
  bool all_upper = true, first_upper = false;
  for (size_t i = 0; i < m.size();) {
    auto ch = base::utf8_decode_at(m, i);
    char32_t c = ch.cp;
    auto cp = static_cast<UChar32>(c);
    bool upper = ch.ok && u_isUUppercase(cp);
    int8_t type = ch.ok ? u_charType(cp) : 0;
    bool numeric = type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (i == 0) first_upper = upper;
    // Digits and underscores do not break a run of capitals. Bytes that fail to decode count as
    // neither upper case nor numeric.
    if (!(upper || numeric || c == '_')) all_upper = false;
    i += ch.len;
  }
  std::string key = "3";
  key += all_upper ? '2' : first_upper ? '1' : '0';
  key += m;
  if (rename) {
    // The zero byte sorts below every other one, so `a as b` comes right after `a` and before
    // `ab`.
    key += '\0';
    key += *rename;
  }
  return key;
}

}  // namespace halvorix::zazo
