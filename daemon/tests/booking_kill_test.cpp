// A booking killed with SIGKILL at any point leaves the whole booking or
// none of it once the next start has replayed what was left, and the next
// pass then books it exactly once. The booking runs in a real child
// process: this test program started again with a filter that picks the
// child's body, which books and kills itself before its N-th store step, or
// is killed by the parent after a random delay.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "core/facts_log.hpp"
#include "core/usage_facts.hpp"
#include "core/usage_ledger.hpp"
#include "core/verdict_facts.hpp"
#include "daemon/service/booking/booking.hpp"
#include "store/disk_store.hpp"
#include "store/record_files.hpp"
#include "store/series.hpp"
#include "testing/temp_home.hpp"

extern char** environ;

namespace halvorix::daemon::booking_kill_test {

constexpr uint64_t kAt = 1700000000;

seam::TenantStore tenant_store(const std::filesystem::path& home) {
  return seam::TenantStore{*seam::parse_tenant_id("acme"), std::make_shared<store::DiskStore>(home)};
}

// The same booking in the parent and in every child.
JudgedMoveBooking the_booking(const seam::TenantId& tenant, int checks) {
  JudgedMoveBooking b;
  MoveVerdict& v = b.verdict;
  v.repo = "acme/app";
  v.from = "fix";
  v.to = "main";
  v.head = "h1";
  v.to_sha = "t1";
  v.commit = "c1";
  v.green = true;
  v.backend = "local";
  v.engine = "0.1.0 j10 g1";
  v.config = "0123456789abcdef0123";
  v.at = kAt;
  v.tree = "tree1";
  for (int i = 0; i < checks; ++i) {
    const std::string check = fmt::format("check{}", i);
    v.checks.emplace_back(check, "green");
    v.keys.emplace_back(check, fmt::format("key{}", i), "");
    b.results.push_back({fmt::format("key{}", i), store::Outcome{true, 1.0 + i, {}},
                         fmt::format("log of {}\n", check), fmt::format("series{}", i % 2), {}, false});
    core::Record r;
    r.id = fmt::format("usage-{}", i);
    r.tenant = tenant;
    r.repo = v.repo;
    r.move = "fix→main";
    r.check = check;
    r.backend = "local";
    r.started = kAt;
    r.ended = kAt + 1;
    r.minutes = 1;
    r.engine = v.engine;
    r.config = v.config;
    b.usage.push_back(r);
    core::Fact f = core::new_fact("run", kAt);
    f.id = fmt::format("run-{}", i);
    f.repo = v.repo;
    b.facts.push_back(f);
  }
  return b;
}

uint64_t kill_at = UINT64_MAX;
void kill_here(uint64_t step) {
  if (step == kill_at) ::raise(SIGKILL);
}

// The child's body: runs only when started by the parent below.
TEST(BookingKillChild, Books) {
  const char* home = std::getenv("HALVORIX_BOOKING_CHILD_HOME");
  if (!home) GTEST_SKIP() << "the child of the kill test";
  const char* at = std::getenv("HALVORIX_BOOKING_KILL_AT");
  if (at) kill_at = std::strtoull(at, nullptr, 10);
  const int checks = std::atoi(std::getenv("HALVORIX_BOOKING_CHECKS"));
  const std::string what = std::getenv("HALVORIX_BOOKING_DO");
  const seam::TenantStore ts = tenant_store(home);
  set_booking_step_hook(&kill_here);
  std::filesystem::create_directories(std::filesystem::path(home) / "mark");
  if (what == "replay") {
    ASSERT_TRUE(replay_bookings(ts));
  } else if (what == "book-held") {
    // The store's sync thread held up for good: the booking reports with
    // its files not flushed, and the child is killed then.
    {
      store::SyncBatch blocker;
      ASSERT_TRUE(seam::store_write(ts, "other/blocker", "x"));
      blocker.flush_later([](const Status&) {
        for (;;) ::pause();
      });
    }
    ASSERT_TRUE(book_judged_move(ts, the_booking(ts.tenant, checks)));
    ::raise(SIGKILL);
  } else {
    ASSERT_TRUE(book_judged_move(ts, the_booking(ts.tenant, checks)));
  }
  set_booking_step_hook(nullptr);
}

class BookingKill : public ::testing::Test {
 protected:
  void SetUp() override {
    home = testing::make_temp_dir("hx-booking-kill");
    ASSERT_FALSE(home.empty());
  }
  void TearDown() override { std::filesystem::remove_all(home); }

  // Starts this program as the child; gives its pid.
  pid_t start_child(const std::string& what, int checks, std::optional<uint64_t> at) {
    std::vector<std::string> env_text;
    // The child runs its one test whole: a shard of ours would leave it none.
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("GTEST_TOTAL_SHARDS=") || entry.starts_with("GTEST_SHARD_INDEX=") ||
          entry.starts_with("GTEST_SHARD_STATUS_FILE="))
        continue;
      env_text.emplace_back(entry);
    }
    env_text.push_back("HALVORIX_BOOKING_CHILD_HOME=" + home.string());
    env_text.push_back(fmt::format("HALVORIX_BOOKING_CHECKS={}", checks));
    env_text.push_back("HALVORIX_BOOKING_DO=" + what);
    if (at) env_text.push_back(fmt::format("HALVORIX_BOOKING_KILL_AT={}", *at));
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=BookingKillChild.Books";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    // The child's own test report is not ours.
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), &quiet, nullptr, argv, envp.data()), 0);
    ::posix_spawn_file_actions_destroy(&quiet);
    return pid;
  }
  // Waits for the child; true when SIGKILL ended it.
  bool killed(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // What of the booking the store holds: everything exactly once (true) or
  // nothing (false); anything in between fails the test.
  bool whole_or_none(const JudgedMoveBooking& b, const std::string& where) {
    const seam::TenantStore ts = tenant_store(home);
    const bool verdict = read_verdict(ts, "acme/app", "c1", b.verdict.config).value().has_value();
    int results = 0;
    for (const auto& r : b.results) results += store::read_result(ts, r.key) ? 1 : 0;
    std::map<std::string, int> usage;
    const std::vector<core::Record> records = core::read_usage_day_records(ts, core::format_day(kAt)).value();
    for (const core::Record& r : records) ++usage[r.id];
    std::map<std::string, int> facts;
    const core::FactsDay day = core::read_facts_day(ts, core::format_day(kAt)).value();
    for (const core::Fact& f : day.facts) ++facts[f.id];
    const size_t series = store::read_durations(ts, "series0").size() + store::read_durations(ts, "series1").size();
    const bool head = verdict_for_head(ts, "acme/app", "h1").value().has_value();
    const bool indexed = latest_head_verdict(ts, "acme/app", "h1", b.verdict.config).value().has_value();
    if (!verdict) {
      EXPECT_EQ(results, 0) << where;
      EXPECT_TRUE(usage.empty()) << where;
      EXPECT_TRUE(facts.empty()) << where;
      EXPECT_EQ(series, 0u) << where;
      EXPECT_FALSE(head) << where;
      return false;
    }
    EXPECT_EQ(results, static_cast<int>(b.results.size())) << where;
    EXPECT_EQ(series, b.results.size()) << where;
    EXPECT_TRUE(head && indexed) << where;
    EXPECT_EQ(usage.size(), b.usage.size()) << where;
    for (const auto& [id, n] : usage) EXPECT_EQ(n, 1) << where << " usage " << id;
    std::vector<std::string> want;
    for (const core::Record& r : b.usage)
      for (const core::Fact& f : core::usage_record_facts(r)) want.push_back(f.id);
    for (const core::Fact& f : b.facts) want.push_back(f.id);
    want.push_back(core::live_verdict_fact(b.verdict).id);
    for (const std::string& id : want) EXPECT_EQ(facts[id], 1) << where << " fact " << id;
    EXPECT_EQ(facts.size(), want.size()) << where;
    return true;
  }

  // The next start replays, then the next pass books what is not booked.
  void next_start_and_pass(const JudgedMoveBooking& b, const std::string& where) {
    const seam::TenantStore ts = tenant_store(home);
    ASSERT_TRUE(replay_bookings(ts)) << where;
    if (!whole_or_none(b, where + ", replayed")) {
      ASSERT_TRUE(book_judged_move(ts, b)) << where;
    }
    EXPECT_TRUE(whole_or_none(b, where + ", after the next pass"));
    EXPECT_EQ(replay_bookings(ts).value(), 0u) << where;
    nothing_left_to_replay(where);
  }

  // Once this process's own bookings are on disk nothing is left to replay,
  // and the replay leaves every journal cut to nothing.
  void nothing_left_to_replay(const std::string& where) {
    store::dirty_set().wait_flushed();
    const seam::TenantStore ts = tenant_store(home);
    EXPECT_EQ(replay_bookings(ts).value(), 0u) << where;
    const std::vector<std::string> journals = store::list_record_keys(ts, "bookings").value();
    for (const std::string& key : journals)
      EXPECT_EQ(seam::store_read(ts, key).value().value_or(""), "") << where << ": " << key;
  }

  void fresh() {
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
  }

  std::filesystem::path home;
};

TEST_F(BookingKill, KilledBeforeEveryStep) {
  const int checks = 3;
  const seam::TenantStore ts = tenant_store(home);
  const JudgedMoveBooking b = the_booking(ts.tenant, checks);
  bool finished = false;
  uint64_t step = 0;
  for (; !finished && step < 500; ++step) {
    fresh();
    pid_t pid = start_child("book", checks, step);
    if (!killed(pid)) {
      finished = true;  // past the last step: it booked in full
      EXPECT_TRUE(whole_or_none(b, "unkilled"));
      continue;
    }
    next_start_and_pass(b, fmt::format("killed before step {}", step));
  }
  EXPECT_TRUE(finished);
  EXPECT_GT(step, 20u) << "the booking has its steps";
}

TEST_F(BookingKill, ReplayKilledToo) {
  const int checks = 2;
  const seam::TenantStore ts = tenant_store(home);
  const JudgedMoveBooking b = the_booking(ts.tenant, checks);
  for (uint64_t first : {3u, 9u, 15u}) {
    for (uint64_t again = 0; again < 40; again += 4) {
      fresh();
      ASSERT_TRUE(killed(start_child("book", checks, first)));
      const bool cut = killed(start_child("replay", checks, again));
      next_start_and_pass(b, fmt::format("killed before step {}, its replay before step {}{}", first, again,
                                         cut ? "" : " (the replay ended)"));
    }
  }
}

TEST_F(BookingKill, KilledAfterRandomDelays) {
  const int checks = 50;
  const seam::TenantStore ts = tenant_store(home);
  const JudgedMoveBooking b = the_booking(ts.tenant, checks);
  std::mt19937 random(20261217);
  std::uniform_int_distribution<int> delay_us(0, 6000);
  int cut = 0;
  for (int round = 0; round < 24; ++round) {
    fresh();
    pid_t pid = start_child("book", checks, std::nullopt);
    // Waits until the child is about to book, then lets it run a while.
    for (int i = 0; i < 5000 && !std::filesystem::exists(home / "mark"); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    if (killed(pid)) ++cut;
    next_start_and_pass(b, fmt::format("round {}", round));
  }
  EXPECT_GT(cut, 0);
}

// Killed after it reported, before its files were flushed: the journal's
// entry, synced before the report, keeps the booking, and the next start
// books it once, though the files it wrote were lost with the machine.
TEST_F(BookingKill, KilledAfterItReportedBeforeItsFilesWereFlushed) {
  const int checks = 3;
  const seam::TenantStore ts = tenant_store(home);
  const JudgedMoveBooking b = the_booking(ts.tenant, checks);
  ASSERT_TRUE(killed(start_child("book-held", checks, std::nullopt)));
  const std::vector<std::string> journals = store::list_record_keys(ts, "bookings").value();
  ASSERT_EQ(journals.size(), 1u);
  EXPECT_NE(seam::store_read(ts, journals[0]).value().value_or("").find("\"booking\""), std::string::npos);
  // As a power cut would leave them: the results and the verdict unwritten.
  std::filesystem::remove_all(home / "t/acme/results");
  std::filesystem::remove_all(home / "t/acme/verdicts");
  ASSERT_FALSE(read_verdict(ts, "acme/app", "c1", b.verdict.config).value());
  ASSERT_EQ(replay_bookings(ts).value(), 1u);
  EXPECT_TRUE(whole_or_none(b, "replayed"));
  EXPECT_EQ(replay_bookings(ts).value(), 0u);
  EXPECT_TRUE(whole_or_none(b, "replayed once"));
  nothing_left_to_replay("replayed");
}

// A kill or a full disk inside one append leaves a prefix of a line. The
// replay must not take it for the record: each usage line and fact comes out
// exactly once and readable, the cut line costing only itself.
TEST_F(BookingKill, CutLinesAreBookedAgain) {
  const int checks = 3;
  const seam::TenantStore ts = tenant_store(home);
  const JudgedMoveBooking b = the_booking(ts.tenant, checks);
  const std::string today = core::format_day(core::now_unix_secs());
  ASSERT_NE(today, core::format_day(kAt)) << "the usage facts are known on a later day";
  struct Cut {
    const char* what;
    // The bytes left in a file whose lines, in booking order, were `lines`.
    std::string (*left)(const std::vector<std::string>& lines);
  };
  const Cut cuts[] = {
      {"half of the first line", [](const std::vector<std::string>& l) { return l[0].substr(0, l[0].size() / 2); }},
      {"all of the first line but its last byte",
       [](const std::vector<std::string>& l) { return l[0].substr(0, l[0].size() - 1); }},
      {"the first line whole, half of the second",
       [](const std::vector<std::string>& l) { return l[0] + "\n" + l[1].substr(0, l[1].size() / 2); }},
      {"the first line whole without its line feed", [](const std::vector<std::string>& l) { return l[0]; }},
  };
  for (const Cut& cut : cuts) {
    fresh();
    // Killed once its journal is written, before anything else.
    ASSERT_TRUE(killed(start_child("book", checks, 1))) << cut.what;
    const std::vector<std::string> journals = store::list_record_keys(ts, "bookings").value();
    ASSERT_EQ(journals.size(), 1u) << cut.what;
    const nlohmann::json journal = nlohmann::json::parse(*seam::store_read(ts, journals[0]).value());
    // The lines of each file, in the order the booking appends them.
    std::map<std::string, std::vector<std::string>> lines;
    for (const nlohmann::json& step : journal["steps"]) {
      const std::string kind = step.at("do").get<std::string>();
      const std::string bytes = step.value("bytes", std::string());
      if (kind == "usage") lines[step.at("key").get<std::string>()].push_back(bytes);
      if (kind != "fact") continue;
      const core::Fact f = core::parse_fact_line(bytes).value();
      lines[core::facts_day_key(core::format_day(f.at))].push_back(bytes);
      if (core::format_day(core::fact_known_time(f)) != core::format_day(f.at))
        lines[core::facts_day_key(core::format_day(core::fact_known_time(f)))].push_back(bytes);
    }
    ASSERT_EQ(lines.size(), 3u) << "a usage day, the facts' day and the usage facts' known day";
    // Each file cut as the killed append would have left it.
    for (const auto& [key, file] : lines) {
      ASSERT_GE(file.size(), 2u) << key;
      ASSERT_TRUE(seam::store_write(ts, key, cut.left(file))) << key;
    }
    ASSERT_EQ(replay_bookings(ts).value(), 1u) << cut.what;
    EXPECT_TRUE(whole_or_none(b, cut.what));
    // The known day's copies too: each usage fact once there.
    std::map<std::string, int> known;
    const core::FactsDay known_day = core::read_facts_day(ts, today).value();
    for (const core::Fact& f : known_day.facts) ++known[f.id];
    for (const core::Record& r : b.usage)
      for (const core::Fact& f : core::usage_record_facts(r)) EXPECT_EQ(known[f.id], 1) << cut.what << " " << f.id;
    // Nothing but the cut line itself is lost to the readers.
    const core::UsageDay usage = core::read_usage_day(ts, core::format_day(kAt)).value();
    EXPECT_EQ(usage.records.size(), b.usage.size()) << cut.what;
    EXPECT_LE(usage.skipped.size(), 1u) << cut.what;
    EXPECT_LE(core::read_facts_day(ts, core::format_day(kAt)).value().unreadable.size(), 1u) << cut.what;
  }
}

}  // namespace halvorix::daemon::booking_kill_test
