#pragma once
// The hooks outbox: every notice a hook wants is queued as one delivery in
// `hooks/outbox.json` of the tenant's store (so a restart loses none), tried
// in queue order per hook, retried 30 s, 60 s, ... 480 s after each failure,
// and after the sixth failure moved to `hooks/dead.jsonl`.
//
// Calls the store seam and a delivery function (call_webhook in the
// daemon). Called by the service's steps that raise notices (under the
// tenant's hooks lock) and by the pass's delivery run.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "bound/checked_lock.hpp"
#include "daemon/hooks/hooks_file.hpp"
#include "seam/notice.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon::hooks {

struct Delivery {
  std::string id;  // a unique id, `-`, the hook's name
  std::string hook;
  seam::Notice notice;
  uint32_t attempts = 0;
  uint64_t next_at = 0;
  std::string error;
  uint64_t at = 0;
  std::optional<uint64_t> dead_at;  // null in the outbox
};

struct DeliveryReport {
  std::vector<std::string> retried;
  std::vector<std::string> dead;
  uint64_t delivered = 0;
};

inline constexpr std::string_view kOutboxKey = "hooks/outbox.json";
inline constexpr std::string_view kDeadKey = "hooks/dead.jsonl";
// Failed tries after which a delivery is given up.
inline constexpr uint32_t kMostTries = 6;
inline constexpr bound::LockLevel kHooksLockLevel = 1100;

// The tenant's hooks lock: one per home and tenant for the process's life.
bound::CheckedMutex& hooks_lock_of(const std::filesystem::path& home, std::string_view tenant);

Result<std::vector<Delivery>> read_hook_outbox(const seam::TenantStore& store);
Status write_hook_outbox(const seam::TenantStore& store, const std::vector<Delivery>& outbox);
// Lines that do not read are skipped.
Result<std::vector<Delivery>> read_dead_deliveries(const seam::TenantStore& store);

// Queues the notice for every hook that wants it; the count queued. The
// caller holds the hooks lock.
Result<uint64_t> enqueue_hook_notice(const seam::TenantStore& store, const Hooks& hooks, const seam::Notice& notice,
                                     uint64_t now);
// The same, choosing hooks by their repos alone (the flow's escalations).
Result<uint64_t> enqueue_escalation_notice(const seam::TenantStore& store, const Hooks& hooks,
                                           const seam::Notice& notice, uint64_t now);

using DeliverFn = std::function<Status(const Sink&, const seam::Notice&)>;
// One run: every due delivery tried (hooks in parallel, each hook's in queue
// order), the outbox rebuilt under the lock from what it holds by then.
Result<DeliveryReport> deliver_hook_outbox(const seam::TenantStore& store, const Hooks& hooks,
                                           bound::CheckedMutex& lock, const DeliverFn& deliver, uint64_t now);

}  // namespace halvorix::daemon::hooks

namespace halvorix::base {

template <>
struct Shape<daemon::hooks::Delivery> {
  using R = daemon::hooks::Delivery;
  static constexpr std::string_view name = "Delivery";
  static constexpr auto keys = KeyList{
      key("id", &R::id, must),           key("hook", &R::hook, must),   key("notice", &R::notice, must),
      key("attempts", &R::attempts, must), key("next_at", &R::next_at, must), key("error", &R::error),
      key("at", &R::at, must),           key("dead_at", &R::dead_at)};
};

}  // namespace halvorix::base
