/*
 * Starts detached threads under a system name and keeps count of some of them, the errands, so
 * that a caller can wait for their end. An errand is counted before its thread starts and
 * uncounted when its body ends or the start fails; reaching zero wakes the waiters.
 */
#include "daemon/boot/threads.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "bound/guarded.hpp"

namespace halvorix::daemon {

void name_this_thread(std::string_view name) {
  // With a longer name the call fails and the thread keeps its old one.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string this_thread_name() {
  char buf[64] = {};
  if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return {};
  return buf;
}

Status spawn_named_thread(std::string_view name, std::function<void()> body) {
  try {
    // The name is copied because the detached thread may outlive the caller's view.
    std::thread t([n = std::string(name), body = std::move(body)]() mutable {
      name_this_thread(n);
      body();
    });
    t.detach();
    return ok();
  } catch (const std::system_error& e) {
    return fail("failed to spawn thread {}: {}", name, e.what());
  }
}

namespace detail_threads {

struct Errands {
  bound::Guarded<int> running{bound::leaf_lock_level, 0};
  bound::CheckedCondVar ended;
};

// Never destroyed: an errand may end while the process exits.
Errands& errands() {
  static Errands* all = new Errands();
  return *all;
}

}  // namespace detail_threads

Status spawn_errand_thread(std::string_view name, std::function<void()> body) {
  auto& all = detail_threads::errands();
  // Counted before the start: a wait right after this call would otherwise find zero while the
  // thread has yet to run.
  ++*all.running.lock();
  Status started = spawn_named_thread(name, [&all, body = std::move(body)] {
    // The count drops however the body ends.
    struct Done {
      detail_threads::Errands& all;
      ~Done() {
        auto left = all.running.lock();
        if (--*left == 0) all.ended.notify_all();
      }
    } done{all};
    body();
  });
  // No thread ran, so no `Done` took the count back.
  if (!started) {
    auto left = all.running.lock();
    if (--*left == 0) all.ended.notify_all();
  }
  return started;
}

bool wait_for_errands(std::chrono::milliseconds limit) {
  auto& all = detail_threads::errands();
  auto left = all.running.lock();
  return !all.ended.wait_timeout_while(left.guard(), limit, [&] { return *left > 0; });
}

}  // namespace halvorix::daemon
