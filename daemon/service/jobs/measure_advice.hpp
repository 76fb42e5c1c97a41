#pragma once
// Measuring the sizing advice of a repo's checks after its train ran: the
// repo step calls it once per pass of a repo not in shadow and prints its
// error. The advice comes from the brain that serves the tenant; a process
// without one has none to measure.

#include <string_view>

#include "base/error.hpp"
#include "core/facts_query.hpp"
#include "daemon/registry.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct TenantService;

Status measure_advice(TenantService& service, const Repo& repo);

namespace detail_measure_advice {
// What `core::query_facts` answers for a query with kinds and a start and no
// end, kept between calls per day: a day is read again only when its files'
// stamps changed, and parsed again only when their bytes did.
Result<std::vector<core::Fact>> query_kinds_kept(const seam::TenantStore& store, const core::FactQuery& q);
}  // namespace detail_measure_advice

}  // namespace halvorix::daemon
