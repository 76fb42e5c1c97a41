#pragma once
// Where an attempt's runtime runs: namespaces of its own (user, mount, pid)
// in which the host user's real home and the client's own dirs are empty
// tmpfs mounts it cannot lift, with only the checkout, the attempt home and
// the runtime's own program dir put back. Swapping HOME alone would leave
// the agent token and the user's logins (`~/.ssh`, the saved logins) a path
// away. A fresh /proc keeps the host's own processes (and their roots,
// working dirs and environments) out of sight too.
// Calls `unshare` and `mount` (util-linux); called by the work loop.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bound/child_process.hpp"

namespace halvorix::daemon {

struct RuntimeFence {
  // The dirs the runtime must not see (missing ones are passed over).
  std::vector<std::filesystem::path> hidden;
  // The `unshare` that makes the namespaces (a test names a stand-in).
  std::string unshare = "unshare";
};

// What a fenced run puts back under the hidden dirs: read and write.
struct FenceKept {
  std::filesystem::path checkout;
  std::filesystem::path home;
};

// The runtime's command wrapped in the fence: the same working dir and
// environment, its program resolved on the PATH it is given (a program
// under a hidden dir is run by its real path, its dir put back read-only,
// or the file alone where that dir would uncover a hidden one).
// Paths are handed to the fixed script as arguments, never written into it.
Result<bound::Command> fenced_runtime_command(const RuntimeFence& fence, const FenceKept& kept,
                                              bound::Command run);

// The fence's own failure to set up (it never reaches the runtime): this
// line on standard error and exit status kFenceFailedExit.
inline constexpr std::string_view kFenceFailed = "halvorix: the runtime's fence could not be set up";
inline constexpr int kFenceFailedExit = 125;

// Why this machine cannot fence a runtime, none when it can: a fenced
// `true` is tried with one hidden and one kept dir made under `scratch`.
std::optional<std::string> runtime_fence_unavailable(const RuntimeFence& fence,
                                                     const std::filesystem::path& scratch);

// The refusal of a host that cannot fence its runtimes.
inline constexpr std::string_view kFenceRefused =
    "refusing to run agent attempts: the runtime cannot be kept from this user's home here ({}), so an agent "
    "could read the host's agent token and the user's logins; allow unprivileged user namespaces (`unshare -rm "
    "true` must work: sysctl kernel.unprivileged_userns_clone=1, or on Ubuntu "
    "kernel.apparmor_restrict_unprivileged_userns=0)";

}  // namespace halvorix::daemon
