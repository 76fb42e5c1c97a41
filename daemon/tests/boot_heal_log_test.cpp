// The heal log: the file, the cache loaded from it, failed heals and the
// service's entry points.

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "daemon/boot/heal_log.hpp"
#include "daemon/service/service.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "store/disk_store.hpp"

namespace halvorix::daemon::boot_heal_log_test {

using boot_fixture::TempDir;

// A store whose appends fail, and its writes while `full`.
class RefusingStore final : public seam::Store {
 public:
  bool full = false;
  Result<std::optional<seam::Bytes>> read(std::string_view) override { return std::optional<seam::Bytes>{}; }
  Status write(std::string_view, std::string_view) override {
    if (full) return fail("heals/room.txt: No space left on device");
    return ok();
  }
  // This text does not count as a full disk: a heal whose record it refused stays listed even
  // after `full` is cleared, as the full-disk test below shows.
  Status append(std::string_view, std::string_view) override { return fail("disk full"); }
  Result<std::vector<std::string>> list(std::string_view) override { return std::vector<std::string>{}; }
  Status remove(std::string_view) override { return ok(); }
  Result<bool> exists(std::string_view) override { return false; }
};

// Each test starts with an empty cache that has not yet seen a store. The log file is read when
// the cache is first used with a tenant store, so a test that puts its own file must do so before
// its first heal call.
class HealLogTest : public TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    disk = std::make_shared<store::DiskStore>(dir / "store");
    // The member starts with a null store because a TenantStore needs a tenant from the start; the
    // real one goes in here, before a test body runs.
    ts = seam::TenantStore{*seam::parse_tenant_id("acme"), disk};
  }
  // The tenant's records sit under `t/<tenant>/` in the disk store. Tests use this path to look at
  // the file itself, past the cache.
  std::filesystem::path log_file() { return disk->path_of("t/acme/heals/log.jsonl"); }
  static Heal heal(uint64_t at, std::string kind) { return Heal{at, std::move(kind), "s", "d"}; }

  std::shared_ptr<store::DiskStore> disk;
  seam::TenantStore ts{*seam::parse_tenant_id("acme"), nullptr};
  HealLog log;
};

TEST_F(HealLogTest, FirstHealMakesTheFileWithOneLine) {
  // A missing log reads as no heals, not as an error. These calls also fill the cache while the
  // file is absent, so the append below has to update both the cache and the file.
  EXPECT_TRUE(recent_heals(log, ts).empty());
  EXPECT_TRUE(heal_counts(log, ts).empty());
  EXPECT_TRUE(failed_heals(log, ts, 100).empty());

  ::testing::internal::CaptureStderr();
  append_heal(log, ts, Heal{5, "claim.expired", "owner/repo", "its claim ran out"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "heal acme: claim.expired owner/repo: its claim ran out\n");
  EXPECT_EQ(slurp(log_file()), R"({"at":5,"kind":"claim.expired","subject":"owner/repo","detail":"its claim ran out"})"
                               "\n");
  EXPECT_EQ(heal_counts(log, ts), (std::map<std::string, uint64_t>{{"claim.expired", 1}}));
}

TEST_F(HealLogTest, LoadsTheLogSkippingLinesThatAreNotHeals) {
  std::string text;
  // Odd numbers give 13 heals of `a.odd` (1 to 25) and even ones 12 of `b.even` (2 to 24).
  for (uint64_t i = 1; i <= 25; ++i) text += heal_line(heal(i, i % 2 ? "a.odd" : "b.even")) + "\n";
  text += R"({"at":99,"kind":"x","subject":"s"})" "\n";  // no detail
  // The leading newline makes an empty line, since the text before it already ended its own.
  // Neither that line nor the cut one may stop the load, because good lines follow.
  text += "\n{\"at\":1,\"kind\n";                         // truncated
  text += heal_line(heal(26, "c.crlf")) + "\r\n";
  put(log_file(), text);

  ::testing::internal::CaptureStderr();
  // This is the first use of the cache, so the heals already in the file and the new one must each
  // be counted once: `a.odd` ends at 13 + 1 = 14.
  append_heal(log, ts, heal(27, "a.odd"));
  ::testing::internal::GetCapturedStderr();

  auto recent = recent_heals(log, ts);
  // The recent list holds the last 20 heals in file order, while the counts cover the whole log.
  // Of the 27 good heals, numbers 8 to 27 are left, which puts the CRLF line, number 26, at index
  // 18.
  ASSERT_EQ(recent.size(), 20u);
  EXPECT_EQ(recent.front().at, 8u);
  EXPECT_EQ(recent[18].kind, "c.crlf");
  EXPECT_EQ(recent.back().at, 27u);
  EXPECT_EQ(heal_counts(log, ts),
            (std::map<std::string, uint64_t>{{"a.odd", 14}, {"b.even", 12}, {"c.crlf", 1}}));
}

TEST_F(HealLogTest, FailedHealsStayInMemoryForADay) {
  ::testing::internal::CaptureStderr();
  keep_failed_heal(log, ts, Heal{1000, "status.post", "owner/repo", "the forge said no"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "heal acme FAILED: status.post owner/repo: the forge said no\n");
  EXPECT_FALSE(std::filesystem::exists(log_file()));
  EXPECT_TRUE(recent_heals(log, ts).empty());
  EXPECT_TRUE(heal_counts(log, ts).empty());

  // A day is 86400 seconds and its end is exclusive: at an age of 86399 the heal is listed, at
  // 86400 it is dropped.
  EXPECT_EQ(failed_heals(log, ts, 1000 + 86399).size(), 1u);
  EXPECT_TRUE(failed_heals(log, ts, 1000 + 86400).empty());
  // Asking prunes the cache: the call above removed the heal, so asking with an earlier time does
  // not bring it back.
  EXPECT_TRUE(failed_heals(log, ts, 1000).empty());  // gone for good
}

TEST_F(HealLogTest, AHealTheStoreRefusesIsStillShownAndKeptAsFailed) {
  seam::TenantStore refusing{ts.tenant, std::make_shared<RefusingStore>()};
  ::testing::internal::CaptureStderr();
  append_heal(log, refusing, Heal{7, "reaped.dir", "/tmp/x", "left over"});
  // The heal itself worked, so its line has no FAILED in it even though its record was refused.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "heal acme: reaped.dir /tmp/x: left over\n");
  EXPECT_EQ(recent_heals(log, refusing).size(), 1u);
  auto failed = failed_heals(log, refusing, 7);
  ASSERT_EQ(failed.size(), 1u);
  // The reason the record was refused is added to the heal's own detail, so one entry tells both.
  EXPECT_EQ(failed[0].detail, "left over (the record could not be kept: disk full)");
}

// Heals a full disk failed stay while the store takes no write, and go once
// it takes one again; the others stay their day.
TEST_F(HealLogTest, HealsTheFullDiskFailedGoOnceTheStoreTakesAWriteAgain) {
  auto refusing = std::make_shared<RefusingStore>();
  const seam::TenantStore full{ts.tenant, refusing};
  refusing->full = true;
  ::testing::internal::CaptureStderr();
  // The detail carries the system's text for a full disk, which ties this heal to the disk's
  // state. The next one has another cause and must outlive the recovery.
  keep_failed_heal(log, full, Heal{7, "zazo.journal", "acme/app", "rewriting zazo/acme__app.jsonl: No space left on device"});
  keep_failed_heal(log, full, Heal{7, "status.post", "acme/app", "the forge said no"});
  append_heal(log, full, Heal{8, "reaped.dir", "/tmp/x", "left over"});
  ::testing::internal::GetCapturedStderr();
  // At time 9 all three are far younger than a day, so age cannot explain the one that goes below.
  EXPECT_EQ(failed_heals(log, full, 9).size(), 3u);
  refusing->full = false;
  // Only the store's `write` depends on `full`, so the query has to try a write to learn that
  // there is room again.
  const auto left = failed_heals(log, full, 9);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].kind, "status.post");
  EXPECT_EQ(left[1].kind, "reaped.dir") << "its record was refused for another reason";
}

TEST_F(HealLogTest, TheServiceStampsItsHealsInCallOrder) {
  TenantService service(*seam::parse_tenant_id("acme"), dir, disk, nullptr);
  // The service gets a log of its own, apart from the fixture's `log`, but shares the tenant and
  // disk, so `log_file()` is still the file it writes.
  service.heals = std::make_shared<HealLog>();
  ::testing::internal::CaptureStderr();
  record_heal(service, "loop.restarted", "acme", "first");
  record_heal(service, "loop.restarted", "acme", "second");
  record_failed_heal(service, "hook.dead", "h", "gone");
  ::testing::internal::GetCapturedStderr();

  auto recent = recent_heals(*service.heals, ts);
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].detail, "first");
  EXPECT_EQ(recent[1].detail, "second");
  // The caller passes no time. 1'600'000'000 is September 2020 in Unix seconds, so a zero stamp
  // would fail here.
  EXPECT_GT(recent[0].at, 1'600'000'000u);
  std::string file = slurp(log_file());
  EXPECT_LT(file.find("first"), file.find("second"));
  EXPECT_EQ(file.find("gone"), std::string::npos);
  // The failed heal was stamped after the first one and may carry a later second than the time
  // asked for; it must be listed all the same.
  EXPECT_EQ(failed_heals(*service.heals, ts, recent[0].at).size(), 1u);
}

TEST_F(HealLogTest, BackupConfigReadsOrSaysWhy) {
  // No file is a success with no value, which keeps "no backup set up" apart from a file that
  // cannot be read.
  EXPECT_EQ(*read_backup_config(dir), std::nullopt);
  put(dir / "backup.json", R"({"url":"/backups","every":3600})");
  EXPECT_EQ(*read_backup_config(dir), (BackupConfig{"/backups", 3600}));
  // `every` is 3600 when absent; a field it does not know makes it unreadable.
  put(dir / "backup.json", R"({"url":"/backups"})");
  EXPECT_EQ(*read_backup_config(dir), (BackupConfig{"/backups", 3600}));
  // Were the misspelt key ignored, `every` would quietly fall back to 3600 and the 60 would be
  // lost.
  put(dir / "backup.json", R"({"url":"/backups","evry":60})");
  auto bad = read_backup_config(dir);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().to_string().starts_with("backup.json: unknown field `evry`")) << bad.error().to_string();
}

}  // namespace halvorix::daemon::boot_heal_log_test
