#pragma once
// The tree-sitter side of the language drivers: the grammars, the strict
// parse every version and every merged text must pass, the split that cuts
// a file's top-level nodes into items for the item merge frame, and the
// small rules on nodes the language rules are written with.

#include <tree_sitter/api.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zazo/resolve/item_merge.hpp"
#include "zazo/resolve/merge_driver.hpp"

namespace halvorix::zazo {

enum class Grammar { rust, go, python, typescript, tsx };

const TSLanguage* grammar_language(Grammar grammar);

// A parsed text; the tree is freed with it.
class SitterTree {
 public:
  explicit SitterTree(TSTree* tree) : tree_(tree, &ts_tree_delete) {}
  TSNode root() const { return ts_tree_root_node(tree_.get()); }

 private:
  std::unique_ptr<TSTree, void (*)(TSTree*)> tree_;
};

// The parse without error or missing node anywhere; none when the runtime
// refuses the grammar or the parse fails.
std::optional<SitterTree> parse_clean(Grammar grammar, std::string_view text);
// parse_clean of a text without a carriage return whose tree is at most 256
// levels deep (the root is level 1).
std::optional<SitterTree> parse_strict(Grammar grammar, std::string_view text);

using ItemOf = std::function<std::optional<ItemSpan>(TSNode, std::string_view)>;
using BodyFinder = std::function<std::optional<BodySpan>(TSNode, std::string_view)>;

// The split and the verify of the tree-sitter drivers, for merge_by_items.
class SitterSplitter final : public ItemSplitter {
 public:
  SitterSplitter(Grammar grammar, ItemOf item_of) : grammar_(grammar), item_of_(std::move(item_of)) {}
  std::optional<SplitText> split(std::string_view text) const override;
  bool verify(std::string_view text) const override;

 private:
  Grammar grammar_;
  ItemOf item_of_;
};

// The merge of the ts, python and go drivers: none without a base.
std::optional<std::string> sitter_merge(Grammar grammar, const ItemOf& item_of, const MergeInput& input);

std::string_view sitter_kind(TSNode node);
bool is_comment_node(TSNode node);
std::string_view node_text(TSNode node, std::string_view text);
// The text of the node's child under the field; empty without one.
std::string_view field_text(TSNode node, const char* field, std::string_view text);
std::optional<TSNode> field_child(TSNode node, const char* field);
// The named children under the field, in order.
std::vector<TSNode> field_children(TSNode node, const char* field);
// Every run of white space made one blank; none at the ends.
std::string squash_spaces(std::string_view text);
// Every leading and trailing character that is one of `chars` removed.
std::string_view strip_quotes(std::string_view text, std::string_view chars);
// The named children, comments included.
std::vector<TSNode> named_children(TSNode node);
// The named children, comments left out.
std::vector<TSNode> item_children(TSNode node);
// Every child, named or not.
std::vector<TSNode> all_children(TSNode node);
// The node's end, or the end of a comment that begins on the row it ends on.
size_t item_end(TSNode node);
// item_end of a separator written right after the node, else of the node.
size_t item_end_with_separator(TSNode node, const std::vector<std::string_view>& separators);
// The text strictly between the first `open` child and the last `close`.
std::optional<std::pair<size_t, size_t>> interior(TSNode node, std::string_view open, std::string_view close);
// A comma-separated body of the pairs' spans.
BodySpan list_body(size_t start, size_t end, const std::vector<std::pair<TSNode, ItemSpan>>& pairs,
                   std::string label);
// A body with the members and no commas.
BodySpan block_body(size_t start, size_t end, std::vector<ItemSpan> members);
std::optional<ItemSpan> with_body(ItemSpan span, std::optional<BodySpan> body);
// The outermost bodies the finder takes inside the node, in text order.
std::vector<BodySpan> find_bodies(TSNode node, const BodyFinder& finder, std::string_view text);
ItemSpan plain_span(TSNode node, std::string key);
ItemSpan name_member(TSNode node, std::string_view text);

}  // namespace halvorix::zazo
