#pragma once
// The repo's rules for settling conflicted files, as the configuration layer
// reads them from the target's repo file, and the classifier a trial merge
// asks about each conflicted path.

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "zazo/trial_merge.hpp"

namespace halvorix::zazo {

enum class PolicyTake : uint8_t { target, ours, union_lines, regenerate };

struct PolicyRule {
  std::string glob;  // '*' within a path part, '**' across parts, '?' one character
  PolicyTake take = PolicyTake::target;
};

struct SettleRules {
  std::vector<PolicyRule> one_shot;                    // a move's one-shot policy; checked first
  std::vector<PolicyRule> merge_policy;                // the repo file's, in file order
  std::vector<std::vector<std::string>> regenerate;    // the file globs of each regenerate entry
  std::set<std::string> drivers;                       // names declared under merge_drivers
};

// The merge attribute the target's .gitattributes gives a path: the name of a
// merge driver, or none (unset, unspecified, plainly set, or unreadable).
using MergeAttrLookup = std::function<std::optional<std::string>(const std::string& path)>;

// A path's class: a policy take wins over a declared driver, a declared
// driver over a regenerate entry. "regenerate" with no entry covering the
// path is no rule.
SettleClass settle_class(const SettleRules& rules, std::string_view path, const std::optional<std::string>& merge_attr);

// The classifier of a trial merge; the attribute is looked up only when the
// repo declares a driver.
SettleClassifier rules_classifier(SettleRules rules, MergeAttrLookup merge_attr);

// Whether the whole path matches the glob.
bool path_glob_matches(std::string_view glob, std::string_view path);

}  // namespace halvorix::zazo

template <>
struct halvorix::base::Words<halvorix::zazo::PolicyTake> {
  using E = halvorix::zazo::PolicyTake;
  static constexpr std::string_view name = "Take";
  static constexpr std::array<std::pair<E, std::string_view>, 4> words{
      {{E::target, "target"}, {E::ours, "ours"}, {E::union_lines, "union"}, {E::regenerate, "regenerate"}}};
};
