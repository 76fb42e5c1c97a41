#pragma once
// Whether one open change carries every change of another: merging the
// other's head into the first's merge onto their stack root's tip changes
// nothing. The moot step supersedes a change by one that carries it; the
// repo step asks the costly pairs on its fan-out first, so that the zazo
// store holds the answers when the moot step asks them one by one.
//
// Only candidate pairs are asked: two changes on one stack root whose file
// sets against the root's tip both exist, the second's within the first's.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/registry.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

struct PassProgress;

// The paths a change touches against `base` (`diff --name-status
// --no-renames base...head` through the zazo store).
std::set<std::string> change_file_set(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                      std::string_view base, std::string_view head);

// Whether A carries every change of B, on `base` (A's stack root's tip): B's
// file set is not empty and within A's, and B merged into A's merge onto the
// base leaves its tree as it is. Answers are kept in the zazo store under
// ("carries", base, A's head, B's head); a test git cannot settle (an exit
// other than 0 or 1, or the deadline) answers no and keeps nothing.
bool change_carries(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                    std::string_view base, const OpenChange& a, const OpenChange& b);

// The candidate pairs (A, B), as positions in `changes`: A and B distinct,
// on the same stack root, both neither a draft nor a fork's, with a head
// and a root tip (`tips`, one a change, none when its root has no head),
// and B's file set within A's.
std::vector<std::pair<size_t, size_t>> carries_candidates(TenantService& service, const Repo& repo,
                                                          const std::filesystem::path& mirror,
                                                          const std::vector<OpenChange>& changes,
                                                          const std::vector<std::string>& roots,
                                                          const std::vector<std::optional<std::string>>& tips);

// The candidate pairs one step found, with what they were found from: a
// later search of the step over the same changes, roots and tips takes them
// as they are.
struct CarriesAsked {
  const std::vector<OpenChange>* changes = nullptr;
  std::vector<std::string> roots;
  std::vector<std::optional<std::string>> tips;
  std::vector<std::pair<size_t, size_t>> pairs;
};

// `carries_candidates`, or the pairs `asked` holds when it was filled from
// these very changes, roots and tips.
std::vector<std::pair<size_t, size_t>> carries_candidates_of(TenantService& service, const Repo& repo,
                                                             const std::filesystem::path& mirror,
                                                             const std::vector<OpenChange>& changes,
                                                             const std::vector<std::string>& roots,
                                                             const std::vector<std::optional<std::string>>& tips,
                                                             const CarriesAsked* asked);

// What the warm-up of one pass hands each job.
struct CarriesContext {
  TenantService& service;
  const Repo& repo;
  std::filesystem::path mirror;
  PassProgress& progress;
  const std::vector<OpenChange>& changes;
  const std::vector<std::optional<std::string>>& tips;  // each change's stack-root tip
};

// One job of the warm-up: asks whether change A carries change B, for the
// zazo store to keep; the answer is dropped. Nothing when the pass was
// given up or A has no root tip; the pass's progress is stamped after.
void warm_carries_pair(const CarriesContext& ctx, size_t a, size_t b);

// The repo step's warm-up: every candidate pair of the open changes asked
// on the process-wide fan-out before the moot step runs. The pairs it found
// go into `asked`, when one is given.
void warm_repo_carries(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                       const std::vector<OpenChange>& changes, const std::set<std::string>& targets,
                       const std::shared_ptr<PassProgress>& progress, CarriesAsked* asked = nullptr);

}  // namespace halvorix::daemon
