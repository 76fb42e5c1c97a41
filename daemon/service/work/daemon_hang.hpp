#pragma once
// The report of a daemon hang: the supervisor's record of it, `watchdog.json`
// in the home, becomes a "daemon.hang" fact and a work item on the engine's
// own repo, once, in the tenant whose repo the update channel follows; the
// record is then marked booked. Called by the loop thread before its event
// threads start.

namespace halvorix::daemon {

struct TenantService;

void report_daemon_hang(TenantService& service);

}  // namespace halvorix::daemon
