#pragma once
// The moves table: repo -> its moves, behind one lock, as the repo passes
// write it and everything else reads it. Beside the table it keeps one
// shared copy for readers that only look (the read ops, the alarms): a
// reader takes the copy as the table stood at its last write, made once for
// all the readers that come before the next write, rather than a copy of
// its own under the lock.
//
// Every access that may change the table (lock, try_lock, lock_output)
// counts as a write, counted while its lock is held and before any change
// is made through it; the shared copy is made under the lock with the count
// it saw, so a copy whose count is the count now holds every write.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "bound/guarded.hpp"
#include "daemon/service/moves/move_view.hpp"

namespace halvorix::daemon {

class MovesTable {
 public:
  using Access = bound::Guarded<MovesByRepo>::Access;
  using ReadAccess = bound::Guarded<MovesByRepo>::ReadAccess;

  explicit MovesTable(bound::LockLevel level) : table_(level) {}
  MovesTable(const MovesTable&) = delete;
  MovesTable& operator=(const MovesTable&) = delete;

  // For reading and writing: a write.
  Access lock(const std::source_location& at = std::source_location::current()) {
    Access held = table_.lock(at);
    writes_.fetch_add(1, std::memory_order_acq_rel);
    return held;
  }
  std::optional<Access> try_lock(const std::source_location& at = std::source_location::current()) {
    std::optional<Access> held = table_.try_lock(at);
    if (held) writes_.fetch_add(1, std::memory_order_acq_rel);
    return held;
  }
  // For writing a view worked out from the table's own epoch (see
  // Guarded::lock_output): a write here too.
  Access lock_output(const std::source_location& at = std::source_location::current()) {
    Access held = table_.lock_output(at);
    writes_.fetch_add(1, std::memory_order_acq_rel);
    return held;
  }
  // For reading only, under the lock.
  ReadAccess read(const std::source_location& at = std::source_location::current()) { return table_.read(at); }

  // The table as it stands, shared and never changed: the kept copy while
  // no write came since it was made, else a new one made under the lock
  // (and kept). Taking it costs a copy only after a write.
  std::shared_ptr<const MovesByRepo> snapshot(const std::source_location& at = std::source_location::current());

  // The writes so far: what was worked out from the table at one count
  // still holds while the count is where it was.
  uint64_t writes() const { return writes_.load(std::memory_order_acquire); }

  bound::LockLevel level() const { return table_.level(); }

 private:
  struct Kept {
    uint64_t writes = 0;
    std::shared_ptr<const MovesByRepo> moves;
  };
  bound::Guarded<MovesByRepo> table_;
  std::atomic<uint64_t> writes_{0};
  std::atomic<std::shared_ptr<const Kept>> kept_;
};

}  // namespace halvorix::daemon
