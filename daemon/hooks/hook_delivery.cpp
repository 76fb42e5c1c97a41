/*
 * Carries a tenant's notices to its hooks and the host's alarms to the host's hooks. Tenant
 * notices are queued in the outbox under the tenant's hooks lock; a delivery run on its own thread
 * then rereads the hooks file, sends through call_webhook and records the outcome as heals. A pair
 * of flags, shared by home and tenant, keeps starters from running side by side. Host alarms and
 * the landed notify step go around the outbox: they call the webhook at once and hand a failure
 * straight back to the caller.
 */
#include "daemon/hooks/hook_delivery.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "bound/guarded.hpp"
#include "core/clock.hpp"
#include "core/error_records.hpp"
#include "seam/warn_once.hpp"
#include "bound/outbound.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/boot/host_alarms.hpp"
#include "daemon/boot/threads.hpp"
#include "daemon/hooks/webhook_call.hpp"
#include "daemon/service/landed/landed_state.hpp"

namespace halvorix::daemon::hooks {

Result<Hooks> read_tenant_hooks(TenantService& service) {
  auto text = read_hooks_yaml(service.tenant_store());
  if (!text) return fail("the hooks could not be read: {}", text.error().to_string());
  auto parsed = parse_hooks_file(*text);
  if (!parsed) return fail("the hooks could not be read: {}", parsed.error().to_string());
  return std::move(*parsed);
}

namespace detail_hook_delivery {

// Whoever flips running from false to true owns the run; again tells that owner to go round once
// more.
struct RunFlags {
  std::atomic<bool> running{false};
  std::atomic<bool> again{false};
};

std::shared_ptr<RunFlags> flags_of(const TenantService& service) {
  using All = std::map<std::string, std::shared_ptr<RunFlags>>;
  static bound::Guarded<All> all{bound::leaf_lock_level};
  // A NUL cannot occur in a path, so the two parts cannot run together: home /a with tenant bc and
  // home /ab with tenant c get separate flags.
  const std::string key = service.home.string() + '\0' + service.tenant;
  auto a = all.lock();
  auto& slot = (*a)[key];
  if (!slot) slot = std::make_shared<RunFlags>();
  return slot;
}

Status send_landed(TenantService& service, std::string_view name, const HookEvent& event) {
  // The hook is picked by its name alone: its events and repos are not consulted, and the file is
  // read afresh for each send.
  HX_ASSIGN(Hooks all, read_tenant_hooks(service));
  auto hook = all.hooks.find(std::string(name));
  if (hook == all.hooks.end())
    return core::fail_with(core::Config{fmt::format("no hook `{}` in the hooks file", name)});
  seam::Notice notice;
  notice.event = event.kind;
  notice.tenant = event.tenant;
  notice.repo = event.repo.empty() ? std::nullopt : std::optional<std::string>(event.repo);
  notice.title = event.text;
  notice.data = nlohmann::json{{"commit", event.commit}, {"to", event.to}};
  return call_webhook(hook->second.sink, notice, private_webhooks_allowed(service.home));
}

// One alarm to every hook of the host's file that wants it; false (and a
// line on standard error) when the file does not read or a hook did not
// take it.
bool deliver_host_alarm(const std::filesystem::path& home, const HostAlarm& alarm) {
  const std::string text = read_host_hooks_text(home);
  auto all = parse_hooks_file(text);
  if (!all) {
    seam::journal_line("host-hooks.yaml", mask_urls_in_text(all.error().to_string()));
    return false;
  }
  seam::Notice notice;
  notice.event = alarm.name;
  notice.tenant = fmt::format("{}", fmt::join(alarm.tenants, ", "));
  notice.title = alarm.subject.empty() ? alarm.name : fmt::format("{}: {}", alarm.name, alarm.subject);
  notice.body = alarm.detail;
  notice.data = nlohmann::json{{"subject", alarm.subject}, {"tenants", alarm.tenants}};
  const bool private_webhooks = private_webhooks_allowed(home);
  bool took = true;
  for (const auto& [name, hook] : all->hooks) {
    // An alarm carries no repo, so a hook that lists repos is passed over, unless its list holds
    // an empty text.
    if (!hook_matches(hook, notice.event, std::nullopt)) continue;
    if (Status sent = call_webhook(hook.sink, notice, private_webhooks); !sent) {
      seam::journal_line("host-hooks.yaml",
                         fmt::format("hook `{}`: {}", name, mask_urls_in_text(sent.error().to_string())));
      took = false;
    }
  }
  return took;
}

}  // namespace detail_hook_delivery

void install_host_hooks_delivery() {
  HostAlarmParts parts;
  parts.deliver = [](const std::filesystem::path& home, const HostAlarm& a) {
    return detail_hook_delivery::deliver_host_alarm(home, a);
  };
  install_host_alarm_parts(std::move(parts));
}

seam::Notice notice_of(const events::HookNotice& n) {
  seam::Notice out;
  out.event = n.event;
  out.tenant = n.tenant;
  out.repo = n.repo;
  out.title = n.title;
  out.body = n.body;
  if (!n.second.empty()) out.url = n.second;
  out.data = n.payload;
  return out;
}

Status queue_service_notice(TenantService& service, const seam::Notice& notice, uint64_t now) {
  bound::CheckedGuard g = hooks_lock_of(service.home, service.tenant).lock();
  HX_ASSIGN(Hooks all, read_tenant_hooks(service));
  HX_TRY(enqueue_hook_notice(service.tenant_store(), all, notice, now));
  return ok();
}

Status queue_notice_for(TenantService& service, const Hooks& hooks, const seam::Notice& notice, uint64_t now) {
  bound::CheckedGuard g = hooks_lock_of(service.home, service.tenant).lock();
  HX_TRY(enqueue_hook_notice(service.tenant_store(), hooks, notice, now));
  return ok();
}

void deliver_hooks_body(TenantService& service, uint64_t now) {
  auto all = read_tenant_hooks(service);
  if (!all) {
    record_failed_heal(service, "hook.deliver", "hooks", mask_urls_in_text(all.error().to_string()));
    return;
  }
  const bool private_webhooks = private_webhooks_allowed(service.home);
  auto report = deliver_hook_outbox(
      service.tenant_store(), *all, hooks_lock_of(service.home, service.tenant),
      [private_webhooks](const Sink& sink, const seam::Notice& n) { return call_webhook(sink, n, private_webhooks); },
      now);
  if (!report) {
    record_failed_heal(service, "hook.deliver", "hooks", mask_urls_in_text(report.error().to_string()));
    return;
  }
  for (const std::string& text : report->retried) record_heal(service, "hook.retried", "hooks", text);
  for (const std::string& text : report->dead) record_failed_heal(service, "hook.dead", "hooks", text);
}

void start_hook_delivery(const ServiceHandle& service) {
  // Only with a delivery due now, and a hooks file to deliver it by: an
  // outbox or a hooks file that does not read starts nothing.
  auto outbox = read_hook_outbox(service->tenant_store());
  if (!outbox) return;
  const uint64_t now = core::now_unix_secs();
  // A delivery is due from its own second on: with now at 100, next_at 100 is due and 101 waits.
  // An empty outbox has none due and also ends here.
  if (std::none_of(outbox->begin(), outbox->end(), [&](const Delivery& d) { return d.next_at <= now; })) return;
  if (!read_tenant_hooks(*service)) return;
  auto flags = detail_hook_delivery::flags_of(*service);
  // Must be set before running is tried. A run under way either sees the request after its pass,
  // or clears it at the top of a round whose reading of the outbox is still to come, so a delivery
  // queued before this call is not missed.
  flags->again = true;
  if (flags->running.exchange(true)) return;
  // The thread takes a strong handle only for the length of one round, so it does not keep a
  // stopped service alive; when the service is gone the round does nothing.
  std::weak_ptr<TenantService> weak = service;
  const Status started =
      spawn_errand_thread("hook-delivery", [weak, flags, label = fmt::format("{} hooks", service->tenant)] {
        bound::ThreadLabelScope labelled(label);
        for (;;) {
          flags->again = false;
          if (auto s = weak.lock()) {
            try {
              deliver_hooks_body(*s, core::now_unix_secs());
            } catch (...) {
              CaughtPanic record = caught_panic_record(std::current_exception());
              record_failed_heal(*s, "hook.deliver", "hooks",
                                 fmt::format("the delivery run panicked: {}", record.message));
              if (s->panics) record_caught_panic(*s->panics, std::move(record));
            }
          }
          // This must come before again is read. In the other order a starter could slip in
          // between, find a run under way and leave, and its request would be lost.
          flags->running = false;
          // A queueing that came while this run read the outbox is run now.
          if (!flags->again || flags->running.exchange(true)) return;
        }
      });
  if (!started) flags->running = false;  // the next pass tries again
}

void hook_delivery_step(const ServiceHandle& service) {
  auto stored = seam::store_exists(service->tenant_store(), kOutboxKey);
  // Only a sure no stops here. When the check itself fails, start_hook_delivery tries the outbox
  // and gives up if that does not read either.
  if (stored && !*stored) return;
  start_hook_delivery(service);
}

void link_service_hooks(const ServiceHandle& service) {
  // Captures nothing: the service comes in as an argument, so it does not hold a handle to itself
  // through its own callback.
  service->landed_parts.lock()->notify = [](TenantService& s, std::string_view hook, const HookEvent& event) {
    return detail_hook_delivery::send_landed(s, hook, event);
  };
}

}  // namespace halvorix::daemon::hooks
