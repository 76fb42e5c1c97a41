/*
 * Queues notices as per-hook deliveries in one stored JSON document per tenant and works that
 * queue off. The enqueue functions pick hook names and hand them to one shared helper, which
 * appends to the stored list. A delivery run copies the due entries out, sends them with the lock
 * released, then reads the list again and applies the outcomes by delivery id. That second read
 * lets notices queued during the sending survive the rewrite. Changing the outbox means reading
 * and rewriting the whole document, so the tenant's hooks lock has to cover both halves.
 */
#include "daemon/hooks/outbox.hpp"

#include <exception>
#include <map>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/core.h>

#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "bound/guarded.hpp"
#include "core/clock.hpp"
#include "daemon/service/log_readers.hpp"

namespace halvorix::daemon::hooks {

namespace detail_outbox {

// Outcome of one try. It starts as a failure, and `error` has meaning only while `ok` is false.
struct Result1 {
  bool ok = false;
  std::string error;
};

// Reads the whole outbox, appends one delivery per name and writes it back. A failed read returns
// before the write, so an outbox that does not parse is not replaced by a fresh one.
Result<uint64_t> enqueue_chosen(const seam::TenantStore& store, const std::vector<std::string>& chosen,
                                const seam::Notice& notice, uint64_t now) {
  // A notice no hook wants ends here without touching the store, so it cannot fail on a broken
  // outbox.
  if (chosen.empty()) return uint64_t{0};
  HX_ASSIGN(std::vector<Delivery> outbox, read_hook_outbox(store));
  for (const std::string& name : chosen) {
    Delivery d;
    // Results are matched back to the outbox by this id, so each delivery gets its own unique part
    // even when one notice goes to several hooks.
    d.id = fmt::format("{}-{}", core::new_unique_id(), name);
    d.hook = name;
    d.notice = notice;
    // Due at once: a run tests `next_at <= now`. Retries move `next_at`, while `at` keeps the time
    // of queueing.
    d.next_at = now;
    d.at = now;
    outbox.push_back(std::move(d));
  }
  HX_TRY(write_hook_outbox(store, outbox));
  return uint64_t(chosen.size());
}

std::string arrow() { return "\u2192"; }

}  // namespace detail_outbox

// Finds or creates the mutex for this pair. Entries are never erased and the mutexes sit behind
// pointers, so the reference stays valid after the map's own guard is released.
bound::CheckedMutex& hooks_lock_of(const std::filesystem::path& home, std::string_view tenant) {
  using Locks = std::map<std::string, std::unique_ptr<bound::CheckedMutex>>;
  static bound::Guarded<Locks> locks{bound::leaf_lock_level};
  // The NUL keeps pairs apart: without it, home `/a` with tenant `bc` and home `/ab` with tenant
  // `c` would share a key. The path counts as spelled, so one home must be named the same way
  // throughout.
  const std::string key = home.string() + '\0' + std::string(tenant);
  auto all = locks.lock();
  auto& slot = (*all)[key];
  if (!slot) slot = std::make_unique<bound::CheckedMutex>(kHooksLockLevel);
  return *slot;
}

// A missing document is an empty queue, but one that does not parse is an error. Treating it as
// empty would let the next write erase what it holds.
Result<std::vector<Delivery>> read_hook_outbox(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kOutboxKey));
  if (!bytes) return std::vector<Delivery>{};
  auto outbox = base::from_json_bytes<std::vector<Delivery>>(*bytes);
  if (!outbox) return fail(std::move(outbox.error()).context("{} does not parse; left as it is", kOutboxKey));
  return std::move(*outbox);
}

Status write_hook_outbox(const seam::TenantStore& store, const std::vector<Delivery>& outbox) {
  return seam::store_write(store, kOutboxKey, base::to_json(outbox));
}

Result<std::vector<Delivery>> read_dead_deliveries(const seam::TenantStore& store) {
  HX_ASSIGN(auto bytes, seam::store_read(store, kDeadKey));
  if (!bytes) return std::vector<Delivery>{};
  return parse_delivery_lines(*bytes);
}

Result<uint64_t> enqueue_hook_notice(const seam::TenantStore& store, const Hooks& hooks, const seam::Notice& notice,
                                     uint64_t now) {
  std::vector<std::string> chosen;
  for (const auto& [name, hook] : hooks.hooks)
    if (hook_matches(hook, notice.event, notice.repo)) chosen.push_back(name);
  return detail_outbox::enqueue_chosen(store, chosen, notice, now);
}

// The notice's event plays no part here. A notice without a repo reaches just the hooks that list
// no repos.
Result<uint64_t> enqueue_escalation_notice(const seam::TenantStore& store, const Hooks& hooks,
                                           const seam::Notice& notice, uint64_t now) {
  std::vector<std::string> chosen;
  for (const auto& [name, hook] : hooks.hooks) {
    // A hook with no repo list wants everything; otherwise one entry must equal the notice's repo
    // exactly.
    bool wants = hook.repos.empty();
    for (const std::string& r : hook.repos) wants = wants || (notice.repo && *notice.repo == r);
    if (wants) chosen.push_back(name);
  }
  return detail_outbox::enqueue_chosen(store, chosen, notice, now);
}

// `now` stays fixed for the whole run, so due times, retry times and `dead_at` count from its
// start and not from the end of a try. The stored outbox changes only in the last step: a run that
// ends earlier leaves its deliveries queued, and one already sent goes out again. Delivery is thus
// at least once.
Result<DeliveryReport> deliver_hook_outbox(const seam::TenantStore& store, const Hooks& hooks,
                                           bound::CheckedMutex& lock, const DeliverFn& deliver, uint64_t now) {
  using detail_outbox::Result1;
  // 1. The due deliveries, read under the lock.
  std::vector<Delivery> due;
  {
    bound::CheckedGuard g = lock.lock();
    HX_ASSIGN(std::vector<Delivery> outbox, read_hook_outbox(store));
    // Moving entries out is fine because this copy of the outbox is dropped; nothing is written
    // back in this step.
    for (Delivery& d : outbox)
      if (d.next_at <= now) due.push_back(std::move(d));
  }
  // 2. Grouped by hook, in name order, each group in outbox order.
  std::map<std::string, std::vector<const Delivery*>> groups;
  // The groups point into `due`, which must not be changed until the threads have ended.
  for (const Delivery& d : due) groups[d.hook].push_back(&d);
  // 3. One thread per group; the lock is not held while a delivery is out.
  struct Tried {
    // Shared by the threads: outcomes by delivery id, and the first exception thrown by any of
    // them.
    std::map<std::string, Result1> results;
    std::exception_ptr panic;
  };
  bound::Guarded<Tried> tried{bound::leaf_lock_level};
  bool spawn_failed = false;
  {
    std::vector<std::jthread> threads;
    threads.reserve(groups.size());
    for (const auto& [name, group] : groups) {
      // A thread that cannot be started fails the step once those started
      // have ended (leaving the scope joins them).
      try {
        // Name and group are copied into the closure; the rest is captured by reference and
        // outlives the threads. `deliver` runs on several threads at once and must allow that.
        threads.emplace_back([&, name = name, group = group] {
          try {
            for (const Delivery* d : group) {
              Result1 r;
              // A queued delivery can outlast its hook. It counts as a failed try here, and the
              // rebuild then gives it up at once, whatever its number of tries.
              auto found = hooks.hooks.find(name);
              if (found == hooks.hooks.end()) {
                r.error = "the hook is no longer in the hooks file";
              } else if (Status sent = deliver(found->second.sink, d->notice); sent) {
                r.ok = true;
              } else {
                // The error is saved in the outbox and repeated in the report, so URLs are masked
                // before it is kept.
                r.error = mask_urls_in_text(sent.error().to_string());
              }
              tried.lock()->results[d->id] = std::move(r);
            }
          } catch (...) {
            // An exception leaving a thread would end the process. It is kept instead and rethrown
            // after the join; the rest of this group is not tried, while other groups go on.
            auto t = tried.lock();
            if (!t->panic) t->panic = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        spawn_failed = true;
        break;
      }
    }
  }
  if (spawn_failed) return fail("failed to spawn thread");
  std::map<std::string, Result1> results;
  {
    auto t = tried.lock();
    if (t->panic) std::rethrow_exception(t->panic);
    results = std::move(t->results);
  }
  // 4. The outbox read anew and rebuilt from the results.
  DeliveryReport report;
  // Held until the function returns, so no enqueue can slip in between this read and the final
  // write.
  bound::CheckedGuard g = lock.lock();
  HX_ASSIGN(auto stored, seam::store_exists(store, kOutboxKey));
  HX_ASSIGN(std::vector<Delivery> outbox, read_hook_outbox(store));
  std::vector<Delivery> kept;
  for (Delivery& d : outbox) {
    auto r = results.find(d.id);
    // No result means the entry was not due or was queued while the threads ran; it stays
    // unchanged.
    if (r == results.end()) {
      kept.push_back(std::move(d));
      continue;
    }
    if (r->second.ok) {
      ++report.delivered;
      continue;
    }
    ++d.attempts;
    d.error = r->second.error;
    // `attempts` was just raised, so it is at least 1 and the shift starts at 0. After the third
    // failure the delay is 30 << 2 = 120 s; the sixth fails the `< kMostTries` test and falls
    // through to the dead list.
    if (hooks.hooks.contains(d.hook) && d.attempts < kMostTries) {
      const uint64_t delay = uint64_t{30} << (d.attempts - 1);
      d.next_at = now + delay;
      report.retried.push_back(fmt::format("{} {} {}: try {} failed ({}), next in {} s", d.notice.event,
                                           detail_outbox::arrow(), d.hook, d.attempts, d.error, delay));
      kept.push_back(std::move(d));
      continue;
    }
    d.dead_at = now;
    // Appended before the outbox is rewritten: a failure in between leaves the delivery in both
    // places and not in neither.
    HX_TRY(seam::store_append(store, kDeadKey, base::to_json(d)));
    report.dead.push_back(fmt::format("{} {} {}: {} tries, last: {}", d.notice.event, detail_outbox::arrow(), d.hook,
                                      d.attempts, d.error));
  }
  // 5. Written also when nothing was due (the store skips unchanged bytes);
  // a missing outbox that stays empty is left missing.
  if (stored || !kept.empty()) HX_TRY(write_hook_outbox(store, kept));
  return report;
}

}  // namespace halvorix::daemon::hooks
