#pragma once
// The item function of the ts driver: one TypeScript or JavaScript
// statement as an item of the merge frame.

#include <optional>
#include <string_view>

#include "zazo/resolve/sitter.hpp"

namespace halvorix::zazo {

std::optional<ItemSpan> ts_item(TSNode node, std::string_view text);

}  // namespace halvorix::zazo
