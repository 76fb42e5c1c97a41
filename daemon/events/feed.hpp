#pragma once
// A tenant's event feed: a ring of the last 500 events in memory, numbered
// by a per-service sequence that readers send back as their cursor. Any part
// of the daemon publishes into it; `watch`, the web UI's live pages and the
// agents' followers read it. Events whose data carry an `id` are stored once
// per id while the id is remembered. Nothing of it is written to disk.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record.hpp"

namespace halvorix::daemon {
struct TenantService;
}

namespace halvorix::daemon::events {

inline constexpr size_t kFeedCapacity = 500;
inline constexpr size_t kFeedSeenIdsPrune = 2000;
inline constexpr uint64_t kFeedMaxWaitSecs = 25;

struct FeedEvent {
  uint64_t v = 1;
  uint64_t seq = 0;
  uint64_t at = 0;
  std::string tenant;
  std::string kind;
  std::string id;
  bool replay = false;
  std::string repo;
  std::optional<uint64_t> change;
  std::string from;
  std::string state;
  std::string detail;
  std::string line;
  nlohmann::json data;
  // The feed's own run (not written): the sequence starts again with every
  // service, and the two together name one event of the tenant.
  std::string run;

  friend bool operator==(const FeedEvent&, const FeedEvent&) = default;
};

// What the feed lock guards.
struct FeedState {
  std::deque<FeedEvent> events;  // oldest first
  std::set<std::string> seen_ids;
  uint64_t seq = 0;  // of the last stored event
  std::string run;   // a unique id, made with the first event
  // When the feed step last compared the alarms with its memory.
  std::optional<std::chrono::steady_clock::time_point> last_step;
  // The feed step's alarm memory: (kind, subject) -> first seen (UNIX
  // seconds), for the alarms of its last step and those gone since then.
  std::map<std::pair<std::string, std::string>, uint64_t> alarms_active;
  std::map<std::pair<std::string, std::string>, uint64_t> alarms_fading;
  // When the feed step last published a heartbeat.
  std::optional<std::chrono::steady_clock::time_point> last_heartbeat;
  // (repo, branch, head) of every work item announced in this run.
  std::set<std::tuple<std::string, std::string, std::string>> raised;
  // The moves memory: per (repo, branch) the last 32 (head, state, verdict
  // key) triples told of, oldest first.
  std::map<std::pair<std::string, std::string>, std::deque<std::tuple<std::string, std::string, std::string>>>
      move_memory;
  // (hook event, repo, branch, head) of every move notice queued in this run.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> move_notices;
};

// "{kind} {repo}{ #change} {from}: {state}  {detail}", trailing white space cut.
std::string feed_line(std::string_view kind, std::string_view repo, std::optional<uint64_t> change,
                      std::string_view from, std::string_view state, std::string_view detail);

// Stores the event (or drops it as a repeat of a remembered id), turns it
// into facts and wakes the readers. Never fails.
void publish_event(TenantService& service, std::string_view kind, std::string_view repo, std::string_view from,
                   std::string_view state, std::string_view detail, std::optional<uint64_t> change,
                   nlohmann::json data);

// A reader's question.
struct FeedRead {
  std::optional<uint64_t> since;  // none: from now on
  uint64_t wait = kFeedMaxWaitSecs;  // seconds; more is taken as 25
  std::optional<std::string> repo;
  std::optional<std::string> from;
  std::optional<std::string> names;  // the caller's name when `mine` is asked
  bool unowned = false;              // `mine` by an agent token naming `repo`
};

struct FeedAnswer {
  uint64_t v = 1;
  uint64_t next = 0;
  std::vector<FeedEvent> events;
  friend bool operator==(const FeedAnswer&, const FeedAnswer&) = default;
};

// The `watch` read: the events after the cursor that pass the filter,
// waiting up to `wait` seconds for one.
FeedAnswer read_feed_since(TenantService& service, const FeedRead& read);

// The feed step notes here that it compared the alarms now.
void note_feed_step(TenantService& service);
// The news counter: raised after every publication.
uint64_t feed_news(TenantService& service);
// Raises the news counter and wakes the feed's waiters without an event
// (a stored moves list changed).
void note_feed_news(TenantService& service);

// The captures of one reader's filter.
struct WatchFilter {
  std::optional<std::string> repo;
  std::optional<std::string> from;
  std::optional<std::vector<std::string>> names;  // set under `mine`
  bool agent_with_repo = false;
};
struct WatchOwnership;
// The event (marked `unowned` when it passes only as unowned work), or none.
std::optional<FeedEvent> watch_filter(const FeedEvent& event, const WatchFilter& filter,
                                      const WatchOwnership& ownership);

}  // namespace halvorix::daemon::events

namespace halvorix::base {

template <>
struct Shape<daemon::events::FeedEvent> {
  using E = daemon::events::FeedEvent;
  static constexpr std::string_view name = "FeedEvent";
  static constexpr auto keys =
      KeyList{key("v", &E::v),           key("seq", &E::seq),       key("at", &E::at),
                 key("tenant", &E::tenant), key("kind", &E::kind),     key("id", &E::id),
                 key("replay", &E::replay), key("repo", &E::repo),     key("change", &E::change),
                 key("from", &E::from),     key("state", &E::state),   key("detail", &E::detail),
                 key("line", &E::line),     key("data", &E::data)};
};

template <>
struct Shape<daemon::events::FeedAnswer> {
  using A = daemon::events::FeedAnswer;
  static constexpr std::string_view name = "FeedAnswer";
  static constexpr auto keys = KeyList{key("v", &A::v), key("next", &A::next), key("events", &A::events)};
};

}  // namespace halvorix::base
