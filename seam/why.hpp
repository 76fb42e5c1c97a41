#pragma once
// What the current thread is doing now: an activity word, a subject, a detail
// and whether the work is live. A step names itself on entry with push_why
// (or marks live work with take_why) and the guard puts the earlier record
// back when it ends, also while an exception unwinds the step.

#include <optional>
#include <string>
#include <string_view>

namespace halvorix::seam {

struct Why {
  std::string activity;
  std::string subject;
  std::string detail;
  bool live_work = false;

  friend bool operator==(const Why&, const Why&) = default;
};

class WhyGuard {
 public:
  explicit WhyGuard(Why previous) : previous_(std::move(previous)) {}
  WhyGuard(WhyGuard&& o) noexcept : previous_(std::move(o.previous_)) { o.previous_.reset(); }
  WhyGuard& operator=(WhyGuard&& o) noexcept;
  WhyGuard(const WhyGuard&) = delete;
  WhyGuard& operator=(const WhyGuard&) = delete;
  ~WhyGuard() { restore(); }

  // Puts the held record back into the thread's slot; later calls do nothing.
  void restore();

 private:
  std::optional<Why> previous_;
};

// Sets the thread's record: the activity always, the subject and detail only
// when given (else kept), live_work kept.
[[nodiscard]] WhyGuard push_why(std::string_view activity, std::string_view subject,
                                std::string_view detail);
// Marks the thread's work live for the guard's span.
[[nodiscard]] WhyGuard take_why();
// A copy of the thread's record.
Why current_why();
// Ends a guard now.
inline void put_why(WhyGuard& guard) { guard.restore(); }

}  // namespace halvorix::seam
