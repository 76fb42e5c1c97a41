#pragma once
// The items of a Rust source file for the item merge frame: keys, ranges and
// the bodies whose members merge one by one, read from a tree-sitter tree.
// The parser gives byte offsets directly, so no line and column conversion
// is needed. The token text of a node (its tokens one blank apart, plain
// comments left out, doc comments kept) serves only to build keys.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zazo/resolve/sitter.hpp"

namespace halvorix::zazo {

// One node of a list of items with the outer attributes and doc comments
// written in front of it; `start` is the first attribute's start.
struct RustNode {
  TSNode node;
  std::vector<TSNode> attrs;
  size_t start = 0;
  size_t end = 0;
};

// The items of a list node (the file, a module's, impl's or trait's
// declaration list), inner attributes left out; none when attributes stand
// before no item.
std::optional<std::vector<RustNode>> rust_nodes(TSNode list);
// True for «#![...]» and an inner doc comment.
bool is_rust_inner_attr(TSNode node);

std::string rust_token_text(TSNode node, std::string_view text);
std::string cfg_prefix(const std::vector<TSNode>& attrs, std::string_view text);

std::optional<ItemSpan> rust_item(const RustNode& item, std::string_view text);
std::optional<ItemSpan> impl_member(const RustNode& item, std::string_view text);
std::optional<ItemSpan> trait_member(const RustNode& item, std::string_view text);

// The struct-literal bodies inside an expression or block, sorted by start;
// none at all when one literal's positions cannot be had.
std::vector<BodySpan> struct_literal_bodies(TSNode node, std::string_view text);

std::string use_key(TSNode tree, std::string_view text);
std::vector<std::string> use_order_key(TSNode tree, std::string_view text);
std::string use_segment_key(std::string_view name, std::optional<std::string_view> rename);

}  // namespace halvorix::zazo
