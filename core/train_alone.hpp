#pragma once
// The rule for changes that must be tested on their own: before the train
// step forms its next batch, the changes marked alone move behind the ones
// that may share a batch, and the step learns how many changes from the
// front go into the batch together. Pure.

#include <cstddef>
#include <span>
#include <vector>

#include "core/train_order.hpp"

namespace halvorix::core {

// The queue reordered, and how many changes from its front go in the batch.
struct AloneOrder {
  std::vector<size_t> order;
  size_t batch = 0;
  friend bool operator==(const AloneOrder&, const AloneOrder&) = default;
};

// `queue` holds indexes into `candidates` and `alone` (one mark per
// candidate), front first; the first `fixed` changes are already committed
// to the batch being formed.
AloneOrder order_for_alone(std::span<const TrainCandidate> candidates, std::span<const size_t> queue, size_t fixed,
                           const std::vector<bool>& alone);

}  // namespace halvorix::core
