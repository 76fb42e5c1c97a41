#pragma once
// Red evidence of a red prefix: the failure texts of its red checks (their
// stored run logs) and the paths each candidate change touches, judged by
// the attribution rules of core/failure_paths.hpp two ways: as the set of
// suspects, and as a text per suspect naming the paths only it touches.
// A path a failure names is looked up in the prefix commit's tree, read once
// on first use.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/failure_paths.hpp"

namespace halvorix::daemon {

struct TenantService;
struct TrainEntry;

// One change of the red prefix: its base (the prefix before it), its head
// and its entry.
struct RedCandidate {
  std::string base;
  std::string head;
  size_t entry = 0;
};

struct RedEvidence {
  std::vector<std::string> failures;              // one per red check with a log
  std::vector<core::PathCandidate> touched;       // `number` is the entry index
};

// Whether a path is in a commit's tree; the tree is listed once, on the first
// question, and a tree that cannot be listed holds every path.
core::TreeTest path_in_commit_tree(const std::filesystem::path& mirror, std::string commit);
// The same answer for one question: the tree is listed and let go.
bool path_in_commit_tree(const std::filesystem::path& mirror, std::string commit, std::string_view path);

// None when the prefix has no verdict under the train key, a green one, one
// whose only failures are checks blocked by the target, or no red check with
// a log. Verdict-store and git errors are errors.
Result<std::optional<RedEvidence>> red_evidence(TenantService& service, std::string_view repo,
                                                const std::filesystem::path& mirror, std::string_view prefix,
                                                std::string_view train_key, const std::vector<RedCandidate>& candidates);

// The entries the failure names; none when there is no evidence or it names
// no candidate path.
Result<std::optional<std::set<size_t>>> suspects_of_red(TenantService& service, std::string_view repo,
                                                        const std::filesystem::path& mirror, std::string_view prefix,
                                                        std::string_view train_key,
                                                        const std::vector<RedCandidate>& candidates);

// "the failing batch names {paths}, which only this PR changes" per entry
// (one of the candidates) that alone touches paths the failure names, in
// ascending entry order. Skipped: with `screened`, an entry that asked to go
// first; without, an entry whose own verdict (its head's) was judged under
// the train key and is green (a verdict that cannot be read does not skip).
Result<std::map<size_t, std::string>> suspect_texts(TenantService& service, std::string_view repo,
                                                    const std::filesystem::path& mirror, std::string_view prefix,
                                                    std::string_view train_key,
                                                    const std::vector<RedCandidate>& candidates,
                                                    const std::vector<TrainEntry>& entries, bool screened);

}  // namespace halvorix::daemon
