#pragma once
// Which texts serve as names in the configuration files. The rules answer
// yes or no; callers word the refusal.

#include <string_view>

namespace halvorix::config {

// Names of commands, capabilities, tools and packages: not empty, not
// beginning with `-`, only ASCII letters, digits and `+`, `-`, `.`, `_`.
bool is_plain_name(std::string_view s);

// Environment variable names: not empty, not beginning with a digit, only
// ASCII letters (either case), digits and `_`.
bool is_env_var_name(std::string_view s);

// A path inside a repo's tree (a check's `outputs`): trailing `/` dropped,
// the rest not empty, relative, on one line, with no part that is empty,
// `.`, `..` or `.git`.
bool is_tree_path(std::string_view s);

}  // namespace halvorix::config
