#pragma once
// The service's one road to the heal log, the panic log and the facts log
// kept by the daemon's boot modules: every service step records through
// these, so the service holds no second copy of them.

#include <exception>
#include <string>
#include <string_view>

#include "core/fact.hpp"
#include "daemon/service/service.hpp"

namespace halvorix::daemon {

// A healing action carried out on the tenant's behalf.
void service_heal(TenantService& service, std::string_view kind, std::string_view subject, std::string_view detail);
// A healing action that failed.
void service_failed_heal(TenantService& service, std::string_view kind, std::string_view subject,
                         std::string_view detail);
// A caught panic (an exception that escaped a pass, a step or a thread),
// kept in the tenant's panic log; gives its message.
std::string service_caught_panic(TenantService& service, std::exception_ptr payload);
// The text of a caught payload: its message, or "(no message)".
std::string panic_payload_text(std::exception_ptr payload);
// Installs the process's panic hook (once).
void service_install_panic_hook();
// Appends a fact to the tenant's facts log; a failure is dropped.
void service_note_fact(TenantService& service, core::Fact fact);
// The engine's `live` fact: the swap to this version as the supervisor's
// update.json in the home tells it ("swap:{version}:{live_at}"), or else
// "live:{tenant}:{now}".
core::Fact engine_live_fact(const std::filesystem::path& home, std::string_view tenant, std::string_view version,
                            uint64_t now);
// The engine's `live` fact, noted once when the tenant's loop starts.
void service_note_engine_version(TenantService& service);

}  // namespace halvorix::daemon
