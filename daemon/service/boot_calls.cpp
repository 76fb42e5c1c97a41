#include "daemon/service/boot_calls.hpp"

#include <fmt/core.h>

#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/boot/panics.hpp"

namespace halvorix::daemon {

void service_heal(TenantService& service, std::string_view kind, std::string_view subject, std::string_view detail) {
  record_heal(service, kind, subject, detail);
}

void service_failed_heal(TenantService& service, std::string_view kind, std::string_view subject,
                         std::string_view detail) {
  record_failed_heal(service, kind, subject, detail);
}

std::string panic_payload_text(std::exception_ptr payload) { return panic_message(payload); }

std::string service_caught_panic(TenantService& service, std::exception_ptr payload) {
  CaughtPanic record = caught_panic_record(payload);
  std::string message = record.message;
  if (service.panics) record_caught_panic(*service.panics, std::move(record));
  return message;
}

void service_install_panic_hook() { install_panic_hook(); }

void service_note_fact(TenantService& service, core::Fact fact) {
  (void)core::append_fact(service.tenant_store(), fact);
}

void service_note_engine_version(TenantService& service) {
  const uint64_t now = core::now_unix_secs();
  core::Fact fact = core::new_fact("live", now);
  fact.id = fmt::format("live:{}:{}", service.tenant, now);
  fact = core::fact_with_actor(std::move(fact), "engine");
  fact = core::fact_with_data(std::move(fact), nlohmann::json{{"engine", service.version}});
  service_note_fact(service, std::move(fact));
}

}  // namespace halvorix::daemon
