#pragma once
// Two small questions the train asks about commits: how large a change is
// in changed lines, and whether a verdict judged on an older commit of the
// target still holds for the target's current commit.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/move_verdict.hpp"

namespace halvorix::daemon {

struct TenantService;

// The changed lines of a `git diff --shortstat` answer: the numbers of its
// insertion and deletion pieces summed ("3 files changed, 10 insertions(+),
// 2 deletions(-)" gives 12; an empty answer 0).
uint64_t shortstat_lines(std::string_view answer);

// The changed lines between `base` and `head` ("{base}...{head}"), through
// the zazo store under ("size", head, the kept bases or the range); 0 when
// git fails.
uint64_t change_size(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                     std::string_view base, std::string_view head);
// The same for every head onto one base, in order: the remembered answers
// looked up at once, git asked only for the ones not remembered.
std::vector<uint64_t> change_sizes(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                                   std::string_view base, const std::vector<std::string>& heads);

// Whether commit `a` is in the history of `b`, asked of the mirror each time;
// any failure answers no.
bool commit_in_history(const std::filesystem::path& mirror, std::string_view a, std::string_view b);

// Whether a verdict judged for `target` still holds at `current`: judged on
// it, or judged on an ancestor of it while the judged merge commit contains
// it. The ancestry questions go through the zazo store (is_ancestor_cached),
// so a pass that asks them again runs no git; any failure is a no.
bool verdict_still_applies(TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
                           const core::MoveVerdict& verdict, std::string_view target, std::string_view current);

}  // namespace halvorix::daemon
