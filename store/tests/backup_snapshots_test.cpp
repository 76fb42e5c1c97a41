// Backup destinations, keys and snapshots on a real local destination.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/digest.hpp"
#include "base/json_write.hpp"
#include "store/backup_snapshots.hpp"
#include "store/tests/store_fixture.hpp"

namespace halvorix::store {
namespace {

namespace fs = std::filesystem;
using Files = std::vector<std::pair<std::string, std::string>>;

// The mask drops the file type bits, so a folder whose st_mode is 040700 compares equal to plain
// 0700.
uint32_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Bytes 0, 1, 2 and so on: a fixed key, so that the digests derived from it can be written out as
// literals below.
BackupKey counting_key() {
  BackupKey k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(i);
  return k;
}

TEST(BackupDestination, ParsesLocalAndRemoteFormsAndRefusesTheRest) {
  struct Case {
    std::string text;
    // An empty want marks a form that must be refused, and only then is error compared.
    std::optional<BackupDestination> want;
    std::string error;
  } cases[] = {
      {"/srv/backups", LocalDestination{"/srv/backups"}, ""},
      {"file:///srv/backups", LocalDestination{"/srv/backups"}, ""},
      {"  /srv/backups\n", LocalDestination{"/srv/backups"}, ""},
      {"backups", std::nullopt, "`backups`: a backup directory is an absolute path"},
      {"file://backups", std::nullopt, "`backups`: a backup directory is an absolute path"},
      {"./backups", std::nullopt, "`./backups`: a backup directory is an absolute path"},
      {"", std::nullopt, "``: a backup directory is an absolute path"},
      {"s3://bucket", RemoteDestination{"s3", "bucket", ""}, ""},
      {"r2://b/x/y/", RemoteDestination{"r2", "b", "x/y"}, ""},
      {"s3://b//x//", RemoteDestination{"s3", "b", "x"}, ""},
      {"s3:///x", std::nullopt, "`s3:///x` names no bucket (s3://<bucket>/<prefix>)"},
      {"gs://b", std::nullopt, "`gs://b`: a backup goes to s3://, r2:// or a local path"},
      {"S3://b", std::nullopt, "`S3://b`: a backup goes to s3://, r2:// or a local path"},
  };
  for (const auto& c : cases) {
    auto got = parse_backup_destination(c.text);
    if (c.want) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().to_string();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
}

// Gives each test an open local target under the base fixture's dir. Tests reach the destination
// through target, or through at() when they must change its files behind the target's back.
class BackupTargetTest : public testing_fixture::TenantStoreTest {
 protected:
  void SetUp() override {
    // The base goes first, since the next step already builds on its dir.
    TenantStoreTest::SetUp();
    auto opened = open_backup_target(LocalDestination{dir / "dest"});
    // A fatal failure in SetUp keeps the test body from running, so no test meets a null target.
    ASSERT_TRUE(opened) << opened.error().to_string();
    target = std::move(*opened);
  }
  // Relies on a local destination keeping each key as a file of the same relative path under its
  // folder.
  fs::path at(std::string_view key) { return dir / "dest" / std::string(key); }
  // A failed listing counts as 0. The callers expect 2 or 3, so such a failure still shows.
  size_t blobs_of(std::string_view scope) {
    auto keys = target->list(std::string(scope) + "/blobs");
    return keys ? keys->size() : 0;
  }

  std::unique_ptr<BackupTarget> target;
  BackupKey key = counting_key();
};

TEST_F(BackupTargetTest, OpeningMakesANewFolderPrivateAndRefusesBuckets) {
  // SetUp's open made this folder. The one below exists beforehand and must keep the mode its
  // owner gave it.
  EXPECT_EQ(mode_of(dir / "dest"), 0700u);
  // The mode is set in a step of its own because the umask decides what create_directories leaves.
  fs::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  ASSERT_TRUE(open_backup_target(LocalDestination{dir / "shared"}));
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);
  // Parsing accepts a bucket; it is opening that refuses it, so the error comes from the second
  // call.
  auto bucket = open_backup_target(*parse_backup_destination("s3://bucket/p"));
  ASSERT_FALSE(bucket);
  EXPECT_EQ(bucket.error().to_string(),
            "the s3:// transport is not built yet (docs/design/backups.md): back up to a local path for now");
}

TEST(BackupKeyText, ReadsBackWhatItWritesAndRefusesOtherLengths) {
  const BackupKey made = new_backup_key().value();
  const std::string text = backup_key_text(made);
  EXPECT_EQ(text.size(), 64u);
  // A trailing newline is accepted, so a key saved as a line of text reads back.
  EXPECT_EQ(parse_backup_key(text + "\n").value(), made);
  struct Case {
    // Each text breaks one rule: 62 digits are sound hex but only 31 bytes, 63 digits do not pair
    // up, and the last has the right length but ends in two characters that are not hex. The
    // digits are paired before the bytes are counted, as 63 gives the odd hex error and not the
    // length one.
    std::string text, error;
  } cases[] = {
      {std::string(62, 'a'), "a backup key is 32 bytes (64 hex digits)"},
      {std::string(63, 'a'), "odd hex"},
      {std::string(62, 'a') + "zz", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto got = parse_backup_key(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().to_string(), c.error);
  }
}

TEST(BackupKeyText, ScopeKeysAndBlobNamesKeepTheirStoredForm) {
  // Destinations written by earlier runs name their blobs by these digests.
  const BackupKey k = scope_key(counting_key(), "install");
  EXPECT_EQ(base::lower_hex(std::string_view(reinterpret_cast<const char*>(k.data()), k.size())),
            "47fa907b3b095c5e4cbd6f5099e025b5943d5532b122f01a0115ea6bba90d2e2");
  // A blob's name depends on the scope key as well as the content. A change to either derivation
  // would leave stored blobs under names that no later run looks for.
  EXPECT_EQ(blob_name(k, "hello"), "fb85ee3881295ac0c7d2500983b8cd6e2843029eb7d9e2eccac3bb897c1e1426");
  EXPECT_NE(scope_key(counting_key(), "t/a"), k);
  EXPECT_EQ(tenant_backup_scope(*seam::parse_tenant_id("acme")), "t/acme");
  // Seconds are padded with zeros to twelve digits, so sorting ids as text also sorts them by
  // time.
  EXPECT_EQ(snapshot_id(1'700'000'000), "001700000000");
}

TEST_F(BackupTargetTest, SnapshotsShareBlobsAndReadBackWhole) {
  const Files files = {{"a.json", "same"}, {"b.json", "same"}, {"c.json", "other"}};
  auto one = write_snapshot(*target, key, "t/acme", 1'700'000'000, files);
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->id, "001700000000");
  EXPECT_EQ(one->files, 3u);
  // Three files but two distinct contents: a.json and b.json share one blob.
  EXPECT_EQ(one->new_blobs, 2u);
  EXPECT_GT(one->new_bytes, 0u);
  // A minute later with the same contents: only the manifest is new, under its own id.
  auto two = write_snapshot(*target, key, "t/acme", 1'700'000'060, files);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->new_blobs, 0u);
  EXPECT_EQ(blobs_of("t/acme"), 2u);
  EXPECT_EQ(list_snapshots(*target, "t/acme").value(), (std::vector<std::string>{"001700000000", "001700000060"}));

  // With no id given, the latest snapshot is read.
  auto read = read_snapshot(*target, key, "t/acme", std::nullopt);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->id, "001700000060");
  EXPECT_EQ(read->files, (std::map<std::string, std::string>{{"a.json", "same"}, {"b.json", "same"}, {"c.json", "other"}}));
  // Neither contents nor file names show at the destination.
  for (const auto& e : fs::recursive_directory_iterator(dir / "dest"))
    if (e.is_regular_file()) {
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      EXPECT_FALSE(bytes.contains("other") || bytes.contains("a.json")) << e.path();
    }
}

TEST_F(BackupTargetTest, ASnapshotWrittenWithTheEarlierScopeKeyStillReads) {
  // Before the key's parts were kept apart, a scope key was the digest of
  // label, key and scope run together: such snapshots must still restore.
  const BackupKey earlier = earlier_scope_key(key, "t/acme");
  // Were the two keys equal, the rest would pass without touching the earlier form.
  ASSERT_NE(earlier, scope_key(key, "t/acme"));
  // Built by hand, since write_snapshot seals with the current scope key. The blob's name, its
  // seal and the manifest's seal must all use the earlier key, because one scope key serves for
  // the whole read.
  Manifest manifest{1, "t/acme", 1'600'000'000, "old", {{"a.json", blob_name(earlier, "kept")}}};
  ASSERT_TRUE(target->put("t/acme/blobs/" + blob_name(earlier, "kept"), seal_with_fresh_nonce(earlier, "kept").value()));
  ASSERT_TRUE(target->put("t/acme/snapshots/001600000000",
                          seal_with_fresh_nonce(earlier, write_manifest_json(manifest)).value()));

  auto read = read_snapshot(*target, key, "t/acme", std::nullopt);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->files, (std::map<std::string, std::string>{{"a.json", "kept"}}));
  // The result carries the scope key that opened the snapshot, which shows which of the two forms
  // was used.
  EXPECT_EQ(read->scope_key, earlier);
  // A new snapshot beside it is written with the current key and reads with it.
  ASSERT_TRUE(write_snapshot(*target, key, "t/acme", 1'700'000'000, {{"a.json", "kept"}}));
  auto newer = read_snapshot(*target, key, "t/acme", std::nullopt);
  ASSERT_TRUE(newer) << newer.error().to_string();
  EXPECT_EQ(newer->scope_key, scope_key(key, "t/acme"));
  // Another backup key opens neither.
  BackupKey other = key;
  other[0] ^= 1;
  // Asked for by id, since the latest is now the newer snapshot and the earlier form of the key
  // would go untried.
  EXPECT_FALSE(read_snapshot(*target, other, "t/acme", std::string("001600000000")));
}

TEST_F(BackupTargetTest, ScopesAreListedInstallFirstWhenTheyHoldASnapshot) {
  EXPECT_TRUE(list_backup_scopes(*target).value().empty());
  // Written before t/a so that the order below comes from the listing. A snapshot without files
  // still makes its scope count.
  ASSERT_TRUE(write_snapshot(*target, key, "t/b", 1, {}));
  ASSERT_TRUE(write_snapshot(*target, key, "t/a", 1, {{"x", "1"}}));
  EXPECT_EQ(list_backup_scopes(*target).value(), (std::vector<std::string>{"t/a", "t/b"}));
  // Blobs alone (a snapshot cut off before its manifest) make no scope.
  ASSERT_TRUE(target->put("t/c/blobs/" + std::string(64, 'a'), "x"));
  ASSERT_TRUE(write_snapshot(*target, key, "install", 1, {{"y", "2"}}));
  EXPECT_EQ(list_backup_scopes(*target).value(), (std::vector<std::string>{"install", "t/a", "t/b"}));
}

TEST_F(BackupTargetTest, ReadingFindsEveryFaultBeforeGivingFiles) {
  ASSERT_TRUE(write_snapshot(*target, key, "t/a", 100, {{"one", "1"}, {"two", "2"}}));
  // Blobs are named by content, so these are the contents "1" and "2", not the file names.
  const std::string one_blob = "t/a/blobs/" + blob_name(scope_key(key, "t/a"), "1");
  const std::string two_blob = "t/a/blobs/" + blob_name(scope_key(key, "t/a"), "2");
  BackupKey other = key;
  other[0] ^= 1;
  // A manifest that opens under t/b's key but says it is of t/a.
  Manifest lying{1, "t/a", 5, "x", {}};
  ASSERT_TRUE(target->put("t/b/snapshots/000000000005",
                          seal_with_fresh_nonce(scope_key(key, "t/b"), write_manifest_json(lying)).value()));
  // This one opens too, so the fault is left for the JSON parser, which meets the closing brace at
  // column 2 where `v` should be.
  ASSERT_TRUE(target->put("t/b/snapshots/000000000006", seal_with_fresh_nonce(scope_key(key, "t/b"), "{}").value()));

  // Success becomes the text "read", so that good and bad reads are compared the same way.
  const auto error_of = [&](const BackupKey& k, std::string_view scope, std::optional<std::string> id) {
    auto r = read_snapshot(*target, k, scope, id);
    return r ? std::string("read") : r.error().to_string();
  };
  EXPECT_EQ(error_of(key, "t/z", std::nullopt), "no snapshot of t/z there");
  EXPECT_EQ(error_of(key, "t/a", "000000000099"), "no snapshot 000000000099 of t/a");
  // Opening fails alike for a wrong key and for changed bytes, so the message names both.
  EXPECT_EQ(error_of(other, "t/a", std::nullopt), "snapshot 000000000100 of t/a does not open: another backup key, or altered");
  EXPECT_EQ(error_of(key, "t/b", "000000000005"), "snapshot 000000000005 of t/b says it is of t/a");
  EXPECT_EQ(error_of(key, "t/b", "000000000006"), "missing field `v` at line 1 column 2");

  // The outer value() is the call's result, the inner one the blob, which may be absent. This copy
  // is put back at the end.
  const std::string kept = target->get(one_blob).value().value();
  // The second blob is soundly sealed under the same scope key, so it opens. Only checking its
  // content against the name it is stored under finds the swap.
  ASSERT_TRUE(target->put(one_blob, target->get(two_blob).value().value()));
  EXPECT_EQ(error_of(key, "t/a", std::nullopt), "t/a: one's blob is not what the snapshot names");
  std::string flipped = kept;
  // A single changed bit stops the blob from opening, which is a different fault from the swap
  // above.
  flipped[14] ^= 1;
  ASSERT_TRUE(target->put(one_blob, flipped));
  EXPECT_EQ(error_of(key, "t/a", std::nullopt), "t/a: one's blob is altered");
  fs::remove(at(one_blob));
  EXPECT_EQ(error_of(key, "t/a", std::nullopt), "t/a: one's blob is missing");
  // With the first bytes back the same snapshot reads again, so each error above came from this
  // blob alone.
  ASSERT_TRUE(target->put(one_blob, kept));
  EXPECT_EQ(error_of(key, "t/a", std::nullopt), "read");
}

// A destination whose puts fail from the n-th on: a snapshot cut off
// mid-way, as a crash of its writer leaves it.
class FailingTarget final : public BackupTarget {
 public:
  // Borrows inner, which must outlive this object.
  FailingTarget(BackupTarget& inner, int puts_left) : inner_(inner), left_(puts_left) {}
  Status put(std::string_view key, std::string_view bytes) override {
    // The count is tested before it drops: with puts_left 1 the first put passes and the second
    // fails.
    if (left_-- <= 0) return fail("disk full");
    return inner_.put(key, bytes);
  }
  Result<std::optional<std::string>> get(std::string_view key) override { return inner_.get(key); }
  Result<std::vector<std::string>> list(std::string_view prefix) override { return inner_.list(prefix); }

 private:
  BackupTarget& inner_;
  int left_;
};

TEST_F(BackupTargetTest, ASnapshotCutOffLeavesTheLastGoodOneAndItsBlobsServeTheNext) {
  ASSERT_TRUE(write_snapshot(*target, key, "install", 10, {{"a", "1"}}));
  // Content "1" is already stored and costs no put. One new blob uses up the single put, the next
  // fails, and the manifest, which comes after the blobs, is never written.
  FailingTarget failing(*target, 1);
  auto cut = write_snapshot(failing, key, "install", 20, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().to_string(), "disk full");
  EXPECT_EQ(list_snapshots(*target, "install").value(), std::vector<std::string>{"000000000010"});
  auto last = read_snapshot(*target, key, "install", std::nullopt);
  ASSERT_TRUE(last) << last.error().to_string();
  EXPECT_EQ(last->files, (std::map<std::string, std::string>{{"a", "1"}}));
  // The blob the cut snapshot wrote is reused, not written again.
  auto next = write_snapshot(*target, key, "install", 30, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  ASSERT_TRUE(next);
  // Of "2" and "3", one was stored by the cut snapshot, so only the other is new.
  EXPECT_EQ(next->new_blobs, 1u);
  EXPECT_EQ(blobs_of("install"), 3u);
}

TEST_F(BackupTargetTest, RestoringLeavesExactlyTheSnapshotUnderThePrefix) {
  ASSERT_TRUE(disk->write("t/acme/a", "old a"));
  ASSERT_TRUE(disk->write("t/acme/b", "old b"));
  ASSERT_TRUE(disk->write("t/acme/sub/c", "third"));
  // t/acmeo begins like t/acme but lies outside t/acme/, so a prefix match that dropped the slash
  // would delete it.
  ASSERT_TRUE(disk->write("t/acmeo/x", "outside"));
  ASSERT_TRUE(disk->write("host/y", "outside"));
  // The snapshot's names are relative to the prefix. sub/c is not among them, so the restore
  // removes it.
  ASSERT_TRUE(restore_into_store(*disk, "t/acme/", {{"a", "new a"}, {"b", "new b"}}));
  EXPECT_EQ(disk->list("t/acme/").value(), (std::vector<std::string>{"t/acme/a", "t/acme/b"}));
  EXPECT_EQ(disk->read("t/acme/a").value(), "new a");
  EXPECT_EQ(disk->read("t/acmeo/x").value(), "outside");
  EXPECT_EQ(disk->read("host/y").value(), "outside");
}

// A store that runs a hook after its n-th read.
class HookedStore final : public seam::Store {
 public:
  explicit HookedStore(seam::Store& inner) : inner_(inner) {}
  Result<std::optional<seam::Bytes>> read(std::string_view key) override {
    auto r = inner_.read(key);
    // The hook runs once the read has its result, so its changes show only in later calls. Reads
    // count from 1, so hook_at 0 never fires.
    if (++reads == hook_at && hook) hook();
    return r;
  }
  Status write(std::string_view key, std::string_view bytes) override { return inner_.write(key, bytes); }
  Status append(std::string_view key, std::string_view line) override { return inner_.append(key, line); }
  Result<std::vector<std::string>> list(std::string_view prefix) override {
    if (list_fails) return fail("listing failed");
    return inner_.list(prefix);
  }
  Status remove(std::string_view key) override { return inner_.remove(key); }
  Result<bool> exists(std::string_view key) override { return inner_.exists(key); }

  int reads = 0, hook_at = 0;
  bool list_fails = false;
  std::function<void()> hook;

 private:
  seam::Store& inner_;
};

TEST_F(BackupTargetTest, AStoreWalkTakesFilesAddedMeanwhileAndSkipsRemovedOnes) {
  ASSERT_TRUE(disk->write("t/acme/a", "1"));
  ASSERT_TRUE(disk->write("t/acme/b", "2"));
  ASSERT_TRUE(disk->write("t/acme/c", "3"));
  ASSERT_TRUE(disk->write("t/other/z", "0"));
  HookedStore hooked(*disk);
  hooked.hook_at = 1;
  // The hook changes the disk store directly, so its calls do not add to the read count.
  hooked.hook = [&] {
    ASSERT_TRUE(disk->remove("t/acme/b"));
    ASSERT_TRUE(disk->write("t/acme/aa", "new"));
  };
  Files got;
  auto walk = store_files_under(hooked, "t/acme/");
  // An empty item ends the walk; an item that is present holds either a file or an error.
  while (auto item = walk.next()) {
    ASSERT_TRUE(*item) << item->error().to_string();
    got.push_back(**item);
  }
  // The hook fires after a is read. b was listed but is gone by its turn, so it is skipped. aa
  // comes last although it sorts before c, because it is found only by listing again after the
  // first pass.
  EXPECT_EQ(got, (Files{{"a", "1"}, {"c", "3"}, {"aa", "new"}}));

  hooked.list_fails = true;
  auto failing = store_files_under(hooked, "t/acme/");
  auto first = failing.next();
  // The failed listing arrives as an item holding an error, not as an empty walk. After it the
  // walk is over and does not repeat the error.
  ASSERT_TRUE(first && !*first);
  EXPECT_EQ(first->error().to_string(), "listing failed");
  EXPECT_FALSE(failing.next());
}

}  // namespace
}  // namespace halvorix::store
