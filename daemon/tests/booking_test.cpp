// Booking move verdicts: the verdict file, its facts, its index entries and
// pointers, the readers of one purpose each, forgetting, and the index
// queries with their repairs.

#include "daemon/service/booking/booking.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "core/verdict_facts.hpp"
#include "store/disk_store.hpp"
#include "store/record_files.hpp"
#include "store/series.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::booking_test {

class Booking : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testing::make_temp_dir("hx-booking");
    ASSERT_FALSE(home.empty());
    ts.store = std::make_shared<store::DiskStore>(home);
  }
  void TearDown() override { std::filesystem::remove_all(home); }
  std::optional<std::string> get(std::string_view key) { return seam::store_read(ts, key).value(); }
  bool has(std::string_view key) { return get(key).has_value(); }
  std::vector<core::Fact> facts_of(uint64_t at) {
    return core::read_facts_day(ts, core::format_day(at)).value().facts;
  }
  std::vector<std::string> keys(std::string_view dir) { return store::list_record_keys(ts, dir).value(); }

  std::filesystem::path home;
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), nullptr};
};

MoveVerdict verdict(std::string head, std::string commit, uint64_t at, bool green = true) {
  MoveVerdict v;
  v.repo = "acme/app";
  v.from = "fix";
  v.to = "main";
  v.head = std::move(head);
  v.to_sha = "t1";
  v.commit = std::move(commit);
  v.green = green;
  v.checks = {{"test", green ? "green" : "red"}};
  if (!green) v.reds = {"test"};
  v.backend = "local";
  v.engine = "0.1.0 j10 g1";
  v.config = "0123456789abcdef0123456789abcdef01234567";
  v.at = at;
  v.tree = "tree1";
  return v;
}

TEST_F(Booking, FilesOfOneVerdict) {
  const MoveVerdict v = verdict("h1", "c1", 1700000000);
  ASSERT_TRUE(book_move_verdict(ts, v));
  const std::string key = "verdicts/acme__app/c1-0123456789abcdef.json";
  EXPECT_EQ(get(key), core::write_move_verdict(v));
  const std::string stem = "18446744072009551615-c1-0123456789abcdef";
  EXPECT_EQ(get("vindex/acme__app/head/h1/" + stem), key);
  EXPECT_EQ(get("vindex/acme__app/from/fix/" + stem), key);
  EXPECT_EQ(get("vindex/acme__app/at/" + stem), key);
  EXPECT_EQ(get("trees/acme__app/tree1-0123456789abcdef"), "c1");
  EXPECT_EQ(get("heads/acme__app/h1"), "c1 " + v.config);
  EXPECT_EQ(get("headmoves/acme__app/h1/fix/main"), "c1 " + v.config);
  store::dirty_set().wait_flushed();
  EXPECT_EQ(replay_bookings(ts).value(), 0u) << "its entry is dropped once its files are on disk";
  EXPECT_EQ(get("bookings/acme__app/journal.log"), "");
  ASSERT_EQ(facts_of(v.at).size(), 1u);

  // Booked again at the same time: the same bytes, and no facts again.
  ASSERT_TRUE(book_move_verdict(ts, v));
  EXPECT_EQ(facts_of(v.at).size(), 1u);

  EXPECT_EQ(verdict_for_head(ts, "acme/app", "h1").value(), v);
  EXPECT_EQ(verdict_for_headmove(ts, "acme/app", "h1", "fix", "main").value(), v);
  EXPECT_EQ(verdict_for_tree(ts, "acme/app", "tree1", v.config).value(), v);
  EXPECT_EQ(verdict_for_headmove(ts, "acme/app", "h1", "fix", "dev").value(), std::nullopt);
  EXPECT_EQ(latest_head_verdict(ts, "acme/app", "h1", v.config).value(), v);
  EXPECT_EQ(latest_branch_verdict(ts, "acme/app", "fix", std::string_view("h")).value(), v);
  EXPECT_EQ(latest_branch_verdict(ts, "acme/app", "fix", std::string_view("x")).value(), std::nullopt);
}

TEST_F(Booking, KeyFormsAndEdges) {
  EXPECT_EQ(verdict_file_path("acme/app", "c", "short"), "verdicts/acme__app/c-short.json");
  EXPECT_EQ(verdict_file_path("acme/app", "..c d", "a b/c.0123456789abcdef"),
            "verdicts/acme__app/c_d-a_b_c.0123456789.json");
  EXPECT_EQ(verdict_file_path("acme/app", "", ""), "verdicts/acme__app/-.json");
  const std::string head(40, 'a');
  EXPECT_EQ(head_pointer_key("acme/app", head), "heads/acme__app/" + head);
  EXPECT_EQ(head_pointer_key("acme/app", "..c d"), "heads/acme__app/c_d");
  EXPECT_EQ(head_pointer_key("acme/app", "..."), "heads/acme__app/-");
  EXPECT_EQ(head_pointer_key("acme/app", ""), "heads/acme__app/-");
  EXPECT_EQ(head_pointer_key("o/x", "a/b"), "heads/o__x/a_b");
  MoveVerdict v = verdict("", "c2", 0);
  v.from = "";
  v.tree = "";
  ASSERT_TRUE(book_move_verdict(ts, v));
  EXPECT_TRUE(has("vindex/acme__app/head/_/18446744073709551615-c2-0123456789abcdef"));
  EXPECT_TRUE(has("headmoves/acme__app/-/-/main"));
  EXPECT_TRUE(has("heads/acme__app/-"));
  EXPECT_TRUE(keys("trees").empty());
}

TEST_F(Booking, GreenOverRedCorrectsAndMovesEntries) {
  MoveVerdict red = verdict("h1", "c1", 100, false);
  ASSERT_TRUE(book_move_verdict(ts, red));
  // The same commit and config, green, for another head and later.
  MoveVerdict green = verdict("h2", "c1", 200, true);
  ASSERT_TRUE(book_move_verdict(ts, green));
  auto facts = facts_of(200);
  // The red's signature and verdict facts were on the same day; then the
  // correction with its wrong red's signature, and the green verdict.
  ASSERT_EQ(facts.size(), 5u);
  EXPECT_EQ(facts[0].kind, "signature");
  EXPECT_EQ(facts[2].kind, "correction");
  EXPECT_EQ(facts[3].data["failure"], "wrong_red");
  EXPECT_EQ(facts[4].id, core::live_verdict_fact(green).id);
  EXPECT_TRUE(keys("vindex/acme__app/head/h1").empty()) << "the old entries are closed";
  EXPECT_EQ(keys("vindex/acme__app/head/h2").size(), 1u);
  EXPECT_EQ(keys("vindex/acme__app/at").size(), 1u);
  // The old head's pointer names a verdict that is now another head's.
  EXPECT_EQ(verdict_for_head(ts, "acme/app", "h1").value(), std::nullopt);
}

TEST_F(Booking, ARedItemLeavesItsFailureSignature) {
  MoveVerdict red = verdict("h1", "c1", 100, false);
  red.secs = 600;
  core::WorkItem item;
  item.check = "test";
  item.repro = "cargo test";
  item.failed = {"tests::b"};
  item.excerpt = "test tests::b ... FAILED\ntest result: FAILED. 1 passed; 1 failed";
  red.items = {item};
  ASSERT_TRUE(book_move_verdict(ts, red));
  ASSERT_TRUE(book_move_verdict(ts, red));  // the same booking again adds nothing
  std::vector<core::Fact> signatures;
  for (const core::Fact& f : facts_of(100))
    if (f.kind == "signature") signatures.push_back(f);
  ASSERT_EQ(signatures.size(), 1u);
  EXPECT_EQ(signatures[0].id, "sig:verdict:acme/app:h1:100:test");
  // Read from the item's repro and failures; its excerpt is not.
  EXPECT_EQ(signatures[0].data["sample"], "cargo test tests::b");
  EXPECT_EQ(signatures[0].data["fingerprint"], "red:test");
  EXPECT_EQ(signatures[0].data["minutes_lost"], 10);
  EXPECT_TRUE(core::red_signature_facts(verdict("h2", "c2", 100, true), "live", "exact").empty());
}

TEST_F(Booking, PointerWithoutVerdictAndBackfill) {
  ASSERT_TRUE(seam::store_write(ts, "heads/acme__app/h9", "c9 cfg"));
  EXPECT_EQ(verdict_for_head(ts, "acme/app", "h9").value(), std::nullopt);

  // Verdicts booked before the pointers existed: the newest of each head wins.
  const MoveVerdict older = verdict("h1", "c1", 100);
  const MoveVerdict newer = verdict("h1", "c2", 200);
  for (const MoveVerdict& v : {older, newer})
    ASSERT_TRUE(seam::store_write(ts, verdict_file_path(v.repo, v.commit, v.config), core::write_move_verdict(v)));
  EXPECT_EQ(backfill_head_pointers(ts, "acme/app").value(), 1u);
  EXPECT_EQ(get("heads/acme__app/h1"), "c2 " + newer.config);
  EXPECT_EQ(get("heads/acme__app/_indexed"), "1");
  // With its marker there (even empty) it does nothing.
  ASSERT_TRUE(seam::store_remove(ts, "heads/acme__app/h1"));
  ASSERT_TRUE(seam::store_write(ts, "heads/acme__app/_indexed", ""));
  EXPECT_EQ(backfill_head_pointers(ts, "acme/app").value(), 0u);
  EXPECT_FALSE(has("heads/acme__app/h1"));
}

TEST_F(Booking, ForgetAndDrop) {
  MoveVerdict v = verdict("h1", "c1", 100, false);
  v.keys = {{"test", "k-red", ""}, {"lint", "k-green", ""}};
  ASSERT_TRUE(store::write_result(ts, "k-red", store::Outcome{false, 3, {}}, "log"));
  ASSERT_TRUE(store::write_result(ts, "k-green", store::Outcome{true, 3, {}}, "log"));
  ASSERT_TRUE(book_move_verdict(ts, v));
  EXPECT_EQ(forget_verdict(ts, v).value(), 1u);
  EXPECT_FALSE(store::read_result(ts, "k-red"));
  EXPECT_TRUE(store::read_result(ts, "k-green"));
  EXPECT_EQ(verdict_for_head(ts, "acme/app", "h1").value(), std::nullopt);
  EXPECT_EQ(verdict_for_tree(ts, "acme/app", "tree1", v.config).value(), std::nullopt);
  EXPECT_TRUE(recent_verdicts(ts, "acme/app", kAllVerdicts).value().empty());

  ASSERT_TRUE(book_move_verdict(ts, verdict("h2", "c2", 200)));
  ASSERT_TRUE(book_move_verdict(ts, verdict("h3", "c3", 300)));
  EXPECT_EQ(drop_branch_verdicts(ts, "acme/app", "fix").value(), 2u);
  EXPECT_TRUE(list_repo_verdicts(ts, "acme/app").value().empty());
}

TEST_F(Booking, IndexOrderAndRepairs) {
  // Equal times come back in the order of their stems; newer first.
  ASSERT_TRUE(book_move_verdict(ts, verdict("h1", "cb", 100)));
  ASSERT_TRUE(book_move_verdict(ts, verdict("h2", "ca", 100)));
  ASSERT_TRUE(book_move_verdict(ts, verdict("h3", "cc", 300)));
  auto all = branch_verdicts(ts, "acme/app", "fix", kAllVerdicts).value();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].commit, "cc");
  EXPECT_EQ(all[1].commit, "ca");
  EXPECT_EQ(all[2].commit, "cb");
  EXPECT_EQ(recent_verdicts(ts, "acme/app", 2).value().size(), 2u);

  // A verdict file deleted by hand: its entries are closed as they are met.
  ASSERT_TRUE(seam::store_remove(ts, verdict_file_path("acme/app", "cc", all[0].config)));
  auto left = branch_verdicts(ts, "acme/app", "fix", kAllVerdicts).value();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(keys("vindex/acme__app/from/fix").size(), 2u);

  // Entries lost between a verdict write and its entries come back once per
  // process: an earlier process's marker starts a rebuild.
  ASSERT_TRUE(seam::store_remove(ts, keys("vindex/acme__app/at").back()));
  ASSERT_TRUE(seam::store_write(ts, "vindex/acme__app/built", "1 2"));
  EXPECT_EQ(recent_verdicts(ts, "acme/app", kAllVerdicts).value().size(), 2u);
  EXPECT_EQ(get("vindex/acme__app/built"), verdict_index_stamp());

  // A verdict file that does not read fails the build, and with it every
  // query of the repo, until it reads or is removed.
  ASSERT_TRUE(seam::store_write(ts, verdict_file_path("acme/app", "ca", all[0].config), "{"));
  ASSERT_TRUE(seam::store_write(ts, "vindex/acme__app/built", "1 3"));
  auto failed = recent_verdicts(ts, "acme/app", kAllVerdicts);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("does not read"), std::string::npos);
  ASSERT_TRUE(seam::store_remove(ts, verdict_file_path("acme/app", "ca", all[0].config)));
  EXPECT_EQ(recent_verdicts(ts, "acme/app", kAllVerdicts).value().size(), 1u);

  // Branches whose file-safe names collide share a directory: each query
  // takes only its own branch's verdicts, and leaves the other's entries.
  MoveVerdict slash = verdict("h4", "cd", 400);
  slash.from = "a/b";
  MoveVerdict under = verdict("h5", "ce", 300);
  under.from = "a_b";
  ASSERT_TRUE(book_move_verdict(ts, slash));
  ASSERT_TRUE(book_move_verdict(ts, under));
  EXPECT_EQ(latest_branch_verdict(ts, "acme/app", "a_b", std::nullopt).value()->commit, "ce");
  EXPECT_EQ(latest_branch_verdict(ts, "acme/app", "a/b", std::nullopt).value()->commit, "cd");
  EXPECT_EQ(keys("vindex/acme__app/from/a_b").size(), 2u);
  EXPECT_EQ(latest_branch_verdict(ts, "acme/app", "a/b", std::string_view("h5")).value(), std::nullopt);

  // A branch directory of tombstones only gives none.
  ASSERT_TRUE(seam::store_write(ts, "vindex/acme__app/from/old/00000000000000000001-x", "null"));
  EXPECT_EQ(latest_branch_verdict(ts, "acme/app", "old", std::nullopt).value(), std::nullopt);
}

TEST_F(Booking, JudgedMoveBooksResultsDurationsUsageAndFacts) {
  JudgedMoveBooking b;
  b.verdict = verdict("h1", "c1", core::now_unix_secs());
  for (int i = 0; i < 3; ++i) {
    b.results.push_back({fmt::format("key{}", i), store::Outcome{true, 2.5, {}}, "ok\n", "test", {}, false});
    core::Record r;
    r.id = fmt::format("u{}", i);
    r.tenant = ts.tenant;
    r.repo = "acme/app";
    r.check = "test";
    r.started = b.verdict.at;
    b.usage.push_back(r);
  }
  // The first result's seconds go to its run key on its backend too; the
  // second repeats the red stored under its key.
  b.results[0].more_duration_keys = {"test--on--b1"};
  ASSERT_TRUE(store::confirm_result(ts, "key2"));
  b.results[1].confirmed = true;
  core::Fact run = core::new_fact("run", b.verdict.at);
  b.facts.push_back(run);
  b.writes.push_back({"facts-names/abc", "1", std::nullopt});
  ASSERT_TRUE(book_judged_move(ts, b));
  EXPECT_EQ(store::read_durations(ts, "test--on--b1"), (std::vector<double>{2.5}));
  EXPECT_FALSE(store::is_confirmed(ts, "key0"));
  EXPECT_TRUE(store::is_confirmed(ts, "key1"));
  EXPECT_FALSE(store::is_confirmed(ts, "key2")) << "a result stored anew is confirmed only when it repeats";
  EXPECT_EQ(get("facts-names/abc"), "1");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(store::read_result(ts, fmt::format("key{}", i)));
  EXPECT_EQ(store::read_durations(ts, "test"), (std::vector<double>{2.5, 2.5, 2.5}));
  auto usage = core::read_usage_day_records(ts, core::format_day(b.verdict.at)).value();
  EXPECT_EQ(usage.size(), 3u);
  EXPECT_TRUE(verdict_for_head(ts, "acme/app", "h1").value());

  // A record of another tenant is refused before anything is written.
  JudgedMoveBooking other = b;
  other.verdict = verdict("h2", "c2", b.verdict.at);
  other.usage[0].tenant = *seam::parse_tenant_id("other");
  EXPECT_FALSE(book_judged_move(ts, other));
  EXPECT_EQ(verdict_for_head(ts, "acme/app", "h2").value(), std::nullopt);
}

// However many results a booking holds, it is kept once one sync has made
// its journal entry durable, and it reports then; its files reach the disk
// afterwards with one more sync on the store's sync thread (none of them
// flushed one by one), and only then is its entry dropped.
// The store's sync thread held up until `release` (or the end of scope),
// so that what a caller syncs itself is counted apart from the thread's
// batches: made once the thread has synced the blocker and waits in its
// callback.
class HeldSyncThread {
 public:
  explicit HeldSyncThread(const seam::TenantStore& ts) : held_(hold_.get_future().share()) {
    std::promise<void> entered;
    std::future<void> in = entered.get_future();
    static int made = 0;
    store::SyncBatch blocker;
    // A new value each time: an unchanged write is not made, and a batch
    // that holds nothing calls back at once.
    EXPECT_TRUE(seam::store_write(ts, "other/blocker", std::to_string(++made)));
    blocker.flush_later([held = held_, entered = std::make_shared<std::promise<void>>(std::move(entered))](const Status&) {
      entered->set_value();
      held.wait();
    });
    in.wait();
  }
  ~HeldSyncThread() { release(); }
  void release() {
    if (!released_) hold_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> hold_;
  std::shared_future<void> held_;
  bool released_ = false;
};

TEST_F(Booking, ABookingIsSyncedOnceBeforeItReportsWhateverItsSize) {
  const auto booking_of = [](int size) {
    JudgedMoveBooking b;
    b.verdict = verdict(fmt::format("h{}", size), fmt::format("c{}", size), core::now_unix_secs());
    for (int i = 0; i < size; ++i)
      b.results.push_back({fmt::format("k{}-{}", size, i), store::Outcome{true, 1.0, {}}, "ok\n", "test", {}});
    return b;
  };
  const std::string journal = "bookings/acme__app/journal.log";
  // The repo's first booking makes its journal: the journal's folder is
  // flushed with it.
  store::dirty_set().wait_flushed();
  uint64_t syncs = 0;
  {
    HeldSyncThread held(ts);
    syncs = store::store_syncs();
    ASSERT_TRUE(book_judged_move(ts, booking_of(2)));
    EXPECT_EQ(store::store_syncs() - syncs, 2u);
  }
  for (int size : {1, 300}) {
    store::dirty_set().wait_flushed();
    HeldSyncThread held(ts);
    syncs = store::store_syncs();
    const uint64_t marks = store::dirty_set().marks();
    ASSERT_TRUE(book_judged_move(ts, booking_of(size)));
    EXPECT_EQ(store::store_syncs() - syncs, 1u) << size;
    EXPECT_EQ(store::dirty_set().marks(), marks + 1) << size << ": its files go to the sync thread as one batch";
    EXPECT_TRUE(store::read_result(ts, fmt::format("k{}-{}", size, size - 1)));
    held.release();
    store::dirty_set().wait_flushed();
    EXPECT_EQ(store::store_syncs() - syncs, 2u) << size;
    // Dropped once on disk: nothing is replayed, and the replay cuts the
    // journal to nothing.
    EXPECT_EQ(replay_bookings(ts).value(), 0u) << size;
    EXPECT_EQ(keys("bookings"), std::vector<std::string>{journal});
    EXPECT_EQ(get(journal), "");
  }
}

// While a booking's files are on their way to the disk, its entry stays in
// the journal and a replay in this process leaves it be; once they are
// there it is dropped: not replayed, and the journal is cut to nothing.
TEST_F(Booking, AReplayLeavesEntriesOnTheirWayToTheDisk) {
  const uint64_t now = core::now_unix_secs();
  const std::string journal = "bookings/acme__app/journal.log";
  store::dirty_set().wait_flushed();
  // The sync thread held up: the booking's files wait for it.
  std::promise<void> hold;
  std::shared_future<void> held = hold.get_future().share();
  {
    store::SyncBatch blocker;
    ASSERT_TRUE(seam::store_write(ts, "other/blocker", "x"));
    blocker.flush_later([held](const Status&) { held.wait(); });
  }
  JudgedMoveBooking b;
  b.verdict = verdict("h1", "c1", now);
  b.results.push_back({"k1", store::Outcome{true, 1.0, {}}, "ok\n", "test", {}});
  ASSERT_TRUE(book_judged_move(ts, b));
  const std::string entry = get(journal).value();
  EXPECT_TRUE(entry.starts_with("{\"booking\":")) << entry;
  EXPECT_EQ(replay_bookings(ts).value(), 0u);
  EXPECT_EQ(get(journal), entry);
  hold.set_value();
  store::dirty_set().wait_flushed();
  EXPECT_EQ(replay_bookings(ts).value(), 0u);
  EXPECT_EQ(get(journal), "");
  EXPECT_TRUE(verdict_for_head(ts, "acme/app", "h1").value());
}

TEST_F(Booking, WriteThatGoesWithAFactWaitsForIt) {
  // Two facts on two days; the second day's file cannot be appended to.
  const uint64_t now = core::now_unix_secs();
  const uint64_t other_day = now - 3 * 86400;
  std::filesystem::create_directories(home / "t/acme" / core::facts_day_key(core::format_day(other_day)));
  JudgedMoveBooking b;
  b.verdict = verdict("h1", "c1", now);
  core::Fact kept = core::new_fact("test_names", now);
  kept.id = "test_names:kept";
  core::Fact lost = core::new_fact("test_names", other_day);
  lost.id = "test_names:lost";
  b.facts = {kept, lost};
  b.writes.push_back({"facts-names/kept", "1", 0});
  b.writes.push_back({"facts-names/lost", "1", 1});
  b.writes.push_back({"facts-names/last/acme_app__test", "{}", std::nullopt});
  ASSERT_TRUE(book_judged_move(ts, b));
  EXPECT_EQ(get("facts-names/kept"), "1");
  EXPECT_FALSE(has("facts-names/lost")) << "a set whose fact never reached the log is not marked as known";
  EXPECT_EQ(get("facts-names/last/acme_app__test"), "{}");
  EXPECT_TRUE(verdict_for_head(ts, "acme/app", "h1").value());

  // A write naming a fact the booking does not hold is refused whole.
  JudgedMoveBooking bad = b;
  bad.verdict = verdict("h2", "c2", now);
  bad.writes = {{"facts-names/x", "1", 2}};
  EXPECT_FALSE(book_judged_move(ts, bad));
  EXPECT_FALSE(has("facts-names/x"));
  EXPECT_EQ(verdict_for_head(ts, "acme/app", "h2").value(), std::nullopt);
}

}  // namespace halvorix::daemon::booking_test
