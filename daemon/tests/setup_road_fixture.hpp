#pragma once
// The start of the setup road tests: a fresh folder with the test CA in it
// and an empty home whose seams let the install reach the fake Gitea on the
// loopback.

#include <filesystem>
#include <fstream>

#include "daemon/tests/boot_fixture.hpp"
#include "testing/fake_gitea.hpp"
#include "testing/test_tls.hpp"

namespace halvorix::daemon::setup_road_fixture {

class SetupHomeTest : public boot_fixture::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    ca = dir / "ca.pem";
    testing::write_test_ca(ca);
    std::filesystem::create_directories(home());
    // The operator lets the install reach this forge on the loopback.
    std::ofstream(home() / "seams.yaml") << "forge_roots:\n  - " << gt.api_root() << "\n";
  }
  std::filesystem::path home() const { return dir / "home"; }

  std::filesystem::path ca;
  testing::FakeGitea gt;
};

}  // namespace halvorix::daemon::setup_road_fixture
