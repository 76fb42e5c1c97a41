// The home, its tenants, the daemon lock and the run file.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <sys/file.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "bound/deadlines.hpp"
#include "daemon/boot/compute_switch.hpp"
#include "daemon/boot/daemon_lock.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/install_backends.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tokens.hpp"
#include "store/disk_store.hpp"
#include "store/install_secrets.hpp"
#include "store/secret_store.hpp"

namespace halvorix::daemon::boot_home_test {

using boot_fixture::TempDir;

// Tests of the home as a whole. Each works on `dir / "home"` or on a plain directory beside it,
// and often puts files straight on disk before an open or between two calls to set up a state the
// API would not produce.
class HomeTest : public TempDir {
 protected:
  void TearDown() override {
    // Opening a home loads its deadlines into state shared by the whole process, so they are
    // dropped here to keep one test's file from reaching the next.
    bound::forget_loaded_deadlines();
    TempDir::TearDown();
  }
  // The path is the same on each call, so a second call in a test opens the existing home again. A
  // failed open is recorded and gives an empty Home, as this helper has a value to return and
  // cannot use ASSERT.
  Home open() {
    auto home = open_home_store(dir / "home");
    EXPECT_TRUE(home) << home.error().to_string();
    return home ? *home : Home{};
  }
  // ASSERT leaves only this helper when it fails; the calling test is marked failed but runs on.
  void add(const Home& home, std::string_view tenant) { ASSERT_TRUE(add_tenant(home, tenant)); }
};

TEST_F(HomeTest, AFreshHomeIsMadePrivate) {
  Home home = open();
  EXPECT_EQ(mode_of(home.path), 0700u);
  EXPECT_EQ(mode_of(home.path / "secrets"), 0700u);
  EXPECT_EQ(mode_of(home.path / "store"), 0700u);
  EXPECT_EQ(mode_of(home.path / "master.key"), 0600u);
  EXPECT_EQ(slurp(home.path / "master.key").size(), 64u);
  // Opened again, the same key serves.
  ASSERT_TRUE(home.secrets->put_secret(*seam::parse_tenant_id("acme"), "X", "v", {}));
  Home again = open();
  EXPECT_EQ(again.secrets->get_secret(*seam::parse_tenant_id("acme"), "X")->value().first, "v");
}

TEST_F(HomeTest, AHomeLeftOpenAfterItsChmodIsRefusedAndRecordsAreClosedWhateverTheUmask) {
  // An open home is closed at the open; one whose mode stays open (the chmod
  // could not take) is refused with a way to close it.
  fs::create_directories(dir / "open" / "store");
  ::chmod((dir / "open").c_str(), 0755);
  ::chmod((dir / "open" / "store").c_str(), 0750);
  auto opened = open_home_store(dir / "open");
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(mode_of(dir / "open"), 0700u);
  EXPECT_EQ(mode_of(dir / "open" / "store"), 0700u);
  // Each mode leaves something different open: 0750 lets the group read and enter, 0704 lets
  // others read, 0710 lets the group only enter. Any one of these bits is enough to refuse.
  for (mode_t mode : {0750u, 0704u, 0710u}) {
    fs::create_directories(dir / "left");
    ::chmod((dir / "left").c_str(), mode);
    // Success here means that nobody but the owner has access; a failure carries the advice to the
    // operator.
    auto said = still_open_to_others(dir / "left");
    ASSERT_FALSE(said) << mode;
    EXPECT_NE(said.error().to_string().find("still grants group or other users access"), std::string::npos);
    EXPECT_NE(said.error().to_string().find("chmod 0700"), std::string::npos);
  }
  ::chmod((dir / "left").c_str(), 0700);
  EXPECT_TRUE(still_open_to_others(dir / "left"));

  // With a umask of 0 nothing is masked off, so the 0600 below has to come from the store itself.
  // The umask belongs to the whole process and is put back before the checks.
  const mode_t was = ::umask(0);
  ASSERT_TRUE(opened->store->write("t/acme/a", "x"));
  ASSERT_TRUE(opened->store->append("t/acme/b", "y"));
  ::umask(was);
  EXPECT_EQ(mode_of(*store::disk_path_of(*opened->store, "t/acme/a")), 0600u);
  EXPECT_EQ(mode_of(*store::disk_path_of(*opened->store, "t/acme/b")), 0600u);
}

TEST_F(HomeTest, ABadDeadlinesFileIsReportedAndTheDefaultsStand) {
  put(dir / "home" / "deadlines.yaml", "pass: 0\n");
  // With a switch file in place the open has nothing to set up or say about compute, so the
  // deadlines message is all that standard error should hold.
  put(dir / "home" / "compute.json", R"({"tenants":[]})");
  ::testing::internal::CaptureStderr();
  Home home = open();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("deadlines.yaml: ")) << err;
  EXPECT_TRUE(err.ends_with("; the defaults stand\n")) << err;
  // The whole set equals the defaults and the open still succeeds: a bad deadlines file costs its
  // settings, not the daemon.
  EXPECT_EQ(bound::current_deadlines(), bound::Deadlines{});
  EXPECT_TRUE(home.store);
}

TEST_F(HomeTest, TenantsAreTheRecordsUnderTheirPrefix) {
  Home home = open();
  // The home holds its store through the interface. The cast is unchecked and relies on the opened
  // store being a DiskStore; it is needed for `path_of`, which lets the test put records straight
  // on disk.
  auto* disk = static_cast<store::DiskStore*>(home.store.get());
  put(disk->path_of("t/zeta/tenant.json"), R"({"tenant":"zeta"})");
  put(disk->path_of("t/zeta/config/repos.json"), "[]");
  put(disk->path_of("t/acme/tenant.json"), R"({"tenant":"acme"})");
  put(disk->path_of("t/ghost/nested/tenant.json"), "{}");
  // Only a `tenant.json` directly under `t/<name>/` makes a tenant, so `ghost`, whose file is one
  // level deeper, is left out. The names come sorted, though `zeta` was written first.
  EXPECT_EQ(*list_tenants(home), (std::vector<std::string>{"acme", "zeta"}));

  // The form of the name is checked before the store is asked, so a malformed id gets the id error
  // and not "no tenant".
  EXPECT_EQ(read_tenant(*home.store, "Acme").error().to_string(),
            seam::tenant_id_error_text("Acme"));
  EXPECT_EQ(read_tenant(*home.store, "ghost").error().to_string(), "no tenant `ghost` here (`halvorix tenant ghost` makes it)");
  EXPECT_EQ(read_tenant(*home.store, "acme")->str(), "acme");
  EXPECT_EQ((*tenant_arg(*home.store, nlohmann::json{{"tenant", "acme"}}))->str(), "acme");
  // An empty name means that no tenant was given: the outer result succeeds and the optional
  // inside it is empty.
  EXPECT_FALSE(*tenant_arg(*home.store, nlohmann::json{{"tenant", ""}}));
}

TEST_F(HomeTest, ATenantsTitleIsOneTrimmedLineOfPlainText) {
  Home home = open();
  auto* disk = static_cast<store::DiskStore*>(home.store.get());
  const seam::TenantStore ts{*seam::parse_tenant_id("acme"), home.store};
  const auto file = disk->path_of("t/acme/tenant.json");
  // No record yet: the first title makes one.
  EXPECT_EQ(*write_tenant_title(ts, "  Acme Inc\u00a0 "), std::optional<std::string>("Acme Inc"));
  EXPECT_EQ(slurp(file), R"({"tenant":"acme","title":"Acme Inc"})");
  // `plan` stands for a key the title code does not know. It has to survive each title write, and
  // the keys come out sorted.
  put(file, R"({"tenant":"acme","title":"Acme Inc","plan":"team"})");
  EXPECT_EQ(*write_tenant_title(ts, "Ærø Øst 東京"), std::optional<std::string>("Ærø Øst 東京"));
  EXPECT_EQ(slurp(file), R"({"plan":"team","tenant":"acme","title":"Ærø Øst 東京"})");
  // Newline, tab, DEL and U+0085 are all control characters. The last takes two bytes in UTF-8, so
  // a check for ASCII controls alone would let it through.
  for (const char* bad : {"a\nb", "a\tb", "a\x7f", "a\u0085b"}) {
    auto refused = write_tenant_title(ts, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().to_string(), "a tenant's title is one line of plain text");
  }
  // The refused titles left the record as it was.
  EXPECT_EQ(slurp(file), R"({"plan":"team","tenant":"acme","title":"Ærø Øst 東京"})");
  // A title that trims to nothing removes the key; no empty string is stored.
  EXPECT_EQ(*write_tenant_title(ts, "   "), std::nullopt);
  EXPECT_EQ(slurp(file), R"({"plan":"team","tenant":"acme"})");

  // Reading is lenient about shape: a title that is a number or empty, or a record that is no
  // object, reads as no title. Only text that is not JSON is an error.
  put(file, R"({"tenant":"acme","title":7})");
  EXPECT_EQ(*read_tenant_title(ts), std::nullopt);
  put(file, R"({"tenant":"acme","title":""})");
  EXPECT_EQ(*read_tenant_title(ts), std::nullopt);
  put(file, R"(["acme"])");
  EXPECT_EQ(*read_tenant_title(ts), std::nullopt);
  // Writing is stricter than reading: what is not an object cannot take a title, and it is left
  // alone so that its content is not lost.
  EXPECT_EQ(write_tenant_title(ts, "x").error().to_string(), "tenant.json is not an object");
  EXPECT_EQ(slurp(file), R"(["acme"])");
  put(file, "{not json");
  EXPECT_TRUE(read_tenant_title(ts).error().to_string().starts_with("reading tenant.json: "));
  EXPECT_FALSE(write_tenant_title(ts, "x"));
  EXPECT_EQ(slurp(file), "{not json");
}

TEST_F(HomeTest, AddingATenantIsSafeToRepeatAndKeepsItsTitle) {
  Home home = open();
  add(home, "acme");
  auto* disk = static_cast<store::DiskStore*>(home.store.get());
  EXPECT_EQ(slurp(disk->path_of("t/acme/tenant.json")), R"({"tenant":"acme"})");
  put(disk->path_of("t/acme/tenant.json"), R"({"tenant":"acme","title":"Acme Inc","extra":1})");
  // The second add reads the record and writes it back, which is why the keys come out sorted
  // below while the title and the extra key stay.
  add(home, "acme");
  EXPECT_EQ(**read_tenant_title({*seam::parse_tenant_id("acme"), home.store}), "Acme Inc");
  // Kept, other keys with it, in the written form.
  EXPECT_EQ(slurp(disk->path_of("t/acme/tenant.json")), R"({"extra":1,"tenant":"acme","title":"Acme Inc"})");
  EXPECT_EQ(add_tenant(home, "install").error().to_string(),
            "`install` is the install's own account (the operator's tasks and secrets): name the tenant otherwise");
  EXPECT_EQ(add_tenant(home, "hub").error().to_string(),
            "`hub` is the hub's own name in the store: name the tenant otherwise");
}

TEST(LinkAddress, IsWssOrWsOnThisMachine) {
  // Each pair is an address and its exact error. Plain ws is refused even for a private network
  // address, 99999 is over the 65535 a port can hold, and a query is not allowed.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {"ws://10.0.0.2/cloud/link/a", "a link off this host is wss:// only"},
      {"wss://relay.example:99999/x", "port in `wss://relay.example:99999/x`: number too large to fit in target type"},
      {"wss://relay.example/x?y=1", "`wss://relay.example/x?y=1` is not a link address"},
      {"https://relay.example/x", "`https://relay.example/x` is not a wss:// address"}};
  for (auto [text, why] : refused) EXPECT_EQ(parse_link_url(text).error().to_string(), why) << text;
  // Loopback is the one place where ws may be used; the last field is then false.
  EXPECT_EQ(*parse_link_url("ws://localhost:8080/l"), (LinkAddress{"localhost", "/l", 8080, false}));
  // Blanks and the closing slash are dropped, https becomes wss, and the tenant ends the path. The
  // operator can thus give the relay's plain web address, which `parse_link_url` itself refuses.
  EXPECT_EQ(*link_url_for(" https://relay.example/ ", "acme"), "wss://relay.example/cloud/link/acme");
}

TEST_F(HomeTest, CloudLinksSealTheirTokenAndUnlinkToNull) {
  Home home = open();
  add(home, "acme");
  auto link = cloud_connect(home, "acme", "https://relay.example/");
  ASSERT_TRUE(link) << link.error().to_string();
  EXPECT_EQ(link->url, "wss://relay.example/cloud/link/acme");
  auto token = home.secrets->get_secret(*seam::parse_tenant_id("acme"), kCloudLinkSecret);
  // The lookup can fail, or succeed and find nothing, so both layers are checked before the token
  // is used.
  ASSERT_TRUE(token && *token);
  EXPECT_TRUE((*token)->first.starts_with("hvl_"));
  // The prefix `hvl_` is 4 characters and 64 follow it. The digest below is taken over the whole
  // token, prefix included.
  EXPECT_EQ((*token)->first.size(), 68u);
  EXPECT_EQ(link->token_sha256, base::sha256_hex((*token)->first));
  auto* disk = static_cast<store::DiskStore*>(home.store.get());
  // The record in the store holds the address alone; the token is only in the secret store.
  EXPECT_EQ(slurp(disk->path_of("t/acme/cloud.json")), "{\n  \"url\": \"wss://relay.example/cloud/link/acme\"\n}");
  ASSERT_TRUE(cloud_disconnect(home, "acme"));
  // Disconnecting leaves the record in place with a JSON null, so a reader has to take null as
  // "not linked". The secret is removed outright.
  EXPECT_EQ(slurp(disk->path_of("t/acme/cloud.json")), "null");
  EXPECT_FALSE(*home.secrets->get_secret(*seam::parse_tenant_id("acme"), kCloudLinkSecret));
}

// Holds the home's lock from another open file, as another process would.
struct OtherHolder {
  explicit OtherHolder(const std::filesystem::path& home) : file(*open_daemon_lock_file(home)) {
    // An flock belongs to the open file, not to the process, so a second open in this same process
    // conflicts just as another process would. LOCK_NB makes a lock already taken fail the test at
    // once and not hang it.
    EXPECT_EQ(::flock(file.fd(), LOCK_EX | LOCK_NB), 0);
  }
  // Keeps the file open for as long as the holder lives; destroying the holder is how the tests
  // let the lock go.
  DaemonLockFile file;
};

TEST_F(HomeTest, TheBusyCheckNamesWhyItGaveUp) {
  Home home = open();
  {
    // The block ends the holder's life, and its lock, before the last check of the test.
    OtherHolder other(home.path);
    auto busy = wait_for_daemon(home.path, 1);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().to_string(),
              "the daemon on this home is busy: it is running but did not answer within 1 s (it has not said where "
              "it is); nothing ran here, try again");
    // With an address on file the reason in the parentheses must change. Only that change is
    // checked, not the wording of the failed try.
    put(run_file_path(home.path), R"({"url":"http://127.0.0.1:1","pid":1})");
    busy = wait_for_daemon(home.path, 1);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().to_string().find("did not answer within 1 s (") != std::string::npos);
    EXPECT_TRUE(busy.error().to_string().find("it has not said where it is") == std::string::npos)
        << busy.error().to_string();
  }
  // A stale run file and nobody holding the lock: locked at once.
  auto free = wait_for_daemon(home.path, 5);
  ASSERT_TRUE(free);
  EXPECT_TRUE(free->locked());
}

// The command lets its lock go once the daemon has said it waits for it.
TEST_F(HomeTest, TheDaemonWaitsForACommandThatHoldsTheLock) {
  Home home = open();
  // Held by pointer so that the thread below can drop the lock at a moment of its choosing.
  auto other = std::make_unique<OtherHolder>(home.path);
  // Standard error into a pipe that the releasing thread reads.
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  // Flushed before descriptor 2 is swapped, so text buffered earlier does not end up in the pipe.
  std::fflush(stderr);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(pipe_fds[1], 2), 0);
  ::close(pipe_fds[1]);
  std::string err;
  // `take_daemon_lock` blocks this thread until the lock is free, so another thread has to free
  // it. It waits for the daemon's full line first, which proves that the daemon met the held lock
  // and said so.
  std::thread release([&] {
    // Up to a minute for the whole line; the lock goes then whatever was said.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (err.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      // Polling in steps of 100 ms lets the loop look at its time limit even when nothing is ever
      // written.
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      err.append(buf, static_cast<size_t>(n));
    }
    // Runs however the loop ended, or the main thread could wait for the lock without end.
    other.reset();
  });
  const Status taken = take_daemon_lock(home.path);
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // `err` is filled by the thread without a lock, so it may be read only after the join. The
  // pipe's read end also has to stay open until then.
  release.join();
  ::close(pipe_fds[0]);
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(err, "halvorix: `halvorix call` is running an operation on this home; the daemon starts when it ends\n");
  EXPECT_TRUE(holds_daemon_lock(home.path));
  ASSERT_TRUE(take_daemon_lock(home.path));  // again: at once
  // This process now holds the lock as the daemon does, and the command's check opens the file
  // anew, so it finds the home busy even though both are one process.
  auto busy = wait_for_daemon(home.path, 0);
  ASSERT_FALSE(busy);
}

TEST_F(HomeTest, EachRunFileRevokesTheTokensOfTheLast) {
  Home home = open();
  add(home, "acme");
  ASSERT_TRUE(write_run_file(home, "127.0.0.1:7171", {"acme"}));
  auto first = parse_run_file(slurp(run_file_path(home.path)));
  ASSERT_TRUE(first);
  // The file holds working tokens in clear text, so only its owner may read it.
  EXPECT_EQ(mode_of(run_file_path(home.path)), 0600u);
  EXPECT_EQ(first->url, "http://127.0.0.1:7171");
  EXPECT_EQ(first->pid, static_cast<uint64_t>(::getpid()));
  // Host tokens and each tenant's tokens are kept in separate places, and a token is checked
  // against the place it was minted in.
  const TokenPlace host = TokenPlace::host(home.store);
  const TokenPlace acme = TokenPlace::of({*seam::parse_tenant_id("acme"), home.store});
  // A fixed time in 2033, well past the moment of minting, so these checks also show that the
  // tokens do not run out within days.
  const uint64_t now = 2'000'000'000;
  EXPECT_TRUE(authenticate_token(host, first->host, now));
  auto manage = authenticate_token(acme, first->tenants.at("acme"), now);
  ASSERT_TRUE(manage);
  EXPECT_TRUE(manage->scopes.has(TokenScope::manage));
  // The tenant gets two tokens: one with the manage scope and one marked as an agent's.
  EXPECT_TRUE(authenticate_token(acme, first->agents.at("acme"), now)->agent);

  ASSERT_TRUE(write_run_file(home, "127.0.0.1:7171", {"acme"}));
  auto second = parse_run_file(slurp(run_file_path(home.path)));
  EXPECT_FALSE(authenticate_token(host, first->host, now));
  EXPECT_FALSE(authenticate_token(acme, first->tenants.at("acme"), now));
  EXPECT_TRUE(authenticate_token(host, second->host, now));
  // After two writes only one host token is left, so restarts do not pile up old entries.
  EXPECT_EQ(load_tokens(host)->size(), 1u);

  // A wildcard address is good for listening, not for connecting, so it becomes the loopback of
  // the same family. A specific address stays as it is.
  EXPECT_EQ(local_reach_addr("0.0.0.0:7171"), "127.0.0.1:7171");
  EXPECT_EQ(local_reach_addr("[::]:7171"), "[::1]:7171");
  EXPECT_EQ(local_reach_addr("10.1.2.3:80"), "10.1.2.3:80");
}

TEST_F(HomeTest, TheComputeSwitchListsTheTenantsItServes) {
  // A plain directory, not an opened home, because opening a home writes the switch file and the
  // case without one could not be seen.
  const std::filesystem::path home = dir / "install";
  std::filesystem::create_directories(home);
  // No file: every tenant is served; the first switch writes a file serving
  // that tenant alone.
  EXPECT_TRUE(compute_on_for_tenant(home, "acme"));
  // The call gives back the list now served. Since the file names who is served, writing it for
  // `zeta` also ends the compute `acme` had while there was no file.
  EXPECT_EQ(*set_compute_for_tenant(home, "zeta", true), (std::vector<std::string>{"zeta"}));
  EXPECT_FALSE(compute_on_for_tenant(home, "acme"));
  EXPECT_EQ(*set_compute_for_tenant(home, "acme", true), (std::vector<std::string>{"acme", "zeta"}));
  // Switching on twice adds no second entry, and switching off a tenant that is not listed changes
  // nothing.
  EXPECT_EQ(*set_compute_for_tenant(home, "acme", true), (std::vector<std::string>{"acme", "zeta"}));
  EXPECT_EQ(*set_compute_for_tenant(home, "beta", false), (std::vector<std::string>{"acme", "zeta"}));
  EXPECT_EQ(*set_compute_for_tenant(home, "zeta", false), (std::vector<std::string>{"acme"}));
  EXPECT_EQ(nlohmann::json::parse(slurp(compute_switch_path(home))), nlohmann::json::parse(R"({"tenants":["acme"]})"));
  // An existing switch is not written again by the upgrade.
  EXPECT_FALSE(*write_compute_switch(home, {"acme", "zeta"}));
  EXPECT_EQ(**read_compute_json(home), (std::vector<std::string>{"acme"}));

  // A damaged file serves nobody and says why on each ask; changing it fails
  // and leaves it as it is. The first ask keeps its bytes aside and says so.
  put(compute_switch_path(home), "{\"tenants\": [");
  const std::string off = "halvorix: Halvorix compute is off for acme: reading " + compute_switch_path(home).string() + ": ";
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(compute_on_for_tenant(home, "acme"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("halvorix: " + compute_switch_path(home).string() + " does not read, so Halvorix compute "
                              "is off for every tenant until it reads, and nothing writes over it (its bytes are kept "
                              "in " + (home / "state" / "unreadable" / "compute.json").string() + "): "))
      << err;
  EXPECT_NE(err.find("\n" + off), std::string::npos) << err;
  EXPECT_EQ(slurp(home / "state" / "unreadable" / "compute.json"), "{\"tenants\": [");
  ::testing::internal::CaptureStderr();
  // The second ask gives only the line for the tenant; the notice about the kept bytes is not
  // repeated.
  EXPECT_FALSE(compute_on_for_tenant(home, "acme"));
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with(off)) << err;
  EXPECT_FALSE(set_compute_for_tenant(home, "acme", true));
  EXPECT_EQ(slurp(compute_switch_path(home)), "{\"tenants\": [");
}

TEST_F(HomeTest, TheFirstOpenKeepsTheComputeForTheTenantsThere) {
  // Tenants without a switch file, as in a home used before there was a switch. They had the
  // compute, so the first open writes them into the list.
  put(dir / "home" / "store" / "t" / "zeta" / "tenant.json", R"({"tenant":"zeta"})");
  put(dir / "home" / "store" / "t" / "acme" / "tenant.json", R"({"tenant":"acme"})");
  ::testing::internal::CaptureStderr();
  Home home = open();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "halvorix: Halvorix compute is on for the tenants here (acme, zeta); a tenant added from now on starts "
            "without it (`halvorix call set_compute --tenant <tenant> --on`)\n");
  ::testing::internal::CaptureStderr();
  Home again = open();
  // The switch file now exists, so the second open neither writes nor says anything.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  add(again, "beta");
  EXPECT_TRUE(compute_on_for_tenant(again.path, "acme"));
  // The list already names tenants when `beta` is added, so `beta` is left off until it is
  // switched on.
  EXPECT_FALSE(compute_on_for_tenant(again.path, "beta"));
}

TEST_F(HomeTest, OnAFreshHomeOnlyTheFirstTenantGetsTheCompute) {
  ::testing::internal::CaptureStderr();
  Home home = open();
  // The switch is written on the first open even with no tenant to name,
  // and nothing is said: the first tenant added gets the compute.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // An empty list is not the same as no file: no file serves every tenant, an empty list serves
  // none.
  EXPECT_EQ(**read_compute_json(home.path), std::vector<std::string>{});
  ::testing::internal::CaptureStderr();
  Home again = open();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // `acme` meets an empty list and is put on it; `beta` meets a list with a name on it and is not.
  add(home, "acme");
  add(home, "beta");
  EXPECT_TRUE(compute_on_for_tenant(home.path, "acme"));
  EXPECT_FALSE(compute_on_for_tenant(home.path, "beta"));
}

TEST_F(HomeTest, TheOpenSaysWhatMovingRecordsToTheirOwnKeysGave) {
  struct Case {
    Result<RecordMoves> moves;
    std::vector<std::string> lines;
  };
  RecordMoves three;
  three.moved = 3;
  three.notes = {"verdicts of acme/app split", "one record left: unreadable"};
  // Nothing moved gives no lines. Three moved gives one line with the count and then one for each
  // note. A failure gives a single line, the context before its cause.
  const std::vector<Case> cases{
      {RecordMoves{}, {}},
      {three,
       {"halvorix: acme: 3 records moved to their own keys", "halvorix: acme: verdicts of acme/app split",
        "halvorix: acme: one record left: unreadable"}},
      {fail(Error("disk full").context("writing t/acme/x")),
       {"halvorix: acme: records not moved to their own keys yet (read where they are meanwhile): writing t/acme/x: "
        "disk full"}},
  };
  for (const auto& c : cases) EXPECT_EQ(records_moved_lines("acme", c.moves), c.lines);
  // The records of this engine are on their own keys: an open with tenants
  // says nothing about them.
  put(dir / "home" / "store" / "t" / "acme" / "tenant.json", R"({"tenant":"acme"})");
  // Without a switch file this open would announce the compute for `acme`, and standard error
  // could not be empty.
  put(dir / "home" / "compute.json", R"({"tenants":["acme"]})");
  ::testing::internal::CaptureStderr();
  Home home = open();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(HomeTest, TheOpenedSecretStoreIsTheInstallsSecretSource) {
  Home home = open();
  // The secret source is shared by the whole process and set by the open, so code without a Home
  // at hand can reach the install's secrets.
  auto source = store::install_secrets();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->tenant, seam::install_tenant());
  ASSERT_TRUE(home.secrets->put_secret(seam::install_tenant(), "HALVORIX_X", "v", {}));
  EXPECT_EQ(source->store->get_secret(source->tenant, "HALVORIX_X")->value().first, "v");
  // Another home opened later takes its place.
  auto other = open_home_store(dir / "other");
  ASSERT_TRUE(other);
  // The latest open wins. The cast only brings both pointers to one type, so the check is that
  // they are the same object.
  EXPECT_EQ(store::install_secrets()->store, std::static_pointer_cast<store::SecretStore>(other->secrets));
}

TEST_F(HomeTest, ATenantMustGetAUserOfItsOwnFromEveryPerTenantBackend) {
  Home home = open();
  // `box` builds its user from the tenant's name and is checked; `plain` has no placeholder, so
  // the same user for all tenants is accepted.
  put(home.path / "backends.yaml",
      "backends:\n  box: {kind: local, run_as: 'ci-{tenant}-runner', workdir: /w}\n"
      "  plain: {kind: local, run_as: ci, workdir: /w}\n");
  // `ci-` is 3, the name 25 and `-runner` 7, which makes 35 where a user name may have 32.
  auto refused = add_tenant(home, "a-tenant-name-long-enough");  // 35 bytes with the pattern around it
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "backend `box`: run_as `ci-{tenant}-runner` is `ci-a-tenant-name-long-enough-runner` for tenant "
            "`a-tenant-name-long-enough`, which is not an unprivileged user name (at most 32 lowercase letters, "
            "digits, `_`, `-` or `.`, led by a letter or `_`)");
  // Refused before anything was written.
  EXPECT_TRUE(list_tenants(home)->empty());
  EXPECT_EQ(**read_compute_json(home.path), std::vector<std::string>{});
  add(home, "acme");
  EXPECT_EQ(*list_tenants(home), (std::vector<std::string>{"acme"}));
  EXPECT_EQ(**read_compute_json(home.path), (std::vector<std::string>{"acme"}));

  // A backends file that does not read refuses every new tenant.
  put(home.path / "backends.yaml", "backends: [");
  EXPECT_FALSE(add_tenant(home, "zeta"));

  std::map<std::string, config::Backend> backends;
  backends["a"].run_as = "{tenant}";
  backends["b"].run_as = "x{tenant}";
  EXPECT_TRUE(check_run_as_for_tenants(backends, {"acme", "zeta"}));
  // `9lives` starts with a digit, so backend `a` fails on it. Backend `b` would give `x9lives`,
  // which is allowed, and `acme` passes on both.
  EXPECT_EQ(check_run_as_for_tenants(backends, {"acme", "9lives", "zeta"}).error().to_string(),
            "backend `a`: run_as `{tenant}` is `9lives` for tenant `9lives`, which is not an unprivileged user name "
            "(at most 32 lowercase letters, digits, `_`, `-` or `.`, led by a letter or `_`)");
}

TEST(RunAsCheck, TheFirstBadUserByBackendNameThenTenantOrderIsNamed) {
  const auto error_of = [](const std::map<std::string, config::Backend>& backends,
                           const std::vector<std::string>& tenants) {
    const Status s = check_run_as_for_tenants(backends, tenants);
    return s ? std::string() : s.error().to_string();
  };
  std::map<std::string, config::Backend> one;
  one["m"].run_as = "ci-{tenant}";
  EXPECT_EQ(error_of(one, {"acme"}), "");
  // The single-tenant check takes the name as it stands and does not test it as a tenant id first,
  // so a capital letter gets as far as the user name rule.
  EXPECT_EQ(check_run_as_for_tenant(one, "Acme").error().to_string(),
            "backend `m`: run_as `ci-{tenant}` is `ci-Acme` for tenant `Acme`, which is not an unprivileged user name "
            "(at most 32 lowercase letters, digits, `_`, `-` or `.`, led by a letter or `_`)");
  // Each placeholder is filled in, not just the first: the name has 17 letters, so the user would
  // have 34, over the limit of 32.
  one["m"].run_as = "{tenant}{tenant}";
  EXPECT_TRUE(error_of(one, {"abcdefghijklmnopq"}).starts_with(
      "backend `m`: run_as `{tenant}{tenant}` is `abcdefghijklmnopqabcdefghijklmnopq` for tenant `abcdefghijklmnopq`"));
  one["m"].run_as = "NOT A USER";
  EXPECT_EQ(error_of(one, {"acme"}), "") << "a run_as without the placeholder is not checked here";
  std::map<std::string, config::Backend> two;
  // Both patterns are bad for both tenants, so only the order decides. `b` comes before `z`
  // because the map sorts its keys, whichever was added first, and `acme` comes first in the
  // tenant list.
  two["z"].run_as = "{tenant}!";
  two["b"].run_as = "X{tenant}";
  EXPECT_TRUE(error_of(two, {"acme", "zeta"}).starts_with("backend `b`: run_as `X{tenant}` is `Xacme` for tenant `acme`"));
}

}  // namespace halvorix::daemon::boot_home_test
