#pragma once
// The repo file's settlement rules handed to the trial merge: the merge
// policy, the regenerate globs and the declared drivers, with a move's
// one-shot policy (from `remerge`) checked before the repo's own rules.

#include <memory>
#include <vector>

#include "config/merge_policy.hpp"
#include "config/repo_file.hpp"
#include "zazo/settle_rules.hpp"

namespace halvorix::config {

zazo::PolicyTake policy_take(MergePolicy p);

// The rules as the trial merge's own record holds them (glob texts).
zazo::SettleRules settle_rules(const RepoFile& file, const std::vector<MergeRule>& one_shot = {});

// A classifier over the file's compiled globs: a one-shot rule first, then
// the repo's merge rules (`regenerate` counts only where a regenerate entry
// covers the path), then a declared driver that .gitattributes names for
// the path, then a regenerate entry. The attribute is looked up only when
// the repo declares a driver.
zazo::SettleClassifier repo_file_classifier(std::shared_ptr<const RepoFile> file, std::vector<MergeRule> one_shot,
                                            zazo::MergeAttrLookup merge_attr);

}  // namespace halvorix::config
