// Looking up commands on a backend with a real run on this machine.

#include "exec/command_lookup.hpp"

#include <gtest/gtest.h>

#include "config/backend.hpp"
#include "config/branch_file.hpp"
#include "exec/tests/exec_fixtures.hpp"

namespace halvorix::exec {
namespace {

TEST(CommandLookup, AsksOnlyPlainNames) {
  const std::string s = command_lookup_script({"cargo", "-rf", "a'b"});
  EXPECT_EQ(s,
            "echo \"halvorix-path $PATH\"\n"
            "command -v -- 'cargo' >/dev/null 2>&1 || echo \"halvorix-missing \"'cargo'\n");
  EXPECT_EQ(read_command_lookup("x\n").path, std::nullopt);
  EXPECT_TRUE(read_command_lookup("x\n").missing.empty());
}

TEST(CommandLookup, FindsWhatTheMachineLacks) {
  fixtures::quiet_home();
  testing::TempDir dir;
  MachineBackend m(fixtures::unique_name("lookup"), fixtures::local_entry(dir.path() / "work"));
  auto lease = m.acquire("acme", "o/r");
  ASSERT_TRUE(lease) << lease.error().to_string();
  RunRequest place;
  place.name = lease->id;
  place.tenant = "acme";
  place.dir = lease->dir;
  place.limit_secs = 60;
  auto found = find_missing_commands(m, place, {"bash", "no-such-tool-here", "sh", "also-missing"});
  m.release(*lease);
  ASSERT_TRUE(found) << found.error().to_string();
  EXPECT_EQ(found->missing, (std::vector<std::string>{"no-such-tool-here", "also-missing"}));
  ASSERT_TRUE(found->path);
  EXPECT_FALSE(found->path->empty());
}

// A backend must have its own commands and those of every check bound to
// it, named "auto" or naming none; a check bound elsewhere adds nothing.
TEST(CommandLookup, TheCommandsABackendMustHave) {
  config::Backend gpu;
  gpu.commands = {"nvcc", "make"};
  config::BranchFile main, docs;
  main.checks["unit"].commands = {"make", "cargo"};
  main.checks["auto"].backend = "auto";
  main.checks["auto"].commands = {"node"};
  main.checks["there"].backend = "gpu";
  main.checks["there"].commands = {"cuda-gdb"};
  docs.checks["elsewhere"].backend = "mac";
  docs.checks["elsewhere"].commands = {"xcodebuild"};
  EXPECT_EQ(required_commands("gpu", gpu, {main, docs}),
            (std::vector<std::string>{"cargo", "cuda-gdb", "make", "node", "nvcc"}));
  EXPECT_EQ(required_commands("cpu", config::Backend{}, {main, docs}),
            (std::vector<std::string>{"cargo", "make", "node"}));
}

}  // namespace
}  // namespace halvorix::exec
