/*
 * Wraps the tree-sitter C library for the item merge: it parses a text, refuses trees that are not
 * fit to merge, and offers helpers to read nodes and build spans and bodies. SitterSplitter parses
 * through parse_strict, asks its item function for a span per top-level node and hands the spans
 * to cut_items; sitter_merge runs such a splitter over the three sides. Refusal is an empty
 * optional throughout, and it passes up unchanged. Nodes point into their tree and carry offsets
 * into the parsed text, so both must outlive their use.
 */
#include "zazo/resolve/sitter.hpp"

#include "base/utf8.hpp"

extern "C" {
// The entry points of the generated grammars are C functions; without C linkage these names would
// not link.
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
}

namespace halvorix::zazo {

namespace detail_sitter {

// The deepest tree that parse_strict accepts, with the root as level 1: 256 levels pass, 257 do
// not. This also bounds the recursion of walkers such as find_bodies on the trees it returns.
constexpr uint32_t kMaxDepth = 256;

// Frees the parser on every way out of parse_clean. It must not be copied, since both copies would
// delete the same parser.
struct ParserHandle {
  TSParser* parser = ts_parser_new();
  ~ParserHandle() { ts_parser_delete(parser); }
};

// Walks the tree with a cursor and no recursion, so that the check itself cannot run out of stack
// on a very deep tree.
bool within_depth(TSNode root) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  uint32_t level = 1;
  bool good = true;
  while (good) {
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      if (++level > kMaxDepth) good = false;
      continue;
    }
    bool moved = false;
    // At a leaf, climbs until some ancestor has a next sibling. Back at level 1 there is nothing
    // left to visit, and the walk ends with `good` still true.
    while (!moved) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
      } else if (level > 1 && ts_tree_cursor_goto_parent(&cursor)) {
        --level;
      } else {
        break;
      }
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  return good;
}

}  // namespace detail_sitter

const TSLanguage* grammar_language(Grammar grammar) {
  switch (grammar) {
    case Grammar::rust: return tree_sitter_rust();
    case Grammar::go: return tree_sitter_go();
    case Grammar::python: return tree_sitter_python();
    case Grammar::typescript: return tree_sitter_typescript();
    case Grammar::tsx: return tree_sitter_tsx();
  }
  return nullptr;
}

std::optional<SitterTree> parse_clean(Grammar grammar, std::string_view text) {
  // Tree-sitter counts bytes in 32 bits, so a longer text would be cut by the cast below.
  if (text.size() > UINT32_MAX) return std::nullopt;
  detail_sitter::ParserHandle handle;
  if (!handle.parser || !ts_parser_set_language(handle.parser, grammar_language(grammar))) return std::nullopt;
  TSTree* tree = ts_parser_parse_string(handle.parser, nullptr, text.data(), static_cast<uint32_t>(text.size()));
  if (!tree) return std::nullopt;
  SitterTree out(tree);
  // The parser recovers from syntax errors and still returns a tree, so a tree alone does not show
  // that the text parsed. This asks whether an error lies anywhere in it.
  if (ts_node_has_error(out.root())) return std::nullopt;
  return out;
}

// Used for splitting as well as for verify, so a merged text has to meet the same conditions as
// its inputs. The carriage return test comes first because it spares a parse.
std::optional<SitterTree> parse_strict(Grammar grammar, std::string_view text) {
  if (text.contains('\r')) return std::nullopt;
  auto tree = parse_clean(grammar, text);
  if (!tree || !detail_sitter::within_depth(tree->root())) return std::nullopt;
  return tree;
}

std::optional<SplitText> SitterSplitter::split(std::string_view text) const {
  auto tree = parse_strict(grammar_, text);
  if (!tree) return std::nullopt;
  std::vector<ItemSpan> spans;
  for (TSNode node : item_children(tree->root())) {
    auto span = item_of_(node, text);
    // One node without a span gives up the whole split, as a partial list would leave some of the
    // text without an item.
    if (!span) return std::nullopt;
    spans.push_back(std::move(*span));
  }
  auto list = cut_items(text, 0, text.size(), spans, std::nullopt, "");
  if (!list) return std::nullopt;
  return SplitText{"", std::move(*list)};
}

bool SitterSplitter::verify(std::string_view text) const { return parse_strict(grammar_, text).has_value(); }

std::optional<std::string> sitter_merge(Grammar grammar, const ItemOf& item_of, const MergeInput& input) {
  // Without a base there is no common text to compare the two sides with, so nothing is merged.
  if (!input.base) return std::nullopt;
  SitterSplitter splitter(grammar, item_of);
  return merge_by_items(*input.base, input.ours, input.theirs, splitter);
}

std::string_view sitter_kind(TSNode node) { return ts_node_type(node); }

// Matching on a part of the name covers "comment" as well as Rust's "line_comment" and
// "block_comment".
bool is_comment_node(TSNode node) { return sitter_kind(node).contains("comment"); }

// Offsets count from the start of the parsed text, so pass that whole text and not a slice. A
// range that does not fit gives an empty view.
std::string_view node_text(TSNode node, std::string_view text) {
  size_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
  if (start > end || end > text.size()) return {};
  return text.substr(start, end - start);
}

std::optional<TSNode> field_child(TSNode node, const char* field) {
  TSNode child = ts_node_child_by_field_name(node, field, static_cast<uint32_t>(std::char_traits<char>::length(field)));
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

// Unlike field_child, which gives the first match, this returns all named children under the
// field; separators that carry the same field name are left out.
std::vector<TSNode> field_children(TSNode node, const char* field) {
  std::vector<TSNode> out;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      const char* name = ts_tree_cursor_current_field_name(&cursor);
      TSNode child = ts_tree_cursor_current_node(&cursor);
      if (name && std::string_view(name) == field && ts_node_is_named(child)) out.push_back(child);
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

std::string_view field_text(TSNode node, const char* field, std::string_view text) {
  auto child = field_child(node, field);
  return child ? node_text(*child, text) : std::string_view();
}

std::string squash_spaces(std::string_view text) {
  std::string out;
  for (std::string_view word : base::unicode_words(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Removes whole runs from both ends, not one matching pair: with `"` as chars, `"""x"""` becomes
// x. A text of nothing but such characters becomes empty.
std::string_view strip_quotes(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.contains(text.front())) text.remove_prefix(1);
  while (!text.empty() && chars.contains(text.back())) text.remove_suffix(1);
  return text;
}

namespace detail_sitter {

// The children in order, through a cursor (indexing a child costs a walk of
// the ones before it).
template <class Take>
void each_child(TSNode node, Take take) {
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do take(ts_tree_cursor_current_node(&cursor));
    while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
}

}  // namespace detail_sitter

std::vector<TSNode> named_children(TSNode node) {
  std::vector<TSNode> out;
  detail_sitter::each_child(node, [&](TSNode c) {
    if (ts_node_is_named(c)) out.push_back(c);
  });
  return out;
}

std::vector<TSNode> item_children(TSNode node) {
  std::vector<TSNode> out;
  detail_sitter::each_child(node, [&](TSNode c) {
    if (ts_node_is_named(c) && !is_comment_node(c)) out.push_back(c);
  });
  return out;
}

std::vector<TSNode> all_children(TSNode node) {
  std::vector<TSNode> out;
  detail_sitter::each_child(node, [&](TSNode c) { out.push_back(c); });
  return out;
}

// A comment that starts on the row where the node ends belongs to the node and moves with it. Just
// the next sibling is looked at, so a comma in between hides the comment.
size_t item_end(TSNode node) {
  TSNode next = ts_node_next_sibling(node);
  if (!ts_node_is_null(next) && is_comment_node(next) &&
      ts_node_start_point(next).row == ts_node_end_point(node).row)
    return ts_node_end_byte(next);
  return ts_node_end_byte(node);
}

// Takes in a separator that touches the node, and then a comment after it on the same row: `a, //
// note` ends after the note. With a blank before the comma, the comma stays outside.
size_t item_end_with_separator(TSNode node, const std::vector<std::string_view>& separators) {
  TSNode next = ts_node_next_sibling(node);
  if (!ts_node_is_null(next) && !ts_node_is_named(next) && ts_node_start_byte(next) == ts_node_end_byte(node)) {
    for (std::string_view s : separators)
      if (sitter_kind(next) == s) return item_end(next);
  }
  return item_end(node);
}

// The offsets between the first opening and the last closing token among the direct children: `{ a
// }` at offset 0 gives 1 and 4. For `{}` both are 1, a valid empty range.
std::optional<std::pair<size_t, size_t>> interior(TSNode node, std::string_view open, std::string_view close) {
  auto children = all_children(node);
  std::optional<size_t> h, m;
  for (TSNode c : children)
    if (sitter_kind(c) == open) {
      h = ts_node_end_byte(c);
      break;
    }
  for (auto it = children.rbegin(); it != children.rend(); ++it)
    if (sitter_kind(*it) == close) {
      m = ts_node_start_byte(*it);
      break;
    }
  if (!h || !m || *m < *h) return std::nullopt;
  return std::pair(*h, *m);
}

BodySpan list_body(size_t start, size_t end, const std::vector<std::pair<TSNode, ItemSpan>>& pairs,
                   std::string label) {
  BodySpan body;
  body.start = start;
  body.end = end;
  body.label = std::move(label);
  // Holds one entry per member at the same index, the end of its comma or none. In `a, b` at
  // offset 0 the entries are 2 and none. A comma that does not touch the member's end counts as
  // none.
  std::vector<std::optional<size_t>> commas;
  for (const auto& [node, span] : pairs) {
    body.members.push_back(span);
    TSNode next = ts_node_next_sibling(node);
    if (!ts_node_is_null(next) && sitter_kind(next) == "," && ts_node_start_byte(next) == span.end)
      commas.emplace_back(ts_node_end_byte(next));
    else
      commas.emplace_back(std::nullopt);
  }
  body.commas = std::move(commas);
  return body;
}

BodySpan block_body(size_t start, size_t end, std::vector<ItemSpan> members) {
  BodySpan body;
  body.start = start;
  body.end = end;
  body.members = std::move(members);
  return body;
}

// Takes the body as an optional so that a failed body fails its item in one step. Bodies set on
// the span earlier are replaced.
std::optional<ItemSpan> with_body(ItemSpan span, std::optional<BodySpan> body) {
  if (!body) return std::nullopt;
  span.bodies.clear();
  span.bodies.push_back(std::move(*body));
  span.whole_body = true;
  return span;
}

// Does not look inside a child that yielded a body, so the results never nest, and they come in
// source order. The node itself is not offered to the finder.
std::vector<BodySpan> find_bodies(TSNode node, const BodyFinder& finder, std::string_view text) {
  std::vector<BodySpan> out;
  for (TSNode child : named_children(node)) {
    if (auto body = finder(child, text)) {
      out.push_back(std::move(*body));
    } else {
      auto inner = find_bodies(child, finder, text);
      for (auto& b : inner) out.push_back(std::move(b));
    }
  }
  return out;
}

ItemSpan plain_span(TSNode node, std::string key) {
  ItemSpan span;
  span.key = std::move(key);
  span.start = ts_node_start_byte(node);
  span.end = item_end(node);
  return span;
}

ItemSpan name_member(TSNode node, std::string_view text) {
  std::string_view name = field_text(node, "name", text);
  // A member without a name is keyed by its own text with runs of blanks reduced to one.
  return plain_span(node, squash_spaces(name.empty() ? node_text(node, text) : name));
}

}  // namespace halvorix::zazo
