// How each check of a judged move ends: its note line, its savings and the
// usage record of a fail-fast skip.

#include "daemon/service/judging/check_running.hpp"

#include <gtest/gtest.h>

#include "core/error_records.hpp"
#include "daemon/service/judging/check_run_end.hpp"
#include "daemon/service/judging/judging_rules.hpp"
#include "core/usage_ledger.hpp"
#include "daemon/tests/daemon_fixture.hpp"
#include "daemon/tests/idle_backend.hpp"
#include "store/series.hpp"

namespace halvorix::daemon {
namespace {

class CheckRunning : public test_fixture::StoreTest {};

// The leading mark tells the kinds of line apart: ✓ and ✗ for a verdict, - for a check that was
// not run or was stopped, ~ for a side matter that went wrong, … for word about a kept build. The
// expected strings are whole, so a change of wording has to be made here too.
TEST_F(CheckRunning, NoteLines) {
  EXPECT_EQ(not_affected_note("lint"), "✓ lint: not affected");
  EXPECT_EQ(not_run_note("bench", "test"), "- bench: not run, test already doomed the move");
  EXPECT_EQ(stopped_note("bench", "test"), "- bench: stopped, test already doomed the move");
  EXPECT_EQ(result_line("lint", true, true), "✓ lint (reused)");
  EXPECT_EQ(result_line("test", false, false), "✗ test");
  EXPECT_EQ(secret_use_note("test", "NPM_TOKEN"), "~ test: could not note the use of secret NPM_TOKEN");
  EXPECT_EQ(output_not_made_note("build", "dist"), "~ build: declared output dist was not made");
  EXPECT_EQ(judged_nothing_note("test", "no test ran"), "✗ test: judged nothing (no test ran)");
  EXPECT_EQ(config_note("test", "bad flag"), "✗ test: config: bad flag");
  EXPECT_EQ(build_kept_note("build", BuildKept::kept, "x86_64-linux"), "… build: build of x86_64-linux kept for its release");
  // The third argument is empty here and the line names no platform, unlike the kept build above.
  EXPECT_EQ(build_kept_note("build", BuildKept::not_kept_own_compute, ""), "… build: build not kept on Halvorix compute");

  // Two things are needed for a stop to count as doom: the error is a Cancelled with
  // kRunEndedUnread as its reason, and a check that doomed the move is known. The two calls below
  // take away one of them each.
  const Error stopped = core::error_from(core::Cancelled{std::string(kRunEndedUnread)});
  EXPECT_TRUE(stopped_by_doom(stopped, std::string("test")));
  EXPECT_FALSE(stopped_by_doom(stopped, std::nullopt));
  EXPECT_FALSE(stopped_by_doom(Error("exit 1"), std::string("test")));

  // The wait travels as a typed payload inside the Error, so it is found by its type and not by
  // its text. The ASSERT guards the dereference that follows.
  const Error wait = narrowed_red_wait("test");
  ASSERT_TRUE(wait.payload_as<core::Waiting>());
  EXPECT_EQ(wait.payload_as<core::Waiting>()->why,
            "scoping: test failed narrowed to the affected crates; it runs again whole before any red is charged");
}

TEST_F(CheckRunning, AReuseSavesItsSecondsAndMinutes) {
  Savings s;
  // Seconds and minutes are each rounded up: 61.2 s becomes 62 seconds and 2 minutes, and 2
  // minutes at 5 each cost 10.
  add_reuse(s, 61.2, 5);
  EXPECT_EQ(s.seconds, 62u);
  EXPECT_EQ(s.cost, 10u);  // two whole minutes
  // Rounding is done per reuse, before adding: 0.4 s counts as one second and one whole minute,
  // giving 62 + 1 = 63 and 10 + 5 = 15. Rounding the sum of 61.6 s instead would leave 62 and 10.
  add_reuse(s, 0.4, 5);
  EXPECT_EQ(s.seconds, 63u);
  EXPECT_EQ(s.cost, 15u);
}

TEST_F(CheckRunning, AFailFastSkipIsBookedWithItsExpectedMinutes) {
  EXPECT_EQ(expected_minutes(ts, "bench--k"), 0u);  // nothing recorded
  // The median of 130 s is 2.17 minutes, rounded up to 3. The mean of 210 s would give 4, so the
  // expected value tells the two apart.
  for (double secs : {100.0, 130.0, 400.0}) ASSERT_TRUE(store::record_duration(ts, "bench--k", secs));
  EXPECT_EQ(expected_minutes(ts, "bench--k"), 3u);  // median 130 s

  FailFastSkip skip;
  skip.tenant = ts.tenant;
  skip.repo = "o/r";
  skip.move = "feature";
  skip.check = "bench";
  skip.now = 1700000000;
  skip.saved_minutes = 3;
  ASSERT_TRUE(book_fail_fast(ts, skip));
  // The bounds are wide enough that the record is found whatever day it is filed under.
  auto records = core::read_usage_records(ts, "0000-00-00", "9999-12-31");
  ASSERT_TRUE(records) << records.error().to_string();
  ASSERT_EQ(records->size(), 1u);
  const core::Record& r = records->front();
  EXPECT_EQ(r.kind, core::RunKind::skipped);
  // The skip is booked as a cancelled run of zero length: no minutes used and no waste, with the
  // expected minutes kept apart in saved_minutes.
  EXPECT_EQ(r.outcome, core::RunOutcome::cancelled);
  EXPECT_EQ(r.waste, std::nullopt);
  EXPECT_EQ(r.minutes, 0u);
  EXPECT_EQ(r.saved_minutes, 3u);
  EXPECT_EQ(r.started, r.ended);
  ASSERT_TRUE(r.life);
  EXPECT_EQ(r.life->stop, core::Stop::superseded);
  EXPECT_EQ(r.life->detail, "fail_fast");
  EXPECT_EQ(r.life->undecided, "unplaced");
}

// A backend that only has a name.
class Named final : public testing_backends::IdleBackend {
 public:
  explicit Named(std::string name) : name_(std::move(name)) {}
  exec::BackendProfile profile() const override {
    exec::BackendProfile p;
    p.name = name_;
    return p;
  }

 private:
  std::string name_;
};

// The usability rules below are called with this local type, whose one field to read is `off`.
struct Offering {
  bool off = false;
};

// What the store keeps of a check per backend, and which backends the
// names listed for them leave usable.
TEST_F(CheckRunning, TheRulesOfBackendsAndOfWhatIsKeptOfACheck) {
  // The backend is part of the key a duration is stored under, while the lookups below take
  // backend and key apart. The median of 10, 40 and 20 is 20.
  for (double secs : {10.0, 40.0, 20.0}) ASSERT_TRUE(store::record_duration(ts, "rk--on--box", secs));
  EXPECT_TRUE(has_durations_on(ts, "box", "rk"));
  EXPECT_FALSE(has_durations_on(ts, "other", "rk"));
  EXPECT_EQ(durations_by_backend(ts, "box", "rk"), (std::pair<std::string, double>{"box", 20}));
  EXPECT_EQ(durations_by_backend(ts, "other", "rk"), std::nullopt);
  // Disk samples are filed here under the check's name and memory samples under the key, and the
  // queries take both names. Asking for the disk samples of "test" finds nothing, though "rk" has
  // memory samples.
  ASSERT_TRUE(store::record_disk_samples(ts, "lint", "r", 5));
  ASSERT_TRUE(store::record_memory_samples(ts, "rk", "r", 5));
  EXPECT_TRUE(has_disk_samples(ts, "rk", "lint"));
  EXPECT_TRUE(has_memory_samples(ts, "rk", "lint"));
  EXPECT_FALSE(has_disk_samples(ts, "rk", "test"));

  const Named box("box"), gone("gone");
  EXPECT_TRUE(name_not_listed(box, {"a", "b"}));
  EXPECT_FALSE(name_not_listed(box, {"a", "box"}));

  using Offerings = std::map<std::string, Offering>;
  const std::map<std::string, std::vector<std::string>> listed{{"box", {"gpu", "arm"}}, {"gone", {"gpu"}}, {"empty", {}}};
  EXPECT_TRUE(nothing_usable_on(Named("elsewhere"), listed, std::map<std::string, Offerings>{}));
  EXPECT_TRUE(nothing_usable_on(Named("empty"), listed, std::map<std::string, Offerings>{}));
  // An offering with no record counts as usable, so an empty record map does not rule out "gone".
  EXPECT_FALSE(nothing_usable_on(gone, listed, std::map<std::string, Offerings>{}));
  // Each listed name has to be off before the backend is ruled out; in the next line "arm" has no
  // record and keeps box usable.
  EXPECT_TRUE(nothing_usable_on(box, listed, std::map<std::string, Offerings>{{"box", {{"gpu", {true}}, {"arm", {true}}}}}));
  EXPECT_FALSE(nothing_usable_on(box, listed, std::map<std::string, Offerings>{{"box", {{"gpu", {true}}}}}));

  // One group with one usable member is enough: "x" has only the switched-off gpu, but "y" also
  // has arm. An empty group, as "y" is below, offers nothing.
  EXPECT_TRUE(has_usable_group(Offerings{{"gpu", {true}}}, {{"x", {"gpu"}}, {"y", {"gpu", "arm"}}}));
  EXPECT_FALSE(has_usable_group(Offerings{{"gpu", {true}}}, {{"x", {"gpu"}}, {"y", {}}}));
}

// Only the install's own compute asks for a fair-share grant: regeneration
// keeps the grant it got, the judge asks without keeping one.
TEST_F(CheckRunning, FairShareGrantsAreAskedOfTheInstallsOwnComputeOnly) {
  // Both records have the same kind, so the opposite answers below come from the backend's name
  // and not from its kind.
  BackendsInForce records;
  records["halvorix-1"].backend.kind = config::Kind::local;
  records["box"].backend.kind = config::Kind::local;
  const exec::FairKey book{dir.string(), "acme", "acme/app"};
  std::vector<std::string> granted;
  EXPECT_TRUE(fair_grant_filter(Named("box"), records, book, granted));
  EXPECT_TRUE(granted.empty());
  EXPECT_FALSE(fair_grant_filter(Named("halvorix-1"), records, book, granted));
  EXPECT_EQ(granted, std::vector<std::string>{"halvorix-1"});
  EXPECT_TRUE(fair_grant_judge(Named("box"), records, book, 3));
  // Without a FairKey the judge's call answers for halvorix-1 as it does for box; only with the
  // book does the answer change.
  EXPECT_TRUE(fair_grant_judge(Named("halvorix-1"), records, std::nullopt, 3));
  EXPECT_FALSE(fair_grant_judge(Named("halvorix-1"), records, book, 3));
}

}  // namespace
}  // namespace halvorix::daemon
