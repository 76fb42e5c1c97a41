#pragma once
// A value behind a checked mutex: the only way to it is through a held lock.
//
//   Guarded<std::map<std::string, Job>> jobs{1400};
//   auto jobs_now = jobs.lock();
//   jobs_now->emplace(id, job);

#include <cstdint>
#include <optional>
#include <source_location>
#include <utility>

#include "bound/checked_lock.hpp"

namespace halvorix::bound {

template <class T>
class Guarded {
 public:
  // The value while the lock is held; releasing it (or its end) gives the
  // lock up. guard() serves waits on a CheckedCondVar.
  class [[nodiscard]] Access {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    CheckedGuard& guard() { return guard_; }
    // This take's number: the value's takes are numbered in order, so one
    // whose number follows the last take's by one sees the value as that
    // take left it. A wait on a condition variable gives the lock up and
    // takes it again under the same number: a value that is waited on is not
    // to be compared by take numbers.
    uint64_t take_number() const { return take_; }

   private:
    friend class Guarded;
    Access(CheckedGuard g, T* v, uint64_t take) : guard_(std::move(g)), value_(v), take_(take) {}
    CheckedGuard guard_;
    T* value_;
    uint64_t take_;
  };

  template <class... A>
  explicit Guarded(LockLevel level, A&&... args) : mu_(level), value_(std::forward<A>(args)...) {}

  Access lock(const std::source_location& at = std::source_location::current()) {
    CheckedGuard g = mu_.lock(at);
    return Access(std::move(g), &value_, ++takes_);
  }
  std::optional<Access> try_lock(const std::source_location& at = std::source_location::current()) {
    auto g = mu_.try_lock(at);
    if (!g) return std::nullopt;
    return Access(std::move(*g), &value_, ++takes_);
  }
  LockLevel level() const { return mu_.level(); }

 private:
  CheckedMutex mu_;
  uint64_t takes_ = 0;  // under mu_
  T value_;
};

// Whether something kept from a value at take `kept` still stands for the
// take numbered `take`, when every take since was the keeper's own and it
// followed what they changed: the same take, or the one just after it.
// Another take in between breaks the chain.
inline bool follows_take(uint64_t kept, uint64_t take) { return take == kept || take == kept + 1; }

}  // namespace halvorix::bound
