#pragma once
// One repo's pass as the pass and step threads run it: the whole per-repo
// pass (repo_pass_run.hpp), then the repo's quiet record, which lets the
// loop's next passes skip the repo for a while when nothing about it moved.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/error_records.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// None when the pass went through; otherwise what went wrong (`why`, for the
// operator) and what the repo's users are told (`shown`). A pass that went
// through leaves the repo's quiet record (its open changes' keys as the pass
// listed them, the time and the record); one that did not removes it.
std::optional<core::Waiting> repo_pass(TenantService& service, const Repo& repo);

// The sorted fingerprints of the repo's open changes on its forge.
Result<std::vector<std::string>> open_change_fingerprints(TenantService& service, const Repo& repo);

// Notes the repo as found quiet now with the open changes its pass listed,
// unless something broke its quiet since the pass took `ticket`.
void note_quiet_repo(TenantService& service, const Repo& repo, uint64_t ticket);

// The repo is worth a pass again, though it looked quiet: the next pass
// takes it up, even when the pass running now ends afterwards.
void break_quiet_repo(TenantService& service, std::string_view repo);

}  // namespace halvorix::daemon
