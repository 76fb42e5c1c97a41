#pragma once
// The agents that work for a tenant: one record per agent host that called
// it ("agent-hosts/{escaped who}.json": when first and last, how many calls,
// the last operation and claim), and the author of each move whose branch
// an agent declared done ("move-authors/{repo dir}/{escaped branch}.json").
// Both replaced older locations keyed by the lossy file-safe form
// ("agents/{who}.json", "authors/{repo dir}/{branch}.json"); readers fall
// back to them until the branch-key upgrade (branch_keys.hpp) has moved
// them. The op dispatcher notes calls, the `done` op writes authors; the
// work items, feed, promotion, judging and the API read them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/work_records.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

// "agent-hosts/{escaped who}.json" and the older "agents/{file-safe who}.json".
std::string agent_host_path(std::string_view who);
std::string older_agent_host_path(std::string_view who);
// "move-authors/{repo dir}/{escaped branch}.json" and the older
// "authors/{repo dir}/{file-safe branch}.json".
std::string move_author_path(std::string_view repo, std::string_view branch);
std::string older_move_author_path(std::string_view repo, std::string_view branch);

// Counts one call of the agent host: a new record on its first call (`via`
// kept only when it differs from `who`), else one more call at `now`; the
// op always, and the claim time on "claim" and "report". Store errors are
// returned (the dispatcher drops them).
Status note_agent_host(const seam::TenantStore& store, std::string_view who, std::optional<std::string_view> via,
                       std::string_view op, uint64_t now);
// The host's record (tolerant reads), else its older record when that
// record's own `who` is exactly `who`.
Result<std::optional<core::AgentSeen>> read_agent_host(const seam::TenantStore& store, std::string_view who);
// Every record under "agent-hosts/", then those under "agents/" whose `who`
// is not already listed.
Result<std::vector<core::AgentSeen>> list_agent_hosts(const seam::TenantStore& store);

// Writes {"at", "from", "who"} compactly.
Status write_move_author(const seam::TenantStore& store, std::string_view repo, std::string_view branch,
                         std::string_view who, uint64_t now);
// The move's author; none without one. A file that does not parse fails
// with "{key} does not read". Without a file, the older location is read
// only when the branch's file-safe form holds no "_" (else another branch
// could share it).
Result<std::optional<std::string>> read_move_author(const seam::TenantStore& store, std::string_view repo,
                                                    std::string_view branch);

}  // namespace halvorix::daemon
