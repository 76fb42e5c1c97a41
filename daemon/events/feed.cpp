/*
 * Stores a tenant's events in a bounded ring and hands them to readers by cursor. publish_event
 * numbers and stores an event under the feed lock, then, with the lock released, notes its facts,
 * raises the news counter and wakes the waiters. read_feed_since runs the feed step when the last
 * one is stale, puts the events after the cursor through watch_filter and sleeps until the next
 * wake-up or its deadline when none is kept.
 */
#include "daemon/events/feed.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "base/utf8.hpp"
#include "core/clock.hpp"
#include "daemon/events/events.hpp"

namespace halvorix::daemon::events {

namespace detail_feed {

std::string trim_end_white(const std::string& s) { return std::string(base::trim_unicode_space_end(s)); }

// Points into data, so the result must not outlive it. A key whose value is JSON null still gives
// a pointer; only a missing key or a non-object gives nullptr.
const nlohmann::json* member(const nlohmann::json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& data, const char* key) {
  const auto* m = member(data, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Unsigned values are read directly because those above INT64_MAX do not fit the signed path.
// Negative numbers, fractions and strings give none.
std::optional<uint64_t> u64_member(const nlohmann::json& data, const char* key) {
  const auto* m = member(data, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  if (m->is_number_unsigned()) return m->get<uint64_t>();
  const int64_t v = m->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint64_t>(v);
}

// Works on a copy, so the stored event stays unmarked for other readers. Data that is an array or
// a plain value is replaced first, since indexing it by a key would throw.
FeedEvent marked_unowned(FeedEvent e) {
  if (!e.data.is_object()) e.data = nlohmann::json::object();
  e.data["unowned"] = true;
  return e;
}

}  // namespace detail_feed

std::string feed_line(std::string_view kind, std::string_view repo, std::optional<uint64_t> change,
                      std::string_view from, std::string_view state, std::string_view detail) {
  const std::string change_text = change ? fmt::format(" #{}", *change) : std::string();
  // Kind "push", repo "a/b", change 7, from "dev", state "ok" and no detail give "push a/b #7 dev:
  // ok"; the trim removes the two blanks left before the empty detail.
  return detail_feed::trim_end_white(fmt::format("{} {}{} {}: {}  {}", kind, repo, change_text, from, state, detail));
}

void publish_event(TenantService& service, std::string_view kind, std::string_view repo, std::string_view from,
                   std::string_view state, std::string_view detail, std::optional<uint64_t> change,
                   nlohmann::json data) {
  TenantEvents& ev = events_of(service);
  const auto hooks = events_hooks(service);
  std::string line = feed_line(kind, repo, change, from, state, detail);
  std::string id;
  // Without a non-empty string id the event is stored with an empty id and skips the repeat check.
  if (auto t = detail_feed::text_member(data, "id"); t && !t->empty()) id = std::move(*t);

  std::vector<core::Fact> facts;
  {
    auto feed = ev.feed.lock();
    if (!id.empty()) {
      // A repeat returns before the sequence is raised, so it uses no number, makes no facts and
      // wakes nobody.
      if (!feed->seen_ids.insert(id).second) return;
      // The set shrinks to the ids still in the ring plus this one, which is not in the ring yet
      // and must be added by hand. After that, an id whose event has left the ring can be stored
      // again.
      if (feed->seen_ids.size() > kFeedSeenIdsPrune) {
        std::set<std::string> kept;
        for (const auto& e : feed->events)
          if (!e.id.empty() && feed->seen_ids.contains(e.id)) kept.insert(e.id);
        kept.insert(id);
        feed->seen_ids = std::move(kept);
      }
    }
    FeedEvent e;
    if (feed->run.empty()) feed->run = core::new_unique_id();
    e.run = feed->run;
    e.seq = ++feed->seq;
    e.at = core::now_unix_secs();
    e.tenant = service.tenant;
    e.kind = std::string(kind);
    e.id = std::move(id);
    e.repo = std::string(repo);
    e.change = change;
    e.from = std::string(from);
    e.state = std::string(state);
    e.detail = std::string(detail);
    e.line = std::move(line);
    e.data = std::move(data);
    // The hook sees the finished event before it is moved into the ring, and runs with the feed
    // lock held.
    if (hooks->feed_event_facts) facts = hooks->feed_event_facts(e);
    feed->events.push_back(std::move(e));
    while (feed->events.size() > kFeedCapacity) feed->events.pop_front();
  }
  for (auto& f : facts) note_events_fact(service, std::move(f));
  ev.news.fetch_add(1);
  ev.feed_cv.notify_all();
}

std::optional<FeedEvent> watch_filter(const FeedEvent& event, const WatchFilter& filter,
                                      const WatchOwnership& ownership) {
  using detail_feed::member;
  using detail_feed::text_member;
  if (event.kind == "heartbeat") return event;

  // An alarm without a repo skips the repo and from filters, but the names filter below still
  // applies to it.
  const bool install_alarm = event.repo.empty() && member(event.data, "alarm") != nullptr;
  if (!install_alarm) {
    if (filter.repo && event.repo != *filter.repo) return std::nullopt;
    if (filter.from && event.from != *filter.from) return std::nullopt;
  }
  if (!filter.names) return event;

  const auto owner = text_member(event.data, "owner");
  const auto author = text_member(event.data, "author");
  const auto holder = text_member(event.data, "holder");
  const auto author_id = detail_feed::u64_member(event.data, "author_id");
  if (!event.repo.empty()) {
    std::optional<std::string> claimed;
    // The lookup runs only when the data have no owner key at all; an owner of null counts as
    // present and prevents it.
    if (!member(event.data, "owner") && author_id && ownership.owner_lookup)
      claimed = ownership.owner_lookup(event.repo, *author_id);
    for (const auto& n : *filter.names) {
      if (owner == n || author == n || holder == n) return event;
      if (claimed && *claimed == n) return event;
    }
  }
  if (ownership.issue_pairs.contains({event.repo, event.from})) return event;

  // None of the names matched. The event can now pass only for an agent reading this very repo,
  // and then it is marked.
  if (!filter.agent_with_repo || !filter.repo || event.repo != *filter.repo) return std::nullopt;
  if (event.kind == "issue_items") return detail_feed::marked_unowned(event);
  if (event.kind == "issue_item") {
    const auto* h = member(event.data, "holder");
    if (!h || h->is_null()) return detail_feed::marked_unowned(event);
    return std::nullopt;
  }
  if (event.kind == "work_item" && ownership.item_unowned_for) {
    const std::string caller = filter.names->empty() ? std::string() : filter.names->front();
    if (ownership.item_unowned_for(caller, owner, author, author_id)) return detail_feed::marked_unowned(event);
  }
  return std::nullopt;
}

FeedAnswer read_feed_since(TenantService& service, const FeedRead& read) {
  TenantEvents& ev = events_of(service);
  const auto hooks = events_hooks(service);
  // Without a cursor the answer comes at once, empty, with the current sequence as the place to go
  // on from.
  if (!read.since) {
    auto feed = ev.feed.lock();
    return FeedAnswer{1, feed->seq, {}};
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(std::min(read.wait, kFeedMaxWaitSecs));

  WatchFilter filter{read.repo, read.from, std::nullopt, read.unowned};
  if (read.names) {
    filter.names = hooks->caller_names ? hooks->caller_names(service, *read.names)
                                       : std::vector<std::string>{*read.names};
  }

  for (;;) {
    // The stamp is copied and the lock dropped before the step runs, because noting the step takes
    // the same lock.
    std::optional<Clock::time_point> last_step;
    {
      auto feed = ev.feed.lock();
      last_step = feed->last_step;
    }
    if (!last_step || Clock::now() - *last_step >= std::chrono::seconds(2)) {
      if (hooks->feed_step) hooks->feed_step(service);
    }

    WatchOwnership ownership;
    if (filter.names && hooks->watch_ownership) ownership = hooks->watch_ownership(service, *filter.names);

    auto feed = ev.feed.lock();
    // The sequence restarts with the service, so a cursor of 900 against a sequence of 12 is from
    // an earlier run and reads from 0.
    const uint64_t cursor = *read.since > feed->seq ? 0 : *read.since;
    FeedAnswer answer{1, cursor, {}};
    for (const auto& e : feed->events) {
      if (e.seq <= cursor) continue;
      // Filtered-out events move the cursor too, so the next read does not go through them again.
      answer.next = e.seq;
      if (auto kept = watch_filter(e, filter, ownership)) answer.events.push_back(std::move(*kept));
    }
    const auto now = Clock::now();
    if (!answer.events.empty() || now >= deadline) return answer;
    const auto left = deadline - now;
    // The lock is held from the scan up to this wait, so no event can slip in between unnoticed.
    // The cap of two seconds brings the loop round to the feed step even when nothing is
    // published.
    ev.feed_cv.wait_timeout(feed.guard(), std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(2)));
  }
}

void note_feed_step(TenantService& service) {
  auto feed = events_of(service).feed.lock();
  feed->last_step = std::chrono::steady_clock::now();
}

uint64_t feed_news(TenantService& service) { return events_of(service).news.load(); }

void note_feed_news(TenantService& service) {
  TenantEvents& ev = events_of(service);
  ev.news.fetch_add(1);
  ev.feed_cv.notify_all();
}

}  // namespace halvorix::daemon::events
