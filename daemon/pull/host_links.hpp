#pragma once
// Connected compute hosts on the install: each connection's shared state
// (`HostLinkState`: its outbox, its runs, the host's facts, its alive and
// stop flags), the process-wide registry of live links by host id, the
// handle the machine backend starts runs through (exec::HostLink), the
// words of a host's state, the notices a connected host is sent when its
// record changes, and the one rule of which tenant a run may be for and as
// which account (applied again by the host itself). The connect handler and
// the link loop (host_connect.*, host_link_loop.*) own a link; every other
// thread reaches it only through this state.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bound/guarded.hpp"
#include "bound/wake_fd.hpp"
#include "core/record_words.hpp"
#include "exec/host_link.hpp"
#include "exec/remote/host_wire.hpp"

namespace halvorix::daemon {

using HostState = core::HostState;
std::string_view host_state_word(HostState s);
std::optional<HostState> host_state_from_word(std::string_view w);

// What one run on a connection has sent back.
struct HostRun {
  std::string output;
  std::optional<std::string> refusal;
  bool ended = false;
  std::optional<int32_t> code;  // when it ended with one
};

struct HostLinkState {
  std::optional<std::string> tenant;  // the host's owner at connect
  bound::Guarded<std::deque<nlohmann::json>> outbox{65535};
  bound::Guarded<std::map<uint64_t, HostRun>> runs{65535};
  std::atomic<uint64_t> next_run{1};
  bound::Guarded<exec::Report> facts{65535};
  std::atomic<bool> alive{true};
  std::atomic<bool> stop{false};
  // When the host was last heard on this link (unix seconds).
  std::atomic<uint64_t> heard{0};
  // Rung for the link's loop: its outbox has messages, or it is to stop.
  bound::WakeFd wake;
  // Counts what the host sent of its runs (and the link's end), for the
  // jobs waiting on them.
  std::mutex news_mu;
  std::condition_variable news_cv;
  uint64_t news = 0;
};

// Appends a message to the link's outbox and wakes the loop to send it.
void push_to_outbox(HostLinkState& link, nlohmann::json message);
// Asks the loop to end the link.
void stop_link(HostLinkState& link);
// Wakes the jobs waiting on the link's runs.
void note_link_news(HostLinkState& link);

// The machine backend's handle on a link.
std::shared_ptr<exec::HostLink> make_host_link(std::shared_ptr<HostLinkState> state);

// The registry of live links.
std::shared_ptr<HostLinkState> host_link_by_id(std::string_view host_id);
// Enters the link, giving the one it replaced (its stop flag is then set).
void register_live_link(std::string_view host_id, std::shared_ptr<HostLinkState> link);
// Removes the entry only when it still is this link.
void unregister_live_link(std::string_view host_id, const std::shared_ptr<HostLinkState>& link);
size_t live_link_count();

// Why a host takes no work now ("is paused", an outdated version, ...), to
// follow "this host " or "it "; none when it takes work.
std::optional<std::string> host_why_idle(HostState state, std::string_view host_version);
// A version's series: its major and minor numbers.
struct Series {
  uint64_t major = 0;
  uint64_t minor = 0;
  bool operator==(const Series&) const = default;
};
// White space trimmed and every leading "v" dropped, the first two of its
// "."-separated parts as unsigned numbers (one leading "+" allowed); none
// when either does not read or there is no second part.
std::optional<Series> read_series(std::string_view version);
// Whether the install can place work on a host of that version: none when
// it can (the host on a later major, or its minor at most one below the
// install's), else "runs version `{}`, which the install ({}) cannot place
// work on" or "is outdated: ...", to follow the host's name.
std::optional<std::string> host_version_problem(std::string_view host_version, std::string_view install_version);
// This program's version text, as the welcome and the join answer give it.
std::string install_version_text();
void set_install_version_text(std::string version);

// A connected host learns its record's new state ("drain" or "resume"), or
// that it was removed ("remove", then its link closes).
void tell_host_state(std::string_view host_id, HostState state);
void tell_host_removed(std::string_view host_id);

// None when the run may go on, else why not.
std::optional<std::string> check_tenant_user(const std::optional<std::string>& host_tenant, std::string_view tenant,
                                             std::string_view account);

}  // namespace halvorix::daemon
