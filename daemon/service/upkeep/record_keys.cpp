#include "daemon/service/upkeep/record_keys.hpp"

namespace halvorix::daemon {

Result<RecordMoves> move_records_to_own_keys(std::string_view tenant, const std::shared_ptr<seam::Store>& store) {
  (void)tenant;
  (void)store;
  // Every record this engine writes already sits under a key of its own:
  // no release of it kept records together, so there is nothing to move.
  return RecordMoves{};
}

}  // namespace halvorix::daemon
