#pragma once
// What the job worker keeps of stalls, read back: how often a move's check
// stalled at a tree (the kept table `stops`), the latest stall noted on a
// machine while it is fresh, and the jobs running on a machine now. The
// "services" thread reads them when it restarts a shared service of that
// machine; a job's handle reads the count for its quiet limit.
//
// Each read takes one lock and no other: the job table (1400) for
// `jobs_on_service`, a leaf lock for the other two.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvorix::daemon {

struct TenantService;

// A stall note is given while it is at most this old.
inline constexpr uint64_t kStallNoteFreshSecs = 900;

// The labels of the running jobs on the machine `service` names, in the
// job table's order: "{repo} {move} ({checks joined by ", "})", or
// "{repo} {move}" for a job with no check in flight.
std::vector<std::string> jobs_on_service(TenantService& service, std::string_view name);

// The stalls counted for (repo, move) at `tree`: an entry counts only for
// the tree it was made at (none only for none); 0 otherwise.
uint32_t stall_count(TenantService& service, std::string_view repo, std::string_view move,
                     const std::optional<std::string>& tree);

// The latest stall noted on the machine when it is at most 900 s old at
// `now` (a clock gone back counts as no age); else none.
std::optional<std::string> recent_stall_note(TenantService& service, std::string_view name, uint64_t now);

}  // namespace halvorix::daemon
