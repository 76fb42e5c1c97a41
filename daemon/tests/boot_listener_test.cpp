// The daemon's listening socket: the liveness answer, and the move of the
// listener when the UI's address changes.

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "bound/deadlines.hpp"
#include "bound/http.hpp"
#include "daemon/boot/boot.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon::boot_listener_test {

using boot_fixture::TempDir;
using namespace std::chrono_literals;

class ListenerTest : public TempDir {
 protected:
  void TearDown() override {
    bound::forget_loaded_deadlines();
    TempDir::TearDown();
  }
  static bound::HttpResponse get(const std::string& url) {
    auto answer = bound::bounded_http_request(bound::http_request(bound::bounded_http_agent(5s), "GET", url));
    EXPECT_TRUE(answer) << answer.error().to_string();
    return answer ? *answer : bound::HttpResponse{};
  }
  std::shared_ptr<LiveTenants> live = std::make_shared<LiveTenants>();
};

TEST_F(ListenerTest, AnswersTheLivenessCheckAloneAndSaysWhenALoopIsOverdue) {
  put(dir / "update.json", R"({"to": "0.2.0", "at": 5})");
  auto listener = HealthListener::bind("127.0.0.1:0");
  ASSERT_TRUE(listener) << listener.error().to_string();
  const std::string base = "http://" + (*listener)->local_address();
  ASSERT_TRUE((*listener)->start(std::make_shared<HealthContext>(HealthContext{dir, "9.9.9", live})));

  auto health = get(base + "/healthz?x=1");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"engine":"9.9.9","last_swap":{"at":5,"to":"0.2.0"}})");
  EXPECT_EQ(health.header("X-Halvorix-Engine"), "9.9.9");
  EXPECT_EQ(get(base + "/healthz/").status, 404);

  auto disk = std::make_shared<store::DiskStore>(dir / "store");
  auto service = std::make_shared<TenantService>(*seam::parse_tenant_id("acme"), dir, disk, nullptr);
  *service->pass_clock.lock() = std::chrono::steady_clock::now() - 5s;
  live->insert("acme", LiveTenant{service, nullptr});
  bound::Deadlines short_stall;
  short_stall.stall = 2;
  bound::store_deadlines(short_stall);
  EXPECT_EQ(get(base + "/healthz").status, 503);
  *service->pass_clock.lock() = std::chrono::steady_clock::now();
  EXPECT_EQ(get(base + "/healthz").status, 200);

  (*listener)->stop();
  EXPECT_FALSE(bound::bounded_http_request(bound::http_request(bound::bounded_http_agent(2s), "GET", base + "/healthz")));
}

TEST_F(ListenerTest, AnAddressThatCannotBeBoundIsTriedOnce) {
  auto home = open_home_store(dir / "home");
  ASSERT_TRUE(home);
  auto context = std::make_shared<const HealthContext>(HealthContext{home->path, "9.9.9", live});
  auto first = HealthListener::bind("127.0.0.1:0");
  ASSERT_TRUE(first);
  const std::string old_address = (*first)->local_address();
  auto listening = serve_on(*home, std::move(*first), old_address, {}, context);
  ASSERT_TRUE(listening) << listening.error().to_string();

  auto taken = HealthListener::bind("127.0.0.1:0");  // holds its port
  ASSERT_TRUE(taken);
  const std::string busy = (*taken)->local_address();
  std::string last_failed;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(follow_ui_address(*home, *listening, last_failed, busy, {}, context));
  ASSERT_TRUE(follow_ui_address(*home, *listening, last_failed, busy, {}, context));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("halvorix: the UI stays on " + old_address + ": cannot listen on " + busy)) << err;
  EXPECT_EQ(err.find("stays on", 30), std::string::npos) << err;
  EXPECT_EQ(last_failed, busy);
  EXPECT_EQ(get("http://" + old_address + "/healthz").status, 200);

  (*taken)->stop();
  auto probe = HealthListener::bind("127.0.0.1:0");
  ASSERT_TRUE(probe);
  const std::string fresh = (*probe)->local_address();
  (*probe)->stop();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(follow_ui_address(*home, *listening, last_failed, fresh, {}, context));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "halvorix: the UI moved to " + fresh + " (http://" + fresh + ")\n");
  EXPECT_EQ(parse_run_file(slurp(run_file_path(home->path)))->url, "http://" + fresh);
  EXPECT_EQ(get("http://" + fresh + "/healthz").status, 200);
}

}  // namespace halvorix::daemon::boot_listener_test
