#pragma once
// A clock a test sets and moves: handed to a tenant service, what the
// service decides by the time follows it, not the machine's clock.

#include <atomic>
#include <cstdint>

#include "core/clock.hpp"

namespace halvorix::testing {

class SetClock final : public core::Clock {
 public:
  explicit SetClock(uint64_t at) : at_(at) {}
  void set(uint64_t at) { at_.store(at); }
  void advance(uint64_t secs) { at_.fetch_add(secs); }

 protected:
  uint64_t read_secs() const override { return at_.load(); }

 private:
  std::atomic<uint64_t> at_;
};

}  // namespace halvorix::testing
