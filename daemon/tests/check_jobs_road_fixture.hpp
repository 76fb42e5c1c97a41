#pragma once
// The built `halvorix daemon` running pull requests' checks as check jobs on
// this machine: a tenant whose backends file names a local backend, a repo on
// the fake forge whose main carries the branch files, and the readers of
// what the daemon keeps (moves, statuses) and of the job processes left on
// the machine.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file_read.hpp"
#include "base/json_read.hpp"
#include "base/json_write.hpp"
#include "bound/child_process.hpp"
#include "bound/http.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/boot/leftover_jobs.hpp"
#include "daemon/boot/tripwire.hpp"
#include "daemon/tests/acme_road_fixture.hpp"
#include "daemon/tests/halvorix_bin.hpp"
#include "testing/git_repo.hpp"

namespace halvorix::daemon::check_jobs_road_test {

using boot_fixture::TempDir;
using daemon_proc::DaemonProc;
using namespace std::chrono_literals;
using json = nlohmann::json;

// The processes of this machine whose environment holds HALVORIX_JOB with
// a mark of the owner tag: pid -> mark.
inline std::map<pid_t, std::string> job_processes(const std::string& tag) {
  std::map<pid_t, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string env = ss.str();
    const std::string key = "HALVORIX_JOB=" + tag + ".";
    size_t at = 0;
    while ((at = env.find(key, at)) != std::string::npos) {
      if (at == 0 || env[at - 1] == '\0') {
        const size_t end = env.find('\0', at);
        out[static_cast<pid_t>(std::stoi(name))] = env.substr(at + 13, end - at - 13);
        break;
      }
      at += key.size();
    }
  }
  return out;
}

// Whether the process runs: there, and not a zombie waiting for a parent to
// reap it (an orphan's parent here may be a process that never does).
inline bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const size_t close = stat.rfind(") ");
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// The usage records of the tenant's ledger, every day's.
inline std::vector<json> usage_records(const std::filesystem::path& home) {
  std::vector<json> out;
  const std::filesystem::path dir = home / "store" / "t" / "acme" / "usage";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      auto parsed = json::parse(line, nullptr, false);
      if (!parsed.is_discarded()) out.push_back(std::move(parsed));
    }
  }
  return out;
}

// `halvorix call`, on this machine, against the running daemon of the home.
inline bound::Finished call_here(const std::filesystem::path& home, const std::vector<std::string>& words) {
  std::vector<std::string> args{"call", "--tenant", "acme"};
  args.insert(args.end(), words.begin(), words.end());
  bound::Command c(HALVORIX_BIN, args);
  c.env = {{"HALVORIX_HOME", home.string()}, {"HALVORIX_URL", std::nullopt}, {"HALVORIX_TOKEN", std::nullopt}};
  auto done = bound::run_bounded_no_input(c, 60s);
  EXPECT_TRUE(done) << done.error().to_string();
  return done ? *done : bound::Finished{};
}

class CheckJobsRoadTest : public acme_road::AcmeRoadTest {
 protected:
  // A tenant op on the running daemon, with the token given (the host's own
  // when none).
  Result<json> call_as(const std::string& op, const json& args, const std::optional<std::string>& token) {
    HostCallSender as_caller;
    if (token)
      as_caller = [&token](std::string_view url, std::string_view, std::string_view name,
                           const json& given) -> Result<json> {
        auto request =
            bound::http_request(bound::bounded_http_agent_default(), "POST", fmt::format("{}/api/{}", url, name));
        request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
        HX_ASSIGN(auto response, bound::bounded_http_request_with_body(request, given));
        if (response.status != 200) return fail("{} {}", response.status, response.body);
        return json::parse(response.body);
      };
    const Home at_home{home(), store, nullptr, nullptr};
    return host_call(at_home, std::string("acme"), op, args, as_caller);
  }
  void SetUp() override {
    AcmeRoadTest::SetUp();
    if (HasFatalFailure()) return;
    workdir = dir / "work";
    log = dir / "checks.log";
  }
  void TearDown() override {
    // Jobs a test left behind (a killed daemon's) end with it.
    for (const auto& [pid, mark] : job_processes(daemon_owner_tag(home()))) ::kill(pid, SIGKILL);
    AcmeRoadTest::TearDown();
  }

  // `more`: further lines of the backend's entry, indented by four.
  void backends(uint32_t capacity, bool same_user = true, const std::string& more = "") {
    ASSERT_TRUE(train_road::write_backends(home(), workdir, capacity, same_user, more));
  }

  // A repo whose main carries `.ci/<branch>.yaml` for each branch file given.
  void add_repo(const std::string& name, const std::map<std::string, std::string>& files) {
    auto made = train_road::add_forge_repo(road(), ts(), name, files);
    ASSERT_TRUE(made) << made.error().to_string();
    work.emplace(std::move(made->work));
    bare.emplace(std::move(made->bare));
  }
  // The target's rules ask for an approving review that no change gets: a
  // green change's landing waits, so a test of judging sees its move stay
  // green on an unmoved main.
  void hold_landings(const std::string& name) {
    gh.set_branch_rules(name, "main", R"([{"type":"pull_request","parameters":{"required_approving_review_count":1}}])");
  }
  // A pull request from a new branch with one more commit; its head.
  std::string open_pull(const std::string& repo, const std::string& branch) {
    return train_road::open_pull(road(), *work, *bare, repo, branch);
  }
  // A pull request from a new branch whose one commit writes `files`; its head.
  std::string open_pull_with(const std::string& repo, const std::string& branch,
                             const std::map<std::string, std::optional<std::string>>& files) {
    return train_road::open_pull_with(gh, *work, *bare, repo, branch, files, branch);
  }

  static bool eventually(DaemonProc& d, const std::function<bool()>& cond, std::chrono::seconds limit = 50s) {
    return daemon_proc::eventually(d, cond, limit, 100ms);
  }

  // Whether the daemon's first pass made its mirror of `repo` and fetched
  // `branch` into it (waited for): an op that reads the mirror asked before
  // then finds no branch.
  bool mirror_holds(DaemonProc& d, const std::string& repo, const std::string& branch = "main") {
    const std::filesystem::path mirror = home() / "mirrors" / "acme" / (repo_file_key(repo) + ".git");
    return eventually(d, [&] {
      return std::filesystem::exists(mirror / "HEAD") &&
             testing::run_git_in(mirror, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).ok();
    });
  }

  // SIGTERM to `proc` (the daemon, or its supervisor), as a service manager
  // stops it: it ends by the signal once it said its checks are ended, and
  // nothing they started is left (the job wrappers reap what their jobs
  // leave as they end).
  void stop_ends_the_checks(DaemonProc& proc) {
    const std::string tag = daemon_owner_tag(home());
    const std::map<pid_t, std::string> running = job_processes(tag);
    ASSERT_FALSE(running.empty());
    ::kill(proc.pid(), SIGTERM);
    EXPECT_EQ(proc.wait_exit(60s), -1) << proc.err();
    EXPECT_FALSE(proc.running()) << proc.err();
    EXPECT_NE(proc.err().find("halvorix: stopped; "), std::string::npos) << proc.err();
    EXPECT_TRUE(eventually(proc, [&] {
      for (const auto& [pid, mark] : running)
        if (alive(pid)) return false;
      return job_processes(tag).empty();
    }, 30s)) << proc.err();
  }

  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::optional<std::string> ci_state(const std::string& repo, const std::string& sha) {
    std::optional<std::string> last;
    for (const auto& s : road().statuses(repo, sha))
      if (s.context == "ci") last = s.state;
    return last;
  }

  static std::string yaml_text(const std::string& text) { return train_road::yaml_text(text); }

  // The home's tripwire.json as it stands; none while missing or unreadable.
  std::optional<tripwire::Persisted> stored_tripwire() const {
    auto text = base::read_file_if_exists(tripwire::tripwire_path(home()));
    if (!text || !*text) return std::nullopt;
    auto p = base::from_json<tripwire::Persisted>(**text);
    if (!p) return std::nullopt;
    return *p;
  }
  // tripwire.json holding one open incident on the install's backend "here" (halvorix-1), whose
  // next canary may start at `canary_after`.
  void write_incident(uint64_t since, uint64_t canary_after) {
    tripwire::Incident inc;
    // On the install's own compute, which the tenant knows as halvorix-1.
    inc.backend = "halvorix-1";
    inc.display = "halvorix-1";
    inc.since = since;
    inc.sigs = {"error: the disk is read-only"};
    inc.n = 2;
    inc.window = 8;
    inc.canary_after = canary_after;
    tripwire::Affected a;
    a.tenant = "acme";
    a.repo = "acme/app";
    a.from = "bad-1";
    a.head = "0000000000000000000000000000000000000001";
    a.keys = {"k1"};
    a.at = since;
    inc.affected = {a};
    tripwire::Persisted p;
    p.incidents.emplace(inc.backend, inc);
    std::filesystem::create_directories(home());
    std::ofstream(tripwire::tripwire_path(home())) << base::to_json_pretty(p);
  }
  // A copy of the home made at `at` (on a disk of the test's own, say).
  void copy_home_to(const std::filesystem::path& at) const {
    auto copied = bound::run_bounded(bound::Command("cp", {"-a", home().string(), at.string()}), "", std::chrono::seconds(60));
    ASSERT_TRUE(copied) << copied.error().to_string();
    ASSERT_EQ(copied->status, 0) << copied->err;
  }

  // `halvorix <args>` on the daemon's home, as its operator types it.
  bound::Finished halvorix(const std::vector<std::string>& args) const {
    bound::Command c(HALVORIX_BIN, args);
    c.env = {{"HALVORIX_HOME", home().string()},
             {"HALVORIX_URL", std::nullopt},
             {"HALVORIX_TOKEN", std::nullopt},
             {"SSL_CERT_FILE", ca.string()}};
    auto done = bound::run_bounded_no_input(c, 60s);
    EXPECT_TRUE(done) << done.error().to_string();
    return done ? *done : bound::Finished{};
  }

  std::filesystem::path workdir;
  std::filesystem::path log;
  std::optional<testing::GitRepo> work;
  std::optional<testing::GitRepo> bare;
};

}  // namespace halvorix::daemon::check_jobs_road_test
