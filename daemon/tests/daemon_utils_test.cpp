// The daemon's small utilities: a private folder, program branch refs no one
// holds, a backend profile's JSON form, and the paths of the cloud and hub
// links.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "daemon/daemon_utils.hpp"
#include "daemon/web/request_loop.hpp"
#include "seam/durable.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon::daemon_utils_test {

namespace fs = std::filesystem;

// The mask keeps the permission bits with setuid, setgid and sticky and drops the file type, so a
// folder compares equal to plain 0700. When stat fails the expectation records it and the zeroed
// struct yields 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DaemonUtils, APrivateDirIsOwnerOnlyWhetherNewOrThereAlready) {
  testing::TempDir dir{"hx-private-dir"};
  const fs::path made = dir.path() / "a" / "b";
  ASSERT_TRUE(make_private_dir(made));
  EXPECT_EQ(mode_of(made), 0700u);
  const fs::path open = dir.path() / "open";
  // The umask can take bits away from mkdir's mode, so the chmod after it makes sure the folder
  // really starts at 0755 and the tightening below has something to do.
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ::chmod(open.c_str(), 0755);
  ASSERT_TRUE(make_private_dir(open));
  EXPECT_EQ(mode_of(open), 0700u);
  // A file in the way is the creation's error.
  ASSERT_TRUE(seam::write_file_atomic_mode(dir.path() / "file", "", 0600));
  EXPECT_FALSE(make_private_dir(dir.path() / "file" / "x"));
}

TEST(DaemonUtils, ProgramBranchesAreUnusedWhenNeitherSetHoldsTheirName) {
  const std::set<std::string> held{"x", "abc"};
  const std::set<std::string> kept{"k"};
  const std::set<std::string> none;
  // `also` is a reference, so `kept` and `none` have to outlive the table. The same name under
  // both sets shows the second set deciding: `k` is held with `kept` and unused with `none`.
  const struct {
    std::string ref;
    const std::set<std::string>& also;
    bool unused;
  } cases[] = {
      {"refs/halvorix/b/refs/halvorix/b/x", kept, false},  // the prefix twice, then x
      {"refs/halvorix/b/abc", kept, false},
      {"refs/halvorix/b/k", kept, false},
      {"refs/halvorix/b/k", none, true},  // an empty second set decides nothing
      {"refs/halvorix/b/other", kept, true},
      {"refs/halvorix/b/other", none, true},
      {"refs/halvorix/b/", kept, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_unused_program_branch(c.ref, held, c.also), c.unused) << c.ref;
}

TEST(DaemonUtils, ABackendProfileInJsonFormCarriesItsKindOnlyWhenGiven) {
  exec::BackendProfile p;
  p.name = "here";
  p.price_per_min_micros = 2500;
  p.capacity = 4;
  p.slowness = 1.5;
  p.disk_bytes = 10;
  p.memory_bytes = 20;
  p.min_billed_secs = 60;
  p.install_wide = true;
  const nlohmann::json plain = backend_profile_json(std::nullopt, p);
  // nlohmann's default object sorts its keys, so this text doesn't depend on the order in which
  // fields are inserted. Limits, prices and the other fields not set above appear with their
  // defaults.
  EXPECT_EQ(plain.dump(),
            R"({"capacity":4,"disk":10,"memory":20,"name":"here","owner":"platform","price_per_min":2500,)"
            R"("profile":{"billing":"per_minute","lifecycle":"persistent","limits":{"clock_hour":false,"concurrency":0,)"
            R"("creations_per_hour":0},"max_job_secs":0,"min_billed_secs":60,"prices":{},"reference_price":0,)"
            R"("start_latency_secs":0.0},"size":"large","slowness":1.5})");
  EXPECT_FALSE(plain.contains("kind"));
  // The owner follows this flag alone: "platform" while it was true, "tenant" once it is false.
  p.install_wide = false;
  const nlohmann::json ssh = backend_profile_json(config::Kind::ssh, p);
  EXPECT_EQ(ssh.value("kind", ""), "ssh");
  EXPECT_EQ(ssh.value("owner", ""), "tenant");
  // A slowness that is not a number is written null; the rest stands.
  p.slowness = std::numeric_limits<double>::quiet_NaN();
  const nlohmann::json odd = backend_profile_json(config::Kind::local, p);
  // The library turns NaN into null only when dumping, so this asks for a null in the value
  // itself.
  EXPECT_TRUE(odd["slowness"].is_null());
  EXPECT_EQ(odd["capacity"], 4);
}

TEST(DaemonUtils, LinkPathsAreTheHubLinkAndWhatLiesBelowTheCloudLink) {
  // A query may follow `/link` directly, but below `/cloud/link` a slash must come in the path:
  // the one in `?x=/` doesn't count.
  const std::pair<std::string_view, bool> cases[] = {
      {"/link?x=1", true},       {"/link", true},          {"/link/", false},         {"/links", false},
      {"/cloud/link/", true},    {"/cloud/link/abc", true}, {"/cloud/link", false},   {"/cloud/link?x=/", false},
  };
  for (const auto& [target, link] : cases) EXPECT_EQ(is_link_path(target), link) << target;
}

}  // namespace halvorix::daemon::daemon_utils_test
