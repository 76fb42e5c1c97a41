#pragma once
// A cancellation flag shared by clones, keeping the first reason it was given.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvorix::seam {

class Cancel {
 public:
  Cancel() : state_(std::make_shared<State>()) {}

  // One atomic load, no lock.
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
  // Sets the flag; only the first call's reason stays.
  void cancel(std::string_view reason) const;
  // Nothing while not set; the first reason once it is.
  std::optional<std::string> reason() const;

  // Clones share one flag.
  bool same_as(const Cancel& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    std::string reason;
  };
  std::shared_ptr<State> state_;
};

inline Cancel new_cancel() { return Cancel(); }
inline bool is_cancelled(const Cancel& c) { return c.is_cancelled(); }
inline void cancel_with_reason(const Cancel& c, std::string_view reason) { c.cancel(reason); }
inline std::optional<std::string> cancel_reason(const Cancel& c) { return c.reason(); }

}  // namespace halvorix::seam
