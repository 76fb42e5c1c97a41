// The start of a service's four event threads and their entry: started once,
// in their order, each under its name and holding one handle to the service;
// one that cannot start is skipped; a body that panics is recorded and run
// again under the same label, time after time.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "bound/outbound.hpp"
#include "core/clock.hpp"
#include "daemon/boot/panics.hpp"
#include "daemon/events/due_repos.hpp"
#include "daemon/events/events.hpp"
#include "daemon/tests/events_fixture.hpp"

namespace halvorix::daemon::event_threads_test {

using events_test::eventually;
using events_test::EventsTest;

class EventThreads : public EventsTest {};

// What the spawner asked for, with the closures it handed over kept unrun.
struct Spawns {
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<std::function<void()>> runs;
};

TEST_F(EventThreads, StartedOnceInOrderEachHoldingOneHandleAndAFailedOneSkipped) {
  auto spawns = std::make_shared<Spawns>();
  std::atomic<int> registered{0};
  events::EventsHooks hooks;
  hooks.issues_thread = [](ServiceHandle) {};
  hooks.fair_register = [&registered](std::string_view, std::weak_ptr<TenantService>) { ++registered; };
  hooks.start_thread = [spawns](std::string_view name, std::function<void()> run) {
    std::lock_guard lock(spawns->mu);
    spawns->names.emplace_back(name);
    if (name == "arrivals") return false;  // as when the system has no thread left to give
    spawns->runs.push_back(std::move(run));
    return true;
  };
  events::set_events_hooks(*service, hooks);

  const long before = service.use_count();
  events::start_event_threads(service);
  events::start_event_threads(service);
  {
    std::lock_guard lock(spawns->mu);
    EXPECT_EQ(spawns->names, (std::vector<std::string>{"events", "arrivals", "pushes", "issues"}));
    EXPECT_EQ(spawns->runs.size(), 3u);
  }
  EXPECT_EQ(registered.load(), 1);
  EXPECT_TRUE(service->event_threads_started.load());
  // Each started thread holds one handle; the one that failed holds none.
  EXPECT_EQ(service.use_count(), before + 3);
  std::lock_guard lock(spawns->mu);
  spawns->runs.clear();
  EXPECT_EQ(service.use_count(), before);
}

// The body the entry runs below: it notes its label, then panics, every time.
struct Runs {
  std::mutex mu;
  std::vector<std::optional<std::string>> labels;
};
Runs& runs() {
  static Runs r;
  return r;
}
void panicking_body(ServiceHandle) {
  {
    std::lock_guard lock(runs().mu);
    runs().labels.push_back(bound::thread_label());
  }
  panic("the body fell over");
}

TEST_F(EventThreads, APanickingBodyIsRecordedAndRunAgainUnderTheSameLabel) {
  EXPECT_EQ(events::EventTimings{}.restart_after, std::chrono::seconds(1));
  events::EventTimings quick;
  quick.restart_after = std::chrono::milliseconds(1);
  events::set_event_timings(*service, quick);
  service->panics = std::make_shared<PanicLog>();
  runs().labels.clear();
  const auto count_runs = [] {
    std::lock_guard lock(runs().mu);
    return runs().labels.size();
  };

  ::testing::internal::CaptureStderr();
  std::thread entry([s = service] { events::keep_thread_running(s, "events", &panicking_body); });
  ASSERT_TRUE(eventually([&] { return count_runs() >= 3; }));
  events::stop_event_threads(*service);
  entry.join();
  const std::string err = ::testing::internal::GetCapturedStderr();

  std::lock_guard lock(runs().mu);
  const size_t ran = runs().labels.size();
  for (size_t i = 0; i < ran; ++i) {
    EXPECT_EQ(runs().labels[i], std::optional<std::string>("acme events")) << "run " << i;
  }
  // One standard-error line and one record for every panic, naming the
  // thread by its label.
  size_t lines = 0;
  for (size_t at = err.find("panic caught in acme events at "); at != std::string::npos;
       at = err.find("panic caught in acme events at ", at + 1))
    ++lines;
  EXPECT_EQ(lines, ran) << err;
  EXPECT_NE(err.find(": the body fell over\n"), std::string::npos) << err;
  const auto kept = recent_panics(*service->panics, core::now_unix_secs());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.front().thread, "acme events");
  EXPECT_EQ(kept.front().message, "the body fell over");
  EXPECT_EQ(kept.front().count, ran);
}

// The system shows each thread under its exact name.
std::set<std::string> thread_names() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) out.insert(name);
  }
  return out;
}

TEST_F(EventThreads, TheSystemShowsEachThreadUnderItsName) {
  events::EventsHooks hooks;
  hooks.issues_thread = [](ServiceHandle) {};
  events::set_events_hooks(*service, hooks);
  events::start_event_threads(service);
  ASSERT_TRUE(eventually([&] {
    const auto names = thread_names();
    return names.contains("events") && names.contains("arrivals") && names.contains("pushes") &&
           names.contains("issues");
  }));
}

}  // namespace halvorix::daemon::event_threads_test
