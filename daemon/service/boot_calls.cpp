/*
 * Passes the service's heals, caught panics and facts on to the boot modules' logs, and builds the
 * fact that tells which engine version is live. At start, service_note_engine_version hands the
 * home, tenant, version and current time to engine_live_fact, then appends what it gets through
 * service_note_fact.
 */
#include "daemon/service/boot_calls.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "daemon/boot/files.hpp"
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
  // The text is copied out first, because the record is moved into the log on the next line.
  // Without a panic log the caller still gets the message.
  std::string message = record.message;
  if (service.panics) record_caught_panic(*service.panics, std::move(record));
  return message;
}

void service_install_panic_hook() { install_panic_hook(); }

void service_note_fact(TenantService& service, core::Fact fact) {
  (void)core::append_fact(service.tenant_store(), fact);
}

core::Fact engine_live_fact(const std::filesystem::path& home, std::string_view tenant, std::string_view version,
                            uint64_t now) {
  using json = nlohmann::json;
  auto text = read_home_file(home / "update.json");
  // Parsing does not throw here: malformed text gives a discarded value, which is no object, so it
  // takes the same fallback as an absent or empty file.
  const json update = text && *text ? json::parse(**text, nullptr, false) : json();
  auto member = [&](std::string_view key) -> json {
    if (!update.is_object()) return nullptr;
    auto it = update.find(key);
    return it == update.end() ? json(nullptr) : *it;
  };
  const json to = member("to"), live_at = member("live_at");
  // The recorded swap counts only if it was not rolled back and ended at this very version. With
  // version 1.4.0 and live_at 1700 the id is swap:1.4.0:1700, so a restart over the same file
  // builds the same id, stamped with the recorded time.
  if (update.is_object() && member("rolled_back") != json(true) && to.is_string() && to.get<std::string>() == version &&
      live_at.is_number_unsigned()) {
    core::Fact fact = core::new_fact("live", live_at.get<uint64_t>());
    fact.id = fmt::format("swap:{}:{}", version, live_at.get<uint64_t>());
    fact.actor = "supervisor";
    fact.source = "update-json";
    fact.confidence = "recorded";
    // Members absent from the file appear as null, so the fact has the same keys either way.
    fact.data = json{{"engine", std::string(version)}, {"from", member("from")},
                     {"swap_secs", member("swap_secs")}, {"landed_at", member("landed_at")},
                     {"commit", member("commit")}, {"landed_to_live_secs", member("landed_to_live_secs")}};
    return fact;
  }
  core::Fact fact = core::new_fact("live", now);
  fact.id = fmt::format("live:{}:{}", tenant, now);
  fact.actor = "engine";
  fact.data = json{{"engine", std::string(version)}};
  return fact;
}

void service_note_engine_version(TenantService& service) {
  service_note_fact(service, engine_live_fact(service.home, service.tenant, service.version, core::now_unix_secs()));
}

}  // namespace halvorix::daemon
