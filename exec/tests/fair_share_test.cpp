#include "exec/fair_share.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/file_read.hpp"
#include "exec/tests/chooser_fixtures.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::exec::fair_share_test {

using chooser_fixtures::FakeBackend;
using chooser_fixtures::own_profile;

// Every test has a home of its own, so the process-wide table's entries of
// one test never meet another's.
class FairShare : public ::testing::Test {
 protected:
  testing::TempDir home{"fair"};
  FairKey key(std::string_view name) { return fair_key(home.path(), "acme", name); }
  std::string file_text(std::string_view backend) {
    auto text = base::read_file_if_exists(fair_file_path(home.path(), backend));
    return text && *text ? **text : std::string("(none)");
  }
};

TEST_F(FairShare, KeysAndFileNames) {
  EXPECT_EQ(fair_key("/h", "acme", "web"), (FairKey{"/h", "acme", "acme/web"}));
  EXPECT_EQ(fair_key_parts("/h", "acme"), (FairKey{"/h", "acme", "acme"}));
  EXPECT_EQ(fair_file_path("/h", "halvorix-1"), fs::path("/h/backends-state/fair-halvorix-1.json"));
  // One "_" a character: a dot, a slash, an underscore and a two-byte letter.
  EXPECT_EQ(fair_file_path("/h", "a.b/c_d\xC3\xA9z"), fs::path("/h/backends-state/fair-a_b_c_d_z.json"));
}

TEST_F(FairShare, SlotCheckHoldsASlotOnlyForRecentWaitersWithFewerRunning) {
  const uint64_t now = 1'000'000;
  const std::string refusal =
      "fair share: pool is shared, and its next slot goes to work waiting with fewer jobs running there (projects "
      "take turns)";
  // No entry: nothing to object.
  EXPECT_EQ(fair_slot_check(key("a"), "pool", 0, now), std::nullopt);

  (void)fair_note_usage(key("a"), "pool");  // a runs 1
  (void)fair_note_usage(key("c"), "pool");  // c runs 1
  fair_note_waiting(key("b"), "pool", now - 59);  // b runs 0, noted 59 s ago
  fair_note_waiting(key("c"), "pool", now);       // c runs as many as a
  fair_note_waiting(key("d"), "pool", now - 60);  // d noted a minute ago

  struct Case {
    const char* name;
    std::string asker;
    uint32_t free;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"one eligible waiter (b) and one free slot", "a", 1, true},
      {"more free slots than eligible waiters", "a", 2, false},
      {"a key running nothing is never held back", "b", 0, false},
  };
  for (const auto& c : cases) {
    auto answer = fair_slot_check(key(c.asker), "pool", c.free, now);
    if (c.refused) EXPECT_EQ(answer, refusal) << c.name;
    else EXPECT_EQ(answer, std::nullopt) << c.name;
  }
  // b's note ages past 59 s: no slot is held back any more.
  EXPECT_EQ(fair_slot_check(key("a"), "pool", 0, now + 1), std::nullopt);
  // Starting removes the slot note (and only that one).
  fair_note_waiting(key("b"), "pool", now);
  (void)fair_note_usage(key("b"), "pool");
  auto entry = fair_entry_snapshot(home.path().string(), "pool");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->slot_waiting.contains("acme/b"));
  EXPECT_TRUE(entry->budget_waiting.contains("acme/b"));
}

TEST_F(FairShare, BudgetShareAndReservations) {
  const uint64_t now = 2'000'000;
  // A lone key has the whole limit as its share.
  const FairWindow w{3600, 3, 0, false};
  EXPECT_EQ(fair_budget_check(key("a"), "pool", w, 1, true, now), std::nullopt);
  // A probe reserves nothing; a commit does: two granted, one probe, one left.
  EXPECT_EQ(fair_budget_check(key("a"), "pool", w, 1, false, now), std::nullopt);
  EXPECT_EQ(fair_budget_check(key("a"), "pool", w, 1, true, now + 1), std::nullopt);
  EXPECT_EQ(fair_budget_check(key("a"), "pool", w, 2, true, now + 2),
            "fair share: pool's job budget of 3 an hour is spent (0 created); your share 3, you used 2");
  // Reservations live 119 s.
  EXPECT_EQ(fair_budget_check(key("a"), "pool", w, 2, false, now + 120), std::nullopt);
  EXPECT_EQ(fair_budget_check(key("a"), "pool", w, 3, false, now + 121), std::nullopt);

  // A limit of 5 shared by 10 active keys: a share of 1, never 0.
  for (int i = 0; i < 9; ++i) fair_note_waiting(key(fmt::format("k{}", i)), "wide", now);
  auto shared = fair_budget_check(key("z"), "wide", FairWindow{3600, 5, 5, false}, 1, false, now);
  ASSERT_TRUE(shared);
  EXPECT_NE(shared->find("your share 1, you used 0"), std::string::npos) << *shared;
}

TEST_F(FairShare, SpentBudgetSaysWhenTheNextJobMayStart) {
  // Clock-hour windows: 30 s before the next full hour.
  const uint64_t hour = 3600 * 500;
  EXPECT_EQ(fair_budget_check(key("a"), "clock", FairWindow{3600, 2, 2, true}, 1, true, hour + 3570),
            "fair share: clock's job budget of 2 an hour is spent (2 created); your share 2, you used 0; next job in "
            "30 s");
  // Rolling, spent only by creations the backend counts: no suffix.
  EXPECT_EQ(fair_budget_check(key("a"), "rolling", FairWindow{86400, 2, 2, false}, 1, true, hour),
            "fair share: rolling's job budget of 2 a day is spent (2 created); your share 2, you used 0");
  // Rolling with a creation recorded here: the oldest one leaving the window.
  ASSERT_EQ(fair_budget_check(key("a"), "made", FairWindow{600, 1, 0, false}, 1, true, hour), std::nullopt);
  save_fair_usage(fair_note_usage(key("a"), "made"), hour);
  EXPECT_EQ(fair_budget_check(key("a"), "made", FairWindow{600, 1, 1, false}, 1, true, hour + 100),
            "fair share: made's job budget of 1 600 s is spent (1 created); your share 1, you used 1; next job in 500 s");
}

TEST_F(FairShare, SharedBudgetKeepsWhatIsLeftForWaitersAndWakesOnlyThem) {
  const uint64_t now = 3'000'000;
  const std::string home_text = home.path().string();
  std::vector<std::string> woken;
  // The waker takes the table's lock itself: it runs after the lock is given up.
  auto waker = [&](std::string name) {
    return [&woken, name, home_text] {
      woken.push_back(name);
      (void)fair_entry_snapshot(home_text, "pool");
    };
  };
  fair_register_waker(home_text, "acme", waker("acme"));
  fair_register_waker(home_text, "bolt", waker("bolt"));
  fair_register_waker(home_text, "cold", waker("cold"));

  // a has made 2 of a limit of 4; b waits having used nothing; c waits having
  // used as much as a (it is kept nothing).
  const FairKey a = key("a");
  const FairKey b = fair_key(home.path(), "bolt", "b");
  const FairKey c = fair_key(home.path(), "cold", "c");
  const FairWindow open{3600, 4, 0, false};
  ASSERT_EQ(fair_budget_check(a, "pool", open, 2, true, now), std::nullopt);
  for (int i = 0; i < 2; ++i) save_fair_usage(FairTicket{a, "pool"}, now);
  ASSERT_EQ(fair_budget_check(c, "pool", open, 2, true, now), std::nullopt);
  for (int i = 0; i < 2; ++i) save_fair_usage(FairTicket{c, "pool"}, now);
  fair_note_waiting(b, "pool", now);
  fair_note_waiting(c, "pool", now);
  woken.clear();

  // 4 - 2 = 2 left (the backend counts the two of c's machines that are
  // gone); a's share is 4 / 3 = 1 and it used 2: b is kept 1.
  EXPECT_EQ(fair_budget_check(a, "pool", FairWindow{3600, 4, 2, false}, 2, true, now + 5),
            "fair share: pool's job budget of 4 an hour is shared; your share 1, you used 2; the 2 left are kept for "
            "work waiting that has used less of its share (projects take turns)");
  EXPECT_EQ(woken, std::vector<std::string>{"bolt"});
}

TEST_F(FairShare, UsageFileKeepsTheWindowAndIsReadBackOnce) {
  const uint64_t now = 3600 * 1000 + 10;
  // A creation before any budget check is dropped: no file.
  save_fair_usage(fair_note_usage(key("a"), "pool"), now);
  EXPECT_EQ(file_text("pool"), "(none)");

  const FairWindow w{3600, 10, 0, true};
  ASSERT_EQ(fair_budget_check(key("a"), "pool", w, 1, true, now), std::nullopt);
  save_fair_usage(FairTicket{key("a"), "pool"}, now);
  ASSERT_EQ(fair_budget_check(key("b"), "pool", w, 1, true, now), std::nullopt);
  save_fair_usage(FairTicket{key("b"), "pool"}, now + 5);
  EXPECT_EQ(file_text("pool"), fmt::format(R"({{"acme/a":[{}],"acme/b":[{}]}})", now, now + 5));

  // The next hour, before any budget check: a's times have left the window
  // and its key is written empty; a budget check prunes it.
  save_fair_usage(FairTicket{key("b"), "pool"}, now + 3600);
  EXPECT_EQ(file_text("pool"), fmt::format(R"({{"acme/a":[],"acme/b":[{}]}})", now + 3600));
  ASSERT_EQ(fair_budget_check(key("b"), "pool", w, 1, true, now + 3601), std::nullopt);
  save_fair_usage(FairTicket{key("b"), "pool"}, now + 3602);
  EXPECT_EQ(file_text("pool"), fmt::format(R"({{"acme/b":[{},{}]}})", now + 3600, now + 3602));

  // An entry that starts afresh (as after a restart; a home spelled
  // differently reads the same file) starts from what the file kept.
  const FairKey again = fair_key(home.path() / ".", "acme", "b");
  EXPECT_EQ(fair_budget_check(again, "pool", FairWindow{3600, 1, 1, true}, 1, false, now + 3603),
            "fair share: pool's job budget of 1 an hour is spent (1 created); your share 1, you used 2; next job in "
            "3587 s");
  // A malformed file is ignored whole.
  std::ofstream(fair_file_path(home.path(), "bad")) << fmt::format(R"({{"acme/a":[{},-2]}})", now - 1);
  EXPECT_EQ(fair_budget_check(key("a"), "bad", FairWindow{3600, 1, 1, false}, 1, false, now),
            "fair share: bad's job budget of 1 an hour is spent (1 created); your share 1, you used 0");
}

TEST_F(FairShare, FairUsedCountsTheWindowAndLiveReservations) {
  FairEntry e;
  e.window_secs = 3600;
  e.made["k"] = {6400, 6401, 7199, 7200, 9000};
  EXPECT_EQ(fair_used(e, "k", 10000), 4u);  // rolling: from 6,401
  e.clock_hour = true;
  EXPECT_EQ(fair_used(e, "k", 10000), 2u);  // whole hours: from 7,200
  e.grants["k"] = {{9990, 2}, {9995, 1}};
  EXPECT_EQ(fair_used(e, "k", 10000), 5u);
  EXPECT_EQ(fair_used(e, "none", 10000), 0u);
}

TEST_F(FairShare, GrantAsksTheBackendAndReleaseWakesRecentWaiters) {
  const std::string home_text = home.path().string();
  FakeBackend backend(own_profile("halvorix-1"));
  config::Backend entry;
  entry.kind = config::Kind::brindlow;  // no runs of this process there
  entry.capacity = 1;

  // Without a creation budget only slots count.
  EXPECT_EQ(fair_share_grant(key("a"), backend, entry, 0, true), std::nullopt);
  const FairTicket running = fair_note_usage(key("a"), "halvorix-1");
  fair_note_waiting(key("b"), "halvorix-1");
  EXPECT_NE(fair_share_grant(key("a"), backend, entry, 1, true), std::nullopt);

  // With a budget, a backend that cannot count its machines is granted on
  // slots alone; one that counts them is held to the budget.
  entry.capacity = 5;
  backend.prof.limits.creations_per_hour = 1;
  backend.load.status = 1;
  backend.load.created = 1;
  EXPECT_EQ(fair_share_grant(key("a"), backend, entry, 1, false), std::nullopt);
  backend.load.status = 0;
  auto spent = fair_share_grant(key("a"), backend, entry, 1, false);
  ASSERT_TRUE(spent);
  EXPECT_TRUE(spent->starts_with("fair share: halvorix-1's job budget of 1 an hour is spent (1 created)")) << *spent;

  // The ticket given back: a's count falls; b, waiting for a slot, is woken
  // through its tenant's waker (work is keyed per project).
  int woken = 0;
  fair_register_waker(home_text, "acme", [&woken] { ++woken; });
  fair_release(running);
  EXPECT_EQ(woken, 1);
  EXPECT_FALSE(fair_entry_snapshot(home_text, "halvorix-1")->running.contains("acme/a"));
  fair_release(running);  // never below 0
  EXPECT_FALSE(fair_entry_snapshot(home_text, "halvorix-1")->running.contains("acme/a"));
}

TEST(FairTurn, AnotherRecentWaiterWithFewerRunningGoesFirst) {
  const uint64_t now = 1'000'000;
  const std::map<std::string, uint32_t> running = {{"one", 1}, {"two", 2}, {"me", 2}};
  struct Case {
    uint32_t mine;
    const char* name;
    uint64_t seen;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {2, "one", now - 10, true},      // fewer running than me
      {2, "two", now - 10, false},     // as many as me
      {2, "idle", now - 10, true},     // runs nothing there, I run some
      {0, "idle", now - 10, false},    // neither runs anything
      {2, "one", now - 59, true},      // still recent
      {2, "one", now - 60, false},     // a minute ago is not recent
      {2, "one", now + 30, true},      // seen "later than now" counts as now
      {2, "me", now, false},           // never blocked by myself
  };
  for (const Case& c : cases)
    EXPECT_EQ(fair_turn_blocked("me", c.mine, now, running, c.name, c.seen), c.blocked) << c.name << " " << now - c.seen;
}

TEST_F(FairShare, ReleaseWakesOnlyOtherRecentWaitersAndNeedsItsEntry) {
  const std::string home_text = home.path().string();
  const uint64_t now = 2'000'000;
  // An entry that is gone: nothing changes and no one is woken.
  int gone_woken = 0;
  fair_register_waker(home_text, "late", [&] { ++gone_woken; });
  fair_release(FairTicket{fair_key(home.path(), "late", "x"), "nowhere"}, now);
  EXPECT_EQ(gone_woken, 0);

  std::map<std::string, int> woken;
  for (const char* t : {"own", "t59", "t60"}) fair_register_waker(home_text, t, [&woken, t] { ++woken[t]; });
  const FairTicket mine = fair_note_usage(fair_key(home.path(), "own", "x"), "pool");
  fair_note_waiting(fair_key(home.path(), "own", "x"), "pool", now);
  fair_note_waiting(fair_key(home.path(), "t59", "x"), "pool", now - 59);
  fair_note_waiting(fair_key(home.path(), "t60", "x"), "pool", now - 60);
  fair_release(mine, now);
  EXPECT_EQ(woken, (std::map<std::string, int>{{"t59", 1}}));
}

}  // namespace halvorix::exec::fair_share_test

namespace halvorix::exec::fair_share_test {

// The usage file is read whole under the JSON reading rules: a file that
// holds anything but one object of lists of whole seconds (here a byte-order
// mark before it, or a negative time) is not taken in at all.
TEST_F(FairShare, TheUsageFileIsReadWholeOrNotAtAll) {
  const uint64_t now = 3'000'000;
  const std::pair<std::string, size_t> cases[] = {
      {R"({"acme/a": [2999000, 2999500]})", 2},
      {"\xEF\xBB\xBF{\"acme/a\": [2999000, 2999500]}", 0},
      {R"({"acme/a": [2999000, -1]})", 0},
  };
  int n = 0;
  for (const auto& [text, times] : cases) {
    const std::string backend = fmt::format("pool{}", n++);
    std::filesystem::create_directories(fair_file_path(home.path(), backend).parent_path());
    std::ofstream(fair_file_path(home.path(), backend), std::ios::binary) << text;
    (void)fair_budget_check(key("a"), backend, FairWindow{3600, 10, 0, false}, 1, false, now);
    auto entry = fair_entry_snapshot(home.path().string(), backend);
    ASSERT_TRUE(entry) << text;
    const auto made = entry->made.find("acme/a");
    EXPECT_EQ(made == entry->made.end() ? 0 : made->second.size(), times) << text;
  }
}

}  // namespace halvorix::exec::fair_share_test
