// The ts driver: TypeScript, TSX and JavaScript files merged by their
// top-level statements, the members of classes, interfaces, object types,
// enums and namespaces, the names of import and export lists, the
// statements of test-style callback blocks, and the properties of object
// literals.

#include "zazo/resolve/driver_paths.hpp"
#include "zazo/resolve/registry.hpp"
#include "zazo/resolve/sitter.hpp"
#include "zazo/resolve/ts_items.hpp"

namespace halvorix::zazo {

namespace detail_ts_driver {

// Cut from both ends of names before they become keys, so a property written "a" and one written a
// are the same element.
constexpr std::string_view kQuotes = "\"'`";

// Looks at direct children only, unnamed tokens included; that is how ts_item finds the keyword
// default, which named_children would not list.
std::optional<TSNode> child_of_kind(TSNode node, std::string_view kind) {
  for (TSNode c : all_children(node))
    if (sitter_kind(c) == kind) return c;
  return std::nullopt;
}

// These words become part of a member's key, so a getter and a setter of one name stay two items,
// as do a static and an instance member. Other words, async for instance, are left out, and adding
// one keeps the key.
bool is_member_modifier(std::string_view kind) {
  return kind == "get" || kind == "set" || kind == "static" || kind == "readonly" || kind == "abstract";
}

// Declared early because ts_member hands it to find_bodies before its definition.
std::optional<BodySpan> ts_object_body(TSNode node, std::string_view text);

// The key is the modifiers in written order, then the unquoted name and a colon: static get size()
// gives "static get size:". Parameters and types are no part of it, so a member whose signature
// changes is still the same item.
std::string ts_member_key(TSNode member, std::string_view text) {
  auto n = field_child(member, "name");
  // Without a name the whole text is the key, so an edit to such a member makes it another item.
  if (!n || node_text(*n, text).empty()) return squash_spaces(node_text(member, text));
  std::string modifiers;
  for (TSNode c : all_children(member)) {
    if (!is_member_modifier(sitter_kind(c))) continue;
    if (!modifiers.empty()) modifiers += ' ';
    modifiers += sitter_kind(c);
  }
  std::string key = modifiers + " " + std::string(strip_quotes(node_text(*n, text), kQuotes)) + ":";
  // With no modifiers the key starts with the joining blank, as in " size:"; it is cut to "size:".
  size_t first = key.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : key.substr(first);
}

ItemSpan ts_member(TSNode member, std::string_view text) {
  ItemSpan span;
  span.key = ts_member_key(member, text);
  span.bodies = find_bodies(member, ts_object_body, text);
  span.start = ts_node_start_byte(member);
  // The separator belongs to the member, because block_body, unlike list_body, deals with no
  // commas between its items.
  span.end = item_end_with_separator(member, {";", ","});
  return span;
}

// Serves class and interface bodies and object types alike. Without the braces there is no range
// to merge in, hence none.
std::optional<BodySpan> ts_members_body(TSNode node, std::string_view text) {
  auto range = interior(node, "{", "}");
  if (!range) return std::nullopt;
  std::vector<ItemSpan> members;
  for (TSNode m : item_children(node)) members.push_back(ts_member(m, text));
  return block_body(range->first, range->second, std::move(members));
}

// Goes back into ts_item for each statement, so namespaces and callback blocks nest to whatever
// depth the text has.
std::optional<BodySpan> ts_block_body(TSNode node, std::string_view text) {
  auto range = interior(node, "{", "}");
  if (!range) return std::nullopt;
  std::vector<ItemSpan> members;
  for (TSNode m : item_children(node)) {
    auto span = ts_item(m, text);
    // One statement that yields no item refuses the whole block; skipping it would leave text that
    // no item covers.
    if (!span) return std::nullopt;
    members.push_back(std::move(*span));
  }
  return block_body(range->first, range->second, std::move(members));
}

std::optional<BodySpan> ts_enum_body(TSNode node, std::string_view text) {
  auto range = interior(node, "{", "}");
  if (!range) return std::nullopt;
  std::vector<std::pair<TSNode, ItemSpan>> pairs;
  for (TSNode m : item_children(node)) {
    std::string_view t = field_text(m, "name", text);
    // A member with a value has a name field, a bare one is its own name: A = 1 and A both get the
    // key A, so giving a member a value does not make it a new one.
    if (t.empty()) t = node_text(m, text);
    pairs.emplace_back(m, plain_span(m, std::string(strip_quotes(t, kQuotes))));
  }
  return list_body(range->first, range->second, pairs, "");
}

std::optional<BodySpan> ts_names_body(TSNode node, std::string_view text) {
  auto range = interior(node, "{", "}");
  if (!range) return std::nullopt;
  std::vector<std::pair<TSNode, ItemSpan>> pairs;
  for (TSNode m : item_children(node)) pairs.emplace_back(m, name_member(m, text));
  return list_body(range->first, range->second, pairs, "");
}

// Doubles as the finder for find_bodies: every node that is not an object literal gives none, so
// the search goes on below it. Literals inside a property are found by the same call on that
// property, which makes nested objects merge level by level.
std::optional<BodySpan> ts_object_body(TSNode node, std::string_view text) {
  if (sitter_kind(node) != "object") return std::nullopt;
  auto range = interior(node, "{", "}");
  if (!range) return std::nullopt;
  std::vector<std::pair<TSNode, ItemSpan>> pairs;
  for (TSNode m : item_children(node)) {
    std::string_view kind = sitter_kind(m);
    std::string key;
    // The colon gives the shorthand a, the pair a: 1 and the method a() the one key "a:", so they
    // meet as the same property. What has no such name, a spread for example, is keyed by its
    // whole text.
    if (kind == "shorthand_property_identifier") key = std::string(node_text(m, text)) + ":";
    else if (kind == "method_definition") key = ts_member_key(m, text);
    else if (kind == "pair") key = std::string(strip_quotes(field_text(m, "key", text), kQuotes)) + ":";
    else key = squash_spaces(node_text(m, text));
    ItemSpan span = plain_span(m, std::move(key));
    span.bodies = find_bodies(m, ts_object_body, text);
    pairs.emplace_back(m, std::move(span));
  }
  return list_body(range->first, range->second, pairs, "");
}

// Gives none when the field is missing, not an item without bodies; inside ts_block_body that
// refuses the enclosing block.
std::optional<ItemSpan> body_of_field(ItemSpan span, TSNode node, const char* field,
                                      std::optional<BodySpan> (*body_of)(TSNode, std::string_view),
                                      std::string_view text) {
  auto child = field_child(node, field);
  if (!child) return std::nullopt;
  return with_body(std::move(span), body_of(*child, text));
}

// Sorts an expression statement by its first expression: a namespace, an assignment, or a call
// whose first argument is a string. These get a key that survives edits to the rest; other
// statements are keyed by their full text.
std::optional<ItemSpan> ts_expression_item(TSNode statement, std::string_view text) {
  auto children = item_children(statement);
  if (children.empty()) return std::nullopt;
  TSNode e = children.front();
  std::string_view kind = sitter_kind(e);
  if (kind == "internal_module" || kind == "module") {
    // This grammar reads a namespace statement as an expression statement.
    auto inner = ts_item(e, text);
    if (!inner) return std::nullopt;
    // The item has to cover the whole statement, its semicolon included, and not just the
    // namespace node inside it. Key and bodies stay as ts_item made them.
    inner->start = ts_node_start_byte(statement);
    inner->end = item_end(statement);
    return inner;
  }
  if (kind == "assignment_expression") {
    // Keyed by the left side alone: module.exports = {...} is "set module.exports" whatever its
    // value, and the value's object literals merge by property.
    ItemSpan span = plain_span(statement, "set " + squash_spaces(field_text(e, "left", text)));
    span.bodies = find_bodies(e, ts_object_body, text);
    return span;
  }
  if (kind == "call_expression") {
    auto args = field_child(e, "arguments");
    std::vector<TSNode> list = args ? item_children(*args) : std::vector<TSNode>{};
    if (!list.empty() && (sitter_kind(list.front()) == "string" || sitter_kind(list.front()) == "template_string")) {
      // The string tells apart calls of one function: describe('x', ...) becomes "call describe
      // 'x'", with the quotes kept.
      ItemSpan span = plain_span(statement, "call " + squash_spaces(field_text(e, "function", text)) + " " +
                                                    std::string(node_text(list.front(), text)));
      TSNode last = list.back();
      std::string_view lk = sitter_kind(last);
      // A callback with a block, as in test files, is merged statement by statement. An arrow
      // function that returns an expression has no block and falls through to the object literals
      // in the call.
      if (lk == "function" || lk == "function_expression" || lk == "arrow_function") {
        auto body = field_child(last, "body");
        if (body && sitter_kind(*body) == "statement_block") return with_body(std::move(span), ts_block_body(*body, text));
      }
      span.bodies = find_bodies(e, ts_object_body, text);
      return span;
    }
  }
  ItemSpan span = plain_span(statement, squash_spaces(node_text(statement, text)));
  // Such a statement may depend on what ran before it, so its place among the others counts.
  span.order_sensitive = true;
  return span;
}

class TsDriver final : public MergeDriver {
 public:
  std::string_view name() const override { return "ts"; }
  std::string_view description() const override {
    return "imports, exports, functions, classes, members and object properties both sides added are all kept, the target's first; an element both changed is a real conflict";
  }
  bool handles(std::string_view path) const override { return is_ts_path(path); }
  std::optional<std::string> merge(const MergeInput& input) const override {
    // The two grammars differ because an angle-bracket type assertion in plain TypeScript collides
    // with JSX syntax.
    return sitter_merge(is_plain_typescript_path(input.path) ? Grammar::typescript : Grammar::tsx, ts_item, input);
  }
  bool keeps_both() const override { return true; }
  bool needs_base() const override { return true; }
};

}  // namespace detail_ts_driver

// Turns a statement into an item whose key should stay the same while its content is edited, since
// the versions are matched by it. The bodies mark the parts that can be merged further inside.
// None means the statement cannot be itemised, and it passes up through ts_block_body and the
// export case.
std::optional<ItemSpan> ts_item(TSNode node, std::string_view text) {
  using namespace detail_ts_driver;
  std::string_view kind = sitter_kind(node);
  std::string name(field_text(node, "name", text));
  // A fixed key, so versions with different interpreter lines still meet in one item.
  if (kind == "hash_bang_line") return plain_span(node, "#!");
  if (kind == "internal_module" || kind == "module")
    return body_of_field(plain_span(node, "namespace " + squash_spaces(name)), node, "body", ts_block_body, text);
  if (kind == "class_declaration" || kind == "abstract_class_declaration")
    return body_of_field(plain_span(node, "class " + name), node, "body", ts_members_body, text);
  if (kind == "interface_declaration")
    return body_of_field(plain_span(node, "interface " + name), node, "body", ts_members_body, text);
  if (kind == "type_alias_declaration") {
    ItemSpan span = plain_span(node, "type " + name);
    auto value = field_child(node, "value");
    // Members are merged only when the object type is the whole value; a union or another type
    // stays one piece.
    if (value && sitter_kind(*value) == "object_type") return with_body(std::move(span), ts_members_body(*value, text));
    return span;
  }
  if (kind == "enum_declaration")
    return body_of_field(plain_span(node, "enum " + name), node, "body", ts_enum_body, text);
  if (kind == "function_declaration" || kind == "generator_function_declaration" || kind == "function_signature") {
    ItemSpan span = plain_span(node, "function " + name);
    // A function's statements are not items; only the object literals within it can take changes
    // from both sides.
    span.bodies = find_bodies(node, ts_object_body, text);
    return span;
  }
  if (kind == "lexical_declaration" || kind == "variable_declaration") {
    auto all = all_children(node);
    // The first child is the keyword, so const a = 1, b = 2 has the key "const a,b". Changing the
    // keyword, or the order of the names, makes another item.
    std::string key = all.empty() ? std::string() : std::string(node_text(all.front(), text));
    std::string names;
    bool first = true;
    for (TSNode d : item_children(node)) {
      if (sitter_kind(d) != "variable_declarator") continue;
      if (!first) names += ',';
      first = false;
      names += squash_spaces(field_text(d, "name", text));
    }
    ItemSpan span = plain_span(node, key + " " + names);
    span.bodies = find_bodies(node, ts_object_body, text);
    return span;
  }
  if (kind == "import_statement") {
    std::string prefix = node_text(node, text).starts_with("import type") ? " type" : "";
    // Keyed by module, quotes included, so import { a } from './x' is "import './x'". Only a
    // braced name list becomes a body; a default or namespace import stays part of the whole item.
    ItemSpan span = plain_span(node, "import" + prefix + " " + std::string(field_text(node, "source", text)));
    if (auto clause = child_of_kind(node, "import_clause"))
      if (auto names = child_of_kind(*clause, "named_imports")) return with_body(std::move(span), ts_names_body(*names, text));
    return span;
  }
  if (kind == "export_statement") {
    if (auto declaration = field_child(node, "declaration")) {
      auto inner = ts_item(*declaration, text);
      if (!inner) return std::nullopt;
      // The declaration keeps its bodies, whose positions count from the start of the text and
      // need no shift. Key and span grow to take in the export keyword, so class A and export
      // class A are different items.
      inner->key = "export " + inner->key;
      inner->start = ts_node_start_byte(node);
      inner->end = ts_node_end_byte(node);
      return inner;
    }
    if (auto clause = child_of_kind(node, "export_clause"))
      return with_body(plain_span(node, "export {} " + std::string(field_text(node, "source", text))),
                       ts_names_body(*clause, text));
    // Reached only without a declaration field, so for an exported value such as an object
    // literal. A module has one default export, hence the fixed key.
    if (child_of_kind(node, "default")) {
      ItemSpan span = plain_span(node, "export default");
      span.bodies = find_bodies(node, ts_object_body, text);
      return span;
    }
    return plain_span(node, squash_spaces(node_text(node, text)));
  }
  if (kind == "expression_statement") return ts_expression_item(node, text);
  ItemSpan span = plain_span(node, squash_spaces(node_text(node, text)));
  // Loops, conditions and other unlisted statements run in sequence, so they are keyed by their
  // text and hold their order.
  span.order_sensitive = true;
  return span;
}

std::unique_ptr<const MergeDriver> make_ts_driver() { return std::make_unique<detail_ts_driver::TsDriver>(); }

}  // namespace halvorix::zazo
