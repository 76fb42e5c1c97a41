#include "daemon/events/events.hpp"

#include <pthread.h>

#include <cstdio>

#include "core/facts_log.hpp"
#include "daemon/boot/panics.hpp"

namespace halvorix::daemon::events {

namespace detail_events {

// Services and their events state. The service does not hold its events
// state itself, so the state is found here by the service's address. An
// entry made by attach_events remembers its service; once that service is
// gone the entry is stale and a new state replaces it.
struct EventsEntry {
  std::weak_ptr<TenantService> service;
  bool attached = false;
  std::shared_ptr<TenantEvents> events;
};

bound::Guarded<std::map<const TenantService*, EventsEntry>>& events_registry() {
  static bound::Guarded<std::map<const TenantService*, EventsEntry>> registry{65535};
  return registry;
}

std::shared_ptr<TenantEvents> fresh_events(const TenantService& service) {
  auto ev = std::make_shared<TenantEvents>();
  ev->dir_text = service.home.string();
  ev->fair_key = service.tenant;
  return ev;
}

}  // namespace detail_events

std::shared_ptr<TenantEvents> events_handle(TenantService& service) {
  auto reg = detail_events::events_registry().lock();
  auto& entry = (*reg)[&service];
  if (!entry.events || (entry.attached && entry.service.expired())) {
    entry = detail_events::EventsEntry{{}, false, detail_events::fresh_events(service)};
  }
  return entry.events;
}

TenantEvents& events_of(TenantService& service) { return *events_handle(service); }

void attach_events(const ServiceHandle& service) {
  auto reg = detail_events::events_registry().lock();
  auto& entry = (*reg)[service.get()];
  // A state made on first use before the handle was known is this
  // service's; one bound to a service that has gone is not.
  if (!entry.events || (entry.attached && entry.service.expired()))
    entry.events = detail_events::fresh_events(*service);
  entry.service = service;
  entry.attached = true;
}

void set_events_hooks(TenantService& service, EventsHooks hooks) {
  auto h = events_of(service).hooks.lock();
  *h = std::make_shared<const EventsHooks>(std::move(hooks));
}

std::shared_ptr<const EventsHooks> events_hooks(TenantService& service) { return *events_of(service).hooks.lock(); }

EventTimings event_timings(TenantService& service) { return *events_of(service).timings.lock(); }

void set_event_timings(TenantService& service, EventTimings timings) {
  *events_of(service).timings.lock() = timings;
}

void set_wait_observer(TenantService& service, std::optional<WaitObserver> observer) {
  auto o = events_of(service).wait_observer.lock();
  *o = observer ? std::make_shared<WaitObserver>(std::move(*observer)) : nullptr;
}

std::filesystem::path mirror_path_of(TenantService& service, const Repo& repo) {
  const auto hooks = events_hooks(service);
  if (hooks->mirror_path) return hooks->mirror_path(service, repo);
  return service.home / "mirrors" / service.tenant / (repo_file_key(repo.repo) + ".git");
}

Result<ForgeConnection> forge_client_of(TenantService& service, const Repo& repo, bool guest) {
  const auto hooks = events_hooks(service);
  if (hooks->forge_client) return hooks->forge_client(service, repo, guest);
  if (!service.forge_factory) return fail("{}: no forge client can be made in this process", repo.repo);
  return service.forge_factory(repo, guest, repo.forge_token);
}

bool webhook_live_of(TenantService& service, std::string_view repo) {
  const auto hooks = events_hooks(service);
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
  if (service.panics) {
    record_caught_panic(*service.panics, std::move(record));
    return;
  }
  std::fprintf(stderr, "halvorix: panic caught in %.*s at %s: %s\n", static_cast<int>(thread.size()), thread.data(),
               record.location.c_str(), record.message.c_str());
}

}  // namespace halvorix::daemon::events
