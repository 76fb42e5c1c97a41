#pragma once
// Readers of list-valued op arguments: a text with items separated by commas
// (the command line, forms) or a JSON array (agents, the API). Each refused
// item answers its own message as an ApiError of the bad-argument kind.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"

namespace halvorix::daemon {

class TokenScopes;

// Split at ",", pieces trimmed, empty pieces dropped.
std::vector<std::string> comma_list(std::string_view text);
// The items of a list written as one text (the caller has trimmed it and
// cut a "[" in front and a "]" behind): split at ",", each piece trimmed,
// then stripped of the single and double quotes at both ends. Empty pieces
// stay.
std::vector<std::string> unquoted_list_items(std::string_view text);
// Split at "," and " ", pieces trimmed, empty pieces dropped.
std::vector<std::string> logins_list(std::string_view text);
// Scope words into a set; "no scope `{}` (read, operate, manage, agent, admin)".
Result<TokenScopes> scope_list(std::string_view text);
// `changes` of remerge: text or array (numbers as their digits).
Result<std::vector<std::string>> change_list(const nlohmann::json& value);
// `type` of watch and my_work, array form.
Result<std::vector<std::string>> type_list(const nlohmann::json& value);
// `steps` of run, array form (items trimmed).
Result<std::vector<std::string>> steps_list(const nlohmann::json& value);
// `args` of run, array form (items kept).
Result<std::vector<std::string>> args_list(const nlohmann::json& value);
// `argv` of tasks_save: an array only.
Result<std::vector<std::string>> argv_list(const nlohmann::json& value);

// The tenant's repo names, lower-cased, that are not in the reach set
// (compared lower-cased); sorted, without repeats.
std::vector<std::string> reach_hidden_repos(const std::vector<std::string>& repo_names,
                                            const std::set<std::string, std::less<>>& reach);

}  // namespace halvorix::daemon
