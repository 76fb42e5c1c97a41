/*
 * Translates between forge words and the record enums, combines branch rules, and reads refusals
 * and permissions out of answers. Each function works only on its arguments and reports an unknown
 * or absent thing by an empty result, not an error.
 */
#include "forge/forge_records.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace halvorix::forge {

std::string_view status_word(StatusState state) {
  switch (state) {
    case StatusState::pending: return "pending";
    case StatusState::success: return "success";
    case StatusState::failure: return "failure";
  }
  // Reached only by a value outside the enumerators, such as one cast from a stored code; it then
  // reads as pending.
  return "pending";
}

std::optional<StatusState> read_status_state(std::string_view word) {
  if (word == "pending" || word == "PENDING" || word == "EXPECTED") return StatusState::pending;
  if (word == "success" || word == "SUCCESS") return StatusState::success;
  // Both error words fold into failure, so writing the state back with status_word gives
  // "failure".
  if (word == "failure" || word == "FAILURE" || word == "error" || word == "ERROR") return StatusState::failure;
  return std::nullopt;
}

std::string_view merge_method_word(MergeMethod method) {
  switch (method) {
    case MergeMethod::merge: return "merge";
    case MergeMethod::squash: return "squash";
    case MergeMethod::rebase: return "rebase";
    case MergeMethod::none: break;
  }
  return {};
}

// Starts from a copy of first and tightens it: contexts are united, the larger approval count
// wins, and a flag set on either side stays set. Where both name an app for one context, second's
// replaces first's.
TargetRules merge_target_rules(const TargetRules& first, const TargetRules& second) {
  TargetRules out = first;
  for (const auto& c : second.required_contexts)
    if (std::ranges::find(out.required_contexts, c) == out.required_contexts.end()) out.required_contexts.push_back(c);
  for (const auto& [k, v] : second.context_apps) out.context_apps.insert_or_assign(k, v);
  // An empty list means no restriction, so the other side's list then stands alone. With two lists
  // only the shared methods stay, in first's order: merge, squash with squash, rebase leaves
  // squash.
  if (first.merge_methods.empty()) {
    out.merge_methods = second.merge_methods;
  } else if (!second.merge_methods.empty()) {
    out.merge_methods.clear();
    for (auto m : first.merge_methods)
      if (std::ranges::find(second.merge_methods, m) != second.merge_methods.end()) out.merge_methods.push_back(m);
  }
  out.required_approvals = std::max(first.required_approvals, second.required_approvals);
  out.via_change_request = first.via_change_request || second.via_change_request;
  out.code_owner_review = first.code_owner_review || second.code_owner_review;
  out.linear_history = first.linear_history || second.linear_history;
  out.signed_commits = first.signed_commits || second.signed_commits;
  out.merge_queue = first.merge_queue || second.merge_queue;
  return out;
}

std::optional<Refusal> refusal_of(uint16_t status, std::string_view message, std::string_view path) {
  if (status != 401 && status != 403 && status != 404) return std::nullopt;
  // A 403 that says the calls ran out is the budget's, not a refusal.
  std::string lower(message);
  // The lambda takes unsigned char because tolower is undefined for negative values, which
  // non-ASCII bytes could otherwise be.
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (status == 403 && (lower.find("rate limit") != std::string::npos || lower.find("abuse") != std::string::npos))
    return std::nullopt;
  Refusal out{status, std::string(message), {}};
  // "repos/<owner>/<name>[/...][?...]"
  if (path.starts_with("repos/")) {
    std::string_view rest = path.substr(6);
    // The query goes first, so that a slash inside it is not taken for a path separator.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const size_t slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0) {
      const size_t end = rest.find('/', slash + 1);
      const std::string_view name = rest.substr(0, end);
      // Requires a name after the slash: "repos/o/n/pulls" gives "o/n", while "repos/o/" leaves
      // repo empty. The refusal is returned either way.
      if (name.size() > slash + 1) out.repo = std::string(name);
    }
  }
  return out;
}

// The result points into the caller's array and lasts only as long as that does; null means no
// match.
const ReleaseAsset* find_entry_by_name(std::span<const ReleaseAsset> assets, std::string_view name) {
  for (const ReleaseAsset& a : assets)
    if (a.name == name) return &a;
  return nullptr;
}

std::optional<RepoPermissions> read_repo_permissions(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto flag = [&](const char* name) {
    auto it = value.find(name);
    // The type is tested before get<bool>(), which throws on a value that is not a boolean.
    return it != value.end() && it->is_boolean() && it->get<bool>();
  };
  return RepoPermissions{flag("pull"), flag("push"), flag("admin")};
}

}  // namespace halvorix::forge
