/*
 * Keeps a stored fault record per backend, closes the backend to new work after two machine faults
 * in a row and opens it again after a clean try. Placement goes through breaker_admit, which
 * refuses, admits, or stamps a try and returns a BreakerTrial whose destructor ends the claim. Run
 * results go through note_backend_outcome, which applies observe_breaker to the record. These
 * paths read, change and write under one process-wide lock; the listing and status readers take no
 * lock, so their answer may be outdated at once.
 */
#include "daemon/service/jobs/backend_breaker.hpp"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bound/checked_lock.hpp"
#include "core/text_helpers.hpp"
#include "daemon/registry.hpp"
#include "seam/tenant_id.hpp"

namespace halvorix::daemon {

namespace detail_backend_breaker {

// Every read-modify-write of a breaker, for every tenant, one at a time.
constexpr bound::LockLevel kBreakerLockLevel = 64510;
// Allocated once and never freed, so a BreakerTrial destroyed while the process exits can still
// lock it.
bound::CheckedMutex& breaker_lock() {
  static auto* lock = new bound::CheckedMutex(kBreakerLockLevel);
  return *lock;
}

std::string clock_time(uint64_t at) {
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}Z", tm.tm_hour, tm.tm_min);
}

uint32_t own_pid() { return static_cast<uint32_t>(::getpid()); }

}  // namespace detail_backend_breaker

// Replacing slashes keeps the name in one path segment, as list_breakers expects: "a/b" is stored
// as "breaker/a_b.json" and listed as "a_b", which maps to the same key again.
std::string breaker_key(std::string_view backend) {
  std::string name(backend);
  std::replace(name.begin(), name.end(), '/', '_');
  return fmt::format("breaker/{}.json", name);
}

seam::TenantStore breaker_store_for(const seam::TenantStore& tenant, std::string_view backend) {
  if (backend.starts_with("halvorix-")) return seam::TenantStore{seam::install_tenant(), tenant.store};
  return tenant;
}

Breaker read_breaker(const seam::TenantStore& store, std::string_view backend) {
  auto bytes = seam::store_read(store, breaker_key(backend));
  // A failed read and an absent record both end as the default record, whose since of 0 means
  // closed, so store trouble does not stop placement.
  if (!bytes || !*bytes) return Breaker{};
  auto record = base::from_json<Breaker>(**bytes);
  return record ? std::move(*record) : Breaker{};
}

std::vector<std::pair<std::string, Breaker>> list_breakers(const seam::TenantStore& store) {
  std::vector<std::pair<std::string, Breaker>> out;
  auto keys = seam::store_list(store, "breaker/");
  if (!keys) return out;
  for (const std::string& key : *keys) {
    if (!key.starts_with("breaker/")) continue;
    std::string name = key.substr(key.rfind('/') + 1);
    // "{name}.json" with a name of at least one character.
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    name.resize(name.size() - 5);
    out.emplace_back(name, read_breaker(store, name));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::map<std::string, Breaker> breakers_in_force(const seam::TenantStore& tenant) {
  std::map<std::string, Breaker> out;
  for (auto& [name, record] : list_breakers(tenant)) out.emplace(std::move(name), std::move(record));
  // The install's records come second and overwrite, matching the store that breaker_store_for
  // picks for these names; its other records are passed over.
  for (auto& [name, record] : list_breakers(seam::TenantStore{seam::install_tenant(), tenant.store}))
    if (name.starts_with("halvorix-")) out.insert_or_assign(std::move(name), std::move(record));
  return out;
}

bool backend_is_down(const seam::TenantStore& tenant, std::string_view backend) {
  return read_breaker(breaker_store_for(tenant, backend), backend).since != 0;
}

void write_breaker(const seam::TenantStore& store, std::string_view backend, const Breaker& b) {
  (void)seam::store_write(store, breaker_key(backend), base::to_json(b));
}

std::optional<std::string> backend_down_note(const Breaker& b, std::string_view backend, const core::Clock& clock) {
  using namespace detail_backend_breaker;
  if (b.since == 0) return std::nullopt;
  // A claim stamped by another process does not block here. Claiming leaves next_try as it was, so
  // a claim left by a daemon that ended is still due and can be claimed anew.
  if (b.trial != 0 && b.trial_pid == own_pid())
    return fmt::format("{} down since {}, trying one job on it now", backend, clock_time(b.since));
  // A due try gives the same answer as a closed breaker; breaker_admit tells them apart by since.
  if (clock.reached(b.next_try)) return std::nullopt;
  return fmt::format("{} down since {}, next try {}", backend, clock_time(b.since), clock_time(b.next_try));
}

BreakerMove observe_breaker(Breaker& b, uint64_t ran_at, const BackendOutcome& outcome, uint64_t now) {
  using namespace detail_backend_breaker;
  if (outcome.blame == RunBlame::infra) {
    // 300 characters, never a character cut in two.
    b.last.push_back(core::first_chars(outcome.reason, 300));
    // Reasons are kept even from runs the steps below disregard, so the record can change while
    // the move is unchanged.
    if (b.last.size() > 3) b.last.erase(b.last.begin(), b.last.end() - 3);
  }
  if (b.since == 0) {
    // A clean run restarts the count and an ignored one leaves it: fault, ignored, fault trips the
    // breaker, while fault, clean, fault leaves faults at 1.
    if (outcome.blame == RunBlame::not_infra) {
      b.faults = 0;
      return BreakerMove::unchanged;
    }
    if (outcome.blame == RunBlame::ignored) return BreakerMove::unchanged;
    if (++b.faults < 2) return BreakerMove::unchanged;
    b.since = now;
    b.wait = 30;
    b.next_try = now + 30;
    b.trial = 0;
    return BreakerMove::tripped;
  }
  // A run begun before the claim says nothing about the try: with trial at 1000, a run from 990 is
  // passed over and one from 1000 counts.
  if (b.trial == 0 || b.trial > ran_at || outcome.blame == RunBlame::ignored) return BreakerMove::unchanged;
  if (outcome.blame == RunBlame::infra) {
    // Successive failed tries wait 60, 120, 240, 480, 960 and then 1800 s, since 1920 is capped.
    // The inner max lifts a stored wait of 0 to 30 before doubling.
    b.wait = std::min<uint64_t>(1800, 2 * std::max<uint64_t>(b.wait, 30));
    b.trial = 0;
    b.next_try = now + b.wait;
    return BreakerMove::still_down;
  }
  // A clock set back would wrap the unsigned difference, so it counts as 0. Minutes round up
  // below: 61 s gives 2 min.
  const uint64_t down = now > b.since ? now - b.since : 0;
  b.healed = now;
  // Built before since is cleared, because the text needs the opening time.
  b.healed_why = fmt::format("down since {} ({} min); a job tried on it ran clean, so new checks go there again",
                             clock_time(b.since), (down + 59) / 60);
  b.faults = 0;
  b.wait = 30;
  b.since = 0;
  b.next_try = 0;
  b.trial = 0;
  return BreakerMove::healed;
}

BreakerMove note_backend_outcome(const seam::TenantStore& tenant, std::string_view backend, uint64_t ran_at,
                                 const BackendOutcome& outcome, uint64_t now) {
  const seam::TenantStore store = breaker_store_for(tenant, backend);
  auto held = detail_backend_breaker::breaker_lock().lock();
  Breaker b = read_breaker(store, backend);
  const Breaker before = b;
  const BreakerMove move = observe_breaker(b, ran_at, outcome, now);
  // Comparing whole records, not the move, also saves a new reason or fault count, and spares the
  // store a write when nothing changed.
  if (b != before) write_breaker(store, backend, b);
  return move;
}

// Ends the claim if it is still this one. A settled try has cleared trial, and a later claim
// normally bears another stamp. next_try stays, so another job can be tried at once. The lock is
// taken here, so the last owner must let go outside it.
BreakerTrial::~BreakerTrial() {
  auto held = detail_backend_breaker::breaker_lock().lock();
  Breaker b = read_breaker(store_, backend_);
  if (b.since != 0 && b.trial == at_) {
    b.trial = 0;
    write_breaker(store_, backend_, b);
  }
}

BreakerAdmission breaker_admit(const seam::TenantStore& tenant, std::string_view backend, const core::Clock& clock) {
  using namespace detail_backend_breaker;
  const seam::TenantStore store = breaker_store_for(tenant, backend);
  auto held = breaker_lock().lock();
  Breaker b = read_breaker(store, backend);
  if (auto note = backend_down_note(b, backend, clock)) return BreakerRefused{std::move(*note)};
  // With no note, a nonzero since means that a try is due, and the lock held since the read keeps
  // a second caller from claiming it too.
  if (b.since == 0) return BreakerAdmitted{};
  // The try's stamp, written with it.
  const uint64_t now = clock.now_secs();
  b.trial = now;
  b.trial_pid = own_pid();
  write_breaker(store, backend, b);
  return std::make_shared<BreakerTrial>(store, std::string(backend), now);
}

std::string stalled_record_key(std::string_view repo) {
  return fmt::format("environment/stalled/{}.txt", repo_file_key(repo));
}

Result<std::set<std::string>> read_stalled_backends(const seam::TenantStore& store, std::string_view repo) {
  // Unlike read_breaker, a failed read is returned as an error; a missing or empty record gives an
  // empty set.
  HX_ASSIGN(std::optional<seam::Bytes> bytes, seam::store_read(store, stalled_record_key(repo)));
  std::set<std::string> out;
  if (!bytes) return out;
  const std::string text = base::utf8_lossy(*bytes);
  if (text.empty()) return out;
  for (std::string_view line : base::split_at(text, '\n')) out.emplace(line);
  return out;
}

}  // namespace halvorix::daemon
