/*
 * Keeps one tenant's event state and routes the event code's calls to the parts of the service
 * outside it. The state is built on first access, and the accessors here go through that one
 * object. Functions that reach outside first copy the current hook pointer, then call through the
 * copy, so the hooks lock is not held while a hook runs. Where a hook is empty, they fall back to
 * the service's own means or to a plain negative answer.
 */
#include "daemon/events/events.hpp"

#include <pthread.h>

#include <cstdio>

#include "core/facts_log.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/service/forge/mirror.hpp"

namespace halvorix::daemon::events {

namespace detail_events {

// The two strings carry no lock of their own, so they are filled in before the state is handed to
// other threads.
std::shared_ptr<TenantEvents> fresh_events(const TenantService& service) {
  auto ev = std::make_shared<TenantEvents>();
  ev->dir_text = service.home.string();
  ev->fair_key = service.tenant;
  return ev;
}

}  // namespace detail_events

std::shared_ptr<TenantEvents> events_handle(TenantService& service) {
  // Threads racing on the first use wait here for a single build. If the build throws, the flag
  // stays unset and the next call tries again.
  std::call_once(service.event_state_once, [&service] {
    // Made after the service, its values count their writes with the
    // service's own.
    const bound::WriteEpoch::Building building(service.state_writes);
    service.event_state = detail_events::fresh_events(service);
  });
  return service.event_state;
}

// The temporary handle dies on return; the reference stays valid because the service holds its own
// pointer to the state.
TenantEvents& events_of(TenantService& service) { return *events_handle(service); }

void attach_events(const ServiceHandle& service) { (void)events_handle(*service); }

void set_events_hooks(TenantService& service, EventsHooks hooks) {
  // The whole set is replaced behind one pointer, so a reader sees all old or all new hooks, not a
  // mix.
  auto h = events_of(service).hooks.lock();
  *h = std::make_shared<const EventsHooks>(std::move(hooks));
}

std::shared_ptr<const EventsHooks> events_hooks(TenantService& service) { return *events_of(service).hooks.read(); }

EventTimings event_timings(TenantService& service) { return *events_of(service).timings.lock(); }

void set_event_timings(TenantService& service, EventTimings timings) {
  *events_of(service).timings.lock() = timings;
}

void set_wait_observer(TenantService& service, std::optional<WaitObserver> observer) {
  // Passing no observer stores a null pointer, which readers must test for before calling.
  auto o = events_of(service).wait_observer.lock();
  *o = observer ? std::make_shared<WaitObserver>(std::move(*observer)) : nullptr;
}

std::filesystem::path mirror_path_of(TenantService& service, const Repo& repo) {
  const auto hooks = events_hooks(service);
  if (hooks->mirror_path) return hooks->mirror_path(service, repo);
  return repo_mirror_path(service, repo.repo);
}

Result<ForgeConnection> forge_client_of(TenantService& service, const Repo& repo, bool guest) {
  const auto hooks = events_hooks(service);
  if (hooks->forge_client) return hooks->forge_client(service, repo, guest);
  if (!service.forge_factory) return fail("{}: no forge client can be made in this process", repo.repo);
  return service.forge_factory(repo, guest, repo.forge_token);
}

bool webhook_live_of(TenantService& service, std::string_view repo) {
  const auto hooks = events_hooks(service);
  // The emptiness test has to come first, since calling an empty std::function throws.
  return hooks->webhook_live && hooks->webhook_live(service, repo);
}

void note_events_fact(TenantService& service, core::Fact fact) {
  const auto hooks = events_hooks(service);
  if (hooks->note_fact) {
    hooks->note_fact(service, std::move(fact));
    return;
  }
  (void)core::append_fact(service.tenant_store(), fact);
}

void name_os_thread(std::string_view name) {
  // Linux takes at most 16 bytes with the terminator and rejects a longer name outright, so "step
  // team/project" is cut to "step team/proje". The copy also supplies the terminator a string_view
  // may lack.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

void record_events_panic(TenantService& service, std::string_view thread, const std::exception_ptr& payload) {
  const auto hooks = events_hooks(service);
  CaughtPanic record = caught_panic_record(payload);
  if (hooks->record_panic) {
    hooks->record_panic(thread, record.location, record.message);
    return;
  }
  // The record is moved into the log, so this branch must return before the print below reads it.
  if (service.panics) {
    record_caught_panic(*service.panics, std::move(record));
    return;
  }
  // The thread name is printed by length because a string_view need not end in a null byte.
  std::fprintf(stderr, "halvorix: panic caught in %.*s at %s: %s\n", static_cast<int>(thread.size()), thread.data(),
               record.location.c_str(), record.message.c_str());
}

}  // namespace halvorix::daemon::events
