#pragma once
// The rust driver's split and verify (the driver itself is made by
// make_rust_driver in registry.hpp).

#include <optional>
#include <string_view>

#include "zazo/resolve/item_merge.hpp"

namespace halvorix::zazo {

// The longest run of tokens a Rust text may hold.
inline constexpr uint64_t kTokenRunLimit = 4096;

// The text tokenizes and no run of its tokens is longer than the limit: a
// run counts the tokens since the last `;` or since the last `{ }` group not
// continued by `else`, `as`, `in`, `if`, punctuation or another group, added
// up over the groups around the token.
bool within_token_run_limit(std::string_view text);
// The head (up to the end of the last inner attribute) and the items.
std::optional<SplitText> split_rust_file(std::string_view text);
bool verify_rust_text(std::string_view text);

}  // namespace halvorix::zazo
