// The questions the web face asks of every running service, combined.

#include "daemon/web/service_questions.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/clock.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon::service_questions_test {

using namespace std::chrono_literals;

class ServiceQuestions : public boot_fixture::TempDir {
 protected:
  LiveTenant tenant(const std::string& name) {
    std::filesystem::create_directories(dir / name);
    auto s = std::make_shared<TenantService>(*seam::parse_tenant_id(name), dir / name, disk, nullptr);
    *s->pass_clock.lock() = std::chrono::steady_clock::now();
    return LiveTenant{s, nullptr};
  }
  void add_job(TenantService& s, uint64_t id, bool given_up) {
    JobEntry job;
    job.repo = "o/app";
    job.move = "m" + std::to_string(id);
    if (given_up) job.stop_text = "superseded";
    s.jobs.lock()->emplace(id, std::move(job));
  }
  std::shared_ptr<store::DiskStore> disk;
  void SetUp() override {
    TempDir::SetUp();
    disk = std::make_shared<store::DiskStore>(dir / "store");
  }
};

TEST_F(ServiceQuestions, SumsAndAnyQuestionsOverTheRunningServices) {
  // No running service: nothing held, nothing stalled, busy or paused, and
  // nobody owns a token.
  const ServiceList none;
  EXPECT_EQ(jobs_held(none), 0u);
  EXPECT_EQ(jobs_held_not_quiet(none), 0u);
  EXPECT_EQ(live_count(none), 0u);
  EXPECT_FALSE(some_loop_stalled(none, 1s));
  EXPECT_FALSE(some_service_busy(none));
  EXPECT_FALSE(some_service_paused(none));
  EXPECT_FALSE(token_owner(none, "hvx_x", 0));

  // acme runs one job and winds another down; bob's one job is given up, so
  // its jobs are quiet; cat's loop has not moved for a minute and its home
  // holds a fresh pause marker.
  const LiveTenant acme = tenant("acme"), bob = tenant("bob"), cat = tenant("cat");
  add_job(*acme.service, 1, false);
  add_job(*acme.service, 2, true);
  add_job(*bob.service, 3, true);
  *cat.service->pass_clock.lock() = std::chrono::steady_clock::now() - 60s;
  const ServiceList all{{"acme", acme}, {"bob", bob}, {"cat", cat}};
  EXPECT_EQ(jobs_held(all), 3u);
  EXPECT_EQ(jobs_held_not_quiet(all), 2u);
  EXPECT_TRUE(some_service_busy(all));
  EXPECT_FALSE(some_service_busy({{"bob", bob}, {"cat", cat}}));
  EXPECT_TRUE(some_loop_stalled(all, 30s));
  EXPECT_FALSE(some_loop_stalled(all, 120s));
  EXPECT_FALSE(some_service_paused(all));
  std::ofstream(dir / "cat" / "pause") << "";
  EXPECT_TRUE(some_service_paused(all));
  EXPECT_FALSE(some_service_paused({{"acme", acme}, {"bob", bob}}));

  // A token of bob's store is bob's, with its record; an unknown one is nobody's.
  const uint64_t now = core::now_unix_secs();
  auto minted = mint_at_shell(TokenPlace::of(bob.service->tenant_store()), "bo", TokenScopes{TokenScope::read}, 0, now);
  ASSERT_TRUE(minted) << minted.error().to_string();
  auto owner = token_owner(all, minted->token, now);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->tenant, "bob");
  EXPECT_EQ(owner->holder.who, "bo");
  EXPECT_EQ(owner->live.service, bob.service);
  EXPECT_FALSE(token_owner(all, minted->token + "x", now));
}

}  // namespace halvorix::daemon::service_questions_test
