#include "bound/checked_lock.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <fstream>
#include <memory>
#include <utility>

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace halvorix::bound {

namespace {

[[gnu::always_inline]] inline LockClock::time_point coarse_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return LockClock::time_point(LockClock::duration(int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
}

}  // namespace

LockClock::time_point LockClock::now() noexcept { return coarse_now(); }

std::string location_text(const std::source_location& at) {
  return fmt::format("{}:{}", at.file_name(), at.line());
}

namespace detail_checked_lock {

// How many held locks a report can see per thread. The owner's own list has
// no limit; a thread holding more than this many at once has broken the
// level rules many times over.
inline constexpr size_t published_capacity = 64;

// One lock as the reports read it. Written only by the owning thread, inside
// a sequence-counter section.
struct PublishedLock {
  std::atomic<int64_t> when{0};
  std::atomic<const char*> file{nullptr};
  std::atomic<uint32_t> line{0};
  std::atomic<LockLevel> level{0};
  std::atomic<LockIdentity> identity{0};
  // The token a held lock is released by: the owner's alone, never read by
  // reports.
  LockToken token = 0;

  template <class E>
  void store(const E& e, LockClock::time_point t) {
    when.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    file.store(e.at.file_name(), std::memory_order_relaxed);
    line.store(e.at.line(), std::memory_order_relaxed);
    level.store(e.level, std::memory_order_relaxed);
    identity.store(e.identity, std::memory_order_relaxed);
    token = e.token;
  }
  void copy_from(const PublishedLock& o) {
    when.store(o.when.load(std::memory_order_relaxed), std::memory_order_relaxed);
    file.store(o.file.load(std::memory_order_relaxed), std::memory_order_relaxed);
    line.store(o.line.load(std::memory_order_relaxed), std::memory_order_relaxed);
    level.store(o.level.load(std::memory_order_relaxed), std::memory_order_relaxed);
    identity.store(o.identity.load(std::memory_order_relaxed), std::memory_order_relaxed);
    token = o.token;
  }
  // Read by the owner: what it wrote last.
  LockLevel level_now() const { return level.load(std::memory_order_relaxed); }
  LockIdentity identity_now() const { return identity.load(std::memory_order_relaxed); }
  std::string at_now() const {
    return fmt::format("{}:{}", file.load(std::memory_order_relaxed), line.load(std::memory_order_relaxed));
  }
};

struct LockCopy {
  int64_t when = 0;
  const char* file = nullptr;
  uint32_t line = 0;
  LockLevel level = 0;
  LockIdentity identity = 0;

  void load(const PublishedLock& p) {
    when = p.when.load(std::memory_order_relaxed);
    file = p.file.load(std::memory_order_relaxed);
    line = p.line.load(std::memory_order_relaxed);
    level = p.level.load(std::memory_order_relaxed);
    identity = p.identity.load(std::memory_order_relaxed);
  }
  std::string at() const { return fmt::format("{}:{}", file ? file : "", line); }
};

}  // namespace detail_checked_lock

// One thread's record. The owner reads and writes the plain members without a
// lock (no other thread touches them); snapshots read only `name` (fixed
// before the record is registered) and the published copy.
//
// The locks held, oldest first, are kept once: the first
// `published_capacity` in `published_held`, which is the owner's list and
// the reports' copy at once, and any further ones in `held_beyond`, which
// reports do not see. A take and a release of the newest lock write one
// entry and the count, inside a sequence-counter section.
struct ThreadLocks {
  std::string name;

  uint32_t held_count = 0;  // entries of `published_held` in use
  std::vector<HeldLock> held_beyond;
  std::optional<PendingLock> pending;
  uint32_t status_depth = 0;
  bool busy = false;

  std::atomic<uint64_t> seq{0};
  std::atomic<uint32_t> published_count{0};
  std::atomic<bool> published_waiting{false};
  detail_checked_lock::PublishedLock published_pending;
  std::array<detail_checked_lock::PublishedLock, detail_checked_lock::published_capacity> published_held;

  bool holds_none() const { return held_count == 0; }

  // Calls `fn(level, identity, at)` for each lock held, oldest first, until
  // it gives true; `at` gives the "file:line" text of the take.
  template <class Fn>
  bool any_held(Fn&& fn) const {
    for (uint32_t i = 0; i < held_count; ++i) {
      const auto& h = published_held[i];
      if (fn(h.level_now(), h.identity_now(), [&h] { return h.at_now(); })) return true;
    }
    for (const HeldLock& h : held_beyond)
      if (fn(h.level, h.identity, [&h] { return location_text(h.at); })) return true;
    return false;
  }

  [[gnu::always_inline]] void begin_write() {
    seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  [[gnu::always_inline]] void end_write() { seq.store(seq.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // Notes a lock as held, newest.
  void add_held(const HeldLock& h) {
    if (held_count == published_held.size()) {
      held_beyond.push_back(h);
      return;
    }
    begin_write();
    published_held[held_count].store(h, h.taken);
    ++held_count;
    published_count.store(held_count, std::memory_order_relaxed);
    end_write();
  }

  // Notes a lock as held, newest, when the published list has room for it;
  // false, with nothing noted, when it has none.
  [[gnu::always_inline]] bool add_published(LockToken token, LockIdentity identity, LockLevel level, const std::source_location& at) {
    if (held_count == published_held.size()) return false;
    detail_checked_lock::PublishedLock& p = published_held[held_count];
    const int64_t when = coarse_now().time_since_epoch().count();
    begin_write();
    p.when.store(when, std::memory_order_relaxed);
    p.file.store(at.file_name(), std::memory_order_relaxed);
    p.line.store(at.line(), std::memory_order_relaxed);
    p.level.store(level, std::memory_order_relaxed);
    p.identity.store(identity, std::memory_order_relaxed);
    p.token = token;
    ++held_count;
    published_count.store(held_count, std::memory_order_relaxed);
    end_write();
    return true;
  }

  // Notes the newest lock as given up when it is the one held under `token`
  // and nothing is held past the published list; false, with nothing
  // changed, otherwise.
  [[gnu::always_inline]] bool remove_newest(LockToken token) {
    if (held_count == 0 || !held_beyond.empty() || published_held[held_count - 1].token != token) return false;
    begin_write();
    --held_count;
    published_count.store(held_count, std::memory_order_relaxed);
    end_write();
    return true;
  }

  // Notes the lock held under `token` as given up; nothing when none is.
  void remove_held(LockToken token) {
    for (size_t i = held_beyond.size(); i-- > 0;) {
      if (held_beyond[i].token == token) {
        held_beyond.erase(held_beyond.begin() + ptrdiff_t(i));
        return;
      }
    }
    for (uint32_t i = held_count; i-- > 0;) {
      if (published_held[i].token != token) continue;
      begin_write();
      for (uint32_t j = i; j + 1 < held_count; ++j) published_held[j].copy_from(published_held[j + 1]);
      if (!held_beyond.empty()) {
        published_held[held_count - 1].store(held_beyond.front(), held_beyond.front().taken);
        held_beyond.erase(held_beyond.begin());
      } else {
        --held_count;
        published_count.store(held_count, std::memory_order_relaxed);
      }
      end_write();
      return;
    }
  }

  // Publishes the pending lock, or that there is none.
  void publish_pending() {
    begin_write();
    if (pending) published_pending.store(*pending, pending->asked);
    published_waiting.store(pending.has_value(), std::memory_order_relaxed);
    end_write();
  }
};

namespace detail_checked_lock {

std::atomic<uint64_t> next_thread_number{1};

// Tokens come from one process-wide counter (the first is 1, none is 0), a
// block at a time: each thread draws from its own block, so threads taking
// their own locks at once do not fight over the counter's cache line.
// Tokens are unique; only their order across threads is not that of the draws.
inline constexpr LockToken token_block = 1024;
std::atomic<LockToken> next_token{1};
thread_local LockToken tl_token_next = 0;
thread_local LockToken tl_token_end = 0;

inline LockToken draw_token() {
  if (tl_token_next == tl_token_end) {
    tl_token_next = next_token.fetch_add(token_block, std::memory_order_relaxed);
    tl_token_end = tl_token_next + token_block;
  }
  return tl_token_next++;
}

struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<ThreadLocks>> records;
};
Registry& registry() {
  static Registry* r = new Registry;  // outlives every thread that may report
  return *r;
}

struct Violations {
  std::atomic<uint64_t> count{0};
  std::mutex mu;
  std::optional<std::string> latest;
};
Violations& violations() {
  static Violations* v = new Violations;
  return *v;
}

// 0: no record yet; 1: live; 2: torn down (the thread is ending).
thread_local uint8_t tl_state = 0;
thread_local ThreadLocks* tl_record = nullptr;

struct RecordHolder {
  std::shared_ptr<ThreadLocks> record;
  ~RecordHolder() {
    tl_state = 2;
    tl_record = nullptr;
  }
};
thread_local RecordHolder tl_holder;

std::string main_thread_name() {
  std::ifstream in("/proc/self/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The platform's name of the calling thread; an unnamed thread (one that
// kept the name it inherited from the process) is "ThreadId(n)".
std::string current_thread_name(uint64_t number) {
  char buf[64] = {};
  const bool named = pthread_getname_np(pthread_self(), buf, sizeof buf) == 0 && buf[0] != 0;
  const bool is_main = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
  if (named && (is_main || main_thread_name() != buf)) return buf;
  return fmt::format("ThreadId({})", number);
}

ThreadLocks* register_thread() {
  auto rec = std::make_shared<ThreadLocks>();
  rec->name = current_thread_name(next_thread_number.fetch_add(1, std::memory_order_relaxed));
  {
    auto& reg = registry();
    std::lock_guard lk(reg.mu);
    std::erase_if(reg.records, [](const std::weak_ptr<ThreadLocks>& w) { return w.expired(); });
    reg.records.push_back(rec);
  }
  tl_holder.record = std::move(rec);
  tl_record = tl_holder.record.get();
  tl_state = 1;
  return tl_record;
}

// A fresh record under `name` for a thread whose record is live and idle;
// the old record stays whole for any report that copies it now.
void rename_thread(std::string_view name) {
  ThreadLocks* rec = tl_record;
  if (!rec || rec->busy || !rec->holds_none() || rec->pending || rec->status_depth != 0) return;
  auto fresh = std::make_shared<ThreadLocks>();
  fresh->name.assign(name);
  {
    auto& reg = registry();
    std::lock_guard lk(reg.mu);
    std::erase_if(reg.records, [](const std::weak_ptr<ThreadLocks>& w) { return w.expired(); });
    reg.records.push_back(fresh);
  }
  tl_holder.record = std::move(fresh);
  tl_record = tl_holder.record.get();
}

// The calling thread's record, marked busy; null when it is torn down or
// already in use by an operation further up this thread's stack.
inline ThreadLocks* enter_record() {
  ThreadLocks* rec = tl_record;
  if (!rec) {
    if (tl_state != 0) return nullptr;
    rec = register_thread();
  }
  if (rec->busy) return nullptr;
  rec->busy = true;
  return rec;
}

struct BusyMark {
  ThreadLocks* rec;
  ~BusyMark() {
    if (rec) rec->busy = false;
  }
};

inline const std::vector<std::string_view>& remote_git_words() {
  static const std::vector<std::string_view> words{"fetch",  "clone",     "push",     "pull",
                                                    "remote", "ls-remote", "submodule"};
  return words;
}

struct RecordCopy {
  std::string name;
  std::vector<LockCopy> held;
  std::optional<LockCopy> pending;
};

RecordCopy copy_record(const ThreadLocks& rec) {
  RecordCopy out;
  out.name = rec.name;
  for (;;) {
    const uint64_t s1 = rec.seq.load(std::memory_order_acquire);
    if (s1 & 1) {
      sched_yield();
      continue;
    }
    const uint32_t n = rec.published_count.load(std::memory_order_relaxed);
    out.held.resize(std::min<size_t>(n, published_capacity));
    for (size_t i = 0; i < out.held.size(); ++i) out.held[i].load(rec.published_held[i]);
    out.pending.reset();
    if (rec.published_waiting.load(std::memory_order_relaxed)) {
      out.pending.emplace();
      out.pending->load(rec.published_pending);
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (rec.seq.load(std::memory_order_relaxed) == s1) return out;
  }
}

uint64_t whole_secs_since(int64_t when_ns, LockClock::time_point now) {
  const int64_t d = now.time_since_epoch().count() - when_ns;
  return d <= 0 ? 0 : uint64_t(d / 1'000'000'000);
}

}  // namespace detail_checked_lock

namespace detail_checked_lock {

// The rule a take of the lock breaks, if any.
std::optional<std::string> take_violation(const ThreadLocks& rec, LockLevel level, LockIdentity identity,
                                          const std::source_location& at) {
  std::optional<std::string> out;
  rec.any_held([&](LockLevel h_level, LockIdentity h_identity, const auto& h_at) {
    if (h_identity == identity)
      out = fmt::format("a lock taken again by the thread that holds it: at {} (held since {})", location_text(at),
                        h_at());
    else if (h_level >= level)
      out = fmt::format("lock order: level {} taken at {} while level {} is held (taken at {})", level,
                        location_text(at), h_level, h_at());
    return out.has_value();
  });
  if (out) return out;
  if (rec.status_depth > 0 && level <= last_work_lock_level)
    return fmt::format("a status reader waits on a lock work holds across its calls: level {} at {}", level,
                       location_text(at));
  return std::nullopt;
}

// Whether a take of the lock may break a rule: the quick look made before
// `take_violation` words what it breaks.
[[gnu::always_inline]] inline bool may_break(const ThreadLocks& rec, LockLevel level, LockIdentity identity) {
  for (uint32_t i = 0; i < rec.held_count; ++i) {
    const PublishedLock& h = rec.published_held[i];
    if (h.identity_now() == identity || h.level_now() >= level) return true;
  }
  for (const HeldLock& h : rec.held_beyond)
    if (h.identity == identity || h.level >= level) return true;
  return rec.status_depth > 0 && level <= last_work_lock_level;
}

// Takes a lock through `try_take` at once when it is free, else waits for it
// through `take`, the thread's record showing the wait meanwhile. Gives the
// token the lock is held under. Should noting the take throw, the raw lock is
// let go through `release` before the exception goes on.
//
// The common take, of a free lock that breaks no rule by a thread whose
// record is live and has room to show it, is noted at once; anything else
// goes the whole way.
template <class TryTake, class Take, class Release>
[[gnu::noinline]] LockToken checked_take_whole(LockToken token, LockLevel level, LockIdentity identity,
                                               const std::source_location& at, TryTake&& try_take, Take&& take,
                                               Release&& release);

template <class TryTake, class Take, class Release>
inline LockToken checked_take(LockLevel level, LockIdentity identity, const std::source_location& at,
                              TryTake&& try_take, Take&& take, Release&& release) {
  const LockToken token = draw_token();
  if (ThreadLocks* quick = tl_record; quick && !quick->busy && !may_break(*quick, level, identity) &&
                                      quick->held_count < published_capacity && try_take()) {
    quick->busy = true;
    quick->add_published(token, identity, level, at);
    quick->busy = false;
    return token;
  }
  return checked_take_whole(token, level, identity, at, try_take, take, release);
}

template <class TryTake, class Take, class Release>
LockToken checked_take_whole(LockToken token, LockLevel level, LockIdentity identity, const std::source_location& at,
                             TryTake&& try_take, Take&& take, Release&& release) {
  ThreadLocks* rec = enter_record();
  if (!rec) {
    take();
    return token;
  }
  std::optional<std::string> message;
  bool waited = false;
  {
    BusyMark mark{rec};
    if (may_break(*rec, level, identity)) message = take_violation(*rec, level, identity, at);
    // A free lock is held at once: there is no wait for a report to show.
    if (!try_take()) {
      rec->pending = PendingLock{LockClock::now(), at, token, identity, level};
      rec->publish_pending();
      waited = true;
    } else {
      try {
        rec->add_held(HeldLock{LockClock::now(), at, token, identity, level});
      } catch (...) {
        release();
        throw;
      }
    }
  }
  if (message) {
    try {
      record_lock_violation(*message);
    } catch (...) {
      if (!waited) {
        checked_lock_release(token);
        release();
      }
      throw;
    }
  }
  if (waited) {
    take();
    try {
      checked_lock_taken(token);
    } catch (...) {
      release();
      throw;
    }
  }
  return token;
}

}  // namespace detail_checked_lock

LockToken checked_lock_enter(LockLevel level, LockIdentity identity, const std::source_location& at) {
  using namespace detail_checked_lock;
  const LockToken token = draw_token();
  ThreadLocks* rec = enter_record();
  if (!rec) return token;
  std::optional<std::string> message;
  {
    BusyMark mark{rec};
    if (may_break(*rec, level, identity)) message = take_violation(*rec, level, identity, at);
    rec->pending = PendingLock{LockClock::now(), at, token, identity, level};
    rec->publish_pending();
  }
  if (message) record_lock_violation(*message);
  return token;
}

void checked_lock_taken(LockToken token) {
  using namespace detail_checked_lock;
  ThreadLocks* rec = enter_record();
  if (!rec) return;
  BusyMark mark{rec};
  std::optional<PendingLock> p = std::exchange(rec->pending, std::nullopt);
  if (p && p->token == token) rec->add_held(HeldLock{LockClock::now(), p->at, p->token, p->identity, p->level});
  rec->publish_pending();
}

namespace detail_checked_lock {

[[gnu::noinline]] void release_whole(LockToken token) {
  ThreadLocks* rec = enter_record();
  if (!rec) return;
  BusyMark mark{rec};
  rec->remove_held(token);
}

// Locks are mostly given up newest first, by a thread holding no more than
// its record shows.
[[gnu::always_inline]] inline void release_token(LockToken token) {
  if (ThreadLocks* quick = tl_record; quick && !quick->busy) {
    quick->busy = true;
    const bool done = quick->remove_newest(token);
    quick->busy = false;
    if (done) return;
  }
  release_whole(token);
}

}  // namespace detail_checked_lock

void checked_lock_release(LockToken token) { detail_checked_lock::release_token(token); }

LockToken checked_lock_register(LockLevel level, LockIdentity identity, const std::source_location& at) {
  using namespace detail_checked_lock;
  const LockToken token = draw_token();
  ThreadLocks* rec = enter_record();
  if (!rec) return token;
  BusyMark mark{rec};
  rec->add_held(HeldLock{LockClock::now(), at, token, identity, level});
  return token;
}

void rename_lock_thread(std::string_view name) { detail_checked_lock::rename_thread(name); }

StatusReadScope status_read_enter() {
  using namespace detail_checked_lock;
  StatusReadScope scope;
  scope.live_ = true;
  if (ThreadLocks* rec = enter_record()) {
    BusyMark mark{rec};
    ++rec->status_depth;
  }
  return scope;
}

StatusReadScope::~StatusReadScope() {
  if (live_) status_read_leave();
}

void status_read_leave() {
  using namespace detail_checked_lock;
  if (ThreadLocks* rec = enter_record()) {
    BusyMark mark{rec};
    if (rec->status_depth > 0) --rec->status_depth;
  }
}

void check_outbound_call(std::string_view kind, std::string_view target) {
  using namespace detail_checked_lock;
  const std::string_view shown = base::utf8_prefix(target, 120);
  ThreadLocks* rec = enter_record();
  if (!rec) return;
  std::optional<std::string> message;
  {
    BusyMark mark{rec};
    rec->any_held([&](LockLevel level, LockIdentity, const auto& at) {
      if (level <= last_work_lock_level) return false;
      message = fmt::format("a lock on state (level {}, taken at {}) is held across an outbound call ({} `{}`)",
                            level, at(), kind, shown);
      return true;
    });
    if (!message && rec->status_depth > 0) {
      bool broken = true;
      if (kind == "git") {
        broken = false;
        for (std::string_view w : base::unicode_words(shown, 8))
          if (std::ranges::find(remote_git_words(), w) != remote_git_words().end()) broken = true;
      }
      if (broken) message = fmt::format("a status reader makes an outbound call ({} `{}`)", kind, shown);
    }
  }
  if (message) record_lock_violation(*message);
}

void record_lock_violation(std::string_view text) {
  auto& v = detail_checked_lock::violations();
  v.count.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lk(v.mu);
  v.latest = std::string(text);
}

LockViolationSummary lock_violation_summary() {
  auto& v = detail_checked_lock::violations();
  LockViolationSummary out;
  std::lock_guard lk(v.mu);
  out.count = v.count.load(std::memory_order_relaxed);
  out.latest = v.latest;
  return out;
}

std::vector<ThreadLockRow> lock_registry_snapshot() {
  using namespace detail_checked_lock;
  std::vector<std::shared_ptr<ThreadLocks>> live;
  {
    auto& reg = registry();
    std::lock_guard lk(reg.mu);
    for (const auto& w : reg.records)
      if (auto rec = w.lock()) live.push_back(std::move(rec));
  }
  std::vector<RecordCopy> kept;
  for (const auto& rec : live) {
    RecordCopy c = copy_record(*rec);
    if (!c.held.empty() || c.pending) kept.push_back(std::move(c));
  }
  const auto now = LockClock::now();
  std::vector<ThreadLockRow> rows;
  rows.reserve(kept.size());
  for (const RecordCopy& c : kept) {
    ThreadLockRow row;
    row.name = c.name;
    for (const LockCopy& h : c.held) row.held.push_back(LockRowEntry{h.at(), std::nullopt, whole_secs_since(h.when, now), h.level});
    if (c.pending) {
      LockRowEntry w{c.pending->at(), std::nullopt, whole_secs_since(c.pending->when, now), c.pending->level};
      for (const RecordCopy& other : kept) {
        auto it = std::ranges::find_if(other.held, [&](const LockCopy& h) { return h.identity == c.pending->identity; });
        if (it != other.held.end()) {
          w.holder = fmt::format("{} (taken at {})", other.name, it->at());
          break;
        }
      }
      row.waiting = std::move(w);
    }
    rows.push_back(std::move(row));
  }
  // Waiting rows first, the longest wait first; rows that only hold come last.
  std::ranges::stable_sort(rows, [](const ThreadLockRow& a, const ThreadLockRow& b) {
    if (!a.waiting) return false;
    if (!b.waiting) return true;
    return a.waiting->secs > b.waiting->secs;
  });
  return rows;
}

std::vector<std::string> lock_registry_rows() {
  std::vector<std::string> lines;
  for (const ThreadLockRow& row : lock_registry_snapshot()) {
    std::string held;
    for (const LockRowEntry& h : row.held) {
      if (!held.empty()) held += ", ";
      held += fmt::format("level {} at {} for {} s", h.level, h.at, h.secs);
    }
    if (!row.waiting) {
      lines.push_back(fmt::format("{} holds {}", row.name, held));
      continue;
    }
    const LockRowEntry& w = *row.waiting;
    lines.push_back(fmt::format("{} waits {} s on level {} at {}, held by {}{}", row.name, w.secs, w.level, w.at,
                                w.holder ? *w.holder : std::string("no thread seen"),
                                held.empty() ? std::string() : "; holds " + held));
  }
  return lines;
}

// ---- lock types ----

void RawMutex::lock_contended(uint32_t seen) noexcept {
  // Marked 2 while any thread may sleep on the word, so the release that
  // finds 2 wakes one; a thread woken takes the lock as 2 again, as others
  // may still sleep.
  if (seen != 2) seen = word_.exchange(2, std::memory_order_acquire);
  while (seen != 0) {
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, 2u, nullptr, nullptr, 0);
    seen = word_.exchange(2, std::memory_order_acquire);
  }
}

void RawMutex::wake_one() noexcept {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void CheckedGuard::release() {
  detail_checked_lock::release_token(token_);
  switch (mode_) {
    case Mode::mutex: static_cast<RawMutex*>(raw_)->unlock(); break;
    case Mode::shared: static_cast<std::shared_mutex*>(raw_)->unlock_shared(); break;
    case Mode::exclusive: static_cast<std::shared_mutex*>(raw_)->unlock(); break;
    case Mode::none: break;
  }
  mode_ = Mode::none;
  raw_ = nullptr;
}

CheckedGuard CheckedMutex::lock(const std::source_location& at) {
  const LockToken token = detail_checked_lock::checked_take(
      level_, identity(), at, [&] { return raw_.try_lock(); }, [&] { raw_.lock(); }, [&] { raw_.unlock(); });
  return CheckedGuard(&raw_, CheckedGuard::Mode::mutex, token, identity(), level_);
}

std::optional<CheckedGuard> CheckedMutex::try_lock(const std::source_location& at) {
  if (!raw_.try_lock()) return std::nullopt;
  const LockToken token = checked_lock_register(level_, identity(), at);
  return CheckedGuard(&raw_, CheckedGuard::Mode::mutex, token, identity(), level_);
}

CheckedGuard CheckedRwLock::read(const std::source_location& at) {
  const LockToken token = detail_checked_lock::checked_take(
      level_, identity(), at, [&] { return raw_.try_lock_shared(); }, [&] { raw_.lock_shared(); },
      [&] { raw_.unlock_shared(); });
  return CheckedGuard(&raw_, CheckedGuard::Mode::shared, token, identity(), level_);
}

CheckedGuard CheckedRwLock::write(const std::source_location& at) {
  const LockToken token = detail_checked_lock::checked_take(
      level_, identity(), at, [&] { return raw_.try_lock(); }, [&] { raw_.lock(); }, [&] { raw_.unlock(); });
  return CheckedGuard(&raw_, CheckedGuard::Mode::exclusive, token, identity(), level_);
}

std::optional<CheckedGuard> CheckedRwLock::try_read(const std::source_location& at) {
  if (!raw_.try_lock_shared()) return std::nullopt;
  const LockToken token = checked_lock_register(level_, identity(), at);
  return CheckedGuard(&raw_, CheckedGuard::Mode::shared, token, identity(), level_);
}

std::optional<CheckedGuard> CheckedRwLock::try_write(const std::source_location& at) {
  if (!raw_.try_lock()) return std::nullopt;
  const LockToken token = checked_lock_register(level_, identity(), at);
  return CheckedGuard(&raw_, CheckedGuard::Mode::exclusive, token, identity(), level_);
}

std::unique_lock<RawMutex> CheckedCondVar::give_up(CheckedGuard& guard) {
  // Only a held guard of a CheckedMutex can wait.
  if (guard.mode_ != CheckedGuard::Mode::mutex) std::terminate();
  checked_lock_release(guard.token_);
  return std::unique_lock<RawMutex>(*static_cast<RawMutex*>(guard.raw_), std::adopt_lock);
}

void CheckedCondVar::retake(CheckedGuard& guard, const std::source_location& at) {
  guard.token_ = checked_lock_register(guard.level_, guard.identity_, at);
}

bool CheckedCondVar::wait_timeout(CheckedGuard& guard, std::chrono::nanoseconds limit,
                                  const std::source_location& at) {
  std::unique_lock<RawMutex> raw = give_up(guard);
  const bool timed_out = cv_.wait_for(raw, limit) == std::cv_status::timeout;
  raw.release();
  retake(guard, at);
  return timed_out;
}

}  // namespace halvorix::bound
