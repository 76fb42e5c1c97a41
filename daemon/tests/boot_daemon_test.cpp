// The built `halvorix daemon`, run as a child process on a home of its own:
// what it makes, what it serves, how a second daemon and a killed one
// behave, and the tenants its main loop adds when one of them cannot start.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bound/child_process.hpp"
#include "bound/http.hpp"
#include "daemon/boot/boot.hpp"
#include "daemon/boot/run_file.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "testing/small_disk.hpp"

namespace halvorix::daemon::boot_daemon_test {

using boot_fixture::TempDir;
using daemon_proc::DaemonProc;
using namespace std::chrono_literals;

// A raw TCP client of the daemon's port, from a loopback address of its
// choice, that sends what it is told and looks at what came back.
class RawClient {
 public:
  RawClient(uint16_t port, const char* from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << from;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
  }
  RawClient(RawClient&& o) noexcept : fd_(std::exchange(o.fd_, -1)), got_(std::move(o.got_)), ended_(o.ended_) {}
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  void send(std::string_view bytes) { EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Takes in what has come, without waiting; whether the daemon still holds
  // the connection open.
  bool open() {
    char buf[4096];
    while (!ended_) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got_.append(buf, size_t(n));
      else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      else ended_ = true;
    }
    return !ended_;
  }
  // Everything that came, once the daemon closes (within `limit`).
  std::string answer(std::chrono::seconds limit = 5s) {
    for (auto end = std::chrono::steady_clock::now() + limit; open() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    return got_;
  }
  const std::string& got() const { return got_; }

 private:
  int fd_ = -1;
  std::string got_;
  bool ended_ = false;
};

class DaemonTest : public TempDir {
 protected:
  std::filesystem::path home() { return dir / "home"; }
  void add_record(std::string_view tenant) {
    put(home() / "store" / "t" / std::string(tenant) / "tenant.json", R"({"tenant":")" + std::string(tenant) + "\"}");
  }
  // Whether the run file names the tenant within `limit`.
  bool run_file_names(std::string_view tenant, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      auto run = parse_run_file(slurp(run_file_path(home())));
      if (run && run->tenants.count(std::string(tenant)) == 1 && run->agents.count(std::string(tenant)) == 1)
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  RunFile run_file() {
    auto run = parse_run_file(slurp(run_file_path(home())));
    EXPECT_TRUE(run);
    return run ? *run : RunFile{};
  }
  static bound::HttpResponse get(const std::string& url) {
    auto answer = bound::bounded_http_request(bound::http_request(bound::bounded_http_agent(5s), "GET", url));
    EXPECT_TRUE(answer) << answer.error().to_string();
    return answer ? *answer : bound::HttpResponse{};
  }
};

TEST_F(DaemonTest, ServesOneHomeAtATimeAndAKilledOneLeavesNothingBehind) {
  DaemonProc first(home(), {});
  ASSERT_TRUE(first.wait_for("serving 0 tenant(s) on 127.0.0.1:")) << first.err();
  ASSERT_TRUE(first.wait_for("halvorix: not in this build yet")) << first.err();

  for (const char* d : {"", "secrets", "store"}) EXPECT_EQ(mode_of(home() / d), 0700u) << d;
  EXPECT_EQ(mode_of(home() / "master.key"), 0600u);
  EXPECT_EQ(mode_of(home() / "run" / "daemon.lock"), 0600u);
  EXPECT_EQ(mode_of(run_file_path(home())), 0600u);
  auto install = nlohmann::json::parse(slurp(home() / "install.json"));
  EXPECT_EQ(install["claim"]["state"], "unclaimed");
  EXPECT_NE(first.err().find(install["claim"]["code"].get<std::string>()), std::string::npos);

  RunFile run = run_file();
  EXPECT_EQ(run.pid, static_cast<uint64_t>(first.pid()));
  EXPECT_NE(first.err().find("on " + run.url.substr(7) + ";"), std::string::npos) << first.err() << run.url;
  auto health = get(run.url + "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(nlohmann::json::parse(health.body)["engine"], "0.1.0");
  // The API asks for a token; the install's CA is handed out, and https
  // with it pinned reaches the same daemon.
  EXPECT_EQ(get(run.url + "/api/ops").status, 401);
  auto ca = get(run.url + "/ca.crt");
  EXPECT_EQ(ca.status, 200);
  EXPECT_EQ(ca.body, slurp(home() / "tls" / "ca.crt"));
  // A bind of port 0 says the port it took.
  EXPECT_NE(first.err().find("; UI https://127.0.0.1:" + run.url.substr(run.url.rfind(':') + 1) + "\n"),
            std::string::npos)
      << first.err();
  bound::HttpAgent pinned = bound::bounded_http_agent(5s);
  pinned.ca_pem = ca.body;
  auto https = bound::bounded_http_request(bound::http_request(pinned, "GET", "https://" + run.url.substr(7) + "/healthz"));
  ASSERT_TRUE(https) << https.error().to_string();
  EXPECT_EQ(https->status, 200);
  EXPECT_EQ(https->header("Strict-Transport-Security"), "max-age=31536000");

  // A second daemon on the same home refuses while the first answers.
  DaemonProc second(home(), {});
  EXPECT_EQ(second.wait_exit(30s), 2) << second.err();
  EXPECT_NE(second.err().find("halvorix: a daemon already serves this home (pid " + std::to_string(first.pid())),
            std::string::npos)
      << second.err();
  EXPECT_TRUE(first.running());

  // Killed without a word, the first leaves nothing that stops the next.
  first.kill_now();
  DaemonProc third(home(), {});
  ASSERT_TRUE(third.wait_for("serving 0 tenant(s)")) << third.err();
  EXPECT_EQ(third.err().find("`halvorix call` is running"), std::string::npos);
  EXPECT_EQ(run_file().pid, static_cast<uint64_t>(third.pid()));
  EXPECT_EQ(get(run_file().url + "/healthz").status, 200);
}

TEST_F(DaemonTest, ABadDeadlinesFileLeavesTheDefaults) {
  put(home() / "deadlines.yaml", "connect: 0\n");
  DaemonProc daemon(home(), {});
  ASSERT_TRUE(daemon.wait_for("serving 0 tenant(s)")) << daemon.err();
  EXPECT_TRUE(daemon.err().starts_with("deadlines.yaml: ")) << daemon.err();
  EXPECT_NE(daemon.err().find("; the defaults stand\n"), std::string::npos) << daemon.err();
}

TEST_F(DaemonTest, RolesWithoutTheWebAreRefused) {
  DaemonProc daemon(home(), {{"HALVORIX_ROLES", "engine"}});
  EXPECT_EQ(daemon.wait_exit(30s), 2) << daemon.err();
  EXPECT_NE(daemon.err().find("halvorix: a process serves nothing without the web role"), std::string::npos)
      << daemon.err();
  DaemonProc other(home(), {{"HALVORIX_ROLES", " web , hub "}});
  EXPECT_TRUE(other.wait_for("serving 0 tenant(s)")) << other.err();
}

TEST(DaemonRoles, ListsAndTheSitePrefix) {
  struct Case {
    std::optional<std::string_view> text;
    std::optional<Roles> roles;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, Roles{true, true, false}, nullptr},
      {" ", Roles{true, true, false}, nullptr},
      {" web , hub ", Roles{false, true, true}, nullptr},
      {"engine,web", Roles{true, true, false}, nullptr},
      {"engine", std::nullopt, "a process serves nothing without the web role"},
      {"web,cloud", std::nullopt, "`cloud` is not a role (engine, web, hub)"},
  };
  for (const Case& c : cases) {
    auto roles = parse_roles(c.text.value_or(""));
    if (c.roles) {
      ASSERT_TRUE(roles) << roles.error().to_string();
      EXPECT_EQ(*roles, *c.roles);
    } else {
      ASSERT_FALSE(roles);
      EXPECT_EQ(roles.error().to_string(), c.error);
    }
  }
  // A hub with a domain serves the site at the root, preview or not.
  EXPECT_EQ(site_base_path(true, true, true), std::optional<std::string>(""));
  EXPECT_EQ(site_base_path(true, false, true), std::optional<std::string>("/site"));
  EXPECT_EQ(site_base_path(false, true, true), std::optional<std::string>("/site"));
  EXPECT_EQ(site_base_path(true, false, false), std::nullopt);
}

TEST_F(DaemonTest, TenantsAddedLaterGoLiveWithinARound) {
  add_record("acme");
  DaemonProc daemon(home(), {});
  ASSERT_TRUE(daemon.wait_for("serving 1 tenant(s)")) << daemon.err();
  EXPECT_EQ(run_file().tenants.count("acme"), 1u);
  EXPECT_EQ(nlohmann::json::parse(slurp(home() / "install.json"))["claim"]["state"], "claimed");

  add_record("zeta");
  bool live = false;
  for (int i = 0; i < 150 && !live; ++i) {
    std::this_thread::sleep_for(100ms);
    live = run_file().tenants.count("zeta") == 1;
  }
  EXPECT_TRUE(live) << daemon.err();
  EXPECT_TRUE(daemon.running());
  // Each live tenant has its landed thread.
  auto thread_names = [&] {
    std::set<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", daemon.pid()))) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      names.insert(name);
    }
    return names;
  };
  bool both = false;
  for (int i = 0; i < 50 && !both; ++i) {
    const auto names = thread_names();
    both = names.contains("landed-acme") && names.contains("landed-zeta");
    if (!both) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(both);
}

// `halvorix tenant` while the daemon runs: the op runs in the daemon, which
// starts the tenant at once rather than at its next round.
TEST_F(DaemonTest, ATenantAddedWhileItRunsAnswersWithinASecond) {
  add_record("acme");
  DaemonProc daemon(home(), {});
  ASSERT_TRUE(daemon.wait_for("serving 1 tenant(s)")) << daemon.err();
  auto cli = [&](const std::vector<std::string>& args) {
    bound::Command c(HALVORIX_BIN, args);
    c.env = {{"HALVORIX_HOME", home().string()}, {"HALVORIX_URL", std::nullopt}, {"HALVORIX_TOKEN", std::nullopt}};
    auto done = bound::run_bounded_no_input(c, 30s);
    EXPECT_TRUE(done) << done.error().to_string();
    return done ? *done : bound::Finished{};
  };
  // Past the boot's first round, so a round of its own cannot pass for the wake.
  std::this_thread::sleep_for(1s);
  auto added = cli({"tenant", "zeta"});
  ASSERT_TRUE(added.success()) << added.err;
  const auto asked = std::chrono::steady_clock::now();
  bool answered = false;
  std::string last;
  while (!answered && std::chrono::steady_clock::now() - asked < 1s) {
    auto jobs = cli({"call", "--tenant", "zeta", "jobs"});
    answered = jobs.success();
    last = jobs.err;
  }
  EXPECT_TRUE(answered) << last << daemon.err();
  EXPECT_TRUE(run_file_names("zeta", 1000ms));
}

TEST_F(DaemonTest, ATenantThatCannotStartIsSaidEachRoundAndTheOthersGetTheirTokens) {
  // At boot a tenant that cannot start ends the command.
  add_record("b_ad");
  {
    DaemonProc refused(home(), {});
    EXPECT_EQ(refused.wait_exit(30s), 2) << refused.err();
    EXPECT_NE(refused.err().find("`b_ad` is not a tenant id"), std::string::npos) << refused.err();
  }
  std::filesystem::remove_all(home() / "store" / "t" / "b_ad");

  DaemonProc daemon(home(), {});
  ASSERT_TRUE(daemon.wait_for("serving 0 tenant(s)")) << daemon.err();
  // Added after boot: `acme` comes first in each round and goes live, `b_ad`
  // fails every round; the run file still gets `acme`'s tokens.
  add_record("b_ad");
  add_record("acme");
  EXPECT_TRUE(run_file_names("acme", 15s)) << daemon.err();
  // Said again every round (every 5 s) while it lasts.
  const std::string said = "halvorix: adding a tenant: `b_ad` is not a tenant id";
  auto times_said = [&] {
    size_t n = 0;
    for (size_t at = daemon.err().find(said); at != std::string::npos; at = daemon.err().find(said, at + 1)) ++n;
    return n;
  };
  for (auto end = std::chrono::steady_clock::now() + 20s; times_said() < 2 && std::chrono::steady_clock::now() < end;)
    (void)daemon.wait_for("\x01 never said", 1s);  // reads what comes meanwhile
  EXPECT_GE(times_said(), 2u) << daemon.err();
  EXPECT_TRUE(daemon.running());
}

TEST_F(DaemonTest, ABindThatIsNotAnAddressAndAPortIsRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:99999", "its port 99999 is past 65535"},
      {"localhost", "it has no port"},
      {"999.1.1.1:80", "`999.1.1.1` is not an IPv4 address"},
      {"[::1]:http", "its port `http` is not a number"},
  };
  for (const auto& [bind, why] : cases) {
    DaemonProc refused(home(), {}, {"daemon", "--bind", bind});
    EXPECT_EQ(refused.wait_exit(30s), 2) << bind << ": " << refused.err();
    EXPECT_EQ(refused.err(), fmt::format("halvorix: --bind: `{}` is not an address to listen on: {}; write host:port, "
                                         "as 127.0.0.1:7171, 0.0.0.0:7171 or [::1]:7171\n",
                                         bind, why));
    // Refused before the home is made.
    EXPECT_FALSE(std::filesystem::exists(home())) << bind;
  }
  // A host name with a port is an address (before the claim the daemon
  // listens on 127.0.0.1, on that port).
  DaemonProc named(home(), {}, {"daemon", "--bind", "localhost:0"});
  EXPECT_TRUE(named.wait_for("serving 0 tenant(s) on 127.0.0.1:")) << named.err();
}

TEST_F(DaemonTest, IdleAndHalfSentConnectionsDoNotHoldTheHealthCheck) {
  DaemonProc daemon(home(), {});
  ASSERT_TRUE(daemon.wait_for("serving 0 tenant(s)")) << daemon.err();
  const std::string url = run_file().url;
  const auto port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));

  std::vector<RawClient> idle, half;
  for (int i = 0; i < 64; ++i) idle.emplace_back(port);
  for (int i = 0; i < 64; ++i) {
    half.emplace_back(port);
    half.back().send("GET /healthz HT");
  }
  for (int i = 0; i < 8; ++i) idle.emplace_back(port);

  // Each connection has a thread of its own: the liveness check answers at
  // once, from this peer and from another, while the others wait for their
  // requests (each within its own 30 s).
  auto answer = bound::bounded_http_request(bound::http_request(bound::bounded_http_agent(3s), "GET", url + "/healthz"));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->status, 200);
  RawClient other(port, "127.0.0.2");
  other.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(other.answer().starts_with("HTTP/1.1 200 OK\r\n")) << other.got();
  EXPECT_TRUE(idle.back().open());
  half.back().send("TP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(half.back().answer().starts_with("HTTP/1.1 200 OK\r\n")) << half.back().got();
  EXPECT_TRUE(daemon.running());
}

TEST_F(DaemonTest, ATokenFileThatDoesNotReadLetsNobodyInWhileTheOtherTenantsGoOn) {
  add_record("acme");
  add_record("zeta");
  {
    DaemonProc first(home(), {});
    ASSERT_TRUE(first.wait_for("serving 2 tenant(s)")) << first.err();
  }
  auto tokens_of = [&](const char* tenant) { return home() / "store" / "t" / tenant / "auth" / "tokens.json"; };
  const auto host_tokens = home() / "store" / "host" / "auth" / "tokens.json";
  const std::string acme_cut = slurp(tokens_of("acme")).substr(0, 60);
  put(tokens_of("acme"), acme_cut);
  put(host_tokens, "[{\"id\":");

  DaemonProc daemon(home(), {});
  ASSERT_TRUE(daemon.wait_for("serving 2 tenant(s)")) << daemon.err();
  EXPECT_NE(daemon.err().find("halvorix: acme: " + tokens_of("acme").string() + " does not read: EOF while parsing"),
            std::string::npos)
      << daemon.err();
  EXPECT_NE(daemon.err().find("halvorix: the host: " + host_tokens.string() + " does not read: EOF while parsing"),
            std::string::npos)
      << daemon.err();
  EXPECT_NE(daemon.err().find("; nobody gets in with its tokens until it reads again\n"), std::string::npos);
  RunFile run = run_file();
  EXPECT_EQ(run.tenants.count("acme"), 0u);
  EXPECT_EQ(run.tenants.count("zeta"), 1u);
  EXPECT_EQ(run.agents.count("zeta"), 1u);
  EXPECT_TRUE(run.host.empty());
  EXPECT_EQ(get(run.url + "/healthz").status, 200);
  EXPECT_EQ(slurp(tokens_of("acme")), acme_cut);  // kept as it is

  // Under the running daemon: zeta's file is cut and acme's mended. Within
  // a round acme gets its tokens back and zeta is said.
  put(tokens_of("zeta"), "[");
  put(tokens_of("acme"), "[]");
  EXPECT_TRUE(run_file_names("acme", 45s)) << daemon.err();
  EXPECT_TRUE(daemon.wait_for("halvorix: zeta: " + tokens_of("zeta").string() + " does not read: ", 10s))
      << daemon.err();
  EXPECT_EQ(run_file().tenants.count("zeta"), 0u);
  EXPECT_EQ(slurp(tokens_of("zeta")), "[");
  EXPECT_TRUE(daemon.running());
}

}  // namespace halvorix::daemon::boot_daemon_test

namespace halvorix::daemon::boot_daemon_test {

// A start on a home whose disk is full, or mounted read-only, ends with the
// error that stopped it and exit code 2, every time, however far its threads
// got; and a master
// key that is cut names its file.
TEST_F(DaemonTest, AStartThatCannotWriteItsFilesEndsWithItsError) {
  testing::SmallDisk disk(4 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs of our own: " << disk.why();
  const std::filesystem::path full = disk.path() / "home";
  put(full / "store" / "t" / "acme" / "tenant.json", R"({"tenant":"acme"})");
  {
    DaemonProc first(full, {});
    ASSERT_TRUE(first.wait_for("serving 1 tenant(s)")) << first.err();
    first.kill_now();
  }
  ASSERT_GT(disk.fill(), 0u);
  for (int i = 0; i < 3; ++i) {
    DaemonProc daemon(full, {});
    EXPECT_EQ(daemon.wait_exit(60s), 2) << daemon.err();
    EXPECT_NE(daemon.err().find("No space left on device"), std::string::npos) << daemon.err();
  }
  disk.free();
  // A home on a disk mounted read-only: the same, with its own error.
  ASSERT_TRUE(disk.read_only(true));
  for (int i = 0; i < 3; ++i) {
    DaemonProc daemon(full, {});
    EXPECT_EQ(daemon.wait_exit(60s), 2) << daemon.err();
    EXPECT_NE(daemon.err().find("Read-only file system"), std::string::npos) << daemon.err();
  }
  ASSERT_TRUE(disk.read_only(false));

  const std::filesystem::path key = full / "master.key";
  const std::string text = slurp(key);
  put(key, text.substr(0, text.size() / 2));
  ::chmod(key.c_str(), 0600);
  DaemonProc cut(full, {});
  EXPECT_EQ(cut.wait_exit(60s), 2) << cut.err();
  EXPECT_NE(cut.err().find(key.string() + ": the master key is not 32 bytes"), std::string::npos) << cut.err();
}

}  // namespace halvorix::daemon::boot_daemon_test
