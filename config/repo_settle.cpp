// The repo file's settlement rules for trial merges.

#include "config/repo_settle.hpp"

namespace halvorix::config {

// A one-to-one mapping; a new policy needs a case here and in the classifier's switch below. The
// last return serves only values outside the enum.
zazo::PolicyTake policy_take(MergePolicy p) {
  switch (p) {
    case MergePolicy::target: return zazo::PolicyTake::target;
    case MergePolicy::ours: return zazo::PolicyTake::ours;
    case MergePolicy::union_lines: return zazo::PolicyTake::union_lines;
    case MergePolicy::regenerate: return zazo::PolicyTake::regenerate;
  }
  return zazo::PolicyTake::target;
}

// Hands over glob texts in rule order, with one group of globs for each regenerate entry. Of the
// drivers only the names go along, not their commands or timeouts.
zazo::SettleRules settle_rules(const RepoFile& file, const std::vector<MergeRule>& one_shot) {
  zazo::SettleRules out;
  for (const auto& r : one_shot) out.one_shot.push_back({r.glob, policy_take(r.policy)});
  for (const auto& r : file.merge_rules) out.merge_policy.push_back({r.glob, policy_take(r.policy)});
  for (const auto& r : file.regenerate) out.regenerate.push_back(r.files);
  for (const auto& [name, driver] : file.merge_drivers) out.drivers.insert(name);
  return out;
}

// The returned function shares ownership of the file and holds the one-shot rules itself, so it
// can outlive the caller's copies.
zazo::SettleClassifier repo_file_classifier(std::shared_ptr<const RepoFile> file, std::vector<MergeRule> one_shot,
                                            zazo::MergeAttrLookup merge_attr) {
  return [file = std::move(file), one_shot = std::move(one_shot),
          merge_attr = std::move(merge_attr)](const std::string& path) {
    // A lambda, so the regenerate globs are matched only on the paths of control that ask.
    auto regenerated = [&] {
      for (const auto& r : file->regenerate)
        if (regenerate_matches(r, path)) return true;
      return false;
    };
    auto policy = merge_policy_for_path(one_shot, path);
    if (!policy) policy = merge_policy_for_path(file->merge_rules, path);
    if (policy) {
      switch (*policy) {
        case MergePolicy::target: return zazo::SettleClass::PolicyTarget;
        case MergePolicy::ours: return zazo::SettleClass::PolicyOurs;
        case MergePolicy::union_lines: return zazo::SettleClass::PolicyUnion;
        // Returns either way, so a path under this policy that no entry covers is Unruled and
        // never reaches the driver test.
        case MergePolicy::regenerate:
          return regenerated() ? zazo::SettleClass::RegenerateRule : zazo::SettleClass::Unruled;
      }
    }
    // The lookup may be an empty function, which must not be called. An attribute naming an
    // undeclared driver falls through to the regenerate test.
    if (!file->merge_drivers.empty() && merge_attr) {
      auto attr = merge_attr(path);
      if (attr && file->merge_drivers.contains(*attr)) return zazo::SettleClass::DeclaredDriver;
    }
    return regenerated() ? zazo::SettleClass::RegenerateRule : zazo::SettleClass::Unruled;
  };
}

}  // namespace halvorix::config
