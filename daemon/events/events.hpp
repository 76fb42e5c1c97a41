#pragma once
// What the event threads, the ref watcher, the seen-changes record and the
// event feed keep for one tenant beside the service's own fields, and the
// hooks through which they reach the parts of the service that are built
// elsewhere (the repo pass, the webhook state, the issues thread, ...).
//
// The due-repo state (due_since, the events lock and its condition variable,
// the work locks, the running steps and the recent waits) lives in the
// `TenantService` itself; everything else of these modules lives in one
// `TenantEvents` per service, reached with `events_of(service)`.
//
// Every lock here is a leaf (65535) unless its comment says otherwise.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "bound/checked_lock.hpp"
#include "bound/guarded.hpp"
#include "core/error_records.hpp"
#include "core/fact.hpp"
#include "daemon/events/feed.hpp"
#include "daemon/events/ref_watch.hpp"
#include "daemon/events/seen_moves.hpp"
#include "daemon/registry.hpp"
#include "daemon/service/service.hpp"
#include "forge/forge_records.hpp"

namespace halvorix::daemon::events {

// The webhook state's cache of open changes (kept by the webhook intake).
class OpenChangeCache {
 public:
  virtual ~OpenChangeCache() = default;
  // The cached list, only while the repo's webhook is live and the list is
  // present, fresh and not marked stale, by the clock (the answer turns
  // when the list grows old or the webhook falls silent); none otherwise.
  virtual forge::OpenList cached_open_changes(std::string_view repo, const core::Clock& clock) = 0;
  // Counts a listing in flight; the number given back identifies it.
  virtual uint64_t listing_ticket(std::string_view repo) = 0;
  // The listing's result (none: it failed); gives the list to use (none:
  // none). A list given again is the same listing.
  virtual forge::OpenList hand_back_listing(uint64_t ticket, std::optional<std::vector<forge::ForgeChange>> listed,
                                            uint64_t now) = 0;
};

// What a `mine` reader of the feed may look up about owners, built afresh
// each time the reader looks again.
struct WatchOwnership {
  // The member who claimed the forge login with this id on the repo's forge.
  std::function<std::optional<std::string>(std::string_view repo, uint64_t author_id)> owner_lookup;
  // Whether an item with this owner and author is nobody's for the caller.
  std::function<bool(std::string_view caller, const std::optional<std::string>& owner,
                     const std::optional<std::string>& author, std::optional<uint64_t> author_id)>
      item_unowned_for;
  // (repo, branch) of the issue work the names hold.
  std::set<std::pair<std::string, std::string>> issue_pairs;
};

// A notice for the tenant's outgoing hooks, in its fields' order: the hook
// event, the tenant, the title, the body, the repo, a second text, and the
// payload.
struct HookNotice {
  std::string event;
  std::string tenant;
  std::string title;
  std::string body;
  std::optional<std::string> repo;
  std::string second;
  nlohmann::json payload;
};

// The parts of the service these modules call but do not own. An empty hook
// means the part is not in this build: the callers then do what the comment
// says, never something that looks like the part's result.
struct EventsHooks {
  // One repo pass; none when it went through, else its report. Empty: a
  // step takes its reasons and runs no pass.
  std::function<std::optional<core::Waiting>(TenantService&, const Repo&)> repo_pass;
  // The repo's shared forge client and git environment. Empty: made by the
  // service's factory on each call.
  std::function<Result<ForgeConnection>(TenantService&, const Repo&, bool guest)> forge_client;
  // Whether the repo's forge webhook is registered and delivering. Empty:
  // no webhook is live.
  std::function<bool(TenantService&, std::string_view repo)> webhook_live;
  // The repos for which `webhook_live` holds, sorted by name, asked once for
  // many repos (set or emptied together with `webhook_live`). Empty: each
  // repo is asked through `webhook_live`.
  std::function<std::vector<std::string>(TenantService&)> webhook_live_repos;
  // The webhook state's open-change cache. Empty: every listing asks the forge.
  std::shared_ptr<OpenChangeCache> open_change_cache;
  // The repo's bare mirror. Empty: <home>/mirrors/<tenant>/<repo key>.git.
  std::function<std::filesystem::path(TenantService&, const Repo&)> mirror_path;
  // The branches of the repo's wanted record. Empty: none.
  std::function<Result<std::vector<std::string>>(TenantService&, std::string_view repo)> wanted_branches;
  // The body of the thread "issues". Empty: the thread is not started.
  std::function<void(ServiceHandle)> issues_thread;
  // Starts a detached thread of the name running the function; whether it
  // started. Empty: `spawn_named_thread`.
  std::function<bool(std::string_view name, std::function<void()> run)> start_thread;
  // Registers the service in the process-wide fair-share registry. Empty:
  // nothing is registered.
  std::function<void(std::string_view fair_key, std::weak_ptr<TenantService>)> fair_register;
  // Keeps a caught panic. Empty: "panic caught in {} at {}: {}" is printed.
  std::function<void(std::string_view thread, std::string_view location, std::string_view message)> record_panic;
  // Notes a reason's wait with the machine's load meter. Empty: not noted.
  std::function<void(std::string_view key, std::chrono::nanoseconds wait)> load_meter;
  // The feed step, run by a waiting feed reader. Empty: no step runs.
  std::function<void(TenantService&)> feed_step;
  // The facts a feed event yields. Empty: none.
  std::function<std::vector<core::Fact>(const FeedEvent&)> feed_event_facts;
  // The names that count as a caller: the name first, then the agent names
  // its tokens carry. Empty: the name alone.
  std::function<std::vector<std::string>(TenantService&, std::string_view name)> caller_names;
  // The ownership tables of a `mine` reader. Empty: no lookups find anyone
  // and no issue work is held.
  std::function<WatchOwnership(TenantService&, const std::vector<std::string>& names)> watch_ownership;
  // Reads the tenant's hooks file and queues the notice at `now` for every
  // hook whose events and repos match it (under the hooks outbox lock, 1100);
  // an error when the hooks do not read or the queueing fails. Empty: no
  // hooks outbox in this build, and nothing is queued.
  std::function<Status(TenantService&, const HookNotice&, uint64_t now)> queue_hook_notice;
  // Raises the work item of a move that went red or into conflict (repo,
  // branch, head, change, author, author id). Empty: nothing is raised.
  std::function<void(TenantService&, std::string_view repo, std::string_view branch, std::string_view head,
                     std::optional<uint64_t> change, const std::optional<std::string>& author,
                     std::optional<uint64_t> author_id)>
      raise_work;
  // The owner of a change's branch as the store's records name it. Empty or
  // unreadable: none.
  std::function<std::optional<std::string>(TenantService&, std::string_view repo, std::string_view branch)>
      branch_owner;
  // Facts noted by these modules. Empty: appended to the tenant's facts log,
  // a failure dropped.
  std::function<void(TenantService&, core::Fact)> note_fact;
};

// Told of every recorded wait (repo, reason, wait).
using WaitObserver = std::function<void(std::string_view repo, std::string_view reason, std::chrono::nanoseconds)>;

// What users are told about a repo's last failed pass or step, and the
// operator's reason when it differs.
struct LoopTexts {
  std::map<std::string, std::string> told;
  std::map<std::string, std::string> why;
};

// How often the threads look; the defaults are the service's.
struct EventTimings {
  std::chrono::nanoseconds events_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds step_retry = std::chrono::milliseconds(200);
  std::chrono::nanoseconds arrivals_every = std::chrono::seconds(3);
  std::chrono::nanoseconds pushes_every = std::chrono::milliseconds(250);
  std::chrono::nanoseconds repos_reread = std::chrono::seconds(2);
  std::chrono::nanoseconds restart_after = std::chrono::seconds(1);
};

struct TenantEvents {
  TenantEvents() = default;
  TenantEvents(const TenantEvents&) = delete;
  TenantEvents& operator=(const TenantEvents&) = delete;

  // Set to make the event threads end at their next wake-up.
  std::atomic<bool> stopping{false};
  // What a nap sleeps on: the stop wakes it at once.
  bound::CheckedMutex nap_lock{65535};
  bound::CheckedCondVar nap_cv;

  // Set before the threads start; read by copying the pointer.
  bound::Guarded<std::shared_ptr<const EventsHooks>> hooks{65535, std::make_shared<const EventsHooks>()};
  bound::Guarded<EventTimings> timings{65535};
  bound::Guarded<std::shared_ptr<WaitObserver>> wait_observer{65535};
  bound::Guarded<LoopTexts> loop_texts{65535};
  // The service's text in load-meter keys ("{}#{}" with the tenant).
  std::string dir_text;
  std::string fair_key;

  // The seen lock and the listed map it guards.
  bound::Guarded<ListedMap> listed{65535};
  // By repo, the listing its entries of `listed` were last found to match,
  // with the count of `listed`'s epoch then: while the count stands, nothing
  // wrote the map since, and the same listing matches it still.
  struct MatchedListing {
    forge::OpenList listing;
    uint64_t writes = 0;
  };
  bound::Guarded<std::map<std::string, MatchedListing, std::less<>>> listed_matched{bound::uncounted, 65535};

  // The watch map; each record has its own poll (600) and state locks.
  bound::Guarded<std::map<std::string, std::shared_ptr<RefWatch>>> watches{65535};
  // The last 500 pushes seen, oldest first.
  bound::Guarded<std::deque<PushSeen>> pushes{65535};

  // The feed lock and what it guards; its condition variable; the news.
  bound::Guarded<FeedState> feed{65535};
  bound::CheckedCondVar feed_cv;
  std::atomic<uint64_t> news{0};
};

// Makes the service's events state now (the service's start calls it; until
// then it is made on first use).
void attach_events(const ServiceHandle& service);
// The service's events state, made on first use.
TenantEvents& events_of(TenantService& service);
// The same as a shared handle (threads hold it with the service).
std::shared_ptr<TenantEvents> events_handle(TenantService& service);
// Installs the hooks; callers that already copied the old ones keep them.
void set_events_hooks(TenantService& service, EventsHooks hooks);
std::shared_ptr<const EventsHooks> events_hooks(TenantService& service);
EventTimings event_timings(TenantService& service);
void set_event_timings(TenantService& service, EventTimings timings);
void set_wait_observer(TenantService& service, std::optional<WaitObserver> observer);

// The repo's bare mirror, through the hook or in its usual place.
std::filesystem::path mirror_path_of(TenantService& service, const Repo& repo);
// The repo's forge client, through the hook or made by the factory.
Result<ForgeConnection> forge_client_of(TenantService& service, const Repo& repo, bool guest);
bool webhook_live_of(TenantService& service, std::string_view repo);
// Notes a fact through the hook or into the tenant's facts log; a failure is
// dropped.
void note_events_fact(TenantService& service, core::Fact fact);
// Names the calling thread for the system (cut to 15 bytes).
void name_os_thread(std::string_view name);
// Keeps a caught panic: through the hook, else in the service's panic log,
// else printed as "panic caught in {} at {}: {}".
void record_events_panic(TenantService& service, std::string_view thread, const std::exception_ptr& payload);

}  // namespace halvorix::daemon::events
