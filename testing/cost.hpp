#pragma once
// What a call costs: the processor time its thread spends on it and how far
// it raises the process's peak resident memory. For tests that bound a
// reader's cost on hostile input. The time is the thread's own CPU time, not
// the time on the clock: a call that waits for a processor on a busy machine,
// or whose time the hypervisor takes, costs no more for it. cost_of measures in the test program itself, whose peak is its own
// high-water mark, so a call in a program that peaked higher before shows
// less than it took; cost_in_child runs the call in a child process of its
// own, whose peak starts where the program stands, and shows it all.

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace halvorix::testing {

// The calling thread's CPU time so far.
inline std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

struct Cost {
  std::chrono::milliseconds time{0};  // CPU time
  long peak_growth_mb = 0;
};

template <class F>
Cost cost_of(F&& f) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto began = thread_cpu_time();
  f();
  Cost c;
  c.time = std::chrono::duration_cast<std::chrono::milliseconds>(thread_cpu_time() - began);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  c.peak_growth_mb = (after.ru_maxrss - before.ru_maxrss) / 1024;
  return c;
}

// What a call cost, and the text it gave.
struct ChildCost {
  Cost cost;
  std::string outcome;  // f's text, or "(child failed)" when the child gave nothing
};

// Runs `f` (returning a std::string) in a child process and measures it
// there. Only f's text comes back: anything else it changes stays in the
// child. For single-threaded test programs.
template <class F>
ChildCost cost_in_child(F&& f) {
  ChildCost out{.cost = {}, .outcome = "(child failed)"};
  int fds[2];
  if (::pipe(fds) != 0) return out;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return out;
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string text;
    Cost c = cost_of([&] { text = f(); });
    long head[2] = {static_cast<long>(c.time.count()), c.peak_growth_mb};
    std::string msg(reinterpret_cast<const char*>(head), sizeof head);
    msg += text;
    for (size_t done = 0; done < msg.size();) {
      ssize_t n = ::write(fds[1], msg.data() + done, msg.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);  // no exit handlers, no flushing of the parent's buffers
  }
  ::close(fds[1]);
  std::string msg;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    msg.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  long head[2];
  if (msg.size() < sizeof head) return out;
  std::memcpy(head, msg.data(), sizeof head);
  out.cost.time = std::chrono::milliseconds(head[0]);
  out.cost.peak_growth_mb = head[1];
  out.outcome = msg.substr(sizeof head);
  return out;
}

}  // namespace halvorix::testing
