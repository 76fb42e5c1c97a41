#pragma once
// Fair share of a backend between the tenants and projects that use it. A
// backend has two scarce things: its slots and, where its entry sets
// `limits.creations_per_hour`, a budget of machine creations per hour. Each
// time work is about to start on a backend, fair share says whether it may
// start now or must leave the next slot (or the rest of the budget) to work
// that waits and has used less. Work counts for a fair key: a tenant, or a
// tenant's project, so that projects take turns.
//
// One process-wide table (in memory, shared by every tenant of the daemon)
// under a leaf lock; creations are also kept per backend in
// <home>/backends-state/fair-<name>.json so that a restart remembers what the
// current window has used. A second leaf lock guards the wakers: one per
// (home, tenant), registered by the tenant's event threads, called (with no
// lock held) when budget or a slot is kept for that tenant's work.
//
// Calling order for one piece of work on one backend: `fair_note_waiting`
// while it waits; `fair_share_grant` with commit before it starts (a text:
// stay waiting, show it as the reason); `fair_note_usage` when it starts;
// `save_fair_usage` each time the backend creates a machine for it;
// `fair_release` with the ticket when it ends. Called by admission, the move
// judge, the job workers and the fair-share view; calls the backend's
// profile, slot and running counts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/backend.hpp"
#include "exec/compute_backend.hpp"

namespace halvorix::exec {

namespace fs = std::filesystem;

// Who a piece of work counts for.
struct FairKey {
  std::string home;    // the install's home, as displayed text
  std::string tenant;  // the tenant's name
  std::string key;     // the unit that takes turns: "{tenant}/{project or repo}", or the tenant alone
  friend bool operator==(const FairKey&, const FairKey&) = default;
};

// The proof that a piece of work started on a backend.
struct FairTicket {
  FairKey key;
  std::string backend;
  friend bool operator==(const FairTicket&, const FairTicket&) = default;
};

// A creation granted and not yet made.
struct FairGrant {
  uint64_t at = 0;
  uint32_t count = 0;
  friend bool operator==(const FairGrant&, const FairGrant&) = default;
};

// One backend's line of the table; every map is keyed by fair key.
struct FairEntry {
  std::map<std::string, uint32_t> running;
  std::map<std::string, std::vector<uint64_t>> made;  // creation times, unix seconds
  uint64_t window_secs = 0;                           // 0 until the first budget check
  std::map<std::string, uint64_t> slot_waiting;
  std::map<std::string, uint64_t> budget_waiting;
  std::map<std::string, std::vector<FairGrant>> grants;
  bool clock_hour = false;  // whole windows from the epoch rather than rolling
  bool loaded = false;      // the usage file has been read into `made`
  friend bool operator==(const FairEntry&, const FairEntry&) = default;
};

// What one budget check is given.
struct FairWindow {
  uint64_t secs = 3600;
  uint32_t limit = 0;    // creations allowed per window
  uint32_t created = 0;  // creations the backend itself counts in the window
  bool clock_hour = false;
};

// "{tenant}/{name}": name is the repo's project, or the repo when it has none.
FairKey fair_key(const fs::path& home, std::string_view tenant, std::string_view name);
// The tenant alone (tenant and key both `name`).
FairKey fair_key_parts(const fs::path& home, std::string_view name);

// <home>/backends-state/fair-<name>.json, every character of the name other
// than an ASCII letter, digit or "-" written "_".
fs::path fair_file_path(const fs::path& home, std::string_view backend);

// The key waits for the backend (for a slot and for its budget), now.
void fair_note_waiting(const FairKey& key, std::string_view backend);
void fair_note_waiting(const FairKey& key, std::string_view backend, uint64_t now);

// None: the work may start now; else the sentence why it waits. `weight` is
// the creations the work will need (0 counts as 1); with `commit` a grant
// reserves them, without it this is a probe that reserves nothing.
std::optional<std::string> fair_share_grant(const FairKey& key, const ComputeBackend& backend,
                                            const config::Backend& entry, uint32_t weight, bool commit);
// The same with the backend's profile as the caller read it for this
// decision.
std::optional<std::string> fair_share_grant(const FairKey& key, const ComputeBackend& backend,
                                            const BackendProfile& profile, const config::Backend& entry,
                                            uint32_t weight, bool commit);

// The budget step of the grant, with commit: for work that has already taken
// its slot on the backend (it passed the slot step before it took it, and
// its own slot would count against it now). None when the creations are
// reserved or the backend keeps no creation budget; else why it waits.
std::optional<std::string> fair_share_reserve(const FairKey& key, const ComputeBackend& backend, uint32_t weight);

// The slot step of the grant, with `free` slots left on the backend.
std::optional<std::string> fair_slot_check(const FairKey& key, std::string_view backend, uint32_t free);
std::optional<std::string> fair_slot_check(const FairKey& key, std::string_view backend, uint32_t free, uint64_t now);
// The turn test of the slot step: whether `name`, last seen waiting at
// `last_seen`, goes before `me` (running `my_count` jobs there): a project
// other than me, waiting in the last minute, with fewer jobs running there.
bool fair_turn_blocked(std::string_view me, uint32_t my_count, uint64_t now,
                       const std::map<std::string, uint32_t>& running, std::string_view name, uint64_t last_seen);
// The budget step of the grant.
std::optional<std::string> fair_budget_check(const FairKey& key, std::string_view backend, const FairWindow& window,
                                             uint32_t weight, bool commit, uint64_t now);

// The work has started on the backend.
FairTicket fair_note_usage(const FairKey& key, std::string_view backend);
// A machine was created for the ticket's work: recorded, and the usage file
// rewritten (a failed write is reported on standard error; memory stands).
void save_fair_usage(const FairTicket& ticket);
void save_fair_usage(const FairTicket& ticket, uint64_t now);
// The work has ended: its running count falls, and the keys noted as waiting
// for a slot in the last minute are woken.
void fair_release(const FairTicket& ticket);
void fair_release(const FairTicket& ticket, uint64_t now);

// What a key has used of the creation budget in the entry's current window:
// its creations since the window start plus its live reservations.
uint32_t fair_used(const FairEntry& entry, std::string_view key, uint64_t now);

// Called when budget or a slot is kept for a tenant's work; holds only a weak
// reference to what it wakes.
using FairWaker = std::function<void()>;
// Registers the tenant's waker under (home, tenant), replacing an older one.
void fair_register_waker(std::string_view home, std::string_view tenant, FairWaker waker);
// Calls the waker of each key's tenant, in key order, with no lock held. A
// key is looked up as it stands, then by its tenant part (the text before
// its first "/"), since wakers are registered per tenant and work is keyed
// per project.
void fair_wake(std::string_view home, const std::vector<std::string>& keys);

// A copy of the backend's entry, none when it has none (for the fair-share
// view).
std::optional<FairEntry> fair_entry_snapshot(std::string_view home, std::string_view backend);

}  // namespace halvorix::exec
