#include "daemon/boot/threads.hpp"

#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <system_error>
#include <thread>

#include "bound/guarded.hpp"

namespace halvorix::daemon {

void name_this_thread(std::string_view name) {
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

struct Started {
  std::string name;
  std::function<void()> body;
};

void* run_started(void* arg) {
  std::unique_ptr<Started> started(static_cast<Started*>(arg));
  name_this_thread(started->name);
  std::function<void()> body = std::move(started->body);
  started.reset();
  body();
  return nullptr;
}

size_t usable_stack_size(size_t bytes) {
  const long page = ::sysconf(_SC_PAGESIZE);
  const size_t unit = page > 0 ? static_cast<size_t>(page) : 4096;
  bytes = std::max<size_t>(bytes, PTHREAD_STACK_MIN);
  return (bytes + unit - 1) / unit * unit;
}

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
  if (!started) {
    auto left = all.running.lock();
    if (--*left == 0) all.ended.notify_all();
  }
  return started;
}

Status spawn_named_thread(std::string_view name, std::function<void()> body, size_t stack_bytes) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return fail("failed to spawn thread {}: {}", name, std::strerror(rc));
  struct Attr {
    pthread_attr_t* a;
    ~Attr() { ::pthread_attr_destroy(a); }
  } attr_owner{&attr};
  int rc = ::pthread_attr_setstacksize(&attr, detail_threads::usable_stack_size(stack_bytes));
  if (rc == 0) rc = ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  if (rc != 0) return fail("failed to spawn thread {}: {}", name, std::strerror(rc));
  auto started = std::make_unique<detail_threads::Started>(std::string(name), std::move(body));
  pthread_t thread;
  rc = ::pthread_create(&thread, &attr, detail_threads::run_started, started.get());
  if (rc != 0) return fail("failed to spawn thread {}: {}", name, std::strerror(rc));
  (void)started.release();
  return ok();
}

bool wait_for_errands(std::chrono::milliseconds limit) {
  auto& all = detail_threads::errands();
  auto left = all.running.lock();
  return !all.ended.wait_timeout_while(left.guard(), limit, [&] { return *left > 0; });
}

}  // namespace halvorix::daemon
