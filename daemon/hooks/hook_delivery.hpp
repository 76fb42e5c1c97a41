#pragma once
// The service's road to its hooks: queueing a raised notice under the
// tenant's hooks lock, the delivery run the pass starts (and a queueing
// wakes), its heals, and the `notify` step of a landing.
//
// Calls the hooks file, the outbox and call_webhook. Called by the service's
// start (link_service_hooks) and its pass.

#include <cstdint>

#include "base/error.hpp"
#include "daemon/events/events.hpp"
#include "daemon/hooks/outbox.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon::hooks {

// The notice of a service step in the outbox's form: the second text is its
// url (none when empty).
seam::Notice notice_of(const events::HookNotice& notice);

// The tenant's hooks file, read and parsed; "the hooks could not be read:
// {}" when it does not read or parse.
Result<Hooks> read_tenant_hooks(TenantService& service);

// Queues the notice at `now` for the given hooks under the hooks lock.
Status queue_notice_for(TenantService& service, const Hooks& hooks, const seam::Notice& notice, uint64_t now);

// Reads and parses the tenant's hooks file and queues the notice at `now`
// under the hooks lock; "the hooks could not be read: {}" when the file does
// not read or parse, else the queueing's error.
Status queue_service_notice(TenantService& service, const seam::Notice& notice, uint64_t now);

// One run of the outbox with call_webhook and the install's switch; its
// retried texts recorded as heals `hook.retried`, its dead ones as failed
// heals `hook.dead`, a failed run as the failed heal `hook.deliver` (all of
// subject `hooks`).
void deliver_hooks_body(TenantService& service, uint64_t now);

// Starts a delivery run on a thread of its own when a delivery of the
// outbox is due and the hooks file reads, unless one is running; one running
// is asked to run once more. An outbox or hooks file that does not read
// starts nothing.
void start_hook_delivery(const ServiceHandle& service);

// The pass's step: a delivery run when the tenant has an outbox.
void hook_delivery_step(const ServiceHandle& service);

// Installs the queueing and the landed `notify` sender in the service.
void link_service_hooks(const ServiceHandle& service);

// Installs the delivery of the install's alarms to the host's hooks
// (`host-hooks.yaml`), called directly with no outbox: the daemon's start
// calls it once.
void install_host_hooks_delivery();

}  // namespace halvorix::daemon::hooks
