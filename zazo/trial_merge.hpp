#pragma once
// The trial merge: the target is merged into the change in a private scratch
// clone of the repo's mirror, each conflicted file is settled by the rule
// that applies to it, and the result is either a resolution commit (first
// parent the change's head, second the target's head) pushed back into the
// mirror under refs/halvorix/, or the report of the files no rule settles.
// The change's own commits are never rewritten.

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "zazo/conflict_report.hpp"
#include "zazo/identity.hpp"
#include "zazo/resolve/merge_driver.hpp"

namespace halvorix::zazo {

// What the caller's classifier says of one conflicted path.
enum class SettleClass : uint8_t {
  Unruled = 0,         // no rule of the repo applies
  RegenerateRule = 1,  // a regenerate entry rebuilds the file later
  PolicyTarget = 2,    // merge_policy "target"
  PolicyOurs = 3,      // merge_policy "ours" (the change's side)
  PolicyUnion = 4,     // merge_policy "union"
  DeclaredDriver = 5,  // a merge driver the repo declares, named by .gitattributes
};

using SettleClassifier = std::function<SettleClass(const std::string& path)>;

struct SettledFile {
  std::string path;
  std::string rule;         // "merge_policy target", a driver's name, "adjacent", ...
  std::string description;  // what was done, for people
  bool keep_both = false;   // both sides' additions were kept
  bool operator==(const SettledFile&) const = default;
};

struct TrialResolved {
  std::string commit;                                        // pushed as refs/halvorix/resolved/<commit>
  std::vector<std::pair<std::string, std::string>> settled;  // (path, rule), in settling order
  // "settled by merge_policy, hunks dropped (see why): {paths}" within 140
  // characters, when a policy took one side of a file.
  std::optional<std::string> dropped;
};
struct TrialFollowUp {
  std::string commit;  // pushed as refs/halvorix/c/<commit>; holds the target's side of the files below
  std::vector<std::string> regenerate_files;
  std::vector<std::string> driver_files;
  std::vector<SettledFile> settled;
};
struct TrialConflicted {
  ConflictReport report;
};
using TrialOutcome = std::variant<TrialResolved, TrialFollowUp, TrialConflicted>;

struct TrialInputs {
  std::filesystem::path repo_dir;     // the repo's local mirror
  std::filesystem::path scratch_dir;  // reserved by the caller for this trial
  std::string change_label;
  std::string target_label;
  std::string change_head;
  std::string target_head;
  Identity identity;
};

Result<TrialOutcome> trial_merge_settle(const TrialInputs& in, const MergeDrivers& builtin_drivers,
                                        const SettleClassifier& classify);

// The index stages of one path: 1 the base, 2 the change, 3 the target.
struct StageIds {
  std::array<std::optional<std::string>, 4> ids;
  bool regular = true;  // every listed stage is a plain or executable file
};
// Parses "git ls-files -u -- path" output.
StageIds parse_unmerged_stages(std::string_view text);

// Lines that begin with seven '<', seven '>' or seven '|'.
size_t conflict_marker_lines(std::string_view text);

// A file settled by a built-in driver: the merged text and how.
struct DriverSettlement {
  std::string text;
  std::string rule;
  std::string description;
  bool keep_both = false;
};
// The driver's own merge, then the adjacent-edit settle with the same
// driver; a driver that throws counts as refusing.
std::optional<DriverSettlement> settle_with_driver(const MergeDriver& driver, const MergeInput& input);

// The settled files whose hunks a merge policy dropped (it took the target's
// or the change's side).
std::set<std::string> policy_dropped_paths(const std::vector<SettledFile>& settled);

// The message of a resolution commit.
std::string settlement_message(const std::string& change_label, const std::string& target_label,
                               const std::string& target_head, const std::vector<SettledFile>& settled);

}  // namespace halvorix::zazo
