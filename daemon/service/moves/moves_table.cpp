#include "daemon/service/moves/moves_table.hpp"

namespace halvorix::daemon {

std::shared_ptr<const MovesByRepo> MovesTable::snapshot(const std::source_location& at) {
  // A write is counted before anything changes under its lock: the count
  // read here without the lock is that of a table no later than now.
  const uint64_t now = writes();
  if (std::shared_ptr<const Kept> kept = kept_.load(std::memory_order_acquire); kept && kept->writes == now)
    return kept->moves;
  auto made = std::make_shared<Kept>();
  {
    ReadAccess table = table_.read(at);
    made->writes = writes();
    made->moves = std::make_shared<const MovesByRepo>(*table);
  }
  std::shared_ptr<const MovesByRepo> moves = made->moves;
  // Kept unless a copy made at a later count was kept meanwhile.
  std::shared_ptr<const Kept> before = kept_.load(std::memory_order_acquire);
  while (!before || before->writes < made->writes)
    if (kept_.compare_exchange_weak(before, made, std::memory_order_acq_rel, std::memory_order_acquire)) break;
  return moves;
}

}  // namespace halvorix::daemon
