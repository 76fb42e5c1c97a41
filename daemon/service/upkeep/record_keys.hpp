#pragma once
// The upgrade that gives a tenant's records kept together by an older
// release a key of their own each, run when the home is opened and before
// anything reads the store.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "seam/store.hpp"

namespace halvorix::daemon {

struct RecordMoves {
  uint64_t moved = 0;
  std::vector<std::string> notes;  // one line each, said with the tenant
};

// Moves the tenant's records that an older release kept together to their
// own keys; gives how many moved and what is worth saying about them.
Result<RecordMoves> move_records_to_own_keys(std::string_view tenant, const std::shared_ptr<seam::Store>& store);

}  // namespace halvorix::daemon
