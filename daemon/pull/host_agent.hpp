#pragma once
// A joined host's agent: it keeps one connection to its install open (TLS
// through the pin of host.json, the WebSocket upgrade at /host/connect, the
// proof by the host's key), serves the install's runs in a session
// (host_session.cpp: each run a shell fed on its standard input, its output
// and exit code sent back), dials again with a growing delay, and ends when
// the host leaves or the install removes it. Called by `halvorix host run`.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "daemon/pull/host_join.hpp"
#include "exec/remote/host_wire.hpp"

namespace halvorix::daemon {

inline constexpr std::string_view kInstalledHalvorix = "/usr/local/bin/halvorix";

struct AgentSettings {
  Joined joined;
  exec::Ed25519Key key;
  fs::path host_dir;
  // With the host's setup: `sudo -n /usr/local/bin/halvorix host shell`
  // (and `reap`), the tenant appended.
  std::optional<std::vector<std::string>> shell_command;
  std::optional<std::vector<std::string>> reap_command;
  // The sudo program, found on the agent's own PATH.
  std::string sudo = "sudo";
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // The session's pace (tests shorten the load interval).
  std::chrono::nanoseconds load_every = std::chrono::seconds(5);
  std::chrono::nanoseconds quiet = std::chrono::seconds(45);
};

enum class AgentEnd { left, removed };

bool leave_requested(const AgentSettings& s);
Result<AgentEnd> run_host_agent(const AgentSettings& s);

// One connection and its session.
Result<AgentEnd> host_attempt(const AgentSettings& s);
// The session on an open, welcomed link.
Result<AgentEnd> host_session(const AgentSettings& s, exec::WireLink& wire);

// `unreaped` of the host directory.
std::set<std::string> read_unreaped(const fs::path& host_dir);
Status write_unreaped(const fs::path& host_dir, const std::set<std::string>& tenants);
bool reap_tenant(const AgentSettings& s, const std::string& tenant);
void reap_leftovers(const AgentSettings& s);

}  // namespace halvorix::daemon
