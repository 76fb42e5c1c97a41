#pragma once
// A value behind a checked mutex: the only way to it is through a held lock.
//
//   Guarded<std::map<std::string, Job>> jobs{1400};
//   auto jobs_now = jobs.lock();
//   jobs_now->emplace(id, job);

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

   private:
    friend class Guarded;
    Access(CheckedGuard g, T* v) : guard_(std::move(g)), value_(v) {}
    CheckedGuard guard_;
    T* value_;
  };

  template <class... A>
  explicit Guarded(LockLevel level, A&&... args) : mu_(level), value_(std::forward<A>(args)...) {}

  Access lock(const std::source_location& at = std::source_location::current()) {
    return Access(mu_.lock(at), &value_);
  }
  std::optional<Access> try_lock(const std::source_location& at = std::source_location::current()) {
    auto g = mu_.try_lock(at);
    if (!g) return std::nullopt;
    return Access(std::move(*g), &value_);
  }
  LockLevel level() const { return mu_.level(); }

 private:
  CheckedMutex mu_;
  T value_;
};

}  // namespace halvorix::bound
