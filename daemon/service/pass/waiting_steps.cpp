/*
 * Does nothing: the trigger step returns at once, its arguments unread.
 */
#include "daemon/service/pass/waiting_steps.hpp"

namespace halvorix::daemon {

void run_repo_triggers(TenantService&, const Repo&) {}

}  // namespace halvorix::daemon
