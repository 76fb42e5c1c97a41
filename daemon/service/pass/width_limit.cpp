#include "daemon/service/pass/width_limit.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "daemon/service/service.hpp"

namespace halvorix::daemon {

namespace detail_width_limit {

std::optional<Status> run_caught(const std::function<Status(size_t)>& step, size_t i) {
  try {
    return step(i);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace detail_width_limit

uint64_t current_width(WidthLimiter& limiter) {
  std::lock_guard lock(limiter.mu);
  return limiter.total;
}

uint64_t adjust_width(WidthLimiter& limiter, uint64_t finished, bool pressed, double seconds) {
  std::lock_guard lock(limiter.mu);
  uint64_t& total = limiter.total;
  if (pressed) {
    limiter.have_sample = false;
    limiter.growing = false;
    total = std::max<uint64_t>(total / 2, 1);
    return total;
  }
  const uint64_t step = std::max<uint64_t>(total / 4, 1);
  const double rate = static_cast<double>(finished) / std::max(seconds, 0.000001);
  if (limiter.have_sample) {
    const double need = (1.0 + 0.5 / static_cast<double>(std::max<uint64_t>(total, 1))) * limiter.last_rate;
    if (!(rate >= need)) limiter.growing = !limiter.growing;
  }
  if (limiter.growing) total += step;
  else total = std::max<uint64_t>(step > total ? 0 : total - step, 1);
  limiter.have_sample = true;
  limiter.last_rate = rate;
  return total;
}

std::vector<std::optional<Status>> run_within_width(size_t n, WidthLimiter& limiter,
                                                     const std::function<bool()>& pressed,
                                                     const std::function<Status(size_t)>& step) {
  std::vector<std::optional<Status>> out(n);
  size_t next = 0;
  while (next < n) {
    const uint64_t width = std::max<uint64_t>(current_width(limiter), 1);
    const size_t take = std::min<size_t>(static_cast<size_t>(width), n - next);
    const auto started = std::chrono::steady_clock::now();
    if (take == 1) {
      out[next] = detail_width_limit::run_caught(step, next);
    } else {
      std::vector<std::jthread> workers;
      workers.reserve(take);
      for (size_t k = 0; k < take; ++k) {
        const size_t i = next + k;
        workers.emplace_back([&out, &step, i] { out[i] = detail_width_limit::run_caught(step, i); });
      }
    }
    next += take;
    if (next < n) {
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      adjust_width(limiter, take, pressed ? pressed() : false, secs);
    }
  }
  return out;
}

WidthLimiter& tenant_width(TenantService& service) {
  return service.forge_width;
}

}  // namespace halvorix::daemon
