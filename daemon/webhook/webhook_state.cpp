#include "daemon/webhook/webhook_state.hpp"

#include <algorithm>
#include <charconv>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_webhook_state {

bool all_zeros(std::string_view head) {
  return std::all_of(head.begin(), head.end(), [](char c) { return c == '0'; });
}

// The seen-times guard: false drops an event older than the newest seen for
// the change; otherwise the event's time becomes the newest.
bool guard_seen(OpenListCache& cache, uint64_t number, uint64_t time) {
  auto it = cache.seen_times.find(number);
  if (it != cache.seen_times.end() && it->second > time) return false;
  cache.seen_times[number] = time;
  return true;
}

// The cache's list changed as `change` does to a copy of it.
template <class F>
void change_list(OpenListCache& cache, F change) {
  auto list = std::make_shared<std::vector<forge::ForgeChange>>(*cache.list);
  change(*list);
  cache.list = std::move(list);
}

void apply_event(OpenListCache& cache, const CacheEvent& event) {
  if (const auto* moved = std::get_if<cache_event::HeadMoved>(&event)) {
    if (all_zeros(moved->head)) return;
    const auto moves = [&](const forge::ForgeChange& c) { return !c.cross_repo && c.head == moved->branch; };
    if (std::ranges::none_of(*cache.list, moves)) return;
    change_list(cache, [&](std::vector<forge::ForgeChange>& list) {
      for (auto& change : list)
        if (moves(change)) change.head_sha = moved->head;
    });
  } else if (const auto* up = std::get_if<cache_event::Upsert>(&event)) {
    if (!guard_seen(cache, up->change.number, up->time)) return;
    change_list(cache, [&](std::vector<forge::ForgeChange>& list) {
      auto same = std::ranges::find_if(list, [&](const auto& c) { return c.number == up->change.number; });
      if (same != list.end()) *same = up->change;
      else list.insert(list.begin(), up->change);
    });
  } else if (const auto* close = std::get_if<cache_event::Close>(&event)) {
    if (!guard_seen(cache, close->number, close->time)) return;
    const auto closed = [&](const forge::ForgeChange& c) { return c.number == close->number; };
    if (std::ranges::none_of(*cache.list, closed)) return;
    change_list(cache, [&](std::vector<forge::ForgeChange>& list) { std::erase_if(list, closed); });
  } else {
    cache.stale = true;
  }
}

}  // namespace detail_webhook_state

bool SeenDeliveries::seen_again(const std::string& id, uint64_t now) {
  const auto old = [&](uint64_t t) { return (now > t ? now - t : 0) >= kLife; };
  if (now >= swept + kSweepEvery || now < swept) {
    std::erase_if(at, [&](const auto& entry) { return old(entry.second); });
    swept = now;
  }
  auto [it, fresh] = at.try_emplace(id, now);
  const bool again = !fresh && !old(it->second);
  it->second = now;
  return again;
}

WebhookState& webhook_state_of(TenantService& service) {
  std::call_once(service.webhook_state_once, [&service] {
    // Made after the service, its values count their writes with the
    // service's own.
    const bound::WriteEpoch::Building building(service.state_writes);
    service.webhook_state = std::make_shared<WebhookState>();
  });
  return *service.webhook_state;
}

std::string open_list_signature(const std::vector<forge::ForgeChange>& list) {
  // Each change's "<number>:<head commit>", sorted as texts and joined by
  // commas; the keys are written side by side in one buffer first.
  size_t size = 0;
  for (const auto& change : list) size += 21 + change.head_sha.size();
  std::string keys;
  keys.reserve(size);
  std::vector<std::pair<size_t, size_t>> at;  // (offset, length) in `keys`
  at.reserve(list.size());
  for (const auto& change : list) {
    const size_t from = keys.size();
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, change.number).ptr;
    keys.append(digits, end);
    keys += ':';
    keys += change.head_sha;
    at.emplace_back(from, keys.size() - from);
  }
  const std::string_view text(keys);
  std::ranges::sort(at, [&](const auto& a, const auto& b) {
    return text.substr(a.first, a.second) < text.substr(b.first, b.second);
  });
  std::string out;
  out.reserve(keys.size() + list.size());
  for (const auto& [from, length] : at) {
    if (!out.empty()) out += ',';
    out.append(text.substr(from, length));
  }
  return out;
}

std::optional<std::string> open_list_event_for(WebhookState& state, std::string_view repo,
                                               const forge::ForgeEvent& event) {
  std::optional<CacheEvent> cache_ev;
  std::optional<std::string> commit;
  if (const auto* push = std::get_if<forge::event::Push>(&event)) {
    cache_ev = cache_event::HeadMoved{push->branch, push->after};
    if (!push->after.empty() && !detail_webhook_state::all_zeros(push->after)) commit = push->after;
  } else if (const auto* open = std::get_if<forge::event::ChangeOpen>(&event)) {
    cache_ev = cache_event::Upsert{open->change, open->updated_at};
    commit = open->change.head_sha;
  } else if (const auto* closed = std::get_if<forge::event::ChangeClosed>(&event)) {
    cache_ev = cache_event::Close{closed->number, closed->updated_at};
  } else if (std::holds_alternative<forge::event::ChangeTouched>(event)) {
    cache_ev = cache_event::Unknown{};
  }
  if (!cache_ev) return commit;

  auto lists = state.open_lists.lock();
  OpenListCache& cache = (*lists)[std::string(repo)];
  cache.sequence += 1;
  detail_webhook_state::apply_event(cache, *cache_ev);
  if (cache.signature) cache.signature = open_list_signature(*cache.list);
  if (cache.polls_in_flight > 0) cache.event_log.emplace_back(cache.sequence, std::move(*cache_ev));
  return commit;
}

forge::OpenList cached_open_list(WebhookState& state, std::string_view repo, const core::Clock& clock) {
  if (!webhook_live_for_repo(state, repo, clock)) return nullptr;
  auto lists = state.open_lists.read();
  auto it = lists->find(std::string(repo));
  if (it == lists->end()) return nullptr;
  const OpenListCache& cache = it->second;
  if (cache.listed_at == 0 || cache.stale || clock.reached(cache.listed_at + cache.read_again_after)) {
    return nullptr;
  }
  return cache.list;
}

uint64_t begin_open_list_poll(WebhookState& state, std::string_view repo) {
  // The count of polls in flight only has deliveries that come meanwhile
  // logged for the poll's answer, and the poll's end takes it back: an
  // output of the poll, no write of what a listing is made from. A repo's
  // first poll makes its entry, which is a write.
  const bool known = state.open_lists.read()->contains(std::string(repo));
  auto lists = known ? state.open_lists.lock_output() : state.open_lists.lock();
  OpenListCache& cache = (*lists)[std::string(repo)];
  cache.polls_in_flight += 1;
  return cache.sequence;
}

forge::OpenList finish_open_list_poll(WebhookState& state, std::string_view repo,
                                      std::optional<std::vector<forge::ForgeChange>> polled, uint64_t sequence,
                                      uint64_t now) {
  const bool live = webhook_live_for_repo(state, repo, now);
  // A poll that found the list the cache holds, with no delivery come since
  // it began, changes no listing: only when the forge was read and when to
  // read it again, and the count of polls in flight. Those are written as an
  // output; any other answer is a write.
  const auto same_list = [&](const OpenListCache& cache) {
    return polled && !cache.stale && cache.first_listed && cache.listed_at != 0 && *cache.list == *polled &&
           cache.signature && std::none_of(cache.event_log.begin(), cache.event_log.end(),
                                           [&](const auto& logged) { return logged.first > sequence; });
  };
  {
    auto lists = state.open_lists.lock_output();
    if (auto it = lists->find(std::string(repo)); it != lists->end() && same_list(it->second)) {
      // The list and its signature stand as they are, and the list is the
      // answer: whoever held it before knows this listing by it.
      OpenListCache& cache = it->second;
      if (cache.polls_in_flight > 0) cache.polls_in_flight -= 1;
      cache.listed_at = now;
      const uint64_t age = now > *cache.first_listed ? now - *cache.first_listed : 0;
      cache.read_again_after = age / (cache.missed + 1);
      if (cache.polls_in_flight == 0) cache.event_log.clear();
      return cache.list;
    }
  }
  auto lists = state.open_lists.lock();
  OpenListCache& cache = (*lists)[std::string(repo)];
  if (cache.polls_in_flight > 0) cache.polls_in_flight -= 1;
  forge::OpenList answer;
  if (polled) {
    cache.list = std::make_shared<const std::vector<forge::ForgeChange>>(std::move(*polled));
    cache.stale = false;
    cache.listed_at = now;
    if (!cache.first_listed) cache.first_listed = now;
    const uint64_t age = now > *cache.first_listed ? now - *cache.first_listed : 0;
    bool replayed = false;
    for (const auto& [seq, event] : cache.event_log) {
      if (seq <= sequence) continue;
      detail_webhook_state::apply_event(cache, event);
      replayed = true;
    }
    std::string signature = open_list_signature(*cache.list);
    if (!replayed && cache.signature && *cache.signature != signature) {
      auto saw = state.poll_saw_change.lock();
      (*saw)[std::string(repo)] = now;
      if (live) cache.missed += 1;
    }
    cache.signature = std::move(signature);
    cache.read_again_after = age / (cache.missed + 1);
    answer = cache.list;
  }
  if (cache.polls_in_flight == 0) cache.event_log.clear();
  return answer;
}

std::optional<uint64_t> webhook_silent_for(WebhookState& state, std::string_view repo, uint64_t now) {
  const std::string key(repo);
  {
    auto regs = state.registrations.lock();
    auto it = regs->find(key);
    if (it == regs->end() || !it->second.registered) return std::nullopt;
  }
  uint64_t saw = 0;
  {
    auto saws = state.poll_saw_change.lock();
    auto it = saws->find(key);
    if (it == saws->end()) return std::nullopt;
    saw = it->second;
  }
  const uint64_t since = now > saw ? now - saw : 0;
  if (since < 121) return std::nullopt;
  {
    auto last = state.last_delivery.lock();
    auto it = last->find(key);
    if (it != last->end() && it->second.at + 60 >= saw) return std::nullopt;
  }
  return since;
}

namespace detail_webhook_state {

// The liveness of a registered repo from its poll-saw-a-change time and its
// last delivery's time; `reached(at)` tells whether `at` has come.
template <class Reached>
bool live_from(std::optional<uint64_t> saw, std::optional<uint64_t> delivered, const Reached& reached) {
  if (!delivered) return false;
  if (!saw) return true;
  if (!reached(*saw + 121)) return true;
  return *delivered + 60 >= *saw;
}
bool live_from(std::optional<uint64_t> saw, std::optional<uint64_t> delivered, uint64_t now) {
  return live_from(saw, delivered, [now](uint64_t at) { return now >= at; });
}

// `webhook_live_for_repo` by `reached`.
template <class Reached>
bool live_for_repo(WebhookState& state, std::string_view repo, const Reached& reached) {
  // The silence test folded in: each map is looked up once, locked alone,
  // in the order the silence test takes them.
  const std::string key(repo);
  {
    auto regs = state.registrations.read();
    auto it = regs->find(key);
    if (it == regs->end() || !it->second.registered) return false;
  }
  std::optional<uint64_t> saw, delivered;
  {
    auto saws = state.poll_saw_change.lock();
    if (auto it = saws->find(key); it != saws->end()) saw = it->second;
  }
  {
    auto last = state.last_delivery.lock();
    if (auto it = last->find(key); it != last->end()) delivered = it->second.at;
  }
  return live_from(saw, delivered, reached);
}

}  // namespace detail_webhook_state

bool webhook_live_for_repo(WebhookState& state, std::string_view repo, uint64_t now) {
  return detail_webhook_state::live_for_repo(state, repo, [now](uint64_t at) { return now >= at; });
}

bool webhook_live_for_repo(WebhookState& state, std::string_view repo, const core::Clock& clock) {
  return detail_webhook_state::live_for_repo(state, repo, [&clock](uint64_t at) { return clock.reached(at); });
}

std::vector<std::string> webhook_live_repos(WebhookState& state, uint64_t now) {
  std::vector<std::string> registered;
  {
    auto regs = state.registrations.lock();
    registered.reserve(regs->size());
    for (const auto& [repo, reg] : *regs)
      if (reg.registered) registered.push_back(repo);
  }
  std::vector<std::optional<uint64_t>> saw(registered.size()), delivered(registered.size());
  // The names and both maps are in the same order: one walk along each map
  // finds every name's entry, where a lookup a name would compare the long
  // shared fronts of the names many times over.
  const auto walk = [&](const auto& map, auto& into, auto value) {
    auto it = map.begin();
    for (size_t i = 0; i < registered.size() && it != map.end(); ++i) {
      while (it != map.end() && it->first < registered[i]) ++it;
      if (it != map.end() && it->first == registered[i]) into[i] = value(it->second);
    }
  };
  {
    auto saws = state.poll_saw_change.lock();
    walk(*saws, saw, [](uint64_t at) { return at; });
  }
  {
    auto last = state.last_delivery.lock();
    walk(*last, delivered, [](const DeliveryNote& note) { return note.at; });
  }
  // The registrations' order is the names' order: the live ones stay sorted.
  size_t kept = 0;
  for (size_t i = 0; i < registered.size(); ++i)
    if (detail_webhook_state::live_from(saw[i], delivered[i], now)) {
      if (kept != i) registered[kept] = std::move(registered[i]);
      ++kept;
    }
  registered.resize(kept);
  return registered;
}

}  // namespace halvorix::daemon
