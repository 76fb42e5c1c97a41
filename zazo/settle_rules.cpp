/*
 * Gives a conflicted path its settle class from the repo's rules. rules_classifier binds the rules
 * and the attribute lookup into one callable, which fetches a path's merge attribute and passes it
 * to settle_class. There the policy lists, the declared drivers and the regenerate globs are asked
 * in that order, with path_glob_matches testing the patterns. The callable owns its rules and does
 * not change them between calls.
 */
#include "zazo/settle_rules.hpp"

namespace halvorix::zazo {

bool path_glob_matches(std::string_view glob, std::string_view path) {
  if (glob.empty()) return path.empty();
  if (glob.starts_with("**")) {
    std::string_view rest = glob.substr(2);
    if (rest.starts_with('/') && path_glob_matches(rest.substr(1), path)) return true;
    for (size_t i = 0; i <= path.size(); ++i)
      if (path_glob_matches(rest, path.substr(i))) return true;
    return false;
  }
  if (glob.front() == '*') {
    std::string_view rest = glob.substr(1);
    for (size_t i = 0; i <= path.size(); ++i) {
      if (path_glob_matches(rest, path.substr(i))) return true;
      if (i < path.size() && path[i] == '/') break;
    }
    return false;
  }
  if (path.empty()) return false;
  if (glob.front() == '?') return path.front() != '/' && path_glob_matches(glob.substr(1), path.substr(1));
  return glob.front() == path.front() && path_glob_matches(glob.substr(1), path.substr(1));
}

SettleClass settle_class(const SettleRules& rules, std::string_view path,
                         const std::optional<std::string>& merge_attr) {
  auto first_take = [&](const std::vector<PolicyRule>& list) -> std::optional<PolicyTake> {
    for (const auto& rule : list)
      if (path_glob_matches(rule.glob, path)) return rule.take;
    return std::nullopt;
  };
  auto regenerated = [&] {
    for (const auto& globs : rules.regenerate)
      for (const auto& glob : globs)
        if (path_glob_matches(glob, path)) return true;
    return false;
  };
  auto take = first_take(rules.one_shot);
  // The first matching rule of a list wins, and a one-shot match hides the repo's policy.
  if (!take) take = first_take(rules.merge_policy);
  if (take) {
    switch (*take) {
      case PolicyTake::target: return SettleClass::PolicyTarget;
      case PolicyTake::ours: return SettleClass::PolicyOurs;
      case PolicyTake::union_lines: return SettleClass::PolicyUnion;
      // The decision ends here even without a covering entry; a declared driver is not asked.
      case PolicyTake::regenerate: return regenerated() ? SettleClass::RegenerateRule : SettleClass::Unruled;
    }
  }
  if (merge_attr && rules.drivers.contains(*merge_attr)) return SettleClass::DeclaredDriver;
  return regenerated() ? SettleClass::RegenerateRule : SettleClass::Unruled;
}

SettleClassifier rules_classifier(SettleRules rules, MergeAttrLookup merge_attr) {
  return [rules = std::move(rules), merge_attr = std::move(merge_attr)](const std::string& path) {
    std::optional<std::string> attr;
    if (!rules.drivers.empty() && merge_attr) attr = merge_attr(path);
    return settle_class(rules, path, attr);
  };
}

}  // namespace halvorix::zazo
