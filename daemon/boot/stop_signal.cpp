/*
 * Turns a stop signal into a byte on a pipe, so that the stop itself runs on an ordinary thread,
 * where locks and allocation are allowed. The handler writes the signal's number; the thread reads
 * it, calls `stop`, restores the default action and raises the same signal.
 */
#include "daemon/boot/stop_signal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/boot/threads.hpp"

namespace halvorix::daemon {

namespace detail_stop_signal {

// The write end the handler rings; -1 until installed.
volatile sig_atomic_t ring_fd = -1;

// Does no more than `write`, which is allowed in a signal handler, and puts `errno` back because
// the interrupted code may be about to read it.
extern "C" void ring_stop(int sig) {
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(sig);
  if (ring_fd >= 0) (void)!::write(ring_fd, &byte, 1);
  errno = saved;
}

}  // namespace detail_stop_signal

Status on_stop_signal(std::string_view name, std::function<void(int signal)> stop) {
  namespace d = detail_stop_signal;
  if (d::ring_fd >= 0) return ok();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "the stop signal's pipe"));
  d::ring_fd = fds[1];
  const int wait_fd = fds[0];
  HX_TRY(spawn_named_thread(name, [wait_fd, stop = std::move(stop)] {
    unsigned char byte = 0;
    for (;;) {
      const ssize_t n = ::read(wait_fd, &byte, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;  // the pipe is gone: no stop can come
    }
    const int sig = byte;
    stop(sig);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }));
  // Installed last, once the pipe and its reader exist.
  struct sigaction act {};
  act.sa_handler = d::ring_stop;
  sigemptyset(&act.sa_mask);
  act.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &act, nullptr);
  return ok();
}

}  // namespace halvorix::daemon
