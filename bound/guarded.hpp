#pragma once
// A value behind a checked mutex: the only way to it is through a held lock.
//
//   Guarded<std::map<std::string, Job>> jobs{1400};
//   auto jobs_now = jobs.lock();
//   jobs_now->emplace(id, job);
//
// A value may count its writes in a `WriteEpoch`: every lock() and
// try_lock() counts as a write (the value may be changed through it); a
// read() gives the value for reading only and counts nothing. Something
// worked out from the values of one epoch still stands while the epoch's
// count is where it was.

#include <atomic>
#include <cstdint>
#include <optional>
#include <source_location>
#include <utility>

#include "bound/checked_lock.hpp"

namespace halvorix::bound {

// A count of the writes to the values that count in it.
class WriteEpoch {
 public:
  // Called on every write counted in any epoch, with where the lock was
  // taken; none by default. For finding who writes while nothing should.
  using Probe = void (*)(const WriteEpoch&, const std::source_location&);

  WriteEpoch() = default;
  WriteEpoch(const WriteEpoch&) = delete;
  WriteEpoch& operator=(const WriteEpoch&) = delete;

  uint64_t count() const { return count_.load(std::memory_order_acquire); }
  void bump(const std::source_location& at = std::source_location::current()) {
    count_.fetch_add(1, std::memory_order_acq_rel);
    if (const Probe p = probe().load(std::memory_order_acquire)) p(*this, at);
  }

  static std::atomic<Probe>& probe() {
    static std::atomic<Probe> p{nullptr};
    return p;
  }

  // While one lasts, every Guarded value made on this thread counts its
  // writes in `epoch` (unless made `uncounted`): an object whose members
  // are all to count opens one before its first member is made.
  class [[nodiscard]] Building {
   public:
    explicit Building(WriteEpoch& epoch) : before_(current()) { current() = &epoch; }
    ~Building() { current() = before_; }
    Building(const Building&) = delete;
    Building& operator=(const Building&) = delete;

   private:
    WriteEpoch* before_;
  };
  // The epoch a value made on this thread now counts in, or none.
  static WriteEpoch*& current() {
    thread_local WriteEpoch* epoch = nullptr;
    return epoch;
  }

 private:
  std::atomic<uint64_t> count_{0};
};

// Made with this first, a Guarded value counts its writes in no epoch,
// whatever is being built around it.
struct Uncounted {};
inline constexpr Uncounted uncounted{};

template <class T>
class Guarded {
 public:
  // The value while the lock is held; releasing it (or its end) gives the
  // lock up. guard() serves waits on a CheckedCondVar.
  template <class V>
  class [[nodiscard]] AccessOf {
   public:
    V& operator*() const { return *value_; }
    V* operator->() const { return value_; }
    CheckedGuard& guard() { return guard_; }
    // This take's number: the value's takes are numbered in order, so one
    // whose number follows the last take's by one sees the value as that
    // take left it. A wait on a condition variable gives the lock up and
    // takes it again under the same number: a value that is waited on is not
    // to be compared by take numbers.
    uint64_t take_number() const { return take_; }

   private:
    friend class Guarded;
    AccessOf(CheckedGuard g, V* v, uint64_t take) : guard_(std::move(g)), value_(v), take_(take) {}
    CheckedGuard guard_;
    V* value_;
    uint64_t take_;
  };
  using Access = AccessOf<T>;
  using ReadAccess = AccessOf<const T>;

  template <class... A>
  explicit Guarded(LockLevel level, A&&... args)
      : mu_(level), epoch_(WriteEpoch::current()), value_(std::forward<A>(args)...) {}
  template <class... A>
  Guarded(Uncounted, LockLevel level, A&&... args) : mu_(level), epoch_(nullptr), value_(std::forward<A>(args)...) {}

  // For reading and writing: a write in the value's epoch.
  Access lock(const std::source_location& at = std::source_location::current()) {
    CheckedGuard g = mu_.lock(at);
    if (epoch_) epoch_->bump(at);
    return Access(std::move(g), &value_, ++takes_);
  }
  std::optional<Access> try_lock(const std::source_location& at = std::source_location::current()) {
    auto g = mu_.try_lock(at);
    if (!g) return std::nullopt;
    if (epoch_) epoch_->bump(at);
    return Access(std::move(*g), &value_, ++takes_);
  }
  // For writing what was worked out from the epoch's values (an output
  // such as a published view): nothing counts in the epoch, so what was
  // worked out stands. Anything else that writes the value takes lock().
  Access lock_output(const std::source_location& at = std::source_location::current()) {
    CheckedGuard g = mu_.lock(at);
    return Access(std::move(g), &value_, ++takes_);
  }
  // For reading only: no write in the value's epoch.
  ReadAccess read(const std::source_location& at = std::source_location::current()) {
    CheckedGuard g = mu_.lock(at);
    return ReadAccess(std::move(g), &value_, ++takes_);
  }
  LockLevel level() const { return mu_.level(); }
  // The epoch the value counts its writes in, or none.
  const WriteEpoch* epoch() const { return epoch_; }

 private:
  CheckedMutex mu_;
  WriteEpoch* const epoch_;
  uint64_t takes_ = 0;  // under mu_
  T value_;
};

// Erases the elements of a container value that `gone` names, taking the
// write access only when there is one: a value nothing is erased from is
// not written. Gives how many were erased.
template <class T, class Pred>
size_t erase_where(Guarded<T>& value, Pred gone,
                   const std::source_location& at = std::source_location::current()) {
  {
    auto read = value.read(at);
    bool any = false;
    for (const auto& element : *read)
      if (gone(element)) {
        any = true;
        break;
      }
    if (!any) return 0;
  }
  auto write = value.lock(at);
  return static_cast<size_t>(std::erase_if(*write, gone));
}

// Puts `value` under `key` in a table, or erases the key when there is no
// value, taking the write access only when that changes the table.
template <class T, class K, class V>
void put_or_erase(Guarded<T>& table, const K& key, const V* value,
                  const std::source_location& at = std::source_location::current()) {
  {
    auto read = table.read(at);
    const auto it = read->find(key);
    if (value ? it != read->end() && it->second == *value : it == read->end()) return;
  }
  auto write = table.lock(at);
  if (value) (*write)[key] = *value;
  else write->erase(key);
}

// Whether something kept from a value at take `kept` still stands for the
// take numbered `take`, when every take since was the keeper's own and it
// followed what they changed: the same take, or the one just after it.
// Another take in between breaks the chain.
inline bool follows_take(uint64_t kept, uint64_t take) { return take == kept || take == kept + 1; }

}  // namespace halvorix::bound
