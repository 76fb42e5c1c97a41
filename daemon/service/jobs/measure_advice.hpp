#pragma once
// Measuring the sizing advice of a repo's checks after its train ran: the
// repo step calls it once per pass of a repo not in shadow and prints its
// error. The advice comes from the brain that serves the tenant; a process
// without one has none to measure.

#include <string_view>

#include "base/error.hpp"
#include "daemon/registry.hpp"

namespace halvorix::daemon {

struct TenantService;

Status measure_advice(TenantService& service, const Repo& repo);

}  // namespace halvorix::daemon
