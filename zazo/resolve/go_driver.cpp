// The go driver: a Go file is merged by its top-level declarations, the
// members of grouped declarations, the fields and methods of struct and
// interface types, and the keys of keyed composite literals.

#include "zazo/resolve/driver_paths.hpp"
#include "zazo/resolve/go_items.hpp"
#include "zazo/resolve/registry.hpp"
#include "zazo/resolve/sitter.hpp"

namespace halvorix::zazo {

namespace detail_go_driver {

using MemberOf = std::function<std::optional<ItemSpan>(TSNode, std::string_view)>;

// Matches by suffix, so `import_spec_list` and its siblings need no list of their own here.
bool ends_with_list(TSNode node) { return sitter_kind(node).ends_with("_list"); }

// Looks at direct children only, punctuation tokens included. A parenthesis deeper down, as in the
// value of `var x = (1)`, does not make the declaration look grouped.
bool has_child_kind(TSNode node, std::string_view kind) {
  for (TSNode c : all_children(node))
    if (sitter_kind(c) == kind) return true;
  return false;
}

// For `a, b int` this gives `a,b`, and an empty string when the node has no name field. Renaming
// one name of several changes the whole joined key.
std::string joined_names(TSNode node, std::string_view text) {
  std::string out;
  for (TSNode n : field_children(node, "name")) {
    if (!out.empty()) out += ',';
    out += node_text(n, text);
  }
  return out;
}

std::optional<BodySpan> go_group_body(TSNode node, std::string_view text, const MemberOf& member_of) {
  // The parentheses may sit in a list node below the declaration. Stepping into that node first
  // lets the range and the members both come from the node that holds them.
  for (TSNode c : item_children(node))
    if (ends_with_list(c) && has_child_kind(c, "(")) {
      node = c;
      break;
    }
  auto range = interior(node, "(", ")");
  if (!range) return std::nullopt;
  std::vector<ItemSpan> members;
  for (TSNode m : item_children(node)) {
    auto span = member_of(m, text);
    // One member that cannot be described gives up the whole group, so no member is silently left
    // out of the list.
    if (!span) return std::nullopt;
    members.push_back(std::move(*span));
  }
  return block_body(range->first, range->second, std::move(members));
}

// The alias is part of the key, so one path imported under two names makes two items. There is
// always a result; the optional only fits `MemberOf`, and `go_item` relies on this when it reads
// the key unchecked.
std::optional<ItemSpan> go_import_spec(TSNode spec, std::string_view text) {
  std::string_view path = field_text(spec, "path", text);
  ItemSpan span = plain_span(spec, "import " + std::string(field_text(spec, "name", text)) + " " + std::string(path));
  // The path without its quotes places an added import among the other side's added ones: `fmt`
  // goes before `os` even when the target added `os`.
  span.order_key = OrderKey{{std::string(strip_quotes(path, "\""))}, 0};
  return span;
}

// Declared ahead because a literal's elements may hold literals of their own, so the two functions
// call each other.
ItemSpan go_keyed_element(TSNode element, std::string_view text);

std::optional<BodySpan> go_literal_body(TSNode node, std::string_view text) {
  if (sitter_kind(node) != "composite_literal") return std::nullopt;
  auto body = field_child(node, "body");
  if (!body) return std::nullopt;
  auto range = interior(*body, "{", "}");
  if (!range) return std::nullopt;
  auto elements = item_children(*body);
  if (elements.empty()) return std::nullopt;
  std::vector<std::pair<TSNode, ItemSpan>> pairs;
  for (TSNode e : elements) {
    // A single element without a key rules out the whole literal, because positional elements have
    // nothing to be matched by.
    if (sitter_kind(e) != "keyed_element") return std::nullopt;
    pairs.emplace_back(e, go_keyed_element(e, text));
  }
  // The type text becomes the list's label. `merge_item_lists` refuses lists with different
  // labels, so a literal whose type changed is not merged key by key.
  return list_body(range->first, range->second, pairs, squash_spaces(field_text(node, "type", text)));
}

ItemSpan go_keyed_element(TSNode element, std::string_view text) {
  std::string_view k = field_text(element, "key", text);
  // Falls back to the first named child when the element has no `key` field, so the key text is
  // still found.
  if (k.empty() && ts_node_named_child_count(element) > 0) k = node_text(ts_node_named_child(element, 0), text);
  ItemSpan span = plain_span(element, squash_spaces(k) + ":");
  span.bodies = find_bodies(element, go_literal_body, text);
  return span;
}

// Serves both lone specs and group members. The keyword leads the key, as in `var a,b`.
ItemSpan go_value_spec(TSNode spec, std::string_view keyword, std::string_view text) {
  ItemSpan span = plain_span(spec, std::string(keyword) + " " + joined_names(spec, text));
  span.bodies = find_bodies(spec, go_literal_body, text);
  // A constant's value can depend on its place through `iota` or a repeated expression. Two
  // constants added by the two sides at the same spot are therefore a conflict, while variables
  // are both kept.
  span.order_sensitive = keyword == "const";
  return span;
}

ItemSpan go_field_member(TSNode member, std::string_view text) {
  std::string key = joined_names(member, text);
  // A member without a name, such as an embedded type, is known by its full text. Editing it makes
  // it a different item rather than a changed one.
  if (key.empty()) key = squash_spaces(node_text(member, text));
  return plain_span(member, std::move(key));
}

std::optional<ItemSpan> go_type_spec(TSNode spec, std::string_view text) {
  ItemSpan span = plain_span(spec, "type " + std::string(field_text(spec, "name", text)));
  auto t = field_child(spec, "type");
  // An interface holds its members directly, but a struct keeps its fields one level down in a
  // list node. Any other type is returned as an item without members.
  std::optional<TSNode> list;
  if (t && sitter_kind(*t) == "interface_type") {
    list = *t;
  } else if (t && sitter_kind(*t) == "struct_type") {
    for (TSNode c : item_children(*t))
      if (sitter_kind(c) == "field_declaration_list") {
        list = c;
        break;
      }
    if (!list) return std::nullopt;
  } else {
    return span;
  }
  auto range = interior(*list, "{", "}");
  if (!range) return std::nullopt;
  std::vector<ItemSpan> members;
  for (TSNode m : item_children(*list)) members.push_back(go_field_member(m, text));
  return with_body(std::move(span), block_body(range->first, range->second, std::move(members)));
}

// The span of a lone spec stretched over its whole declaration.
ItemSpan over_declaration(ItemSpan span, TSNode node) {
  // Moves the start back over the keyword. Body offsets count from the start of the text, so they
  // stay right, and a wider span still encloses them as `cut_items` demands.
  span.start = ts_node_start_byte(node);
  span.end = ts_node_end_byte(node);
  return span;
}

// Holds no state; the Go knowledge is all in `go_item`, which `merge` passes on as the item
// function.
class GoDriver final : public MergeDriver {
 public:
  std::string_view name() const override { return "go"; }
  std::string_view description() const override {
    return "imports, functions, methods, types, fields and literal keys both sides added are all kept, the target's first; an element both changed is a real conflict";
  }
  bool handles(std::string_view path) const override { return is_go_path(path); }
  std::optional<std::string> merge(const MergeInput& input) const override {
    return sitter_merge(Grammar::go, go_item, input);
  }
  bool keeps_both() const override { return true; }
  bool needs_base() const override { return true; }
};

}  // namespace detail_go_driver

// Chooses the key by which the three versions of a declaration find each other. No result means
// the declaration could not be described.
std::optional<ItemSpan> go_item(TSNode node, std::string_view text) {
  using namespace detail_go_driver;
  std::string_view kind = sitter_kind(node);
  // The key leaves out the package name, so a renamed package is an edit of the same item.
  if (kind == "package_clause") return plain_span(node, "package");
  if (kind == "function_declaration") {
    ItemSpan span = plain_span(node, "func " + std::string(field_text(node, "name", text)));
    span.bodies = find_bodies(node, go_literal_body, text);
    return span;
  }
  if (kind == "method_declaration") {
    std::string receiver;
    if (auto r = field_child(node, "receiver")) {
      auto params = item_children(*r);
      if (!params.empty()) {
        receiver = squash_spaces(field_text(params.front(), "type", text));
        // Leading stars are dropped: `(s *Server)` gives `Server`. Switching a method between
        // pointer and value receiver thus keeps its key.
        size_t stars = receiver.find_first_not_of('*');
        receiver = stars == std::string::npos ? std::string() : receiver.substr(stars);
      }
    }
    ItemSpan span = plain_span(node, "func (" + receiver + ") " + std::string(field_text(node, "name", text)));
    span.bodies = find_bodies(node, go_literal_body, text);
    return span;
  }
  if (kind == "import_declaration") {
    // Groups get a fixed key whatever they hold, so versions with different members still match.
    // `cut_items` numbers a second group in the same file.
    if (has_child_kind(node, "import_spec_list"))
      return with_body(plain_span(node, "import ( )"), go_group_body(node, text, go_import_spec));
    auto children = item_children(node);
    if (children.empty()) return std::nullopt;
    auto spec = go_import_spec(children.front(), text);
    // Only the key is taken from the spec. The span is made anew over the whole declaration, and
    // the spec's order key is not carried over.
    return plain_span(node, spec->key);
  }
  if (kind == "const_declaration" || kind == "var_declaration") {
    std::string keyword = kind == "var_declaration" ? "var" : "const";
    bool grouped = has_child_kind(node, "(");
    // The opening parenthesis may belong to the declaration itself or to a list below it, so both
    // places are checked.
    for (TSNode c : item_children(node)) grouped = grouped || (ends_with_list(c) && has_child_kind(c, "("));
    if (grouped) {
      MemberOf member = [keyword](TSNode spec, std::string_view t) -> std::optional<ItemSpan> {
        return go_value_spec(spec, keyword, t);
      };
      return with_body(plain_span(node, keyword + " ( )"), go_group_body(node, text, member));
    }
    auto children = item_children(node);
    if (children.empty()) return std::nullopt;
    return over_declaration(go_value_spec(children.front(), keyword, text), node);
  }
  if (kind == "type_declaration") {
    if (has_child_kind(node, "("))
      return with_body(plain_span(node, "type ( )"), go_group_body(node, text, go_type_spec));
    auto children = item_children(node);
    if (children.empty()) return std::nullopt;
    auto spec = go_type_spec(children.front(), text);
    if (!spec) return std::nullopt;
    return over_declaration(std::move(*spec), node);
  }
  // Any other node is keyed by its own text with the spaces squashed, so an edit shows up as one
  // item gone and another added. Its place counts, as with constants.
  ItemSpan span = plain_span(node, squash_spaces(node_text(node, text)));
  span.order_sensitive = true;
  return span;
}

std::unique_ptr<const MergeDriver> make_go_driver() { return std::make_unique<detail_go_driver::GoDriver>(); }

}  // namespace halvorix::zazo
