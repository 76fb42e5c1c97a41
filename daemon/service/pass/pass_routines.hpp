#pragma once
// The item-by-item steps of a tenant's pass and a repo's pass: the fan-out
// run in the calling thread, the stacks' roots and their heads, the keys of
// the repos' files, the planner's dependency lines, the promotion notes, the
// open changes' fingerprint lines, the fair share's owners and the pruning of
// its usage.
//
// Calls the panic record of the boot and the mirror queries. Called by the
// fan-out, the plans step, the promotion judge and the fair share.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "daemon/service/pass/pass_state.hpp"

namespace halvorix::daemon {

struct TenantService;

// Keeps the panic the calling thread caught (the caught-panic record).
void record_fan_out_panic(std::exception_ptr payload);

// Runs `work(i)` for each item in order in the calling thread, each under a
// panic guard: a panic is recorded once and dropped, and the item gives the
// failed mark (none; for work that gives nothing, its flag false).
template <class Work>
auto fan_out_in_thread(size_t n, Work&& work) {
  using R = std::invoke_result_t<Work&, size_t>;
  if constexpr (std::is_void_v<R>) {
    std::vector<bool> ran(n, false);
    for (size_t i = 0; i < n; ++i) {
      try {
        work(i);
        ran[i] = true;
      } catch (...) {
        record_fan_out_panic(std::current_exception());
      }
    }
    return ran;
  } else {
    std::vector<std::optional<R>> out(n);
    for (size_t i = 0; i < n; ++i) {
      try {
        out[i].emplace(work(i));
      } catch (...) {
        record_fan_out_panic(std::current_exception());
      }
    }
    return out;
  }
}

// Per change: the root branch of its stack and the commit that branch points
// at in the mirror (none when it cannot be read); each root is read once.
std::vector<std::pair<std::string, std::optional<std::string>>> stack_roots_and_heads(
    TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
    std::span<const OpenChange> changes, const std::vector<OpenChange>& all, const std::set<std::string>& targets);

// Each repo's key of its files under the state directory (repo_file_key).
std::vector<std::string> repo_file_keys(std::span<const std::string> repos);

// "{check} {need} {need}…" per name, in the order given; every name is in
// `needs`.
std::vector<std::string> planner_lines(std::span<const std::string> names,
                                       const std::map<std::string, std::vector<std::string>>& needs);

// "the check `{check}`, run repeatedly at {commit's first 10 characters}".
std::vector<std::string> promotion_notes(std::span<const std::string> checks, std::string_view commit);

// "{number} {branch} {head} {draft} {labels sorted, joined with ","}" per
// change; the event step sorts the lines.
std::vector<std::string> pass_fingerprint_lines(std::span<const OpenChange> changes);

// The text before the first "/" of each name, or the whole name.
std::vector<std::string> repo_owners(std::span<const std::string> repos);

// For each tenant in byte order of the names, its usage times not older than
// the cutoff (a time equal to it is kept).
std::vector<std::pair<std::string, std::vector<uint64_t>>> prune_fair_usage(
    const std::map<std::string, std::vector<uint64_t>>& usage, uint64_t cutoff);

}  // namespace halvorix::daemon
