#include "daemon/service/jobs/measure_advice.hpp"

namespace halvorix::daemon {

Status measure_advice(TenantService&, const Repo&) {
  // No brain serves a tenant in this process yet, so there is no advice to
  // measure.
  return ok();
}

}  // namespace halvorix::daemon
