/*
 * Holds the per-item loops of a pass: each function takes a list and gives back one result per
 * item, in the input's order. They share no state in this code; `stack_roots_and_heads` reads the
 * mirror through the service, while the rest, apart from the panic record, work on their arguments
 * alone.
 */
#include "daemon/service/pass/pass_routines.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text_helpers.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/pass/plans_step.hpp"

namespace halvorix::daemon {

void record_fan_out_panic(std::exception_ptr payload) {
  record_caught_panic(install_panic_log(), caught_panic_record(payload));
}

std::vector<std::pair<std::string, std::optional<std::string>>> stack_roots_and_heads(
    TenantService& service, std::string_view repo, const std::filesystem::path& mirror,
    std::span<const OpenChange> changes, const std::vector<OpenChange>& all, const std::set<std::string>& targets) {
  std::map<std::string, std::optional<std::string>> heads;
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  out.reserve(changes.size());
  for (const OpenChange& c : changes) {
    std::string root = stack_root_branch(c.to(), all, targets);
    // The map remembers failed reads too: a root whose head could not be read keeps its empty
    // value and is not tried again for later changes. Two changes on the same root thus cost one
    // read and get the same head.
    auto [it, fresh] = heads.try_emplace(root);
    if (fresh) {
      // The result is optional on two levels, and an empty one at either level leaves the head as
      // none.
      auto head = branch_head_sha(service, repo, mirror, root);
      if (head && *head) it->second = **head;
    }
    out.emplace_back(std::move(root), it->second);
  }
  return out;
}

std::vector<std::string> repo_file_keys(std::span<const std::string> repos) {
  std::vector<std::string> out;
  out.reserve(repos.size());
  for (const std::string& r : repos) out.push_back(repo_file_key(r));
  return out;
}

std::vector<std::string> planner_lines(std::span<const std::string> names,
                                       const std::map<std::string, std::vector<std::string>>& needs) {
  std::vector<std::string> out;
  out.reserve(names.size());
  // `at` throws `std::out_of_range` for a name missing from `needs`, so callers must pass a map
  // that covers every name.
  for (const std::string& name : names) out.push_back(fmt::format("{} {}", name, core::joined(needs.at(name), " ")));
  return out;
}

std::vector<std::string> promotion_notes(std::span<const std::string> checks, std::string_view commit) {
  // `substr` clamps the length, so a commit shorter than 10 characters is shown whole.
  const std::string_view shown = commit.substr(0, 10);
  std::vector<std::string> out;
  out.reserve(checks.size());
  for (const std::string& check : checks) out.push_back(fmt::format("the check `{}`, run repeatedly at {}", check, shown));
  return out;
}

std::vector<std::string> pass_fingerprint_lines(std::span<const OpenChange> changes) {
  std::vector<std::string> out;
  out.reserve(changes.size());
  for (const OpenChange& c : changes) {
    // Sorted in a copy, so labels listed as b,a or a,b give the same line and the change itself
    // stays as it was.
    std::vector<std::string> labels = c.change.labels;
    std::sort(labels.begin(), labels.end());
    out.push_back(fmt::format("{} {} {} {} {}", c.number(), c.from(), c.head(), c.change.draft ? "true" : "false",
                              core::joined(labels, ",")));
  }
  return out;
}

std::vector<std::string> repo_owners(std::span<const std::string> repos) {
  std::vector<std::string> out;
  out.reserve(repos.size());
  // Without a slash `find` gives `npos` and `substr` takes the whole name; `acme/tools` gives
  // `acme`.
  for (const std::string& r : repos) out.push_back(r.substr(0, r.find('/')));
  return out;
}

std::vector<std::pair<std::string, std::vector<uint64_t>>> prune_fair_usage(
    const std::map<std::string, std::vector<uint64_t>>& usage, uint64_t cutoff) {
  std::vector<std::pair<std::string, std::vector<uint64_t>>> out;
  out.reserve(usage.size());
  for (const auto& [tenant, times] : usage) {
    std::vector<uint64_t> kept;
    for (uint64_t t : times)
      if (t >= cutoff) kept.push_back(t);
    // A tenant whose times are all too old stays in the result with an empty list. With a cutoff
    // of 100, the times 99, 100 and 130 leave 100 and 130.
    out.emplace_back(tenant, std::move(kept));
  }
  return out;
}

}  // namespace halvorix::daemon
