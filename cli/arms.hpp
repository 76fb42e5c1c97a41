#pragma once
// The command arms beyond the dispatch's own, each family in its own file.
// default_handlers() adds them after filling every path with "not available".

#include "cli/dispatch.hpp"

namespace halvorix::cli {

// tenant, token, secret, forge-token, update, stage, cloud, call.
void add_host_arms(HandlerTable& table);
// run, runs, logs, cancel, watch.
void add_runs_arms(HandlerTable& table);
// init.
void add_login_arms(HandlerTable& table);
// done, mcp, mcp setup, poke, ci.
void add_agent_arms(HandlerTable& table);
// backend list, add, edit, remove, test.
void add_backend_arms(HandlerTable& table);
// supervise, service install, uninstall and status, install.
void add_service_arms(HandlerTable& table);
// import.
void add_import_arms(HandlerTable& table);
// site build, deploy and smoke.
void add_site_arms(HandlerTable& table);

}  // namespace halvorix::cli
