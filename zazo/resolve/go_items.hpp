#pragma once
// The item function of the go driver: one top-level Go declaration as an
// item of the merge frame.

#include <optional>
#include <string_view>

#include "zazo/resolve/sitter.hpp"

namespace halvorix::zazo {

std::optional<ItemSpan> go_item(TSNode node, std::string_view text);

}  // namespace halvorix::zazo
