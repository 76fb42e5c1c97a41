#pragma once
// webhook/: a tenant's forge webhooks. Owns the tenant's in-memory webhook
// records (`WebhookState`): the delivery ids seen, each repo's last delivery,
// its registration and access, and the open change list that deliveries keep
// current, with the liveness and silence tests read from them. Calls: the
// forge clients, the registry, the tenant's store and sealed secrets, the
// event threads' `mark_repo_due`. Called by: the web router (`/hook/{tenant}`),
// the cloud link (relayed deliveries), the event threads (liveness, the
// cached open list) and the daemon's boot (the "webhooks-{tenant}" thread).
//
// Lock levels: the sync lock 500; the open lists 1100; the poll-saw-a-change
// map 1200 (taken under the open lists only); every other map 65535, each
// taken alone.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"
#include "core/clock.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::daemon {

struct TenantService;

// The last delivery that passed the signature check for a repo.
struct DeliveryNote {
  uint64_t at = 0;
  std::string kind;
  std::string id;
  friend bool operator==(const DeliveryNote&, const DeliveryNote&) = default;
};

// The outcome of a repo's last webhook sync.
struct HookRegistration {
  std::string hook_id;
  std::string url;
  std::string result;
  std::optional<std::string> error;
  std::optional<std::string> forge_last_response;
  uint64_t registered_at = 0;
  bool registered = false;
};

// What the forge said the token may do on a repo at the last sync: an answer,
// no such answer (null), or the failed call's error.
struct RepoAccess {
  std::optional<forge::RepoPermissions> permissions;
  std::optional<std::string> error;
  uint64_t at = 0;
};

// What a delivery does to a repo's cached open change list.
namespace cache_event {
struct HeadMoved {
  std::string branch;
  std::string head;
};
struct Upsert {
  forge::ForgeChange change;
  uint64_t time = 0;
};
struct Close {
  uint64_t number = 0;
  uint64_t time = 0;
};
struct Unknown {};
}  // namespace cache_event
using CacheEvent = std::variant<cache_event::HeadMoved, cache_event::Upsert, cache_event::Close, cache_event::Unknown>;

// A repo's open change list as deliveries and polls keep it.
struct OpenListCache {
  std::optional<uint64_t> first_listed;
  // Never changed in place: a delivery or poll that changes it puts another
  // list, so a list handed out stands as it was.
  forge::OpenList list = std::make_shared<const std::vector<forge::ForgeChange>>();
  std::vector<std::pair<uint64_t, CacheEvent>> event_log;
  std::optional<std::string> signature;
  uint64_t listed_at = 0;
  uint64_t missed = 0;
  uint64_t read_again_after = 0;
  uint64_t sequence = 0;
  uint64_t polls_in_flight = 0;
  std::map<uint64_t, uint64_t> seen_times;
  bool stale = false;
};

// The delivery ids seen within a day, each with when it was last seen. An
// id older than the day reads as unseen whether or not it was swept yet;
// the sweep of old ids runs at most once a minute, so a delivery costs a
// lookup, not a walk over every id of the day.
struct SeenDeliveries {
  static constexpr uint64_t kLife = 86400;
  static constexpr uint64_t kSweepEvery = 60;
  std::unordered_map<std::string, uint64_t> at;
  uint64_t swept = 0;

  // Notes `id` as seen at `now`; true when it was already seen within the day.
  bool seen_again(const std::string& id, uint64_t now);
};

// The repos' webhook secrets as the secret store held them at `stamp` (its
// `secrets_stamp`): by registry name, only the non-empty ones, with the
// registered names they were looked up for.
struct HookSecrets {
  std::string stamp;
  std::set<std::string> looked_up;
  std::map<std::string, std::string> by_repo;
  // repo -> why its secret did not read (read again once the stamp moves)
  std::map<std::string, std::string> unreadable;
};

// A tenant's webhook records, in memory only; five maps keyed by the repo's
// registry name, the seen ids by delivery id.
struct WebhookState {
  WebhookState() = default;
  WebhookState(const WebhookState&) = delete;
  WebhookState& operator=(const WebhookState&) = delete;

  bound::Guarded<SeenDeliveries> seen_ids{65535};
  bound::Guarded<std::map<std::string, DeliveryNote>> last_delivery{65535};
  bound::Guarded<std::map<std::string, HookRegistration>> registrations{65535};
  bound::Guarded<std::map<std::string, OpenListCache>> open_lists{1100};
  bound::Guarded<std::map<std::string, uint64_t>> poll_saw_change{1200};
  bound::Guarded<std::map<std::string, RepoAccess>> access{65535};
  // Read again when the store's file changes or a repo was never looked up.
  bound::Guarded<HookSecrets> hook_secrets{65535};
  // One repo's sync at a time per tenant.
  bound::CheckedMutex sync_lock{500};
};

// The service's webhook state, made on first use.
WebhookState& webhook_state_of(TenantService& service);

// "{number}:{head commit}" per change, sorted by bytes, joined with ",".
std::string open_list_signature(const std::vector<forge::ForgeChange>& list);

// Applies the delivery's effect on the repo's open list; gives the commit the
// intake hands on: a pushed head that is not all zeros, an open change's head.
std::optional<std::string> open_list_event_for(WebhookState& state, std::string_view repo,
                                               const forge::ForgeEvent& event);
// The list when it may stand in for a poll (none otherwise); the answer
// turns when the list grows old.
forge::OpenList cached_open_list(WebhookState& state, std::string_view repo,
                                                                const core::Clock& clock);
// Counts a poll in flight; gives the sequence at its start.
uint64_t begin_open_list_poll(WebhookState& state, std::string_view repo);
// The poll's list (none: it failed) with the deliveries since applied: the
// cache's own list when the poll found it as it stands.
forge::OpenList finish_open_list_poll(
    WebhookState& state, std::string_view repo, std::optional<std::vector<forge::ForgeChange>> polled,
    uint64_t sequence, uint64_t now);

// Registered, delivering, and not silent.
bool webhook_live_for_repo(WebhookState& state, std::string_view repo, uint64_t now);
// The same by a clock: while a change a poll saw is fresh, the answer turns
// when it is 121 s old.
bool webhook_live_for_repo(WebhookState& state, std::string_view repo, const core::Clock& clock);
// The repos for which `webhook_live_for_repo` holds, sorted by name, each map
// locked once.
std::vector<std::string> webhook_live_repos(WebhookState& state, uint64_t now);
// Seconds since a poll saw a change that no delivery followed; none while the
// webhook is not silent.
std::optional<uint64_t> webhook_silent_for(WebhookState& state, std::string_view repo, uint64_t now);

}  // namespace halvorix::daemon
