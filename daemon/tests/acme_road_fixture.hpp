#pragma once
// The ground both daemon road fixtures stand on: a temporary home whose
// tenant "acme" holds the fake forge's token, the built daemon started
// trusting the test CA, and the reader of the moves the daemon keeps. The
// forge is the fake GitHub unless a fixture names another (road()).

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/boot/home.hpp"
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
