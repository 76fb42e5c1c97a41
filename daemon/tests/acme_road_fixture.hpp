#pragma once
// The ground both daemon road fixtures stand on: a temporary home whose
// tenant "acme" holds the fake forge's token, the built daemon started
// trusting the test CA, and the reader of the moves the daemon keeps. The
// forge is the fake GitHub unless a fixture names another (road()).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "daemon/boot/home.hpp"
#include "daemon/boot/host_call.hpp"
#include "daemon/boot/tenants.hpp"
#include "daemon/registry.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/daemon_proc.hpp"
#include "daemon/tests/train_road_fixture.hpp"
#include "seam/store.hpp"
#include "store/secret_store.hpp"
#include "testing/fake_github.hpp"
#include "testing/test_tls.hpp"

namespace halvorix::daemon::acme_road {

class AcmeRoadTest : public boot_fixture::TempDir {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    TempDir::SetUp();
    ca = dir / "ca.pem";
    auto seeded = train_road::seed_acme_home(home(), ca, road());
    ASSERT_TRUE(seeded) << seeded.error().to_string();
    store = *seeded;
  }

  // The fake forge the tenant's repos live on.
  virtual testing::FakeForge& road() { return gh; }

  std::filesystem::path home() const { return dir / "home"; }
  seam::TenantStore ts() const { return train_road::acme_store(store); }

  std::unique_ptr<daemon_proc::DaemonProc> start() { return daemon_proc::start_trusting(home(), ca); }

  std::filesystem::path moves_path(const std::string& repo) const {
    return home() / "store" / "t" / "acme" / "state" / "moves" / (repo_file_key(repo) + ".json");
  }
  // The stored moves of a repo (none while the file is missing or unreadable).
  std::optional<json> moves(const std::string& repo) const {
    std::error_code ec;
    if (!std::filesystem::exists(moves_path(repo), ec)) return std::nullopt;
    auto parsed = json::parse(slurp(moves_path(repo)), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    return parsed;
  }
  // The passes the running daemon's tenant loop has ended, as its `health`
  // answer says; none while it does not answer.
  std::optional<uint64_t> loop_passes() const {
    const Home at_home{home(), store, nullptr, nullptr};
    auto health = host_call(at_home, "acme", "health", json::object());
    if (!health || !health->contains("passes") || !(*health)["passes"].is_number_unsigned()) return std::nullopt;
    return (*health)["passes"].get<uint64_t>();
  }
  // Waits until `n` whole passes of the tenant's loop began after this call
  // and ended. What a test expects not to happen would have happened by
  // then: a negative is checked after it, never after a sleep.
  bool passes_ran(daemon_proc::DaemonProc& d, uint64_t n = 1, std::chrono::seconds limit = std::chrono::seconds(180)) {
    std::optional<uint64_t> from;
    // The pass that runs at the call (if one does) is not one of them.
    return daemon_proc::eventually(
        d,
        [&] {
          const auto now = loop_passes();
          if (!now) return false;
          if (!from) from = *now;
          return *now >= *from + n + 1;
        },
        limit, std::chrono::milliseconds(250));
  }
  // The latest stamp of the repo's stored moves: the end of the repo's last
  // pass, in whole seconds (none before a pass kept a move).
  std::optional<uint64_t> moves_stamp(const std::string& repo) const {
    const auto all = moves(repo);
    std::optional<uint64_t> at;
    if (all)
      for (const json& m : *all)
        if (m.contains("as_of") && m["as_of"].is_number_unsigned())
          at = std::max(at.value_or(0), m["as_of"].get<uint64_t>());
    return at;
  }
  // Asks for passes of a repo that keeps moves until `n` whole passes of it
  // began after this call and ended. `resume` of a repo that is not paused
  // changes nothing and wakes its pass; a pass stamps the moves it keeps as
  // it ends, a repo's passes never overlap, and so a stamp past the last one
  // seen is of a pass that began after that one ended. The pass is asked for
  // again while the stamp stays (a pass may end within the second seen).
  bool repo_passes_ran(daemon_proc::DaemonProc& d, const std::string& repo, uint64_t n = 1,
                       std::chrono::seconds limit = std::chrono::seconds(180)) {
    const Home at_home{home(), store, nullptr, nullptr};
    uint64_t seen = core::now_unix_secs();
    for (uint64_t i = 0; i <= n; ++i) {
      const bool ran = daemon_proc::eventually(
          d,
          [&] {
            if (const auto at = moves_stamp(repo); at && *at > seen) {
              seen = *at;
              return true;
            }
            (void)host_call(at_home, "acme", "resume", json{{"repo", repo}});
            return false;
          },
          limit, std::chrono::milliseconds(250));
      if (!ran) return false;
    }
    return true;
  }
  std::optional<json> move_of(const std::string& repo, const std::string& from) const {
    auto all = moves(repo);
    if (!all) return std::nullopt;
    for (const json& m : *all)
      if (m.value("from", "") == from) return m;
    return std::nullopt;
  }

  testing::FakeGitHub gh;
  std::filesystem::path ca;
  std::shared_ptr<seam::Store> store;
};

}  // namespace halvorix::daemon::acme_road
