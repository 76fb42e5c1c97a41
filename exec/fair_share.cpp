/*
 * Shares a backend's slots and its hourly job budget among the projects that want them. Waiting
 * work leaves notes through fair_note_waiting and asks through fair_share_grant or
 * fair_share_reserve; a started job gets a ticket from fair_note_usage, which save_fair_usage and
 * fair_release then take. All of them work on one process-wide table, with an entry per home and
 * backend, under one lock. Times of made jobs are also written to a file, so that shares outlast a
 * restart. Wakers sit in a second table and are called with neither lock held.
 */
#include "exec/fair_share.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "bound/guarded.hpp"
#include "core/clock.hpp"
#include "seam/durable.hpp"

namespace halvorix::exec {

namespace detail_fair_share {

// How long a slot note holds a slot back, a reservation lives, and a budget
// note is kept.
constexpr uint64_t kSlotNoteSecs = 59;
// Ages are compared with ">", so a reservation made at second 1000 still counts at 1119 and goes
// at the first prune from 1120 on.
constexpr uint64_t kGrantSecs = 119;
constexpr uint64_t kBudgetNoteSecs = 899;

using Table = std::map<std::string, FairEntry>;
using Wakers = std::map<std::pair<std::string, std::string>, FairWaker>;

// Its lock and that of wakers() are both at the leaf level, and no function here holds the two
// together: keys to wake are gathered under this one and passed to fair_wake after it is released.
bound::Guarded<Table>& table() {
  static auto* t = new bound::Guarded<Table>(bound::leaf_lock_level);
  return *t;
}

bound::Guarded<Wakers>& wakers() {
  static auto* w = new bound::Guarded<Wakers>(bound::leaf_lock_level);
  return *w;
}

// "{home}#{backend}".
std::string entry_name(std::string_view home, std::string_view backend) {
  std::string name;
  name.reserve(home.size() + 1 + backend.size());
  name.append(home).push_back('#');
  name.append(backend);
  return name;
}

// Stops at 0 when `then` lies ahead, as after the clock was set back; a plain subtraction would
// wrap and make a new note look ancient.
uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// The first second that belongs to the window. At now = 7500 with 3600 s, a clock hour starts at
// 7200, while a rolling window starts at 3901, so that 3901 to 7500 are exactly 3600 seconds.
uint64_t window_start(uint64_t now, uint64_t secs, bool clock_hour) {
  if (secs == 0) return now;
  if (clock_hour) return now / secs * secs;
  return now >= secs - 1 ? now - (secs - 1) : 0;
}

std::string window_text(uint64_t secs) {
  if (secs == 3600) return "an hour";
  if (secs == 86400) return "a day";
  return fmt::format("{} s", secs);
}

template <class V>
uint32_t lookup_or_zero(const std::map<std::string, V>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? 0 : it->second;
}

// The usage file's times by key, read whole as a map of text to lists of
// unsigned integers; none when it is missing or does not read.
std::optional<std::map<std::string, std::vector<uint64_t>>> read_usage_file(const fs::path& path) {
  auto text = base::read_file_if_exists(path);
  if (!text || !*text) return std::nullopt;
  auto doc = base::from_json_bytes<std::map<std::string, std::vector<uint64_t>>>(**text);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

void load_usage_file(FairEntry& entry, std::string_view home, std::string_view backend) {
  // Set before the read, so a missing or unreadable file is tried once for the entry and not again
  // at each budget check.
  entry.loaded = true;
  auto file = read_usage_file(fair_file_path(fs::path(std::string(home)), backend));
  if (!file) return;
  for (auto& [key, times] : *file) {
    auto& made = entry.made[key];
    made.insert(made.end(), times.begin(), times.end());
    std::sort(made.begin(), made.end());
  }
}

// Keys left without times or reservations are erased as well, because fair_budget_check counts the
// keys of both maps as active projects, and an empty one would shrink everybody's share. Notes in
// slot_waiting are not touched here; their readers check the age themselves.
void prune(FairEntry& entry, uint64_t now, uint64_t start) {
  for (auto it = entry.made.begin(); it != entry.made.end();) {
    std::erase_if(it->second, [&](uint64_t t) { return t < start; });
    it = it->second.empty() ? entry.made.erase(it) : std::next(it);
  }
  for (auto it = entry.grants.begin(); it != entry.grants.end();) {
    std::erase_if(it->second, [&](const FairGrant& g) { return g.count == 0 || since(now, g.at) > kGrantSecs; });
    it = it->second.empty() ? entry.grants.erase(it) : std::next(it);
  }
  std::erase_if(entry.budget_waiting, [&](const auto& kv) { return since(now, kv.second) > kBudgetNoteSecs; });
}

// The usage file's text: every key of `made` with its times in the window.
std::string usage_file_text(const FairEntry& entry, uint64_t start) {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [key, times] : entry.made) {
    nlohmann::json list = nlohmann::json::array();
    for (uint64_t t : times)
      if (t >= start) list.push_back(t);
    doc[key] = std::move(list);
  }
  return doc.dump();
}

}  // namespace detail_fair_share

FairKey fair_key(const fs::path& home, std::string_view tenant, std::string_view name) {
  // The last value has the form "tenant/name", which fair_wake cuts at the first slash to find the
  // tenant's waker.
  return FairKey{home.string(), std::string(tenant), fmt::format("{}/{}", tenant, name)};
}

FairKey fair_key_parts(const fs::path& home, std::string_view name) {
  return FairKey{home.string(), std::string(name), std::string(name)};
}

fs::path fair_file_path(const fs::path& home, std::string_view backend) {
  std::string safe;
  for (size_t i = 0; i < backend.size();) {
    const auto c = static_cast<unsigned char>(backend[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      safe += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" for each character, however many bytes it takes in UTF-8.
    size_t len = 1;
    // The lead byte tells the length of the character. The loop below stops at the first byte that
    // doesn't continue it, so a cut-off sequence doesn't swallow the character after it. "é1" is
    // three bytes and becomes "_1".
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    size_t n = 1;
    while (n < len && i + n < backend.size() && (static_cast<unsigned char>(backend[i + n]) & 0xC0) == 0x80) ++n;
    safe += '_';
    i += n;
  }
  return home / "backends-state" / fmt::format("fair-{}.json", safe);
}

void fair_note_waiting(const FairKey& key, std::string_view backend) {
  // A stamp of the table's: what decides by it notes its own turn.
  fair_note_waiting(key, backend, core::unix_secs_at(std::chrono::system_clock::now()));
}

void fair_note_waiting(const FairKey& key, std::string_view backend, uint64_t now) {
  using namespace detail_fair_share;
  const std::string name = entry_name(key.home, backend);
  auto t = table().lock();
  // Creates the entry when it is new. Noting again just renews both stamps. The slot note goes
  // when a job starts, while the budget note stays until it has aged out.
  FairEntry& e = (*t)[name];
  e.slot_waiting[key.key] = now;
  e.budget_waiting[key.key] = now;
}

std::optional<std::string> fair_share_grant(const FairKey& key, const ComputeBackend& backend,
                                            const config::Backend& entry, uint32_t weight, bool commit) {
  // The backend's figures are read before the table's lock is taken.
  return fair_share_grant(key, backend, backend.profile(), entry, weight, commit);
}

std::optional<std::string> fair_share_grant(const FairKey& key, const ComputeBackend& backend,
                                            const BackendProfile& profile, const config::Backend& entry,
                                            uint32_t weight, bool commit) {
  const uint32_t slots = backend_capacity(profile.name, entry);
  const uint32_t busy = backend_busy_count(profile.name, entry);
  // Held at 0 when more is busy than the capacity allows, for instance after the capacity was
  // lowered.
  const uint32_t free = slots > busy ? slots - busy : 0;
  // Slots come first: a refusal here returns before the backend is asked for its count and before
  // anything is reserved.
  if (auto refused = fair_slot_check(key, profile.name, free)) return refused;
  if (profile.limits.creations_per_hour == 0) return std::nullopt;
  const RunningCount count = backend.running_count();
  // Without a usable count there is no budget to divide, so the job passes on the slot check alone
  // and nothing is reserved, even with commit set.
  if (count.status != 0) return std::nullopt;
  const FairWindow window{3600, profile.limits.creations_per_hour, count.created, profile.limits.clock_hour};
  return fair_budget_check(key, profile.name, window, weight, commit, core::now_unix_secs());
}

// The budget half of fair_share_grant with commit always on: it leaves out the slot check and
// books the weight at once if the budget allows it.
std::optional<std::string> fair_share_reserve(const FairKey& key, const ComputeBackend& backend, uint32_t weight) {
  const BackendProfile profile = backend.profile();
  if (profile.limits.creations_per_hour == 0) return std::nullopt;
  const RunningCount count = backend.running_count();
  if (count.status != 0) return std::nullopt;
  const FairWindow window{3600, profile.limits.creations_per_hour, count.created, profile.limits.clock_hour};
  return fair_budget_check(key, profile.name, window, weight, true, core::now_unix_secs());
}

bool fair_turn_blocked(std::string_view me, uint32_t my_count, uint64_t now,
                       const std::map<std::string, uint32_t>& running, std::string_view name,
                       uint64_t last_seen) {
  using namespace detail_fair_share;
  if (name == me) return false;
  if (since(now, last_seen) > kSlotNoteSecs) return false;
  // The other work's note holds its turn until it grows old.
  core::ClockWatch::note_turn(last_seen + kSlotNoteSecs + 1);
  // Only strictly fewer running jobs block, so two projects with equal counts can't hold each
  // other back. A name missing from `running` has 0, which is fewer than my_count unless that is 0
  // too.
  if (auto it = running.find(std::string(name)); it != running.end()) return it->second < my_count;
  return my_count != 0;
}

std::optional<std::string> fair_slot_check(const FairKey& key, std::string_view backend, uint32_t free) {
  // Read unnoted: each turn that may block notes when it ends.
  return fair_slot_check(key, backend, free, core::unix_secs_at(std::chrono::system_clock::now()));
}

std::optional<std::string> fair_slot_check(const FairKey& key, std::string_view backend, uint32_t free, uint64_t now) {
  using namespace detail_fair_share;
  uint64_t count = 0;
  {
    auto t = table().lock();
    // Looked up with find, so asking about an unknown backend adds no entry.
    auto it = t->find(entry_name(key.home, backend));
    if (it != t->end()) {
      const FairEntry& e = it->second;
      const uint32_t used = lookup_or_zero(e.running, key.key);
      for (const auto& [k, at] : e.slot_waiting)
        if (fair_turn_blocked(key.key, used, now, e.running, k, at)) ++count;
    }
  }
  // Each blocking project is left one free slot: with one of them, 2 free slots let this job go on
  // and 1 refuses it. With none the answer is no objection even at free = 0, so a full backend is
  // not reported here.
  if (count == 0 || free > count) return std::nullopt;
  return fmt::format(
      "fair share: {} is shared, and its next slot goes to work waiting with fewer jobs running there (projects take "
      "turns)",
      backend);
}

std::optional<std::string> fair_budget_check(const FairKey& key, std::string_view backend, const FairWindow& window,
                                             uint32_t weight, bool commit, uint64_t now) {
  using namespace detail_fair_share;
  if (window.limit == 0 || window.secs == 0) return std::nullopt;
  // A weight of 0 would pass a spent budget and book an empty reservation, so it counts as 1.
  weight = std::max<uint32_t>(weight, 1);
  const std::string wtext = window_text(window.secs);

  std::vector<std::string> remembered;
  std::optional<std::string> answer;
  {
    auto t = table().lock();
    FairEntry& e = (*t)[entry_name(key.home, backend)];
    if (!e.loaded) load_usage_file(e, key.home, backend);
    // Kept in the entry because fair_used and save_fair_usage work out the window from it and get
    // no window of their own.
    e.window_secs = window.secs;
    e.clock_hour = window.clock_hour;
    const uint64_t start = window_start(now, window.secs, window.clock_hour);
    prune(e, now, start);

    uint64_t reserved = 0;
    for (const auto& [k, list] : e.grants)
      for (const FairGrant& g : list) reserved += g.count;
    // What is left comes from the backend's own count plus the reservations of all projects;
    // `made` only tells who used how much. With limit 100, 40 created and 10 reserved, 50 are
    // left.
    const uint64_t taken = uint64_t(window.created) + reserved;
    const uint32_t left = taken >= window.limit ? 0 : static_cast<uint32_t>(window.limit - taken);

    std::vector<std::string> others;
    for (const auto& [k, at] : e.budget_waiting)
      if (k != key.key) others.push_back(k);
    std::set<std::string> active(others.begin(), others.end());
    for (const auto& [k, times] : e.made) active.insert(k);
    for (const auto& [k, list] : e.grants) active.insert(k);
    // The asking project counts as active even before it has used anything, which also keeps the
    // divisor above 0. With limit 100 and three active projects the share is 33, and it never
    // falls below 1.
    active.insert(key.key);
    const uint32_t share = std::max<uint32_t>(window.limit / static_cast<uint32_t>(active.size()), 1);
    const uint32_t mine = fair_used(e, key.key, now);
    const std::string summary = fmt::format("your share {}, you used {}", share, mine);

    if (left < weight) {
      std::string suffix;
      if (window.clock_hour) {
        // For a clock hour that began at 7200 and now = 7500 this says 3300 s.
        suffix = fmt::format("; next job in {} s", since(start + window.secs, now));
      } else {
        // A rolling window frees a place when its oldest job leaves: one made at 4000 is out at
        // 7600, which is 100 s away at 7500. With no job on record no time is named.
        std::optional<uint64_t> oldest;
        for (const auto& [k, times] : e.made)
          for (uint64_t time : times) oldest = oldest ? std::min(*oldest, time) : time;
        if (oldest) suffix = fmt::format("; next job in {} s", since(*oldest + window.secs, now));
      }
      return fmt::format("fair share: {}'s job budget of {} {} is spent ({} created); {}{}", backend, window.limit,
                         wtext, window.created, summary, suffix);
    }

    uint64_t kept = 0;
    for (const std::string& k : others) {
      const uint32_t u = fair_used(e, k, now);
      uint32_t keep = 0;
      // Work that would pass its share leaves each waiting project the unused rest of that
      // project's share; work within its share leaves just 1 to those that have used less. With
      // share 33, mine 33 and weight 1, a waiting project that used 10 keeps 23, so this job needs
      // 24 left.
      if (uint64_t(mine) + weight > share) keep = std::max<uint32_t>(share > u ? share - u : 0, u < mine ? 1 : 0);
      else keep = u < mine ? 1 : 0;
      if (keep != 0) {
        kept += keep;
        remembered.push_back(k);
      }
    }
    if (uint64_t(left) < kept + weight) {
      answer = fmt::format(
          "fair share: {}'s job budget of {} {} is shared; {}; the {} left are kept for work waiting that has used "
          "less of its share (projects take turns)",
          backend, window.limit, wtext, summary, left);
    } else if (commit) {
      // Booked under the same lock as the sums above, so two askers can't both be given the last
      // place. Without commit the call only answers.
      e.grants[key.key].push_back(FairGrant{now, weight});
    }
  }
  // Those that places were kept for are told to come and take them. The table's lock is released
  // by now, so a waker may call back into these functions.
  if (answer) fair_wake(key.home, remembered);
  return answer;
}

FairTicket fair_note_usage(const FairKey& key, std::string_view backend) {
  using namespace detail_fair_share;
  {
    auto t = table().lock();
    FairEntry& e = (*t)[entry_name(key.home, backend)];
    // The project's turn is used, so its note stops holding others back. `running` is lowered
    // again only by fair_release, so each ticket needs one release.
    e.slot_waiting.erase(key.key);
    e.running[key.key] += 1;
  }
  return FairTicket{key, std::string(backend)};
}

void save_fair_usage(const FairTicket& ticket) { save_fair_usage(ticket, core::now_unix_secs()); }

void save_fair_usage(const FairTicket& ticket, uint64_t now) {
  using namespace detail_fair_share;
  auto t = table().lock();
  auto it = t->find(entry_name(ticket.key.home, ticket.backend));
  // Nothing is recorded before a budget check has set the window.
  if (it == t->end() || it->second.window_secs == 0) return;
  FairEntry& e = it->second;
  if (auto g = e.grants.find(ticket.key.key); g != e.grants.end()) {
    // Turns one reserved job into a made one, so that fair_used doesn't count it twice. A
    // reservation of 3 takes three saves to use up, or ages out before that.
    auto first = std::find_if(g->second.begin(), g->second.end(), [](const FairGrant& x) { return x.count != 0; });
    if (first != g->second.end()) first->count -= 1;
    std::erase_if(g->second, [](const FairGrant& x) { return x.count == 0; });
  }
  e.made[ticket.key.key].push_back(now);
  const uint64_t start = window_start(now, e.window_secs, e.clock_hour);
  const fs::path path = fair_file_path(fs::path(ticket.key.home), ticket.backend);
  // The file is written under the table's lock, so that writes of one
  // backend's file never interleave.
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  // A failed write is reported and the call goes on: the table has the job already, so only a
  // restart would lose it. An error from making the directory is not looked at, since the write
  // then fails too.
  if (Status written = seam::write_file_atomic(path, usage_file_text(e, start)); !written) {
    std::fputs(fmt::format("fair share: what each tenant made on {} could not be kept in {} ({}); a restart shares the "
                           "budget as if none had\n",
                           ticket.backend, path.string(), written.error().message())
                   .c_str(),
               stderr);
  }
}

void fair_release(const FairTicket& ticket) { fair_release(ticket, core::now_unix_secs()); }

void fair_release(const FairTicket& ticket, uint64_t now) {
  using namespace detail_fair_share;
  std::vector<std::string> keys;
  {
    auto t = table().lock();
    auto it = t->find(entry_name(ticket.key.home, ticket.backend));
    if (it == t->end()) return;
    FairEntry& e = it->second;
    if (auto r = e.running.find(ticket.key.key); r != e.running.end()) {
      // A count that would reach 0 is erased; readers take a missing key as 0.
      if (r->second <= 1) e.running.erase(r);
      else r->second -= 1;
    }
    // Others with a slot note that can still block, at most 59 s old, are gathered under the lock
    // and woken after it, as a slot may now be free for them.
    for (const auto& [k, at] : e.slot_waiting)
      if (k != ticket.key.key && since(now, at) < kSlotNoteSecs + 1) keys.push_back(k);
  }
  fair_wake(ticket.key.home, keys);
}

// Jobs made in the window plus those still reserved. It takes no lock, so an entry of the table
// must be read with the table's lock held. The age of reservations is not checked here, which is
// why fair_budget_check prunes first.
uint32_t fair_used(const FairEntry& entry, std::string_view key, uint64_t now) {
  using namespace detail_fair_share;
  const uint64_t start = window_start(now, entry.window_secs, entry.clock_hour);
  uint64_t used = 0;
  if (auto it = entry.made.find(std::string(key)); it != entry.made.end())
    for (uint64_t t : it->second)
      if (t >= start) ++used;
  if (auto it = entry.grants.find(std::string(key)); it != entry.grants.end())
    for (const FairGrant& g : it->second) used += g.count;
  return static_cast<uint32_t>(std::min<uint64_t>(used, UINT32_MAX));
}

void fair_register_waker(std::string_view home, std::string_view tenant, FairWaker waker) {
  // One waker per home and tenant: registering again replaces the earlier one.
  auto w = detail_fair_share::wakers().lock();
  (*w)[{std::string(home), std::string(tenant)}] = std::move(waker);
}

void fair_wake(std::string_view home, const std::vector<std::string>& keys) {
  std::vector<std::string> order = keys;
  std::sort(order.begin(), order.end());
  std::vector<FairWaker> found;
  {
    auto w = detail_fair_share::wakers().lock();
    std::set<std::pair<std::string, std::string>> taken;
    for (const std::string& key : order) {
      std::pair<std::string, std::string> at{std::string(home), key};
      auto it = w->find(at);
      // A waker registered under the full key goes first, then the one under the part before the
      // slash. With only "t" registered, the keys "t/a" and "t/b" both lead to it.
      if (it == w->end()) {
        at.second = key.substr(0, key.find('/'));
        it = w->find(at);
      }
      // The insert comes last, so only a waker that will be called is marked as taken, and each is
      // called once however many keys lead to it.
      if (it == w->end() || !it->second || !taken.insert(at).second) continue;
      found.push_back(it->second);
    }
  }
  // These are copies, called after the lock is gone, so a waker may register another or wake
  // others without blocking on it.
  for (const FairWaker& waker : found) waker();
}

std::optional<FairEntry> fair_entry_snapshot(std::string_view home, std::string_view backend) {
  auto t = detail_fair_share::table().lock();
  auto it = t->find(detail_fair_share::entry_name(home, backend));
  if (it == t->end()) return std::nullopt;
  // A copy taken under the lock. Nothing is pruned for it, so it may still hold notes and
  // reservations that have aged out.
  return it->second;
}

}  // namespace halvorix::exec
