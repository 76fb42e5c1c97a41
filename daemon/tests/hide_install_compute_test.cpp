// Texts for a tenant with the install's own compute hidden: names become
// their stable ids, kind keywords (strictly bounded), hosts, folders and
// cloud words become "[Halvorix compute]", matching ignores ASCII case and
// stops at letters, digits and "_".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "daemon/boot/hide_install_compute.hpp"
#include "testing/temp_home.hpp"

namespace halvorix::daemon {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

TEST(HideInstallCompute, NamesHostsKindsAndCloudWordsAreHidden) {
  const testing::TempDir dir("hx-hide-compute");
  const fs::path& home = dir.path();
  EXPECT_EQ(hide_install_compute(home, "ssh failed on big"), "ssh failed on big");  // no backends
  put(home / "backends.yaml",
      "backends:\n"
      "  big: {kind: ssh, host: builder1, workdir: /srv/ci}\n");
  put(home / "compute-ids.json", R"({"ids": {"big": "halvorix-1"}, "was": {}})");
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"ssh: connect to host builder1 failed on big",
       "[Halvorix compute]: connect to host [Halvorix compute] failed on halvorix-1"},
      {"BIG is down", "halvorix-1 is down"},
      {"bigger big_box big-box big.log", "bigger big_box halvorix-1-box halvorix-1.log"},
      {"ssh-keygen /usr/bin/ssh", "ssh-keygen /usr/bin/ssh"},
      {"\xc3\xa9" "big and big\xc3\xa9 stay", "\xc3\xa9" "big and big\xc3\xa9 stay"},
      {"cd /srv/ci/job", "cd [Halvorix compute]/job"},
  };
  for (const Case& c : cases) EXPECT_EQ(hide_install_compute(home, c.text), c.shown) << c.text;
  // A one-byte name is never hidden: it would eat every such word.
  put(home / "backends.yaml", "backends:\n  x: {kind: ssh, host: builder1, workdir: /srv/x}\n");
  EXPECT_EQ(hide_install_compute(home, "x marks ssh work in /srv/x"),
            "x marks [Halvorix compute] work in [Halvorix compute]");
  put(home / "backends.yaml", "backends:\n  big: {kind: nonsense}\n");
  EXPECT_EQ(hide_install_compute(home, "anything"), kComputeUnreadable);
}

}  // namespace
}  // namespace halvorix::daemon
