// Backups of a real home to a local target and their restore into another
// home with a master key of its own.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/file_read.hpp"
#include "daemon/backup/backup.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "store/backup_snapshots.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A missing file reads as empty text. Two missing files would therefore compare equal, so
// comparisons need one side known to exist.
std::string read_text(const fs::path& p) { return base::read_file_if_exists(p).value().value_or(""); }
// Permission bits only, without the file type. The struct starts zeroed, so a path that cannot be
// read gives 0 and fails a comparison with 0600.
uint32_t file_mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class BackupRestore : public boot_fixture::TempDir {
 protected:
  void SetUp() override {
    // The base goes first, since everything below is built under `dir`.
    TempDir::SetUp();
    // An ASSERT inside the helper returns only from the helper; the wrapper stops SetUp as well,
    // before `home` is used.
    ASSERT_NO_FATAL_FAILURE(boot_fixture::open_home_into(home, dir / "home", {"acme", "zeta"}));
    // Each kind of content gets a sample: a tenant's record, a host record, a sealed secret and a
    // plain file of the home. Their texts are distinct enough to look for at the target and after
    // a restore.
    ASSERT_TRUE(home->store->write("t/acme/config/repos.json", "[1]"));
    ASSERT_TRUE(home->store->write("host/auth/tokens.json", "[]"));
    ASSERT_TRUE(home->secrets->put_secret(acme, "API_KEY", "s3cret value", store::Scope{}));
    std::ofstream(dir / "home" / "backends.yaml") << "backends: {}\n";
    target = (dir / "target").string();
  }

  // Always the same clock value, which becomes the snapshot id padded to twelve digits: 4000000000
  // gives 004000000000. A test that needs a second snapshot calls run_backup with a later time.
  json backup_now() {
    auto r = run_backup(*home, 4'000'000'000);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : json();
  }

  // Only a path. Nothing exists there until a test opens a store in it or a restore writes it,
  // which lets the failing restores check that it stays empty.
  fs::path fresh() { return dir / "fresh"; }

  std::unique_ptr<Home> home;
  seam::TenantId acme = *seam::parse_tenant_id("acme");
  std::string target;
};

TEST_F(BackupRestore, SettingTheTargetChecksItAndMakesTheKeyOnce) {
  const fs::path h = dir / "home";
  struct Bad {
    std::string url;
    // Left out in the URL cases, so that only the URL can be the reason for refusal; the last case
    // has a good target and 59, one below the least allowed.
    std::optional<uint64_t> every;
    std::string error;
  } bad[] = {
      {"relative/dir", std::nullopt, "`relative/dir`: a backup directory is an absolute path"},
      {"ftp://x/y", std::nullopt, "`ftp://x/y`: a backup goes to s3://, r2:// or a local path"},
      {"s3://bucket/p", std::nullopt,
       "the s3:// transport is not built yet (docs/design/backups.md): back up to a local path for now"},
      {target, 59, "`every` is at least 60 seconds"},
  };
  for (const auto& b : bad) {
    auto r = set_backup_target(h, b.url, b.every);
    ASSERT_FALSE(r) << b.url;
    EXPECT_EQ(r.error().to_string(), b.error);
  }
  // A refused target leaves no key behind: the key is made only once the settings are accepted.
  EXPECT_FALSE(fs::exists(h / "backup.key"));
  auto first = set_backup_target(h, " file://" + target + " ", std::nullopt);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ((*first)["backup"], (json{{"url", "file://" + target}, {"every", 3600}}));
  EXPECT_TRUE((*first)["said"][1].get<std::string>().contains(" (made now): keep a copy"));
  EXPECT_EQ(file_mode(h / "backup.key"), 0600u);
  // A plain path works too, and 60 is the lowest interval taken. The existing key is kept: a new
  // one could not open the snapshots made with the old.
  auto second = set_backup_target(h, target, 60);
  ASSERT_TRUE(second);
  EXPECT_FALSE((*second)["said"][1].get<std::string>().contains("made now"));
  ::chmod((h / "backup.key").c_str(), 0644);
  // An existing key is checked for its mode each time the target is set, not just when it is made.
  EXPECT_EQ(set_backup_target(h, target, 60).error().to_string(),
            fmt::format("{} is readable by others (644); it must be 0600", (h / "backup.key").string()));
  ::chmod((h / "backup.key").c_str(), 0600);
  // A blank URL turns backups off. The settings go but the key stays, because snapshots already at
  // the target open only with it.
  auto off = set_backup_target(h, "  ", std::nullopt);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["said"], json::array({"backups off"}));
  EXPECT_FALSE(fs::exists(h / "backup.json"));
  EXPECT_TRUE(fs::exists(h / "backup.key"));
  EXPECT_EQ(run_backup(*home, 1).error().to_string(), "no backup target (halvorix init --backup <url>, or backup_set)");
}

TEST_F(BackupRestore, ASecondRunWritesOnlyManifestsAndSecretsStaySealed) {
  ASSERT_TRUE(set_backup_target(dir / "home", target, std::nullopt));
  const json one = backup_now();
  // The install scope comes first, then the tenants, and each gets a snapshot of its own.
  ASSERT_EQ(one["made"].size(), 3u);  // install, acme, zeta
  EXPECT_EQ(one["made"][0]["scope"], "install");
  EXPECT_EQ(one["made"][0]["id"], "004000000000");
  EXPECT_EQ(one["made"][1]["scope"], "t/acme");
  // Nothing at the target shows a secret or a stored record in the clear.
  for (const auto& e : fs::recursive_directory_iterator(target))
    if (e.is_regular_file()) {
      const std::string bytes = read_text(e.path());
      // Part of the secret's value is enough to show a leak, even if the rest were cut off.
      EXPECT_FALSE(bytes.contains("s3cret")) << e.path();
      // This is both in the content of backends.yaml and in its name, so the manifests must hide
      // file names as well.
      EXPECT_FALSE(bytes.contains("backends")) << e.path();
    }
  // A hundred seconds later with the home unchanged: each scope gets a new snapshot, but its blobs
  // are already at the target, so `uploaded` is 0.
  const json two = run_backup(*home, 4'000'000'100).value();
  for (const auto& s : two["made"]) EXPECT_EQ(s["uploaded"], 0) << s.dump();
  const auto state = json::parse(read_text(dir / "home" / "backup-state.json"));
  EXPECT_TRUE(state["ok"].get<bool>());
  EXPECT_FALSE(state.contains("error"));
  EXPECT_EQ(state["made"].size(), 3u);
}

TEST_F(BackupRestore, ARestoreOnAFreshHomeBringsBackStoresSecretsAndTheKey) {
  ASSERT_TRUE(set_backup_target(dir / "home", target, std::nullopt));
  backup_now();
  // A fresh host: its own master key, a stale key of its own under host/,
  // and a secrets file for a tenant whose snapshot has none.
  auto other = open_home_store(fresh());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->store->write("host/stale.json", "{}"));
  // Has to be gone after the restore: a tenant's secrets are replaced by what the snapshot holds,
  // even when it holds none.
  ASSERT_TRUE(other->secrets->put_secret(*seam::parse_tenant_id("zeta"), "OLD", "x", store::Scope{}));
  // A precondition for the end of the test: with equal master keys, a sealed file merely copied
  // over would open too.
  EXPECT_NE(read_text(fresh() / "master.key"), read_text(dir / "home" / "master.key"));

  // No tenant and no snapshot id are given: all scopes are restored, each from its latest
  // snapshot.
  auto lines = restore_backup(fresh(), target, dir / "home" / "backup.key", std::nullopt, std::nullopt);
  ASSERT_TRUE(lines) << lines.error().to_string();
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0], "install: restored snapshot 004000000000 (4 files)");
  // Only the start of the line is checked, so the number of a tenant's files is left open.
  EXPECT_TRUE((*lines)[1].starts_with("t/acme: restored snapshot 004000000000 ("));
  // The key comes along, so the fresh host can use the same backups.
  EXPECT_EQ(read_text(fresh() / "backup.key"), read_text(dir / "home" / "backup.key"));
  EXPECT_EQ(file_mode(fresh() / "backup.key"), 0600u);
  EXPECT_EQ(read_text(fresh() / "backends.yaml"), "backends: {}\n");
  EXPECT_EQ(read_text(fresh() / "store" / "t" / "acme" / "config" / "repos.json"), "[1]");
  // The restored store replaces the old one and is not merged into it.
  EXPECT_FALSE(fs::exists(fresh() / "store" / "host" / "stale.json"));
  EXPECT_FALSE(fs::exists(tenant_secrets_path(fresh(), "zeta")));
  // The secret opens under the fresh host's own master key.
  auto reopened = store::load_or_create_key_file(fresh() / "secrets", fresh() / "master.key");
  ASSERT_TRUE(reopened);
  // Two layers to check: the read itself may fail, or it may work and find no such secret.
  auto got = (*reopened)->get_secret(acme, "API_KEY");
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().to_string());
  EXPECT_EQ((*got)->first, "s3cret value");
}

TEST_F(BackupRestore, ARestoreThatFailsOnWhatItReadsWritesNothing) {
  ASSERT_TRUE(set_backup_target(dir / "home", target, std::nullopt));
  backup_now();
  const fs::path key = dir / "home" / "backup.key";
  // Opened directly, so the test can write a snapshot that run_backup would not make.
  auto opened = store::open_backup_target(*store::parse_backup_destination(target)).value();
  const auto backup_key = read_backup_key(key).value();

  // A snapshot of acme, made later, whose data key opens but is 16 bytes.
  const auto scope_key = store::scope_key(backup_key, "t/acme");
  // Sealed under the real scope key, so it opens without complaint and only the check of its
  // length, 16 against 32, can refuse it.
  const std::string short_key = store::seal_with_fresh_nonce(scope_key, std::string(16, 'k')).value();
  const std::string secrets = fmt::format(R"({{"data_key":"{}","secrets":{{}}}})", base::lower_hex(short_key));
  // Later than the 4000000000 of backup_now, so it is acme's latest and the first case finds it
  // without an id. Only acme has 004100000000, which the case about an id one scope lacks depends
  // on.
  ASSERT_TRUE(make_snapshot(*opened, backup_key, "t/acme", 4'100'000'000,
                            {{"store/config/repos.json", "[2]"}, {"secrets", secrets}}));
  const fs::path wrong_key = dir / "wrong.key";
  // Well formed and with the right mode, so it passes the reading of the key and fails only when a
  // snapshot is opened with it.
  std::ofstream(wrong_key) << std::string(64, 'a');
  ::chmod(wrong_key.c_str(), 0600);

  struct Case {
    std::string what;
    std::optional<fs::path> key;
    std::optional<std::string> tenant;
    std::optional<std::string> at;
    std::string target;
    std::string error;
  } cases[] = {
      {"short data key", key, "acme", std::nullopt, target, "acme: its secrets: the backup's data key is 16 bytes, not 32"},
      {"another key", wrong_key, std::nullopt, "004000000000", target,
       "snapshot 004000000000 of install does not open: another backup key, or altered"},
      {"tenant id", key, "Acme", std::nullopt, target, "`Acme` is not a tenant id (a-z, 0-9 and -, 1 to 40 long)"},
      {"an id one scope lacks", key, std::nullopt, "004100000000", target, "no snapshot 004100000000 of install"},
      {"empty target", key, std::nullopt, std::nullopt, (dir / "empty").string(),
       fmt::format("no snapshots at {}", (dir / "empty").string())},
  };
  // The cases share one fresh path. Each must leave it without key, store or master key, so the
  // next one also starts from nothing.
  for (const auto& c : cases) {
    auto r = restore_backup(fresh(), c.target, c.key, c.tenant, c.at);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(fresh() / "backup.key")) << c.what;
    EXPECT_FALSE(fs::exists(fresh() / "store")) << c.what;
    EXPECT_FALSE(fs::exists(fresh() / "master.key")) << c.what;
  }

  // A damaged blob, then one swapped for another valid blob of the scope.
  const fs::path blobs = fs::path(target) / "install" / "blobs";
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(blobs)) names.push_back(e.path());
  // Two blobs are needed for the swap below. The directory gives them in no fixed order, which is
  // why the errors are matched by their endings and not by file name.
  ASSERT_GE(names.size(), 2u);
  const std::string a = read_text(names[0]), b = read_text(names[1]);
  std::string damaged = a;
  // One flipped bit with the length unchanged, so only the seal can tell.
  damaged[20] ^= 1;
  std::ofstream(names[0], std::ios::binary | std::ios::trunc) << damaged;
  // The id is pinned because acme's latest snapshot has the short data key and would fail for that
  // reason instead.
  auto altered = restore_backup(fresh(), target, key, std::nullopt, "004000000000");
  ASSERT_FALSE(altered);
  EXPECT_TRUE(altered.error().to_string().ends_with("'s blob is altered")) << altered.error().to_string();
  // The second blob is sealed under the same scope key, so it opens. It is caught only because its
  // content is not what the snapshot names.
  std::ofstream(names[0], std::ios::binary | std::ios::trunc) << b;
  auto swapped = restore_backup(fresh(), target, key, std::nullopt, "004000000000");
  ASSERT_FALSE(swapped);
  EXPECT_TRUE(swapped.error().to_string().ends_with("'s blob is not what the snapshot names"))
      << swapped.error().to_string();
  // Put back whole, as the last restore of the test reads this blob again.
  std::ofstream(names[0], std::ios::binary | std::ios::trunc) << a;

  // A daemon holding the home's lock: refused before anything is read.
  fs::create_directories(fresh() / "run");
  const int fd = ::open((fresh() / "run" / "daemon.lock").c_str(), O_RDWR | O_CREAT, 0600);
  // A flock belongs to the open file, so a restore that opens the lock file itself is refused even
  // within this process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  // Without an id this restore would also meet acme's short data key. Getting the daemon's message
  // instead shows that the lock is checked first.
  auto running = restore_backup(fresh(), target, key, std::nullopt, std::nullopt);
  ::close(fd);
  // The lock was let go before this check, so a failure here does not leave it held.
  ASSERT_FALSE(running);
  EXPECT_EQ(running.error().to_string(),
            "a daemon is running on this home: stop it first (halvorix service uninstall, or stop the process), "
            "then restore");
  // With the blob whole and the lock free, the same snapshot restores, so the refusals above came
  // from those two causes alone.
  EXPECT_TRUE(restore_backup(fresh(), target, key, std::nullopt, "004000000000"));
}

}  // namespace
}  // namespace halvorix::daemon
