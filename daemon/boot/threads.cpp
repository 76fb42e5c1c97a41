#include "daemon/boot/threads.hpp"

#include <pthread.h>

#include <system_error>
#include <thread>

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

}  // namespace halvorix::daemon
