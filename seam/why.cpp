/*
 * Keeps one record for each thread of what it is doing, and lets guards put earlier records back.
 * push_why and take_why copy the whole record into a guard before they change it. Nested guards
 * therefore have to end in reverse order, or an older record overwrites a newer one.
 */
#include "seam/why.hpp"

namespace halvorix::seam {

namespace detail_why {
thread_local Why slot;
}  // namespace detail_why

WhyGuard& WhyGuard::operator=(WhyGuard&& o) noexcept {
  if (this != &o) {
    restore();
    previous_ = std::move(o.previous_);
    // A moved-from optional still holds a value, so without this reset the destructor of o would
    // put an emptied record into the slot.
    o.previous_.reset();
  }
  return *this;
}

void WhyGuard::restore() {
  if (!previous_) return;
  detail_why::slot = std::move(*previous_);
  previous_.reset();
}

WhyGuard push_why(std::string_view activity, std::string_view subject, std::string_view detail) {
  // This has to be a copy, because the lines below change the slot in place through a reference.
  Why before = detail_why::slot;
  Why& now = detail_why::slot;
  now.activity.assign(activity);
  if (!subject.empty()) now.subject.assign(subject);
  if (!detail.empty()) now.detail.assign(detail);
  return WhyGuard(std::move(before));
}

WhyGuard take_why() {
  Why before = detail_why::slot;
  detail_why::slot.live_work = true;
  return WhyGuard(std::move(before));
}

Why current_why() { return detail_why::slot; }

}  // namespace halvorix::seam
