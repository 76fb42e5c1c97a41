// The python driver: a Python file merged by its top-level statements, the
// methods and statements of class bodies, the names of «from ... import»
// lists and the keys of dictionary displays.

#include "zazo/resolve/driver_paths.hpp"
#include "zazo/resolve/registry.hpp"
#include "zazo/resolve/sitter.hpp"

namespace halvorix::zazo {

// Declared ahead because the two functions recurse: a class turns each member into an item through
// this one, which in turn calls class_definition.
std::optional<ItemSpan> py_item(TSNode node, std::string_view text);

namespace detail_python_driver {

// Cuts a dictionary display into one item per entry. It passes itself to find_bodies, so
// dictionaries within an entry's value are cut in the same way.
std::optional<BodySpan> py_dict_body(TSNode node, std::string_view text) {
  if (sitter_kind(node) != "dictionary") return std::nullopt;
  auto range = interior(node, "{", "}");
  if (!range) return std::nullopt;
  std::vector<std::pair<TSNode, ItemSpan>> pairs;
  for (TSNode m : item_children(node)) {
    // A pair is known by its key without quotes and with a colon, so 'a' and "a" both give a: as
    // the key. Other entries, such as **rest, are known by their own text.
    std::string key = sitter_kind(m) == "pair" ? std::string(strip_quotes(field_text(m, "key", text), "\"'")) + ":"
                                               : squash_spaces(node_text(m, text));
    ItemSpan span = plain_span(m, std::move(key));
    span.bodies = find_bodies(m, py_dict_body, text);
    pairs.emplace_back(m, std::move(span));
  }
  return list_body(range->first, range->second, pairs, "");
}

// The statement is known by its module, so names added by both sides to imports from one module
// meet in one list. For "from a import b, c" the key is "from a" and the list holds b and c.
std::optional<ItemSpan> import_from(TSNode node, std::string_view text) {
  ItemSpan span = plain_span(node, "from " + std::string(field_text(node, "module_name", text)));
  std::optional<std::pair<size_t, size_t>> range;
  bool parens = false;
  for (TSNode c : all_children(node)) parens = parens || sitter_kind(c) == "(";
  if (parens) {
    range = interior(node, "(", ")");
  } else {
    // Without parentheses the list runs from just after the import keyword to the end of the
    // statement.
    for (TSNode c : all_children(node))
      if (sitter_kind(c) == "import") {
        range = std::pair<size_t, size_t>(ts_node_end_byte(c), ts_node_end_byte(node));
        break;
      }
  }
  auto names = field_children(node, "name");
  // "from a import *" has no name fields, so it stays a plain item without a list.
  if (!range || names.empty()) return span;
  std::vector<std::pair<TSNode, ItemSpan>> pairs;
  for (TSNode m : names) pairs.emplace_back(m, name_member(m, text));
  return with_body(std::move(span), list_body(range->first, range->second, pairs, ""));
}

std::optional<ItemSpan> class_definition(TSNode node, std::string_view text) {
  ItemSpan span = plain_span(node, "class " + std::string(field_text(node, "name", text)));
  std::optional<size_t> colon;
  // Only direct children are looked at, so a colon nested deeper, as in the argument list, does
  // not end the class header.
  for (TSNode c : all_children(node))
    if (sitter_kind(c) == ":") {
      colon = ts_node_end_byte(c);
      break;
    }
  auto block = field_child(node, "body");
  if (!colon || !block) return std::nullopt;
  std::vector<ItemSpan> members;
  for (TSNode m : item_children(*block)) {
    auto member = py_item(m, text);
    // One member that gives no item refuses the whole class.
    if (!member) return std::nullopt;
    members.push_back(std::move(*member));
  }
  return with_body(std::move(span), block_body(*colon, ts_node_end_byte(*block), std::move(members)));
}

// Picks a key that stays the same when the statement's value is edited, where it can find one.
// What gets no such key is known by its full text and marked as order sensitive.
std::optional<ItemSpan> py_expression_item(TSNode statement, std::string_view text) {
  auto children = item_children(statement);
  if (children.empty()) return std::nullopt;
  TSNode e = children.front();
  std::string_view kind = sitter_kind(e);
  // Only a string with no named sibling before it is a docstring. The fixed key lets two different
  // docstrings count as the same element.
  if (kind == "string" && ts_node_is_null(ts_node_prev_named_sibling(statement)))
    return plain_span(statement, "docstring");
  if (kind == "assignment") {
    // "x = 1" and "x = 2" both get the key "set x", so a changed value is a change to one item
    // rather than a new item.
    ItemSpan span = plain_span(statement, "set " + squash_spaces(field_text(e, "left", text)));
    span.bodies = find_bodies(e, py_dict_body, text);
    return span;
  }
  if (kind == "call") {
    auto args = field_child(e, "arguments");
    std::string strings;
    size_t taken = 0;
    if (args)
      for (TSNode a : item_children(*args)) {
        // Up to three leading string arguments tell calls of one function apart: app.add("a", "b",
        // f) gets the key call app.add "a" "b". A call that starts with any other argument falls
        // through to the full text below.
        if (taken == 3 || sitter_kind(a) != "string") break;
        strings += " " + std::string(node_text(a, text));
        ++taken;
      }
    if (taken > 0) {
      ItemSpan span = plain_span(statement, "call " + squash_spaces(field_text(e, "function", text)) + strings);
      span.bodies = find_bodies(e, py_dict_body, text);
      return span;
    }
  }
  ItemSpan span = plain_span(statement, squash_spaces(node_text(statement, text)));
  span.order_sensitive = true;
  return span;
}

class PythonDriver final : public MergeDriver {
 public:
  std::string_view name() const override { return "python"; }
  std::string_view description() const override {
    return "imports, functions, classes, methods, assignments and dict keys both sides added are all kept, the target's first; an element both changed is a real conflict";
  }
  bool handles(std::string_view path) const override { return is_python_path(path); }
  std::optional<std::string> merge(const MergeInput& input) const override {
    return sitter_merge(Grammar::python, py_item, input);
  }
  bool keeps_both() const override { return true; }
  bool needs_base() const override { return true; }
};

}  // namespace detail_python_driver

std::optional<ItemSpan> py_item(TSNode node, std::string_view text) {
  using namespace detail_python_driver;
  std::string_view kind = sitter_kind(node);
  if (kind == "import_statement") return plain_span(node, squash_spaces(node_text(node, text)));
  if (kind == "future_import_statement")
    return plain_span(node, "from __future__ " + squash_spaces(node_text(node, text)));
  if (kind == "import_from_statement") return import_from(node, text);
  if (kind == "class_definition") return class_definition(node, text);
  if (kind == "function_definition") {
    ItemSpan span = plain_span(node, "def " + std::string(field_text(node, "name", text)));
    // The statements of a function are not cut into items; only the dictionary displays found in
    // it become bodies.
    span.bodies = find_bodies(node, py_dict_body, text);
    return span;
  }
  if (kind == "decorated_definition") {
    auto definition = field_child(node, "definition");
    if (!definition) return std::nullopt;
    auto inner = py_item(*definition, text);
    if (!inner) return std::nullopt;
    // The item keeps the key and bodies of the inner definition but is widened to start at the
    // first decorator, so the decorators move and change with it.
    inner->start = ts_node_start_byte(node);
    inner->end = ts_node_end_byte(node);
    return inner;
  }
  if (kind == "expression_statement") return py_expression_item(node, text);
  ItemSpan span = plain_span(node, squash_spaces(node_text(node, text)));
  // Statements such as if or for have no name to go by, and their place among the others can
  // matter when the module runs.
  span.order_sensitive = true;
  return span;
}

std::unique_ptr<const MergeDriver> make_python_driver() {
  return std::make_unique<detail_python_driver::PythonDriver>();
}

}  // namespace halvorix::zazo
