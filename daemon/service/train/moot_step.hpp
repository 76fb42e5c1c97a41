#pragma once
// The moot step of a repo's pass: an open change whose work another open
// change already does (the other's head contains its head) is moot. Its
// running check jobs stop, a pending status on its head names the change
// that supersedes it, and its moot record is kept in the service, which
// move judging reads so that a moot change is not judged on its own. When
// the superseder stops qualifying the change is released: its record goes
// and a pending status says why. Called by the repo step once per pass,
// before the moves are judged.

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "daemon/service/moves/moot.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/forge/mirror_queries.hpp"
#include "daemon/service/pass/pass_state.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

struct CarriesAsked;

// Finds the moot changes among the repo's own open changes, records them
// and releases those no longer moot. `targets` ends stack walks; `started`
// is when the repo step began; `asked`, when given, holds the carries pairs
// the step's warm-up found (taken when found from the same changes, roots
// and tips).
Status settle_moot(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                   const std::vector<OpenChange>& changes, const std::set<std::string>& targets,
                   BranchFileCache& files, std::chrono::steady_clock::time_point started,
                   const CarriesAsked* asked = nullptr);

// The check minutes a moot verdict saves: 0 when the head's own verdict
// under `digest` still counts (it was judged anyway), when the branch file
// cannot be read at the config branch, or when the head's savings were
// counted before; otherwise the sum, over the file's checks not in the
// record's `killed`, of each check's recent median duration rounded up to
// whole minutes. Errors of the verdict read and of the booking are errors.
// `config_revision`, when given, is what the config branch names in the
// mirror now, resolved once by a caller that asks for many records.
Result<uint64_t> moot_saved_minutes(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                                    const Moot& record, std::string_view config_branch, std::string_view digest,
                                    const std::optional<std::string>& config_revision = std::nullopt);

// The release note kept for (repo, head branch) when made for this head.
std::optional<std::string> released_note_for(TenantService& service, std::string_view repo, std::string_view from,
                                             std::string_view head);

}  // namespace halvorix::daemon
