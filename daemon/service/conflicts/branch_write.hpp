#pragma once
// A settled merge written to the change's own branch: pushed (never forced)
// so that the author pulls it and every check runs on it, logged in the
// repo's push log, told on the feed and on the change; in a shadowed repo
// only recorded as what would have been pushed. A refusal other than a
// moved branch is remembered, so the conflict is handed on instead of
// pushed again.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/conflicts/conflict_table.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon::conflicts {

// "{from} conflicted with {to} ({tip:12}) only where a rule settles it: {path (how), ...}".
std::string push_reason(std::string_view from, std::string_view to, std::string_view onto, const SettledList& settled);

// Fails only when the push log or the shadow log cannot be appended to.
Status push_resolution(TenantService& service, const Repo& repo, const std::filesystem::path& mirror,
                       const seam::TenantStore& store, std::string_view from, std::string_view to,
                       const ChangeRecord& change, std::string_view head, std::string_view onto,
                       const SettledList& settled, std::string_view commit);

}  // namespace halvorix::daemon::conflicts
