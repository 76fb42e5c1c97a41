#include "store/disk_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/core.h>

namespace halvorix::store::disk_store_test {

class DiskStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hx-disk-store-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    store = std::make_shared<DiskStore>(dir / "store");
  }
  void TearDown() override { fs::remove_all(dir); }

  struct stat stat_of(std::string_view key) {
    struct stat st {};
    EXPECT_EQ(::stat(store->path_of(key).c_str(), &st), 0);
    return st;
  }
  std::vector<std::string> list(std::string_view prefix) { return *store->list(prefix); }

  fs::path dir;
  std::shared_ptr<DiskStore> store;
};

TEST_F(DiskStoreTest, SameBytesTouchNothing) {
  ASSERT_TRUE(store->write("t/acme/state.json", "{}"));
  struct stat first = stat_of("t/acme/state.json");
  uint64_t marks = dirty_set().marks();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  ASSERT_TRUE(store->write("t/acme/state.json", "{}"));
  struct stat again = stat_of("t/acme/state.json");
  EXPECT_EQ(again.st_ino, first.st_ino);
  EXPECT_EQ(again.st_mtim.tv_sec, first.st_mtim.tv_sec);
  EXPECT_EQ(again.st_mtim.tv_nsec, first.st_mtim.tv_nsec);
  EXPECT_EQ(dirty_set().marks(), marks);

  // Other bytes of the same length are a real write.
  ASSERT_TRUE(store->write("t/acme/state.json", "[]"));
  EXPECT_NE(stat_of("t/acme/state.json").st_ino, first.st_ino);
  EXPECT_EQ(dirty_set().marks(), marks + 1);
  EXPECT_EQ(*store->read("t/acme/state.json"), std::optional<Bytes>("[]"));
}

TEST_F(DiskStoreTest, MissingKeysAreNothingNotErrors) {
  EXPECT_EQ(*store->read("t/acme/never"), std::nullopt);
  EXPECT_EQ(*store->exists("t/acme/never"), false);
  EXPECT_TRUE(store->remove("t/acme/never"));
  EXPECT_TRUE(list("t/").empty());  // the data folder does not even exist yet
  EXPECT_TRUE(list("").empty());

  ASSERT_TRUE(store->write("t/acme/deep/er/k.json", "x"));
  EXPECT_EQ(list("t/acme/deep"), std::vector<std::string>{"t/acme/deep/er/k.json"});
  EXPECT_EQ(*store->exists("t/acme/deep/er/k.json"), true);
  EXPECT_EQ(*store->exists("t/acme/deep"), false);  // a folder is not a value
  ASSERT_TRUE(store->remove("t/acme/deep/er/k.json"));
  EXPECT_EQ(*store->read("t/acme/deep/er/k.json"), std::nullopt);
  EXPECT_EQ(store->read("../x").error().to_string(), "`../x` is not a store key");
}

// A store between the tenant view and the disk store that hands on the key
// it was given, then reads keys of its own making while that read lasts.
class ForwardingStore final : public seam::Store {
 public:
  explicit ForwardingStore(std::shared_ptr<DiskStore> disk) : disk_(std::move(disk)) {}
  std::vector<std::string> own_keys;
  std::vector<std::string> refused;

  Result<std::optional<Bytes>> read(std::string_view key) override {
    for (const std::string& own : own_keys)
      if (auto r = disk_->read(own); !r) refused.push_back(r.error().to_string());
    // The checked key's text elsewhere is no checked key.
    const std::string copy(key);
    if (!seam::key_checked_here(key) || seam::key_checked_here(copy)) refused.push_back("mark");
    return disk_->read(key);
  }
  Status write(std::string_view key, std::string_view bytes) override { return disk_->write(key, bytes); }
  Status append(std::string_view key, std::string_view line) override { return disk_->append(key, line); }
  Result<std::vector<std::string>> list(std::string_view prefix) override { return disk_->list(prefix); }
  Status remove(std::string_view key) override { return disk_->remove(key); }
  Result<bool> exists(std::string_view key) override { return disk_->exists(key); }

 private:
  std::shared_ptr<DiskStore> disk_;
};

// Only the key a tenant view checked and is handing over skips the disk
// store's own check: a key made while that read lasts is checked as ever.
TEST_F(DiskStoreTest, OnlyTheKeyATenantViewCheckedGoesUncheckedAgain) {
  ASSERT_TRUE(store->write("t/acme/k", "v"));
  auto forwarding = std::make_shared<ForwardingStore>(store);
  forwarding->own_keys = {"t/acme/../../x", "t/acme//k"};
  const seam::TenantStore acme{*seam::parse_tenant_id("acme"), forwarding};
  EXPECT_EQ(*seam::store_read(acme, "k"), std::optional<Bytes>("v"));
  EXPECT_EQ(forwarding->refused, (std::vector<std::string>{"`t/acme/../../x` is not a store key",
                                                           "`t/acme//k` is not a store key"}));
  EXPECT_FALSE(seam::key_checked_here("t/acme/k"));
  EXPECT_EQ(store->read("t/acme/../k").error().to_string(), "`t/acme/../k` is not a store key");

  // Keys and file names short and long are joined alike.
  const seam::TenantStore direct{*seam::parse_tenant_id("acme"), store};
  for (const size_t part : {10, 120, 200}) {
    const std::string key = std::string(part, 'a') + "/" + std::string(part, 'b') + "/" + std::string(part, 'c');
    ASSERT_TRUE(seam::store_write(direct, key, "long"));
    EXPECT_EQ(*seam::store_read(direct, key), std::optional<Bytes>("long")) << part;
    EXPECT_EQ(*seam::store_read(direct, key + "x"), std::nullopt) << part;
    EXPECT_EQ(*store->read("t/acme/" + key), std::optional<Bytes>("long")) << part;
  }
}

TEST_F(DiskStoreTest, ListingSortsByBytesAndHidesDotFiles) {
  for (auto key : {"t/a/results/a.json", "t/a/results/B.json", "t/a/results/sub/c.json", "t/b/results/z.json"})
    ASSERT_TRUE(store->write(key, "1"));
  // A whole-file write in progress, and another dot-file.
  std::ofstream(store->path_of("t/a/results/.a.json.1.0.tmp")) << "half";
  std::ofstream(store->path_of("t/a/results/.hidden")) << "x";
  std::ofstream(store->path_of("t/a/results/bad\xff.json")) << "x";

  const std::vector<std::string> want = {"t/a/results/B.json", "t/a/results/a.json",
                                         "t/a/results/bad\xEF\xBF\xBD.json", "t/a/results/sub/c.json"};
  EXPECT_EQ(list("t/a/results"), want);
  EXPECT_EQ(list("t/a/results/"), want);
  EXPECT_EQ(list("t/a/results//"), want);
  EXPECT_TRUE(list("t/a/results/a.json").empty());  // a file is not a folder
  EXPECT_TRUE(list("t/a/missing").empty());
  EXPECT_EQ(list("").size(), 5u);
  EXPECT_TRUE(list("t/a/../b").empty());  // never outside the data folder
  EXPECT_TRUE(list("/etc").empty());
}

TEST_F(DiskStoreTest, ListingFollowsLinksButNotRoundInCircles) {
  ASSERT_TRUE(store->write("t/a/x/k", "1"));
  fs::create_directory_symlink(store->path_of("t/a"), store->path_of("t/a/x/loop"));
  auto keys = list("t/a");
  EXPECT_NE(std::find(keys.begin(), keys.end(), "t/a/x/k"), keys.end());
  EXPECT_LE(keys.size(), 2u);
}

TEST_F(DiskStoreTest, ALinkToAFileOrToNothingIsAKeyAndALinkToAFolderIsWalked) {
  ASSERT_TRUE(store->write("t/a/x/k", "1"));
  fs::create_symlink(store->path_of("t/a/x/k"), store->path_of("t/a/to-file"));
  fs::create_symlink(store->path_of("t/a/gone"), store->path_of("t/a/to-nothing"));
  fs::create_directory_symlink(store->path_of("t/a/x"), store->path_of("t/b"));
  EXPECT_EQ(list("t/a"), (std::vector<std::string>{"t/a/to-file", "t/a/to-nothing", "t/a/x/k"}));
  EXPECT_EQ(list("t/b"), std::vector<std::string>{"t/b/k"});
}

// The folders one level down that hold a key: read from them alone, the
// same names as picked out of the whole listing, in its order.
TEST_F(DiskStoreTest, NamesHoldingAKeyAreThoseTheWholeListingGives) {
  for (const char* key : {"t/a-b/tenant.json", "t/a/tenant.json", "t/a/deep/tenant.json", "t/c/other.json",
                          "t/d/tenant.json/inner", "t/.h/tenant.json", "tenant.json"})
    ASSERT_TRUE(store->write(key, "{}"));
  fs::create_symlink(store->path_of("t/gone"), store->path_of("t/c/tenant.json"));
  std::vector<std::string> picked;
  for (const std::string& key : list("t/"))
    if (key.ends_with("/tenant.json") && std::count(key.begin(), key.end(), '/') == 2)
      picked.push_back(key.substr(2, key.size() - 2 - 12));
  const std::vector<std::string> want{".h", "a-b", "a", "c"};
  EXPECT_EQ(picked, want);
  EXPECT_EQ(*names_holding(*store, "t", "tenant.json"), want);
  EXPECT_TRUE(names_holding(*store, "none", "tenant.json")->empty());
}

TEST_F(DiskStoreTest, WriteOverAFolderFailsAndMarksNothing) {
  ASSERT_TRUE(store->write("t/a/dir/inner", "1"));
  uint64_t marks = dirty_set().marks();
  auto r = store->write("t/a/dir", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().os_errno(), 0);
  EXPECT_EQ(dirty_set().marks(), marks);
  EXPECT_EQ(list("t/a"), std::vector<std::string>{"t/a/dir/inner"});
  EXPECT_FALSE(store->read("t/a/dir"));  // reading a folder is an error, not nothing
}

TEST_F(DiskStoreTest, AppendAddsLinesAndMarksDirty) {
  uint64_t marks = dirty_set().marks();
  ASSERT_TRUE(store->append("t/a/log.jsonl", "1"));
  ASSERT_TRUE(store->append("t/a/log.jsonl", "2"));
  EXPECT_EQ(*store->read("t/a/log.jsonl"), std::optional<Bytes>("1\n2\n"));
  EXPECT_EQ(dirty_set().marks(), marks + 2);
}

TEST_F(DiskStoreTest, ReadersNeverSeeAHalfWrittenFile) {
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  ASSERT_TRUE(store->write("t/a/big", a));
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto r = store->read("t/a/big");
      if (!r || !*r || (**r != a && **r != b)) ++torn;
      ++reads;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store->write("t/a/big", i % 2 ? a : b));
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST_F(DiskStoreTest, TheSyncThreadTakesWrittenPaths) {
  uint64_t before = store_sync_batches();
  ASSERT_TRUE(store->write("t/a/synced", "1"));
  fs::path p = store->path_of("t/a/synced");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((dirty_set().contains(p) || store_sync_batches() == before) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(dirty_set().contains(p));
  EXPECT_GT(store_sync_batches(), before);
}

TEST(DirtySetTest, APathMarkedManyTimesIsOneEntryOfTheBatch) {
  DirtySet set;
  for (int i = 0; i < 5; ++i) set.mark("/x/a");
  set.mark("/x/b");
  auto batch = set.take_all();
  EXPECT_EQ(batch, (std::set<fs::path>{"/x/a", "/x/b"}));
  EXPECT_EQ(set.marks(), 6u);
  EXPECT_FALSE(set.contains("/x/a"));
}

TEST_F(DiskStoreTest, SyncBatchFlushesWhatExists) {
  ASSERT_TRUE(store->write("t/a/f1", "1"));
  EXPECT_EQ(sync_batch({store->path_of("t/a/f1"), store->path_of("t/a/gone")}), 1u);
}

// A batch keeps its thread's writes from the sync thread and makes them all
// durable with one flush; what it leaves unflushed goes to the sync thread.
TEST_F(DiskStoreTest, ABatchFlushesItsWritesInOneSync) {
  const fs::path a = store->path_of("t/b/a"), b = store->path_of("t/b/c/b"), c = store->path_of("t/b/late");
  uint64_t marks = 0;
  {
    SyncBatch batch;
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(store->write(fmt::format("t/b/r{}", i), "x"));
    ASSERT_TRUE(store->write("t/b/a", "1"));
    ASSERT_TRUE(store->append("t/b/c/b", "line"));
    ASSERT_TRUE(store->remove("t/b/r0"));
    EXPECT_FALSE(dirty_set().contains(a));
    EXPECT_FALSE(dirty_set().contains(b));
    dirty_set().wait_flushed();
    const uint64_t before = store_syncs();
    ASSERT_TRUE(batch.flush());
    EXPECT_EQ(store_syncs() - before, 1u);
    ASSERT_TRUE(batch.flush());  // nothing new: no sync
    EXPECT_EQ(store_syncs() - before, 1u);
    {
      SyncBatch inner;  // one within keeps its own
      ASSERT_TRUE(store->write("t/b/inner", "1"));
      EXPECT_FALSE(dirty_set().contains(store->path_of("t/b/inner")));
    }
    ASSERT_TRUE(store->write("t/b/late", "1"));
    ASSERT_TRUE(store->remove("t/b/r1"));
    EXPECT_FALSE(dirty_set().contains(c));
    dirty_set().wait_flushed();
    marks = dirty_set().marks();
  }
  // The late write alone is handed on (the removal is not).
  EXPECT_EQ(dirty_set().marks(), marks + 1);
  dirty_set().wait_flushed();
  EXPECT_FALSE(dirty_set().contains(c));
  EXPECT_FALSE(dirty_set().contains(store->path_of("t/b/r1")));
  // Outside a batch a write goes to the sync thread at once.
  ASSERT_TRUE(store->write("t/b/plain", "1"));
  dirty_set().wait_flushed();
  EXPECT_FALSE(dirty_set().contains(store->path_of("t/b/plain")));
}

// A batch handed on is flushed on the sync thread with one sync and calls
// back there; one held nothing calls back at once. Flushed file by file, a
// batch costs a sync a file, and one a folder when asked. A file cut in
// place stays the same file.
TEST_F(DiskStoreTest, ABatchHandedOnIsFlushedOnceAndCallsBackOnTheSyncThread) {
  dirty_set().wait_flushed();
  uint64_t before = store_syncs();
  int called = 0;
  std::thread::id on;
  {
    SyncBatch batch;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->write(fmt::format("t/l/r{}", i), "x"));
    batch.flush_later([&](const Status& flushed) {
      EXPECT_TRUE(flushed);
      on = std::this_thread::get_id();
      ++called;
    });
    EXPECT_FALSE(dirty_set().contains(store->path_of("t/l/r0")));
  }
  dirty_set().wait_flushed();
  EXPECT_EQ(called, 1);
  EXPECT_NE(on, std::this_thread::get_id());
  EXPECT_EQ(store_syncs() - before, 1u);
  {
    SyncBatch empty;
    empty.flush_later([&](const Status&) {
      on = std::this_thread::get_id();
      ++called;
    });
  }
  EXPECT_EQ(called, 2);
  EXPECT_EQ(on, std::this_thread::get_id());

  before = store_syncs();
  {
    SyncBatch each;
    ASSERT_TRUE(store->append("t/l/log", "a"));
    ASSERT_TRUE(each.flush_each(true));
  }
  EXPECT_EQ(store_syncs() - before, 2u);
  {
    SyncBatch each;
    ASSERT_TRUE(store->append("t/l/log", "b"));
    ASSERT_TRUE(each.flush_each(false));
  }
  EXPECT_EQ(store_syncs() - before, 3u);
  struct stat was {}, now {};
  ASSERT_EQ(::stat(store->path_of("t/l/log").c_str(), &was), 0);
  ASSERT_TRUE(truncate_in_place(*store, "t/l/log").value());
  ASSERT_EQ(::stat(store->path_of("t/l/log").c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(now.st_size, 0);
  EXPECT_TRUE(truncate_in_place(*store, "t/l/none").value());
  EXPECT_FALSE(std::filesystem::exists(store->path_of("t/l/none")));
}

TEST_F(DiskStoreTest, TenantViewOverTheDiskStore) {
  seam::TenantStore acme{*seam::parse_tenant_id("acme"), store};
  seam::TenantStore other{*seam::parse_tenant_id("other"), store};
  ASSERT_TRUE(seam::store_write(acme, "k", "v"));
  ASSERT_TRUE(seam::store_write(other, "k2", "v"));
  EXPECT_EQ(list("t/acme/"), std::vector<std::string>{"t/acme/k"});
  EXPECT_EQ(*seam::store_list(acme, ""), std::vector<std::string>{"k"});
  EXPECT_EQ(*seam::store_read(acme, "k2"), std::nullopt);
}

// A wall clock an hour ahead: every folder's stamp has settled.
int64_t an_hour_on() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             (std::chrono::system_clock::now() + std::chrono::hours(1)).time_since_epoch())
      .count();
}

// A file made beside the store, as another process makes one.
void make_beside(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << bytes;
}

TEST_F(DiskStoreTest, ReadRoundsKeepMissingKeysWhileTheirFolderStands) {
  ASSERT_TRUE(store->write("t/acme/v/other", "x"));
  {
    ReadRound round(an_hour_on);
    EXPECT_EQ(*store->read("t/acme/v/k"), std::nullopt);
    EXPECT_FALSE(*store->exists("t/acme/v/e"));
  }
  {
    // Made by another process after this round looked at the folder: read
    // from the next round on.
    ReadRound round(an_hour_on);
    EXPECT_EQ(*store->read("t/acme/v/k"), std::nullopt);
    make_beside(store->path_of("t/acme/v/k"), "late");
    make_beside(store->path_of("t/acme/v/e"), "late");
    EXPECT_EQ(*store->read("t/acme/v/k"), std::nullopt);
    EXPECT_FALSE(*store->exists("t/acme/v/e"));
    // Outside a round every read goes to the file.
    std::thread([&] { EXPECT_EQ(*store->read("t/acme/v/k"), std::optional<Bytes>("late")); }).join();
  }
  ReadRound round(an_hour_on);
  EXPECT_EQ(*store->read("t/acme/v/k"), std::optional<Bytes>("late"));
  EXPECT_TRUE(*store->exists("t/acme/v/e"));
}

TEST_F(DiskStoreTest, AWriteDuringARoundIsReadBackAtOnce) {
  ASSERT_TRUE(store->write("t/acme/v/other", "x"));
  DiskStore second(dir / "store");  // another store of the process, on the same folder
  {
    ReadRound round(an_hour_on);
    EXPECT_EQ(*store->read("t/acme/v/k"), std::nullopt);
    EXPECT_EQ(*store->read("t/acme/new/k"), std::nullopt);  // no such folder
  }
  ReadRound round(an_hour_on);
  EXPECT_EQ(*store->read("t/acme/v/k"), std::nullopt);
  ASSERT_TRUE(second.write("t/acme/v/k", "1"));
  EXPECT_EQ(*store->read("t/acme/v/k"), std::optional<Bytes>("1"));
  ASSERT_TRUE(store->remove("t/acme/v/k"));
  EXPECT_EQ(*store->read("t/acme/v/k"), std::nullopt);
  EXPECT_FALSE(*store->exists("t/acme/v/k"));
  ASSERT_TRUE(store->append("t/acme/v/k", "a"));
  EXPECT_EQ(*store->read("t/acme/v/k"), std::optional<Bytes>("a\n"));
  EXPECT_EQ(*store->read("t/acme/new/k"), std::nullopt);
  ASSERT_TRUE(second.append("t/acme/new/k", "b"));
  EXPECT_EQ(*store->read("t/acme/new/k"), std::optional<Bytes>("b\n"));
  EXPECT_TRUE(*store->exists("t/acme/new/k"));
}

TEST_F(DiskStoreTest, ARoundKnowsFilesOutsideTheStoreMissing) {
  const fs::path marker_path = dir / "home" / "pause";
  const std::string& marker = marker_path.native();
  fs::create_directories(marker_path.parent_path());
  round_note_missing(marker);  // no round: nothing is kept
  EXPECT_FALSE(round_knows_missing(marker));
  {
    ReadRound round(an_hour_on);
    EXPECT_FALSE(round_knows_missing(marker));
    round_note_missing(marker);
    EXPECT_TRUE(round_knows_missing(marker));
  }
  {
    ReadRound round(an_hour_on);
    EXPECT_TRUE(round_knows_missing(marker));
    make_beside(marker, "");
    EXPECT_TRUE(round_knows_missing(marker));  // made during the round
  }
  ReadRound round(an_hour_on);
  EXPECT_FALSE(round_knows_missing(marker));
}

}  // namespace halvorix::store::disk_store_test
