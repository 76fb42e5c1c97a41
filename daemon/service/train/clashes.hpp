#pragma once
// Clashes between moves: when the train finds changes that do not merge onto
// the batch ahead of them, a change may clash with particular changes ahead
// of it. Each such change is told once per head, through its open work, to
// rebase onto the first change it clashes with; conflicts that a built-in
// merge driver settles are no clash.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zazo/resolve/merge_driver.hpp"

namespace halvorix::daemon {

struct TenantService;
struct TrainEntry;
struct Repo;
struct Work;

// The conflicted paths (in order) that no built-in driver settles when
// `theirs` is merged onto `ours`: each path's base (their merge base), ours
// and theirs are read from the mirror and given to the path's first driver.
std::vector<std::string> unsettled_paths(const std::filesystem::path& mirror, std::string_view ours,
                                         std::string_view theirs, const std::vector<std::string>& paths,
                                         const zazo::MergeDrivers& drivers);

// Publishes a change's work item once its open-work record is written (the
// feed event and the hooks); given the record and the change's number.
using RaiseWorkItem = std::function<void(const Work& work, uint64_t change)>;

// "It clashes with {names} ahead of it in the merge queue for {target} in
// {files} (no rule settles it): rebase onto {first} now; it then lands with
// or after {it|them}.\n".
std::string clash_message(const std::vector<uint64_t>& ahead, std::string_view target,
                          const std::vector<std::string>& files);
// "git fetch origin && git merge {head}   # {names}, ahead of it in the merge
// queue for {target}".
std::string clash_command(std::string_view first_head, const std::vector<uint64_t>& ahead, std::string_view target);

// For each entry whose merge onto the train conflicted (`conflicted`) and
// that clashes with entries ahead of it in `order`: writes its open-work
// record of kind rebase (unless one stands for its head) and raises it. The
// entries told, in the order found. Nothing with no conflicted entry.
std::vector<size_t> find_clashes(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                 std::string_view target, const std::vector<TrainEntry>& entries,
                                 const std::vector<size_t>& order, const std::set<size_t>& conflicted,
                                 const RaiseWorkItem& raise, uint64_t now);

}  // namespace halvorix::daemon
