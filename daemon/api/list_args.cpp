/*
 * Turns list-valued arguments, given as text or JSON, into vectors of strings or a scope set. The
 * text readers cut at separators and differ in whether they drop empty pieces, strip quotes or
 * check words. Most of the JSON readers check for an array and then share one helper that takes
 * strings only, each passing its own refusal and trimming choice. The last function compares repo
 * names with a reach set. Nothing here keeps state, so calls may come in any order.
 */
#include "daemon/api/list_args.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/record.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "core/list_utils.hpp"
#include "daemon/api/op_answer.hpp"
#include "daemon/tokens.hpp"
#include "daemon/web/web_helpers.hpp"

namespace halvorix::daemon {

namespace detail_list_args {

// Cuts at any single character of `seps`, not at `seps` as a whole: "a, b" with ", " gives "a", ""
// and "b", and the empty middle piece is dropped.
std::vector<std::string> split_any(std::string_view text, std::string_view seps) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes the end, so a text that is empty or ends in a separator takes one last turn
  // with an empty piece and leaves through the break.
  while (start <= text.size()) {
    const auto at = text.find_first_of(seps, start);
    const auto piece = base::trim_unicode_space(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// Each item a string, kept as it is or trimmed; the first other item refused.
Result<std::vector<std::string>> strings_of(const nlohmann::json& value, bool trim, std::string_view refusal) {
  std::vector<std::string> out;
  for (const auto& item : value) {
    // The first item that isn't a string discards the items already gathered; callers never get a
    // partial list.
    if (!item.is_string()) return fail(op_invalid(std::string(refusal)));
    const auto& s = item.get_ref<const std::string&>();
    out.emplace_back(trim ? std::string(base::trim_unicode_space(s)) : s);
  }
  return out;
}

}  // namespace detail_list_args

std::vector<std::string> comma_list(std::string_view text) { return core::comma_list(text); }

std::vector<std::string> unquoted_list_items(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : base::split_at(text, ',')) {
    // Trimming comes before the quotes go and isn't repeated, so spaces inside the quotes survive.
    // The quotes needn't pair up: `"a'` gives `a`.
    piece = base::trim_unicode_space(piece);
    while (!piece.empty() && (piece.front() == '"' || piece.front() == '\'')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '"' || piece.back() == '\'')) piece.remove_suffix(1);
    out.emplace_back(piece);
  }
  return out;
}

std::vector<std::string> logins_list(std::string_view text) { return detail_list_args::split_any(text, ", "); }

Result<TokenScopes> scope_list(std::string_view text) {
  TokenScopes out;
  for (auto piece : base::split_at(text, ',')) {
    const auto word = base::trim_unicode_space(piece);
    auto scope = parse_scope_word(word);
    // One bad word refuses the whole text with the parser's own message, so a set is never
    // returned with a scope silently left out.
    if (!scope) return fail(op_invalid(scope.error().to_string()));
    out.add(*scope);
  }
  return out;
}

Result<std::vector<std::string>> change_list(const nlohmann::json& value) {
  if (value.is_string()) return comma_list(value.get_ref<const std::string&>());
  if (value.is_number()) return std::vector<std::string>{value.dump()};
  if (!value.is_array()) return fail(op_invalid("`changes` names at least one change (numbers or branches)"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    // Strings are trimmed but not split, so a comma inside an array item stays part of it; the
    // text form above does split. A number such as 12 becomes "12".
    if (item.is_string()) out.emplace_back(base::trim_unicode_space(item.get_ref<const std::string&>()));
    else out.push_back(item.dump());
  }
  return out;
}

Result<std::vector<std::string>> type_list(const nlohmann::json& value) {
  // A bare string is refused here even though the message allows one, so a caller that accepts
  // `pr` alone must handle it before this call.
  if (!value.is_array()) return fail(op_invalid("`type` is `pr`, `issue` or a list of them"));
  return detail_list_args::strings_of(value, false, "`type` is `pr`, `issue` or a list of them");
}

Result<std::vector<std::string>> steps_list(const nlohmann::json& value) {
  if (!value.is_array()) return fail(op_invalid("`steps` lists step names"));
  return detail_list_args::strings_of(value, true, "`steps` lists step names");
}

Result<std::vector<std::string>> args_list(const nlohmann::json& value) {
  if (!value.is_array()) return fail(op_invalid("`args` lists words"));
  // Words stay untrimmed, because leading or trailing spaces can be part of an argument.
  return detail_list_args::strings_of(value, false, "`args` lists words");
}

Result<std::vector<std::string>> argv_list(const nlohmann::json& value) {
  if (!value.is_array()) return fail(op_invalid("`argv` is a list of strings"));
  return detail_list_args::strings_of(value, false, "`argv` is a list of strings");
}

std::vector<std::string> reach_hidden_repos(const std::vector<std::string>& repo_names,
                                            const std::set<std::string, std::less<>>& reach) {
  // The reach set's own lookup is case-sensitive, hence the lower-cased copy. With reach
  // "Org/App", the names "org/app", "Org/Lib" and "org/lib" give just "org/lib".
  std::set<std::string, std::less<>> lowered_reach;
  for (const auto& r : reach) lowered_reach.insert(base::ascii_lower(r));
  std::set<std::string> hidden;
  for (const auto& name : repo_names) {
    auto lower = base::ascii_lower(name);
    if (!lowered_reach.contains(lower)) hidden.insert(std::move(lower));
  }
  return {hidden.begin(), hidden.end()};
}

}  // namespace halvorix::daemon
