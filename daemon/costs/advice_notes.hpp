#pragma once
// The waste advisor's findings that need a person, posted as open work: at
// most every six hours per repo the repo pass measures the last seven days'
// advice and posts each finding whose change the system does not make by
// itself, once for ever (a booking keeps it from coming back after its
// work was closed). Calls the advisor (waste_advice) and the open-work
// records; called by the repo pass.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/judging/judging_records.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;

// "advice/at/{repo_file_key}": when the repo's advice was last measured.
std::string advice_stamp_key(std::string_view repo);

// Whether the repo's advice is due (its stamp is six hours old, missing or
// not a number); when it is, now is written as the new stamp first, so a
// pass whose measuring fails waits six hours too. Store errors are returned.
Result<bool> advice_due(const seam::TenantStore& store, std::string_view repo, uint64_t now);

// The open work of one advice entry, or none when the system makes the
// change by itself (its `automatic` text does not begin with "no").
std::optional<Work> advice_work(const nlohmann::json& entry, uint64_t now);

// Posts the notes of the entries not booked before, in order; the count of
// notes newly posted. The first error ends it (the notes before it stay).
Result<uint64_t> post_advice_notes(const seam::TenantStore& store, std::string_view repo,
                                   const std::vector<nlohmann::json>& entries, uint64_t now);

// The repo pass's step: when the advice is due by the service's clock, the
// last seven days' advice posted; 0 when it is not due (the answer turns
// when the stamp grows six hours old).
Result<uint64_t> post_repo_advice(TenantService& service, const Repo& repo);

}  // namespace halvorix::daemon
