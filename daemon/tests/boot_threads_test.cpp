// Named threads with a stack of their own size.

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <future>

#include "daemon/boot/threads.hpp"

namespace halvorix::daemon::boot_threads_test {

// A thread started through spawn_named_thread reads its own name and stack size and hands them
// back through a promise, so the test compares what the running thread has with what was asked
// for.
struct Seen {
  std::string name;
  size_t stack = 0;
};

// Starts a thread with the given stack and tells its name and stack size.
Seen run_with_stack(std::string_view name, size_t bytes) {
  std::promise<Seen> promise;
  auto future = promise.get_future();
  const Status started = spawn_named_thread(
      name,
      [&promise] {
        Seen seen{this_thread_name(), 0};
        pthread_attr_t attr;
        // If the attributes can't be read, stack stays 0 and the size checks fail.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          pthread_attr_getstacksize(&attr, &seen.stack);
          pthread_attr_destroy(&attr);
        }
        promise.set_value(std::move(seen));
      },
      bytes);
  EXPECT_TRUE(started.has_value());
  // Blocks until the thread has answered; the lambda holds promise by reference, so returning
  // earlier would leave that reference dangling.
  return future.get();
}

TEST(NamedThreads, AThreadRunsNamedOnTheStackAskedForRoundedToPagesAndNeverBelowTheLeast) {
  const Seen asked = run_with_stack("pass a-repo-with-a-long-name", 256 << 10);
  // Linux keeps 15 bytes of a thread's name plus the terminating null.
  EXPECT_EQ(asked.name, "pass a-repo-wit");
  EXPECT_EQ(asked.stack, size_t{256} << 10);

  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const Seen odd = run_with_stack("odd", (256 << 10) + 1);
  // With 4096-byte pages, 262145 bytes become 266240.
  EXPECT_EQ(odd.stack, (size_t{256} << 10) + page);

  const Seen tiny = run_with_stack("tiny", 1);
  EXPECT_GE(tiny.stack, size_t{PTHREAD_STACK_MIN});
}

}  // namespace halvorix::daemon::boot_threads_test
