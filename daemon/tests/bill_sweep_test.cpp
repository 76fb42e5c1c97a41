/*
 * Checks how charges from rented backends become usage records, and how a sweep asks a backend for
 * its bill once per day. The sweep test drives reconcile_bills with fake backends that write their
 * calls into one shared log, so the order of open, events and bill can be compared across
 * backends. The store keeps its state from one sweep to the next, which is what the once-a-day
 * checks depend on. The other tests call the smaller steps directly: turning one charge into a
 * record, and booking a backend's events.
 */
#include "daemon/service/pass/bill_sweep.hpp"

#include <gtest/gtest.h>

#include "core/engine_stamp.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/boot/heal_log.hpp"
#include "daemon/costs/bill_reconcile.hpp"
#include "daemon/tests/idle_backend.hpp"
#include "daemon/tests/plain_service_fixture.hpp"

namespace halvorix::daemon::plain_service_test {
namespace {

// Writes its calls into a log owned by the test, because the sweep opens a new backend each time
// and the instance cannot be asked afterwards. The log must outlive the backends that point to it.
class SweptBackend : public testing_backends::IdleBackend {
 public:
  SweptBackend(std::string name, std::vector<std::string>* log) : name_(std::move(name)), log_(log) {}
  exec::BackendProfile profile() const override {
    exec::BackendProfile p;
    p.name = name_;
    return p;
  }
  std::vector<exec::BackendEvent> take_events() override {
    log_->push_back("events " + name_);
    // The charge runs from 1000 to 1061, so 61 seconds, just over one minute. That makes the
    // rounding visible in the booked record.
    exec::BackendEvent idle{"idle", "i-1 idle", std::string("acme"), 1000, 1061, 42};
    return {idle};
  }
  Result<exec::Bill> bill(uint64_t, uint64_t) override {
    log_->push_back("bill " + name_);
    return exec::Bill{};
  }

 private:
  std::string name_;
  std::vector<std::string>* log_;
};

using BillSweep = PlainServiceTest;

TEST_F(BillSweep, RentedBackendsBookTheirChargesAndEnabledOnesReconcileOnceADay) {
  service->heals = std::make_shared<HealLog>();
  std::vector<std::string> log;
  const BackendOpener open = [&](const std::string& name, const config::Backend&) {
    log.push_back("open " + name);
    return std::make_unique<SweptBackend>(name, &log);
  };
  auto entry = [](config::Kind kind, bool enabled) {
    config::Backend b;
    b.kind = kind;
    b.enabled = enabled;
    return b;
  };
  // The map is sorted by name, which fixes the order of the expected log. The local and ssh
  // entries are enabled yet never opened.
  const std::map<std::string, config::Backend> backends{{"a-local", entry(config::Kind::local, true)},
                                                        {"b-ssh", entry(config::Kind::ssh, true)},
                                                        {"c-off", entry(config::Kind::ec2, false)},
                                                        {"d-ec2", entry(config::Kind::ec2, true)},
                                                        {"e-rented", entry(config::Kind::brindlow, true)}};
  // Five seconds into day 20437 since the epoch, 2025-12-15. Adding 60 stays within that day, and
  // adding 86400 moves to the next.
  const uint64_t now = 20437ull * 86400 + 5;
  reconcile_bills(*service, backends, now, open);
  // The disabled c-off is still opened and its events are taken, so charges left over from its use
  // are booked. Only its bill is not asked for.
  EXPECT_EQ(log, (std::vector<std::string>{"open c-off", "events c-off", "open d-ec2", "events d-ec2", "bill d-ec2",
                                           "open e-rented", "events e-rented", "bill e-rented"}));
  EXPECT_FALSE(bill_needs_reconciling(store, "d-ec2", now));
  // No bill was asked of c-off, so its day stays unmarked.
  EXPECT_TRUE(bill_needs_reconciling(store, "c-off", now));

  // The charges went to the tenant's ledger as overhead.
  auto booked = core::read_usage_records(ts(), "1970-01-01", "1970-01-01");
  ASSERT_TRUE(booked);
  // One charge from each of the three opened backends, the disabled one included.
  ASSERT_EQ(booked->size(), 3u);
  const core::Record& r = booked->front();
  EXPECT_EQ(r.check, "overhead:idle");
  // 61 seconds round up to 2 minutes.
  EXPECT_EQ(r.minutes, 2u);
  EXPECT_EQ(r.cost_actual, 42u);
  EXPECT_EQ(r.waste, core::Waste::idle);
  EXPECT_EQ(r.repo.substr(0, 8), "backend-");

  // A day already done asks no bill again; a mark that cannot be written is
  // a failed heal and the next backend follows.
  log.clear();
  reconcile_bills(*service, backends, now + 60, open);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("bill"); }), 0);
  store->refuse_writes = true;
  log.clear();
  reconcile_bills(*service, backends, now + 86400, open);
  // Both bills are asked for, so the failed mark of d-ec2 did not stop the sweep before e-rented.
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.starts_with("bill"); }), 2);
  store->refuse_writes = false;
  std::vector<std::string> subjects;
  for (const Heal& h : failed_heals(*service->heals, ts(), now + 86400))
    if (h.kind == "billed.reconcile") {
      subjects.push_back(h.subject);
      // The sweep ran on 2025-12-16 but names 2025-12-15: a bill is reconciled for the day before
      // the sweep.
      EXPECT_EQ(h.detail, "marking the bill of " + h.subject + " for 2025-12-15 reconciled: the disk is full");
    }
  EXPECT_EQ(subjects, (std::vector<std::string>{"d-ec2", "e-rented"}));
}

TEST(OverheadRecord, ChargesBecomeUsageRecords) {
  exec::BackendProfile p;
  p.name = "ec2-eu";
  struct Case {
    exec::BackendEvent charge;
    uint64_t minutes;
    std::string tenant;
  };
  // Idle time counts minutes rounded up, and a span that ends before it starts gives 0 instead of
  // wrapping around. Storage gives 0 minutes even for a whole day. A charge with no tenant, or
  // with a name that is no valid tenant, goes to the install tenant.
  const Case cases[] = {
      {{"idle", "n", std::string("acme"), 100, 161, 1}, 2, "acme"},
      {{"idle", "n", std::nullopt, 100, 100, 1}, 0, "install"},
      {{"idle", "n", std::string("Not A Tenant!"), 100, 50, 1}, 0, "install"},
      {{"storage", "n", std::string("acme"), 0, 86400, 1}, 0, "acme"},
  };
  for (const auto& c : cases) {
    const core::Record r = overhead_usage_record(p, c.charge);
    EXPECT_EQ(r.minutes, c.minutes) << c.charge.kind << " " << c.charge.to - c.charge.from;
    EXPECT_EQ(r.tenant.str(), c.tenant);
    EXPECT_EQ(r.repo, "backend-ec2-eu");
    EXPECT_EQ(r.move, "n");
    EXPECT_EQ(r.check, "overhead:" + c.charge.kind);
    ASSERT_TRUE(r.life);
    EXPECT_EQ(r.life->detail, "overhead");
    EXPECT_EQ(r.life->undecided, "overhead");
  }
  EXPECT_EQ(overhead_usage_record(p, {"idle", "n", std::nullopt, 100, 50, 1}).seconds, 0u);
  const core::Record storage = overhead_usage_record(p, {"storage", "vol-1", std::string("acme"), 0, 86400, 7});
  EXPECT_EQ(storage.outcome, core::RunOutcome::cancelled);
  EXPECT_EQ(storage.kind, core::RunKind::run);
  EXPECT_EQ(storage.cost_actual, 7u);
  EXPECT_EQ(storage.waste, core::Waste::storage);
  EXPECT_EQ(storage.engine, std::string(core::kProgramVersion));
}

// A backend that hands over the events it is given and counts the reads of
// its profile.
class EventsBackend : public testing_backends::IdleBackend {
 public:
  explicit EventsBackend(std::vector<exec::BackendEvent> events) : events_(std::move(events)) {}
  exec::BackendProfile profile() const override {
    ++profile_reads;
    exec::BackendProfile p;
    p.name = "ec2-eu";
    return p;
  }
  // Hands the events over once; a second call returns an empty list.
  std::vector<exec::BackendEvent> take_events() override { return std::exchange(events_, {}); }
  // Mutable because profile() is const and still has to count its reads.
  mutable int profile_reads = 0;

 private:
  std::vector<exec::BackendEvent> events_;
};

using OverheadBooking = PlainServiceTest;

TEST_F(OverheadBooking, EventsAreBookedOneByOneAndALostOneIsSaid) {
  EventsBackend none({});
  EXPECT_EQ(book_backend_events(store, none), 0u);
  EXPECT_EQ(none.profile_reads, 0) << "no events: the profile is not read";

  // The empty tenant name of the second event sends it to the install tenant, so the two charges
  // land in different ledgers.
  EventsBackend two({{"idle", "i-1 idle", std::string("acme"), 1000, 1061, 42},
                     {"transfer", "nat-1", std::string(""), 1000, 2000, 5}});
  EXPECT_EQ(book_backend_events(store, two), 2u);
  // One profile read serves both events.
  EXPECT_EQ(two.profile_reads, 1);
  auto acme = core::read_usage_records(ts(), "1970-01-01", "1970-01-01");
  ASSERT_TRUE(acme);
  ASSERT_EQ(acme->size(), 1u);
  EXPECT_EQ(acme->front().minutes, 2u);
  auto install = core::read_usage_records(seam::TenantStore{seam::install_tenant(), store}, "1970-01-01", "1970-01-01");
  ASSERT_TRUE(install);
  ASSERT_EQ(install->size(), 1u);
  EXPECT_EQ(install->front().check, "overhead:transfer");

  EventsBackend lost({{"idle", "i-2 idle", std::string("acme"), 1000, 1060, 1}});
  store->refuse_appends = true;
  ::testing::internal::CaptureStderr();
  // The return value counts events that were booked, so a refused append gives 0 and is reported
  // on stderr.
  EXPECT_EQ(book_backend_events(store, lost), 0u);
  const std::string said = ::testing::internal::GetCapturedStderr();
  store->refuse_appends = false;
  EXPECT_TRUE(said.starts_with("halvorix: ec2-eu's overhead (i-2 idle) not booked: ")) << said;
}

}  // namespace
}  // namespace halvorix::daemon::plain_service_test
