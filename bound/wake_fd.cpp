/*
 * Wraps a non-blocking eventfd as a wake-up signal: ring adds one to its counter, and drain's
 * single read resets however many rings have gathered.
 */
#include "bound/wake_fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace halvorix::bound {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeFd::~WakeFd() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeFd::ring() const {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

void WakeFd::drain() const {
  if (fd_ < 0) return;
  uint64_t n = 0;
  (void)!::read(fd_, &n, sizeof n);
}

}  // namespace halvorix::bound
