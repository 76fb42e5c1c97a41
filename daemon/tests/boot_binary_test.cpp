// The built `halvorix daemon` adding tenants from its main loop when one of
// them cannot start.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon/boot/run_file.hpp"
#include "daemon/tests/boot_fixture.hpp"
#include "daemon/tests/daemon_proc.hpp"

namespace halvorix::daemon::boot_binary_test {

using boot_fixture::TempDir;
using daemon_proc::DaemonProc;
using namespace std::chrono_literals;

class BootBinaryTest : public TempDir {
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
};

TEST_F(BootBinaryTest, ATenantThatCannotStartIsSaidEachRoundAndTheOthersGetTheirTokens) {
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

}  // namespace halvorix::daemon::boot_binary_test
