#pragma once
// Small operations of the tenant service: the UI base address, a memo of
// each branch's open change, a repo's spend of the day, the trusted release keys, and waking the repos that wait
// for a machine when a compute slot frees.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// Stores the address with every trailing "/" removed, or none.
void set_ui_base(TenantService& service, std::optional<std::string_view> address);
std::optional<std::string> ui_base(TenantService& service);
void set_service_public_url(TenantService& service, std::optional<std::string_view> address);
std::optional<std::string> service_public_url(TenantService& service);

// The remembered open change of the branch (none inside: it has none) while
// the repo's listed open changes are as they were when it was remembered; else
// unknown (none outside).
std::optional<std::optional<forge::ForgeChange>> recall_open_change(TenantService& service, std::string_view repo,
                                                                    std::string_view branch);
// Remembers the branch's open change (or that it has none) under the current
// fingerprint, dropping the repo's entries noted under another one.
void remember_open_change(TenantService& service, std::string_view repo, std::string_view branch,
                          std::optional<forge::ForgeChange> change);

// (minutes, dollars) the repo spent today (UTC) by the tenant's usage ledger.
Result<std::pair<uint64_t, double>> repo_spend_today(TenantService& service, std::string_view repo);

// Drops every cached forge client, so the next forge call is made with the
// token stored now.
void forget_forge_clients(TenantService& service);

std::vector<std::string> trusted_release_keys(const TenantService& service);

// Marks every repo with a job waiting for a machine due with `slot`, once
// each.
void wake_waiting_repos(TenantService& service);

// Writes {"commit": commit, "at": now} (compact, in that order) to the key of
// the tenant's store; a failure leaves no trace and is dropped.
void record_commit_at(TenantService& service, std::string_view key, std::string_view commit);

}  // namespace halvorix::daemon
