/*
 * Sets a shared cancellation flag once and keeps the first reason.
 */
#include "seam/cancel.hpp"

namespace halvorix::seam {

void Cancel::cancel(std::string_view reason) const {
  std::lock_guard lock(state_->mu);
  if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) return;
  state_->reason.assign(reason);
}

std::optional<std::string> Cancel::reason() const {
  if (!state_->cancelled.load(std::memory_order_acquire)) return std::nullopt;
  // The flag is raised before the text is stored, so this lock waits for a cancel still writing
  // it.
  std::lock_guard lock(state_->mu);
  return state_->reason;
}

}  // namespace halvorix::seam
