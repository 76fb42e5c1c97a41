#include "core/train_alone.hpp"

#include <algorithm>

namespace halvorix::core {

AloneOrder order_for_alone(std::span<const TrainCandidate> candidates, std::span<const size_t> queue, size_t fixed,
                           const std::vector<bool>& alone) {
  auto marked = [&](size_t i) { return i < alone.size() && alone[i]; };
  const size_t k = std::min(queue.size(), fixed);
  AloneOrder out;
  out.order.assign(queue.begin(), queue.end());
  // A committed front that holds an alone change stays as it is.
  if (std::any_of(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(k), marked)) {
    out.batch = k;
    return out;
  }
  // An alone change at the front that already passed on its own goes now.
  if (fixed == 0 && !queue.empty() && marked(queue[0]) && queue[0] < candidates.size() &&
      candidates[queue[0]].passed_alone) {
    out.batch = 1;
    return out;
  }
  out.order.clear();
  out.order.insert(out.order.end(), queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(k));
  bool any_alone = false;
  for (size_t j = k; j < queue.size(); ++j) {
    if (marked(queue[j])) any_alone = true;
    else out.order.push_back(queue[j]);
  }
  out.batch = out.order.size();
  for (size_t j = k; j < queue.size(); ++j)
    if (marked(queue[j])) out.order.push_back(queue[j]);
  if (out.batch == 0 && any_alone) out.batch = 1;
  return out;
}

}  // namespace halvorix::core
