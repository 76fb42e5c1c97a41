// Joining a move's units into shared jobs before they start.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/service/judging/lane_joining.hpp"
#include "daemon/service/judging/shared_job.hpp"
#include "daemon/service/judging/unit_set.hpp"
#include "core/error_records.hpp"
#include "exec/compute_backend.hpp"
#include "store/disk_store.hpp"
#include "store/series.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

// An hour of waiting as the judge values it by default.
constexpr double kWait = 10;

class LaneJoining : public ::testing::Test {
 protected:
  testing::TempDir dir{"halvorix-lane-joining"};
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(dir.path() / "store")};

  std::shared_ptr<exec::ComputeBackend> machine(const std::string& name, bool ephemeral,
                                                uint32_t creations_per_hour = 0) {
    config::Backend b;
    b.kind = config::Kind::local;
    b.workdir = (dir.path() / name).string();
    b.capacity = 4;
    if (ephemeral) b.lifecycle = config::Lifecycle::ephemeral;
    if (creations_per_hour) b.limits = config::Limits{0, creations_per_hour, false};
    return exec::open_backend(name, b);
  }
  JoinUnit unit(const std::string& lead, const std::string& backend, const std::shared_ptr<exec::ComputeBackend>& h,
                double secs = 10, bool secrets = false) {
    JoinUnit u;
    u.lead = lead;
    u.backend = backend;
    u.handle = h;
    u.estimated_secs = secs;
    u.has_secrets = secrets;
    return u;
  }
  // Each unit as "lead+companion+...".
  static std::vector<std::string> shown(const std::vector<JoinUnit>& units) {
    std::vector<std::string> out;
    for (const JoinUnit& u : units) {
      std::string s = u.lead;
      for (const std::string& c : u.companions) s += "+" + c;
      out.push_back(s);
    }
    return out;
  }
};

TEST_F(LaneJoining, UnitsOnOneBackendOfFreshMachinesShareAJobWhenItsFiguresSaySo) {
  const auto fresh = machine("fresh", true);
  // Never shared before: setup 0 s, no limit on the lanes; they share.
  EXPECT_EQ(shown(zazo_lanes({unit("a", "fresh", fresh), unit("b", "fresh", fresh), unit("c", "fresh", fresh)}, ts, kWait)),
            (std::vector<std::string>{"a+b+c"}));
  // Its lanes never did more than one check's work at once: each alone.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store::record_duration(ts, lanes_durations_key("fresh"), 1.0));
  EXPECT_EQ(shown(zazo_lanes({unit("a", "fresh", fresh), unit("b", "fresh", fresh)}, ts, kWait)),
            (std::vector<std::string>{"a", "b"}));
}

TEST_F(LaneJoining, UnitsThatKeepTheirMachineOrHoldSecretsOrSitOnOtherBackendsAreNeverJoined) {
  const auto kept = machine("kept", false);
  const auto one = machine("one", true);
  const auto two = machine("two", true);
  const std::vector<JoinUnit> got = zazo_lanes({unit("b-two", "two", two), unit("a-kept", "kept", kept),
                                                unit("c-one", "one", one), unit("d-kept", "kept", kept),
                                                unit("e-one", "one", one, 10, true)},
                                               ts, kWait);
  // The unchanged ones first, in input order; then backend by backend.
  EXPECT_EQ(shown(got), (std::vector<std::string>{"a-kept", "d-kept", "e-one", "c-one", "b-two"}));
}

TEST_F(LaneJoining, AJoinedUnitKeepsTheCompanionsItHadAndTheLeadsOthersLeftAloneComeFirst) {
  const auto fresh = machine("fresh", true);
  JoinUnit tied = unit("a", "fresh", fresh);
  tied.companions = {"a2"};
  // Two lanes and a long setup: a (with a2) and b share the move's own
  // machine, c gets one of its own.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(store::record_duration(ts, setup_durations_key("fresh"), 300));
    ASSERT_TRUE(store::record_duration(ts, lanes_durations_key("fresh"), 2));
  }
  EXPECT_EQ(shown(zazo_lanes({std::move(tied), unit("b", "fresh", fresh, 60), unit("c", "fresh", fresh, 60)}, ts, kWait)),
            (std::vector<std::string>{"a+a2+b", "c"}));
}

// The judge's value of waiting is what the lanes' billed minutes are weighed
// against: a machine billed ten minutes at least is worth a second only to
// a judge for whom the minute saved outweighs those ten minutes' price.
TEST_F(LaneJoining, TheJudgesValueOfWaitingDecidesWhetherAPricedLanePays) {
  config::Backend b;
  b.kind = config::Kind::local;
  b.workdir = (dir.path() / "priced").string();
  b.capacity = 4;
  b.lifecycle = config::Lifecycle::ephemeral;
  b.price_per_min = 1;
  b.min_billed_secs = 600;
  const std::shared_ptr<exec::ComputeBackend> priced = exec::open_backend("priced", b);
  // Its lanes did one check's work at a time: a shared job runs them in turn.
  ASSERT_TRUE(store::record_duration(ts, lanes_durations_key("priced"), 1.0));
  auto two = [&] { return std::vector<JoinUnit>{unit("a", "priced", priced, 60), unit("b", "priced", priced, 60)}; };
  EXPECT_EQ(shown(zazo_lanes(two(), ts, kWait)), (std::vector<std::string>{"a+b"}));
  EXPECT_EQ(shown(zazo_lanes(two(), ts, 1000)), (std::vector<std::string>{"a", "b"}));
}

TEST_F(LaneJoining, ABackendsFiguresComeFromItsProfileAndItsSharedJobs) {
  const exec::SharingFigures none = sharing_figures("fresh", *machine("fresh", true), ts);
  EXPECT_EQ(none.setup_secs, 0);
  EXPECT_EQ(none.lanes, std::numeric_limits<double>::infinity());
  // No creations per hour given: nothing of a budget is used.
  EXPECT_EQ(none.creation_share, 0);
  ASSERT_TRUE(store::record_duration(ts, setup_durations_key("fresh"), 40));
  ASSERT_TRUE(store::record_duration(ts, lanes_durations_key("fresh"), 3));
  const exec::SharingFigures some = sharing_figures("fresh", *machine("fresh", true, 10), ts);
  EXPECT_EQ(some.setup_secs, 40);
  EXPECT_EQ(some.lanes, 3);
  EXPECT_EQ(some.creation_share, 0);  // a machine counts no creations
}

TEST(TiedChecks, ChecksTiedByNeedsOrOrderShareAGroup) {
  const std::map<std::string, std::vector<std::string>> links{{"test", {"build"}}, {"docs", {}}, {"lint", {"fmt"}},
                                                              {"pack", {"test", "outside"}}};
  auto linked = [&](const std::string& n) {
    auto it = links.find(n);
    return it == links.end() ? std::vector<std::string>{} : it->second;
  };
  const auto got = tied_checks({"build", "docs", "fmt", "test", "lint", "pack"}, linked);
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"build", "test", "pack"}, {"docs"}, {"fmt", "lint"}}));
}

// An error that stopped a whole unit, given to each of its checks: the copy
// keeps the kind the judging reads (a wait runs again, a cancel stays one).
TEST(CloneErrorKind, EachCheckOfAStoppedUnitKeepsTheErrorsKind) {
  core::Waiting w{"why", "shown", {core::Waiting::Cause{"a machine", {"lint"}}}};
  const Error waited = clone_error_kind(core::error_from(w));
  ASSERT_NE(waited.payload_as<core::Waiting>(), nullptr);
  EXPECT_EQ(*waited.payload_as<core::Waiting>(), w);
  const Error cancelled = clone_error_kind(core::error_from(core::Cancelled{"a new push"}));
  ASSERT_NE(cancelled.payload_as<core::Cancelled>(), nullptr);
  EXPECT_EQ(cancelled.payload_as<core::Cancelled>()->text, "a new push");
  Error inner("disk gone");
  inner.set_payload(std::string("anything"));
  inner.context("running lint").context("judging");
  const Error plain = clone_error_kind(inner);
  EXPECT_FALSE(plain.has_payload());
  EXPECT_EQ(plain.to_string(), inner.to_string());
}

}  // namespace
}  // namespace halvorix::daemon
